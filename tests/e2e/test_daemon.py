"""corvale-service end to end: the built daemon in its own network and mount namespace,
driven over its socket, with nftables and routes inspected for real."""

import json
import os
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from corvale_e2e import MAX_MESSAGE, Client, Daemon, NetNs, class_namespace, start_daemon, wait_until

OK = b'{"success":true}'
AUTH_FAILED = b'{"success":false,"error":"Authentication failed"}'
STATUS_IDLE = (b'{"success":true,"status":{"state":"disconnected","protocol":null,'
               b'"connected_since":null,"error_message":null}}')
FAKE_TOOLS = Path(__file__).resolve().parents[2] / "service" / "tests" / "fake-tools"
VARIANTS = ["ConnectWireGuard", "ConnectOpenVpn", "ConnectXray", "Disconnect", "GetStatus", "AddBypassRoute",
            "AddBypassRoutes", "RemoveBypassRoute", "EnableKillSwitch", "DisableKillSwitch", "Ping"]


def kill_switch(server_ip="203.0.113.5", port=51820, iface="corvale0", **extra):
    return dict(type="EnableKillSwitch", server_ip=server_ip, server_port=port, tunnel_interface=iface, **extra)


def kill_switch_listing(iface, ip, port, bypass=(), mark=False):
    """Table corvale_ks as `nft list` prints it (nft sorts set elements, and leaves out the IPv6
    match that its IPv6 rejects imply)."""
    local = ["ip daddr { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 } accept",
             "ip daddr { 224.0.0.0/4, 255.255.255.255 } accept",
             "ip6 daddr { fc00::/7, fe80::/10, ff02::/16 } accept"]
    lookups = ["udp dport { 53, 853 } drop", "tcp dport { 53, 853 } drop"]
    rules = ['oifname "lo" accept', "ct direction reply ct mark 0x5a4d5346 accept", f'oifname "{iface}" accept',
             f"ip daddr {ip} tcp dport {port} accept", f"ip daddr {ip} udp dport {port} accept"]
    if mark:
        rules.append("meta mark 0x5a4d5354 accept")
    rules += lookups
    rules += [f"ip daddr {b} accept" for b in bypass]
    rules += local
    rules += ["icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept",
              "udp sport 68 udp dport 67 accept",
              "udp sport 67 udp dport 68 accept",
              "udp sport 546 udp dport 547 accept",
              "udp sport 547 udp dport 546 accept",
              "meta l4proto tcp reject with tcp reset",
              "reject with icmpv6 admin-prohibited"]
    forward = [f'oifname "{iface}" accept', f'iifname "{iface}" ct state established,related accept',
               *lookups, *local, "ct mark set 0x5a4d5346", "meta l4proto tcp reject with tcp reset",
               "reject with icmpx admin-prohibited"]
    lines = ["table inet corvale_ks {", "\tchain output {",
             "\t\ttype filter hook output priority filter; policy drop;"]
    lines += ["\t\t" + r for r in rules]
    lines += ["\t}", "", "\tchain forward {", "\t\ttype filter hook forward priority filter; policy drop;"]
    lines += ["\t\t" + r for r in forward]
    lines += ["\t}", "}"]
    return "\n".join(lines) + "\n"


def log_index(log, text, start=0):
    i = log.find(text, start)
    if i < 0:
        raise AssertionError(f"{text!r} not in the daemon log:\n{log}")
    return i


def add_gateway(case, ns):
    """A second namespace on a veth link to NS; returns its address, a gateway for NS."""
    peer = NetNs()
    case.addClassCleanup(peer.close)
    ns.link_to(peer, "cv-gw", f"10.200.{ns.index}.1/24", "cv-up", f"10.200.{ns.index}.2/24")
    return f"10.200.{ns.index}.2"


