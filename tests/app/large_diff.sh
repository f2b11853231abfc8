# Sourced by the wheel test and the benchmarks: a test bridge on a data folder
# of its own, and tasks with a diff of 2,000 new files made through it, the
# first in path order big/all_lines.txt of 20,000 lines, the second
# big/one_line.txt, then 1,998 small modules.
#
#   use_work_folder: a fresh folder WORK, removed on exit (the bridge stopped
#       first), with the per-user folders (XDG_*) below it
#   start_bridge <bridge> <data folder> <work folder> [bridge options]: sets
#       BASE and TOKEN, the page's address as PAGE_URL and the bridge's PID as
#       BRIDGE_PID
#   stop_bridge
#   bridge_invoke <command> <arguments as JSON>: the reply
#   large_diff_task <title> <long|plain>: a task whose diff is as above; with
#       "long", line 10,001 of all_lines.txt is 40,000 characters long and
#       one_line.txt holds a line of 30,000; with "plain", no line is longer
#       than 40 characters
# Needs curl and jq.

use_work_folder() {
  WORK=$(mktemp -d)
  export XDG_DATA_HOME=$WORK/data XDG_STATE_HOME=$WORK/state XDG_CACHE_HOME=$WORK/cache
  export XDG_CONFIG_HOME=$WORK/config
  BRIDGE_PID=
  trap '[ -n "$BRIDGE_PID" ] && stop_bridge; rm -rf "$WORK"' EXIT
}

start_bridge() {
  LARGE_DIFF_WORK=$3
  rm -f "$LARGE_DIFF_WORK/bridge.in" "$LARGE_DIFF_WORK/bridge.out"
  mkfifo "$LARGE_DIFF_WORK/bridge.in"
  # The bridge runs until its standard input ends: a FIFO this shell holds open.
  exec 7<>"$LARGE_DIFF_WORK/bridge.in"
  "$1" --port 0 --data-dir "$2" "${@:4}" <"$LARGE_DIFF_WORK/bridge.in" \
    >"$LARGE_DIFF_WORK/bridge.out" 2>"$LARGE_DIFF_WORK/bridge.err" &
  BRIDGE_PID=$!
  for _ in $(seq 600); do grep -qs LISTENING "$LARGE_DIFF_WORK/bridge.out" && break; sleep 0.1; done
  read -r _ BASE TOKEN <"$LARGE_DIFF_WORK/bridge.out"
  PAGE_URL="${BASE}?token=$TOKEN"
}

stop_bridge() {
  kill "$BRIDGE_PID" 2>/dev/null || true
  wait "$BRIDGE_PID" 2>/dev/null || true
  BRIDGE_PID=
  exec 7>&-
}

bridge_invoke() {
  curl -s -H "X-Korvale-Token: $TOKEN" -H 'Content-Type: application/json' \
    --data-binary "{\"cmd\":\"$1\",\"args\":$2}" "${BASE}__korvale/invoke"
}

large_diff_task() {
  local title=$1 kind=$2 project provider role task workspace status
  mkdir -p "$LARGE_DIFF_WORK/projects/$kind"
  echo "# $kind" >"$LARGE_DIFF_WORK/projects/$kind/README.md"
  project=$(bridge_invoke add_project "{\"path\":\"$LARGE_DIFF_WORK/projects/$kind\"}" | jq -r .value.id)
  # No model answers at this address: the run ends at once and leaves its
  # isolated workspace for review.
  provider=$(bridge_invoke save_provider '{"input":{"name":"Review '"$kind"'","baseUrl":"http://127.0.0.1:9/v1","authType":"x-api-key","defaultModel":"m","maxTokens":1024,"token":"sk-review"}}' | jq -r .value.id)
  role=$(bridge_invoke list_roles '{}' | jq -r '.value[0].id')
  task=$(bridge_invoke create_task "{\"input\":{\"title\":\"$title\",\"description\":\"A diff of 2,000 files\",\"projectId\":\"$project\",\"roleId\":\"$role\",\"providerId\":\"$provider\",\"workspaceMode\":\"isolated\"}}" | jq -r .value.id)
  for _ in $(seq 300); do
    status=$(bridge_invoke get_task_detail "{\"id\":\"$task\"}" | jq -r .value.task.status)
    case $status in preparing | running | approval) sleep 0.2 ;; *) break ;; esac
  done
  workspace=$(bridge_invoke get_task_detail "{\"id\":\"$task\"}" | jq -r .value.task.workspacePath)
  mkdir -p "$workspace/big"
  awk -v long="$([ "$kind" = long ] && echo 40000 || echo 0)" 'BEGIN {
    for (i = 1; i <= 20000; i++) {
      if (i == 10001 && long > 0) {
        line = sprintf("line %05d: ", i)
        while (length(line) < long) line = line "0123456789"
        print substr(line, 1, long)
      } else printf "line %05d: value = compute(%d) + offset;\n", i, i
    }
  }' >"$workspace/big/all_lines.txt"
  awk -v long="$([ "$kind" = long ] && echo 30000 || echo 0)" 'BEGIN {
    for (i = 1; i <= 40; i++) {
      if (i == 20 && long > 0) {
        line = "one line: "
        while (length(line) < long) line = line "abcdefghij"
        print substr(line, 1, long)
      } else printf "short line %d\n", i
    }
  }' >"$workspace/big/one_line.txt"
  for part in $(seq -f %02g 0 19); do mkdir -p "$workspace/src/part_$part"; done
  awk -v dir="$workspace/src" 'BEGIN {
    for (i = 1; i <= 1998; i++) {
      n = sprintf("%04d", i)
      path = dir "/part_" substr(n, 1, 2) "/mod_" n ".ts"
      printf "// module %s\nexport const id = %d;\n", n, i >path
      close(path)
    }
  }'
  echo "prepared: \"$title\", a diff of $(bridge_invoke get_task_diff "{\"id\":\"$task\"}" | jq '.value.files | length') files"
}
