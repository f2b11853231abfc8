#!/usr/bin/env bash
# Starts the desktop program headless (private D-Bus session, Xvfb) with fresh
# per-user folders, lets it load the page and answer a command, and keeps a
# screenshot of the window in build/xvfb-smoke.png.
#
#   scripts/xvfb-smoke.sh [path to korvale]   (default: build-app/korvale)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
KORVALE=${1:-$ROOT/build-app/korvale}
SHOT=$ROOT/build/xvfb-smoke.png
mkdir -p "$ROOT/build"
rm -f "$SHOT"

HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
export XDG_DATA_HOME=$HOME_DIR/data XDG_STATE_HOME=$HOME_DIR/state
export XDG_CACHE_HOME=$HOME_DIR/cache XDG_CONFIG_HOME=$HOME_DIR/config
export XDG_RUNTIME_DIR=$HOME_DIR/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# The program writes the screenshot once the page has loaded and a command
# has answered, then exits 0.
export KORVALE_SMOKE_SNAPSHOT=$SHOT

status=0
timeout 120 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$KORVALE" \
  >"$HOME_DIR/stdout" 2>"$HOME_DIR/stderr" || status=$?
if [ "$status" -ne 0 ] || [ ! -s "$SHOT" ]; then
  echo "xvfb-smoke: korvale exited with $status" >&2
  tail -n 20 "$HOME_DIR/stderr" >&2
  exit 1
fi
[ -s "$XDG_DATA_HOME/dev.korvale.zontrel/korvale.sqlite3" ] || {
  echo "xvfb-smoke: no database was created" >&2; exit 1; }
echo "xvfb-smoke: ok, screenshot in $SHOT"
