#!/usr/bin/env bash
# Resident memory of korvale-testbridge before and after 150 command requests
# of 10 MB each (eight at a time), then after the bridge has been idle.
#
#   bench/memory_bench.sh [path to korvale-testbridge]
#
# Without a path it builds a Release bridge in build/bench. Set
# MALLOC_ARENA_MAX in the environment to compare allocator settings.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
bridge=${1:-}
if [ -z "$bridge" ]; then
  build="$here/build/bench"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALE_TESTS=OFF >/dev/null
  cmake --build "$build" --target korvale-testbridge >/dev/null
  bridge="$build/korvale-testbridge"
fi
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

requests=${REQUESTS:-150}
parallel=${PARALLEL:-8}
size_mb=${SIZE_MB:-10}

work=$(mktemp -d "${TMPDIR:-/tmp}/korvale-membench-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/stdin"
"$bridge" --port 0 --data-dir "$work/data" --memory-credentials <"$work/stdin" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/stdin"
for _ in $(seq 200); do
  [ -s "$work/out" ] && break
  sleep 0.1
done
line=$(head -n1 "$work/out")
[[ "$line" =~ ^LISTENING\ (http://127\.0\.0\.1:[0-9]+)/\ ([0-9a-f]{32})$ ]] || {
  echo "the bridge did not start: $line" >&2; cat "$work/err" >&2; exit 1; }
base=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}

# One command whose arguments carry a large string it ignores: the request is
# read, parsed, copied and answered like any other.
python3 - "$work/body.json" "$size_mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write('{"cmd":"list_roles","args":{"padding":"' + "x" * (mb * 1024 * 1024) + '"}}')
PY

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
send() {
  curl -s -o /dev/null -w '%{http_code}\n' -H "X-Korvale-Token: $token" \
    -H 'Content-Type: application/json' --data-binary @"$work/body.json" "$base/__korvale/invoke"
}
export -f send
export work token base

before=$(rss_mb)
start=$(date +%s.%N)
codes=$(seq "$requests" | xargs -P "$parallel" -I{} bash -c send | sort | uniq -c | tr -s ' ')
end=$(date +%s.%N)
after=$(rss_mb)
sleep 5
idle=$(rss_mb)

echo "bridge:          $bridge"
echo "MALLOC_ARENA_MAX=${MALLOC_ARENA_MAX:-unset}"
echo "requests:        $requests x ${size_mb} MB, $parallel at a time, replies:$codes"
echo "time:            $(echo "$end - $start" | bc) s"
echo "RSS before:      $before MB"
echo "RSS after:       $after MB"
echo "RSS after idle:  $idle MB"
