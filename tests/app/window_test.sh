#!/usr/bin/env bash
# The desktop window under Xvfb, as a user meets it:
#   - a Secret Service that never answers does not freeze the window: it paints
#     and closes at once while the token look-up is still waiting;
#   - a page script cannot take the window away from the app's page;
#   - the window carries the program's icon;
#   - a second process on the same data folder shows its refusal in a message
#     box that stays findable (in the taskbar, asking for attention, kept
#     above other windows), shows no main window, and exits non-zero once the
#     box is dismissed;
#   - GLib/GTK records go to the log file in the log's own format;
#   - once the window is closed, or the program is ended by SIGTERM or SIGINT,
#     the database file alone holds the data.
#
#   tests/app/window_test.sh <korvale> <korvale-testbridge>
set -u
if [ -z "${KORVALE_WINDOW_TEST_INSIDE:-}" ]; then
  export KORVALE_WINDOW_TEST_INSIDE=1
  exec timeout 300 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
KORVALE=$(realpath "${1:?usage: window_test.sh <korvale> <korvale-testbridge>}")
BRIDGE=$(realpath "${2:?usage: window_test.sh <korvale> <korvale-testbridge>}")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
for tool in xdotool xprop curl jq sqlite3 "$PY"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
"$PY" -c 'import gi; gi.require_version("Gdk", "3.0")' 2>/dev/null ||
  { echo "SKIP: python3-gi with Gdk 3 is not installed"; exit 77; }
export WEBKIT_DISABLE_DMABUF_RENDERER=1

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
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

# Fresh per-user folders for one case.
use_folders() {
  local home=$WORK/$1
  export XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache
  export XDG_CONFIG_HOME=$home/config
  mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
  DATA_DIR=$XDG_DATA_HOME/dev.korvale.zontrel
  LOG_FILE=$XDG_STATE_HOME/dev.korvale.zontrel/logs/Korvale.log
}

# Waits up to $2 seconds for the process $1 (a child of this shell) to end and
# sets STATUS to its exit status, or to "running".
wait_exit() {
  local pid=$1 tries=$(($2 * 10))
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    STATUS=running
  else
    wait "$pid"
    STATUS=$?
  fi
}

# The windows a process has mapped, one id a line (waits up to 60 s for one).
windows_of() {
  timeout 60 xdotool search --sync --all --onlyvisible --pid "$1" --name '.' 2>/dev/null
}

# Waits up to 30 s for window $1 to show at least $2 distinct colours (a blank
# window shows one); prints the last count.
wait_painted() {
  local count=0
  for _ in $(seq 60); do
    count=$("$PY" "$HERE/xwin.py" colours "$1" 2>/dev/null || echo 0)
    [ "$count" -ge "$2" ] && break
    sleep 0.5
  done
  echo "$count"
}

role_of() { xprop -id "$1" WM_WINDOW_ROLE | sed -n 's/.*= "\(.*\)"/\1/p'; }

# "yes" when window $1 carries the urgency hint in WM_HINTS, waiting up to 10 s
# for it (the program sets it once the window is mapped); else "no".
urgent() {
  local flags
  for _ in $(seq 20); do
    flags=$(xprop -id "$1" -f WM_HINTS 32x WM_HINTS | sed -n 's/.*= \(0x[0-9a-f]*\).*/\1/p')
    [ -n "$flags" ] && (( flags & 0x100 )) && { echo yes; return; }
    sleep 0.5
  done
  echo no
}

# ---------------------------------------------------------------------------
echo "# a Secret Service that never answers"
use_folders silent
# One API service with a token, made through the test bridge, so that listing
# the services looks the token up in the keyring.
# The bridge runs until its standard input ends: a FIFO this shell holds open.
mkfifo "$WORK/bridge.in"
exec 7<>"$WORK/bridge.in"
"$BRIDGE" --data-dir "$DATA_DIR" --memory-credentials <"$WORK/bridge.in" >"$WORK/bridge.out" \
  2>"$WORK/bridge.err" &
