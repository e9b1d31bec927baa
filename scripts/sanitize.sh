#!/usr/bin/env bash
# The sanitizer tier: everything built with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang-19), the unit tests run in that build, then every fuzz target for a short run on its
# corpus.
#
#   bash scripts/sanitize.sh [-t SECONDS]      (SECONDS per fuzz target, default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=15
while getopts "t:h" opt; do
    case $opt in
        t) seconds=$OPTARG ;;
        *) sed -n '2,6p' "$0"; exit 2 ;;
    esac
done
bash scripts/install-deps.sh
build=${SANITIZE_BUILD_DIR:-build-sanitize}
# Warnings are errors in the g++ build (scripts/test.sh); clang's are not yet all mended
# (startup/curl_loader.cpp's va_start after curl's enum parameter), so here they stay warnings.
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCORVALE_SANITIZE=ON -DCORVALE_FUZZ=ON \
    -DCORVALE_BUILD_BENCH=OFF -DCORVALE_WERROR=OFF >/dev/null
cmake --build "$build"
# Leaks count as failures; a report stops the test at once.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -L unit --output-on-failure --timeout 900
bash scripts/fuzz.sh -t "$seconds" -d "$build"
