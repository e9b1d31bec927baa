#!/usr/bin/env bash
# The main job: build, then run corvale-service in console mode inside a private network and mount
# namespace. Its /run and /var/lib are temp dirs and its nftables tables and routes live in that
# namespace, so nothing of this machine changes. Ctrl+C (or SIGTERM) stops the daemon, then the
# namespace and the temp dirs are removed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root for the namespaces: sudo bash scripts/run.sh" >&2
  exit 1
fi

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR"
bin=$(realpath "$BUILD_DIR/bin/corvale-service")

ns=corvale-run-$$
tmp=$(mktemp -d /tmp/corvale-run.XXXXXX)
mkdir -p "$tmp/run" "$tmp/lib"
# The daemon rewrites /etc/resolv.conf for a tunnel's DNS servers: give it a copy of its own.
cp /etc/resolv.conf "$tmp/resolv.conf" 2>/dev/null || : > "$tmp/resolv.conf"
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"

cat <<EOF
Network namespace: $ns
Socket:            $tmp/run/corvale.sock
IPC token:         $tmp/lib/corvale/ipc_token
State directory:   $tmp/lib/corvale
Resolver file:     $tmp/resolv.conf (mounted over /etc/resolv.conf)
Look inside:       ip netns exec $ns nft list ruleset
Ping it:           python3 -c 'import socket,struct,sys;b=b"{\"version\":1,\"command\":{\"type\":\"Ping\"}}";s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);s.sendall(struct.pack("<I",len(b))+b);print(s.recv(4096)[4:].decode())' $tmp/run/corvale.sock
Ctrl+C stops it.

EOF

# Own process group, so a Ctrl+C reaches the daemon once, through the trap below.
set -m
ip netns exec "$ns" unshare --mount --propagation private sh -c '
  mount --bind "$1/resolv.conf" /etc/resolv.conf && mount --bind "$1/run" /run && mount --bind "$1/lib" /var/lib &&
  ip link set lo up && exec "$2" --console
' sh "$tmp" "$bin" </dev/null &
pid=$!
set +m
trap 'kill -INT "$pid" 2>/dev/null || true' INT
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM HUP

# A trapped signal interrupts wait while the daemon is still stopping: wait again until it is gone,
# then take its own exit status.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" || true
done
status=0
wait "$pid" || status=$?
pid=
exit "$status"
