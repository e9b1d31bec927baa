#!/usr/bin/env bash
# Whole-process time of `corvale status` against a running daemon (next to a minimal C program doing
# the same socket round trip) and of `corvale servers` over a 10,000-server catalog served by the
# local backend; all inside throw-away namespaces. Needs root and a build with benchmarks on.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${BUILD_DIR:-build}")
export CORVALE_BIN_DIR=$BUILD_DIR/bin BENCH_DIR=$BUILD_DIR/bench RUNS=${RUNS:-200}
export PYTHONDONTWRITEBYTECODE=1
for f in "$CORVALE_BIN_DIR/corvale" "$CORVALE_BIN_DIR/corvale-service" "$BENCH_DIR/cli_status_baseline" \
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
    medians = {}
    for label, cmd in (("curl: same catalog request", fetch),("baseline C round trip", [f"{bench}/cli_status_baseline"]),
                       ("corvale status", [str(w.client_cmd()[-1]), "status"]),
                       ("corvale servers (10,000)", [str(w.client_cmd()[-1]), "servers"])):
        n = runs if "catalog" not in label and "servers" not in label else str(max(20, int(runs) // 10))
        r = subprocess.run(nsenter + [f"{bench}/cli_spawn_timer", n, *cmd], env=env, capture_output=True, text=True)
        print(f"{label:<28} {r.stdout.strip()}{r.stderr.strip()}")
        medians[label] = float(r.stdout.split()[1]) if r.returncode == 0 else float("nan")
    ratio = medians["corvale status"] / medians["baseline C round trip"]
    print(f"status / baseline: {ratio:.2f}x (target at most 2x)")
    print(f"servers: {medians['corvale servers (10,000)']:.1f} ms (target under 50 ms; the curl line is the "
          "test backend's own share)")
finally:
    w.close()
PY
