#!/usr/bin/env bash
# Speed and memory of velk-server beside nginx, on loopback only. A benchmark, not a
# test: it prints one table from one run and the targets it was held to.
#
#   bench/run.sh                 # DURATION=5 SERVER_CPUS=2,3 CLIENT_CPUS=4-7 by default
#   BASELINE=/path/to/velk-server bench/run.sh
#                                # also an A/B of this build against that one, in one run
#
# Both servers serve the same files from one temporary app folder, pinned to the same
# two CPUs, with the load generator on others. nginx runs with keep-alive off, so both
# pay for a TCP connection per request.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
# shellcheck source=bench/lib.sh
source "$HERE/lib.sh"

DURATION=${DURATION:-5}        # seconds of each load run
WARMUP=${WARMUP:-1}            # seconds of load before each measured run
CONNS=16                       # concurrent clients, as many as velk-server has slots
BUILD=${BUILD:-$REPO/build-bench}
CPUS=$(nproc)
if ((CPUS >= 8)); then
    SERVER_CPUS=${SERVER_CPUS:-2,3}
    CLIENT_CPUS=${CLIENT_CPUS:-4-7}
elif ((CPUS >= 4)); then
    SERVER_CPUS=${SERVER_CPUS:-0,1}
    CLIENT_CPUS=${CLIENT_CPUS:-2-$((CPUS - 1))}
else
    SERVER_CPUS=${SERVER_CPUS:-0-$((CPUS - 1))}
    CLIENT_CPUS=${CLIENT_CPUS:-0-$((CPUS - 1))}
    log "only $CPUS CPUs: servers and load generator share them"
fi

VELK_PID="" NGINX_PID="" APP=""
cleanup() {
    stop_pid "$VELK_PID"
    stop_pid "$NGINX_PID"
    [[ -n $APP && -d $APP ]] && rm -rf "$APP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ensure_tools
build_velk
make_app_folder
VELK_PORT_NO=$(free_port)
NGINX_PORT_NO=$(free_port)
while [[ $NGINX_PORT_NO == "$VELK_PORT_NO" ]]; do NGINX_PORT_NO=$(free_port); done

# wrk's time texts (950.00us, 1.20ms, 2.00s) in milliseconds.
to_ms() {
    awk -v t="$1" 'BEGIN {
        v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
        if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000
        printf "%.2f", v }'
}

# Each connection of a paced run waits BENCH_DELAY_MS before its request.
write_paced_script() {
    cat >"$APP/paced.lua" <<'EOF'
local pause = tonumber(os.getenv("BENCH_DELAY_MS") or "15")
function delay() return pause end
EOF
}

# One measured load run against a started server: sets REQS, RPS, P50, P99, CPU, ERRS.
# A third argument "paced" spaces each connection's requests (see BENCH_DELAY_MS).
load_run() {
    local pid=$1 url=$2 out="$APP/wrk.out"
    local wrk=($BOOST taskset -c "$CLIENT_CPUS" wrk -t2 -c"$CONNS" --timeout 10s --latency -H 'Connection: close')
    [[ ${3:-} == paced ]] && wrk+=(-s "$APP/paced.lua")
    "${wrk[@]}" -d"${WARMUP}s" "$url" >/dev/null
    local before after
    before=$(cpu_ns "$pid")
    "${wrk[@]}" -d"${DURATION}s" "$url" >"$out"
    after=$(cpu_ns "$pid")
    REQS=$(awk '/requests in/ {print $1}' "$out")
    RPS=$(awk '/Requests\/sec/ {printf "%.0f", $2}' "$out")
    P50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")
    P99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
    CPU=$(awk -v d=$((after - before)) -v n="$REQS" 'BEGIN { printf "%.1f", n ? d / 1000 / n : 0 }')
    ERRS=$(awk '/Socket errors/ {sub(/.*errors: /, ""); print} /Non-2xx/ {print "non-2xx " $NF}' "$out" | paste -sd' ')
}

