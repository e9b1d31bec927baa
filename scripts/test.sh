#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test tier with one ctest.
# Tests that change firewalls, routes or interfaces do so only inside network namespaces they
# create; run as root for those tiers (they are skipped otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
# Tests on explicitly: a build directory the main job (demo.sh) configured without them would
# otherwise be reused as it is, and ctest would find nothing to run.
# Warnings fail the build here, as in CI; CORVALE_WERROR=OFF builds through them.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCORVALE_BUILD_TESTS=ON -DCORVALE_WERROR="${CORVALE_WERROR:-ON}"
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error --timeout 900 "$@"
