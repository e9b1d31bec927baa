"""Shared harness for the end-to-end suites.

Everything that touches routes, firewalls or the daemon's fixed paths runs inside a network
namespace made here, with a private mount namespace whose /run and /var/lib are temp dirs, so
the machine's own network and files are never changed.
"""

import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

MAX_MESSAGE = 1048576
SOCKET_READY = "Socket server listening on /run/corvale.sock"

_counter = 0


def require_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("end-to-end tests need root (network namespaces, nftables, routes)")


def bin_dir():
    if os.environ.get("CORVALE_BIN_DIR"):
        return Path(os.environ["CORVALE_BIN_DIR"])
    if os.environ.get("BUILD_DIR"):
        return Path(os.environ["BUILD_DIR"]) / "bin"
    return Path(__file__).resolve().parents[2] / "build" / "bin"


def program(name):
    path = bin_dir() / name
    if not path.is_file():
        raise unittest.SkipTest(f"{path} is not built (set CORVALE_BIN_DIR)")
    return path


def run(cmd, check=True, **kwargs):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=30, **kwargs)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.02)


def stop_process(proc, grace=5):
    """SIGTERM, and SIGKILL when it is still there after `grace` seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class CliAssertions:
    """assertRun for test cases that run commands; a case with a daemon shows the end of its log
    on failure by defining `daemon_log()`."""

    def daemon_log(self):
        return None

    def assertRun(self, result, code, stdout=None, stderr=None):
        detail = f"\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
        log = self.daemon_log()
        if log is not None:
            detail += f"\ndaemon:\n{log[-3000:]}"
        self.assertEqual(result.returncode, code, detail)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout, detail)
        if stderr is not None:
            self.assertEqual(result.stderr, stderr, detail)


class LeakWatch:
    """A steady stream of UDP and TCP from CLIENT to a host BEYOND the VPN server, and a counter on
    the server's side of the uplink (IFNAME in SERVER) of every such packet that arrived outside
    the tunnel. The TCP part is new connections and one long flow, opened through the tunnel at
    start() and written to every 10 ms, whose packets must not find another way out once the
    tunnel is gone. The client needs a default route over the uplink for a leak to show at all;
    `verify()` proves the counter sees one once protection is gone."""

    FLOW_PORT = 7

    def __init__(self, case, client, server, ifname, beyond="192.0.2.77"):
        self.client, self.server, self.beyond = client, server, beyond
        self.table = f"leak{_counter}"
        server.run("ip", "addr", "add", f"{beyond}/32", "dev", "lo")
        case.addCleanup(server.run, "ip", "addr", "del", f"{beyond}/32", "dev", "lo", check=False)
        server.run("nft", f"add table ip {self.table}; add chain ip {self.table} pre {{ type filter hook "
                   f"prerouting priority -300; }}; add rule ip {self.table} pre iifname \"{ifname}\" "
                   f"ip daddr {beyond} counter")
        case.addCleanup(server.run, "nft", "delete", "table", "ip", self.table, check=False)
        self.stream = self.sink = None
        case.addCleanup(self.stop)

    def start(self, flow=True):
        """Starts the stream; with FLOW the tunnel must be up, as the long flow is opened through it."""
        self.sink = subprocess.Popen(self.server.cmd(
            "python3", "-c",
            "import socket, threading\n"
            "def drain(c):\n"
            "    while c.recv(65536):\n"
            "        pass\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            f"s.bind(('{self.beyond}', {self.FLOW_PORT})); s.listen(8); print('ready', flush=True)\n"
            "while True:\n"
            "    threading.Thread(target=drain, args=(s.accept()[0],), daemon=True).start()\n"),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.sink.stdout.readline()
        self.stream = subprocess.Popen(self.client.cmd(
            "python3", "-c",
            "import socket, sys, time\n"
            "flow = socket.create_connection(('%s', %d), timeout=5) if %r else socket.socket()\n"
            "flow.setblocking(False)\n"
            "print('flowing', flush=True)\n"
            "while True:\n"
            "    try:\n"
            "        flow.send(b'x')\n"
            "    except BlockingIOError:\n"
            "        pass\n"
            "    except OSError:\n"
            "        pass  # the flow is kept: its retransmissions are what must not leave\n"
            "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "    t = socket.socket(); t.setblocking(False)\n"
            "    for s, kind in ((u, 'u'), (t, 't')):\n"
            "        try:\n"
            "            s.sendto(b'x', ('%s', 9)) if kind == 'u' else s.connect_ex(('%s', 9))\n"
            "        except OSError:\n"
            "            pass\n"
            "    time.sleep(0.01); u.close(); t.close()\n" % (self.beyond, self.FLOW_PORT, flow, self.beyond, self.beyond)),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.stream.stdout.readline()
        if line.strip() != "flowing":
            raise AssertionError(f"no flow to {self.beyond} through the tunnel: {self.stream.stderr.read()}")

    def stop(self):
        for proc in (self.stream, self.sink):
            if proc is not None:
                if proc.poll() is None:
                    proc.kill()
                proc.communicate()
        self.stream = self.sink = None

    def packets_outside(self):
        listing = self.server.run("nft", "list", "table", "ip", self.table).stdout
        return int(listing.split("counter packets ")[1].split()[0])

    def passes(self, timeout=0.5):
        """True when a TCP connect to the host beyond is answered (refused counts)."""
        r = self.client.run("python3", "-c", "import socket, sys; s = socket.socket(); "
                            f"s.settimeout({timeout}); sys.exit(s.connect_ex(('{self.beyond}', 9)) not in (0, 111))",
                            check=False)
        return r.returncode == 0

    def verify(self):
        """With protection gone, one packet to the same host does show: the counter is live."""
        before = self.packets_outside()
        self.client.run("python3", "-c", "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                        f".sendto(b'x', ('{self.beyond}', 9))")
        wait_until(lambda: self.packets_outside() > before, 5, "the counter to see a packet outside the tunnel")


def daemon_state(daemon):
    """The daemon's state; None while no daemon listens, "no answer" while one does not reply
    within 2 s (a command or a reconnect attempt holds it)."""
    try:
        return daemon.request("GetStatus", timeout=2)["status"]["state"]
    except TimeoutError:
        return "no answer"
    except (OSError, ValueError, KeyError):
        return None


def state_noting_protection(ns, daemon, held):
    """A STATE for watch_recovery that also notes in HELD, at every sample, whether the kill switch
    and the IPv6 guard are both in place: protection must never leave while a tunnel is rebuilt."""
    def state():
        held.append(ns.nft_table("corvale_ks") is not None and ns.nft_table("corvale_v6") is not None)
        return daemon_state(daemon)
    return state


def kill_and_watch_recovery(case, ns, daemon, leaks, program_name, timeout, tunnel):
    """Kills PROGRAM_NAME in NS under a steady stream (LEAKS) and watches TUNNEL come back with
    protection held the whole time and nothing leaving outside the tunnel. Returns the killed
    pids."""
    leaks.start()
    time.sleep(0.5)
    rebuilt = rebuilds_since(daemon)
    dead = kill_program(ns, program_name)
    held = []
    took, states = watch_recovery(state_noting_protection(ns, daemon, held), leaks.passes, timeout,
                                  rebuilt=rebuilt)
    print(f"\n{tunnel} back {took:.2f}s after {program_name} died (states {states})", flush=True)
    time.sleep(0.5)
    leaks.stop()
    case.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
    case.assertTrue(all(held), held)
    return dead


def rebuilds_since(daemon):
    """A callable that tells whether DAEMON has taken a tunnel down to rebuild it since now, from
    its log: a rebuild can be over before any sample of the state sees it."""
    mark = "-> reconnecting"
    before = daemon.log().count(mark)
    return lambda: daemon.log().count(mark) > before


def watch_recovery(state, passes, timeout, since=None, notice_within=1.0, rebuilt=None):
    """After a fault, samples STATE() (the daemon's state or None) and PASSES() (traffic goes
    through the tunnel) until both say the tunnel is back. A sample that says "connected" while
    nothing passes fails, but for the first NOTICE_WITHIN seconds before the fault shows in any
    state (the kernel takes a moment to remove a dead program's interface). REBUILT(), when
    given, tells of a rebuild too quick for any sample. Returns the seconds from SINCE (default:
    now) until traffic passed again, and the states seen."""
    since = time.monotonic() if since is None else since
    deadline = time.monotonic() + timeout
    seen = []
    while True:
        now_state = state()
        ok = passes()
        if not seen or seen[-1] != now_state:
            seen.append(now_state)
        noticed = any(s != "connected" for s in seen)
        if now_state == "connected" and not ok and (noticed or time.monotonic() - since > notice_within):
            raise AssertionError(f"the status said connected while nothing passed (states {seen})")
        if ok and now_state == "connected" and (noticed or (rebuilt is not None and rebuilt())):
            return time.monotonic() - since, seen
        if time.monotonic() > deadline:
            raise AssertionError(f"the tunnel did not come back within {timeout}s (states {seen})")
        time.sleep(0.05)


def has_link(ns, name):
    """Whether the interface NAME exists in NS."""
    return ns.run("ip", "link", "show", name, check=False).returncode == 0


def kill_program(ns, name, sig=signal.SIGKILL):
    """Kills the processes in NS running NAME and waits until they are gone; their pids."""
    pids = []
    for pid in run(["ip", "netns", "pids", ns.name], check=False).stdout.split():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    os.kill(int(pid), sig)
                    pids.append(int(pid))
        except OSError:
            pass

    def gone():
        for pid in pids:
            try:
                stat = Path(f"/proc/{pid}/stat").read_text()
            except FileNotFoundError:
                continue
            if stat.rsplit(")", 1)[1].split()[0] != "Z":
                return False
        return True
    wait_until(gone, 5, f"{name} to die")
    return pids


def start_servers(case, ns, commands, log_dir, listening):
    """Runs each command in `ns`, its output in log_dir/server-N.log, stopped when the class is
    done; then waits until `listening()`."""
    for i, command in enumerate(commands):
        with open(Path(log_dir) / f"server-{i}.log", "wb") as log:
            proc = subprocess.Popen(ns.cmd(*command), stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        case.addClassCleanup(stop_process, proc)
    wait_until(listening, 10, "the test servers to listen")


class NetNs:
    """A named network namespace, removed by close()."""

    def __init__(self):
        global _counter
        _counter += 1
        self.name = f"corvale-e2e-{os.getpid()}-{_counter}"
        self.index = _counter
        run(["ip", "netns", "add", self.name])
        self.run("ip", "link", "set", "lo", "up")

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, *args, check=True, **kwargs):
        return run(self.cmd(*args), check=check, **kwargs)

    def nft_table(self, name):
        """The listing of table inet NAME, or None when it does not exist."""
        r = self.run("nft", "list", "table", "inet", name, check=False)
        return r.stdout if r.returncode == 0 else None

    def nft_tables(self):
        return self.run("nft", "list", "tables").stdout.split("\n")

    def link_to(self, peer, ifname, cidr, peer_ifname, peer_cidr):
        """A veth pair between this namespace and PEER with an IPv4 address on each end, so
        the peer's address serves as a real gateway."""
        run(["ip", "-n", self.name, "link", "add", ifname, "type", "veth",
             "peer", "name", peer_ifname, "netns", peer.name])
        for ns, name, addr in ((self, ifname, cidr), (peer, peer_ifname, peer_cidr)):
            run(["ip", "-n", ns.name, "addr", "add", addr, "dev", name])
            run(["ip", "-n", ns.name, "link", "set", name, "up"])

    def routes(self, *selector):
        out = run(["ip", "-n", self.name, "-4", "route", "show", *selector]).stdout
        return [line.strip() for line in out.splitlines() if line.strip()]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class Client:
    """One connection to the daemon's socket, speaking length-prefixed frames."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(str(path))

    @staticmethod
    def frame(body):
        if isinstance(body, str):
            body = body.encode()
        return struct.pack("<I", len(body)) + body

    @staticmethod
    def body(command, token=None, version=1):
        request = {"version": version}
        if token is not None:
            request["token"] = token
        request["command"] = command if isinstance(command, dict) else {"type": command}
        return json.dumps(request, separators=(",", ":"))

    def send(self, data):
        self.sock.sendall(data)

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError(f"connection closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def recv_raw(self):
        """The next reply body, as bytes."""
        (n,) = struct.unpack("<I", self._read_exact(4))
        return self._read_exact(n)

    def recv(self):
        return json.loads(self.recv_raw())

    def request(self, command, token=None, version=1):
        self.send(self.frame(self.body(command, token, version)))
        return self.recv()

    def closed_by_peer(self):
        """True when the daemon has closed its side (EOF or reset)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Daemon:
    """corvale-service in console mode inside NS, with /run and /var/lib bound to temp dirs."""

    def __init__(self, ns, root=None, resolv_conf=None):
        self.ns = ns
        self.binary = program("corvale-service")
        self.root = Path(root or tempfile.mkdtemp(prefix="corvale-e2e-"))
        self.run_dir = self.root / "run"
        self.lib_dir = self.root / "lib"
        self.run_dir.mkdir(exist_ok=True)
        self.lib_dir.mkdir(exist_ok=True)
        # The daemon points /etc/resolv.conf at a tunnel's DNS servers: it gets a file of its own,
        # bind-mounted over the machine's, with the machine's bytes unless the test gives others.
        self.resolv_conf = self.root / "resolv.conf"
        if resolv_conf is None:
            try:
                resolv_conf = Path("/etc/resolv.conf").read_bytes()
            except OSError:
                resolv_conf = b""
        self.resolv_conf.write_bytes(resolv_conf.encode() if isinstance(resolv_conf, str) else resolv_conf)
        self.proc = None
        self.starts = 0
        # Shell commands run before the daemon, and a command it is started through (a sandbox).
        self.setup = ""
        self.wrapper = []

    @property
    def state_dir(self):
        return self.lib_dir / "corvale"

    @property
    def socket_path(self):
        return self.run_dir / "corvale.sock"

    @property
    def token_path(self):
        return self.state_dir / "ipc_token"

    def token(self):
        return self.token_path.read_text().strip()

    def start(self, env=None, timeout=10, ready=SOCKET_READY):
        """Starts the daemon and waits for READY in its log (None: do not wait)."""
        self.starts += 1
        self.log_path = self.root / f"daemon-{self.starts}.log"
        cmd = self._command(["--console"])
        full_env = dict(os.environ, CORVALE_LOG="info", CORVALE_LOG_STYLE="never")
        full_env.update(env or {})
        with open(self.log_path, "wb") as log, open(self.root / f"stdout-{self.starts}", "wb") as out:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=log, stdin=subprocess.DEVNULL, env=full_env)
        if ready is None:
            return self
        try:
            wait_until(lambda: ready in self.log() or self.proc.poll() is not None, timeout, repr(ready))
        except AssertionError:
            self.kill()
            raise
        if self.proc.poll() is not None:
            raise AssertionError(f"daemon exited with {self.proc.returncode}:\n{self.log()}")
        return self

    def _command(self, args, setup=""):
        """The daemon with ARGS in a private mount namespace over this run's /run and /var/lib;
        SETUP: more shell commands run there first."""
        return self.shell_command(f"{self.setup}{setup}ip link set lo up && "
                                  f"exec {shlex.join(self.wrapper + [str(self.binary)] + list(args))}")

    def shell_command(self, line):
        """LINE, run by sh in a private mount namespace over this run's /run and /var/lib."""
        script = (
            f"mount --bind {shlex.quote(str(self.resolv_conf))} /etc/resolv.conf && "
            f"mount --bind {shlex.quote(str(self.run_dir))} /run && "
            f"mount --bind {shlex.quote(str(self.lib_dir))} /var/lib && {line}"
        )
        return self.ns.cmd("unshare", "--mount", "--propagation", "private", "sh", "-c", script)

    def run_again(self, *args, setup="", env=None):
        """Another corvale-service over the same /run and /var/lib (while this one runs), run to
        its end."""
        full_env = dict(os.environ, CORVALE_LOG="info", CORVALE_LOG_STYLE="never")
        full_env.update(env or {})
        return subprocess.run(self._command(list(args), setup), capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL, env=full_env)

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, count=1, timeout=5):
        """Waits until TEXT appears COUNT times in the log."""
        wait_until(lambda: self.log().count(text) >= count, timeout, f"{text!r} x{count}")

    def connect(self, timeout=10):
        return Client(self.socket_path, timeout)

    def request(self, command, token="auto", version=1, timeout=10):
        """One request on a fresh connection, with the current token unless told otherwise."""
        if token == "auto":
            token = self.token()
        with self.connect(timeout) as c:
            return c.request(command, token, version)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Signals the daemon and returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"daemon did not stop within {timeout}s:\n{self.log()}")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)


