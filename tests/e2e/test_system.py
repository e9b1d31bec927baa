"""The Debian package under a real systemd: this machine's own root booted as a container
(systemd-nspawn, every write in memory, a private network), the package installed, started,
restarted, upgraded and removed there by dpkg and systemctl, with real WireGuard (wireguard-go),
OpenVPN (TLS) and VLESS (v2ray) servers in a peer namespace on the container's only uplink. Xray-core
and sing-box are the stand-ins in standins/, installed where the daemon looks for bundled programs.

Tests run in name order on one container, each building on the state the previous one left.

CORVALE_DEB=FILE tests that package (for example one scripts/package.sh made); otherwise CPack
makes one from the build directory the tests run from."""

import json
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from corvale_e2e import (Client, NetNs, bin_dir, kill_namespace_processes, make_pki, openvpn_client_config,
                         openvpn_server_config, program, require_root, run, stop_process, wait_until, wg_keypair)
import test_proxy

REPO = Path(__file__).resolve().parents[2]
RESPONDER = Path(__file__).with_name("dns_responder.py")
STANDINS = Path(__file__).with_name("standins")
RATE_LIMIT = 5.2
# xray and sing-box are the stand-ins: v2ray runs for the one, a shell script for the other.
TUNNEL_PROGRAMS = ("corvale-service", "wireguard-go", "openvpn", "wg-quick", "v2ray", "xray", "sing-box")
# Beyond the gateway: the kill switch lets the private ranges (the LAN) through, not this.
INTERNET = "198.51.100.7"
PROXY_SERVER = "192.0.2.10"
PROXY_PORT = 8443
LAN_RESOLV_CONF = "# the container's own resolver\nnameserver 192.0.2.53\nsearch home.lan\n"
# A TCP attempt: a reset or an accept is an answer; a drop or EPERM is the firewall.
POKE = ("import socket, sys; s = socket.socket(); s.settimeout(2)\n"
        "try: print('answered' if s.connect_ex((sys.argv[1], 9)) in (0, 111) else 'blocked')\n"
        "except OSError: print('blocked')")

# Where it runs in the unified tree, then the same attempt.
WHERE_AND_POKE = ("print(next(l for l in open('/proc/self/cgroup').read().splitlines() if l.startswith('0::')))\n"
                  + POKE)
SCOPE = "/corvale.slice/corvale-excluded.scope"


def claimed_exposure():
    m = re.search(r"`systemd-analyze security corvale` rates it\s+(\d+\.\d+)", (REPO / "README.md").read_text())
    assert m, "README.md no longer states the unit's exposure"
    return float(m.group(1))


def build_package(tmp):
    if os.environ.get("CORVALE_DEB"):
        return Path(os.environ["CORVALE_DEB"]).resolve()
    build = bin_dir().parent
    if not (build / "CPackConfig.cmake").is_file() or not shutil.which("cpack"):
        raise unittest.SkipTest(f"no cpack or no CPackConfig.cmake in {build}; set CORVALE_DEB")
    program("corvale")
    program("corvale-service")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp / "deb")], cwd=build, capture_output=True, text=True,
                       timeout=600)
    if r.returncode != 0:
        raise AssertionError(f"cpack failed:\n{r.stdout}\n{r.stderr}")
    (deb,) = (tmp / "deb").glob("corvale_*.deb")
    return deb


