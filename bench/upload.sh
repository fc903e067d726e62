#!/usr/bin/env bash
# A large multipart upload into velk-server, side by side with nginx writing the same
# request body to disk (client_body_in_file_only). Loopback only; every process started
# here is stopped by its pid.
#
#   bench/upload.sh              1 GiB of random bytes, then 1 GiB of zero bytes
#   SIZE_MB=256 bench/upload.sh  a smaller run
#
# Prints, per content: seconds and MiB/s for both servers, velk-server's peak resident
# memory, and whether the stored file equals the content sent. Exits non-zero when a
# stored file differs, the peak memory reaches 64 MiB, or velk-server is slower than
# half of nginx.
set -euo pipefail

SIZE_MB=${SIZE_MB:-1024}
RSS_LIMIT_KB=$((64 * 1024))
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
ECHO_MODULE=${ECHO_MODULE:-/usr/lib/nginx/modules/ngx_http_echo_module.so}

for tool in curl cmp python3 "$NGINX"; do
    command -v "$tool" >/dev/null || { echo "bench/upload.sh: $tool is missing" >&2; exit 2; }
done
[ -f "$ECHO_MODULE" ] || { echo "bench/upload.sh: nginx echo module missing ($ECHO_MODULE)" >&2; exit 2; }

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j8 --target velk-server >/dev/null

WORK=$(mktemp -d /tmp/velk-bench-XXXXXX)
VELK_PID=""
NGINX_PID=""
stop() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    stop "$VELK_PID"
    stop "$NGINX_PID"
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
    for _ in $(seq 1 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "bench/upload.sh: nothing listens on port $1" >&2
    return 1
}

# The app folder beside a copy of the program.
APP=$WORK/app
mkdir -p "$APP/HTML" "$APP/system" "$APP/plugins" "$APP/output"
cp "$BUILD/velk-server" "$APP/"
echo "stored" >"$APP/HTML/up.html"

# nginx with its own prefix, config and port.
NGX=$WORK/nginx
mkdir -p "$NGX/logs" "$NGX/body"
NGINX_PORT=$(free_port)
cat >"$NGX/nginx.conf" <<EOF
load_module $ECHO_MODULE;
user root;
worker_processes 1;
error_log $NGX/logs/error.log;
pid $NGX/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    client_body_in_file_only on;
    client_body_temp_path $NGX/body;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / { echo_read_request_body; echo stored; }
    }
}
EOF
"$NGINX" -p "$NGX" -c "$NGX/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
wait_port "$NGINX_PORT"

BOUNDARY=----VelkBenchBoundary0123456789
part_head() {
    printf -- '--%s\r\nContent-Disposition: form-data; name="f"; filename="big.bin"\r\nContent-Type: application/octet-stream\r\n\r\n' "$BOUNDARY"
}

# POSTs the body file; prints the seconds taken.
post() {
    curl -sS -o "$WORK/answer" -w '%{time_total}' -X POST -T "$2" -H 'Expect:' \
        -H "Content-Type: multipart/form-data; boundary=$BOUNDARY" "http://127.0.0.1:$1/up.html"
}
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:] if x))" "$@"; }
rate() { python3 -c "print(f'{$SIZE_MB / $1:.0f}')"; }

failed=0
for kind in random zero; do
    content=$WORK/content.bin
    body=$WORK/body.bin
    if [ "$kind" = random ]; then
        head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$content"
    else
        head -c "$((SIZE_MB * 1024 * 1024))" /dev/zero >"$content"
    fi
    { part_head; cat "$content"; printf -- '\r\n--%s--\r\n' "$BOUNDARY"; } >"$body"

    # Each server twice, in turn, from written-back disk state; the faster run counts.
    velk_seconds=""
    nginx_seconds=""
    peak_kb=0
    same=yes
    for round in 1 2; do
        rm -rf "$APP/Input"
        sync
        VELK_PORT=$(free_port)
        VELK_ADDRESS=127.0.0.1 VELK_PORT=$VELK_PORT "$APP/velk-server" >"$WORK/velk.log" 2>&1 &
        VELK_PID=$!
        wait_port "$VELK_PORT"
        seconds=$(post "$VELK_PORT" "$body")
        velk_seconds=$(best "$velk_seconds" "$seconds")
        kb=$(awk '/VmHWM/ {print $2}' "/proc/$VELK_PID/status")
        [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
        stop "$VELK_PID"
        VELK_PID=""
        stored=$(find "$APP/Input" -type f 2>/dev/null | head -1 || true)
        if [ -z "$stored" ] || ! cmp -s "$content" "$stored"; then same=NO; failed=1; cat "$WORK/velk.log" >&2; fi
        rm -rf "$APP/Input"

        sync
        seconds=$(post "$NGINX_PORT" "$body")
        nginx_seconds=$(best "$nginx_seconds" "$seconds")
        rm -f "$NGX"/body/*
    done

    velk_rate=$(rate "$velk_seconds")
    nginx_rate=$(rate "$nginx_seconds")
    printf '%-6s %5d MiB  velk-server %6.2f s %6s MiB/s, peak RSS %6d KiB, stored file equal: %s   nginx %6.2f s %6s MiB/s\n' \
        "$kind" "$SIZE_MB" "$velk_seconds" "$velk_rate" "$peak_kb" "$same" "$nginx_seconds" "$nginx_rate"
    [ "$peak_kb" -lt "$RSS_LIMIT_KB" ] || { echo "  peak RSS is not under 64 MiB" >&2; failed=1; }
    python3 -c "import sys; sys.exit(0 if $velk_rate * 2 >= $nginx_rate else 1)" ||
        { echo "  velk-server is slower than half of nginx" >&2; failed=1; }
    rm -f "$content" "$body"
done
exit $failed