class ProtocolTest(unittest.TestCase):
    """Framing, decoding, version and token checks on one daemon that never connects a tunnel."""

    @classmethod
    def setUpClass(cls):
        cls.ns, cls.daemon = start_daemon(cls)

    def setUp(self):
        self.token = self.daemon.token()

    def raw(self, client, body):
        client.send(Client.frame(body))
        return client.recv_raw()

    def test_status_right_after_start(self):
        with self.daemon.connect() as c:
            self.assertEqual(self.raw(c, Client.body("GetStatus", self.token)), STATUS_IDLE)

    def test_ping_needs_no_token(self):
        with self.daemon.connect() as c:
            for token in (None, "", "not-the-token"):
                with self.subTest(token=token):
                    self.assertEqual(self.raw(c, Client.body("Ping", token)), OK)

    def test_refusals_without_the_right_token(self):
        before = self.daemon.log().count("Rejected unauthenticated IPC request")
        last = "0" if self.token[-1] != "0" else "1"
        wrong = [None, "", self.token[:-1] + last, self.token + "0", self.token[:-1]]
        with self.daemon.connect() as c:
            for token in wrong:
                with self.subTest(token=token):
                    self.assertEqual(self.raw(c, Client.body("GetStatus", token)), AUTH_FAILED)
            # A refused command does nothing: the kill switch stays off.
            self.assertEqual(self.raw(c, Client.body(kill_switch(), "bad")), AUTH_FAILED)
        self.assertIsNone(self.ns.nft_table("corvale_ks"))
        self.daemon.wait_log("Rejected unauthenticated IPC request", before + len(wrong) + 1)
        self.assertEqual(self.daemon.log().count("Rejected unauthenticated IPC request"), before + len(wrong) + 1)

    def test_version_mismatch(self):
        expected = b'{"success":false,"error":"Protocol version mismatch: got 2, expected 1"}'
        with self.daemon.connect() as c:
            for command in ("GetStatus", "Ping", kill_switch()):
                with self.subTest(command=command):
                    self.assertEqual(self.raw(c, Client.body(command, self.token, version=2)), expected)
            self.assertEqual(self.raw(c, Client.body("GetStatus", self.token, version=0)),
                             b'{"success":false,"error":"Protocol version mismatch: got 0, expected 1"}')
            # The version is checked before the token.
            self.assertEqual(self.raw(c, Client.body("GetStatus", "wrong", version=2)), expected)
        self.assertIsNone(self.ns.nft_table("corvale_ks"))

    def test_idle_and_half_frame_clients_do_not_delay_others(self):
        frame = Client.frame(Client.body("GetStatus", self.token))
        with self.daemon.connect() as idle, self.daemon.connect() as half:
            half.send(frame[:7])
            time.sleep(0.2)  # both are being served (and waited on) by now

            def status(_):
                began = time.monotonic()
                with self.daemon.connect(timeout=10) as c:
                    c.send(frame)
                    return c.recv_raw(), time.monotonic() - began

            began = time.monotonic()
            with ThreadPoolExecutor(max_workers=20) as pool:
                answers = list(pool.map(status, range(20)))
            self.assertLess(time.monotonic() - began, 2)
            for reply, took in answers:
                self.assertEqual(reply, STATUS_IDLE)
                self.assertLess(took, 2)
            # The two stay connected, waiting for their own deadline.
            half.send(frame[7:])
            self.assertEqual(half.recv_raw(), STATUS_IDLE)
            self.assertEqual(self.raw(idle, Client.body("Ping")), OK)

    def test_two_frames_in_one_write_answered_in_order(self):
        with self.daemon.connect() as c:
            c.send(Client.frame(Client.body("Ping")) + Client.frame(Client.body("GetStatus", self.token)))
            self.assertEqual(c.recv_raw(), OK)
            self.assertEqual(c.recv_raw(), STATUS_IDLE)

    def test_frame_split_across_writes(self):
        frame = Client.frame(Client.body("GetStatus", self.token))
        with self.daemon.connect() as c:
            for piece in (frame[:2], frame[2:5], frame[5:-1], frame[-1:]):
                c.send(piece)
                time.sleep(0.05)
            self.assertEqual(c.recv_raw(), STATUS_IDLE)

    def test_white_space_key_order_and_unknown_keys(self):
        body = (' \n{ "command" : { "extra" : [1, {"a": null}], "type" : "GetStatus" } ,\t"token" : "%s" ,'
                ' "version" : 1 , "future" : {} }\r\n\t ' % self.token)
        with self.daemon.connect() as c:
            self.assertEqual(self.raw(c, body), STATUS_IDLE)

    def test_client_gone_before_its_reply(self):
        # Disconnect takes a moment; the reply then goes to a closed socket.
        ended = self.daemon.log().count("Socket connection ended: ")
        with self.daemon.connect() as c:
            c.send(Client.frame(Client.body("Disconnect", self.token)))
        self.daemon.wait_log("Socket connection ended: ", ended + 1)
        self.assertIn("VPN disconnected", self.daemon.log())
        self.assertEqual(self.daemon.request("GetStatus")["status"]["state"], "disconnected")

    def test_largest_body_is_answered(self):
        body = Client.body("Ping").encode()
        body = body[:-1] + b" " * (MAX_MESSAGE - 4 - len(body)) + b"}"
        self.assertEqual(len(body), 1048572)
        with self.daemon.connect(timeout=20) as c:
            self.assertEqual(self.raw(c, body), OK)
            self.assertEqual(self.raw(c, Client.body("Ping")), OK)

    def test_frame_beyond_the_buffer_cap_drops_the_client(self):
        for length in (1048573, 1048576):
            with self.subTest(length=length):
                before = self.daemon.log().count("Socket buffer exceeded 1 MB, disconnecting client")
                body = Client.body("Ping").encode()
                body = body[:-1] + b" " * (length - len(body)) + b"}"
                with self.daemon.connect(timeout=20) as c:
                    try:
                        c.send(Client.frame(body))
                    except OSError:
                        pass  # the daemon may close while we are still writing
                    self.assertTrue(c.closed_by_peer(), "connection should be dropped without a reply")
                self.daemon.wait_log("Socket connection ended: Buffer overflow: message too large", before + 1)
                self.assertEqual(self.daemon.log().count("Socket buffer exceeded 1 MB, disconnecting client"),
                                 before + 1)
                self.assertEqual(self.daemon.request("Ping", token=None), {"success": True})

    def test_announced_length_too_large_answered_at_once(self):
        with self.daemon.connect() as c:
            c.send(struct.pack("<I", MAX_MESSAGE + 1))  # header only: no body follows
            self.assertEqual(
                c.recv_raw(),
                b'{"success":false,"error":"Invalid message: Message too large: 1048577 bytes (max 1048576)"}')
            self.assertEqual(self.raw(c, Client.body("GetStatus", self.token)), STATUS_IDLE)
        self.assertIn("Failed to decode message: Message too large: 1048577 bytes (max 1048576)", self.daemon.log())

    def test_malformed_bodies_answered_and_connection_kept(self):
        t = self.token
        at = r" at line 1 column \d+$"
        cases = [  # name, body, pattern the reason must match (None: any reason)
            ("not json", "not json", at),
            ("trailing data", '{"version":1,"command":{"type":"Ping"}} x', at),
            ("truncated", '{"version":1,"command":{"type":"Ping"}', at),
            ("missing port", json.dumps({"version": 1, "token": t, "command": {
                "type": "EnableKillSwitch", "server_ip": "203.0.113.5", "tunnel_interface": "corvale0"}}),
             "missing field `server_port`"),
            ("duplicate version", '{"version":1,"version":1,"command":{"type":"Ping"}}', "duplicate field `version`"),
            ("duplicate in command", '{"version":1,"command":{"type":"Ping","type":"Ping"}}',
             "duplicate field `type`"),
            ("missing type", '{"version":1,"command":{}}', "missing field `type`"),
            ("missing command", '{"version":1}', "missing field `command`"),
            ("token null", '{"version":1,"token":null,"command":{"type":"Ping"}}', None),
            ("version negative", '{"version":-1,"command":{"type":"Ping"}}', None),
            ("port too big", json.dumps({"version": 1, "token": t, "command": kill_switch(port=65536)}), None),
            ("not an object", "[1]", None),
        ]
        with self.daemon.connect() as c:
            for name, body, reason in cases:
                with self.subTest(name):
                    reply = json.loads(self.raw(c, body))
                    self.assertEqual(list(reply), ["success", "error"])
                    self.assertFalse(reply["success"])
                    self.assertTrue(reply["error"].startswith("Invalid message: "), reply["error"])
                    self.assertGreater(len(reply["error"]), len("Invalid message: "))
                    if reason:
                        self.assertRegex(reply["error"], reason)
                    self.assertIn("Failed to decode message: " + reply["error"][len("Invalid message: "):],
                                  self.daemon.log())
                    self.assertEqual(self.raw(c, Client.body("Ping")), OK)
        self.assertIsNone(self.ns.nft_table("corvale_ks"))

    def test_unknown_type_names_it_and_lists_variants(self):
        with self.daemon.connect() as c:
            reply = json.loads(self.raw(c, Client.body({"type": "Reboot"}, self.token)))
        self.assertFalse(reply["success"])
        self.assertIn("Reboot", reply["error"])
        for name in VARIANTS:
            self.assertIn(name, reply["error"])

    def test_bad_frame_discards_what_came_with_it(self):
        with self.daemon.connect() as c:
            c.send(Client.frame("{oops") + Client.frame(Client.body("Ping")))
            self.assertTrue(json.loads(c.recv_raw())["error"].startswith("Invalid message: "))
            # The Ping sent behind the bad frame got no reply: the next reply belongs to this request.
            self.assertEqual(self.raw(c, Client.body("GetStatus", self.token)), STATUS_IDLE)

    def test_optional_kill_switch_fields_default(self):
        body = Client.body({"type": "EnableKillSwitch", "server_ip": "203.0.113.5", "server_port": 443,
                            "tunnel_interface": "tun0"}, self.token)
        try:
            with self.daemon.connect() as c:
                self.assertEqual(self.raw(c, body), OK)
            self.assertEqual(self.ns.nft_table("corvale_ks"), kill_switch_listing("tun0", "203.0.113.5", 443))
        finally:
            self.daemon.request({"type": "DisableKillSwitch"})
        self.assertIsNone(self.ns.nft_table("corvale_ks"))


