#!/usr/bin/env bash
# Installs what is missing, builds Velk Server and runs it on the sample site.
# It builds into build/ with the options of the test command's plain build (set here,
# whatever an earlier configure left in the cache), and only the server's own targets,
# so the test command afterwards reuses what this built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE= -DVELK_FUZZ=OFF >/dev/null
cmake --build build -j"$(nproc)" --target velk-server velk-site
if [ -z "${VELK_PORT:-}" ] && [ "$(id -u)" -ne 0 ]; then
  # Ports below 1024 need root or cap_net_bind_service; say which port is used instead.
  export VELK_PORT=8081
  echo "Not root: serving on port $VELK_PORT (see README for port 81)"
fi
exec ./build/velk-server
