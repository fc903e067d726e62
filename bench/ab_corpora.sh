#!/usr/bin/env bash
# The old and the new velk-server side by side on the fuzz corpora: every file of
# fuzz/corpus/<target>/ and of the seeds (velk-seeds) sent to both as a request, once
# whole and once in small pieces, over loopback sockets; the answers, access log, history
# files, uploads, plug-in outputs and standard error compared byte for byte
# (bench/ab_corpora.py names the few normalisations). Exits 1 when there is a difference,
# 2 when something could not run, 125 when a build failed (so that `git bisect run` skips
# that commit).
#
#   bench/ab_corpora.sh                        # 4459094 against this checkout (uncommitted edits too)
#   bench/ab_corpora.sh --old REV --new REV    # two commits
#   bench/ab_corpora.sh --new main --quick 50 --only connection,script
#   bench/ab_corpora.sh --bisect --new main --only form_body   # which commit after --old made it
#
# Options: --old REV (default 4459094), --new REV (default: the working tree of this
# checkout, built in build-ab/), --only CORPORA (connection,request,form_body,multipart,
# substitute,script,resolve), --quick N (the first N files of each), --show N (differences
# printed in full, default 20), --keep (leave the app folders), --bisect (with --new REV
# that differs from --old: the first commit on the first-parent line from --old to REV
# whose server differs from --old's, by halving; the other options go to each run).
# Environment: AB_CACHE (default /tmp/velk-ab-cache: a commit is built there once and
# kept), JOBS (build jobs, default 4).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=${AB_REPO:-$(dirname "$HERE")}  # AB_REPO: the checkout, when this runs from a copy
# shellcheck source=bench/lib.sh
source "$HERE/lib.sh"

old_rev=4459094
new_rev=""
driver_args=()
keep=0
bisect=0
while (($#)); do
    case $1 in
        --old) old_rev=$2; shift 2 ;;
        --new) new_rev=$2; shift 2 ;;
        --only|--quick|--show) driver_args+=("$1" "$2"); shift 2 ;;
        --keep) keep=1; shift ;;
        --bisect) bisect=1; shift ;;
        -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
        *) log "unknown argument $1"; exit 2 ;;
    esac
done