def class_namespace(case):
    """A fresh namespace for a test class that runs the daemon, removed when the class is done."""
    require_root()
    program("corvale-service")
    ns = NetNs()
    case.addClassCleanup(ns.close)
    return ns


def client_and_server(case):
    """A client namespace for the daemon and a server namespace for a test class, and the class's
    number for its addresses; both namespaces and what runs in them go when the class is done."""
    client = class_namespace(case)
    server = NetNs()
    case.addClassCleanup(server.close)
    case.addClassCleanup(kill_namespace_processes, server)
    case.addClassCleanup(kill_namespace_processes, client)
    return client, server, client.index % 200 + 20


def start_daemon(case, prepare=None, env=None):
    """A fresh namespace and daemon for a test class; cleanup is registered before anything
    can fail, so a failing setUpClass leaves nothing behind."""
    ns = class_namespace(case)
    daemon = Daemon(ns)
    case.addClassCleanup(daemon.close)
    if prepare:
        prepare(ns, daemon)
    daemon.start(env=env)
    return ns, daemon


# -- A whole small world for the client: backend, VPN server and client namespaces --------------

API_HOSTS = ["api.corvale.com", "api.corvale-edge.net", "api.corvale.app", "api.corvalelabs.io"]
SOURCE_HOSTS = ["corvale-config.pages.dev", "cdn.jsdelivr.net", "api.github.com"]
BACKEND_SCRIPT = Path(__file__).resolve().parents[1] / "backend" / "backend.py"


