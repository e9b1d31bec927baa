#!/usr/bin/env bash
# The main job: a guided tour of corvale that needs no account and changes nothing on this machine.
# It builds the programs if needed, then creates three network namespaces (a local HTTPS backend
# under the real API host names with a demo account, a VPN server namespace running a WireGuard
# server, an OpenVPN server, a VLESS server and a Shadowsocks server with a web page behind them,
# and a client namespace running corvale-service), and runs the real `corvale` through login,
# servers and, for each of the four kinds, connect with the kill switch, status, a page fetched
# through the tunnel and disconnect. With WireGuard it also kills the tunnel program and shows the
# daemon bringing the tunnel back by itself while the kill switch holds. At the end it removes
# everything again.
#
#   sudo bash scripts/demo.sh            the tour
#   sudo bash scripts/demo.sh --shell    the tour, then a shell in the client namespace
set -euo pipefail
cd "$(dirname "$0")/.."

shell=0
for arg in "$@"; do
  case "$arg" in
    --shell) shell=1 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
for tool in wg wg-quick wireguard-go nft ip nsenter unshare openssl python3 curl openvpn v2ray ss-server; do
  command -v "$tool" >/dev/null || { echo "demo.sh: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

export CORVALE_BIN_DIR
CORVALE_BIN_DIR=$(realpath "$BUILD_DIR/bin")
export DEMO_SHELL=$shell
export PYTHONDONTWRITEBYTECODE=1
read -r -d '' DEMO_PY <<'PY' || true
import json, os, signal, subprocess, sys, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from corvale_e2e import kill_program
from demo_world import DEMO_EMAIL, DEMO_PASSWORD, SITE, SOCKS, DemoWorld

# What the shell of --shell has of its own and what it shares with this machine.
SHELL_SCOPE = """\
This shell is root in the demo's client namespaces; it is not a container.
  Its own: the network (interfaces, routes, nftables, the backend's host names), /run, /var/lib,
    /etc/hosts, /etc/resolv.conf and /etc/ssl.
  Shared with this machine: the rest of the file system (/etc, /home, /root, /tmp, /usr, ...;
    what you change there stays after the demo), the users and groups, the machine's network
    namespaces (ip netns) and the process list: ps shows, and kill reaches, every process of
    this machine."""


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


def fetch(w, socks=False):
    via = f"--socks5-hostname {SOCKS} " if socks else ""
    print(f"\033[36m# curl -sS {via}http://{SITE}/   (client namespace)\033[0m", flush=True)
    r = w.fetch(socks)
    sys.stdout.write(r.stdout + r.stderr)
    return r


last_connect = [0.0]


def connect(w, home, *args):
    """corvale connect, after the daemon's one connect per 5 seconds has passed."""
    wait = last_connect[0] + 5.2 - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    last_connect[0] = time.monotonic()
    if show(w, home, "connect", *args).returncode != 0:
        raise SystemExit(f"corvale connect {' '.join(args)} failed")


def disconnect(w, home):
    if show(w, home, "disconnect").returncode != 0:
        raise SystemExit("corvale disconnect failed")
    show(w, home, "status")


w = DemoWorld()
try:
    print("Setting up: backend, VPN server and client namespaces, local backend, the four VPN servers, "
          "corvale-service...", flush=True)
    w.start()
    home = w.new_home()
    print(f"  client namespace {w.client.name}, gateway {w.gateway}, VPN servers at {w.server_ip}")
    print("  backend answers as https://api.corvale.com inside the client namespace only")
    print("  Xray-core and sing-box are the tests' stand-ins: v2ray runs the Xray-core document, and the\n"
          "  sing-box stand-in holds corvale-tun without carrying traffic")

    title("The daemon is up, no tunnel yet")
    show(w, home, "status")

    title(f"Log in (password typed on a terminal: {DEMO_PASSWORD})")
    print(f"\033[36m$ corvale login {DEMO_EMAIL}\033[0m", flush=True)
    code, out = w.corvale_pty(home, "login", DEMO_EMAIL, answers=[("Password: ", DEMO_PASSWORD)])
    sys.stdout.write(out)
    if code != 0:
        raise SystemExit("login failed")
    show(w, home, "account")

    title("Servers")
    show(w, home, "servers")
    show(w, home, "servers", "--protocol", "shadowsocks")
    print("  The demo plan is free: a premium server is refused before anything is sent.")
    if show(w, home, "connect", "zurich").returncode == 0:
        raise SystemExit("a premium server was connected on a free plan")

    title("WireGuard with the kill switch")
    connect(w, home, "paris", "--killswitch")
    time.sleep(1.5)  # a few keepalives, so the counters move
    show(w, home, "status")
    show(w, home, "status", "--json")
    inside(w, "nft", "list", "table", "inet", "corvale_ks")

    title(f"A page from {SITE}, a site behind the VPN server: it comes through the tunnel")
    if fetch(w).returncode != 0:
        raise SystemExit("the fetch through the tunnel failed")

    title("The tunnel program dies (SIGKILL to wireguard-go): it comes back by itself")
    before = json.loads(w.corvale(home, "status", "--json").stdout).get("connected_since")
    killed = kill_program(w.client, "wireguard-go")
    print(f"  killed wireguard-go, pid {', '.join(map(str, killed)) or '(none found)'}", flush=True)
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
    disconnect(w, home)
    print("  Without the VPN and its kill switch the site is reachable directly again:")
    fetch(w)

    for name, args, socks in (("OpenVPN", ("paris", "-p", "openvpn"), False),
                              ("VLESS (Xray-core)", ("frankfurt", "-p", "xray"), True),
                              ("Shadowsocks (Xray-core)", ("frankfurt", "-p", "shadowsocks"), True)):
        title(f"{name} with the kill switch")
        connect(w, home, *args, "--killswitch")
        show(w, home, "status")
        if socks:
            print(f"  The page through Xray-core's SOCKS port ({SOCKS}); the kill switch lets out only the "
                  "server's port:")
        if fetch(w, socks).returncode != 0:
            raise SystemExit(f"the fetch through the {name} tunnel failed")
        disconnect(w, home)

    if os.environ.get("DEMO_SHELL") == "1":
        title("Your turn")
        print(SHELL_SCOPE)
        print("Logged in as the demo user. Try:")
        print("  corvale servers | corvale connect paris --killswitch | corvale status | corvale disconnect")
        print(f"  corvale connect frankfurt -p ss, then curl --socks5-hostname {SOCKS} http://{SITE}/")
        print("  corvale killswitch on | corvale lan block | corvale lockdown on")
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