class KillSwitchTest(unittest.TestCase):
    """EnableKillSwitch / DisableKillSwitch against real nftables in the namespace."""

    @classmethod
    def setUpClass(cls):
        cls.ns, cls.daemon = start_daemon(cls)

    def tearDown(self):
        self.daemon.request({"type": "DisableKillSwitch"})

    def test_enable_replace_disable(self):
        d = self.daemon
        reply = d.request(kill_switch(bypass_ips=["10.1.1.1", "bad", "198.51.100.2", "::1"]))
        self.assertEqual(reply, {"success": True})
        self.assertEqual(self.ns.nft_table("corvale_ks"),
                         kill_switch_listing("corvale0", "203.0.113.5", 51820, ["10.1.1.1", "198.51.100.2"]))
        self.assertIn("Kill switch enabled (nftables): server 203.0.113.5:51820, tunnel corvale0, 2 bypass IPs, "
                      "split mark false", d.log())

        # Enabling again replaces the table; a split-tunnel request without a sing-box tunnel is ignored.
        reply = d.request(kill_switch("198.51.100.9", 443, "corvale-tun", allow_split_tunnel=True))
        self.assertEqual(reply, {"success": True})
        self.assertEqual(self.ns.nft_table("corvale_ks"), kill_switch_listing("corvale-tun", "198.51.100.9", 443))
        self.assertIn("Kill switch: split tunnel permit requested without an active sing-box tunnel, ignoring",
                      d.log())
        self.assertIn("Kill switch enabled (nftables): server 198.51.100.9:443, tunnel corvale-tun, 0 bypass IPs, "
                      "split mark false", d.log())

        disabled = d.log().count("Kill switch disabled")
        self.assertEqual(d.request({"type": "DisableKillSwitch"}), {"success": True})
        self.assertIsNone(self.ns.nft_table("corvale_ks"))
        d.wait_log("Kill switch disabled", disabled + 1)
        self.assertEqual(d.log().count("Kill switch disabled"), disabled + 1)
        # Off already: still success, nothing more logged.
        self.assertEqual(d.request({"type": "DisableKillSwitch"}), {"success": True})
        self.assertEqual(d.log().count("Kill switch disabled"), disabled + 1)

    def test_bad_input_refused_and_changes_nothing(self):
        d = self.daemon
        self.assertEqual(d.request(kill_switch()), {"success": True})
        installed = self.ns.nft_table("corvale_ks")
        cases = [
            (kill_switch(iface=""), "Invalid tunnel interface name: "),
            (kill_switch(iface="a" * 16), "Invalid tunnel interface name: " + "a" * 16),
            (kill_switch(iface="tun 0"), "Invalid tunnel interface name: tun 0"),
            (kill_switch(iface='x" accept'), 'Invalid tunnel interface name: x" accept'),
            (kill_switch(iface="tün0"), "Invalid tunnel interface name: tün0"),
            (kill_switch(server_ip="vpn.example.com"), "Invalid server IP address"),
            (kill_switch(server_ip="2001:db8::1"), "Invalid server IP address"),
            (kill_switch(server_ip="203.0.113.256"), "Invalid server IP address"),
            (kill_switch(server_ip=" 203.0.113.5"), "Invalid server IP address"),
        ]
        for command, error in cases:
            with self.subTest(command=command):
                self.assertEqual(d.request(command), {"success": False, "error": error})
                self.assertEqual(self.ns.nft_table("corvale_ks"), installed)
        # The longest allowed name passes.
        self.assertEqual(d.request(kill_switch(iface="a-b_C" + "9" * 10)), {"success": True})
        self.assertEqual(self.ns.nft_table("corvale_ks"),
                         kill_switch_listing("a-b_C" + "9" * 10, "203.0.113.5", 51820))


