#!/usr/bin/env bash
# The page with ten times the data, in headless Chromium through
# korvale-testbridge, in one run: the task list and its search box with 200
# and 2,000 tasks, the diff review with 200 and 2,000 changed files, the
# timeline with about 300 and 3,000 events. Prints the times until rows show,
# their ratios, and the longest main-thread stalls (see page_bench.mjs).
#
#   bench/page_bench.sh [path to korvale-testbridge]   (default build/korvale-testbridge)
#   PARTS=tasks,diff,timeline picks what to measure.
#
# The page measured is the one embedded in that bridge: build ui/dist
# (scripts/build-ui.sh) before the bridge.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bridge=$(realpath "${1:-$root/build/korvale-testbridge}")
[ -x "$bridge" ] || { echo "page_bench: $bridge is not built" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "page_bench: /usr/bin/chromium is missing (bash scripts/deps.sh --test)" >&2; exit 1; }
[ -d "$root/ui/node_modules/playwright-core" ] || { echo "page_bench: run bash scripts/build-ui.sh first" >&2; exit 1; }
KORVALE_TESTBRIDGE=$bridge exec node "$root/bench/page_bench.mjs"
