#!/usr/bin/env bash
# The long lists in the window's own engine (WebKitGTK) under Xvfb, with real
# key, pointer and wheel events: on a timeline of about three thousand events
# one press of Home or End (with or without Ctrl) reaches the top or the end
# and PageUp/PageDown move about a page; the file chosen by key (the arrows,
# Home, End and the page keys) in a diff of two thousand files is scrolled into
# view; Tab from the file list stops at the diff, a named scrollable region that
# scrolls by keys (Ctrl+Home and Ctrl+End too); a live timeline follows its end
# only while the reader is there (away after Home or the wheel up, back after
# End, the wheel down or the timeline's tab); the long command of a pending
# approval is a named focus stop that scrolls by keys. Then a dialog over the
# long timeline: the scroll keys scroll the prompt dialog's body, before and
# after a click in its text, and never the timeline behind it; Escape gives
# the focus back to the button that opened it; keys in the new-task dialog's
# description never scroll the timeline either; the top bar's 新建任务 stays at
# one place on a page that scrolls, one that does not, and under a dialog.
#
#   tests/app/list_keys_test.sh <korvale-testbridge>
# (The page comes from the bridge; the data is made with ui/e2e's harness, so
# ui/node_modules must be installed: bash scripts/build-ui.sh.)
set -u
if [ -z "${KORVALE_LIST_KEYS_TEST_INSIDE:-}" ]; then
  export KORVALE_LIST_KEYS_TEST_INSIDE=1
  exec timeout 600 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
BRIDGE=$(realpath "${1:?usage: list_keys_test.sh <korvale-testbridge>}")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
for tool in xdotool node "$PY"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
"$PY" -c 'import gi; gi.require_version("Gtk", "3.0"); gi.require_version("WebKit2", "4.1")' 2>/dev/null ||
  { echo "SKIP: python3-gi with GTK 3 and WebKit2 4.1 is not installed"; exit 77; }
export WEBKIT_DISABLE_DMABUF_RENDERER=1
if "$PY" "$HERE/webkit_lists.py" "$BRIDGE" && "$PY" "$HERE/webkit_dialogs.py" "$BRIDGE"; then
  echo "list_keys_test: all checks passed"
else
  echo "list_keys_test: some checks failed"
  exit 1
fi