class DaemonWithGateway(unittest.TestCase):
    """One daemon in its own namespace, with a gateway next to it."""

    @classmethod
    def setUpClass(cls):
        cls.ns, cls.daemon = start_daemon(cls)
        cls.gw = add_gateway(cls, cls.ns)


class RoutesTest(DaemonWithGateway):
    """Bypass routes through a gateway on a dummy interface in the namespace."""

    def tearDown(self):
        self.daemon.request("Disconnect")

    def route(self, ip):
        return self.ns.routes(f"{ip}/32")

    def test_add_then_remove(self):
        d = self.daemon
        self.assertEqual(d.request({"type": "AddBypassRoute", "ip": "198.51.100.7", "gateway": self.gw}),
                         {"success": True})
        self.assertEqual(self.route("198.51.100.7"), [f"198.51.100.7 via {self.gw} dev cv-gw"])
        self.assertIn("Added bypass route for 198.51.100.7", d.log())
        # Adding again re-points the same route and keeps one entry: one remove suffices.
        self.assertEqual(d.request({"type": "AddBypassRoute", "ip": "198.51.100.7", "gateway": self.gw}),
                         {"success": True})
        self.assertEqual(d.request({"type": "RemoveBypassRoute", "ip": "198.51.100.7"}), {"success": True})
        self.assertEqual(self.route("198.51.100.7"), [])
        self.assertIn("Removed bypass route for 198.51.100.7", d.log())
        self.assertEqual(d.request({"type": "RemoveBypassRoute", "ip": "198.51.100.7"}),
                         {"success": False, "error": "Route 198.51.100.7 was not added by Corvale"})

    def test_add_many_tries_every_entry(self):
        d = self.daemon
        reply = d.request({"type": "AddBypassRoutes", "ips": ["198.51.100.11", "bad", "198.51.100.13", "::1"],
                           "gateway": self.gw})
        self.assertEqual(reply, {"success": False, "error": "Invalid IP address: bad; Invalid IP address: ::1"})
        self.assertEqual(self.route("198.51.100.11"), [f"198.51.100.11 via {self.gw} dev cv-gw"])
        self.assertEqual(self.route("198.51.100.13"), [f"198.51.100.13 via {self.gw} dev cv-gw"])
        self.assertEqual(d.request({"type": "AddBypassRoutes", "ips": [], "gateway": self.gw}), {"success": True})
        self.assertEqual(d.request({"type": "AddBypassRoutes", "ips": ["198.51.100.14"], "gateway": self.gw}),
                         {"success": True})
        self.assertEqual(len(self.route("198.51.100.14")), 1)

    def test_refusals_run_nothing(self):
        d = self.daemon
        cases = [
            ({"type": "AddBypassRoute", "ip": "10.0.0.256", "gateway": self.gw}, "Invalid IP address: 10.0.0.256"),
            ({"type": "AddBypassRoute", "ip": "10.0.0.1 ", "gateway": self.gw}, "Invalid IP address: 10.0.0.1 "),
            ({"type": "AddBypassRoute", "ip": "10.0.0.0/8", "gateway": self.gw}, "Invalid IP address: 10.0.0.0/8"),
            ({"type": "AddBypassRoute", "ip": "10.0.0.1", "gateway": "fe80::1"}, "Invalid gateway address: fe80::1"),
            ({"type": "AddBypassRoute", "ip": "10.0.0.1", "gateway": "dev lo"}, "Invalid gateway address: dev lo"),
            ({"type": "RemoveBypassRoute", "ip": "::1"}, "Invalid IP address: ::1"),
        ]
        before = self.ns.routes()
        for command, error in cases:
            with self.subTest(command=command):
                self.assertEqual(d.request(command), {"success": False, "error": error})
        self.assertEqual(self.ns.routes(), before)

    def test_ip_failure_is_reported(self):
        # 192.0.2.1 is not on any link of the namespace, so ip refuses it as a gateway.
        reply = self.daemon.request({"type": "AddBypassRoute", "ip": "198.51.100.21", "gateway": "192.0.2.1"})
        self.assertFalse(reply["success"])
        self.assertRegex(reply["error"], r"^route add failed: \S")
        self.assertEqual(self.route("198.51.100.21"), [])
        # Not in the list either.
        self.assertEqual(self.daemon.request({"type": "RemoveBypassRoute", "ip": "198.51.100.21"}),
                         {"success": False, "error": "Route 198.51.100.21 was not added by Corvale"})

    def test_routes_not_added_by_the_daemon_are_left_alone(self):
        self.ns.run("ip", "route", "add", "198.51.100.50/32", "via", self.gw)
        try:
            self.assertEqual(self.daemon.request({"type": "RemoveBypassRoute", "ip": "198.51.100.50"}),
                             {"success": False, "error": "Route 198.51.100.50 was not added by Corvale"})
            self.daemon.request("Disconnect")
            self.assertEqual(len(self.route("198.51.100.50")), 1)
        finally:
            self.ns.run("ip", "route", "del", "198.51.100.50/32", check=False)

    def test_disconnect_removes_every_added_route(self):
        d = self.daemon
        ips = ["198.51.100.31", "198.51.100.32", "198.51.100.33"]
        self.assertEqual(d.request({"type": "AddBypassRoute", "ip": ips[0], "gateway": self.gw}), {"success": True})
        self.assertEqual(d.request({"type": "AddBypassRoutes", "ips": ips[1:], "gateway": self.gw}),
                         {"success": True})
        self.assertEqual(d.request({"type": "RemoveBypassRoute", "ip": ips[1]}), {"success": True})
        reply = d.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        for ip in ips:
            self.assertEqual(self.route(ip), [], ip)
        log = d.log()
        first = log_index(log, f"Cleaned up bypass route for {ips[0]}")
        self.assertLess(first, log_index(log, f"Cleaned up bypass route for {ips[2]}"))
        self.assertNotIn(f"Cleaned up bypass route for {ips[1]}", log)


