#!/usr/bin/env bash
# Peak memory of downloading the server package: our client (download_package)
# against `curl -o`, both fetching the same file from the same local stand-in of the
# update service over HTTPS. The client streams the package to disk, so its peak RSS
# must stay flat as the package grows and within 1.5x of curl's.
#
# Usage: bench/package_download_memory.sh [SIZE_MIB ...]   (default: 1 64 256)
# BUILD_DIR selects the build holding the tools (default build/release; configured
# and built here when the tools are missing).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(1 64 256)

for tool in /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/setup)" >&2; exit 1; }
done

standin=$BUILD_DIR/tests/update_service_standin
download=$BUILD_DIR/tests/download_package
if [ ! -x "$standin" ] || [ ! -x "$download" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target update_service_standin download_package
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qvt-bench-download-XXXXXX")
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill -TERM "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

domain=updates.example.com
host=api.$domain

# Peak RSS in KiB of one command, from GNU time's verbose report.
peak_rss() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}

printf '%-10s %16s %16s %8s\n' "package" "client KiB" "curl KiB" "ratio"
for mib in "${sizes[@]}"; do
  package=$work/package-$mib.zip
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$package"

  state=$work/state-$mib
  "$standin" --domain "$domain" --state-dir "$state" --package "$package" >"$work/standin-$mib.log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do [ -f "$state/ready" ] && break; sleep 0.1; done
  [ -f "$state/ready" ] || { echo "stand-in did not start" >&2; cat "$work/standin-$mib.log" >&2; exit 1; }
  connect="$host:443:127.0.0.1:$(cat "$state/port")"

  client_kib=$(peak_rss "$download" --domain "$domain" --ca-file "$state/ca.pem" --connect-to "$connect" \
    --output "$work/client.zip")
  cmp -s "$package" "$work/client.zip" || { echo "client download of $mib MiB differs" >&2; exit 1; }

  curl_kib=$(peak_rss curl -sS --fail --cacert "$state/ca.pem" --connect-to "$connect" -X POST \
    -H 'Content-Type: application/json' -d '{"number":"1","apikey":"1","target":"server"}' \
    -o "$work/curl.zip" "https://$host/replace_container_files")
  cmp -s "$package" "$work/curl.zip" || { echo "curl download of $mib MiB differs" >&2; exit 1; }

  printf '%-10s %16s %16s %8s\n' "$mib MiB" "$client_kib" "$curl_kib" \
    "$(awk -v a="$client_kib" -v b="$curl_kib" 'BEGIN {printf "%.2f", a / b}')"

  kill -TERM "$standin_pid"; wait "$standin_pid" || true; standin_pid=""
  rm -f "$package" "$work/client.zip" "$work/curl.zip"
done
