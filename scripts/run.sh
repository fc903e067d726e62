#!/usr/bin/env bash
# Installs what is missing, builds Velk Server and runs it on the sample site.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF
cmake --build build -j"$(nproc)"
if [ -z "${VELK_PORT:-}" ] && [ "$(id -u)" -ne 0 ]; then
  # Ports below 1024 need root or cap_net_bind_service; say which port is used instead.
  export VELK_PORT=8081
  echo "Not root: serving on port $VELK_PORT (see README for port 81)"
fi
exec ./build/velk-server
