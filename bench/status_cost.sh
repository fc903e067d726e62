#!/usr/bin/env bash
# What the status listener costs the server in CPU: three servers on the sample site run
# side by side for SECONDS each, with nobody asking them anything: one without a status
# listener, one with it, and one with it and its page open in a real browser (Debian's
# chromium through tests/browser's playwright-core), which fetches /status.json once a
# second. Each server first answers 1,000 requests, so the page has its full 1,000 rows
# to show. A fourth runs with 18 descriptors at most and 25 clients connected to its
# status port, more than it can accept: it must wait for a descriptor, not spin. Prints
# each server's CPU time as a share of one core.
#
# Usage: bash bench/status_cost.sh [SECONDS]   (default 60; BUILD_DIR, default build)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
SECONDS_RUN=${1:-60}
BUILD=${BUILD_DIR:-$REPO/build}
[[ -x $BUILD/velk-server ]] || { echo "status_cost: no $BUILD/velk-server (build it first)" >&2; exit 1; }
[[ -d $REPO/tests/browser/node_modules/playwright-core ]] ||
    { echo "status_cost: run (cd tests/browser && npm ci) first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/velk-status-cost.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 1 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
# User and system CPU ticks of a process, its ended threads included.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_server() {  # name, status port or "", [descriptor limit] -> sets SERVER_PID
    local app=$WORK/$1
    mkdir -p "$app"
    cp "$BUILD/velk-server" "$app/"
    cp -r "$REPO/site/." "$app/"
    local port
    port=$(free_port)
    local status=()
    [[ -n $2 ]] && status=(VELK_STATUS="127.0.0.1:$2")
    local limit=()
    [[ -n ${3:-} ]] && limit=(prlimit --nofile="$3:$3")
    env VELK_HEADLESS=1 VELK_ADDRESS=127.0.0.1 VELK_PORT="$port" "${status[@]}" "${limit[@]}" "$app/velk-server" \
        >"$app/out.txt" 2>"$app/err.txt" &
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    wait_port "$port" || { echo "status_cost: $1 did not start: $(cat "$app/err.txt")" >&2; exit 1; }
    [[ -z $2 ]] || wait_port "$2"
    python3 - "$port" <<'PY'
import socket, sys
port = int(sys.argv[1])
for i in range(1000):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(b"GET /hello.velk?name=visitor%d&greeting=Hi HTTP/1.1\r\nHost: x\r\n\r\n" % i)
        while c.recv(65536):
            pass
PY
}

start_server plain ""
PLAIN=$SERVER_PID
STATUS_IDLE_PORT=$(free_port)
start_server status "$STATUS_IDLE_PORT"
STATUS=$SERVER_PID
STATUS_OPEN_PORT=$(free_port)
start_server page "$STATUS_OPEN_PORT"
PAGE=$SERVER_PID
STATUS_FULL_PORT=$(free_port)
start_server full "$STATUS_FULL_PORT" 18
FULL=$SERVER_PID
python3 - "$STATUS_FULL_PORT" "$SECONDS_RUN" <<'PY' &
import socket, sys, time
held = []
for _ in range(25):
    try:
        held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2))
    except OSError:
        break
time.sleep(int(sys.argv[2]) + 5)
PY
PIDS+=($!)

# The browser holds the page open for the run, then ends.
cat >"$WORK/status-cost.mjs" <<EOF
import { chromium } from '$REPO/tests/browser/node_modules/playwright-core/index.mjs';
const [url, seconds] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true,
  args: ['--disable-gpu', '--disable-background-networking', '--no-first-run'] });
const page = await browser.newPage();
await page.goto(url);
await new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000 + 2000));
const updated = await page.locator('#updated').textContent();
await browser.close();
console.log(updated);
EOF
CHROMIUM=$(command -v chromium || command -v chromium-browser) \
    node "$WORK/status-cost.mjs" "http://127.0.0.1:$STATUS_OPEN_PORT/" "$SECONDS_RUN" \
    >"$WORK/browser.txt" 2>&1 &
BROWSER=$!
PIDS+=("$BROWSER")
sleep 2  # the page is loaded and fetching

declare -A before
for pid in $PLAIN $STATUS $PAGE $FULL; do before[$pid]=$(cpu_ticks "$pid"); done
sleep "$SECONDS_RUN"
hz=$(getconf CLK_TCK)
report() {
    local ticks=$(($(cpu_ticks "$2") - ${before[$2]}))
    awk -v name="$1" -v t="$ticks" -v hz="$hz" -v s="$SECONDS_RUN" \
        'BEGIN { printf "%-40s %6.0f ms CPU in %d s = %.3f%% of a core\n", name, t * 1000 / hz, s, t * 100 / hz / s }'
}
report "no status listener" "$PLAIN"
report "status listener, nobody reading" "$STATUS"
report "status listener, its page open" "$PAGE"
report "status listener out of descriptors" "$FULL"
wait "$BROWSER" || true
echo "browser's page at the end: $(tail -1 "$WORK/browser.txt")"
