#!/usr/bin/env bash
# CPU per request of two velk-server builds, A against B. A benchmark, not a test. Each
# pair runs both builds at once, each headless in its own temporary app folder (the 1 KiB
# page and the 40-line script of bench/run.sh), both pinned to the same SERVER_CPUS, so
# that a drift of the machine meets both alike (SPLIT=1 gives each one of two CPUs
# instead, swapped from pair to pair). Each server is warmed up with WARM requests, then
# serves COUNT requests from bench/fixed_load.cpp (on CLIENT_CPUS), CONNS at a time, one
# connection each; its CPU over those COUNT is the sum of its threads' run time
# (/proc/PID/task/*/schedstat, nanoseconds), so the figure is per request at the rate
# the listener allows (about 1000 a second; CONNS stays below the listen backlog of 5,
# so no connection waits for its SYN to be sent again). Prints every pair, then per page
# the median microseconds per request of each build and the ratio A/B of the pairs:
# median, quartiles, lowest and highest; and the mean user time per request of each
# (from clock ticks: coarse, a few ticks a run). On a shared machine single pairs scatter
# by 10% and more: take many.
#
#   bench/cpu_per_request.sh BUILD_DIR_A BUILD_DIR_B
#   PAIRS=15 COUNT=4000 WARM=300 CONNS=4 PAGES="static script" \
#     SERVER_CPUS=12,13 CLIENT_CPUS=14 bench/cpu_per_request.sh ...
#
# A build folder holds velk-server (and libvelk.so where it is a shared library).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
source "$HERE/lib.sh"

(($# == 2)) || die "usage: $0 BUILD_DIR_A BUILD_DIR_B"
PAIRS=${PAIRS:-15}
COUNT=${COUNT:-4000}
WARM=${WARM:-300}
CONNS=${CONNS:-4}
PAGES=${PAGES:-static script}
SERVER_CPUS=${SERVER_CPUS:-12,13}
CLIENT_CPUS=${CLIENT_CPUS:-14}

WORK=$(mktemp -d /tmp/velk-cpu.XXXXXX)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

LOAD=$WORK/fixed-load
g++ -O2 -std=c++20 -o "$LOAD" "$HERE/fixed_load.cpp" || die "could not build the load client"

# One app folder per build: the server serves the HTML beside itself.
for side in A B; do
    dir=$1
    shift
    [[ -x $dir/velk-server ]] || die "no velk-server in $dir"
    app=$WORK/$side
    mkdir -p "$app/HTML" "$app/system" "$app/plugins" "$app/output"
    cp "$dir/velk-server" "$app/"
    [[ -e $dir/libvelk.so ]] && cp "$dir/libvelk.so" "$app/"
    write_static_page "$app/HTML/page.htm"
    write_script_page "$app/HTML/page.velk"
done

# The process's user time, in clock ticks (after the command name, field 12).
user_ticks() { sed 's/.*) //' /proc/"$1"/stat | awk '{ print $12 }'; }
TICKS=$(getconf CLK_TCK)

# Starts SIDE's server on CPU $2: sets PID_<SIDE> and PORT_<SIDE>.
start_side() {
    local side=$1 cpu=$2 port pid
    port=$(free_port)
    VELK_HEADLESS=1 VELK_ADDRESS=127.0.0.1 VELK_PORT=$port \
        taskset -c "$cpu" "$WORK/$side/velk-server" >/dev/null 2>"$WORK/$side.err" &
    pid=$!
    PIDS+=("$pid")
    wait_for_port "$port" "$pid" || die "velk-server $side did not start: $(cat "$WORK/$side.err")"
    printf -v "PID_$side" %s "$pid"
    printf -v "PORT_$side" %s "$port"
}

# The measured load on SIDE's server, WARM requests after it; prints microseconds of
# server CPU per request, the rate, and the microseconds of user time per request (from
# clock ticks: a coarse figure, good over many pairs).
load_side() {
    local side=$1 path=$2 pid port before after user_before user_after out
    pid=PID_$side port=PORT_$side
    pid=${!pid} port=${!port}
    $BOOST taskset -c "$CLIENT_CPUS" "$LOAD" "$port" "$path" "$WARM" "$CONNS" >/dev/null ||
        die "$side: warm-up answers failed"
    user_before=$(user_ticks "$pid")
    before=$(cpu_ns "$pid")
    out=$($BOOST taskset -c "$CLIENT_CPUS" "$LOAD" "$port" "$path" "$COUNT" "$CONNS") ||
        die "$side: answers failed: $out"
    after=$(cpu_ns "$pid")
    user_after=$(user_ticks "$pid")
    awk -v a="$before" -v b="$after" -v n="$COUNT" -v o="$out" -v u=$((user_after - user_before)) -v hz="$TICKS" 'BEGIN {
        split(o, f, " "); printf "%.1f %.0f %.1f\n", (b - a) / n / 1000, n / f[6], u * 1e6 / hz / n }'
}

# One pair: both servers at once, on the same SERVER_CPUS (SPLIT=1: each on one of
# them, swapped each pair).
run_pair() {
    local pair=$1 path=$2 cpus cpu_a=$SERVER_CPUS cpu_b=$SERVER_CPUS
    if [[ ${SPLIT:-0} == 1 ]]; then
        IFS=, read -ra cpus <<<"$SERVER_CPUS"
        cpu_a=${cpus[0]} cpu_b=${cpus[1]}
        ((pair % 2)) || { cpu_a=${cpus[1]}; cpu_b=${cpus[0]}; }
    fi
    PIDS=()
    start_side A "$cpu_a"
    start_side B "$cpu_b"
    load_side A "$path" >"$WORK/A.out" &
    local load_a=$!
    load_side B "$path" >"$WORK/B.out"
    wait "$load_a"
    stop_pid "$PID_A"
    stop_pid "$PID_B"
    PIDS=()
    read -r a ra ua <"$WORK/A.out"
    read -r b rb ub <"$WORK/B.out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "pair page A_us B_us A/B A_req/s B_req/s A_user_us B_user_us"
for page in $PAGES; do
    path=/page.htm
    [[ $page == script ]] && path='/page.velk?name=bench'
    : >"$WORK/$page.runs"
    for pair in $(seq 1 "$PAIRS"); do
        run_pair "$pair" "$path"
        echo "$pair $page $a $b $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }') $ra $rb $ua $ub" |
            tee -a "$WORK/$page.runs"
    done
done
echo
echo "page   A_us(median) B_us(median) A/B: median [quartiles] [lowest highest]; user us: A mean, B mean;" \
    "$PAIRS pairs of $COUNT requests, $CONNS at a time"
for page in $PAGES; do
    f=$WORK/$page.runs
    printf '%-6s %12s %12s %s; %s\n' "$page" "$(cut -d' ' -f3 "$f" | median)" "$(cut -d' ' -f4 "$f" | median)" \
        "$(cut -d' ' -f5 "$f" | sort -g | awk '{ v[NR] = $1 } END {
            q = int((NR + 3) / 4); m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.3f [%.3f %.3f] [%.3f %.3f]", m, v[q], v[NR + 1 - q], v[1], v[NR] }')" \
        "$(awk '{ a += $8; b += $9 } END { printf "%.1f, %.1f", a / NR, b / NR }' "$f")"
done
