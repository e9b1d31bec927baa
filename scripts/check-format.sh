#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from the .clang-format style (clang-format-19).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format-19 >/dev/null; then
    echo "check-format.sh: clang-format-19 is missing (bash scripts/install-deps.sh)" >&2
    exit 2
fi
git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format-19 --dry-run --Werror
echo "check-format.sh: every source is formatted"
