"""`corvale connect` with the proxy kinds and OpenVPN, end to end: the built client fetches the
catalog and share links / OpenVPN file from the local backend and drives the built daemon, which
runs real peers in the server namespace (v2ray as a VLESS server, ss-server, an openvpn server with
TLS). The daemon finds the xray and sing-box stand-ins next to its executable."""

import base64
import json
import os
import secrets
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

from corvale_e2e import (CliAssertions, make_pki, openvpn_client_config, openvpn_server_config, require_root,
                         start_servers, start_world, wait_until)

HERE = Path(__file__).resolve().parent
UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
SS_METHOD = "chacha20-ietf-poly1305"
PORTS = {"vless": 8443, "ss": 8388, "http": 8080, "ovpn": 1194}
SPLIT_MARK = "meta mark 0x5a4d5354 accept"
# An address outside the private ranges the kill switch lets through, on the server's loopback.
OUTSIDE = "192.0.2.10"



class CliTunnelsTest(CliAssertions, unittest.TestCase):
    daemon_sandbox = False  # confined as the packaged unit confines it

    @classmethod
    def setUpClass(cls):
        require_root()
        for tool in ("v2ray", "ss-server", "openvpn", "curl"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        cls.ss_password = secrets.token_hex(12)
        cls.pki = Path(tempfile.mkdtemp(prefix="corvale-pki-"))
        cls.addClassCleanup(shutil.rmtree, cls.pki, True)
        make_pki(cls.pki)
        cls.page = f"corvale road page {secrets.token_hex(8)}\n"
        cls.world = start_world(cls, cls.backend_state,
                                daemon_beside=(HERE / "standins" / "xray", HERE / "standins" / "sing-box"),
                                daemon_sandbox=cls.daemon_sandbox)
        cls.start_servers()
        cls.last_connect = 0.0

    @classmethod
    def backend_state(cls, world):
        ip = world.server_ip
        ss_user = base64.urlsafe_b64encode(f"{SS_METHOD}:{cls.ss_password}".encode()).decode().rstrip("=")
        ovpn = openvpn_client_config(cls.pki, ip, PORTS["ovpn"])
        return {
            "accounts": {"user@example.com": {"password": "pass", "code": None,
                                              "account": {"email": "user@example.com"},
                                              "subscription": {"premium": True, "expiration": "2031-01-01"}}},
            "servers": [
                {"id": "nl-ams-1", "country": "Netherlands", "city": "Amsterdam", "ip": ip,
                 "premium": False, "xray": True},
                # Premium: its link comes the signed-in way, under another path segment.
                {"id": "nl-rtm-1", "country": "Netherlands", "city": "Rotterdam", "ip": ip,
                 "premium": False, "xray": True},
                {"id": "se-sto-1", "country": "Sweden", "city": "Stockholm", "ip": ip,
                 "premium": True, "shadowsocks": True},
                {"id": "at-vie-1", "country": "Austria", "city": "Vienna", "ip": ip,
                 "premium": False, "ovpn": True},
            ],
            "configs": {
                "xray/nl-ams-1": {"vless_url": f"vless://{UUID}@{ip}:{PORTS['vless']}?security=none&type=tcp#ams"},
                "xray/nl-rtm-1": {"vless_url": f"vless://{UUID}@:{PORTS['vless']}?security=none&type=tcp#rtm"},
                "shadowsocks/se-sto-1": {"ss_url": f"ss://{ss_user}@{ip}:{PORTS['ss']}#sto"},
                "ovpn/at-vie-1": {"ovpn_file": ovpn},
            },
        }

    @classmethod
    def start_servers(cls):
        w = cls.world
        work = w.root / "servers"
        (work / "www").mkdir(parents=True)
        (work / "www" / "page.txt").write_text(cls.page)
        (work / "v2ray.json").write_text(json.dumps({
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": w.server_ip, "port": PORTS["vless"], "protocol": "vless",
                          "settings": {"clients": [{"id": UUID}], "decryption": "none"}}],
            "outbounds": [{"protocol": "freedom"}]}))
        w.server.run("ip", "addr", "add", f"{OUTSIDE}/32", "dev", "lo")
        w.backend.run("ip", "route", "add", OUTSIDE, "via", w.server_ip)
        ovpn_server = openvpn_server_config(cls.pki, w.server_ip, PORTS["ovpn"])
        commands = [
            ["v2ray", "-config", str(work / "v2ray.json")],
            ["ss-server", "-s", w.server_ip, "-p", str(PORTS["ss"]), "-k", cls.ss_password, "-m", SS_METHOD],
            [sys.executable, "-m", "http.server", str(PORTS["http"]), "--bind", "0.0.0.0",
             "--directory", str(work / "www")],
            ["openvpn", "--config", str(ovpn_server)],
        ]
        def listening():
            out = w.server.run("ss", "-Hltnu").stdout
            return all(f":{port} " in out for port in PORTS.values())
        start_servers(cls, w.server, commands, work, listening)

    # --- helpers ---------------------------------------------------------------------------

    def connect_slot(self):
        """The daemon takes one connect per 5 seconds; waits for the next slot."""
        wait = type(self).last_connect + 5.3 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_connect = time.monotonic()

    def logged_in_home(self):
        home = self.world.new_home()
        code, out = self.world.corvale_pty(home, "login", "user@example.com", answers=[("Password: ", "pass")])
        self.assertEqual(code, 0, out)
        return home

    def cli(self, home, *args):
        return self.world.corvale(home, *args)

    def daemon_log(self):
        return self.world.daemon.log()

    def fetch_via_socks(self, host=None):
        return self.world.client.run(
            "curl", "-sS", "--max-time", "8", "--socks5-hostname", "127.0.0.1:10808",
            f"http://{host or self.world.server_ip}:{PORTS['http']}/page.txt", check=False)

    def fetch_direct(self, host, seconds=2):
        return self.world.client.run("curl", "-sS", "--max-time", str(seconds),
                                     f"http://{host}:{PORTS['http']}/page.txt", check=False)

    def disconnect_and_check(self, home):
        w = self.world
        self.assertRun(self.cli(home, "disconnect"), 0, stdout="Disconnected\n")
        self.assertIsNone(w.client.nft_table("corvale_ks"))
        self.assertIsNone(w.client.nft_table("corvale_v6"))
        wait_until(lambda: w.client.run("ip", "link", "show", "corvale-tun", check=False).returncode != 0,
                   5, "corvale-tun to go")
        self.assertRun(self.cli(home, "status"), 0, stdout="Daemon:   running\nTunnel:   Disconnected\n")
        # Routes asked for around the tunnel go with it.
        for ip in (w.server_ip, OUTSIDE, "1.1.1.1", "8.8.8.8"):
            self.assertEqual(w.client.routes(ip), [], ip)

    def status_lines(self, home):
        r = self.cli(home, "status")
        self.assertRun(r, 0)
        return r.stdout.splitlines()

    # --- tests -----------------------------------------------------------------------------

    def test_proxy_kinds_with_kill_switch(self):
        w = self.world
        home = self.logged_in_home()
        cases = [
            # (query, extra words, display name, server, port, app in sing-box's document or None)
            ("amsterdam", ["-p", "xray", "--exclude-apps", "firefox"], "Xray",
             "Netherlands (Amsterdam) [id nl-ams-1, free]", PORTS["vless"], "firefox"),
            ("SE-STO-1", ["--protocol", "SS"], "Shadowsocks", "Sweden (Stockholm) [id se-sto-1, premium]",
             PORTS["ss"], None),
            # A link without a host takes the catalog's address; the user's bypass address stays
            # reachable past the kill switch.
            ("rotterdam", ["-p", "xray", "--only-apps", "curl", "--bypass", OUTSIDE], "Xray",
             "Netherlands (Rotterdam) [id nl-rtm-1, free]", PORTS["vless"], "curl"),
        ]
        for query, words, name, title, port, app in cases:
            with self.subTest(query=query):
                bypass = OUTSIDE in words
                self.connect_slot()
                try:
                    r = self.cli(home, "connect", query, *words, "--killswitch")
                    self.assertRun(r, 0, stdout=f"Connecting to {title} via {name}...\nConnected ✔\n"
                                   + (f"Bypass route kept outside the tunnel: {OUTSIDE}\n" if bypass else "")
                                   + "Kill switch enabled ✔\n")
                    self.assertEqual(self.status_lines(home)[:3],
                                     # the daemon knows both proxy kinds as one
                                     ["Daemon:   running", "Tunnel:   Connected", "Protocol: Xray"])
                    table = w.client.nft_table("corvale_ks")
                    self.assertIsNotNone(table)
                    for rule in ('oifname "corvale-tun" accept', f"ip daddr {w.server_ip} tcp dport {port} accept",
                                 f"ip daddr {w.gateway} accept", "policy drop;"):
                        self.assertIn(rule, table)
                    self.assertEqual(SPLIT_MARK in table, app is not None, table)
                    # The split request reached sing-box's document.
                    singbox = (w.daemon.state_dir / "xray" / "config.json").read_text()
                    for other in ("firefox", "curl"):
                        self.assertEqual(other in singbox, other == app, singbox)
                    # The server's address stays outside the tunnel.
                    self.assertIn(f"{w.server_ip} via {w.gateway} dev cv-up", w.client.routes(w.server_ip))
                    # A real page through the proxy, with the kill switch on.
                    got = self.fetch_via_socks()
                    self.assertEqual(got.stdout, self.page, got.stderr)
                    direct = self.fetch_direct(OUTSIDE)
                    if bypass:
                        self.assertEqual(direct.stdout, self.page, direct.stderr)
                    else:
                        self.assertNotEqual(direct.returncode, 0, "the kill switch lets it past")
                    # The backend stays reachable outside the tunnel and the kill switch.
                    self.assertRun(self.cli(home, "servers"), 0)
                finally:
                    self.disconnect_and_check(home)
                self.assertNotEqual(self.fetch_via_socks().returncode, 0)
                self.assertEqual(self.fetch_direct(OUTSIDE).stdout, self.page)

    def test_openvpn_with_kill_switch(self):
        w = self.world
        home = self.logged_in_home()
        self.connect_slot()
        try:
            r = self.cli(home, "connect", "vienna", "-p", "openvpn", "--killswitch")
            self.assertRun(r, 0, stdout="Connecting to Austria (Vienna) [id at-vie-1, free] via OpenVPN...\n"
                                        "Connected ✔\nKill switch enabled ✔\n")
            lines = self.status_lines(home)
            self.assertEqual(lines[:3], ["Daemon:   running", "Tunnel:   Connected", "Protocol: OpenVpn"])
            # Where the user is connected, and that nothing leaves beside the tunnel.
            self.assertIn("Server:   Austria, Vienna (at-vie-1)", lines)
            self.assertIn("Kill switch: on (nothing leaves outside the tunnel)", lines)
            status = json.loads(self.cli(home, "status", "--json").stdout)
            self.assertEqual(status["server"], {"id": "at-vie-1", "country": "Austria", "city": "Vienna"})
            table = w.client.nft_table("corvale_ks")
            self.assertIsNotNone(table)
            for rule in ('oifname "corvale-tun" accept', f"ip daddr {w.server_ip} udp dport {PORTS['ovpn']} accept"):
                self.assertIn(rule, table)
            self.assertNotIn(SPLIT_MARK, table)
            routes = w.client.routes()
            self.assertTrue(any(line.startswith(f"{w.server_ip} via {w.gateway} ") for line in routes), routes)
            # Public resolvers are not routed around the tunnel: lookups stay inside it.
            for ip in ("1.1.1.1", "8.8.8.8"):
                self.assertFalse(any(line.startswith(f"{ip} ") for line in routes), (ip, routes))
            # A page from the far end of the tunnel, through the kill switch.
            got = self.fetch_direct("10.8.0.1", 8)
            self.assertEqual(got.stdout, self.page, got.stderr)
            self.assertNotEqual(self.fetch_direct(OUTSIDE).returncode, 0, "the kill switch lets it past")
        finally:
            self.disconnect_and_check(home)
        self.assertEqual(self.fetch_direct(OUTSIDE).stdout, self.page)


if __name__ == "__main__":
    unittest.main()
