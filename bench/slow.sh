#!/usr/bin/env bash
# Slow clients beside the peers: slowhttptest holds connections open with slow heads
# (-H), slow bodies (-B) and slow reads of a 64 MiB file (-X) against Velk Server, nginx
# and lighttpd in turn, each on its own loopback port from its own temporary config, all
# with their default limits. slowhttptest's probe asks for a page every second and counts
# the server available when it is answered within PROBE seconds; the table gives, per
# server and mode, the seconds a newcomer was served out of the seconds measured.
#
# Loopback only, bounded in time. Environment:
#   LENGTH       seconds per run (default 45)
#   CONNECTIONS  slowhttptest connections (default 100), RATE a second (default 50)
#   INTERVAL     seconds between follow-up data (default 10), PROBE seconds (default 3)
#   MODES        default "H B X"; SERVERS default "velk nginx lighttpd"
#   BUILD_DIR    build folder (default build-bench beside the sources, Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
length=${LENGTH:-45}
connections=${CONNECTIONS:-100}
rate=${RATE:-50}
interval=${INTERVAL:-10}
probe=${PROBE:-3}
modes=${MODES:-H B X}
servers=${SERVERS:-velk nginx lighttpd}

need=()
command -v slowhttptest >/dev/null 2>&1 || need+=(slowhttptest)
command -v nginx >/dev/null 2>&1 || need+=(nginx-light)
command -v lighttpd >/dev/null 2>&1 || need+=(lighttpd)
install_packages "${need[@]}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velk-server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT INT TERM

docs=$work/app/HTML
mkdir -p "$docs" "$work/app/system" "$work/app/plugins" "$work/app/output" "$work/app/Input"
head -c 1024 /dev/zero | tr '\0' 'v' > "$docs/index.html"
head -c $((64 << 20)) /dev/urandom > "$docs/big.bin"
printf 'missing\n' > "$work/app/system/404.velk"
cp "$build/velk-server" "$work/app/"

port_base=${PORT_BASE:-18500}
velk_port=$port_base
nginx_port=$((port_base + 1))
lighttpd_port=$((port_base + 2))

mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types { text/html html; application/octet-stream bin; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $docs;
        # A POST to a static file: let the body be read, as the other servers do.
        error_page 405 =200 \$uri;
    }
}
CONF
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$docs"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
server.errorlog = "$work/lighttpd-error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html", ".bin" => "application/octet-stream")
CONF

start() {
    case $1 in
    velk) VELK_PORT=$velk_port VELK_HEADLESS=1 "$work/app/velk-server" >/dev/null 2>>"$work/velk.log" & ;;
    nginx) nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/stderr.log" & ;;
    lighttpd) lighttpd -D -f "$work/lighttpd.conf" 2>>"$work/lighttpd-stderr.log" & ;;
    esac
    pids+=($!)
    local port=$2
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "slow.sh: $1 did not start" >&2
    return 1
}

# Seconds with the service available, out of seconds measured (the CSV's rows past the
# first, which slowhttptest writes before the attack starts).
served() {
    awk -F, 'NR > 2 { total++; if ($NF + 0 > 0) ok++ } END { printf "%d of %d", ok, total }' "$1"
}

declare -A figure
for mode in $modes; do
    for server in $servers; do
        case $server in velk) port=$velk_port ;; nginx) port=$nginx_port ;; lighttpd) port=$lighttpd_port ;; esac
        start "$server" "$port"
        url=http://127.0.0.1:$port/
        extra=()
        [ "$mode" = X ] && { url=${url}big.bin; extra=(-k 1 -n 5 -w 32 -y 64 -z 32); }
        [ "$mode" = B ] && extra=(-s 8192)
        slowhttptest -"$mode" -c "$connections" -r "$rate" -i "$interval" -l "$length" -p "$probe" \
            -u "$url" -g -o "$work/$server-$mode" "${extra[@]}" >"$work/$server-$mode.out" 2>&1 || true
        figure[$server-$mode]=$(served "$work/$server-$mode.csv")
        stop_all
    done
done

declare -A names=([H]="slow headers (-H)" [B]="slow body (-B)" [X]="slow read of 64 MiB (-X)")
echo "| attack | velk: seconds a newcomer was served | nginx | lighttpd |"
echo "|---|---|---|---|"
for mode in $modes; do
    echo "| ${names[$mode]} | ${figure[velk-$mode]:--} | ${figure[nginx-$mode]:--} | ${figure[lighttpd-$mode]:--} |"
done
echo
# Its standard error holds only the start line unless something went wrong.
if grep -v 'serving .*HTML$' "$work/velk.log" | grep -q .; then
    echo "velk-server's own log:"
    grep -v 'serving .*HTML$' "$work/velk.log" | sort | uniq -c | sort -rn | head -10 | sed 's/^/    /'
else
    echo "velk-server's own log: no line but the start lines"
fi
