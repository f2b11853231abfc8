#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a fresh, unlocked
# gnome-keyring, so that the credential tests talk to a real Secret Service
# without touching the user's own keyring or folders.
set -euo pipefail
if [ -z "${KORVALE_PRIVATE_BUS:-}" ]; then
  export KORVALE_PRIVATE_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
scratch=$(mktemp -d /tmp/korvale-keyring.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_STATE_HOME="$scratch/state" \
       XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf %s korvale-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export KORVALE_REQUIRE_SECRET_SERVICE=1
"$@"