# velk-server flat out and nginx held to its rate, both at once on the same CPUs, each
# with its own load generator: the machine's drift meets both alike. Sets B[...].
declare -A B
beside_run() {
    local workload=$1 path=$2 url_v url_n out_v="$APP/wrk.velk" out_n="$APP/wrk.nginx"
    start_velk
    start_nginx
    url_v="http://127.0.0.1:$VELK_PORT_NO$path" url_n="http://127.0.0.1:$NGINX_PORT_NO$path"
    local wrk=($BOOST taskset -c "$CLIENT_CPUS" wrk -t2 -c"$CONNS" --timeout 10s --latency -H 'Connection: close')
    "${wrk[@]}" -d"${WARMUP}s" "$url_v" >/dev/null &
    local warm=$!
    "${wrk[@]}" -s "$APP/paced.lua" -d"${WARMUP}s" "$url_n" >/dev/null
    wait "$warm"
    local pv pn before_v before_n after_v after_n
    start_perf "$VELK_PID" "$APP/perf.velk"; pv=$PERF_PID
    start_perf "$NGINX_PID" "$APP/perf.nginx"; pn=$PERF_PID
    before_v=$(cpu_ns "$VELK_PID") before_n=$(cpu_ns "$NGINX_PID")
    "${wrk[@]}" -d"${DURATION}s" "$url_v" >"$out_v" &
    local load=$!
    "${wrk[@]}" -s "$APP/paced.lua" -d"${DURATION}s" "$url_n" >"$out_n"
    wait "$load"
    after_v=$(cpu_ns "$VELK_PID") after_n=$(cpu_ns "$NGINX_PID")
    stop_perf "$pv"
    stop_perf "$pn"
    local server out before after file n
    for server in velk paced; do
        if [[ $server == velk ]]; then out=$out_v before=$before_v after=$after_v file="$APP/perf.velk"
        else out=$out_n before=$before_n after=$after_n file="$APP/perf.nginx"; fi
        n=$(awk '/requests in/ {print $1}' "$out")
        B[$server,$workload,rps]=$(awk '/Requests\/sec/ {printf "%.0f", $2}' "$out")
        B[$server,$workload,cpu]=$(awk -v d=$((after - before)) -v n="$n" 'BEGIN { printf "%.1f", n ? d / 1000 / n : 0 }')
        B[$server,$workload,sys]=$(perf_per "$file" raw_syscalls:sys_enter "$n")
        B[$server,$workload,futex]=$(perf_per "$file" syscalls:sys_enter_futex "$n")
        B[$server,$workload,cs]=$(perf_per "$file" context-switches "$n")
        B[$server,$workload,migr]=$(perf_per "$file" cpu-migrations "$n")
    done
    stop_pid "$VELK_PID"; VELK_PID=""
    stop_pid "$NGINX_PID"; NGINX_PID=""
}

# 16 clients each fetch the 100 MiB file once: sets SECS, BAD (wrong sizes).
big_run() {
    local port=$1 start end i
    rm -f "$APP"/big.*.out
    start=$(date +%s.%N)
    for i in $(seq 1 "$CONNS"); do
        $BOOST taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{size_download}\n' \
            "http://127.0.0.1:$port/big.bin" >"$APP/big.$i.out" &
    done
    wait_clients
    end=$(date +%s.%N)
    SECS=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    BAD=$(cat "$APP"/big.*.out | grep -cv "^$((100 * 1024 * 1024))\$" || true)
}

# Waits for the curl clients only, not for the servers (also children of this shell).
wait_clients() {
    local pid
    for pid in $(jobs -p); do
        [[ $pid == "$VELK_PID" || $pid == "$NGINX_PID" ]] && continue
        wait "$pid" || true
    done
}