def wg_keypair():
    private = run(["wg", "genkey"]).stdout.strip()
    public = run(["wg", "pubkey"], input=private).stdout.strip()
    return private, public


def make_pki(directory):
    """A throwaway CA with a server and a client certificate, as openvpn's remote-cert-tls wants."""
    def ssl(*args):
        run(["openssl", *args], cwd=directory)

    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
        "-out", "ca.crt", "-days", "2", "-subj", "/CN=corvale-test-ca")
    for name, usage in (("server", "serverAuth"), ("client", "clientAuth")):
        ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", f"/CN={name}")
        (directory / f"{name}.ext").write_text(
            f"keyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage={usage}\n")
        ssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")


def openvpn_server_config(pki, ip, port, extra=""):
    """A TLS server on IP:PORT handing out 10.8.0.0/24, itself 10.8.0.1; returns its file."""
    conf = pki / f"server-{port}.conf"
    conf.write_text(
        f"dev tun\nproto udp\nlocal {ip}\nport {port}\nserver 10.8.0.0 255.255.255.0\ntopology subnet\n"
        f"ca {pki}/ca.crt\ncert {pki}/server.crt\nkey {pki}/server.key\ndh none\nkeepalive 1 5\nverb 3\n{extra}")
    return conf


def openvpn_client_config(pki, ip, port, extra="client\ndev tun\n"):
    """What a provider hands out: a TLS client with its certificates inline."""
    inline = "".join(f"<{tag}>\n{(pki / file).read_text()}</{tag}>\n"
                     for tag, file in (("ca", "ca.crt"), ("cert", "client.crt"), ("key", "client.key")))
    return f"{extra}proto udp\nremote {ip} {port}\nnobind\nremote-cert-tls server\nping 1\n{inline}"


