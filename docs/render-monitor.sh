#!/usr/bin/env bash
# Renders the monitor window serving the sample site to docs/monitor.png, with a few
# clients from different loopback addresses in it. Not a test: run it after changing
# the window or the site, and look at the picture.
# Usage: docs/render-monitor.sh [SITE_FOLDER]   (default: site/)
set -euo pipefail
cd "$(dirname "$0")/.."
site="${1:-site}"
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target velk-render-monitor
QT_QPA_PLATFORM=offscreen ./build/velk-render-monitor "$site" docs/monitor.png