# One request before the load: the answer must be the page it should be.
check_answer() {
    local port=$1 path=$2 expect=$3 answer
    answer=$(curl -s -w '\n%{size_download} ' "http://127.0.0.1:$port$path")
    grep -q -- "$expect" <<<"$(tail -n 1 <<<"$answer")
$answer" || die "unexpected answer for $path on port $port"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }

declare -A R
measure() {  # server workload
    local server=$1 workload=$2 pid port
    if [[ $server == velk ]]; then start_velk; pid=$VELK_PID; port=$VELK_PORT_NO
    elif [[ $server == base ]]; then start_velk velk-base; pid=$VELK_PID; port=$VELK_PORT_NO
    else start_nginx; pid=$NGINX_PID; port=$NGINX_PORT_NO; fi
    case $workload in
    idle)
        sleep 0.5
        R[$server,idle,rss]=$(mib "$(status_kib "$pid" VmRSS)")
        ;;
    static | script | mib)
        local path=/page.htm expect='^1024 '
        if [[ $workload == script ]]; then
            path='/page.velk?name=bench' expect='Hello, bench'
            [[ $server == nginx ]] && expect='Hello, #P1'
        fi
        [[ $workload == mib ]] && path=/mib.bin expect='^1048576 '
        check_answer "$port" "$path" "$expect"
        load_run "$pid" "http://127.0.0.1:$port$path"
        R[$server,$workload,rps]=$RPS R[$server,$workload,p50]=$P50 R[$server,$workload,p99]=$P99
        R[$server,$workload,cpu]=$CPU R[$server,$workload,reqs]=$REQS R[$server,$workload,errs]=$ERRS
        R[$server,$workload,hwm]=$(mib "$(status_kib "$pid" VmHWM)")
        if [[ $server == nginx ]]; then
            # nginx once more, held to velk-server's rate: CPU per request at the same pace.
            local velk_rps=${R[velk,$workload,rps]:-1000}
            BENCH_DELAY_MS=$(awk -v c="$CONNS" -v r="$velk_rps" 'BEGIN { d = int(c * 1000 / (r > 0 ? r : 1000)) - 1; print d < 1 ? 1 : d }')
            export BENCH_DELAY_MS
            load_run "$pid" "http://127.0.0.1:$port$path" paced
            R[paced,$workload,rps]=$RPS R[paced,$workload,p50]=$P50 R[paced,$workload,p99]=$P99
            R[paced,$workload,cpu]=$CPU R[paced,$workload,errs]=$ERRS
            R[paced,$workload,hwm]=$(mib "$(status_kib "$pid" VmHWM)")
        fi
        ;;
    big)
        big_run "$port"
        R[$server,big,secs]=$SECS R[$server,big,bad]=$BAD
        R[$server,big,hwm]=$(mib "$(status_kib "$pid" VmHWM)")
        ;;
    esac
    if [[ $server == velk || $server == base ]]; then stop_pid "$VELK_PID"; VELK_PID=""
    else stop_pid "$NGINX_PID"; NGINX_PID=""; fi
}

# This build against BASELINE, turn about, each figure the best of AB_ROUNDS runs, so that
# a drift of the machine meets both alike.
ab_runs() {
    [[ -n ${BASELINE:-} ]] || return 0
    cp "$BASELINE" "$APP/velk-base"
    local round workload server best
    for round in $(seq 1 "${AB_ROUNDS:-3}"); do
        for workload in static script; do
            for server in base velk; do
                log "A/B round $round, $workload: $server"
                measure "$server" "$workload"
                best=${AB[$server,$workload,rps]:-0}
                if awk -v a="${R[$server,$workload,rps]}" -v b="$best" 'BEGIN { exit !(a + 0 > b + 0) }'; then
                    AB[$server,$workload,rps]=${R[$server,$workload,rps]}
                fi
                best=${AB[$server,$workload,cpu]:-}
                if [[ -z $best ]] || awk -v a="${R[$server,$workload,cpu]}" -v b="$best" 'BEGIN { exit !(a + 0 < b + 0) }'; then
                    AB[$server,$workload,cpu]=${R[$server,$workload,cpu]}
                fi
            done
        done
    done
}
declare -A AB

write_paced_script
ab_runs
for workload in idle static script mib big; do
    for server in velk nginx; do
        log "$workload: $server"
        measure "$server" "$workload"
    done
