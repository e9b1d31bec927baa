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

    def __init__(self, ns, root=None):
        self.ns = ns
        self.binary = program("corvale-service")
        self.root = Path(root or tempfile.mkdtemp(prefix="corvale-e2e-"))
        self.run_dir = self.root / "run"
        self.lib_dir = self.root / "lib"
        self.run_dir.mkdir(exist_ok=True)
        self.lib_dir.mkdir(exist_ok=True)
        self.proc = None
        self.starts = 0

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
        script = (
            f"mount --bind {shlex.quote(str(self.run_dir))} /run && "
            f"mount --bind {shlex.quote(str(self.lib_dir))} /var/lib && "
            f"ip link set lo up && exec {shlex.quote(str(self.binary))} --console"
        )
        cmd = self.ns.cmd("unshare", "--mount", "--propagation", "private", "sh", "-c", script)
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

    def request(self, command, token="auto", version=1):
        """One request on a fresh connection, with the current token unless told otherwise."""
        if token == "auto":
            token = self.token()
        with self.connect() as c:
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


def start_daemon(case, prepare=None, env=None):
    """A fresh namespace and daemon for a test class; cleanup is registered before anything
    can fail, so a failing setUpClass leaves nothing behind."""
    require_root()
    program("corvale-service")
    ns = NetNs()
    case.addClassCleanup(ns.close)
    daemon = Daemon(ns)
    case.addClassCleanup(daemon.close)
    if prepare:
        prepare(ns, daemon)
    daemon.start(env=env)
    return ns, daemon
