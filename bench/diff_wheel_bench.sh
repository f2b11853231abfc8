#!/usr/bin/env bash
# The diff under the wheel, in the window's engine and in headless Chromium,
# on a diff of 2,000 files made through the test bridge (tests/app/large_diff.sh):
# its first file of 20,000 lines, with a line of 40,000 characters at line
# 10,001, the second with a line of 30,000; and the same diff without the long
# lines. For each, near line 5,000 of the first file:
#   - after a pause: the pointer rests 2 s on the diff, then ten wheel clicks
#     down and ten up, RUNS rounds;
#   - wheeling on: thirty clicks down and thirty up, round after round;
# and the frames over 50 ms and the longest frame of each round, the gaps
# between the page's animation frames (in the window: a small WebKitGTK view
# of the bridge's page under Xvfb with X wheel events, tests/app/wheel_probe.py;
# in Chromium: bench/diff_wheel_chromium.mjs). Then the time from choosing the
# file with the 30,000-character line until the second frame after its diff
# shows, RUNS times.
#
#   bench/diff_wheel_bench.sh [korvale-testbridge]   (default build/korvale-testbridge)
#   RUNS=3 to change the rounds; ENGINES=window,chromium picks the engines.
# The page measured is the one embedded in that bridge. Chromium needs
# /usr/bin/chromium and ui/node_modules (bash scripts/build-ui.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BRIDGE=$(realpath "${1:-$ROOT/build/korvale-testbridge}")
if [ -z "${KORVALE_WHEEL_BENCH_INSIDE:-}" ]; then
  export KORVALE_WHEEL_BENCH_INSIDE=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$BRIDGE"
fi
[ -x "$BRIDGE" ] || { echo "diff_wheel_bench: $BRIDGE is not built" >&2; exit 1; }
RUNS=${RUNS:-3}
ENGINES=${ENGINES:-window,chromium}
engine() { [[ ",$ENGINES," == *",$1,"* ]]; }
export WEBKIT_DISABLE_DMABUF_RENDERER=1

# shellcheck source=tests/app/large_diff.sh
source "$ROOT/tests/app/large_diff.sh"
use_work_folder
DATA=$WORK/korvale
start_bridge "$BRIDGE" "$DATA" "$WORK" --memory-credentials
large_diff_task "Long lines" long
large_diff_task "Plain lines" plain

# name|title|path|pause|clicks|rounds
CASES=()
for kind in "Long lines" "Plain lines"; do
  CASES+=("after a 2 s pause, ${kind,,}|$kind|big/all_lines.txt|2|10|$RUNS")
  CASES+=("wheeling on, ${kind,,}|$kind|big/all_lines.txt|0|30|$RUNS")
done
CHOOSE="choosing the 30,000-character line|Long lines|big/one_line.txt|0|0|0"

if engine window; then
  for c in "${CASES[@]}" $(for _ in $(seq "$RUNS"); do echo "#"; done); do
    [ "$c" = "#" ] && c=$CHOOSE
    IFS='|' read -r name title path pause clicks rounds <<<"$c"
    /usr/bin/python3 "$ROOT/tests/app/wheel_probe.py" "$PAGE_URL" "$title" "$path" --line 5000 \
      --pause "$pause" --clicks "$clicks" --rounds "$rounds" 2>/dev/null |
      jq -c --arg name "$name" '. + {name: $name}'
  done >"$WORK/window.jsonl"
fi
stop_bridge

if engine chromium; then
  JSON=$(for c in "${CASES[@]}" $(for _ in $(seq "$RUNS"); do echo "#"; done); do
    [ "$c" = "#" ] && c=$CHOOSE
    IFS='|' read -r name title path pause clicks rounds <<<"$c"
    jq -nc --arg name "$name" --arg title "$title" --arg path "$path" \
      --argjson pause "$pause" --argjson clicks "$clicks" --argjson rounds "$rounds" \
      '{name: $name, title: $title, path: $path, line: 5000, pause: $pause, clicks: $clicks, rounds: $rounds}'
  done | jq -sc .)
  node "$ROOT/bench/diff_wheel_chromium.mjs" "$BRIDGE" "$DATA" "$JSON" >"$WORK/chromium.jsonl"
fi

# One line per case: frames over 50 ms in each round, and the longest frame.
summary() {  # summary <jsonl> <case name>
  [ -s "$1" ] || { echo "-"; return; }
  jq -rs --arg name "$2" '[.[] | select(.name == $name) | .rounds[]] |
    if length == 0 then "-" else
      "over 50 ms: \(map([.gaps_ms[] | select(. > 50)] | length) | map(tostring) | join(" ")); longest \(map(.gaps_ms | max) | max | round) ms"
    end' "$1"
}
choose() {  # choose <jsonl>: the times of the choosing runs
  [ -s "$1" ] || { echo "-"; return; }
  jq -rs --arg name "${CHOOSE%%|*}" '[.[] | select(.name == $name) | .choose_ms | round | tostring] | join(" ") + " ms"' "$1"
}
echo
echo "the diff under the wheel near line 5,000 of 20,000 (2,000 files), $RUNS rounds each"
for c in "${CASES[@]}"; do
  name=${c%%|*}
  printf "%-34s window   %s\n" "$name" "$(summary "$WORK/window.jsonl" "$name")"
  printf "%-34s Chromium %s\n" "" "$(summary "$WORK/chromium.jsonl" "$name")"
done
printf "%-34s window   %s\n" "${CHOOSE%%|*}" "$(choose "$WORK/window.jsonl")"
printf "%-34s Chromium %s\n" "" "$(choose "$WORK/chromium.jsonl")"