class ConnectFailureTest(unittest.TestCase):
    """Until the tunnel drivers exist every connect fails; the state machine around it is real."""

    @classmethod
    def setUpClass(cls):
        cls.ns = class_namespace(cls)

    def fresh_daemon(self):
        daemon = Daemon(self.ns)
        self.addCleanup(daemon.close)
        return daemon.start()

    def test_failed_connect_then_status_then_disconnect(self):
        d = self.fresh_daemon()
        config = "[Interface]\nPrivateKey = x\nPostUp = id\n\n[Peer]\nEndpoint = 203.0.113.9:51820\n"
        with d.connect() as c:
            c.send(Client.frame(Client.body({"type": "ConnectWireGuard", "config": config}, d.token())))
            self.assertEqual(c.recv_raw(),
                             b'{"success":false,"error":"WireGuard config contains forbidden directive: \'PostUp\'"}')
            c.send(Client.frame(Client.body("GetStatus", d.token())))
            failed_status = (b'{"success":true,"status":{"state":"error","protocol":"wireguard",'
                             b'"connected_since":null,"error_message":"WireGuard config contains forbidden '
                             b'directive: \'PostUp\'"}}')
            self.assertEqual(c.recv_raw(), failed_status)
        self.assertIn("VPN error: WireGuard config contains forbidden directive: 'PostUp'", d.log())

        # A second connect right away is rate-limited and changes nothing.
        reply = d.request({"type": "ConnectOpenVpn", "config": "client\n"})
        self.assertFalse(reply["success"])
        self.assertRegex(reply["error"], r"^Rate limited: wait [45]s before connecting again$")
        with d.connect() as c:
            c.send(Client.frame(Client.body("GetStatus", d.token())))
            self.assertEqual(c.recv_raw(), failed_status)

        # The failed connect's endpoint port stays until the next disconnect and wins over the client's.
        self.assertEqual(d.request(kill_switch("203.0.113.9", 443)), {"success": True})
        self.assertEqual(self.ns.nft_table("corvale_ks"), kill_switch_listing("corvale0", "203.0.113.9", 51820))
        self.assertIn("Kill switch: using endpoint port 51820 from the active config (client sent 443)", d.log())

        with d.connect() as c:
            c.send(Client.frame(Client.body("Disconnect", d.token())))
            self.assertEqual(c.recv_raw(), STATUS_IDLE)
        self.assertIsNone(self.ns.nft_table("corvale_ks"))
        self.assertIn("VPN disconnected", d.log())
        # After the disconnect the client's port is used again.
        self.assertEqual(d.request(kill_switch("203.0.113.9", 443)), {"success": True})
        self.assertEqual(self.ns.nft_table("corvale_ks"), kill_switch_listing("corvale0", "203.0.113.9", 443))
        self.assertEqual(d.request("Disconnect")["status"]["state"], "disconnected")

    def test_each_kind_reports_its_own_failure(self):
        cases = [
            ({"type": "ConnectOpenVpn", "config": "client\nremote 203.0.113.9 1194\nup /bin/sh\n"}, "openvpn",
             "OpenVPN config contains forbidden directive: 'up'"),
            # An empty document is refused before anything starts; its exact text is the driver's.
            ({"type": "ConnectXray", "config_json": "{}", "xray_config_json": "{}"}, "xray", None),
        ]
        for command, protocol, error in cases:
            with self.subTest(protocol):
                d = self.fresh_daemon()
                # A cancel file that is already there is cleared by the connect's own disconnect.
                (d.state_dir / "cancel").write_text("")
                reply = d.request(command)
                self.assertFalse(reply["success"])
                error = error or reply["error"]
                self.assertEqual(reply, {"success": False, "error": error})
                self.assertFalse((d.state_dir / "cancel").exists())
                self.assertEqual(d.request("GetStatus")["status"],
                                 {"state": "error", "protocol": protocol, "connected_since": None,
                                  "error_message": error})
                d.stop()


