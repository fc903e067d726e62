#!/bin/sh
# Plug-in runs per second. A page whose only work is one "#RUN" of a trivial plug-in
# is loaded by 16 clients for a while; then a shell loop starts the same program the
# same number of times, one after the other. Both rates are printed side by side,
# with the rate of a page without "#RUN" as the server's own ceiling.
#
# Loopback only, bounded in time. Settings through the environment:
#   BUILD_DIR  build folder (default: build-bench beside the sources, Release)
#   DURATION   seconds of load (default 5)
#   PORT       loopback port for the server (default 18181)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
duration=${DURATION:-5}
port=${PORT:-18181}
clients=16

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$build" -j8 --target velk-server >/dev/null
command -v wrk >/dev/null 2>&1 || apt-get install -y wrk >/dev/null

app=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$app"
}
trap cleanup EXIT INT TERM

# The server serves the folder it lies in.
cp "$build/velk-server" "$app/"
mkdir -p "$app/HTML" "$app/system" "$app/plugins" "$app/output"
printf '#RUN trivial\n' > "$app/HTML/run.velk"
printf 'ok\n' > "$app/HTML/plain.velk"
printf '#!/bin/sh\nprintf "ok\\n" > "$1"\n' > "$app/plugins/trivial"
chmod 755 "$app/plugins/trivial"

VELK_ADDRESS=127.0.0.1 VELK_PORT=$port "$app/velk-server" >/dev/null 2>&1 &
server=$!
url=http://127.0.0.1:$port/run.velk
tries=0
until [ "$(curl -s "$url" 2>/dev/null | tail -c 3 | od -An -c | tr -d ' \n')" = 'ok\r' ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then echo "the server did not answer on port $port" >&2; exit 1; fi
    sleep 0.05
done

wrk -t4 -c$clients -d"${duration}s" "$url" > "$app/wrk.txt"
runs=$(awk '/requests in/ { print $1 }' "$app/wrk.txt")
server_rate=$(awk '/^Requests\/sec/ { print $2 }' "$app/wrk.txt")
errors=$(grep -E 'Socket errors|Non-2xx' "$app/wrk.txt" || true)
wrk -t4 -c$clients -d"${duration}s" "http://127.0.0.1:$port/plain.velk" > "$app/plain.txt"
plain_rate=$(awk '/^Requests\/sec/ { print $2 }' "$app/plain.txt")

kill "$server"
wait "$server" 2>/dev/null || true
server=

cd "$app/output"
start=$(date +%s.%N)
i=0
while [ $i -lt "$runs" ]; do
    ../plugins/trivial trivial1.velk trivial
    i=$((i + 1))
done
end=$(date +%s.%N)
shell_rate=$(echo "$runs $start $end" | awk '{ printf "%.1f", $1 / ($3 - $2) }')

echo "plug-in runs:           $runs in ${duration}s"
echo "server, $clients clients:      $server_rate runs/s"
echo "shell loop, same runs:  $shell_rate runs/s"
echo "page without #RUN:      $plain_rate pages/s"
echo "$server_rate $shell_rate" | awk '{ printf "server / shell:         %.0f%%\n", 100 * $1 / $2 }'
if [ -n "$errors" ]; then echo "$errors"; fi