class Container:
    """This machine's root booted by systemd-nspawn: an in-memory overlay over a bind mount of /,
    a private network, CAP_NET_ADMIN for the tunnels. close() powers it off and removes the mount."""

    def __init__(self, tmp):
        self.name = f"corvale-sys-{os.getpid()}"
        self.root = tmp / self.name
        self.root.mkdir()
        self.proc = None
        self.leader = None
        self.mounted = False
        self.log_path = tmp / "container.log"

    def boot(self, timeout=90):
        run(["mount", "--bind", "/", str(self.root)])
        self.mounted = True
        with open(self.log_path, "wb") as log:
            # --private-network always: without it the container would share this machine's network.
            self.proc = subprocess.Popen(
                ["systemd-nspawn", "-D", str(self.root), "--volatile=overlay", "--private-network",
                 "--capability=CAP_NET_ADMIN", "--register=no", "--keep-unit", "--boot"],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL)

        def leader():
            if self.proc.poll() is not None:
                return "exited"
            try:
                children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
                # nspawn forks a helper first; the container's init is the child that runs systemd.
                return next((c for c in children if Path(f"/proc/{c}/comm").read_text().strip() == "systemd"),
                            None)
            except OSError:
                return None

        found = wait_until(leader, 30, "the container's init")
        if found == "exited":
            raise unittest.SkipTest(f"systemd-nspawn cannot boot a container here:\n{self.log_tail()}")
        self.leader = int(found)
        deadline = time.monotonic() + timeout
        while True:
            # Nothing, or "offline", until its manager answers; --wait then waits for the boot.
            state = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=timeout).stdout.strip()
            if state not in ("", "offline") or self.proc.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if state not in ("running", "degraded"):
            if self.proc.poll() is not None:
                raise unittest.SkipTest(f"the container did not boot ({state}):\n{self.log_tail()}")
            raise AssertionError(f"the container is {state!r} after booting:\n{self.log_tail()}")

    def log_tail(self):
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-20:])
        except OSError:
            return ""

    def cmd(self, *args):
        return ["nsenter", "-t", str(self.leader), "-a", *args]

    def run(self, *args, check=True, timeout=60, input=None):
        r = subprocess.run(self.cmd(*args), capture_output=True, text=True, timeout=timeout, input=input,
                           env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                "LANG": "C.UTF-8", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"})
        if check and r.returncode != 0:
            raise AssertionError(f"{shlex.join(args)} failed with {r.returncode}:\n{r.stdout}\n{r.stderr}")
        return r

    def path(self, inside):
        """A path inside the container, as this machine reaches it."""
        return Path(f"/proc/{self.leader}/root") / inside.lstrip("/")

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            # nspawn powers the container off on SIGTERM.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.mounted:
            if subprocess.run(["umount", str(self.root)], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", str(self.root)], capture_output=True)
        # nspawn leaves its (empty) propagation directory behind.
        try:
            os.rmdir(f"/run/systemd/nspawn/propagate/{self.name}")
        except OSError:
            pass


class PackageUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        require_root()
        missing = [t for t in ("systemd-nspawn", "nsenter", "wireguard-go", "openvpn", "dpkg-deb") if not shutil.which(t)]
        if missing:
            raise unittest.SkipTest(f"{', '.join(missing)} not installed (systemd-nspawn: package systemd-container)")
        cls.tmp = Path(tempfile.mkdtemp(prefix="corvale-system-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.deb = build_package(cls.tmp)

        cls.box = Container(cls.tmp)
        cls.addClassCleanup(cls.box.close)
        cls.box.boot()
        box = cls.box
        if box.run("dpkg-query", "-W", "corvale", check=False).returncode == 0:
            raise AssertionError("corvale is already installed on this machine; the container would start from it")
        # These build machines forbid maintainer scripts to start services.
        box.run("rm", "-f", "/usr/sbin/policy-rc.d")
        box.path("/etc/resolv.conf").unlink()
        box.path("/etc/resolv.conf").write_text(LAN_RESOLV_CONF)

        # The uplink: a veth pair between the container and a peer namespace, which routes
        # nothing further and runs the VPN servers on its own address.
        cls.peer = NetNs()
        cls.addClassCleanup(cls.peer.close)
        cls.addClassCleanup(kill_namespace_processes, cls.peer)
        n = (os.getpid() + cls.peer.index) % 200 + 20
        cls.gateway = f"10.212.{n}.1"
        cls.tunnel_net = f"10.67.{n}"
        run(["ip", "-n", cls.peer.name, "link", "add", "cv-gw", "type", "veth", "peer", "name", "cv-up",
             "netns", str(box.leader)])
        cls.peer.run("ip", "addr", "add", f"{cls.gateway}/24", "dev", "cv-gw")
        cls.peer.run("ip", "addr", "add", f"{INTERNET}/32", "dev", "cv-gw")
        cls.peer.run("ip", "link", "set", "cv-gw", "up")
        box.run("ip", "addr", "add", f"10.212.{n}.2/24", "dev", "cv-up")
        box.run("ip", "link", "set", "cv-up", "up")
        box.run("ip", "route", "add", "default", "via", cls.gateway)

        # WireGuard server, its control socket in a private /run.
        server_key, server_pub = wg_keypair()
        client_key, client_pub = wg_keypair()
        conf = cls.tmp / "cvs.conf"
        conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\n"
                        f"Address = {cls.tunnel_net}.1/24\n\n"
                        f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {cls.tunnel_net}.2/32\n")
        conf.chmod(0o600)
        cls.peer.run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                     f"mount -t tmpfs tmpfs /run && wg-quick up {shlex.quote(str(conf))}")
        # Split tunnel: what is not for the tunnel takes the uplink, where the kill switch must stop it.
        cls.wg_config = (f"[Interface]\nPrivateKey = {client_key}\nAddress = {cls.tunnel_net}.2/32\n"
                         f"DNS = {cls.tunnel_net}.1, corp.test\n\n"
                         f"[Peer]\nPublicKey = {server_pub}\nEndpoint = {cls.gateway}:51820\n"
                         f"AllowedIPs = {cls.tunnel_net}.0/24\nPersistentKeepalive = 1\n")

        # OpenVPN TLS server pushing its DNS server.
        cls.pki = cls.tmp / "pki"
        cls.pki.mkdir()
        make_pki(cls.pki)
        server_log = cls.tmp / "openvpn-server.log"
        with open(server_log, "wb") as log:
            server = subprocess.Popen(cls.peer.cmd("openvpn", "--config", str(openvpn_server_config(
                cls.pki, cls.gateway, 1194, 'push "dhcp-option DNS 10.8.0.1"\npush "dhcp-option DOMAIN corp.test"\n'))),
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        cls.addClassCleanup(stop_process, server)
        wait_until(lambda: "Initialization Sequence Completed" in server_log.read_text(errors="replace"), 15,
                   "the openvpn server")
        cls.ovpn_config = openvpn_client_config(cls.pki, cls.gateway, 1194)

        # A name server on each tunnel's far end.
        for address in (f"{cls.tunnel_net}.1", "10.8.0.1"):
            log_path = cls.tmp / f"dns-{address}.log"
            responder = subprocess.Popen(cls.peer.cmd(sys.executable, str(RESPONDER), address, str(log_path),
                                                      "www.corp.test=10.123.0.7"),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            cls.addClassCleanup(stop_process, responder)
            wait_until(lambda: log_path.exists() and "ready" in log_path.read_text(), 10, f"DNS on {address}")

        cls.baseline_routes = cls.routes()
        cls.last_connect = 0.0

    @classmethod
    def tearDownClass(cls):
        print(f"\nsystem tier took {time.monotonic() - cls.started:.1f}s", file=sys.stderr, flush=True)

    # -- helpers --------------------------------------------------------------------------------

    @classmethod
    def routes(cls):
        return cls.box.run("ip", "-4", "route", "show", "table", "all").stdout.splitlines()

    def request(self, command, timeout=10):
        token = self.box.path("/var/lib/corvale/ipc_token").read_text().strip()
        with Client(self.box.path("/run/corvale.sock"), timeout) as c:
            return c.request(command if isinstance(command, dict) else {"type": command}, token)

    def connect(self, kind, apps=None, only=None):
        time.sleep(max(0.0, self.last_connect + RATE_LIMIT - time.monotonic()))
        type(self).last_connect = time.monotonic()
        named = {"exclude_apps": apps} if apps else {"only_apps": only} if only else {}
        if kind == "wireguard":
            reply = self.request({"type": "ConnectWireGuard", "config": self.wg_config, **named}, timeout=60)
            ks = {"server_ip": self.gateway, "server_port": 51820, "tunnel_interface": "corvale0"}
        else:
            reply = self.request({"type": "ConnectOpenVpn", "config": self.ovpn_config, **named}, timeout=60)
            ks = {"server_ip": self.gateway, "server_port": 1194, "tunnel_interface": "corvale-tun"}
        self.assertTrue(reply.get("success"), f"{reply}\n{self.journal()}")
        self.assertEqual(reply["status"]["state"], "connected", f"{reply}\n{self.journal()}")
        self.assertEqual(self.request({"type": "EnableKillSwitch", **ks}), {"success": True}, self.journal())

    def poke(self, address):
        return self.box.run("python3", "-c", POKE, address).stdout.strip()

    def journal(self, lines=60):
        return self.box.run("journalctl", "-u", "corvale", "--no-pager", "-n", str(lines), check=False).stdout

    def main_pid(self):
        return int(self.box.run("systemctl", "show", "-P", "MainPID", "corvale").stdout.strip())

    def processes(self):
        # Not those of other units: this machine's own services boot here too (v2ray.service).
        out = [line.split(None, 1) for line in self.box.run("ps", "-e", "-o", "unit=,comm=").stdout.splitlines()]
        return sorted(comm for unit, comm in out if comm in TUNNEL_PROGRAMS and unit in ("corvale.service", "-"))

    def links(self):
        return [l for l in ("corvale0", "corvale-tun")
                if self.box.run("ip", "link", "show", l, check=False).returncode == 0]

    def tables(self):
        return [t for t in self.box.run("nft", "list", "tables").stdout.splitlines() if "corvale" in t]

    def assert_nothing_left(self, daemon_running):
        """No tunnel program, interface, table or route of a tunnel; the LAN resolver back."""
        wait_until(lambda: self.processes() == (["corvale-service"] if daemon_running else []), 10,
                   f"only {'the daemon' if daemon_running else 'nothing'} to run, not {self.processes()}")
        self.assertEqual(self.links(), [])
        self.assertEqual(self.tables(), [])
        self.assertEqual(self.routes(), self.baseline_routes)
        self.assertEqual(self.box.path("/etc/resolv.conf").read_text(), LAN_RESOLV_CONF)
        self.assertEqual(self.poke(INTERNET), "answered", "the uplink is still blocked")

    def wait_active(self):
        r = wait_until(lambda: self.box.path("/run/corvale.sock").exists() and self.box.run(
            "systemctl", "is-active", "corvale", check=False).stdout.strip() == "active", 20, "corvale.service")
        self.assertTrue(r)
        wait_until(lambda: self.ping(), 10, "the daemon to answer")
        type(self).last_connect = 0.0  # a new daemon's rate limit starts afresh

    def restart(self):
        self.box.run("systemctl", "restart", "corvale", timeout=60)
        self.wait_active()

    def ping(self):
        try:
            with Client(self.box.path("/run/corvale.sock"), 2) as c:
                return c.request({"type": "Ping"}).get("success")
        except OSError:
            return False

    def excluded_sleeper(self):
        """`corvale exclude -- sleep 60` running, and the pid of its sleep."""
        proc = subprocess.Popen(self.box.cmd("corvale", "exclude", "--", "sleep", "60"), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(stop_process, proc)
        listed = wait_until(lambda: re.search(r"^  (\d+)  sleep$", self.box.run("corvale", "exclude", "--list").stdout,
                                              re.M), 10, "the excluded program in the list")
        return proc, listed.group(1)

    def package_into_box(self, package):
        """Debian's PACKAGE, downloaded here and copied into the container (never installed on
        this machine); its path inside. Skips the test when it cannot be had."""
        debs = self.tmp / package
        debs.mkdir()
        r = subprocess.run(["apt-get", "download", "-o", "APT::Sandbox::User=root", package], cwd=debs,
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            self.skipTest(f"{package} cannot be downloaded: {r.stderr.strip()}")
        (deb,) = debs.glob("*.deb")
        shutil.copy2(deb, self.box.path(f"/tmp/{deb.name}"))
        return f"/tmp/{deb.name}"

    def wait_scope_gone(self):
        wait_until(lambda: self.box.run("systemctl", "is-active", "corvale-excluded.scope", check=False)
                   .stdout.strip() != "active", 10, "the scope to go with its last process")

    # -- the package's life, in order ------------------------------------------------------------

    def test_1_install_enables_and_starts_the_hardened_unit(self):
        deb = self.box.path(f"/tmp/{self.deb.name}")
        shutil.copy2(self.deb, deb)
        r = self.box.run("apt-get", "install", "-y", "-q", "--no-install-recommends", f"/tmp/{self.deb.name}",
                         check=False, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.box.run("systemctl", "is-enabled", "corvale").stdout.strip(), "enabled")
        self.wait_active()
        group = self.box.run("getent", "group", "corvale").stdout.strip()
        self.assertRegex(group, r"^corvale:x:\d+:$")
        self.assertLess(int(group.split(":")[2]), 1000, "not a system group")

        # As the README says: a read-only system apart from /run, the state directory and /etc.
        pid = str(self.main_pid())
        for path, writable in (("/usr/lib", False), ("/var/lib", False), ("/var/lib/corvale", True), ("/run", True),
                               ("/etc", True)):
            with self.subTest(path=path):
                probe = self.box.run("nsenter", "-t", pid, "-m", "sh", "-c",
                                     f"touch {path}/.corvale-probe && rm {path}/.corvale-probe", check=False)
                self.assertEqual(probe.returncode == 0, writable, probe.stderr)

        out = self.box.run("systemd-analyze", "security", "--no-pager", "corvale").stdout
        m = re.search(r"Overall exposure level for corvale\.service: (\d+\.\d+)", out)
        self.assertIsNotNone(m, out)
        print(f"\nexposure under systemd: {m.group(1)}", file=sys.stderr, flush=True)
        self.assertLessEqual(float(m.group(1)), claimed_exposure(), out)

    def test_1b_only_root_and_the_group_change_the_vpn(self):
        gid = self.box.run("getent", "group", "corvale").stdout.split(":")[2]
        for groups, status, error in ((["--clear-groups"], 1, "Permission denied"), ([f"--groups={gid}"], 0, "")):
            with self.subTest(groups=groups):
                r = self.box.run("setpriv", "--reuid=nobody", "--regid=nogroup", *groups, "env", "HOME=/tmp",
                                 "corvale", "disconnect", check=False)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(error, r.stderr)

    def test_2_wireguard_under_the_unit_with_kill_switch_and_resolv_conf(self):
        self.assertEqual(self.poke(INTERNET), "answered")
        self.connect("wireguard")
        self.assertEqual(self.poke(f"{self.tunnel_net}.1"), "answered", "no traffic through the tunnel")
        self.assertEqual(self.poke(INTERNET), "blocked", "the kill switch lets traffic out of the tunnel")
        conf = self.box.path("/etc/resolv.conf").read_text()
        self.assertIn(f"nameserver {self.tunnel_net}.1\n", conf)
        self.assertNotIn("192.0.2.53", conf)
        lookup = self.box.run("getent", "hosts", "www.corp.test", check=False).stdout
        self.assertIn("10.123.0.7", lookup, "the tunnel's name server did not answer")

        self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
        self.assert_nothing_left(daemon_running=True)

    def test_2b_resolv_conf_replaced_while_the_daemon_runs(self):
        # Others replace resolv.conf while the daemon runs: dhclient-script and NetworkManager rename
        # a new file over it, resolvconf makes it a link into /run. The daemon neither restarts nor
        # writes through the link, and puts back exactly what it found.
        etc = self.box.path("/etc")
        kept = self.box.path("/run/resolvconf/resolv.conf")

        def renamed():
            (etc / "resolv.conf.dhclient-new").write_text(LAN_RESOLV_CONF)
            os.rename(etc / "resolv.conf.dhclient-new", etc / "resolv.conf")

        def linked():
            kept.parent.mkdir(exist_ok=True)
            kept.write_text(LAN_RESOLV_CONF)
            (etc / "resolv.conf.resolvconf-new").symlink_to("/run/resolvconf/resolv.conf")
            os.rename(etc / "resolv.conf.resolvconf-new", etc / "resolv.conf")

        def found():
            # Never read through the link from out here: it names the container's /run.
            conf = etc / "resolv.conf"
            return ("link", os.readlink(conf), kept.read_text()) if conf.is_symlink() else ("file", conf.read_text())

        pid = self.main_pid()
        try:
            # resolvconf itself is not installed here: its link is replaced by a file for the tunnel.
            for name, replace in (("a file renamed over it", renamed), ("a link into /run", linked)):
                with self.subTest(name):
                    replace()
                    before = found()
                    self.connect("wireguard")
                    inside = self.box.run("cat", "/etc/resolv.conf").stdout
                    self.assertIn(f"nameserver {self.tunnel_net}.1\n", inside)
                    self.assertIn("10.123.0.7", self.box.run("getent", "hosts", "www.corp.test", check=False).stdout)
                    self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
                    self.assertEqual(found(), before)
        finally:
            (etc / "resolv.conf").unlink(missing_ok=True)
            (etc / "resolv.conf").write_text(LAN_RESOLV_CONF)
            shutil.rmtree(kept.parent, ignore_errors=True)
        self.assertEqual(self.main_pid(), pid, "the daemon restarted")
        self.assert_nothing_left(daemon_running=True)

    def test_2c_resolv_conf_replaced_by_rename_while_connected(self):
        # dhclient at a lease renewal, under the unit's read-only system: the daemon sees it and
        # puts the tunnel's servers back within a second; at disconnect the lease's file stays.
        etc = self.box.path("/etc")
        renewed = LAN_RESOLV_CONF.replace("home.lan", "renewed.lan")
        self.connect("wireguard")
        try:
            (etc / "resolv.conf.dhclient-new").write_text(renewed)
            os.rename(etc / "resolv.conf.dhclient-new", etc / "resolv.conf")
            start = time.monotonic()
            wait_until(lambda: f"nameserver {self.tunnel_net}.1\n" in (etc / "resolv.conf").read_text(), 5,
                       f"the tunnel's servers back in resolv.conf\n{self.journal()}")
            self.assertLess(time.monotonic() - start, 1.0)
            self.assertIn("10.123.0.7", self.box.run("getent", "hosts", "www.corp.test", check=False).stdout)
            self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
            self.assertEqual((etc / "resolv.conf").read_text(), renewed)
        finally:
            (etc / "resolv.conf").write_text(LAN_RESOLV_CONF)
        self.assert_nothing_left(daemon_running=True)

    def test_2d_wireguard_dns_through_debian_resolvconf(self):
        # resolvconf must not run on this machine itself: installed inside the container only.
        deb = self.package_into_box("resolvconf")
        link = self.box.path("/etc/resolv.conf")
        records = self.box.path("/run/resolvconf/interface")
        try:
            self.box.run("dpkg", "-i", deb, timeout=120)
            wait_until(lambda: self.box.run("resolvconf", "--updates-are-enabled", check=False).returncode == 0, 15,
                       "resolvconf's updates")
            self.assertEqual(os.readlink(link), "../run/resolvconf/resolv.conf")
            # The uplink's lease, as dhclient's hook hands it over; its record comes before the
            # packaging's "original" one, and a tunnel named like an ordinary link would come after.
            self.box.run("resolvconf", "-a", "eth0.dhclient", input="nameserver 192.0.2.53\nsearch home.lan\n")

            self.connect("wireguard")
            self.assertEqual(os.readlink(link), "../run/resolvconf/resolv.conf", "the link was replaced")
            self.assertEqual((records / "tun.corvale0").read_text(), f"nameserver {self.tunnel_net}.1\nsearch corp.test\n")
            inside = self.box.run("cat", "/etc/resolv.conf").stdout
            servers = re.findall(r"^nameserver (\S+)", inside, re.M)
            self.assertEqual(servers[0], f"{self.tunnel_net}.1", inside)
            self.assertIn("10.123.0.7", self.box.run("getent", "hosts", "www.corp.test", check=False).stdout)
            self.assertIn("DNS through resolvconf (tun.corvale0)", self.journal(200))

            self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
            self.assertFalse((records / "tun.corvale0").exists())
            self.assertNotIn(f"{self.tunnel_net}.1", self.box.run("cat", "/etc/resolv.conf").stdout)
            self.assertEqual(os.readlink(link), "../run/resolvconf/resolv.conf")
        finally:
            self.box.run("dpkg", "--purge", "resolvconf", timeout=120, check=False)
            link.unlink(missing_ok=True)
            link.write_text(LAN_RESOLV_CONF)
            shutil.rmtree(self.box.path("/run/resolvconf"), ignore_errors=True)
        self.assert_nothing_left(daemon_running=True)

    def test_2e_excluded_programs_run_in_systemds_scope_and_leave_by_the_uplink(self):
        self.connect("wireguard")
        # The first excluded program starts the scope, a second joins it.
        first, sleeper = self.excluded_sleeper()
        # As the container's own cgroup namespace shows it.
        self.assertEqual(self.box.run("cat", f"/proc/{sleeper}/cgroup").stdout.splitlines()[-1], f"0::{SCOPE}")
        r = self.box.run("corvale", "exclude", "--", "python3", "-c", WHERE_AND_POKE, INTERNET, check=False)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"0::{SCOPE}\nanswered\n", ""), self.journal())
        self.assertEqual(self.poke(INTERNET), "blocked", "the kill switch lets the others out of the tunnel")
        self.assertEqual(self.box.run("systemctl", "show", "-P", "ControlGroup", "corvale-excluded.scope").stdout,
                         f"{SCOPE}\n")
        self.assertEqual(self.box.run("systemctl", "show", "-P", "ProtectControlGroups", "corvale").stdout, "yes\n")
        self.assertNotIn("Read-only file system", self.journal())

        # Stopping the slice ends its programs; the next one finds it started again and marked anew.
        self.box.run("systemctl", "stop", "corvale.slice")
        self.assertEqual(first.wait(10), 128 + signal.SIGTERM, first.stderr.read())
        r = self.box.run("corvale", "exclude", "--", "python3", "-c", WHERE_AND_POKE, INTERNET, check=False)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"0::{SCOPE}\nanswered\n", ""), self.journal())
        self.wait_scope_gone()
        self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
        self.assert_nothing_left(daemon_running=True)

    def test_2f_programs_named_at_connect_join_systemds_scope(self):
        # python3 under a name of its own, as the kernel names the process.
        self.box.path("/usr/local/bin/cvnamed").symlink_to(os.path.realpath("/usr/bin/python3"))
        self.addCleanup(self.box.path("/usr/local/bin/cvnamed").unlink)
        self.connect("wireguard", apps=["cvnamed"])
        self.assertIn("every process is looked at", self.journal())
        # It asks after a moment, once the daemon has seen it start.
        late = "import time; time.sleep(1)\n" + WHERE_AND_POKE
        r = self.box.run("cvnamed", "-c", late, INTERNET, check=False)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"0::{SCOPE}\nanswered\n", ""), self.journal())
        self.assertEqual(self.poke(INTERNET), "blocked", "the kill switch lets the others out of the tunnel")
        self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
        self.wait_scope_gone()
        self.assert_nothing_left(daemon_running=True)

    def test_2g_only_programs_named_at_connect_use_the_tunnel(self):
        self.box.path("/usr/local/bin/cvonly").symlink_to(os.path.realpath("/usr/bin/python3"))
        self.addCleanup(self.box.path("/usr/local/bin/cvonly").unlink)
        self.connect("wireguard", only=["cvonly"])
        late = "import time; time.sleep(1)\n" + WHERE_AND_POKE
        inside = "/corvale.slice/corvale-included.slice/corvale-included.scope"
        for address, answer in ((f"{self.tunnel_net}.1", "answered"), (INTERNET, "blocked")):
            r = self.box.run("cvonly", "-c", late, address, check=False)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"0::{inside}\n{answer}\n", ""),
                             self.journal())
        # Everyone else leaves by the uplink, never into the tunnel.
        self.assertEqual(self.poke(INTERNET), "answered", self.journal())
        self.assertEqual(self.poke(f"{self.tunnel_net}.1"), "blocked")
        self.assertEqual(self.box.run("corvale", "exclude", "--list").stdout.count("cvonly"), 0)
        self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
        self.assert_nothing_left(daemon_running=True)

    def test_3_openvpn_under_the_unit_with_systemd_resolved(self):
        # resolved must not run on this machine itself: installed inside the container only.
        deb = self.package_into_box("systemd-resolved")
        self.box.run("dpkg", "-i", deb, timeout=120)
        # dbus learns resolved's bus policy only after its start: start it again to take its name.
        self.box.run("systemctl", "restart", "systemd-resolved")
        wait_until(lambda: self.box.run("resolvectl", "status", check=False).returncode == 0, 15, "resolved")
        self.assertTrue(os.path.islink(self.box.path("/etc/resolv.conf")))
        try:
            self.connect("openvpn")
            self.assertEqual(self.poke("10.8.0.1"), "answered", "no traffic through the tunnel")
            self.assertEqual(self.poke(INTERNET), "blocked", "the kill switch lets traffic out of the tunnel")
            status = self.box.run("resolvectl", "status", "corvale-tun").stdout
            self.assertRegex(status, r"DNS Servers: 10\.8\.0\.1", status)
            self.assertIn("corp.test", status)
            lookup = self.box.run("resolvectl", "query", "www.corp.test", check=False)
            self.assertIn("10.123.0.7", lookup.stdout, lookup.stdout + lookup.stderr)

            self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
            wait_until(lambda: self.processes() == ["corvale-service"] and not self.links(), 10, "openvpn to go")
            self.assertNotIn("10.8.0.1", self.box.run("resolvectl", "status").stdout)
            self.assertEqual(self.tables(), [])
        finally:
            # The rest runs against a plain resolv.conf again.
            self.box.run("dpkg", "--purge", "systemd-resolved", timeout=120)
            self.box.path("/etc/resolv.conf").unlink(missing_ok=True)
            self.box.path("/etc/resolv.conf").write_text(LAN_RESOLV_CONF)
        self.assert_nothing_left(daemon_running=True)

    def test_3b_proxy_pair_under_the_unit_with_kill_switch(self):
        for tool in ("v2ray", "curl"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        link = f"vless://{test_proxy.UUID}@{PROXY_SERVER}:{PROXY_PORT}?security=none&type=tcp#tcp"
        docs = json.loads(run([str(test_proxy.docs_tool()), link]).stdout)

        # The peer: a VLESS server (v2ray) and a page behind it, on an address the kill switch
        # keeps closed but for the server's port.
        work = self.tmp / "proxy"
        work.mkdir()
        (work / "www").mkdir()
        page = f"corvale proxy page {secrets.token_hex(8)}\n"
        (work / "www" / "page.txt").write_text(page)
        (work / "v2ray.json").write_text(json.dumps({
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": PROXY_SERVER, "port": PROXY_PORT, "protocol": "vless",
                          "settings": {"clients": [{"id": test_proxy.UUID}], "decryption": "none"}}],
            "outbounds": [{"protocol": "freedom"}]}))
        self.peer.run("ip", "addr", "replace", f"{PROXY_SERVER}/32", "dev", "cv-gw")
        for i, command in enumerate((["v2ray", "-config", str(work / "v2ray.json")],
                                     [sys.executable, "-m", "http.server", "8080", "--bind", PROXY_SERVER,
                                      "--directory", str(work / "www")])):
            with open(work / f"server-{i}.log", "wb") as log:
                server = subprocess.Popen(self.peer.cmd(*command), stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            self.addCleanup(stop_process, server)
        wait_until(lambda: all(f"{PROXY_SERVER}:{port}" in self.peer.run("ss", "-Hltn").stdout
                               for port in (PROXY_PORT, 8080)), 10, "the proxy servers to listen")

        # Bundled programs go to /usr/lib/corvale, where the daemon looks after its own directory.
        bundled = self.box.path("/usr/lib/corvale")
        bundled.mkdir(exist_ok=True)
        self.addCleanup(shutil.rmtree, bundled, ignore_errors=True)
        for name in ("xray", "sing-box"):
            shutil.copy2(STANDINS / name, bundled / name)

        fetch = ("curl", "-sS", "--max-time", "10", "--socks5-hostname", "127.0.0.1:10808",
                 f"http://{PROXY_SERVER}:8080/page.txt")
        time.sleep(max(0.0, self.last_connect + RATE_LIMIT - time.monotonic()))
        type(self).last_connect = time.monotonic()
        reply = self.request({"type": "ConnectXray", **docs}, timeout=60)
        self.assertTrue(reply.get("success"), f"{reply}\n{self.journal()}")
        self.assertEqual((reply["status"]["state"], reply["status"]["protocol"]), ("connected", "xray"))
        self.assertEqual(self.request({"type": "EnableKillSwitch", "server_ip": PROXY_SERVER,
                                       "server_port": PROXY_PORT, "tunnel_interface": "corvale-tun"}),
                         {"success": True}, self.journal())
        got = self.box.run(*fetch, check=False)
        self.assertEqual(got.stdout, page, got.stderr + self.journal())
        self.assertEqual(self.poke(PROXY_SERVER), "blocked", "the kill switch lets traffic past the proxy")
        self.assertEqual(self.poke(INTERNET), "blocked", "the kill switch lets traffic out of the tunnel")

        self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
        self.assert_nothing_left(daemon_running=True)
        self.assertEqual([p.name for p in self.box.path("/var/lib/corvale/xray").iterdir() if p.name != "xray.log"],
                         [])
        self.assertNotEqual(self.box.run(*fetch, check=False).returncode, 0)

    def assert_back_with_protection_held(self, before):
        """A restart keeps the kill switch and the user's connection: the new daemon brings the
        tunnel back by itself."""
        self.assertNotEqual(self.main_pid(), before)
        self.assertTrue(any("corvale_ks" in t for t in self.tables()), "the kill switch went with the daemon")
        wait_until(lambda: self.request("GetStatus")["status"]["state"] == "connected", 30,
                   "the tunnel to come back after the restart")
        self.assertTrue(any("corvale_ks" in t for t in self.tables()))
        self.assertEqual(self.poke(INTERNET), "blocked", "the kill switch lets traffic out of the tunnel")
        # openvpn's own lines (a management look each second) fill the journal meanwhile.
        self.assertIn("Restarting: tunnel down, protection and connection state kept", self.journal(2000))
        self.assertEqual(self.request("Disconnect")["status"]["state"], "disconnected")
        self.assert_nothing_left(daemon_running=True)

    def test_4_restart_while_connected(self):
        self.connect("wireguard")
        # An excluded program outlives the daemon in systemd's scope; the next daemon finds it there
        # and lets it out again by itself.
        excluded, sleeper = self.excluded_sleeper()
        before = self.main_pid()
        self.restart()
        wait_until(lambda: self.request("GetStatus")["status"]["state"] == "connected", 30,
                   "the tunnel to come back after the restart")
        wait_until(lambda: "table inet corvale_split" in self.tables(), 10, "the excluded program let out again")
        self.assertIn(f"  {sleeper}  sleep\n", self.box.run("corvale", "exclude", "--list").stdout)
        self.box.run("kill", sleeper)
        self.assertEqual(excluded.wait(10), 128 + signal.SIGTERM, excluded.stderr.read())
        self.wait_scope_gone()
        self.assert_back_with_protection_held(before)

    def test_5_upgrade_while_connected_restarts_the_daemon(self):
        self.connect("openvpn")
        before = self.main_pid()
        r = self.box.run("dpkg", "-i", f"/tmp/{self.deb.name}", check=False, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_active()
        self.assert_back_with_protection_held(before)

    def test_6_remove_while_connected_then_purge(self):
        self.connect("wireguard")
        r = self.box.run("dpkg", "-r", "corvale", check=False, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotEqual(self.box.run("systemctl", "is-active", "corvale", check=False).stdout.strip(), "active")
        self.assertFalse(self.box.path("/run/corvale.sock").exists())
        self.assert_nothing_left(daemon_running=False)
        self.assertTrue(self.box.path("/var/lib/corvale").is_dir())
        self.assertEqual(self.box.run("getent", "group", "corvale", check=False).returncode, 0, "remove keeps the group")

        r = self.box.run("dpkg", "--purge", "corvale", check=False, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(self.box.path("/var/lib/corvale").exists())
        self.assertEqual(self.box.run("getent", "group", "corvale", check=False).returncode, 2, "purge keeps the group")
        listed = self.box.run("systemctl", "list-unit-files", "corvale*", check=False).stdout
        self.assertIn("0 unit files listed", listed)

    def test_5b_early_lockdown_unit_loads_the_block(self):
        """The packaged early step: enabled, ordered before network-pre.target, accepted by systemd,
        and loading lockdown's block on its own while no daemon runs."""
        unit = "corvale-lockdown.service"
        self.assertEqual(self.box.run("systemctl", "is-enabled", unit, check=False).stdout.strip(), "enabled")
        before = self.box.run("systemctl", "show", "-P", "Before", unit).stdout.split()
        self.assertIn("network-pre.target", before)
        self.assertIn(unit, self.box.run("systemctl", "show", "-P", "Wants", "sysinit.target").stdout.split())
        r = self.box.run("systemd-analyze", "verify", f"/usr/lib/systemd/system/{unit}", check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        reply = self.request({"type": "SetSettings", "lockdown": True})
        self.assertEqual(reply, {"success": True, "settings": {"lockdown": True, "auto_connect": False, "allow_lan": True,
                                                                "kill_switch": False}})
        self.assertEqual(self.poke(INTERNET), "blocked")
        # The daemon keeps the block when it stops; without it, the early unit alone loads it.
        self.box.run("systemctl", "stop", "corvale", timeout=60)
        self.assertEqual(self.poke(INTERNET), "blocked")
        self.box.run("nft", "delete", "table", "inet", "corvale_ks")
        self.assertEqual(self.poke(INTERNET), "answered")
        r = self.box.run("systemctl", "start", unit, check=False, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr +
                         self.box.run("journalctl", "-u", unit, "--no-pager", check=False).stdout)
        self.assertEqual(self.poke(INTERNET), "blocked")

        self.box.run("systemctl", "start", "corvale", timeout=60)
        self.wait_active()
        self.assertEqual(self.request({"type": "SetSettings", "lockdown": False})["settings"]["lockdown"], False)
        self.assert_nothing_left(daemon_running=True)


if __name__ == "__main__":
    unittest.main()
