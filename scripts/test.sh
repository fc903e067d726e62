#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a plain build (g++), the whole
# suite under AddressSanitizer with UndefinedBehaviorSanitizer (clang), and the concurrent
# tests under ThreadSanitizer (g++).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

echo "== plain build"
# Every option is set: a folder configured before (by scripts/run.sh, the README's
# plain flow or by hand) may hold others in its cache.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TESTS=ON -DVELK_SANITIZE= -DVELK_FUZZ=OFF >/dev/null
cmake --build build -j"$jobs"
ctest --no-tests=error --test-dir build -j"$jobs" --timeout 600

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
# Built with clang, so the tree builds and passes with both compilers, and with the fuzz
# targets, which the fuzz smoke below runs from here. A folder that another compiler
# configured starts afresh: a changed compiler would reset its options.
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DVELK_TESTS=ON \
  -DVELK_SANITIZE=address,undefined -DVELK_FUZZ=ON -DVELK_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --no-tests=error --test-dir build-asan -j"$jobs" --timeout 900 -LE browser

echo "== ThreadSanitizer (concurrent tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELK_TESTS=ON -DVELK_SANITIZE=thread -DVELK_FUZZ=OFF \
  -DVELK_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs"
# Address-space randomisation of newer kernels confuses ThreadSanitizer's memory map.
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  ctest --no-tests=error --test-dir build-tsan -j"$jobs" --timeout 900 -L concurrent

echo "== fuzz smoke (every target over its seed corpus, then ${VELK_FUZZ_SECONDS:-30} s)"
BUILD_DIR=build-asan JOBS=$jobs bash fuzz/run.sh "${VELK_FUZZ_SECONDS:-30}"

echo "== soak (16 clients of mixed load and faults against one server)"
BUILD_DIR=build bash bench/soak.sh "${VELK_SOAK_SECONDS:-30}" 15
