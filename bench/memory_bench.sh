#!/usr/bin/env bash
# Resident memory of korvale-testbridge in two cases:
#   - before and after 150 command requests of 10 MB each (eight at a time),
#     then after the bridge has been idle;
#   - a reply of tens of MB: a task whose model (a loopback stand-in) answered
#     50 MB of text, read back once with get_task_detail; before the reply
#     (once a request of 1 MiB has let go of what the run left), at once after
#     it, and after the bridge has been idle.
#
#   bench/memory_bench.sh [path to korvale-testbridge]
#
# Without a path it builds a Release bridge in build/bench. Set
# MALLOC_ARENA_MAX in the environment to compare allocator settings;
# REQUESTS, PARALLEL, SIZE_MB and REPLY_MB change the sizes.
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
reply_mb=${REPLY_MB:-50}

work=$(mktemp -d "${TMPDIR:-/tmp}/korvale-membench-XXXXXX")
pid=
api_pid=
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null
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

# A stand-in for the model API on loopback whose every answer ends the turn
# with one text block of REPLY_MB.
python3 - "$reply_mb" >"$work/api.out" 2>"$work/api.err" <<'PY' &
import http.server, json, sys
text = "y" * (int(sys.argv[1]) * 1024 * 1024)
body = json.dumps({"id": "msg_bench", "type": "message", "role": "assistant", "model": "m",
                   "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
                   "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}).encode()
del text

class Api(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
api_pid=$!
for _ in $(seq 200); do
  [ -s "$work/api.out" ] && break
  sleep 0.1
done
api_port=$(head -n1 "$work/api.out")
[ -n "$api_port" ] || { echo "the model stand-in did not start" >&2; cat "$work/api.err" >&2; exit 1; }

invoke() {  # invoke <cmd> <args json>: the reply's JSON
  curl -s -H "X-Korvale-Token: $token" -H 'Content-Type: application/json' \
    --data-binary "{\"cmd\":\"$1\",\"args\":$2}" "$base/__korvale/invoke"
}
json_field() {  # json_field <key or index>...: that member of the JSON on standard input
  python3 -c 'import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1:]:
    value = value[int(key)] if isinstance(value, list) else value[key]
print(value)' "$@"
}

mkdir -p "$work/project"
provider_id=$(invoke save_provider "{\"input\":{\"name\":\"Bench\",\"baseUrl\":\"http://127.0.0.1:$api_port\",\"authType\":\"x-api-key\",\"defaultModel\":\"m\",\"maxTokens\":1024,\"token\":\"sk-bench\"}}" |
  json_field value id)
project_id=$(invoke add_project "{\"path\":\"$work/project\"}" | json_field value id)
role_id=$(invoke list_roles '{}' | json_field value 0 id)
task_id=$(invoke create_task "{\"input\":{\"description\":\"bench\",\"projectId\":\"$project_id\",\"roleId\":\"$role_id\",\"providerId\":\"$provider_id\",\"workspaceMode\":\"direct\"}}" |
  json_field value id)
task_status=
for _ in $(seq 600); do
  task_status=$(invoke list_tasks '{}' |
    python3 -c 'import json, sys; print(next(t["status"] for t in json.load(sys.stdin)["value"] if t["id"] == sys.argv[1]))' "$task_id")
  [ "$task_status" != running ] && [ "$task_status" != preparing ] && break
  sleep 0.5
done
# One request of 1 MiB first: the bridge hands back what the run left behind,
# so the figures below show the reply alone.
python3 -c 'import sys; sys.stdout.write("{\"cmd\":\"list_roles\",\"args\":{\"padding\":\"" + "x" * (1 << 20) + "\"}}")' \
  >"$work/trim.json"
curl -s -o /dev/null -H "X-Korvale-Token: $token" -H 'Content-Type: application/json' \
  --data-binary @"$work/trim.json" "$base/__korvale/invoke"
sleep 2
reply_before=$(rss_mb)
reply_bytes=$(curl -s -o /dev/null -w '%{size_download}' -H "X-Korvale-Token: $token" \
  -H 'Content-Type: application/json' \
  --data-binary "{\"cmd\":\"get_task_detail\",\"args\":{\"id\":\"$task_id\"}}" "$base/__korvale/invoke")
reply_after=$(rss_mb)
sleep 5
reply_idle=$(rss_mb)

echo "bridge:          $bridge"
echo "MALLOC_ARENA_MAX=${MALLOC_ARENA_MAX:-unset}"
echo "requests:        $requests x ${size_mb} MB, $parallel at a time, replies:$codes"
echo "time:            $(echo "$end - $start" | bc) s"
echo "RSS before:      $before MB"
echo "RSS after:       $after MB"
echo "RSS after idle:  $idle MB"
echo "large reply:     get_task_detail of a task ($task_status) whose model answered ${reply_mb} MB: $reply_bytes bytes"
echo "RSS before:      $reply_before MB"
echo "RSS after:       $reply_after MB"
echo "RSS after idle:  $reply_idle MB"
