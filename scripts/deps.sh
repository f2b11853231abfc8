#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libpcre2-dev libre2-dev
  libidn2-dev uuid-dev libfmt-dev libsecret-1-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libbenchmark-dev
  gnome-keyring dbus libsecret-tools
  bubblewrap
  diffutils curl jq sqlite3
  libgtk-3-dev libwebkit2gtk-4.1-dev librsvg2-bin
)
if [ "${1:-}" = "--test" ]; then
  # Browser and headless-window tests, and the benchmarks.
  packages+=(hyperfine ripgrep xvfb xauth chromium fonts-noto-cjk)
  # The window tests: closing it, a Secret Service that never answers, screenshots,
  # and a web view of the test bridge's page driven by the wheel.
  packages+=(xdotool python3-gi gir1.2-gtk-3.0 gir1.2-webkit2-4.1)
  # The engine's tests play a model whose shell commands run Python.
  packages+=(python3)
fi
# The page is built with Node.js and npm; the machine's own are used when present.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
