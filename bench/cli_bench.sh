#!/usr/bin/env bash
# Whole-process time of `corvale status` against a running daemon (next to a minimal C program making
# the same two requests) and of `corvale servers` over a 10,000-server catalog served by the
# local backend; all inside throw-away namespaces. Needs root and a build with benchmarks on.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${BUILD_DIR:-build}")
export CORVALE_BIN_DIR=$BUILD_DIR/bin BENCH_DIR=$BUILD_DIR/bench RUNS=${RUNS:-200}
export PYTHONDONTWRITEBYTECODE=1
for f in "$CORVALE_BIN_DIR/corvale" "$BUILD_DIR/libexec/corvale/corvale-cli" "$CORVALE_BIN_DIR/corvale-service" "$BENCH_DIR/cli_status_baseline" \
         "$BENCH_DIR/cli_spawn_timer"; do
  [ -x "$f" ] || { echo "cli_bench.sh: $f is not built" >&2; exit 1; }
done
exec python3 - <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from corvale_e2e import World

def state(w):
    protos = ["wg", "xray", "shadowsocks", "ovpn"]
    servers = [{"id": f"s-{i}", "country": f"Country {i % 97}", "city": f"City {i % 1013}",
                "ip": f"198.{18 + i // 65536}.{i // 256 % 256}.{i % 256}", "premium": i % 3 == 0,
                **{p: (i + k) % 2 == 0 for k, p in enumerate(protos)}} for i in range(10000)]
    return {"accounts": {"bench@corvale.test": {"password": "pw", "code": None}}, "servers": servers}

w = World()
try:
    w.start(state)
    home = w.new_home()
    code, out = w.corvale_pty(home, "login", "bench@corvale.test", answers=[("Password: ", "pw")])
    assert code == 0, out
    env = w.client_env(home)
    bench = os.environ["BENCH_DIR"]
    runs = os.environ["RUNS"]
    nsenter = ["nsenter", "-t", str(w.daemon.proc.pid), "-m", "-n"]
    lines = w.corvale(home, "servers").stdout.count("\n")
    print(f"catalog: {lines - 1} servers listed")
    import json, subprocess
    token = json.loads((home / ".config" / "corvale" / "tokens.json").read_text())["access_token"]
    # The backend's own share: the same request by the curl program (start-up included).
    fetch = ["curl", "-sf", "-o", "/dev/null", "-H", f"Authorization: Bearer {token}",
             "https://api.corvale.com/v2/certificates/available-servers"]
    # Each figure is interleaved with its floor, measured in the same run: the status query with a
    # minimal C program making the same two requests ("Ping", then "GetStatus"), the catalog
    # listing with the curl program fetching the same catalog from the same backend once (start-up
    # included).
    corvale = str(w.client_cmd()[-1])
    pairs = (("status", "C: same two requests", [f"{bench}/cli_status_baseline"],
              "corvale status", [corvale, "status"], int(runs), 1.1),
             ("servers", "curl: same catalog request", fetch,
              "corvale servers (10,000)", [corvale, "servers"], max(20, int(runs) // 10), 1.5))
    failed = False
    for name, floor_label, floor_cmd, label, cmd, n, target in pairs:
        r = subprocess.run(nsenter + [f"{bench}/cli_spawn_timer", str(n), "--", *floor_cmd, "--", *cmd],
                           env=env, capture_output=True, text=True)
        lines = r.stdout.strip().splitlines()
        if r.returncode != 0 or len(lines) != 2:
            print(f"{name}: failed: {r.stdout.strip()} {r.stderr.strip()}")
            failed = True
            continue
        print(f"{floor_label:<28} {lines[0]}")
        print(f"{label:<28} {lines[1]}")
        ratio = float(lines[1].split()[1]) / float(lines[0].split()[1])
        print(f"{name} / floor: {ratio:.2f}x (target at most {target}x)")
    print(f"load: {open('/proc/loadavg').read().split()[0]}")
    sys.exit(1 if failed else 0)
finally:
    w.close()
PY