CACHE=${AB_CACHE:-/tmp/velk-ab-cache}
JOBS=${JOBS:-4}
PYTHON=/usr/bin/python3
need=()
[[ -x $PYTHON ]] || need+=(python3)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
if ((${#need[@]})); then
    log "installing ${need[*]}"
    install_packages "${need[@]}" || { log "could not install ${need[*]}"; exit 2; }
fi

# Configures and builds velk-server (and velk-seeds, when the tree has it) from source
# folder $1 in build folder $2.
build_tree() {
    local src=$1 build=$2
    mkdir -p "$build"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_FUZZ=OFF \
        -DVELK_INSTALL_DESKTOP_ENTRY=OFF >"$build/ab-build.log" 2>&1 &&
        cmake --build "$build" -j "$JOBS" --target velk-server >>"$build/ab-build.log" 2>&1 || return 1
    cmake --build "$build" -j "$JOBS" --target velk-seeds >>"$build/ab-build.log" 2>&1 || true
}

# Builds commit $1 once into the cache; prints its folder.
build_commit() {
    local sha
    sha=$(git -C "$REPO" rev-parse --verify "$1^{commit}") || { log "no commit $1"; exit 2; }
    local dir=$CACHE/$sha
    if [[ ! -f $dir/built ]]; then
        log "building $1 (${sha:0:10}) in $dir"
        rm -rf "$dir"
        mkdir -p "$dir/src"
        git -C "$REPO" archive "$sha" | tar -x -C "$dir/src"
        build_tree "$dir/src" "$dir/build" || { log "the build of $1 failed: $dir/build/ab-build.log"; exit 125; }
        touch "$dir/built"
    fi
    echo "$dir"
}

# The program and the shared libraries of its own build that it loads, into folder $2.
collect_bin() {
    local build=$1 out=$2 lib
    mkdir -p "$out"
    cp "$build/velk-server" "$out/"
    for lib in $(ldd "$build/velk-server" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
        case $(realpath "$lib") in "$(realpath "$build")"/*) cp "$lib" "$out/" ;; esac
    done
}

if ((bisect)); then
    [[ -n $new_rev ]] || { log "--bisect needs --new REV"; exit 2; }
    mapfile -t commits < <(git -C "$REPO" rev-list --first-parent --reverse "$old_rev..$new_rev")
    good=-1 bad=$((${#commits[@]} - 1))
    ((bad >= 0)) || { log "no commit between $old_rev and $new_rev"; exit 2; }
    result=0
    "$0" --old "$old_rev" --new "$new_rev" "${driver_args[@]}" >/tmp/velk-ab-bisect-last.txt 2>&1 || result=$?
    case $result in
        0) echo "no difference between $old_rev and $new_rev: nothing to look for"; exit 0 ;;
        1) ;;
        *) log "bisect: the run of $new_rev failed ($result), see /tmp/velk-ab-bisect-last.txt"; exit 2 ;;
    esac
    while ((bad - good > 1)); do
        mid=$(((good + bad) / 2))
        probe=${commits[$mid]}
        log "bisect: $(git -C "$REPO" log -1 --format='%h %s' "$probe")"
        result=0
        "$0" --old "$old_rev" --new "$probe" "${driver_args[@]}" >"/tmp/velk-ab-bisect-${probe:0:10}.txt" 2>&1 ||
            result=$?
        case $result in
            0) good=$mid; log "bisect: no difference" ;;
            1) bad=$mid; log "bisect: differs ($(grep -m1 DIFFERENCE "/tmp/velk-ab-bisect-${probe:0:10}.txt"))" ;;
            125) log "bisect: does not build; left out"
                 commits=("${commits[@]:0:$mid}" "${commits[@]:$((mid + 1))}"); bad=$((bad - 1)) ;;
            *) log "bisect: the run failed ($result), see /tmp/velk-ab-bisect-${probe:0:10}.txt"; exit 2 ;;
        esac
    done
    echo "first commit that differs from $old_rev: $(git -C "$REPO" log -1 --format='%h %s' "${commits[$bad]}")"
    exit 0
fi

old_dir=$(build_commit "$old_rev")
if [[ -n $new_rev ]]; then
    new_dir=$(build_commit "$new_rev")
    new_src=$new_dir/src
    new_build=$new_dir/build
    new_label=$new_rev
else
    new_src=$REPO
    new_build=$REPO/build-ab
    new_label="working tree"
    log "building the working tree in $new_build"
    build_tree "$new_src" "$new_build" || { log "the build of the working tree failed: $new_build/ab-build.log"; exit 125; }
fi

WORK=$(mktemp -d /tmp/velk-ab.XXXXXX)
cleanup() { ((keep)) && log "app folders kept in $WORK" || rm -rf "$WORK"; }
trap cleanup EXIT
collect_bin "$old_dir/build" "$WORK/bin-old"
collect_bin "$new_build" "$WORK/bin-new"
# The seeds as the new tree's test tables write them (the old tree's, if it has none).
seeds=$new_build/velk-seeds
[[ -x $seeds ]] || seeds=$old_dir/build/velk-seeds
"$seeds" "$WORK/seeds" >/dev/null

log "old: $old_rev; new: $new_label; corpora: $REPO/fuzz/corpus and the seeds"
status=0
PYTHONDONTWRITEBYTECODE=1 "$PYTHON" "$HERE/ab_corpora.py" --old-bin "$WORK/bin-old" --new-bin "$WORK/bin-new" \
    --old-site "$old_dir/src/site" --new-site "$new_src/site" \
    --corpus "$REPO/fuzz/corpus" --corpus "$WORK/seeds" --work "$WORK/run" "${driver_args[@]}" || status=$?
exit "$status"
