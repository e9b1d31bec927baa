#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 and runs each in turn on a copy of its seed corpus.
#
#   bash scripts/fuzz.sh [-t SECONDS] [-d BUILD_DIR] [INPUT...]
#
# SECONDS per target (default 15); BUILD_DIR defaults to build-fuzz (or $FUZZ_BUILD_DIR); INPUT
# names pick targets (ipc_request, share_link, ...), default all. Exits 1 when a target finds
# something; its reproducer stays in BUILD_DIR/fuzz/findings/INPUT/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=15
build=${FUZZ_BUILD_DIR:-build-fuzz}
while getopts "t:d:h" opt; do
    case $opt in
        t) seconds=$OPTARG ;;
        d) build=$OPTARG ;;
        *) sed -n '2,8p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz.sh: seconds must be a number: $seconds" >&2; exit 2; }

if ! command -v clang++-19 >/dev/null; then
    echo "fuzz.sh: clang++-19 is missing (apt-get install clang-19 libfuzzer-19-dev libclang-rt-19-dev)" >&2
    exit 2
fi

inputs=("$@")
if [[ ${#inputs[@]} -eq 0 ]]; then
    for src in fuzz/fuzz_*.cpp; do
        name=${src#fuzz/fuzz_}
        inputs+=("${name%.cpp}")
    done
fi
targets=()
for input in "${inputs[@]}"; do
    [[ -f fuzz/fuzz_$input.cpp && -d fuzz/corpus/$input ]] || { echo "fuzz.sh: no target $input" >&2; exit 2; }
    targets+=("fuzz_$input")
done

if [[ -f $build/CMakeCache.txt ]]; then
    # An existing tree (the sanitizer tier's, say) keeps its other settings.
    cmake -B "$build" -DCORVALE_FUZZ=ON >/dev/null
else
    CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCORVALE_FUZZ=ON \
        -DCORVALE_BUILD_TESTS=OFF -DCORVALE_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$build" -j"${FUZZ_BUILD_JOBS:-2}" "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for input in "${inputs[@]}"; do
    # The run adds what it learns to a scratch copy; the committed seeds stay as they are.
    cp -r "fuzz/corpus/$input" "$work/$input"
    findings="$build/fuzz/findings/$input"
    mkdir -p "$findings"
    args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$findings/")
    [[ -f fuzz/dict/$input.dict ]] && args+=(-dict="fuzz/dict/$input.dict")
    echo "== fuzz_$input for ${seconds}s"
    if ! "$build/fuzz/fuzz_$input" "${args[@]}" "$work/$input" 2>"$work/$input.log"; then
        tail -n 60 "$work/$input.log" >&2
        failed+=("$input")
    else
        grep -E '^stat::(number_of_executed_units|new_units_added)|^Done' "$work/$input.log" || true
    fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz.sh: findings in: ${failed[*]} (reproducers under $build/fuzz/findings/)" >&2
    exit 1
fi
echo "fuzz.sh: no findings in ${inputs[*]}"
