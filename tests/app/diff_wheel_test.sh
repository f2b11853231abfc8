#!/usr/bin/env bash
# The diff scrolls smoothly under a real wheel in the window's engine: in a
# small WebKitGTK view of the test bridge's page under Xvfb, on a diff of
# 2,000 files whose first, of 20,000 lines, holds a line of 40,000 characters,
# the pointer rests on plain lines near line 5,000 for two seconds, then the
# wheel turns ten clicks down and ten up (X button events through xdotool).
# Of three such rounds, the quietest has no frame of the page over 100 ms (the
# frames over 50 ms are shown, not judged: a busy machine makes those), and the
# diff moved with the wheel.
#
#   tests/app/diff_wheel_test.sh <korvale-testbridge>
set -u
if [ -z "${KORVALE_WHEEL_TEST_INSIDE:-}" ]; then
  export KORVALE_WHEEL_TEST_INSIDE=1
  exec timeout 300 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
BRIDGE=$(realpath "${1:?usage: diff_wheel_test.sh <korvale-testbridge>}")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
for tool in xdotool curl jq "$PY"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
"$PY" -c 'import gi; gi.require_version("WebKit2", "4.1")' 2>/dev/null ||
  { echo "SKIP: python3-gi with WebKit2 4.1 is not installed"; exit 77; }
export WEBKIT_DISABLE_DMABUF_RENDERER=1

# shellcheck source=tests/app/large_diff.sh
source "$HERE/large_diff.sh"
use_work_folder

start_bridge "$BRIDGE" "$WORK/korvale" "$WORK" --memory-credentials
large_diff_task "Wheel review" long
"$PY" "$HERE/wheel_probe.py" "$PAGE_URL" "Wheel review" big/all_lines.txt \
  --line 5000 --pause 2 --rounds 3 >"$WORK/probe.json" 2>"$WORK/probe.err"
PROBE=$?
stop_bridge

if [ "$PROBE" -ne 0 ]; then
  echo "FAIL - the wheel probe ran: $(tail -n 3 "$WORK/probe.err")"
  echo "0 passed, 1 failed"
  exit 1
fi
# Each round: frames over 50 ms, frames over 100 ms, the longest, pixels moved down.
jq -r '.rounds[] | [([.gaps_ms[] | select(. > 50)] | length), ([.gaps_ms[] | select(. > 100)] | length),
  (.gaps_ms | max), .down_px] | @tsv' "$WORK/probe.json" >"$WORK/rounds.tsv"
echo "rounds (frames over 50 ms, over 100 ms, longest ms, px down):"
sed 's/^/  /' "$WORK/rounds.tsv"
read -r OVER50 OVER100 LONGEST DOWN < <(sort -n -k2,2 -k1,1 "$WORK/rounds.tsv" | head -n 1)
if [ "$OVER100" -eq 0 ] && [ "$DOWN" -gt 0 ]; then
  echo "ok   - the quietest round: no frame over 100 ms, $OVER50 over 50 ms, the longest $LONGEST ms"
  echo "1 passed, 0 failed"
else
  echo "FAIL - the quietest round: $OVER100 frames over 100 ms, $OVER50 over 50 ms, the longest $LONGEST ms, $DOWN px down"
  echo "0 passed, 1 failed"
  exit 1
fi
