#!/usr/bin/env bash
# Hostile clients against a real headless velk-server: builds it in Release, then runs
# every vector of bench/attacks.py and prints one markdown table with PASS or FAIL per
# vector. Loopback only, bounded in count and time; see bench/README.md.
#
#   bench/attacks.sh            # every vector; the two slot-holding ones wait for the
#                               # server's 100 s time-outs (6 to 10 minutes in all)
#   bench/attacks.sh --quick    # those two hold 10 s and leave (4 to 6 minutes)
#   bench/attacks.sh --only amp-get-1,chain-1      bench/attacks.sh --list
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
# shellcheck source=bench/lib.sh
source "$HERE/lib.sh"

BUILD=${BUILD:-$REPO/build-bench}
JOBS=${JOBS:-4}
command -v python3 >/dev/null || die "python3 is needed"
[[ " $* " == *" --list "* ]] || build_velk
exec python3 "$HERE/attacks.py" --binary "$BUILD/velk-server" --site "$REPO/site" "$@"
