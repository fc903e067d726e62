#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Usage: scripts/deps.sh build|test|coverage
set -euo pipefail

# Libraries and tools known by their package; fonts-liberation2 gives the window a face
# with Arial's metrics, which its rows and columns are sized for.
packages=(g++ cmake make pkg-config libgtest-dev qt6-base-dev libgl-dev fonts-liberation2)
# Tools that may come from elsewhere too: installed only when the command is missing.
commands=()
if [ "${1:-build}" = test ] || [ "${1:-build}" = coverage ]; then
  commands+=(node:nodejs npm:npm chromium:chromium)
  # clang and its sanitizer and fuzzing runtimes: the sanitizer build and the fuzz targets.
  packages+=(clang libclang-rt-dev)
  # The metrics test reads /metrics with a real Prometheus text-format parser.
  packages+=(python3-prometheus-client)
fi
# scripts/coverage.sh runs the tests and reads gcov's counts through gcovr.
if [ "${1:-build}" = coverage ]; then
  packages+=(gcovr)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for pair in "${commands[@]}"; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
