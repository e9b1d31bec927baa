#!/usr/bin/env bash
# The main job: a guided tour of corvale that needs no account and changes nothing on this machine.
# It builds the programs if needed, then creates three network namespaces (a local HTTPS backend
# under the real API host names with a demo account, a WireGuard server, and a client namespace
# running corvale-service), runs the real `corvale` through login, servers, connect with the kill
# switch, status and disconnect, and removes everything again.
#
#   sudo bash scripts/demo.sh            the tour
#   sudo bash scripts/demo.sh --shell    the tour, then a shell in the client namespace
set -euo pipefail
cd "$(dirname "$0")/.."

shell=0
for arg in "$@"; do
  case "$arg" in
    --shell) shell=1 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: needs root for the namespaces: sudo bash scripts/demo.sh" >&2
  exit 1
fi

BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCORVALE_BUILD_TESTS=OFF -DCORVALE_BUILD_BENCH=OFF
fi
# Quick when nothing changed.
cmake --build "$BUILD_DIR" --target corvale corvale-service
for tool in wg wg-quick wireguard-go nft ip nsenter unshare openssl python3; do
  command -v "$tool" >/dev/null || { echo "demo.sh: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

export CORVALE_BIN_DIR
CORVALE_BIN_DIR=$(realpath "$BUILD_DIR/bin")
export DEMO_SHELL=$shell
export PYTHONDONTWRITEBYTECODE=1
read -r -d '' DEMO_PY <<'PY' || true
import os, signal, subprocess, sys, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from corvale_e2e import World

EMAIL, PASSWORD = "demo@corvale.test", "demo-password"

def state(w):
    servers = [
        {"id": "fr-par-1", "country": "France", "city": "Paris", "ip": w.server_ip, "premium": False,
         "wg": True, "ovpn": True},
        {"id": "fr-par-2", "country": "France", "city": "Paris", "ip": "198.51.100.20", "premium": True,
         "wg": True, "xray": True},
        {"id": "ch-zrh-1", "country": "Switzerland", "city": "Zürich", "ip": "198.51.100.30", "premium": True,
         "wg": True, "xray": True, "shadowsocks": True, "ovpn": True},
        {"id": "de-fra-1", "country": "Germany", "city": "Frankfurt", "ip": "198.51.100.40", "premium": False,
         "shadowsocks": True, "xray": True},
        {"id": "jp-tyo-1", "country": "Japan", "city": "Tokyo", "ip": "198.51.100.50", "premium": True,
         "wg": True, "ovpn": True},
    ]
    return {"accounts": {EMAIL: {"password": PASSWORD, "code": None,
                                 "account": {"email": EMAIL},
                                 "subscription": {"premium": False}}},
            "servers": servers,
            "configs": {"wg/fr-par-1": {"conf_file": w.wireguard_client_config()}}}

def title(text):
    print(f"\n\033[1m== {text}\033[0m", flush=True)

def show(w, home, *args):
    print(f"\033[36m$ corvale {' '.join(args)}\033[0m", flush=True)
    r = w.corvale(home, *args)
    sys.stdout.write(r.stdout)
    sys.stdout.write(r.stderr)
    sys.stdout.flush()
    return r

def inside(w, *cmd):
    print(f"\033[36m# {' '.join(cmd)}   (client namespace)\033[0m", flush=True)
    r = w.client.run(*cmd, check=False)
    sys.stdout.write(r.stdout + r.stderr)

w = World()
try:
    print("Setting up: backend, VPN server and client namespaces, local backend, corvale-service...", flush=True)
    w.start(state)
    home = w.new_home()
    print(f"  client namespace {w.client.name}, gateway {w.gateway}, WireGuard server {w.server_ip}")
    print(f"  backend answers as https://api.corvale.com inside the client namespace only")

    title("The daemon is up, no tunnel yet")
    show(w, home, "status")

    title(f"Log in (password typed on a terminal: {PASSWORD})")
    print(f"\033[36m$ corvale login {EMAIL}\033[0m", flush=True)
    code, out = w.corvale_pty(home, "login", EMAIL, answers=[("Password: ", PASSWORD)])
    sys.stdout.write(out)
    if code != 0:
        raise SystemExit("login failed")
    show(w, home, "account")

    title("Servers")
    show(w, home, "servers")
    show(w, home, "servers", "--protocol", "shadowsocks")

    title("Connect with WireGuard and the kill switch")
    if show(w, home, "connect", "paris", "--killswitch").returncode != 0:
        raise SystemExit("connect failed")
    time.sleep(1.5)  # a few keepalives, so the counters move
    show(w, home, "status")
    inside(w, "nft", "list", "table", "inet", "corvale_ks")
    inside(w, "ip", "-4", "route")

    title("Disconnect")
    show(w, home, "disconnect")
    show(w, home, "status")

    if os.environ.get("DEMO_SHELL") == "1":
        title("Your turn")
        print("A shell inside the client namespace, logged in as the demo user. Try:")
        print("  corvale servers | corvale connect paris --killswitch | corvale status | corvale disconnect")
        print("Leave with exit (everything is removed afterwards).")
        env = w.client_env(home, {"PATH": os.environ["CORVALE_BIN_DIR"] + ":" + os.environ.get("PATH", ""),
                                  "PS1": "(corvale-demo) \\w# ", "TERM": os.environ.get("TERM", "xterm")})
        # Ctrl+C belongs to the shell while it runs, not to this script.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            subprocess.run(["nsenter", "-t", str(w.daemon.proc.pid), "-m", "-n", f"--wd={home}",
                            "bash", "--norc", "-i"], env=env,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        finally:
            signal.signal(signal.SIGINT, previous)
    title("Cleaning up")
finally:
    w.close()
print("Done: namespaces, processes and temp files removed.")
PY
exec python3 -c "$DEMO_PY"
