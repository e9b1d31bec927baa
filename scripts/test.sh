#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test tier with one ctest.
# Tests that change firewalls, routes or interfaces do so only inside network namespaces they
# create; run as root for those tiers (they are skipped otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 "$@"
