#!/usr/bin/env bash
# Wall times of the real-host tier: bringing the real host up, the real-host tests,
# one full unconditional redeploy (with the stack's down time), and taking it down.
#   bench/real_host_timings.sh [BUILD_DIR]      (as root; default build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}

stamp() { date +%s.%N; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f s", b - a }'; }

t0=$(stamp)
"$here/scripts/real_host" up </dev/null
t1=$(stamp)
status=0
(cd "$build" && ctest -L real-host --output-on-failure) || status=$?
t2=$(stamp)
"$here/scripts/real_host" demo "$build" || status=$?
t3=$(stamp)
"$here/scripts/real_host" down
t4=$(stamp)

echo "real_host up:        $(took "$t0" "$t1")"
echo "real-host tests:     $(took "$t1" "$t2")"
echo "demo (two runs):     $(took "$t2" "$t3")"
echo "real_host down:      $(took "$t3" "$t4")"
exit "$status"
