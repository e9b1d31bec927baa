"""DNS stays inside the tunnel, end to end: a real WireGuard (wireguard-go) and a real OpenVPN
server (TLS, so it can push options) each run a small DNS responder on their tunnel address; the
client's own resolver sits on the local network outside the tunnel. The daemon must send lookups
to the tunnel's servers, the kill switch must keep them off the local network, and the daemon's
resolv.conf (bind-mounted, as `ip netns exec` and containers have it) must come back byte for
byte after a disconnect and after the daemon was killed and started again."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from corvale_e2e import (Daemon, client_and_server, make_pki, program, require_root, run, wait_until, wg_keypair)

RESPONDER = Path(__file__).with_name("dns_responder.py")
HEADER = b"# Written by corvale-service while the VPN tunnel is up"
NAMES = ("www.corp.test=10.123.0.7", "intranet.corp.test=10.123.0.8")
RATE_LIMIT = 5.2

LOOKUP = "import socket, sys\ntry: print(socket.gethostbyname(sys.argv[1]))\nexcept OSError as e: print('failed', e)"
# One question straight to a server over UDP (answered, blocked, or no answer), then a TCP connect
# to its port 53, which nothing serves: a reset comes back unless the firewall drops the SYN.
ASK = """import socket, struct, sys
q = struct.pack('!HHHHHH', 4242, 0x0100, 1, 0, 0, 0) + b'\\x04leak\\x04test\\x00' + struct.pack('!HH', 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
try:
    s.sendto(q, (sys.argv[1], 53))
    s.recvfrom(512)
    print('answered')
except PermissionError:
    print('blocked')
except socket.timeout:
    print('timeout')
t = socket.socket()
t.settimeout(1)
try:
    t.connect((sys.argv[1], 53))
    print('tcp answered')
except ConnectionRefusedError:
    print('tcp answered')  # a reset is an answer too
except PermissionError:
    print('tcp blocked')
except socket.timeout:
    print('tcp blocked')  # a dropped SYN is never answered
"""


class Responder:
    def __init__(self, ns, address, log_path):
        self.log_path = log_path
        self.proc = subprocess.Popen(ns.cmd(sys.executable, str(RESPONDER), address, str(log_path), *NAMES),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: log_path.exists() and "ready" in log_path.read_text() or self.proc.poll() is not None,
                   10, f"the DNS responder on {address}")
        if self.proc.poll() is not None:
            raise AssertionError(f"the DNS responder on {address} did not start")

    def questions(self):
        return [line for line in self.log_path.read_text().splitlines() if line != "ready"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class DnsCase:
    """A daemon with a resolv.conf of its own and the helpers to look at it."""

    original = b"# the machine's own resolver\nnameserver {lan}\nsearch home.lan\noptions timeout:1 attempts:1"
    # A private /etc (an overlay over the machine's) in place of a bind-mounted resolv.conf, so
    # that the file can be replaced by rename.
    private_etc = False

    @classmethod
    def make_daemon(cls, ns, lan_dns):
        cls.original = DnsCase.original.replace(b"{lan}", lan_dns.encode())
        cls.daemon = Daemon(ns, resolv_conf=cls.original)
        cls.addClassCleanup(cls.daemon.close)
        if cls.private_etc:
            upper, work = cls.daemon.root / "etc-upper", cls.daemon.root / "etc-work"
            upper.mkdir()
            work.mkdir()
            (upper / "resolv.conf").write_bytes(cls.original)
            cls.daemon.setup = f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc && "
        cls.daemon.start()
        cls.last_connect = 0.0

    def connect(self):
        time.sleep(max(0.0, self.last_connect + RATE_LIMIT - time.monotonic()))
        type(self).last_connect = time.monotonic()
        with self.daemon.connect(timeout=60) as c:
            reply = c.request(self.connect_command(), self.daemon.token())
        self.assertTrue(reply["success"], reply)
        return reply

    def in_daemon(self, *args):
        return run(["nsenter", "-t", str(self.daemon.proc.pid), "-m", "-n", *args], check=False)

    def lookup(self, name):
        return self.in_daemon(sys.executable, "-c", LOOKUP, name).stdout.strip()

    def ask(self, server):
        return self.in_daemon(sys.executable, "-c", ASK, server).stdout.strip()

    def resolv_conf(self):
        return self.daemon.resolv_conf.read_bytes()


class DnsInsideTheTunnel(DnsCase):
    """The cases, run against each tunnel kind; tests run in name order on one daemon."""

    def test_1_lookups_go_through_the_tunnel_and_the_file_comes_back(self):
        # the local resolver works outside a tunnel
        self.assertEqual(self.ask(self.lan_ip), "answered\ntcp answered")
        seen_locally = len(self.lan.questions())

        reply = self.connect()
        self.assertEqual(reply["status"]["dns_servers"], [self.dns_ip])
        text = self.resolv_conf()
        self.assertTrue(text.startswith(HEADER), text)
        self.assertEqual(text.split(b"\n", 1)[1], f"nameserver {self.dns_ip}\nsearch corp.test\n".encode())
        self.assertEqual(self.daemon.request("GetStatus")["status"]["dns_servers"], [self.dns_ip])
        status = self.in_daemon(str(program("corvale")), "status")
        self.assertEqual(status.stdout.splitlines()[-1], f"DNS:      {self.dns_ip}", status.stdout)

        # the client keeps the public resolvers outside the tunnel, for HTTPS only
        self.assertEqual(self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.server_ip,
                                              "server_port": self.server_port,
                                              "tunnel_interface": self.interface,
                                              "bypass_ips": [self.lan_ip]}), {"success": True})
        self.assertEqual(self.lookup("www.corp.test"), "10.123.0.7")
        self.assertEqual(self.lookup("intranet"), "10.123.0.8")  # through the pushed search domain
        self.assertIn("intranet.corp.test 1", self.tunnel.questions())
        # Even asked directly, the resolver on the local network hears nothing.
        self.assertEqual(self.ask(self.lan_ip), "blocked\ntcp blocked")
        self.assertEqual(len(self.lan.questions()), seen_locally)

        reply = self.daemon.request("Disconnect")
        self.assertNotIn("dns_servers", reply["status"])
        self.assertEqual(self.resolv_conf(), self.original)
        self.assertEqual(self.daemon.request("GetStatus")["status"]["state"], "disconnected")
        self.assertEqual(sorted(os.listdir(self.daemon.state_dir / "dns")), [])

    def test_2_restored_after_the_daemon_is_killed(self):
        self.connect()
        self.assertTrue(self.resolv_conf().startswith(HEADER))
        self.daemon.stop(signal.SIGKILL)
        self.assertTrue(self.resolv_conf().startswith(HEADER))

        self.daemon.start()
        self.assertIn("Restored /etc/resolv.conf", self.daemon.log())
        self.assertEqual(self.resolv_conf(), self.original)
        self.assertEqual(sorted(os.listdir(self.daemon.state_dir / "dns")), [])
        type(self).last_connect = 0.0  # a new daemon, a new rate limit


class WireGuardWorld:
    """A WireGuard server with a name server on its tunnel address, the local network's on its
    uplink address."""
    interface = "corvale0"
    server_port = 51820

    @classmethod
    def setUpClass(cls):
        require_root()
        program("corvale-service")
        program("corvale")
        cls.client, cls.server, n = client_and_server(cls)
        net = f"10.67.{n}"
        cls.server_ip = cls.lan_ip = f"10.204.{n}.2"
        cls.dns_ip = f"{net}.1"
        cls.client.link_to(cls.server, "cv-up", f"10.204.{n}.1/24", "cv-srv", f"{cls.server_ip}/24")
        server_key, server_pub = wg_keypair()
        client_key, client_pub = wg_keypair()
        cls.make_daemon(cls.client, cls.lan_ip)
        conf = cls.daemon.root / "cvs2.conf"
        conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\nAddress = {net}.1/24\n\n"
                        f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {net}.2/32\n")
        conf.chmod(0o600)
        cls.server.run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                       f"mount -t tmpfs tmpfs /run && wg-quick up {conf}")
        cls.tunnel = Responder(cls.server, cls.dns_ip, cls.daemon.root / "tunnel-dns.log")
        cls.addClassCleanup(cls.tunnel.stop)
        cls.lan = Responder(cls.server, cls.lan_ip, cls.daemon.root / "lan-dns.log")
        cls.addClassCleanup(cls.lan.stop)
        cls.config = (f"[Interface]\nPrivateKey = {client_key}\nAddress = {net}.2/32\nDNS = {cls.dns_ip}, corp.test\n\n"
                      f"[Peer]\nPublicKey = {server_pub}\nEndpoint = {cls.server_ip}:51820\n"
                      f"AllowedIPs = {net}.0/24\nPersistentKeepalive = 1\n")

    def connect_command(self):
        return {"type": "ConnectWireGuard", "config": self.config}


class WireGuardDns(WireGuardWorld, DnsInsideTheTunnel, unittest.TestCase):
    def test_3_wg_quick_never_sees_the_dns_line(self):
        self.connect()
        written = (self.daemon.state_dir / "wireguard" / "corvale0.conf").read_text()
        self.assertNotIn("DNS", written)
        self.assertEqual(written, self.config.replace(f"DNS = {self.dns_ip}, corp.test\n", ""))
        self.daemon.request("Disconnect")
        self.assertEqual(self.resolv_conf(), self.original)


class ResolvConfFoughtOver(WireGuardWorld, DnsCase, unittest.TestCase):
    """Another program (dhclient at a lease renewal, NetworkManager) replaces resolv.conf by
    rename or rewrites it in place while the tunnel's servers are in it."""
    private_etc = True
    SAYS_BACK = "was changed by another program: the tunnel's DNS servers are back"
    GIVES_UP = "/etc/resolv.conf keeps being changed by another program"

    def current(self):
        return self.in_daemon("cat", "/etc/resolv.conf").stdout.encode()

    def other_program_writes(self, text, by_rename):
        line = (f"printf '%s' {shlex.quote(text)} > /etc/resolv.conf.dhclient-new && "
                "mv /etc/resolv.conf.dhclient-new /etc/resolv.conf") if by_rename else \
            f"printf '%s' {shlex.quote(text)} > /etc/resolv.conf"
        self.assertEqual(self.in_daemon("sh", "-c", line).returncode, 0)

    def test_servers_put_back_a_few_times_then_left_to_the_other_program(self):
        self.connect()
        ours = self.current()
        self.assertTrue(ours.startswith(HEADER), ours)
        for i, by_rename in enumerate((True, False, True)):
            with self.subTest(rewrite=i + 1, by_rename=by_rename):
                self.other_program_writes(f"nameserver {self.lan_ip}\nsearch lease{i}.lan\n", by_rename)
                start = time.monotonic()
                wait_until(lambda: self.current() == ours, 3, "the tunnel's servers back")
                self.assertLess(time.monotonic() - start, 1.0)
                self.daemon.wait_log(self.SAYS_BACK, count=i + 1)
        self.assertEqual(self.lookup("www.corp.test"), "10.123.0.7")
        self.assertFalse(self.daemon.request("GetStatus")["status"].get("dns_overridden"))

        # One more in a row: the other program keeps the file, and the status says so.
        theirs = f"nameserver {self.lan_ip}\nsearch lease3.lan\n"
        self.other_program_writes(theirs, by_rename=False)
        self.daemon.wait_log(self.GIVES_UP)
        time.sleep(0.5)
        self.assertEqual(self.current(), theirs.encode())
        self.assertEqual(self.daemon.log().count(self.SAYS_BACK), 3)
        self.assertTrue(self.daemon.request("GetStatus")["status"]["dns_overridden"])
        status = self.in_daemon(str(program("corvale")), "status").stdout
        self.assertIn("DNS: changed by another program", status.splitlines(), status)

        # At disconnect what the other program wrote last stays.
        self.assertEqual(self.daemon.request("Disconnect")["status"]["state"], "disconnected")
        self.assertEqual(self.current(), theirs.encode())
        self.assertEqual(sorted(os.listdir(self.daemon.state_dir / "dns")), [])
        self.assertNotIn("DNS: changed by another program", self.in_daemon(str(program("corvale")), "status").stdout)


class OpenVpnDns(DnsInsideTheTunnel, unittest.TestCase):
    interface = "corvale-tun"
    server_port = 1194
    dns_ip = "10.8.0.1"

    @classmethod
    def setUpClass(cls):
        require_root()
        program("corvale-service")
        program("corvale")
        if not shutil.which("openvpn") or not shutil.which("openssl"):
            raise unittest.SkipTest("openvpn and openssl are needed")
        cls.client, cls.server, n = client_and_server(cls)
        cls.server_ip = cls.lan_ip = f"10.205.{n}.2"
        cls.client.link_to(cls.server, "cv-up", f"10.205.{n}.1/24", "cv-srv", f"{cls.server_ip}/24")
        cls.make_daemon(cls.client, cls.lan_ip)

        pki = cls.daemon.root / "pki"
        pki.mkdir()
        make_pki(pki)
        server_conf = pki / "server.conf"
        server_conf.write_text(
            f"dev tun\nproto udp\nlocal {cls.server_ip}\nport 1194\nserver 10.8.0.0 255.255.255.0\n"
            f"topology subnet\nca {pki}/ca.crt\ncert {pki}/server.crt\nkey {pki}/server.key\ndh none\n"
            f"push \"dhcp-option DNS {cls.dns_ip}\"\npush \"dhcp-option DOMAIN corp.test\"\n"
            "keepalive 1 5\nverb 3\n")
        server_log = cls.daemon.root / "openvpn-server.log"
        with open(server_log, "wb") as log:
            cls.openvpn = subprocess.Popen(cls.server.cmd("openvpn", "--config", str(server_conf)),
                                           stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: "Initialization Sequence Completed" in server_log.read_text(errors="replace"), 15,
                   "the openvpn server")
        cls.tunnel = Responder(cls.server, cls.dns_ip, cls.daemon.root / "tunnel-dns.log")
        cls.addClassCleanup(cls.tunnel.stop)
        cls.lan = Responder(cls.server, cls.lan_ip, cls.daemon.root / "lan-dns.log")
        cls.addClassCleanup(cls.lan.stop)

        inline = "".join(f"<{tag}>\n{(pki / file).read_text()}</{tag}>\n"
                         for tag, file in (("ca", "ca.crt"), ("cert", "client.crt"), ("key", "client.key")))
        # No verb line: openvpn's default (1) would not log what the server pushed.
        cls.config = (f"client\ndev tun\nproto udp\nremote {cls.server_ip} 1194\nnobind\n"
                      f"remote-cert-tls server\n{inline}")

    def connect_command(self):
        return {"type": "ConnectOpenVpn", "config": self.config}


if __name__ == "__main__":
    unittest.main()
