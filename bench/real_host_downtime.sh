#!/usr/bin/env bash
# The stack's down time of a real unconditional update by the program, beside the
# same swap done by hand with the bare tools (docker-compose down, cp -r,
# docker-compose up -d), on one stack in one run, measured from the engine's events
# (first application container stopped to last started). Target: ratio <= 1.1.
# Beside them, a rollback's down time (the same release kept and exchanged back in),
# and the rollback's ratio to the deploy's.
#   bench/real_host_downtime.sh [ROUNDS] [BUILD_DIR]   (as root; default 5 rounds, build/release)
# Holds /tmp/qvt-realhost.lock while it uses the shared Docker engine, brings the real
# host up (scripts/real_host) and always takes it down again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
build=${2:-$here/build/release}

if [ -z "${QVT_REALHOST_LOCK_HELD:-}" ]; then
    exec env QVT_REALHOST_LOCK_HELD=1 flock /tmp/qvt-realhost.lock "$0" "$@"
fi

if [ ! -x "$build/tests/real_host_downtime" ] || [ ! -x "$build/tests/sandbox_entry" ]; then
    cmake --build "$build" --target real_host_downtime sandbox_entry perform_installation
fi

trap '"$here/scripts/real_host" down' EXIT
"$here/scripts/real_host" up </dev/null
"$build/tests/real_host_downtime" "$rounds"