BRIDGE_PID=$!
PIDS+=("$BRIDGE_PID")
for _ in $(seq 600); do grep -q LISTENING "$WORK/bridge.out" && break; sleep 0.1; done
LINE=$(head -n 1 "$WORK/bridge.out")
if [[ "$LINE" =~ ^LISTENING\ (http://127\.0\.0\.1:[0-9]+/)\ ([0-9a-f]+)$ ]]; then
  SAVED=$(curl -s -H "X-Korvale-Token: ${BASH_REMATCH[2]}" -H 'Content-Type: application/json' \
    --data-binary '{"cmd":"save_provider","args":{"input":{"name":"Keyring","baseUrl":"http://127.0.0.1:9/v1","authType":"x-api-key","defaultModel":"m","maxTokens":1024,"token":"sk-window-test"}}}' \
    "${BASH_REMATCH[1]}__korvale/invoke" | jq -r .ok)
  check "an API service with a token is prepared" true "$SAVED"
else
  check "the test bridge starts" "LISTENING ..." "$LINE"
fi
kill "$BRIDGE_PID"
wait "$BRIDGE_PID" 2>/dev/null
exec 7>&-

"$PY" "$HERE/silent_secret_service.py" "$WORK/calls" >"$WORK/secrets.out" 2>&1 &
SECRETS_PID=$!
PIDS+=("$SECRETS_PID")
for _ in $(seq 100); do grep -q READY "$WORK/secrets.out" && break; sleep 0.1; done
check "the silent Secret Service owns its name" READY "$(cat "$WORK/secrets.out")"

"$KORVALE" >"$WORK/silent.out" 2>"$WORK/silent.err" &
APP=$!
PIDS+=("$APP")
for _ in $(seq 300); do [ -s "$WORK/calls" ] && break; sleep 0.1; done
CALLED_AT=$(date +%s)
check "the window asks the keyring for the token" yes "$([ -s "$WORK/calls" ] && echo yes)"
WIN=$(windows_of "$APP" | head -n 1)
check "the window is mapped" main "$([ -n "$WIN" ] && role_of "$WIN")"
if [ -n "$WIN" ]; then
  COLOURS=$(wait_painted "$WIN" 16)
  check "the window paints the page while the keyring does not answer" yes \
    "$([ "$COLOURS" -ge 16 ] && echo yes || echo "no ($COLOURS colours)")"
  # libsecret gives up on a call after 25 s; the close must come well before.
  check "the keyring call is still waiting when the window is closed" yes \
    "$([ $(($(date +%s) - CALLED_AT)) -lt 15 ] && echo yes)"
  "$PY" "$HERE/xwin.py" close "$WIN"
  wait_exit "$APP" 5
  check "closing ends the program at once, with status 0" 0 "$STATUS"
fi
kill "$SECRETS_PID" 2>/dev/null
wait "$SECRETS_PID" 2>/dev/null

# ---------------------------------------------------------------------------
echo "# a page script trying to leave; the icon; GTK's records"
use_folders leave
# GTK reports a module it cannot load through GLib's log, at message level.
GTK_MODULES=korvale-no-such-module KORVALE_SMOKE_SNAPSHOT=$WORK/leave.png \
  KORVALE_SMOKE_LEAVE_TO="data:text/html,<h1>elsewhere</h1>" \
  "$KORVALE" >"$WORK/leave.out" 2>"$WORK/leave.err" &
APP=$!
PIDS+=("$APP")
WIN=$(windows_of "$APP" | head -n 1)
ICON=$([ -n "$WIN" ] && xprop -len 1000000 -id "$WIN" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
check "the window carries the icon in three sizes" \
  "Icon (32 x 32) Icon (128 x 128) Icon (256 x 256) " "$ICON"
wait_exit "$APP" 90
check "the program ends by itself after the snapshot" 0 "$STATUS"
check "the page is still the app's own" "smoke: the page is at korvale://localhost/index.html" \
  "$(grep '^smoke:' "$WORK/leave.out")"
check "the leaving attempt is refused and logged" 1 \
  "$(grep -c '\]\[WARN\] refused navigation to data:text/html' "$LOG_FILE")"
check "GTK's record is in the log file in the log's format" 1 \
  "$(grep -cE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[Gtk\]\[INFO\] Failed to load module "korvale-no-such-module"$' "$LOG_FILE")"
# WebKit's web process runs GTK of its own and reports there itself, at most
# once; the program's own record must not be a second line.
check "GTK's record of the program is not on standard error" yes \
  "$([ "$(grep -c 'korvale-no-such-module' "$WORK/leave.err")" -le 1 ] && echo yes)"

# ---------------------------------------------------------------------------
echo "# a second process on the same data folder"
use_folders second
"$KORVALE" >"$WORK/first.out" 2>"$WORK/first.err" &
FIRST=$!
PIDS+=("$FIRST")
FIRST_WIN=$(windows_of "$FIRST" | head -n 1)
check "the first process shows its window" main "$([ -n "$FIRST_WIN" ] && role_of "$FIRST_WIN")"
"$KORVALE" >"$WORK/second.out" 2>"$WORK/second.err" &
SECOND=$!
PIDS+=("$SECOND")
SECOND_WINS=$(windows_of "$SECOND")
ROLES=$(for w in $SECOND_WINS; do role_of "$w"; done | sort | tr '\n' ' ')
check "the second process shows only the message box" "startup-error " "$ROLES"
BOX=$(echo "$SECOND_WINS" | head -n 1)
if [ -n "$BOX" ]; then
  COLOURS=$(wait_painted "$BOX" 4)
  check "the message box is drawn" yes "$([ "$COLOURS" -ge 4 ] && echo yes || echo "no ($COLOURS)")"
  # The process waits on the box, so it must not be lost behind the first
  # process's window: it has a taskbar entry, asks for attention, stays above.
  STATE=$(xprop -id "$BOX" _NET_WM_STATE)
  check "the message box has a taskbar entry" yes \
    "$(grep -q _NET_WM_STATE_SKIP_TASKBAR <<<"$STATE" && echo "no ($STATE)" || echo yes)"
  check "the message box is kept above other windows" yes \
    "$(grep -q _NET_WM_STATE_ABOVE <<<"$STATE" && echo yes || echo "no ($STATE)")"
  check "the message box asks for attention with the urgency hint" yes "$(urgent "$BOX")"
  wait_exit "$SECOND" 1
  check "the second process waits for the box to be dismissed" running "$STATUS"
  "$PY" "$HERE/xwin.py" close "$BOX"
fi
wait_exit "$SECOND" 10
check "the second process exits with status 1 once dismissed" 1 "$STATUS"
check "the refusal is on standard error too" 1 \
  "$(grep -c '^Failed to setup app: error encountered during setup hook: 另一个 Korvale 进程正在使用数据文件夹' "$WORK/second.err")"
wait_exit "$FIRST" 0
check "the first process is still running" running "$STATUS"
[ -n "$FIRST_WIN" ] && "$PY" "$HERE/xwin.py" close "$FIRST_WIN"
wait_exit "$FIRST" 10
check "the first process closes with status 0" 0 "$STATUS"
# Copied without its -wal and -shm files, as a user backing up the one file would.
cp "$DATA_DIR/korvale.sqlite3" "$WORK/alone.sqlite3"
check "the database file alone holds the built-in roles once the window is closed" 4 \
  "$(sqlite3 "$WORK/alone.sqlite3" 'SELECT COUNT(*) FROM roles' 2>&1)"

# ---------------------------------------------------------------------------
echo "# ended by SIGTERM and by SIGINT"
for sig in TERM INT; do
  use_folders "signal-$sig"
  "$KORVALE" >"$WORK/signal-$sig.out" 2>"$WORK/signal-$sig.err" &
  APP=$!
  PIDS+=("$APP")
  # The window shows once set-up has stored the built-in roles.
  check "the window shows before SIG$sig" yes "$([ -n "$(windows_of "$APP")" ] && echo yes)"
  kill -s "$sig" "$APP"
  wait_exit "$APP" 10
  check "SIG$sig ends the program with status 0" 0 "$STATUS"
  cp "$DATA_DIR/korvale.sqlite3" "$WORK/alone-$sig.sqlite3"
  check "after SIG$sig the database file alone holds the built-in roles" 4 \
    "$(sqlite3 "$WORK/alone-$sig.sqlite3" 'SELECT COUNT(*) FROM roles' 2>&1)"
done

if [ "$FAILURES" -ne 0 ]; then
  echo "window_test: $FAILURES check(s) failed"
  exit 1
fi
echo "window_test: all checks passed"