class ShutdownTest(unittest.TestCase):
    """Signals stop the daemon in order and take the kill switch, routes and socket with it."""

    @classmethod
    def setUpClass(cls):
        cls.ns = class_namespace(cls)
        cls.gw = add_gateway(cls, cls.ns)

    def test_signals(self):
        cases = [
            (signal.SIGTERM, False, "SIGTERM received, shutting down...", "Socket server shutting down"),
            (signal.SIGTERM, True, "SIGTERM received, shutting down...",
             "Socket server shutting down after client disconnect"),
            (signal.SIGINT, False, "Ctrl+C received, shutting down...", "Socket server shutting down"),
        ]
        daemon = Daemon(self.ns)
        self.addCleanup(daemon.close)
        tokens = []
        for sig, with_client, received, server_stop in cases:
            with self.subTest(signal=sig.name, idle_client=with_client):
                daemon.start()
                tokens.append(daemon.token())
                self.assertEqual(daemon.request(kill_switch()), {"success": True})
                self.assertEqual(daemon.request({"type": "AddBypassRoute", "ip": "198.51.100.70",
                                                 "gateway": self.gw}), {"success": True})
                self.assertIsNotNone(self.ns.nft_table("corvale_ks"))
                client = daemon.connect() if with_client else None
                if client:
                    self.assertEqual(client.request("Ping"), {"success": True})
                self.assertEqual(daemon.stop(sig), 0)
                if client:
                    self.assertTrue(client.closed_by_peer())
                    client.close()
                log = daemon.log()
                order = [log_index(log, received), log_index(log, server_stop + "\n"),
                         log_index(log, "Kill switch disabled"), log_index(log, "Service stopped cleanly")]
                self.assertEqual(order, sorted(order))
                self.assertFalse(os.path.lexists(daemon.socket_path))
                self.assertIsNone(self.ns.nft_table("corvale_ks"))
                self.assertEqual(self.ns.routes("198.51.100.70/32"), [])
        # Every start draws a fresh token.
        self.assertEqual(len(set(tokens)), len(tokens))

    def test_command_in_flight_is_answered_before_stopping(self):
        daemon = Daemon(self.ns)
        self.addCleanup(daemon.close)
        daemon.start()
        with daemon.connect() as c:
            c.send(Client.frame(Client.body("Disconnect", daemon.token())))
            time.sleep(0.1)  # the teardown pauses for a moment; the signal lands inside it
            daemon.proc.send_signal(signal.SIGTERM)
            self.assertEqual(c.recv_raw(), STATUS_IDLE)
            self.assertTrue(c.closed_by_peer())
        self.assertEqual(daemon.stop(), 0)
        log = daemon.log()
        self.assertLess(log_index(log, "SIGTERM received, shutting down..."),
                        log_index(log, "Socket server shutting down after client disconnect"))
        self.assertIn("Service stopped cleanly", log)

    def test_bind_failure_stops_cleanly(self):
        daemon = Daemon(self.ns)
        self.addCleanup(daemon.close)
        (daemon.socket_path / "in-the-way").mkdir(parents=True)  # a non-empty directory cannot be removed
        daemon.start(ready=None)
        self.assertEqual(daemon.proc.wait(10), 0)
        log = daemon.log()
        self.assertLess(log_index(log, "Failed to bind /run/corvale.sock: "), log_index(log, "Service stopped cleanly"))
        self.assertNotIn("Socket server listening", log)

    def test_old_token_refused_after_restart(self):
        daemon = Daemon(self.ns)
        self.addCleanup(daemon.close)
        daemon.start()
        old = daemon.token()
        self.assertEqual(daemon.stop(), 0)
        daemon.start()
        self.assertNotEqual(daemon.token(), old)
        self.assertEqual(daemon.request("GetStatus", token=old),
                         {"success": False, "error": "Authentication failed"})
        self.assertEqual(daemon.request("GetStatus")["status"]["state"], "disconnected")