def kill_namespace_processes(ns, sig=signal.SIGKILL):
    for pid in run(["ip", "netns", "pids", ns.name], check=False).stdout.split():
        try:
            os.kill(int(pid), sig)
        except (OSError, ValueError):
            pass


PACKAGED_UNIT = Path(__file__).resolve().parents[2] / "packaging" / "corvale.service.in"


def sandbox_like_the_unit(daemon):
    """Starts DAEMON confined as the packaged unit confines it, as far as plain tools go: the
    unit's capability bounding set and no new privileges (setpriv), and a read-only system apart
    from /run, /var/lib (ProtectSystem=strict) and /tmp (the unit gives a private, writable one; this
    one stays shared, as the copies of the daemon and its stand-ins live there). The unit's
    system-call, address family and device filters need systemd and are not reproduced."""
    caps = None
    for line in PACKAGED_UNIT.read_text().splitlines():
        if line.startswith("CapabilityBoundingSet="):
            caps = [c.lower().removeprefix("cap_") for c in line.split("=", 1)[1].split()]
    if not caps or not shutil.which("setpriv"):
        raise unittest.SkipTest("no capability list in the unit, or no setpriv")
    daemon.setup = "mount --bind /tmp /tmp && mount -o remount,bind,ro / && "
    daemon.wrapper = ["setpriv", "--bounding-set", "-all," + ",".join("+" + c for c in caps), "--no-new-privs"]


