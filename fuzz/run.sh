#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them, each from its seed corpus plus what
# earlier runs found, for as long as asked. The seeds are written afresh by velk-seeds.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     SECONDS per target (default 600); targets:
#                                         request connection form_body multipart substitute script resolve
# Environment: BUILD_DIR (default build-fuzz; one configured with VELK_FUZZ=ON is used as it is), JOBS (targets run at once, default 1),
#   FUZZ_FLAGS (more libFuzzer flags). Findings go to BUILD_DIR/findings/<target>/;
#   the corpus that grows goes to BUILD_DIR/corpus/<target>/ and is kept between runs.
# Exits non-zero when a target found a crash, a leak or a hang.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request connection form_body multipart substitute script resolve)
build=${BUILD_DIR:-$root/build-fuzz}
case $build in /*) ;; *) build=$PWD/$build ;; esac  # the app folders below it must be absolute
jobs=${JOBS:-1}

# clang and its fuzzing runtime, from Debian, when missing.
need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
dpkg-query -W -f='${Status}' libclang-rt-dev 2>/dev/null | grep -q "install ok installed" || need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
# A folder configured with the fuzz targets already is built as it is: the test command
# runs them from its sanitizer build, which builds them beside the tests.
if ! grep -qx 'VELK_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELK_TESTS=OFF -DVELK_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target velk-seeds $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null
# The seeds are the cases of the tests' own tables (tests/support/cases/).
"$build/velk-seeds" "$build/seeds"

declare -A maxlen=([request]=4096 [connection]=16384 [form_body]=65536 [multipart]=65536 [substitute]=4096 [script]=16384 [resolve]=1024)

run_one() {
    local target=$1
    local corpus=$build/corpus/$target findings=$build/findings/$target
    mkdir -p "$corpus" "$findings"
    # Plug-ins, uploads and scratch folders of a target stay below the build folder.
    TMPDIR=$build/tmp-$target
    mkdir -p "$TMPDIR"
    export TMPDIR
    local status=0
    # What the recorded long run kept (fuzz/README.md), read only: new finds go to $corpus.
    local kept=()
    [ -d "$root/fuzz/corpus/$target" ] && kept=("$root/fuzz/corpus/$target")
    "$build/fuzz/fuzz_$target" "$corpus" "$build/seeds/$target" "${kept[@]}" \
        -dict="$root/fuzz/dict/$target.dict" -max_len="${maxlen[$target]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} >"$build/fuzz-$target.log" 2>&1 || status=$?
    local stats
    stats=$(grep -E '^#[0-9]+.*(DONE|pulse)' "$build/fuzz-$target.log" | tail -1 || true)
    local execs
    execs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$build/fuzz-$target.log")
    if [ "$status" -ne 0 ]; then
        echo "fuzz_$target: FAILED (exit $status), see $build/fuzz-$target.log and $findings/"
        grep -E 'ERROR|fuzz_[a-z_]+: ' "$build/fuzz-$target.log" | head -5
        return 1
    fi
    echo "fuzz_$target: ${execs:-?} executions in ${seconds}s; ${stats#*DONE   }"
}

failed=0
pids=()
for target in "${targets[@]}"; do
    run_one "$target" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