done
for workload in static script; do
    log "$workload: velk beside nginx paced"
    path=/page.htm
    [[ $workload == script ]] && path='/page.velk?name=bench'
    BENCH_DELAY_MS=$(awk -v c="$CONNS" -v r="${R[velk,$workload,rps]:-1000}" 'BEGIN { d = int(c * 1000 / (r > 0 ? r : 1000)) - 1; print d < 1 ? 1 : d }')
    export BENCH_DELAY_MS
    beside_run "$workload" "$path"
done

v() { echo "${R[$1]:--}"; }
echo
echo "velk-server vs nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///'), loopback, $CONNS clients, ${DURATION}s runs;" \
    "servers on CPUs $SERVER_CPUS, load on CPUs $CLIENT_CPUS; nginx: 2 workers, keep-alive off"
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' workload server "req/s" "p50 ms" "p99 ms" "CPU ms/1000req" "peak RSS MiB"
for workload in static script; do
    label="1 KiB static page"
    [[ $workload == script ]] && label="40-line .velk page"
    for server in velk nginx paced; do
        printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "$label" "$server" "$(v $server,$workload,rps)" \
            "$(v $server,$workload,p50)" "$(v $server,$workload,p99)" "$(v $server,$workload,cpu)" "$(v $server,$workload,hwm)"
        label=""
    done
    for other in nginx paced; do
        printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "" "/$other" \
            "$(ratio "$(v velk,$workload,rps)" "$(v $other,$workload,rps)")" \
            "$(ratio "$(v velk,$workload,p50)" "$(v $other,$workload,p50)")" \
            "$(ratio "$(v velk,$workload,p99)" "$(v $other,$workload,p99)")" \
            "$(ratio "$(v velk,$workload,cpu)" "$(v $other,$workload,cpu)")" \
            "$(ratio "$(v velk,$workload,hwm)" "$(v $other,$workload,hwm)")"
    done
done
label="1 MiB file"
for server in velk nginx; do
    printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "$label" "$server" "$(v $server,mib,rps)" \
        "$(v $server,mib,p50)" "$(v $server,mib,p99)" "$(v $server,mib,cpu)" "$(v $server,mib,hwm)"
    label=""
done
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "" /nginx "$(ratio "$(v velk,mib,rps)" "$(v nginx,mib,rps)")" \
    "$(ratio "$(v velk,mib,p50)" "$(v nginx,mib,p50)")" "$(ratio "$(v velk,mib,p99)" "$(v nginx,mib,p99)")" \
    "$(ratio "$(v velk,mib,cpu)" "$(v nginx,mib,cpu)")" "$(ratio "$(v velk,mib,hwm)" "$(v nginx,mib,hwm)")"
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "idle (RSS)" velk "" "" "" "" "$(v velk,idle,rss)"
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "" nginx "" "" "" "" "$(v nginx,idle,rss)"
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "" /nginx "" "" "" "" "$(ratio "$(v velk,idle,rss)" "$(v nginx,idle,rss)")"
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "16 x 100 MiB file" velk "" "" "" "" "$(v velk,big,hwm)"
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "" nginx "" "" "" "" "$(v nginx,big,hwm)"
printf '%-24s %-6s %9s %9s %9s %14s %13s\n' "" /nginx "" "" "" "" "$(ratio "$(v velk,big,hwm)" "$(v nginx,big,hwm)")"
echo "16 x 100 MiB took $(v velk,big,secs) s (velk), $(v nginx,big,secs) s (nginx); wrong sizes: $(v velk,big,bad) (velk), $(v nginx,big,bad) (nginx)"
for server in velk nginx paced; do
    for workload in static script; do
        errs=$(v $server,$workload,errs)
        [[ $errs == - || -z $errs ]] || echo "$server $workload: socket errors $errs"
    done
done
echo "paced: the same nginx held to velk-server's rate (each connection waits ${BENCH_DELAY_MS:-?} ms before a request)."
echo "/nginx, /paced: velk-server's figure divided by theirs. nginx serves page.velk as the file it is;"
echo "its RSS sums master and workers. Other load on the machine moves every figure: run it on a quiet one."

