#!/usr/bin/env bash
# The application stack's down time during a redeploy on the real host (engine
# events: first container stopped to last started), for two builds side by side:
#   flock /tmp/qvt-realhost.lock bench/down_time_compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
# Each build is a release build dir with tests/real_host_demo (e.g. one of the previous
# commit and one of this one). The rounds alternate between the two builds so that a
# busy machine weighs on both alike. Brings the real host up and takes it down again.
# As root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
before=${1:?usage: down_time_compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
after=${2:?usage: down_time_compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
rounds=${3:-3}

down_time() {  # prints the seconds of one redeploy's down window
    "$here/scripts/real_host" demo "$1" 2>&1 |
        sed -n 's/.*containers down from the first stop to the last start: \([0-9.]*\) s.*/\1/p'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$here/scripts/real_host" up </dev/null
trap '"$here/scripts/real_host" down' EXIT
b_all=() a_all=()
for ((i = 1; i <= rounds; i++)); do
    b=$(down_time "$before")
    a=$(down_time "$after")
    echo "round $i: before ${b:-?} s, after ${a:-?} s"
    b_all+=("$b")
    a_all+=("$a")
done
echo "before: median $(printf '%s\n' "${b_all[@]}" | median) s, best $(printf '%s\n' "${b_all[@]}" | sort -n | head -1) s"
echo "after:  median $(printf '%s\n' "${a_all[@]}" | median) s, best $(printf '%s\n' "${a_all[@]}" | sort -n | head -1) s"