class SingleInstanceTest(DaemonWithGateway):
    """A second corvale-service started while one runs leaves everything of the first alone."""

    def test_second_instance_exits_and_changes_nothing(self):
        d = self.daemon
        self.assertEqual(d.request(kill_switch()), {"success": True})
        self.addCleanup(d.request, "Disconnect")
        self.assertEqual(d.request({"type": "AddBypassRoute", "ip": "198.51.100.90", "gateway": self.gw}),
                         {"success": True})
        token, table, routes = d.token(), self.ns.nft_table("corvale_ks"), self.ns.routes()
        pid = d.proc.pid
        lock = d.run_dir / "corvale.lock"
        self.assertEqual(lock.read_text(), f"{pid}\n")
        self.assertEqual(stat.S_IMODE(lock.stat().st_mode), 0o600)

        for args in ((), ("--console",)):
            with self.subTest(args=args):
                r = d.run_again(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"corvale-service is already running (pid {pid})\n")
                self.assertEqual(r.stdout, "")
        # An argument it does not know is refused before anything is looked at.
        r = d.run_again("--anything")
        self.assertEqual(r.returncode, 2)
        self.assertNotIn("already running", r.stderr)
        self.assertEqual(d.token(), token)
        self.assertEqual(lock.read_text(), f"{pid}\n")
        self.assertEqual(self.ns.nft_table("corvale_ks"), table)
        self.assertEqual(self.ns.routes(), routes)
        self.assertTrue(stat.S_ISSOCK(os.stat(d.socket_path).st_mode))
        self.assertEqual(d.request("GetStatus", token=token)["status"]["state"], "disconnected")

    def test_install_and_uninstall_still_work(self):
        # The unit directory is a scratch tmpfs and systemctl a stand-in: only the lock is under test.
        d = self.daemon
        token = d.token()
        setup = f"mount -t tmpfs tmpfs /etc/systemd/system && export PATH={shlex.quote(str(FAKE_TOOLS))}:$PATH && "
        r = d.run_again("--install", setup=setup)
        self.assertEqual((r.returncode, r.stdout),
                         (0, "Corvale service installed and started (systemd: corvale.service)\n"), r.stderr)
        r = d.run_again("--uninstall", setup=setup)
        self.assertEqual((r.returncode, r.stdout), (0, "Corvale service uninstalled\n"), r.stderr)
        self.assertEqual(d.token(), token)
        self.assertEqual(d.request("Ping", token=None), {"success": True})


class CrashRecoveryTest(unittest.TestCase):
    """Bypass routes of a daemon killed outright are removed by the next start, unless changed since."""

    @classmethod
    def setUpClass(cls):
        cls.ns = class_namespace(cls)
        cls.gw = add_gateway(cls, cls.ns)
        # Any address on the link will do as a gateway for ip.
        cls.other_gw = cls.gw.rsplit(".", 1)[0] + ".3"

    def test_routes_of_a_killed_daemon_removed_at_next_start(self):
        d = Daemon(self.ns)
        self.addCleanup(d.close)
        ips = ["198.51.100.81", "198.51.100.82", "198.51.100.83", "198.51.100.84"]
        for ip in ips:
            self.addCleanup(self.ns.run, "ip", "route", "del", f"{ip}/32", check=False)
        d.start()
        self.assertEqual(d.request({"type": "AddBypassRoutes", "ips": ips[:3], "gateway": self.gw}),
                         {"success": True})
        self.assertEqual(d.request({"type": "AddBypassRoute", "ip": ips[3], "gateway": self.gw}), {"success": True})
        record = d.state_dir / "routes"
        self.assertEqual(record.read_text(), "".join(f"{ip} {self.gw}\n" for ip in ips))
        self.assertEqual(stat.S_IMODE(record.stat().st_mode), 0o600)

        d.stop(signal.SIGKILL)
        # Changed by hand after the crash: re-pointed, deleted, and replaced by someone's own.
        self.ns.run("ip", "route", "replace", f"{ips[1]}/32", "via", self.other_gw)
        self.ns.run("ip", "route", "del", f"{ips[2]}/32")
        self.ns.run("ip", "route", "del", f"{ips[3]}/32")
        self.ns.run("ip", "route", "add", f"{ips[3]}/32", "via", self.gw, "metric", "7")
        self.assertEqual(self.ns.routes(f"{ips[0]}/32"), [f"{ips[0]} via {self.gw} dev cv-gw"])

        d.start()
        self.assertEqual(self.ns.routes(f"{ips[0]}/32"), [])
        self.assertEqual(self.ns.routes(f"{ips[1]}/32"), [f"{ips[1]} via {self.other_gw} dev cv-gw"])
        self.assertEqual(self.ns.routes(f"{ips[3]}/32"), [f"{ips[3]} via {self.gw} dev cv-gw metric 7"])
        self.assertFalse(record.exists())
        log = d.log()
        self.assertIn(f"Cleaned up bypass route for {ips[0]}", log)
        for ip in ips[1:]:
            self.assertIn(f"Left route for {ip} alone: it no longer goes through {self.gw}", log)
        self.assertLess(log_index(log, f"Cleaned up bypass route for {ips[0]}"), log_index(log, "Stale cleanup done"))

        # The new run records afresh, and an orderly stop takes routes and record with it.
        self.assertEqual(d.request({"type": "AddBypassRoute", "ip": ips[0], "gateway": self.gw}), {"success": True})
        self.assertEqual(record.read_text(), f"{ips[0]} {self.gw}\n")
        self.assertEqual(d.stop(), 0)
        self.assertEqual(self.ns.routes(f"{ips[0]}/32"), [])
        self.assertFalse(record.exists())


