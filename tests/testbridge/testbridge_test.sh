#!/usr/bin/env bash
# Drives korvale-testbridge over loopback HTTP: the start line, the refusals
# (token, Host, Origin), a command round trip, an unknown command, arguments
# nested too deep, two Host headers (a blank one too), the scripted dialogs,
# the injected page, an event on the SSE stream, the data in the database file
# alone after each clean exit, and saving API services against a real keyring
# that refuses to store.
#
#   tests/testbridge/testbridge_test.sh <path to korvale-testbridge>
set -u
BRIDGE=${1:?usage: testbridge_test.sh <korvale-testbridge>}
for tool in curl jq sqlite3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

WORK=$(mktemp -d)
BRIDGE_PID=
SSE_PID=
cleanup() {
  [ -n "$SSE_PID" ] && kill "$SSE_PID" 2>/dev/null
  [ -n "$BRIDGE_PID" ] && kill "$BRIDGE_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

FAILURES=0
check() {  # check <name> <expected> <actual>
  if [ "$2" == "$3" ]; then
    echo "ok   - $1"
  else
    echo "FAIL - $1: expected [$2], got [$3]"
    FAILURES=$((FAILURES + 1))
  fi
}

# Waits up to 10 s for a bridge's start line in the file $1; sets BASE, PORT
# and TOKEN from it, or fails when there is none.
await_start_line() {
  for _ in $(seq 100); do
    [ -s "$1" ] && break
    sleep 0.1
  done
  [[ "$(head -n1 "$1")" =~ ^LISTENING\ (http://127\.0\.0\.1:([0-9]+))/\ ([0-9a-f]{32})$ ]] || return 1
  BASE=${BASH_REMATCH[1]}
  PORT=${BASH_REMATCH[2]}
  TOKEN=${BASH_REMATCH[3]}
}

# Standard input stays open through a FIFO held by this script; closing it
# must end the bridge.
mkfifo "$WORK/stdin"
"$BRIDGE" --port 0 --data-dir "$WORK/data" --memory-credentials <"$WORK/stdin" >"$WORK/out" 2>"$WORK/err" &
BRIDGE_PID=$!
exec 3>"$WORK/stdin"

await_start_line "$WORK/out" || { echo "FAIL - start line"; cat "$WORK/out" "$WORK/err"; exit 1; }
echo "start line: $(head -n1 "$WORK/out")"

status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
# What the database file holds on its own, copied without its -wal and -shm
# files as a user backing up or moving the one file would: the numbers of
# projects, API services, tasks and roles.
alone_counts() {  # alone_counts <data dir>
  cp "$1/korvale.sqlite3" "$WORK/alone.sqlite3"
  sqlite3 "$WORK/alone.sqlite3" "SELECT (SELECT COUNT(*) FROM projects) || ' ' ||
    (SELECT COUNT(*) FROM api_profiles) || ' ' || (SELECT COUNT(*) FROM tasks) || ' ' ||
    (SELECT COUNT(*) FROM roles)" 2>&1
  rm -f "$WORK"/alone.sqlite3*
}
invoke() {  # invoke <cmd> <args json>
  curl -s -H "X-Korvale-Token: $TOKEN" -H 'Content-Type: application/json' \
    --data-binary "{\"cmd\":\"$1\",\"args\":$2}" "$BASE/__korvale/invoke"
}

# Refusals.
check "no token is refused" 403 "$(status -d '{"cmd":"list_roles"}' "$BASE/__korvale/invoke")"
check "a wrong token is refused" 403 \
  "$(status -H "X-Korvale-Token: ${TOKEN%?}0x" -d '{"cmd":"list_roles"}' "$BASE/__korvale/invoke")"
check "a foreign Host is refused" 403 \
  "$(status -H "X-Korvale-Token: $TOKEN" -H 'Host: evil.example:80' -d '{"cmd":"list_roles"}' "$BASE/__korvale/invoke")"
check "a foreign Origin is refused" 403 \
  "$(status -H "X-Korvale-Token: $TOKEN" -H 'Origin: http://evil.example' -d '{"cmd":"list_roles"}' "$BASE/__korvale/invoke")"
check "the bridge's own Origin is accepted" 200 \
  "$(status -H "X-Korvale-Token: $TOKEN" -H "Origin: http://localhost:$PORT" -d '{"cmd":"list_roles"}' "$BASE/__korvale/invoke")"
check "the token in the address is accepted" 200 "$(status "$BASE/?token=$TOKEN")"

# A command round trip.
ROLES=$(invoke list_roles '{}')
check "list_roles answers ok" true "$(jq -r .ok <<<"$ROLES")"
check "list_roles gives the four built-in roles" 4 "$(jq '.value | length' <<<"$ROLES")"
check "an unknown command is rejected" '{"ok":false,"error":"Command no_such_command not found"}' \
  "$(invoke no_such_command '{}')"

# Arguments nested far past the reader's limit get a clear refusal; the bridge
# lives on and answers the next request with its data intact.
{ printf '{"cmd":"list_roles","args":{"a":'
  head -c 100000 /dev/zero | tr '\0' '['
  head -c 100000 /dev/zero | tr '\0' ']'
  printf '}}'; } >"$WORK/deep.json"
DEEP=$(curl -s -w '\n%{http_code}' -H "X-Korvale-Token: $TOKEN" -H 'Content-Type: application/json' \
  --data-binary @"$WORK/deep.json" "$BASE/__korvale/invoke")
check "arguments nested 100,000 deep are refused with the reader's message" \
  '{"ok":false,"error":"recursion limit exceeded at line 1 column 159"}' "$(head -n1 <<<"$DEEP")"
check "the refusal is a bad request" 400 "$(tail -n1 <<<"$DEEP")"
check "the bridge is still running" yes "$(kill -0 "$BRIDGE_PID" 2>/dev/null && echo yes)"
check "the next request is answered with the same roles" "$ROLES" "$(invoke list_roles '{}')"
check "arguments nested to the limit are read" true "$(invoke list_roles "{\"a\":$(printf '%.0s[' $(seq 126))$(printf '%.0s]' $(seq 126))}" | jq -r .ok)"

# Two Host headers: refused even when the first is the bridge's own.
raw_status() {  # raw_status <header line>...: the status of a raw GET of the page
  exec 5<>"/dev/tcp/127.0.0.1/$PORT"
  printf 'GET /?token=%s HTTP/1.1\r\n' "$TOKEN" >&5
  local header
  for header in "$@"; do printf '%s\r\n' "$header" >&5; done
  printf 'Connection: close\r\n\r\n' >&5
  local first
  IFS= read -r first <&5
  exec 5<&-
  awk '{ print $2 }' <<<"$first"
}
check "one Host header is accepted" 200 "$(raw_status "Host: 127.0.0.1:$PORT")"
check "a second, foreign Host header is refused" 403 \
  "$(raw_status "Host: 127.0.0.1:$PORT" "Host: evil.example:80")"
check "a second, equal Host header is refused" 403 \
  "$(raw_status "Host: localhost:$PORT" "Host: localhost:$PORT")"
# A blank Host beside the real one is a second Host too, in either order and
# whatever blank it carries.
check "a blank Host header after the real one is refused" 403 \
  "$(raw_status "Host: 127.0.0.1:$PORT" "Host: ")"
check "a blank Host header before the real one is refused" 403 \
  "$(raw_status "Host: " "Host: 127.0.0.1:$PORT")"
check "a Host header of spaces only beside the real one is refused" 403 \
  "$(raw_status "Host: 127.0.0.1:$PORT" "Host:    ")"
check "a Host header with no value at all beside the real one is refused" 403 \
  "$(raw_status "host:" "Host: 127.0.0.1:$PORT")"
check "a Host header of tabs only beside the real one is refused" 403 \
  "$(raw_status "Host: 127.0.0.1:$PORT" $'Host:\t\t')"
check "a Host header spelt with a space before its colon is refused" 403 \
  "$(raw_status "Host: 127.0.0.1:$PORT" "Host : evil.example:80")"
check "a Host line ending in a bare LF beside the real one is refused" 403 \
  "$(raw_status "Host: 127.0.0.1:$PORT" $'Host: evil.example:80\nX-After: 1')"
check "a blank Host header alone is refused" 403 "$(raw_status "Host: ")"
check "the real Host header alone is still accepted" 200 "$(raw_status "Host: localhost:$PORT")"

# Two requests on one kept-alive connection: each is judged by its own Host
# lines. Each argument is the first or second request's header lines, CRLF
# included; prints both statuses.
pair_statuses() {
  local LC_ALL=C line first second body length=0
  exec 5<>"/dev/tcp/127.0.0.1/$PORT"
  printf 'GET /__test/dialogs HTTP/1.1\r\nX-Korvale-Token: %s\r\n%s\r\n' "$TOKEN" "$1" >&5
  IFS= read -r first <&5
  while IFS= read -r line <&5 && [ "$line" != $'\r' ]; do
    [[ "$line" =~ ^[Cc]ontent-[Ll]ength:\ ([0-9]+) ]] && length=${BASH_REMATCH[1]}
  done
  [ "$length" -gt 0 ] && read -r -N "$length" body <&5
  printf 'GET /__test/dialogs HTTP/1.1\r\nX-Korvale-Token: %s\r\n%sConnection: close\r\n\r\n' \
    "$TOKEN" "$2" >&5
  IFS= read -r second <&5
  exec 5<&-
  echo "$(awk '{ print $2 }' <<<"$first") $(awk '{ print $2 }' <<<"$second")"
}
check "a blank Host in the second request on a connection is refused" "200 403" \
  "$(pair_statuses "Host: 127.0.0.1:$PORT"$'\r\n' "Host: 127.0.0.1:$PORT"$'\r\n'"Host: "$'\r\n')"
check "a refused request's Host lines do not count against the next one" "403 200" \
  "$(pair_statuses "Host: "$'\r\n'"Host: 127.0.0.1:$PORT"$'\r\n' "Host: 127.0.0.1:$PORT"$'\r\n')"

# Scripted dialogs.
curl -s -H "X-Korvale-Token: $TOKEN" -d '{"answers":[true,"/tmp/folder"]}' "$BASE/__test/dialog-answers" >/dev/null
dialog() { curl -s -H "X-Korvale-Token: $TOKEN" -d "$1" "$BASE/__korvale/dialog"; }
check "a confirmation takes the first answer" '{"answer":true}' "$(dialog '{"kind":"confirm","title":"T","message":"M"}')"
check "a folder request takes the next answer" '{"answer":"/tmp/folder"}' "$(dialog '{"kind":"openFolder","title":"F","message":null}')"
check "with no answers left a dialog is cancelled" '{"answer":null}' "$(dialog '{"kind":"confirm","title":"T2","message":"M2"}')"
check "the requests are listed" 'confirm,T,M openFolder,F, confirm,T2,M2' \
  "$(curl -s -H "X-Korvale-Token: $TOKEN" "$BASE/__test/dialogs" | jq -r '[.[] | "\(.kind),\(.title),\(.message // "")"] | join(" ")')"

# The page: served with the policy and the injected bridge, or bare with shell=none.
PAGE_HEADERS=$(curl -s -D - -o "$WORK/page.html" "$BASE/?token=$TOKEN")
check "the page carries the content-security policy" yes \
  "$(grep -qi "^Content-Security-Policy: default-src 'self'.*script-src 'self' 'sha256-" <<<"$PAGE_HEADERS" && echo yes)"
check "the page loads the bridge script" 1 "$(grep -c '/__korvale/bridge.js?token=' "$WORK/page.html")"
check "shell=none serves the page without the bridge" 0 \
  "$(curl -s "$BASE/?token=$TOKEN&shell=none" | grep -c '__korvale/bridge.js')"
check "any other path answers the start page" 1 "$(curl -s "$BASE/some/route?token=$TOKEN" | grep -c '<div id="root">')"
SCRIPT_PATH=$(grep -o 'src="./assets/[^"]*"' "$WORK/page.html" | head -n1 | sed 's/^src="\.//; s/"$//')
check "the page's script is served to the page's own reference" 200 "$(status "$BASE$SCRIPT_PATH")"

# Events: a task created against an unreachable model service emits its updates.
# (3>&-: the stream must not keep the bridge's standard input open.)
curl -s -N -H "X-Korvale-Token: $TOKEN" "$BASE/__korvale/events" >"$WORK/events" 3>&- &
SSE_PID=$!
for _ in $(seq 50); do
  grep -q '^: connected' "$WORK/events" 2>/dev/null && break
  sleep 0.1
done
mkdir -p "$WORK/project"
PROVIDER=$(invoke save_provider '{"input":{"name":"Local","baseUrl":"http://127.0.0.1:9/v1","authType":"x-api-key","defaultModel":"m","maxTokens":1024,"token":"sk-test"}}')
PROVIDER_ID=$(jq -r .value.id <<<"$PROVIDER")
PROJECT=$(invoke add_project "{\"path\":\"$WORK/project\"}")
PROJECT_ID=$(jq -r .value.id <<<"$PROJECT")
ROLE_ID=$(jq -r '.value[0].id' <<<"$ROLES")
TASK=$(invoke create_task "{\"input\":{\"description\":\"hello\",\"projectId\":\"$PROJECT_ID\",\"roleId\":\"$ROLE_ID\",\"providerId\":\"$PROVIDER_ID\",\"workspaceMode\":\"direct\"}}")
check "create_task answers ok" true "$(jq -r .ok <<<"$TASK")"
for _ in $(seq 100); do
  grep -q '^event: korvale://task' "$WORK/events" && break
  sleep 0.1
done
check "the event stream delivers korvale://task" yes "$(grep -q '^event: korvale://task' "$WORK/events" && echo yes)"
check "each event is followed by one compact JSON data line" yes \
  "$(awk '/^event: /{getline d; if (d !~ /^data: \{/) bad=1} END{print bad ? "no" : "yes"}' "$WORK/events")"

# Closing standard input ends the bridge.
exec 3>&-
for _ in $(seq 50); do
  kill -0 "$BRIDGE_PID" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$BRIDGE_PID" 2>/dev/null; then
  check "closing standard input ends the bridge" ended running
else
  wait "$BRIDGE_PID"
  check "closing standard input ends the bridge with status 0" 0 "$?"
  BRIDGE_PID=
  check "the database file alone holds the project, the service and the task" "1 1 1 4" \
    "$(alone_counts "$WORK/data")"
fi

# SIGTERM and SIGINT end a bridge cleanly while its standard input stays open,
# with what it stored in the database file itself.
for SIGNAL in TERM INT; do
  mkfifo "$WORK/stdin-$SIGNAL"
  "$BRIDGE" --port 0 --data-dir "$WORK/data-$SIGNAL" --memory-credentials <"$WORK/stdin-$SIGNAL" \
    >"$WORK/out-$SIGNAL" 2>&1 3>&- &
  BRIDGE_PID=$!
  exec 4>"$WORK/stdin-$SIGNAL"
  if await_start_line "$WORK/out-$SIGNAL"; then
    mkdir -p "$WORK/project-$SIGNAL"
    check "SIG$SIGNAL: a project is added" true \
      "$(invoke add_project "{\"path\":\"$WORK/project-$SIGNAL\"}" | jq -r .ok)"
  fi
  kill -"$SIGNAL" "$BRIDGE_PID"
  wait "$BRIDGE_PID"
  check "SIG$SIGNAL ends the bridge with status 0" 0 "$?"
  BRIDGE_PID=
  exec 4>&-
  check "SIG$SIGNAL: the database file alone holds the project and the roles" "1 0 0 4" \
    "$(alone_counts "$WORK/data-$SIGNAL")"
done

# A keyring that refuses to store: a real gnome-keyring on a private bus whose
# collection is locked, with no display for its unlock prompt, so every store
# fails as when the user cancels that prompt. A new service whose token
# cannot be stored is not kept, so that saving again does not add a second
# one; an existing service keeps its row.
if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null &&
  command -v gdbus >/dev/null; then
  KEYRING=$WORK/keyring
  mkdir -p "$KEYRING/home" "$KEYRING/data" "$KEYRING/config" "$KEYRING/cache" "$KEYRING/run"
  chmod 700 "$KEYRING/run"
  mkfifo "$WORK/stdin3"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$KEYRING/home" XDG_DATA_HOME="$KEYRING/data" \
    XDG_CONFIG_HOME="$KEYRING/config" XDG_CACHE_HOME="$KEYRING/cache" \
    XDG_RUNTIME_DIR="$KEYRING/run" \
    dbus-run-session -- bash -c '
      printf %s korvale-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
        --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" \
        >/dev/null || echo "cannot lock the keyring" >&2
      exec "$@"' locked-keyring "$BRIDGE" --port 0 --data-dir "$WORK/data3" \
    <"$WORK/stdin3" >"$WORK/out3" 2>"$WORK/err3" 3>&- &
  BRIDGE_PID=$!
  exec 4>"$WORK/stdin3"
  if await_start_line "$WORK/out3"; then
    NEW_SERVICE='{"input":{"name":"Locked","baseUrl":"http://127.0.0.1:9/v1","authType":"bearer","defaultModel":"m","maxTokens":1024,"token":"sk-locked"}}'
    FIRST=$(invoke save_provider "$NEW_SERVICE")
    echo "locked keyring: $(jq -r .error <<<"$FIRST")"
    check "a token the keyring refuses fails the save" "false 保存凭据失败: " \
      "$(jq -r '"\(.ok) \(.error[0:8])"' <<<"$FIRST")"
    check "the new service is not kept" 0 "$(invoke list_providers '{}' | jq '.value | length')"
    check "saving it again fails the same way" "$FIRST" "$(invoke save_provider "$NEW_SERVICE")"
    check "saving it again adds no service" 0 "$(invoke list_providers '{}' | jq '.value | length')"
    SAVED=$(invoke save_provider '{"input":{"name":"Tokenless","baseUrl":"http://127.0.0.1:9/v1","authType":"bearer","defaultModel":"m","maxTokens":1024}}')
    check "a service without a token is saved" "true false" \
      "$(jq -r '"\(.ok) \(.value.authConfigured)"' <<<"$SAVED")"
    SAVED_ID=$(jq -r .value.id <<<"$SAVED")
    EDITED=$(invoke save_provider "{\"input\":{\"id\":\"$SAVED_ID\",\"name\":\"Renamed\",\"baseUrl\":\"http://127.0.0.1:9/v1\",\"authType\":\"bearer\",\"defaultModel\":\"m\",\"maxTokens\":1024,\"token\":\"sk-locked\"}}")
    check "a token the keyring refuses fails the save of an existing service" "$(jq -r .error <<<"$FIRST")" \
      "$(jq -r .error <<<"$EDITED")"
    check "the existing service keeps its row, as just written" "$SAVED_ID Renamed false" \
      "$(invoke list_providers '{}' | jq -r '[.value[] | "\(.id) \(.name) \(.authConfigured)"] | join(",")')"
  else
    check "the bridge starts on the locked keyring" LISTENING "$(cat "$WORK/out3" "$WORK/err3")"
  fi
  exec 4>&-
  wait "$BRIDGE_PID"
  BRIDGE_PID=
else
  echo "skip - a locked keyring (needs dbus-run-session, gnome-keyring-daemon and gdbus)"
fi

[ "$FAILURES" -eq 0 ] && echo "all passed" || echo "$FAILURES failed"
[ "$FAILURES" -eq 0 ]
