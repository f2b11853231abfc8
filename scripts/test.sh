#!/usr/bin/env bash
# Installs what the build and the tests need, builds into build/ (and
# build/asan with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every
# test: the page's unit tests, the core's tests in both builds, the end-to-end
# tests through the test bridge (plain and in Chromium), the desktop window
# under Xvfb and the diff under the wheel in the window's engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=$(nproc)

bash scripts/build-ui.sh
(cd ui && npm test)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALE_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVALE_SANITIZE=ON -DKORVALE_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/with-keyring.sh bash -c "
  ctest --test-dir build --output-on-failure -j $jobs &&
  ctest --test-dir build/asan --output-on-failure -j $jobs"

export KORVALE_TESTBRIDGE="$PWD/build/korvale-testbridge"
node --test tests/e2e/
if [ -d ui/e2e ]; then (cd ui && npm run e2e); fi
bash scripts/xvfb-smoke.sh build/korvale
bash tests/app/window_test.sh build/korvale build/korvale-testbridge
bash tests/app/list_keys_test.sh build/korvale-testbridge
bash tests/app/diff_wheel_test.sh build/korvale-testbridge
