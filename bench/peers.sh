#!/usr/bin/env bash
# Speed beside the peers: Velk Server, nginx, lighttpd and busybox httpd serve the same
# files on their own loopback ports, each from its own temporary config, with keep-alive
# off for all (every request pays for its connection, as with Velk Server). wrk loads
# each in turn with the same clients on the same CPUs; the table gives requests per
# second and Velk Server's rate as a share of each peer's.
#
# Loopback only, bounded in time. Environment:
#   DURATION     seconds per measurement (default 10)
#   CONNECTIONS  wrk connections (default 16, Velk Server's client slots)
#   BUILD_DIR    build folder (default build-bench beside the sources, Release)
#   SERVER_CPUS, CLIENT_CPUS   CPU lists for the servers and for wrk (default, with four
#                or more cores: 0-1 and 2-3; with fewer: no pinning)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build-bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac  # the app folders below it must be absolute
duration=${DURATION:-10}
connections=${CONNECTIONS:-16}
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
    server_cpus=${SERVER_CPUS:-0-1}
    client_cpus=${CLIENT_CPUS:-2-3}
else
    server_cpus=${SERVER_CPUS:-}
    client_cpus=${CLIENT_CPUS:-}
fi
# Prefixes that pin a command to the CPUs; taskset execs the command, so the pid of a
# server started in the background is the server's own.
server_pin=()
client_pin=()
[ -z "$server_cpus" ] || server_pin=(taskset -c "$server_cpus")
[ -z "$client_cpus" ] || client_pin=(taskset -c "$client_cpus")

# The peers and the load generator, from Debian, when missing.
need=()
command -v nginx >/dev/null 2>&1 || need+=(nginx-light)
command -v lighttpd >/dev/null 2>&1 || need+=(lighttpd)
command -v busybox >/dev/null 2>&1 || need+=(busybox)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v curl >/dev/null 2>&1 || need+=(curl)
install_packages "${need[@]}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$cores" --target velk-server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the files as an unprivileged user
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The same files for all: a small page, a 64 KB file, a 1 MB file.
docs=$work/app/HTML
mkdir -p "$docs" "$work/app/system" "$work/app/plugins" "$work/app/output"
head -c 1024 /dev/zero | tr '\0' 'v' > "$docs/small.html"
head -c 65536 /dev/urandom > "$docs/file64k.bin"
head -c 1048576 /dev/urandom > "$docs/file1m.bin"
printf 'missing\n' > "$work/app/system/404.velk"
cp "$build/velk-server" "$work/app/"

port_base=${PORT_BASE:-18300}
velk_port=$port_base
nginx_port=$((port_base + 1))
lighttpd_port=$((port_base + 2))
busybox_port=$((port_base + 3))

VELK_ADDRESS=127.0.0.1 VELK_PORT=$velk_port "${server_pin[@]}" "$work/app/velk-server" >/dev/null 2>"$work/velk.log" &
pids+=($!)

mkdir -p "$work/nginx"
nginx_workers=auto
[ -z "$server_cpus" ] || nginx_workers=2  # one per server CPU
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    sendfile on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types { text/html html; application/octet-stream bin; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $docs;
    }
}
CONF
"${server_pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr.log" &
pids+=($!)

cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$docs"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
server.errorlog = "$work/lighttpd-error.log"
server.max-keep-alive-requests = 0
server.network-backend = "sendfile"
mimetype.assign = (".html" => "text/html", ".bin" => "application/octet-stream")
CONF
"${server_pin[@]}" lighttpd -D -f "$work/lighttpd.conf" 2>"$work/lighttpd-stderr.log" &
pids+=($!)

"${server_pin[@]}" busybox httpd -f -p "127.0.0.1:$busybox_port" -h "$docs" 2>"$work/busybox.log" &
pids+=($!)

names=("Velk Server" "nginx" "lighttpd" "busybox httpd")
ports=($velk_port $nginx_port $lighttpd_port $busybox_port)
for i in "${!ports[@]}"; do
    tries=0
    until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${ports[$i]}/small.html" || true)" = 200 ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "peers: ${names[$i]} did not answer on port ${ports[$i]}" >&2
            cat "$work"/*.log "$work"/nginx/*.log >&2 2>/dev/null || true
            exit 1
        fi
        sleep 0.05
    done
done

workloads=("small.html" "file64k.bin" "file1m.bin")
labels=("1 KB page" "64 KB file" "1 MB file")
declare -A rate errors
for w in "${!workloads[@]}"; do
    for i in "${!ports[@]}"; do
        out=$work/wrk-$w-$i.txt
        "${client_pin[@]}" wrk -t2 -c"$connections" -d"${duration}s" -H "Connection: close" \
            "http://127.0.0.1:${ports[$i]}/${workloads[$w]}" > "$out" 2>&1 || true
        rate[$w,$i]=$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' "$out")
        errors[$w,$i]=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$out")
        : "${rate[$w,$i]:=0}"
        [ "${errors[$w,$i]:-0}" != 0 ] || errors[$w,$i]=""
    done
done

echo
echo "Requests per second, $(date +%Y-%m-%d), $cores cores; servers on CPUs ${server_cpus:-any}," \
     "wrk on ${client_cpus:-any}; wrk -t2 -c$connections -d${duration}s, Connection: close, keep-alive off everywhere."
echo "In brackets: Velk Server's rate as a share of the peer's. Socket errors (connect, read, write, time-out) after \"/\"."
echo
printf '| %-10s | %-16s | %-22s | %-22s | %-22s |\n' "Workload" "${names[@]}"
printf '|%s|%s|%s|%s|%s|\n' "------------" "------------------" "------------------------" "------------------------" "------------------------"
for w in "${!workloads[@]}"; do
    velk=${rate[$w,0]}
    cells=("$velk${errors[$w,0]:+ / ${errors[$w,0]}}")
    for i in 1 2 3; do
        peer=${rate[$w,$i]}
        share=$(awk -v v="$velk" -v p="$peer" 'BEGIN { if (p > 0) printf "%.2f", v / p; else print "-" }')
        cells+=("$peer ($share)${errors[$w,$i]:+ / ${errors[$w,$i]}}")
    done
    printf '| %-10s | %-16s | %-22s | %-22s | %-22s |\n' "${labels[$w]}" "${cells[@]}"
done
