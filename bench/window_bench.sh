#!/usr/bin/env bash
# The desktop window against the smallest WebKitGTK window, in one run under
# Xvfb with a private D-Bus session and keyring:
#   - time from start to the first painted frame with content, and to the
#     moment the window stops changing (the program's first lists drawn);
#   - PSS summed over the program and its WebKit processes after 10 s idle;
#   - for the program, PSS after clicking through every sidebar page ROUNDS times;
#   - the diff review of 2,000 changed files and a 20,000-line file: time from
#     the click on "文件变更" until the file list and the diff are drawn, in the
#     window and, on the same data through the test bridge, in headless
#     Chromium (bench/diff_open_chromium.mjs), each from a fresh start.
# The program runs on data folders prepared through korvale-testbridge
# (projects, an API service, tasks; one task with the large diff on its own).
#
#   bench/window_bench.sh [build dir]   (default build-bench; configure it with
#                                        -DKORVALE_BENCH=ON, ideally RelWithDebInfo)
#   RUNS=5 ROUNDS=20 TASKS=30 to change the amounts; KORVALE=<path> measures
#   another build of the program (say, an earlier one) against the same data;
#   PARTS=start,diff picks what to measure (the diff part needs
#   /usr/bin/chromium and ui/node_modules: bash scripts/build-ui.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build-bench}")
if [ -z "${KORVALE_WINDOW_BENCH_INSIDE:-}" ]; then
  export KORVALE_WINDOW_BENCH_INSIDE=1
  exec bash "$ROOT/scripts/with-keyring.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$BUILD"
fi
KORVALE=$(realpath "${KORVALE:-$BUILD/korvale}")
RUNS=${RUNS:-5}
ROUNDS=${ROUNDS:-20}
TASKS=${TASKS:-30}
PARTS=${PARTS:-start,diff}
PY=/usr/bin/python3
PROBE="$PY $ROOT/bench/window_probe.py"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
for f in korvale korvale-testbridge bench/minimal_window; do
  [ -x "$BUILD/$f" ] || { echo "window_bench: $BUILD/$f is not built" >&2; exit 1; }
done
part() { [[ ",$PARTS," == *",$1,"* ]]; }
if part diff; then
  [ -x /usr/bin/chromium ] || { echo "window_bench: /usr/bin/chromium is missing (bash scripts/deps.sh --test)" >&2; exit 1; }
  [ -d "$ROOT/ui/node_modules/playwright-core" ] || { echo "window_bench: run bash scripts/build-ui.sh first" >&2; exit 1; }
fi

