#!/bin/sh
# Soak: a real server under sixteen clients of mixed load and faults for a set time,
# then the proof that it is back where it started (see bench/soak.cpp for the checks).
# Loopback only, bounded in time.
#
#   bench/soak.sh [SECONDS] [WARMUP_SECONDS]      (default 60 s after a warm-up of 15 s)
# Environment: BUILD_DIR (default build-bench beside the sources, built Release).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac  # the app folders below it must be absolute
seconds=${1:-60}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target velk-soak >/dev/null
# Upload files and the app folder stay below the build folder.
mkdir -p "$build/soak-tmp"
TMPDIR=$build/soak-tmp exec "$build/velk-soak" "$seconds" ${2:+"$2"}
