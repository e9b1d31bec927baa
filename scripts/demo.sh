#!/usr/bin/env bash
# The main job: a guided tour of corvale that needs no account and changes nothing on this machine.
# It builds the programs if needed, then creates three network namespaces (a local HTTPS backend
# under the real API host names with a demo account, a WireGuard server with a web page behind
# it, and a client namespace running corvale-service), runs the real `corvale` through login,
# servers, connect with the kill switch and a page fetched through the tunnel; then it kills the
# tunnel program and shows the daemon bringing the tunnel back by itself while the kill switch
# holds, disconnects, and removes everything again.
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
for tool in wg wg-quick wireguard-go nft ip nsenter unshare openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "demo.sh: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

export CORVALE_BIN_DIR
CORVALE_BIN_DIR=$(realpath "$BUILD_DIR/bin")
export DEMO_SHELL=$shell
export PYTHONDONTWRITEBYTECODE=1
read -r -d '' DEMO_PY <<'PY' || true
import json, os, signal, subprocess, sys, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from corvale_e2e import World

EMAIL, PASSWORD = "demo@corvale.test", "demo-password"
# A web server behind the VPN peer, on a public-looking address (the kill switch lets private
# ranges through, so a LAN address would show nothing).
SITE = "192.0.2.80"
PAGE_SERVER = """
import http.server, sys
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"Hello from {sys.argv[1]}, the site behind the VPN server. You came from {self.client_address[0]}.\\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())
    def log_message(self, *args):
        pass
http.server.HTTPServer((sys.argv[1], 80), Page).serve_forever()
"""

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
    return r

def fetch(w):
    return inside(w, "curl", "-sS", "--max-time", "3", f"http://{SITE}/")

def start_site(w):
    """The page on the VPN server's side; the backend routes to it too, so without the kill switch
    it would also be reachable outside the tunnel."""
    w.server.run("ip", "addr", "add", f"{SITE}/32", "dev", "lo")
    w.backend.run("ip", "route", "add", f"{SITE}/32", "via", w.server_ip)
    proc = subprocess.Popen(w.server.cmd("python3", "-c", PAGE_SERVER, SITE), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w._cleanups.append(lambda: (proc.kill(), proc.wait()))
    for _ in range(50):
        if w.server.run("python3", "-c", f"import socket; socket.create_connection(('{SITE}', 80), 1)",
                        check=False).returncode == 0:
            return
        time.sleep(0.1)
    raise SystemExit("the demo web server did not start")

def kill_tunnel_program(w):
    """SIGKILL to the client's wireguard-go, as a crash would end it."""
    out = w.client.run("ip", "netns", "pids", w.client.name, check=False).stdout.split()
    killed = []
    for pid in out:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "wireguard-go":
                    os.kill(int(pid), signal.SIGKILL)
                    killed.append(pid)
        except OSError:
            pass
    return killed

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

    start_site(w)
    title("Connect with WireGuard and the kill switch")
    if show(w, home, "connect", "paris", "--killswitch").returncode != 0:
        raise SystemExit("connect failed")
    time.sleep(1.5)  # a few keepalives, so the counters move
    show(w, home, "status")
    show(w, home, "status", "--json")
    inside(w, "nft", "list", "table", "inet", "corvale_ks")

    title(f"A page from {SITE}, a site behind the VPN server: it comes through the tunnel")
    if fetch(w).returncode != 0:
        raise SystemExit("the fetch through the tunnel failed")

    title("The tunnel program dies (SIGKILL to wireguard-go): it comes back by itself")
    before = json.loads(w.corvale(home, "status", "--json").stdout).get("connected_since")
    print(f"  killed wireguard-go, pid {', '.join(kill_tunnel_program(w)) or '(none found)'}", flush=True)
    deadline = time.monotonic() + 20
    shown = False
    while time.monotonic() < deadline:
        now = json.loads(w.corvale(home, "status", "--json").stdout)
        if now.get("state") == "reconnecting" and not shown:
            show(w, home, "status")
            shown = True
        if now.get("state") == "connected" and now.get("connected_since") != before:
            break
        time.sleep(0.3)
    show(w, home, "status")

    title("Fail closed: the kill switch stayed the whole time; the page comes through the new tunnel")
    inside(w, "nft", "list", "tables")
    if fetch(w).returncode != 0:
        raise SystemExit("the fetch through the restored tunnel failed")

    title("Disconnect (also takes the kill switch down)")
    show(w, home, "disconnect")
    show(w, home, "status")
    print("  Without the VPN and its kill switch the site is reachable directly again:")
    fetch(w)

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