class StartupCleanupTest(unittest.TestCase):
    """What a crashed run left behind is cleaned up at start; what is not ours stays."""

    @classmethod
    def setUpClass(cls):
        cls.orphans = {}
        cls.ns, cls.daemon = start_daemon(cls, prepare=cls.leave_debris)

    @classmethod
    def spawn(cls, name, argv):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        cls.orphans[name] = proc
        cls.addClassCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    @classmethod
    def leave_debris(cls, ns, daemon):
        state = daemon.state_dir
        for sub in ("openvpn", "xray", "wireguard"):
            (state / sub).mkdir(parents=True)
        state.chmod(0o755)
        token = state / "ipc_token"
        token.write_text("stale")
        token.chmod(0o600)
        daemon.socket_path.write_text("left by a killed daemon")

        # A program that really is named openvpn, and one that is not xray.
        fake = daemon.root / "bin" / "openvpn"
        fake.parent.mkdir()
        shutil.copy("/bin/sleep", fake)
        openvpn = cls.spawn("openvpn", [str(fake), "300"])
        (state / "openvpn" / "openvpn.pid").write_text(f"{openvpn.pid}\n")
        other = cls.spawn("not-xray", ["sleep", "300"])
        (state / "xray" / "xray.pid").write_text(str(other.pid))
        (state / "xray" / "singbox.pid").write_text("-1")
        wait_until(lambda: os.path.exists(f"/proc/{openvpn.pid}/exe") and
                   os.readlink(f"/proc/{openvpn.pid}/exe") == str(fake), 5, "the fake openvpn to start")

        for name in ("corvale.log", "old.run.log", ".log", "notes.logs", "log"):
            (state / name).write_text("x")
        (state / "xray" / "xray.log").write_text("kept")
        # A crashed WireGuard run: the start-up takes the interface down but keeps the file.
        (state / "wireguard" / "corvale0.conf").write_text("[Interface]\nPrivateKey = x\n")

        for table in ("corvale_ks", "corvale_v6", "keepme"):
            ns.run("nft", "add", "table", "inet", table)

    def test_stale_socket_file_replaced(self):
        mode = os.stat(self.daemon.socket_path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o666)
        self.assertEqual(self.daemon.request("Ping", token=None), {"success": True})

    def test_leftover_tables_removed_others_kept(self):
        self.assertIsNone(self.ns.nft_table("corvale_ks"))
        self.assertIsNone(self.ns.nft_table("corvale_v6"))
        self.assertIsNotNone(self.ns.nft_table("keepme"))

    def test_orphaned_processes(self):
        openvpn, other = self.orphans["openvpn"], self.orphans["not-xray"]
        self.assertEqual(openvpn.wait(5), -signal.SIGKILL)
        self.assertIn(f"Killing orphaned OpenVPN process PID {openvpn.pid}", self.daemon.log())
        self.assertIsNone(other.poll(), "a process that is not xray must not be killed")
        self.assertNotIn("Killing orphaned xray-core process", self.daemon.log())
        self.assertNotIn("Killing orphaned sing-box process", self.daemon.log())
        for pid_file in ("openvpn/openvpn.pid", "xray/xray.pid", "xray/singbox.pid"):
            self.assertFalse((self.daemon.state_dir / pid_file).exists(), pid_file)

    def test_old_logs_removed_state_files_kept(self):
        names = sorted(p.name for p in self.daemon.state_dir.iterdir() if p.is_file())
        self.assertEqual(names, [".log", "ipc_token", "log", "notes.logs"])
        self.assertEqual((self.daemon.state_dir / "xray" / "xray.log").read_text(), "kept")
        self.assertTrue((self.daemon.state_dir / "wireguard" / "corvale0.conf").exists())

    def test_token_file_and_modes(self):
        d = self.daemon
        self.assertRegex(d.token_path.read_text(), r"\A[0-9a-f]{32}\Z")
        self.assertEqual(stat.S_IMODE(d.token_path.stat().st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(d.state_dir.stat().st_mode), 0o711)
        for sub in ("wireguard", "openvpn", "xray"):
            self.assertTrue((d.state_dir / sub).is_dir())
        self.assertEqual(d.request("GetStatus")["status"]["state"], "disconnected")

    def test_console_banner_and_start_order(self):
        self.assertEqual((self.daemon.root / "stdout-1").read_text(),
                         "Corvale Service running in console mode (Ctrl+C to stop)\n")
        log = self.daemon.log()
        order = [log_index(log, "IPC token written to /var/lib/corvale/ipc_token"),
                 log_index(log, "Cleaning up stale VPN state..."), log_index(log, "Stale cleanup done"),
                 log_index(log, "Socket server listening on /run/corvale.sock")]
        self.assertEqual(order, sorted(order))


if __name__ == "__main__":
    unittest.main()
