#!/usr/bin/env bash
# Whole-process figures of the built daemon, run inside a private network and mount namespace:
# idle resident memory and Ping round trips per second on one connection, against a C echo.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
ns=corvale-bench-$$
tmp=$(mktemp -d)
mkdir -p "$tmp/run" "$tmp/lib"
cleanup() {
    [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" unshare --mount --propagation private sh -c \
    "mount --bind '$tmp/run' /run && mount --bind '$tmp/lib' /var/lib && ip link set lo up && exec '$BUILD_DIR/bin/corvale-service'" \
    2>"$tmp/daemon.log" &
pid=$!
for _ in $(seq 100); do [ -S "$tmp/run/corvale.sock" ] && break; sleep 0.05; done
sleep 1
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
# The same loop against a minimal blocking echo, in alternating slices: on an idle virtual machine,
# waking the other side dominates a round trip, so compare the two rather than reading the
# daemon's figure alone.
"$BUILD_DIR/bench/ping_roundtrip" --compare "$tmp/run/corvale.sock" "${SECONDS_TO_RUN:-6}"
echo "RSS after the round trips: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
echo "load: $(cut -d" " -f1 /proc/loadavg)"