b() { echo "${B[$1]:--}"; }
echo
echo "Side by side: velk-server flat out and nginx paced to its rate, at the same time on CPUs $SERVER_CPUS;"
echo "per request: CPU (us), system calls, futex calls, context switches, CPU migrations (perf stat; - where perf cannot count)"
printf '%-24s %-6s %9s %9s %9s %9s %9s %9s\n' workload server "req/s" "CPU us" syscalls futex "ctx sw" migr
for workload in static script; do
    label="1 KiB static page"
    [[ $workload == script ]] && label="40-line .velk page"
    for server in velk paced; do
        printf '%-24s %-6s %9s %9s %9s %9s %9s %9s\n' "$label" "$server" "$(b $server,$workload,rps)" "$(b $server,$workload,cpu)" \
            "$(b $server,$workload,sys)" "$(b $server,$workload,futex)" "$(b $server,$workload,cs)" "$(b $server,$workload,migr)"
        label=""
    done
    printf '%-24s %-6s %9s %9s %9s %9s %9s %9s\n' "" /paced "$(ratio "$(b velk,$workload,rps)" "$(b paced,$workload,rps)")" \
        "$(ratio "$(b velk,$workload,cpu)" "$(b paced,$workload,cpu)")" "$(ratio "$(b velk,$workload,sys)" "$(b paced,$workload,sys)")" "" "" ""
done

if [[ -n ${BASELINE:-} ]]; then
    echo
    echo "A/B: this build (new) against $BASELINE (base), best of ${AB_ROUNDS:-3} turns each"
    printf '%-24s %9s %9s %7s %16s %16s %7s\n' workload "base r/s" "new r/s" "new/base" "base CPU/1000" "new CPU/1000" "new/base"
    for workload in static script; do
        printf '%-24s %9s %9s %7s %16s %16s %7s\n' "$workload" "${AB[base,$workload,rps]}" "${AB[velk,$workload,rps]}" \
            "$(ratio "${AB[velk,$workload,rps]}" "${AB[base,$workload,rps]}")" "${AB[base,$workload,cpu]}" \
            "${AB[velk,$workload,cpu]}" "$(ratio "${AB[velk,$workload,cpu]}" "${AB[base,$workload,cpu]}")"
    done
fi

verdict() { awk -v a="$1" -v b="$2" -v op="$3" 'BEGIN { ok = (op == ">=" ? a + 0 >= b + 0 : a + 0 <= b + 0); print ok ? "met" : "MISSED" }'; }
echo
echo "targets:"
echo "  static page >= 900 req/s:             $(v velk,static,rps)  $(verdict "$(v velk,static,rps)" 900 '>=')"
echo "  .velk page >= 900 req/s:              $(v velk,script,rps)  $(verdict "$(v velk,script,rps)" 900 '>=')"
echo "  static, script >= 950 req/s:          $(v velk,static,rps), $(v velk,script,rps)  $(verdict "$(v velk,static,rps)" 950 '>=') $(verdict "$(v velk,script,rps)" 950 '>=')"
echo "  static CPU <= 2.8 x nginx flat out:   $(v velk,static,cpu) vs $(v nginx,static,cpu)  $(verdict "$(ratio "$(v velk,static,cpu)" "$(v nginx,static,cpu)")" 2.8 '<=')"
echo "  static CPU <= 1.5 x nginx beside, paced: $(b velk,static,cpu) vs $(b paced,static,cpu)  $(verdict "$(ratio "$(b velk,static,cpu)" "$(b paced,static,cpu)")" 1.5 '<=')"
if perf_usable; then
    echo "  per request: syscalls <= 20, futex <= 3, ctx sw <= 2.5: $(b velk,static,sys), $(b velk,static,futex), $(b velk,static,cs)" \
        " $(verdict "$(b velk,static,sys)" 20 '<=') $(verdict "$(b velk,static,futex)" 3 '<=') $(verdict "$(b velk,static,cs)" 2.5 '<=')"
fi
echo "  idle RSS < 10 MiB:                    $(v velk,idle,rss)  $(verdict "$(v velk,idle,rss)" 9.99 '<=')"
echo "  16 x 100 MiB peak RSS < 32 MiB:       $(v velk,big,hwm)  $(verdict "$(v velk,big,hwm)" 31.99 '<=')"
