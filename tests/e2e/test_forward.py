"""Traffic the client forwards for a container behind it (a bridge with forwarding and masquerading,
as Docker and libvirt set up), end to end: a real WireGuard server, the daemon, and a guest
namespace whose packets are counted on the server's side of the uplink."""

import errno
import time
import unittest

from corvale_e2e import (Daemon, LeakWatch, NetNs, client_and_server, kill_and_watch_recovery,
                         kill_namespace_processes, wait_until)
from test_wireguard import TUNNEL_NET, wireguard_server


class ForwardedTraffic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client, cls.server, n = client_and_server(cls)
        cls.server_ip = f"10.203.{n}.2"
        cls.client.link_to(cls.server, "cv-up", f"10.203.{n}.1/24", "cv-srv", f"{cls.server_ip}/24")
        # The container: its own namespace on a veth pair, the client routing and masquerading
        # for it on every way out but its own link.
        cls.guest = NetNs()
        cls.addClassCleanup(cls.guest.close)
        cls.addClassCleanup(kill_namespace_processes, cls.guest)
        cls.guest_net = f"172.31.{n}"
        cls.client.link_to(cls.guest, "cv-br", f"{cls.guest_net}.1/24", "cv-eth", f"{cls.guest_net}.2/24")
        cls.guest.run("ip", "route", "add", "default", "via", f"{cls.guest_net}.1")
        cls.client.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        cls.client.run("nft", f"add table ip guestnat; add chain ip guestnat post {{ type nat hook postrouting "
                       f"priority 100; }}; add rule ip guestnat post ip saddr {cls.guest_net}.0/24 "
                       f"oifname != \"cv-br\" masquerade")
        # A published port: the client's 8080 reaches the guest's 80.
        cls.client.run("nft", f"add table ip guestdnat; add chain ip guestdnat pre {{ type nat hook prerouting "
                       f"priority -100; }}; add rule ip guestdnat pre tcp dport 8080 dnat to {cls.guest_net}.2:80")
        cls.client.run("ip", "route", "replace", "default", "via", cls.server_ip)

        cls.daemon = Daemon(cls.client)
        cls.addClassCleanup(cls.daemon.close)
        cls.leaks = None
        cls.config, _ = wireguard_server(cls.server, cls.daemon.root / "cvs0.conf", cls.server_ip)
        cls.daemon.start()
        cls.last_connect = 0.0

    def setUp(self):
        # Counts the guest's packets for a host beyond the VPN server that reach the server's link
        # outside the tunnel.
        self.leaks = LeakWatch(self, self.guest, self.server, "cv-srv")
        self.beyond = self.leaks.beyond

    def connect(self, kill_switch=True):
        config = self.config.replace(f"AllowedIPs = {TUNNEL_NET}.0/24",
                                     f"AllowedIPs = {TUNNEL_NET}.0/24, {self.beyond}/32")
        # Connects are rate-limited to one per 5 seconds.
        time.sleep(max(0.0, self.last_connect + 5.2 - time.monotonic()))
        type(self).last_connect = time.monotonic()
        with self.daemon.connect(timeout=60) as c:
            reply = c.request({"type": "ConnectWireGuard", "config": config}, self.daemon.token())
        self.assertTrue(reply["success"], reply)
        self.addCleanup(self.daemon.request, "Disconnect")
        if kill_switch:
            ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.server_ip,
                                      "server_port": 51820, "tunnel_interface": "corvale0"})
            self.assertEqual(ks, {"success": True})

    def guest_send(self, addr, port=9):
        self.guest.run("python3", "-c", "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                       f".sendto(b'x', ('{addr}', {port}))")

    def guest_tcp(self, addr, port=9, timeout=3.0):
        """How a TCP connect from the guest ends: 'answered', 'refused' (by anyone) or 'silence',
        and the seconds it took."""
        started = time.monotonic()
        r = self.guest.run("python3", "-c", "import socket, sys; s = socket.socket(); "
                           f"s.settimeout({timeout}); e = s.connect_ex(('{addr}', {port})); "
                           "sys.exit(0 if e == 0 else 1 if e == 111 else 2)", check=False)
        return ["answered", "refused", "silence"][r.returncode], time.monotonic() - started

    def test_1_nothing_forwarded_leaves_while_the_tunnel_dies_and_comes_back(self):
        self.connect()
        kill_and_watch_recovery(self, self.client, self.daemon, self.leaks, "wireguard-go", 15, "WireGuard")
        # Anything else the guest sends outside the tunnel is refused at once, not left to hang.
        outcome, took = self.guest_tcp(self.server_ip, 22)
        self.assertEqual(outcome, "refused")
        self.assertLess(took, 1.0)
        self.daemon.request("Disconnect")
        # The control: without the VPN the guest's packets do show on the server's link.
        self.leaks.verify()

    def test_2_lockdown_without_a_tunnel_forwards_nothing(self):
        self.assertEqual(self.daemon.request({"type": "SetSettings", "lockdown": True})["success"], True)
        self.addCleanup(self.daemon.request, {"type": "SetSettings", "lockdown": False})
        self.guest_send(self.beyond)
        self.guest_send(self.beyond, 53)
        time.sleep(0.3)
        self.assertEqual(self.leaks.packets_outside(), 0)
        self.assertEqual(self.guest_tcp(self.beyond)[0], "refused")
        self.daemon.request({"type": "SetSettings", "lockdown": False})
        self.leaks.verify()

    def test_3_local_network_setting_covers_forwarded_traffic_both_ways(self):
        # The server's link is a private network: the guest's local network.
        listener = self.guest.run("sh", "-c", "python3 -c \"import socket; s = socket.socket(); "
                                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                                  "s.bind(('0.0.0.0', 80)); s.listen(8); import time; time.sleep(60)\" "
                                  "> /dev/null 2>&1 & echo $!").stdout.strip()
        self.addCleanup(self.guest.run, "kill", listener, check=False)
        client_ip = self.server_ip.rsplit(".", 1)[0] + ".1"

        def published():
            r = self.server.run("python3", "-c", "import socket, sys; s = socket.socket(); s.settimeout(2); "
                                f"sys.exit(s.connect_ex(('{client_ip}', 8080)))", check=False)
            return r.returncode == 0

        wait_until(published, 5, "the published port to answer")
        self.connect()
        self.assertTrue(published(), "a published port stops answering the local network")
        self.assertEqual(self.guest_tcp(self.server_ip, 22)[0], "refused")  # answered by the server

        blocked = self.daemon.request({"type": "SetSettings", "allow_lan": False})
        self.addCleanup(self.daemon.request, {"type": "SetSettings", "allow_lan": True})
        self.assertEqual(blocked["settings"]["allow_lan"], False, blocked)
        self.assertTrue(self.daemon.request("GetStatus")["status"]["lan_blocked"])
        self.assertFalse(published())
        outcome, took = self.guest_tcp(self.server_ip, 22)
        self.assertEqual(outcome, "refused")  # by the kill switch now, at once
        self.assertLess(took, 1.0)
        self.assertIn("reject", self.client.nft_table("corvale_ks"))
        self.daemon.request({"type": "SetSettings", "allow_lan": True})
        self.assertTrue(published())


class Ipv6ThroughTheTunnel(unittest.TestCase):
    """A dual-stack uplink and a WireGuard server with an IPv6 tunnel address: IPv6 goes through a
    tunnel that carries it and nowhere else, and is refused at once when the tunnel has none."""

    @classmethod
    def setUpClass(cls):
        cls.client, cls.server, n = client_and_server(cls)
        cls.server_ip = f"10.204.{n}.2"
        cls.client.link_to(cls.server, "cv-up", f"10.204.{n}.1/24", "cv-srv", f"{cls.server_ip}/24")
        cls.client.run("ip", "-6", "addr", "add", f"2001:db8:{n}::1/64", "dev", "cv-up", "nodad")
        cls.server.run("ip", "-6", "addr", "add", f"2001:db8:{n}::2/64", "dev", "cv-srv", "nodad")
        cls.client.run("ip", "-6", "route", "add", "default", "via", f"2001:db8:{n}::2")
        # A host beyond the server, and a counter of its packets that arrive outside the tunnel.
        cls.beyond6 = "2001:db8:ffff::77"
        cls.server.run("ip", "-6", "addr", "add", f"{cls.beyond6}/128", "dev", "lo")
        cls.server.run("nft", "add table ip6 leak6; add chain ip6 leak6 pre { type filter hook prerouting "
                       f"priority -300; }}; add rule ip6 leak6 pre iifname \"cv-srv\" ip6 daddr {cls.beyond6} counter")
        cls.daemon = Daemon(cls.client)
        cls.addClassCleanup(cls.daemon.close)
        # A server without IPv6 in the tunnel; the second test replaces it by one with IPv6.
        cls.v4_config, _ = wireguard_server(cls.server, cls.daemon.root / "cvs0.conf", cls.server_ip)
        cls.daemon.start()
        cls.last_connect = 0.0

    def connect(self, config):
        time.sleep(max(0.0, self.last_connect + 5.2 - time.monotonic()))
        type(self).last_connect = time.monotonic()
        with self.daemon.connect(timeout=60) as c:
            reply = c.request({"type": "ConnectWireGuard", "config": config}, self.daemon.token())
        self.assertTrue(reply["success"], reply)
        self.addCleanup(self.daemon.request, "Disconnect")
        ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.server_ip,
                                  "server_port": 51820, "tunnel_interface": "corvale0"})
        self.assertEqual(ks, {"success": True})

    def outside(self):
        listing = self.server.run("nft", "list", "table", "ip6", "leak6").stdout
        return int(listing.split("counter packets ")[1].split()[0])

    def tcp6(self, addr, port=9):
        """The errno of a TCP connect over IPv6 from the client (0: connected), and the seconds it
        took."""
        started = time.monotonic()
        r = self.client.run("python3", "-c", "import socket, sys; s = socket.socket(socket.AF_INET6); "
                            f"s.settimeout(3); sys.exit(s.connect_ex(('{addr}', {port})))", check=False)
        return r.returncode, time.monotonic() - started

    def test_1_ipv6_is_refused_at_once_without_it(self):
        self.connect(self.v4_config)
        before = self.outside()
        # Refused here at once (nothing reaches the server), so programs fall back to IPv4.
        outcome, took = self.tcp6(self.beyond6)
        self.assertIn(outcome, (errno.ECONNREFUSED, errno.EACCES, errno.EPERM))
        self.assertLess(took, 0.5)
        self.assertEqual(self.outside(), before)
        self.daemon.request("Disconnect")
        # The control: without the VPN the same connect reaches the server's link.
        self.assertEqual(self.tcp6(self.beyond6)[0], errno.ECONNREFUSED)
        self.assertGreater(self.outside(), before)

    def test_2_ipv6_passes_through_a_tunnel_that_carries_it(self):
        # The same server again, now with IPv6 inside the tunnel.
        self.server.run("ip", "link", "del", "cvs0")
        config, _ = wireguard_server(self.server, self.daemon.root / "cvs6.conf", self.server_ip, net6="fd66::")
        self.connect(config)
        before = self.outside()
        self.assertEqual(self.tcp6(self.beyond6)[0], errno.ECONNREFUSED)  # the server's own answer
        self.assertIn('oifname "corvale0" accept', self.client.nft_table("corvale_v6"))
        self.assertEqual(self.outside(), before)

if __name__ == "__main__":
    unittest.main()
