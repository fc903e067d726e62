#!/usr/bin/env bash
# Builds the tests with gcc's coverage counters in build-cov/, runs the whole ctest there
# (the window's tests on the offscreen platform) and prints line and branch coverage of
# src/: per file, per folder and in total. Not part of CI: run it by hand.
#   bash scripts/coverage.sh            JOBS=4 bash scripts/coverage.sh
#   COVERAGE_HTML=1 also writes build-cov/coverage/index.html, line by line.
#   COVERAGE_REPORT_ONLY=1 reports the counts of the last run without building or testing.
#
# How branches are counted (gcovr over gcov's arcs, at -O0 so every arc is the source's):
# - --exclude-throw-branches: g++ gives every call that may throw a hidden arc to its
#   unwinding code, so a line such as `text += part;` shows as a branch never taken unless
#   the allocation fails. Those arcs are not decisions of this code; the decisions that
#   handle a failure (a caught exception, a failed system call's result) stay counted.
# - --exclude-unreachable-branches: arcs on lines with no code of their own (a closing
#   brace where destructors run, a `{` of a function) come from the compiler, not from a
#   condition anyone wrote.
# What remains are the arcs of if, while, for, switch, ?:, && and ||, each counted as one
# branch per outcome, in every file under src/ (the window module included, as its tests
# run here). Nothing in src/ is excluded by marker comments. The program ends with _exit,
# which would lose the counts of the runs the program's own tests make: the coverage
# build alone wraps _exit to write them first (scripts/coverage/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${COVERAGE_BUILD_DIR:-build-cov}
jobs=${JOBS:-$(nproc)}
status=0

if [ -z "${COVERAGE_REPORT_ONLY:-}" ]; then
  bash scripts/deps.sh coverage
  if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules ]; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  fi

  # Debug: no optimisation, so the counted arcs are the source's own. Atomic counters: the
  # connections' threads run the same code at once, and counts they race on come out wrong
  # (gcov then reads negative branch counts).
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVELK_TESTS=ON -DVELK_SANITIZE= -DVELK_FUZZ=OFF \
    "-DCMAKE_CXX_FLAGS=--coverage -fprofile-update=atomic" -DCMAKE_EXE_LINKER_FLAGS=--coverage \
    -DCMAKE_SHARED_LINKER_FLAGS=--coverage -DCMAKE_MODULE_LINKER_FLAGS=--coverage \
    -DCMAKE_PROJECT_INCLUDE="$root/scripts/coverage/coverage.cmake" >/dev/null
  # Counts of an earlier run would add to this one's (and those of an earlier build, which
  # the test discovery at build time meets, would not match the new objects).
  find "$build" -name '*.gcda' -delete 2>/dev/null || true
  cmake --build "$build" -j"$jobs"
  find "$build" -name '*.gcda' -delete

  export QT_QPA_PLATFORM=offscreen
  export CTEST_OUTPUT_ON_FAILURE=1
  ctest --no-tests=error --test-dir "$build" -j"$jobs" --timeout 600 || status=$?
  [ "$status" -eq 0 ] || echo "ctest failed (status $status): the figures below miss what the failed tests would have run"
fi

# gcov runs once, into one tracefile; the reports are read from it.
tracefile="$build/coverage.json"
summary="$build/coverage-summary.json"
gcovr --root "$root" --object-directory "$root/$build" --filter "$root/src/" \
  --exclude-directories '.*/CMakeFiles/[0-9.]+$' --exclude-throw-branches --exclude-unreachable-branches -j "$jobs" --json "$tracefile"
report=(gcovr --root "$root" --add-tracefile "$tracefile")
[ -z "${COVERAGE_HTML:-}" ] || mkdir -p "$build/coverage"
"${report[@]}" --json-summary "$summary" --txt "$build/coverage-lines.txt" \
  ${COVERAGE_HTML:+--html-details "$build/coverage/index.html"}
"${report[@]}" --branches --txt "$build/coverage-branches.txt"

python3 - "$summary" <<'EOF'
import json, os, sys
files = json.load(open(sys.argv[1]))["files"]
folders = {}
def add(key, f):
    t = folders.setdefault(key, [0, 0, 0, 0])
    t[0] += f["line_covered"]; t[1] += f["line_total"]
    t[2] += f["branch_covered"]; t[3] += f["branch_total"]
def pct(a, b):
    return f"{100.0 * a / b:5.1f}%" if b else "    -"
print(f"{'file':48} {'lines':>16} {'branches':>16}")
for f in sorted(files, key=lambda f: f["filename"]):
    add(os.path.dirname(f["filename"]), f)
    print(f"{f['filename']:48} {pct(f['line_covered'], f['line_total'])} {f['line_covered']:4}/{f['line_total']:<4}"
          f" {pct(f['branch_covered'], f['branch_total'])} {f['branch_covered']:4}/{f['branch_total']:<4}")
print()
print(f"{'folder':48} {'lines':>16} {'branches':>16}")
total = [0, 0, 0, 0]
for key in sorted(folders):
    t = folders[key]
    total = [a + b for a, b in zip(total, t)]
    print(f"{key:48} {pct(t[0], t[1])} {t[0]:5}/{t[1]:<5}{pct(t[2], t[3])} {t[2]:5}/{t[3]:<5}")
print(f"{'src (total)':48} {pct(total[0], total[1])} {total[0]:5}/{total[1]:<5}"
      f"{pct(total[2], total[3])} {total[2]:5}/{total[3]:<5}")
EOF
echo "Lines and branches never run, per file: $build/coverage-lines.txt, $build/coverage-branches.txt"
exit "$status"
