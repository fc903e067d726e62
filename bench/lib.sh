# Helpers for the benches (run.sh, peers.sh, slow.sh): packages, tools, the app folder,
# starting and stopping the two servers, and reading a process's CPU time and memory
# from /proc.
# shellcheck shell=bash

log() { printf '%s\n' "bench: $*" >&2; }
die() { log "$*"; exit 1; }

# Installs the Debian packages named, as root or through sudo; nothing when none is.
install_packages() {
    (($#)) || return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

ensure_tools() {
    local missing=()
    command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
    command -v wrk >/dev/null || missing+=(wrk)
    command -v curl >/dev/null || missing+=(curl)
    command -v taskset >/dev/null || missing+=(util-linux)
    command -v cmake >/dev/null || missing+=(cmake)
    # perf only adds the counts per request; the bench runs without it.
    command -v perf >/dev/null || missing+=(linux-perf)
    if ((${#missing[@]})); then
        log "installing ${missing[*]}"
        apt-get install -y "${missing[@]}" >/dev/null || {
            apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null
        } || die "could not install ${missing[*]}"
    fi
    NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

build_velk() {
    log "building velk-server (Release) in $BUILD"
    cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j "${JOBS:-8}" --target velk-server >/dev/null
}

# The 1 KiB static page, exactly 1024 bytes.
write_static_page() {
    local head='<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Bench page</title></head><body><h1>A static page</h1><p>'
    local tail='</p></body></html>'
    local fill=$((1024 - ${#head} - ${#tail} - 1))
    { printf '%s' "$head"; head -c "$fill" /dev/zero | tr '\0' 'x'; printf '%s\n' "$tail"; } >"$1"
}

# A page script of 40 lines with two placeholders, #P1 and #IP.
write_script_page() {
    {
        echo '<!DOCTYPE html>'
        echo '<html lang="en">'
        echo '<head><meta charset="utf-8"><title>Bench script</title></head>'
        echo '<body>'
        echo '<h1>Hello, #P1</h1>'
        echo '<p>Your address is #IP.</p>'
        echo '<table>'
        for i in $(seq 1 30); do
            echo "<tr><td>Row $i</td><td>A line of text that the script copies as it stands.</td></tr>"
        done
        echo '</table>'
        echo '</body>'
        echo '</html>'
        echo '// ends here'
    } >"$1"
}

# A temporary app folder: the binary, HTML with the bench files, the fixed folders.
make_app_folder() {
    APP=$(mktemp -d /tmp/velk-bench.XXXXXX)
    chmod 755 "$APP"  # nginx's workers read the same files
    mkdir -p "$APP/HTML" "$APP/system" "$APP/plugins" "$APP/output"
    cp "$BUILD/velk-server" "$APP/"
    write_static_page "$APP/HTML/page.htm"
    write_script_page "$APP/HTML/page.velk"
    head -c $((100 * 1024 * 1024)) /dev/zero | tr '\0' 'v' >"$APP/HTML/big.bin"
    head -c $((1024 * 1024)) /dev/zero | tr '\0' 'm' >"$APP/HTML/mib.bin"
    chmod -R a+rX "$APP"
}

# velk-server raises its own threads to the best nice level it may (-20 as root); nginx
# and the load generator get the same, so other work on the machine disturbs all alike.
if [[ $(id -u) == 0 ]]; then BOOST="nice -n -20"; else BOOST=""; fi

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
    local port=$1 pid=$2
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        curl -s -o /dev/null "http://127.0.0.1:$port/page.htm" && return 0
        sleep 0.05
    done
    return 1
}

start_velk() {
    VELK_ADDRESS=127.0.0.1 VELK_PORT=$VELK_PORT_NO taskset -c "$SERVER_CPUS" "$APP/${1:-velk-server}" >/dev/null 2>"$APP/velk.err" &
    VELK_PID=$!
    wait_for_port "$VELK_PORT_NO" "$VELK_PID" || die "velk-server did not start: $(cat "$APP/velk.err")"
}

start_nginx() {
    local prefix="$APP/nginx"
    mkdir -p "$prefix/logs" "$prefix/tmp"
    local temps="" kind
    for kind in client_body proxy fastcgi uwsgi scgi; do
        "$NGINX" -V 2>&1 | grep -q -- "--without-http_${kind}_module" && continue
        temps+="  ${kind}_temp_path $prefix/tmp/$kind;"$'\n'
    done
    cat >"$prefix/nginx.conf" <<EOF
worker_processes 2;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 1024; }
http {
$temps  default_type text/html;
  types { text/html htm velk; application/octet-stream bin; }
  # Both servers write one line per request; velk-server's goes to /dev/null too.
  access_log /dev/null;
  # One request per connection, as velk-server answers.
  keepalive_timeout 0;
  sendfile on;
  server {
    listen 127.0.0.1:$NGINX_PORT_NO;
    root $APP/HTML;
  }
}
EOF
    $BOOST taskset -c "$SERVER_CPUS" "$NGINX" -p "$prefix" -c "$prefix/nginx.conf" -g 'daemon off;' 2>"$prefix/logs/start.err" &
    NGINX_PID=$!
    wait_for_port "$NGINX_PORT_NO" "$NGINX_PID" || die "nginx did not start: $(cat "$prefix/logs/start.err")"
}

# Whether perf can count system calls and scheduler events here (Debian's linux-perf, and
# tracepoints this kernel lets it read).
perf_usable() {
    command -v perf >/dev/null && perf stat -x, -e raw_syscalls:sys_enter,context-switches true >/dev/null 2>&1
}

# Counts a server's system calls, futex calls, context switches and migrations (its
# processes as server_pids finds them, every thread, those started later too) until it
# is stopped: PERF_PID, output in file $2.
start_perf() {
    PERF_PID=""
    perf_usable || return 0
    perf stat -x, -e task-clock,raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches,cpu-migrations \
        -p "$(server_pids "$1" | tr ' ' ',')" -o "$2" 2>/dev/null &
    PERF_PID=$!
    sleep 0.2  # attached before the load starts
}

stop_perf() {
    [[ -n $1 ]] || return 0
    kill -INT "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# One counter of a perf output file per request: perf_per FILE EVENT REQUESTS.
perf_per() {
    [[ -s $1 ]] || { echo -; return; }
    awk -F, -v e="$2" -v n="$3" '$3 == e && n > 0 { printf "%.2f", $1 / n; found = 1 } END { if (!found) print "-" }' "$1"
}

stop_pid() {
    local pid=$1
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# The server process and, for nginx, its workers.
server_pids() { echo "$1" $(pgrep -P "$1" 2>/dev/null || true); }

# Run time of every thread of the processes, in nanoseconds (schedstat): clock ticks,
# a hundredth of a second, would leave a five-second run's figure a few percent coarse.
# The servers' threads live as long as the server, so none takes its time with it.
cpu_ns() {
    local pid
    for pid in $(server_pids "$1"); do
        cat "/proc/$pid/task/"*/schedstat 2>/dev/null || true
    done | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

# Sum of a /proc status field (VmRSS, VmHWM) over the processes, in KiB.
status_kib() {
    local total=0 pid value
    for pid in $(server_pids "$1"); do
        value=$(awk -v f="$2:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
        total=$((total + ${value:-0}))
    done
    echo "$total"
}