WORK=$(mktemp -d)
BRIDGE_PID=
cleanup() {
  [ -n "$BRIDGE_PID" ] && kill "$BRIDGE_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
DATA_DIR=$XDG_DATA_HOME/dev.korvale.zontrel

# --- the data folders, through the test bridge on the same folder ------------
# shellcheck source=tests/app/large_diff.sh
source "$ROOT/tests/app/large_diff.sh"
save_provider() {
  bridge_invoke save_provider '{"input":{"name":"Bench","baseUrl":"http://127.0.0.1:9/v1","authType":"x-api-key","defaultModel":"bench-model","maxTokens":1024,"token":"sk-bench"}}' | jq -r .value.id
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# --- start-up and memory -----------------------------------------------------
start_part() {
  start_bridge "$BUILD/korvale-testbridge" "$DATA_DIR" "$WORK"
  for p in alpha beta gamma; do
    mkdir -p "$WORK/projects/$p" && echo "# $p" >"$WORK/projects/$p/README.md"
    bridge_invoke add_project "{\"path\":\"$WORK/projects/$p\"}" >/dev/null
  done
  PROVIDER=$(save_provider)
  PROJECTS=($(bridge_invoke list_projects '{}' | jq -r '.value[].id'))
  ROLE=$(bridge_invoke list_roles '{}' | jq -r '.value[0].id')
  for i in $(seq "$TASKS"); do
    bridge_invoke create_task "{\"input\":{\"title\":\"Bench task $i\",\"description\":\"Task number $i of the window benchmark\",\"projectId\":\"${PROJECTS[$((i % 3))]}\",\"roleId\":\"$ROLE\",\"providerId\":\"$PROVIDER\",\"workspaceMode\":\"isolated\"}}" >"$WORK/task.json"
    jq -e .ok "$WORK/task.json" >/dev/null ||
      { echo "window_bench: create_task failed: $(cat "$WORK/task.json")" >&2; exit 1; }
  done
  echo "prepared: $(bridge_invoke list_tasks '{}' | jq '.value | length') tasks, ${#PROJECTS[@]} projects, 1 API service"
  stop_bridge

  # The measurements.
  measure() {  # measure <name> <command...>: RUNS runs, one JSON line each
    local name=$1
    shift
    for _ in $(seq "$RUNS"); do $PROBE -- "$@"; done >"$WORK/$name.json"
  }
  measure minimal "$BUILD/bench/minimal_window"
  measure korvale "$KORVALE"
  # The sidebar's six entries, top to bottom, at the program's window size.
  ROUNDS_JSON=$($PROBE --pages 88,124,160,196,232,268 --rounds "$ROUNDS" -- "$KORVALE")

  field() { jq -r ".$2 // empty" "$WORK/$1.json" | median; }
  M_FIRST=$(field minimal first_content_s)
  M_PSS=$(field minimal pss_idle_mb)
  K_FIRST=$(field korvale first_content_s)
  K_LIST=$(field korvale settled_s)
  K_PSS=$(field korvale pss_idle_mb)
  R_IDLE=$(jq -r .pss_idle_mb <<<"$ROUNDS_JSON")
  R_AFTER=$(jq -r .pss_rounds_mb <<<"$ROUNDS_JSON")

  echo
  echo "medians of $RUNS runs                  minimal window   korvale"
  printf "first frame with content (s)         %-16s %s\n" "$M_FIRST" "$K_FIRST"
  printf "first lists drawn (s)                %-16s %s\n" "-" "$K_LIST"
  printf "PSS after 10 s idle (MB)             %-16s %s\n" "$M_PSS" "$K_PSS"
  printf "PSS after %d page rounds (MB)        %-16s %s -> %s\n" "$ROUNDS" "-" "$R_IDLE" "$R_AFTER"
  echo
  echo "first lists / minimal first paint:  $(ratio "$K_LIST" "$M_FIRST")  (target <= 1.30)"
  echo "idle PSS / minimal idle PSS:        $(ratio "$K_PSS" "$M_PSS")  (target <= 1.30)"
  echo "PSS growth over $ROUNDS rounds:          $(ratio "$R_AFTER" "$R_IDLE")  (target <= 1.10)"
}

# --- the diff review ----------------------------------------------------------
diff_part() {
  # Its own data folder, so that the one task is the first of the overview's
  # recent tasks. The task's run fails at once (no API service answers); its
  # isolated workspace then gets 2,000 new files, the first in path order a
  # file of 20,000 lines.
  DIFF_HOME=$WORK/diff
  DIFF_DATA=$DIFF_HOME/dev.korvale.zontrel
  start_bridge "$BUILD/korvale-testbridge" "$DIFF_DATA" "$WORK"
  mkdir -p "$WORK/projects/review" && echo "# review" >"$WORK/projects/review/README.md"
  PROJECT=$(bridge_invoke add_project "{\"path\":\"$WORK/projects/review\"}" | jq -r .value.id)
  PROVIDER=$(save_provider)
  ROLE=$(bridge_invoke list_roles '{}' | jq -r '.value[0].id')
  TASK=$(bridge_invoke create_task "{\"input\":{\"title\":\"Diff review\",\"description\":\"A diff of 2,000 files\",\"projectId\":\"$PROJECT\",\"roleId\":\"$ROLE\",\"providerId\":\"$PROVIDER\",\"workspaceMode\":\"isolated\"}}" | jq -r .value.id)
  for _ in $(seq 300); do
    case $(bridge_invoke get_task_detail "{\"id\":\"$TASK\"}" | jq -r .value.task.status) in
      preparing | running | approval) sleep 0.2 ;;
      *) break ;;
    esac
  done
  WORKSPACE=$(bridge_invoke get_task_detail "{\"id\":\"$TASK\"}" | jq -r .value.task.workspacePath)
  mkdir -p "$WORKSPACE/big"
  seq 20000 | awk '{printf "line %05d: value = compute(%d) + offset;\n", $1, $1}' \
    >"$WORKSPACE/big/all_lines.txt"
  for i in $(seq 1999); do
    n=$(printf %04d "$i")
    mkdir -p "$WORKSPACE/src/part_${n:0:2}"
    printf '// module %s\nexport const id = %d;\nexport function run() {\n  return id * 2;\n}\n' \
      "$n" "$i" >"$WORKSPACE/src/part_${n:0:2}/mod_$n.ts"
  done
  echo "prepared: a diff of $(bridge_invoke get_task_diff "{\"id\":\"$TASK\"}" | jq '.value.files | length') files"
  stop_bridge

  for _ in $(seq "$RUNS"); do
    XDG_DATA_HOME=$DIFF_HOME $PROBE --diff -- "$KORVALE"
  done >"$WORK/diff_window.json"
  CHROMIUM_JSON=$(node "$ROOT/bench/diff_open_chromium.mjs" "$BUILD/korvale-testbridge" "$DIFF_DATA" "$RUNS")
  W_DIFF=$(jq -r '.diff_shown_s // empty' "$WORK/diff_window.json" | median)
  C_DIFF=$(jq -r .show_s <<<"$CHROMIUM_JSON")
  C_CORE=$(jq -r .core_s <<<"$CHROMIUM_JSON")

  echo
  echo "diff review: 2,000 files and a 20,000-line file, medians of $RUNS fresh starts"
  printf "get_task_diff in the core alone (s)            %s\n" "$C_CORE"
  printf "\"文件变更\" until list and diff show (s)        window %s (runs: %s)\n" \
    "${W_DIFF:--}" "$(jq -r '.diff_shown_s // "-"' "$WORK/diff_window.json" | paste -sd' ')"
  printf "                                              Chromium %s (runs: %s)\n" \
    "$C_DIFF" "$(jq -r '.runs_s | join(" ")' <<<"$CHROMIUM_JSON")"
  echo
  echo "window / Chromium:                  $([ -n "$W_DIFF" ] && ratio "$W_DIFF" "$C_DIFF" || echo -)  (target <= 2.00)"
}

if part start; then start_part; fi
if part diff; then diff_part; fi
