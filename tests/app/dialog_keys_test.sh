#!/usr/bin/env bash
# A dialog in the window's own engine (WebKitGTK) under Xvfb, with real key
# and pointer events: over a timeline of about three thousand events the
# scroll keys scroll the prompt dialog's body, before and after a click in its
# text, and never the timeline behind it; Escape gives the focus back to the
# button that opened the dialog; keys in the new-task dialog's description
# never scroll the timeline either; the top bar's 新建任务 stays at one place
# on a page that scrolls, one that does not, and under an open dialog.
#
#   tests/app/dialog_keys_test.sh <korvale-testbridge>
# (The page comes from the bridge; the data is made with ui/e2e's harness, so
# ui/node_modules must be installed: bash scripts/build-ui.sh.)
set -u
if [ -z "${KORVALE_DIALOG_KEYS_TEST_INSIDE:-}" ]; then
  export KORVALE_DIALOG_KEYS_TEST_INSIDE=1
  exec timeout 600 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
BRIDGE=$(realpath "${1:?usage: dialog_keys_test.sh <korvale-testbridge>}")
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
for tool in xdotool node "$PY"; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
"$PY" -c 'import gi; gi.require_version("Gtk", "3.0"); gi.require_version("WebKit2", "4.1")' 2>/dev/null ||
  { echo "SKIP: python3-gi with GTK 3 and WebKit2 4.1 is not installed"; exit 77; }
export WEBKIT_DISABLE_DMABUF_RENDERER=1
if "$PY" "$HERE/webkit_dialogs.py" "$BRIDGE"; then
  echo "dialog_keys_test: all checks passed"
else
  echo "dialog_keys_test: some checks failed"
  exit 1
fi