class World:
    """Client, backend and VPN server namespaces in a row.

    The backend namespace routes between the other two and serves the local HTTPS backend on
    port 443 under the production API host names; the client namespace resolves those names to it
    through /etc/netns/NAME/hosts and trusts the backend's test CA through its own CA bundle. The
    VPN server namespace runs a real WireGuard server (wireguard-go). The daemon runs in the client
    namespace; `corvale` runs inside the daemon's mount and network namespaces.

    Call close() (registered before start()) to remove everything, also after a failed start."""

    def __init__(self):
        self._cleanups = []
        self.root = Path(tempfile.mkdtemp(prefix="corvale-world-"))
        self._cleanups.append(lambda: shutil.rmtree(self.root, ignore_errors=True))
        self.backend_proc = None
        self.daemon = None

    def _ns(self):
        ns = NetNs()
        self._cleanups.append(ns.close)
        self._cleanups.append(lambda: kill_namespace_processes(ns))
        return ns

    def start(self, state_for, daemon_env=None, daemon_beside=(), daemon_sandbox=False, daemon_setup="",
              nets=("10.210", "10.211")):
        """STATE_FOR(world) gives the backend state once addresses and keys are known.
        NETS: the first two octets of the client-backend and backend-server links (outside the
        private ranges, the backend and server are not on the client's local network).
        DAEMON_BESIDE: programs copied next to a copy of the daemon, which looks there first.
        DAEMON_SANDBOX: confine the daemon as the packaged unit does (sandbox_like_the_unit).
        DAEMON_SETUP: shell commands run in the daemon's mount namespace before it starts."""
        self.client = self._ns()
        self.backend = self._ns()
        self.server = self._ns()
        n = (os.getpid() + self.client.index) % 200 + 20
        self.gateway = f"{nets[0]}.{n}.1"
        self.client_ip = f"{nets[0]}.{n}.2"
        self.server_ip = f"{nets[1]}.{n}.2"
        self.tunnel_net = f"10.66.{n}"
        self.client.link_to(self.backend, "cv-up", f"{self.client_ip}/24", "cv-gw", f"{self.gateway}/24")
        self.backend.link_to(self.server, "cv-wan", f"{nets[1]}.{n}.1/24", "cv-srv", f"{self.server_ip}/24")
        self.client.run("ip", "route", "add", "default", "via", self.gateway)
        self.server.run("ip", "route", "add", "default", "via", f"{nets[1]}.{n}.1")
        self.backend.run("sysctl", "-qw", "net.ipv4.ip_forward=1")

        # WireGuard server; wireguard-go keeps its socket under the host's /run/wireguard.
        server_key, self.server_pub = wg_keypair()
        self.client_key, client_pub = wg_keypair()
        self.wg_ifname = f"cvs{n}"
        conf = self.root / f"{self.wg_ifname}.conf"
        conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\n"
                        f"Address = {self.tunnel_net}.1/24\n\n"
                        f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {self.tunnel_net}.2/32\n")
        conf.chmod(0o600)
        self._cleanups.append(self._stop_wireguard_server)
        # A private /run keeps wireguard-go's control socket (and its directory) off the host.
        self.server.run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                        f"mount -t tmpfs tmpfs /run && wg-quick up {shlex.quote(str(conf))}")

        # Backend.
        work = self.root / "backend"
        work.mkdir()
        state = self.root / "state.json"
        state.write_text(json.dumps(state_for(self)))
        self.backend_log = open(self.root / "backend.log", "wb")
        self._cleanups.append(self.backend_log.close)
        self.backend_proc = subprocess.Popen(
            self.backend.cmd("python3", str(BACKEND_SCRIPT), "--workdir", str(work), "--host", "0.0.0.0",
                             "--ports", "443", "--names", ",".join(API_HOSTS), "--state", str(state),
                             "--exit-with-parent"),
            stdout=self.backend_log, stderr=self.backend_log, stdin=subprocess.DEVNULL)
        self._cleanups.append(self._stop_backend)
        wait_until(lambda: (work / "ready.json").exists() or self.backend_proc.poll() is not None, 30,
                   "the backend")
        if self.backend_proc.poll() is not None:
            raise AssertionError("backend failed:\n" + (self.root / "backend.log").read_text())

        # Name resolution and trust for the client namespace (seen by `ip netns exec`).
        self.etc = Path("/etc/netns") / self.client.name
        made_parent = not self.etc.parent.exists()

        def remove_etc():
            shutil.rmtree(self.etc, ignore_errors=True)
            if made_parent:
                try:
                    self.etc.parent.rmdir()  # only if no other run uses it meanwhile
                except OSError:
                    pass

        self._cleanups.append(remove_etc)
        (self.etc / "ssl" / "certs").mkdir(parents=True)
        (self.etc / "ssl" / "certs" / "ca-certificates.crt").write_bytes((work / "ca.pem").read_bytes())
        # The domain sources resolve to a closed port, so they drop out at once.
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n" + f"{self.gateway} {' '.join(API_HOSTS)}\n"
                                        + f"127.0.0.1 {' '.join(SOURCE_HOSTS)}\n")

        (self.root / "daemon").mkdir()
        self.daemon = Daemon(self.client, self.root / "daemon")
        self._cleanups.append(self.daemon.kill)
        if daemon_beside:
            beside = self.root / "daemon" / "bin"
            beside.mkdir()
            for src in (self.daemon.binary, *daemon_beside):
                shutil.copy2(src, beside / Path(src).name)
            self.daemon.binary = beside / self.daemon.binary.name
        if daemon_sandbox:
            sandbox_like_the_unit(self.daemon)
        self.daemon.setup += daemon_setup
        self.daemon.start(env=daemon_env)
        return self

    def wireguard_client_config(self, full_tunnel=True):
        allowed = "0.0.0.0/0" if full_tunnel else f"{self.tunnel_net}.0/24"
        return (f"[Interface]\nPrivateKey = {self.client_key}\nAddress = {self.tunnel_net}.2/32\n\n"
                f"[Peer]\nPublicKey = {self.server_pub}\nEndpoint = {self.server_ip}:51820\n"
                f"AllowedIPs = {allowed}\nPersistentKeepalive = 1\n")

    def _stop_wireguard_server(self):
        kill_namespace_processes(self.server, signal.SIGTERM)
        time.sleep(0.2)
        kill_namespace_processes(self.server)
        try:
            os.unlink(f"/run/wireguard/{self.wg_ifname}.sock")
        except OSError:
            pass

    def _stop_backend(self):
        if self.backend_proc:
            stop_process(self.backend_proc)

    def backend_control(self, what, body=None):
        """POSTs BODY to the test backend's /_control/WHAT from the client namespace; its answer."""
        code = ("import sys, urllib.request\n"
                "r = urllib.request.urlopen(urllib.request.Request("
                "'https://api.corvale.com/_control/' + sys.argv[1], data=sys.argv[2].encode(), method='POST'))\n"
                "print(r.read().decode())")
        r = self.client.run("python3", "-c", code, what, json.dumps(body or {}))
        return json.loads(r.stdout)

    def new_home(self):
        home = Path(tempfile.mkdtemp(prefix="home-", dir=self.root))
        return home

    def client_env(self, home, extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "HOME": str(home),
               "XDG_CONFIG_HOME": str(home / ".config"), "CORVALE_LOG_STYLE": "never", "LANG": "C.UTF-8"}
        env.update(extra or {})
        return env

    def client_cmd(self, *args):
        return ["nsenter", "-t", str(self.daemon.proc.pid), "-m", "-n", str(program("corvale")), *args]

    def corvale(self, home, *args, env=None, input=None, timeout=90):
        """One run of corvale without a controlling terminal."""
        return subprocess.run(self.client_cmd(*args), capture_output=True, text=True, timeout=timeout,
                              input=input, env=self.client_env(home, env), start_new_session=True)

    def shell_cmd(self, line):
        """LINE run by bash where corvale runs (the daemon's mount and network namespaces)."""
        return ["nsenter", "-t", str(self.daemon.proc.pid), "-m", "-n", "bash", "-c", line]

    def corvale_pty(self, home, *args, answers=(), timeout=60, on_exit=None, cmd=None, env=None):
        """Runs corvale (or CMD) on a pseudo-terminal; ANSWERS are (prompt, reply) pairs typed in
        order once the prompt shows; ON_EXIT(fd) may look at the terminal once the program is done.
        Returns (exit status, everything the terminal showed)."""
        import pty
        import select
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execvpe("nsenter", cmd or self.client_cmd(*args), self.client_env(home, env))
            finally:
                os._exit(127)
        out = b""
        answered = 0
        pending = list(answers)
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    try:
                        data = os.read(fd, 4096)
                    except OSError:
                        break
                    if not data:
                        break
                    out += data
                if pending:
                    at = out.find(pending[0][0].encode(), answered)
                    if at >= 0:
                        answered = at + len(pending[0][0])
                        os.write(fd, (pending.pop(0)[1] + "\n").encode())
            else:
                os.kill(pid, signal.SIGKILL)
            if on_exit:
                on_exit(fd)
        finally:
            os.close(fd)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), out.decode(errors="replace").replace("\r\n", "\n")

    def close(self):
        for fn in reversed(self._cleanups):
            try:
                fn()
            except Exception:  # cleanup goes on whatever failed before
                pass
        self._cleanups = []


def start_world(case, state_for, **options):
    """A started World for a test class, closed when the class is done; `options` go to
    World.start."""
    require_root()
    program("corvale")
    program("corvale-service")
    world = World()
    case.addClassCleanup(world.close)
    world.start(state_for, **options)
    return world
