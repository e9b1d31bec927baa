"""The corvale command end to end: the built client against the local HTTPS backend (under the
production host names), the built daemon, and a real WireGuard server, each in its own namespace."""

import json
import os
import re
import signal
import stat
import subprocess
import termios
import time
import unittest

from corvale_e2e import CliAssertions, program, start_world, wait_until

NOT_LOGGED_IN = "Error: Not logged in — run `corvale login <email>` first\n"
NOT_RUNNING = ("Daemon:   not running\n\n"
               "Start it with: sudo corvale-service --install   (or: sudo systemctl start corvale)\n")
BYPASS = "192.0.2.55"


def row(country, city, protocols, tier, sid, widths=(16, 16, 13)):
    """A line of the servers table; WIDTHS are those of the first three columns, which grow to their
    content."""
    return f"{country:<{widths[0]}} {city:<{widths[1]}} {protocols:<{widths[2]}} {tier:<8} {sid}"


HEADER = row("COUNTRY", "CITY", "PROTOCOLS", "TIER", "ID")


def backend_state(world):
    return {
        "accounts": {
            "free@example.com": {"password": "free-pass", "code": None,
                                 "account": {"email": "free@example.com"},
                                 "subscription": {"premium": False, "expiration": "2031-01-01"}},
            "premium@example.com": {"password": "prem-pass", "code": "424242",
                                    "account": {"email": "premium@example.com"},
                                    "subscription": {"premium": True, "expiration": "2030-06-30",
                                                     "subscription_period": "yearly"}},
        },
        "servers": [
            {"id": "fr-par-2", "country": "France", "city": "Paris", "ip": "198.51.100.20",
             "premium": True, "wg": True, "xray": True},
            {"id": "ch-zrh-1", "country": "Switzerland", "city": "Zürich", "ip": "198.51.100.30",
             "premium": True, "wg": True, "xray": True, "shadowsocks": True, "ovpn": True},
            {"id": "fr-par-1", "country": "France", "city": "Paris", "ip": world.server_ip,
             "premium": False, "wg": True, "ovpn": True},
            {"id": "de-ber-1", "country": "germany", "city": "Berlin", "ip": "198.51.100.40",
             "premium": False, "shadowsocks": True},
            {"id": "ba-sjj-1", "country": "Bosnia Herzegovina X", "city": "Sarajevo", "premium": False},
            {"id": "fr-nce-1", "country": "France", "city": "Nice", "premium": False, "wg": True},
            {"id": "fr-lys-1", "country": "France", "city": "Lyon", "ip": "203.0.113.256", "premium": False,
             "wg": True},
        ],
        "configs": {"wg/fr-par-1": {"conf_file": world.wireguard_client_config()},
                    "wg/fr-nce-1": {"conf_file": world.wireguard_client_config()},
                    "wg/fr-lys-1": {"conf_file": world.wireguard_client_config()},
                    # No ss_url: the Shadowsocks link comes from vless_url.
                    "ss/de-ber-1": {"vless_url": "ss://YWVzLTI1Ni1nY206cGFzcw@198.51.100.40:8388#de"}},
    }


class CliTest(CliAssertions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = start_world(cls, backend_state)

    def connect_slot(self):
        """The daemon takes one connect per 5 seconds; waits for the next slot."""
        wait = getattr(type(self), "last_connect", 0) + 5.3 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_connect = time.monotonic()

    def run_cli(self, home, *args, **kwargs):
        return self.world.corvale(home, *args, **kwargs)

    def login(self, home, email, password, code=None):
        answers = [("Password: ", password)] + ([("2FA code: ", code)] if code else [])
        return self.world.corvale_pty(home, "login", email, answers=answers)

    def test_command_line_surface(self):
        home = self.world.new_home()
        r = self.run_cli(home)
        self.assertRun(r, 2, stdout="")
        self.assertIn("Subcommands:", r.stderr)
        self.assertRun(self.run_cli(home, "-V"), 0, stdout="corvale 0.1.0\n")
        help_text = self.run_cli(home, "help")
        self.assertRun(help_text, 0)
        # Wrapped to 80 columns without a terminal; the texts are all there.
        self.assertLessEqual(max(len(line) for line in help_text.stdout.splitlines()), 80, help_text.stdout)
        for line in ("Log in with email + password (prompts for the password, handles 2FA)",
                     "Connect to a server (matches country, city or id — first match wins)",
                     "Disable the kill switch without touching the tunnel"):
            self.assertIn(line, " ".join(help_text.stdout.split()))
        connect_help = self.run_cli(home, "connect", "--help")
        self.assertRun(connect_help, 0)
        self.assertIn("PROTOCOL=wireguard", connect_help.stdout)
        self.assertIn("--exclude-apps EXCLUDE_APPS", connect_help.stdout)
        for args in (["connect"], ["frobnicate"], ["servers", "--protocol"], ["login"], ["status", "--x"]):
            with self.subTest(args=args):
                r = self.run_cli(home, *args)
                self.assertRun(r, 2, stdout="")
                self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                self.assertIn("\nUsage: corvale", r.stderr)
        # A mistyped command or option is named, quoted, with a guess.
        for args, head in ((["conect", "paris"], "Error: unknown command 'conect'\nDid you mean 'connect'?\n"),
                           (["frobnicate"], "Error: unknown command 'frobnicate'\nUsage: corvale"),
                           (["status", "--jsn"], "Error: unknown option '--jsn' for `corvale status`\n"
                                                 "Did you mean '--json'?\n"),
                           (["lockdown", "maybe"], "Error: 'maybe' is not a valid STATE (on|off)\n"),
                           (["help", "stauts"], "Error: unknown command 'stauts'\nDid you mean 'status'?\n")):
            with self.subTest(args=args):
                r = self.run_cli(home, *args)
                self.assertRun(r, 2, stdout="")
                self.assertTrue(r.stderr.startswith(head), r.stderr)
        # Help is wrapped to the terminal's width (COLUMNS when it is not a terminal).
        for columns in ("60", "100"):
            r = self.run_cli(home, "connect", "--help", env={"COLUMNS": columns})
            self.assertRun(r, 0)
            self.assertLessEqual(max(len(line) for line in r.stdout.splitlines()), int(columns), r.stdout)
        self.assertIn("(e.g. the IP you're SSH'd in FROM", " ".join(r.stdout.split()))

        unknown = "Error: Unknown protocol 'tcp' (wireguard | xray | shadowsocks | openvpn)\n"
        failures = [
            (["servers", "-p", "tcp"], unknown),
            (["connect", "paris", "--protocol", "TCP"], unknown),
            # The daemon follows the names for a full tunnel; both lists: the exclude list wins.
            (["connect", "paris", "-p", "WG", "--only-apps", "vlc"], NOT_LOGGED_IN),
            (["connect", "paris", "-p", "openvpn", "--only-apps", "vlc"], NOT_LOGGED_IN),
            (["connect", "paris", "--exclude-apps", "firefox,steam"], NOT_LOGGED_IN),
            (["connect", "paris", "--exclude-apps", "steam", "--only-apps", "vlc"], NOT_LOGGED_IN),
            (["connect", "paris", "--bypass", "10.1.2"], "Error: --bypass must be an IPv4 address\n"),
            (["connect", "paris", "--bypass", "::1"], "Error: --bypass must be an IPv4 address\n"),
            # Only empty names: no split request, so the command goes on to need a session.
            (["connect", "paris", "--exclude-apps", ","], NOT_LOGGED_IN),
            (["servers"], NOT_LOGGED_IN),
            (["account"], NOT_LOGGED_IN),
            # An empty server and an address that is no e-mail are refused before anything else.
            (["connect", ""], "Error: No server given: name a country (or its code, e.g. de), a city or a "
                              "server id — try `corvale servers`\n"),
            (["connect", "  "], "Error: No server given: name a country (or its code, e.g. de), a city or a "
                                "server id — try `corvale servers`\n"),
            (["login", "not-an-email"], "Error: 'not-an-email' is not an e-mail address (like you@example.com)\n"),
            # Errors stay text on standard error with --json.
            (["servers", "--json", "-p", "tcp"], unknown),
            (["servers", "--json"], NOT_LOGGED_IN),
            (["account", "--json"], NOT_LOGGED_IN),
        ]
        for args, stderr in failures:
            with self.subTest(args=args):
                self.assertRun(self.run_cli(home, *args), 1, stdout="", stderr=stderr)

    def test_without_the_daemon(self):
        # Same network namespace, but a mount namespace whose /run and /var/lib are empty.
        home = self.world.new_home()
        script = 'mount -t tmpfs none /run && mount -t tmpfs none /var/lib && exec "$0" "$@"'

        def run(*args, env=None):
            cmd = self.world.client.cmd("unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                        str(program("corvale")), *args)
            return subprocess.run(cmd, capture_output=True, text=True, timeout=30,
                                  env=self.world.client_env(home, env), start_new_session=True)

        # The socket retries are debug records: nothing but the answer by default.
        self.assertRun(run("status"), 0, stdout=NOT_RUNNING, stderr="")
        self.assertRun(run("status", "--json"), 0, stdout='{"daemon":"not running"}\n', stderr="")
        with_log = run("status", env={"CORVALE_LOG": "debug"})
        for n in range(1, 6):
            self.assertIn(f"Socket connect attempt {n} failed: No such file or directory", with_log.stderr)
        self.assertNotIn("attempt 6", with_log.stderr)
        # One wording in every command that needs the daemon.
        for args in (["connect", "paris"], ["disconnect"], ["killswitch-off"], ["lockdown"]):
            with self.subTest(args=args):
                self.assertRun(run(*args), 1, stdout="",
                               stderr="Error: The Corvale daemon is not running. "
                                      "Start it with: sudo corvale-service --install\n")

    def test_a_daemon_that_does_not_answer(self):
        # A socket that takes connections and never answers: busy or stuck, not "not running".
        home = self.world.new_home()
        listener = ("import socket, time\n"
                    "s = socket.socket(socket.AF_UNIX); s.bind('/run/corvale.sock'); s.listen(16)\n"
                    "held = []\n"
                    "s.settimeout(12)\n"
                    "end = time.monotonic() + 12\n"
                    "while time.monotonic() < end:\n"
                    "    try:\n"
                    "        held.append(s.accept()[0])\n"
                    "    except OSError:\n"
                    "        break\n")
        script = ('mount -t tmpfs none /run && mount -t tmpfs none /var/lib && '
                  'mkdir /var/lib/corvale && echo token > /var/lib/corvale/ipc_token && '
                  '{ python3 -c "$LISTENER" & } && while [ ! -S /run/corvale.sock ]; do sleep 0.05; done && '
                  'exec "$0" "$@"')

        def run(*args):
            cmd = self.world.client.cmd("unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                        str(program("corvale")), *args)
            return subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                                  env=self.world.client_env(home, {"LISTENER": listener}), start_new_session=True)

        started = time.monotonic()
        self.assertRun(run("status"), 0, stderr="",
                       stdout="Daemon:   not answering (busy or stuck for 5 s)\n\n"
                              "It may be bringing a tunnel up: try again in a moment. If it stays so, see: "
                              "journalctl -u corvale\n")
        self.assertLess(time.monotonic() - started, 15)
        self.assertRun(run("status", "--json"), 0, stderr="",
                       stdout='{"daemon":"not answering","waited_seconds":5}\n')
        self.assertRun(run("disconnect"), 1, stdout="",
                       stderr="Error: The Corvale daemon is not answering (busy or stuck for 5 s). Try again in "
                              "a moment; if it stays so, see: journalctl -u corvale\n")

    def test_free_account_login_servers_logout(self):
        w = self.world
        home = w.new_home()
        code, out = self.login(home, "free@example.com", "wrong")
        self.assertEqual(code, 1, out)
        self.assertIn("Error: Authentication error: Invalid email or password\n", out)

        r = self.run_cli(home, "login", "free@example.com")  # no controlling terminal
        self.assertRun(r, 1, stdout="")
        self.assertTrue(r.stderr.startswith("Error: Failed to read password: "), r.stderr)

        # Ctrl+C at the password prompt gives the terminal its echo back.
        lflags = []
        code, out = w.corvale_pty(home, "login", "free@example.com", answers=[("Password: ", "\x03")],
                                  on_exit=lambda fd: lflags.append(termios.tcgetattr(fd)[3]))
        self.assertEqual(code, -signal.SIGINT, out)
        self.assertTrue(lflags[0] & termios.ECHO)

        # For scripts: the password from standard input, never a prompt.
        r = self.run_cli(home, "login", "free@example.com", "--password-stdin", "--json", input="free-pass\n")
        self.assertRun(r, 0, stdout='{"email":"free@example.com","logged_in":true}\n', stderr="")
        self.assertRun(self.run_cli(home, "logout", "--json"), 0, stdout='{"logged_out":true}\n')
        self.assertRun(self.run_cli(home, "login", "free@example.com", "--password-stdin", input="wrong\n"), 1,
                       stdout="", stderr="Error: Authentication error: Invalid email or password\n")

        code, out = self.login(home, "free@example.com", "free-pass")
        self.assertEqual((code, out), (0, "Password: \nLogged in as free@example.com\n"))
        tokens = home / ".config" / "corvale" / "tokens.json"
        self.assertEqual(stat.S_IMODE(tokens.stat().st_mode), 0o600)

        # A free plan shows no expiry even when the backend sends one.
        self.assertRun(self.run_cli(home, "account"), 0, stdout="Email:    free@example.com\nPlan:     Free\n")
        # The columns fit the longest country and the longest protocol list.
        wide = (20, 16, 15)
        table = [row("COUNTRY", "CITY", "PROTOCOLS", "TIER", "ID", wide),
                 row("Bosnia Herzegovina X", "Sarajevo", "", "free", "ba-sjj-1", wide),
                 row("France", "Lyon", "wg", "free", "fr-lys-1", wide),
                 row("France", "Nice", "wg", "free", "fr-nce-1", wide),
                 row("France", "Paris", "wg,xray", "premium", "fr-par-2", wide),
                 row("France", "Paris", "wg,ovpn", "free", "fr-par-1", wide),
                 row("Switzerland", "Zürich", "wg,xray,ss,ovpn", "premium", "ch-zrh-1", wide),
                 row("germany", "Berlin", "ss", "free", "de-ber-1", wide)]
        self.assertRun(self.run_cli(home, "servers"), 0, stdout="\n".join(table) + "\n", stderr="")
        ss = (16, 16, 15)
        self.assertRun(self.run_cli(home, "servers", "--protocol", "SS"), 0,
                       stdout="\n".join([row("COUNTRY", "CITY", "PROTOCOLS", "TIER", "ID", ss),
                                         row("Switzerland", "Zürich", "wg,xray,ss,ovpn", "premium", "ch-zrh-1", ss),
                                         row("germany", "Berlin", "ss", "free", "de-ber-1", ss)]) + "\n")
        # The same listing for scripts: one line, the table's order and filter, the cache's keys.
        r = self.run_cli(home, "servers", "--json")
        self.assertRun(r, 0, stderr="")
        self.assertEqual(r.stdout.count("\n"), 1)
        listed = json.loads(r.stdout)
        self.assertEqual([s["id"] for s in listed], ["ba-sjj-1", "fr-lys-1", "fr-nce-1", "fr-par-2", "fr-par-1",
                                                     "ch-zrh-1", "de-ber-1"])
        self.assertEqual(list(listed[0]), ["id", "country", "city", "ip", "premium", "ovpn", "wg", "xray",
                                           "shadowsocks", "new", "flag", "server_type", "vps_id"])
        self.assertEqual(listed[5]["city"], "Zürich")
        r = self.run_cli(home, "servers", "--json", "--protocol", "ss")
        self.assertEqual([s["id"] for s in json.loads(r.stdout)], ["ch-zrh-1", "de-ber-1"])
        self.assertRun(self.run_cli(home, "account", "--json"), 0,
                       stdout='{"email":"free@example.com","premium":false}\n')
        self.assertRun(self.run_cli(home, "connect", "berlin"), 1, stdout="",
                       stderr="Error: No server matching 'berlin' with protocol WireGuard — try `corvale servers`\n")
        # A country code finds the country, never a substring elsewhere; without the protocol
        # there, the hint says what the country offers.
        self.assertRun(self.run_cli(home, "connect", "de"), 1, stdout="",
                       stderr="Error: No server matching 'de' with protocol WireGuard — try `corvale servers`\n"
                              "Hint: no server in germany offers WireGuard; there: Shadowsocks "
                              "(choose one with --protocol)\n")
        self.assertRun(self.run_cli(home, "connect", "fr", "-p", "ss"), 1, stdout="",
                       stderr="Error: No server matching 'fr' with protocol Shadowsocks — try `corvale servers`\n"
                              "Hint: no server in France offers Shadowsocks; there: OpenVPN, WireGuard, Xray "
                              "(choose one with --protocol)\n")
        # A premium server on a free plan is refused before any configuration is asked for,
        # whether found by an accent-free city name or by id.
        before = len(self.world.backend_control("log"))
        for query in ("zurich", "ZÜRICH", "CH-ZRH-1"):
            with self.subTest(query=query):
                self.assertRun(self.run_cli(home, "connect", query, "-p", "xray"), 1, stdout="",
                               stderr="Error: Switzerland (Zürich) [id ch-zrh-1] needs a Premium plan and this "
                                      "account's plan is Free: choose a free server (`corvale servers` shows "
                                      "the TIER)\n")
        asked = [e["path"] for e in self.world.backend_control("log")[before:]]
        self.assertFalse([p for p in asked if p.startswith("/v2/certificates/mobile/")], asked)
        self.assertIn("/v2/mobile/auth/is-user-premium", asked)

        # A slow backend: on a terminal a spinner shows after a second, and is erased.
        self.world.backend_control("update", {"domains": {"0": {"api_delay": 1.8}}})
        try:
            code, out = self.world.corvale_pty(home, "servers", "-p", "ss")
        finally:
            self.world.backend_control("update", {"domains": {}})
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"^(\r\x1b\[2K. Fetching the server list \d+s)+\r\x1b\[2KCOUNTRY ")
        self.assertTrue(out.endswith("de-ber-1\n"), repr(out))

        # With the backend unreachable the list saved last time is shown, with its age.
        self.world.backend_control("update", {"domains": {"0": {"drop": True}}})
        try:
            r = self.run_cli(home, "servers", "-p", "ss")
        finally:
            self.world.backend_control("update", {"domains": {}})
        self.assertRun(r, 0, stdout="\n".join([row("COUNTRY", "CITY", "PROTOCOLS", "TIER", "ID", ss),
                                               row("Switzerland", "Zürich", "wg,xray,ss,ovpn", "premium",
                                                   "ch-zrh-1", ss),
                                               row("germany", "Berlin", "ss", "free", "de-ber-1", ss)]) + "\n")
        self.assertRegex(r.stderr, r"^Warning: the Corvale backend cannot be reached \(Network error: .+\); "
                                   r"showing the server list saved (\d+ s|\d+ min \d\d s) ago\n$")

        self.assertRun(self.run_cli(home, "logout"), 0, stdout="Logged out\n")
        self.assertFalse(tokens.exists())
        self.assertRun(self.run_cli(home, "logout"), 0, stdout="Logged out\n")
        self.assertRun(self.run_cli(home, "account"), 1, stdout="", stderr=NOT_LOGGED_IN)

    def test_two_factor_and_premium_account(self):
        home = self.world.new_home()
        prompt = "Password: \nTwo-factor authentication is enabled on this account.\n2FA code: "
        code, out = self.login(home, "premium@example.com", "prem-pass", code="111111")
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith(prompt), out)
        self.assertIn("Error: Authentication error: Invalid 2FA code\n", out)
        self.assertNotIn("prem-pass", out)  # no echo

        code, out = self.login(home, "premium@example.com", "prem-pass", code="  424242 ")
        # The code comes from standard input, which echoes; the password did not.
        self.assertEqual((code, out), (0, prompt + "  424242 \nLogged in as premium@example.com\n"))
        self.assertRun(self.run_cli(home, "account"), 0,
                       stdout="Email:    premium@example.com\nPlan:     Premium\nExpires:  2030-06-30\nPeriod:   yearly\n")
        self.assertRun(self.run_cli(home, "account", "--json"), 0,
                       stdout='{"email":"premium@example.com","premium":true,"expires":"2030-06-30",'
                              '"period":"yearly"}\n')

    def test_status_with_a_refused_token(self):
        home = self.world.new_home()
        token_file = self.world.daemon.token_path
        good = token_file.read_text()
        token_file.write_text("not-the-token\n")
        try:
            r = self.run_cli(home, "status")
            j = self.run_cli(home, "status", "--json")
        finally:
            token_file.write_text(good)
        self.assertRun(r, 0, stdout="Daemon:   running\nTunnel:   disconnected\n")
        self.assertRun(j, 0)
        self.assertEqual(json.loads(j.stdout), {"daemon": "running", "state": "disconnected", "protocol": None,
                                                "connected_since": None, "error_message": None})

    def test_connect_wireguard_with_kill_switch_and_bypass(self):
        w = self.world
        home = w.new_home()
        self.assertEqual(self.login(home, "free@example.com", "free-pass")[0], 0)
        self.assertRun(self.run_cli(home, "status"), 0, stdout="Daemon:   running\nTunnel:   Disconnected\n")
        self.connect_slot()
        try:
            r = self.run_cli(home, "connect", "PARIS", "--killswitch", "--bypass", BYPASS)
            # No terminal: the output is exactly the text, with no progress display.
            self.assertRun(r, 0, stdout="Connecting to France (Paris) [id fr-par-1, free] via WireGuard...\n"
                                        "Also matching: France (Paris) [id fr-par-2, premium] — connect by id "
                                        "to choose one\n"
                                        "Connected ✔\n"
                                        f"Bypass route kept outside the tunnel: {BYPASS}\n"
                                        "Kill switch enabled ✔\n", stderr="")
            routes = w.client.routes()
            for ip in (BYPASS, w.server_ip):
                self.assertTrue(any(line.startswith(f"{ip} via {w.gateway} ") for line in routes), (ip, routes))
            # Public resolvers are not routed around the tunnel: lookups stay inside it.
            for ip in ("1.1.1.1", "8.8.8.8"):
                self.assertFalse(any(line.startswith(f"{ip} ") for line in routes), (ip, routes))
            table = w.client.nft_table("corvale_ks")
            self.assertIsNotNone(table)
            for rule in ('oifname "corvale0" accept', f"ip daddr {w.server_ip} udp dport 51820 accept",
                         f"ip daddr {w.gateway} accept", f"ip daddr {BYPASS} accept", "policy drop;"):
                self.assertIn(rule, table)

            # Traffic through the tunnel shows up in the counters.
            w.client.run("python3", "-c", "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                         "[s.sendto(b'x' * 200, (sys.argv[1], 9)) for _ in range(10)]", f"{w.tunnel_net}.1")
            r = self.run_cli(home, "status")
            self.assertRun(r, 0)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[:3], ["Daemon:   running", "Tunnel:   Connected", "Protocol: WireGuard"])
            self.assertRegex(lines[3], r"^Since:    \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
            self.assertRegex(lines[4], r"^Traffic:  ↓ \d+(\.\d)? (B|KB)  ↑ \d+(\.\d)? (B|KB)$")
            # After the lines above: where, then the start in local time and the uptime.
            self.assertEqual(lines[5], "Server:   France, Paris (fr-par-1)")
            self.assertRegex(lines[6], r"^Uptime:   \d+ (s|min \d\d s) \(since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+\)$")
            r = self.run_cli(home, "status", "--json")
            self.assertRun(r, 0, stderr="")
            status = json.loads(r.stdout)
            self.assertEqual((status["daemon"], status["state"], status["protocol"], status["error_message"]),
                             ("running", "connected", "wireguard", None))
            self.assertRegex(status["connected_since"], r"^\d{4}-\d\d-\d\dT")
            self.assertIsInstance(status["bytes_in"], int)
            self.assertIsInstance(status["bytes_out"], int)
            self.assertIsInstance(status["uptime_seconds"], int)

            # The backend stays reachable outside the tunnel and the kill switch.
            self.assertRun(self.run_cli(home, "servers", "-p", "wg"), 0)
        finally:
            r = self.run_cli(home, "disconnect")
        self.assertRun(r, 0, stdout="Disconnected\n")
        self.assertIsNone(w.client.nft_table("corvale_ks"))
        self.assertIsNone(w.client.nft_table("corvale_v6"))
        self.assertNotEqual(w.client.run("ip", "link", "show", "corvale0", check=False).returncode, 0)
        self.assertFalse([line for line in w.client.routes() if line.startswith(BYPASS)])
        self.assertRun(self.run_cli(home, "status"), 0, stdout="Daemon:   running\nTunnel:   Disconnected\n")
        # Neither needs a session or a tunnel; with nothing up, disconnect says so.
        self.assertRun(self.run_cli(home, "disconnect"), 0, stdout="Disconnected\nNo tunnel was up.\n")
        self.assertRun(self.run_cli(home, "disconnect", "--json"), 0,
                       stdout='{"disconnected":true,"tunnel_was_up":false,"lockdown_blocking":false}\n')
        self.assertRun(self.run_cli(home, "killswitch-off"), 0,
                       stdout="Kill switch disabled\nNo kill switch was on.\n")
        self.assertRun(self.run_cli(home, "killswitch-off", "--json"), 0, stdout='{"kill_switch":false}\n')

    def test_kill_switch_comes_from_the_configuration_not_the_catalog(self):
        # The daemon reads the server from the tunnel configuration: a catalog entry without an
        # address, or with one that is no address, changes nothing.
        w = self.world
        home = w.new_home()
        self.assertEqual(self.login(home, "free@example.com", "free-pass")[0], 0)
        try:
            for query, server, city in (("fr-nce-1", "fr-nce-1", "Nice"), ("lyon", "fr-lys-1", "Lyon")):
                self.connect_slot()
                r = self.run_cli(home, "connect", query, "--killswitch")
                self.assertRun(r, 0, stdout=f"Connecting to France ({city}) [id {server}, free] via WireGuard...\n"
                                            "Connected ✔\nKill switch enabled ✔\n", stderr="")
                table = w.client.nft_table("corvale_ks")
                self.assertIn(f"ip daddr {w.server_ip} udp dport 51820 accept", table)
                self.assertNotIn("203.0.113.256", table)
                self.assertIn("Kill switch: on (nothing leaves outside the tunnel)",
                              self.run_cli(home, "status").stdout)
        finally:
            self.assertRun(self.run_cli(home, "disconnect"), 0, stdout="Disconnected\n")
        self.assertIsNone(w.client.nft_table("corvale_ks"))

    def test_interrupted_connect_keeps_the_kill_switch_it_asked_for(self):
        # One request: the daemon finishes or undoes the whole connect whatever the client does.
        w = self.world
        home = w.new_home()
        self.assertEqual(self.login(home, "free@example.com", "free-pass")[0], 0)
        self.connect_slot()
        marks = w.daemon.log().count("Kill switch enabled")
        proc = subprocess.Popen(w.client_cmd("connect", "paris", "--killswitch"), env=w.client_env(home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_until(lambda: w.daemon.log().count("Kill switch enabled") > marks, 20, "the kill switch")
            os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C while the tunnel comes up
            proc.wait(timeout=20)
            wait_until(lambda: w.daemon.request("GetStatus")["status"]["state"] not in ("connecting",), 20,
                       "the connect to end")
            status = w.daemon.request("GetStatus")["status"]
            self.assertEqual(status["state"], "connected", status)
            self.assertTrue(status.get("kill_switch"), status)
            self.assertIn(f"ip daddr {w.server_ip} udp dport 51820 accept", w.client.nft_table("corvale_ks"))
        finally:
            if proc.poll() is None:
                proc.kill()
            self.assertRun(self.run_cli(home, "disconnect"), 0)

    def test_connect_on_a_terminal_shows_progress(self):
        w = self.world
        home = w.new_home()
        self.assertEqual(self.login(home, "free@example.com", "free-pass")[0], 0)
        self.connect_slot()
        try:
            # By country code: the free server with an address comes first, the others are named.
            code, out = w.corvale_pty(home, "connect", "FR")
            self.assertEqual(code, 0, out)
            # Finding the server may take over a second on a busy machine: its spinner is erased.
            out = re.sub(r"^(\r\x1b\[2K. Finding the server \d+s)+\r\x1b\[2K", "", out)
            head = ("Connecting to France (Paris) [id fr-par-1, free] via WireGuard...\n"
                    "Also matching: France (Lyon) [id fr-lys-1, free], France (Paris) [id fr-par-2, premium], "
                    "France (Nice) [id fr-nce-1, free] — connect by id to choose one\n")
            self.assertTrue(out.startswith(head), repr(out))
            self.assertTrue(out.endswith("\r\x1b[2KConnected ✔\n"), repr(out))
            # One line redrawn in place while the daemon brings the tunnel up, then erased.
            progress = out[len(head):-len("Connected ✔\n")]
            self.assertNotIn("\n", progress)
            self.assertRegex(progress, r"^\r\x1b\[2K⠋ Waiting for the tunnel 0s(\r\x1b\[2K. Waiting for the tunnel \d+s)*"
                                       r"\r\x1b\[2K$")
        finally:
            self.assertRun(self.run_cli(home, "disconnect"), 0, stdout="Disconnected\n")

    def test_no_default_gateway(self):
        w = self.world
        home = w.new_home()
        self.assertEqual(self.login(home, "free@example.com", "free-pass")[0], 0)
        # The VPN server stays reachable through a plain route; only the default route goes.
        w.client.run("ip", "route", "add", w.server_ip.rsplit(".", 1)[0] + ".0/24", "via", w.gateway)
        w.client.run("ip", "route", "del", "default")
        self.connect_slot()
        try:
            r = self.run_cli(home, "connect", "fr-par-1", "--bypass", BYPASS)
            self.assertRun(r, 0, stdout="Connecting to France (Paris) [id fr-par-1, free] via WireGuard...\n"
                                        "Connected ✔\n"
                                        "Bypass route skipped: default gateway not found\n")
            self.assertFalse([line for line in w.client.routes() if line.startswith(BYPASS)])
        finally:
            self.assertRun(self.run_cli(home, "disconnect"), 0, stdout="Disconnected\n")
            w.client.run("ip", "route", "add", "default", "via", w.gateway)
            w.client.run("ip", "route", "del", w.server_ip.rsplit(".", 1)[0] + ".0/24", check=False)

    def test_shadowsocks_split_tunnel_request_refused_by_the_daemon(self):
        w = self.world
        home = w.new_home()
        self.assertEqual(self.login(home, "free@example.com", "free-pass")[0], 0)
        self.connect_slot()
        log_start = len(w.daemon.log())
        try:
            r = self.run_cli(home, "connect", "berlin", "-p", "ss", "--exclude-apps", "firefox,steam",
                             "--exclude-apps", "vlc", "--only-apps", "curl", env={"CORVALE_LOG": "info"})
            self.assertEqual(r.stdout, "Connecting to germany (Berlin) [id de-ber-1, free] via Shadowsocks...\n")
            self.assertIn("Split tunneling Exclude with 3 app(s)", r.stderr)
            self.assertIn("Default gateway: Some(\"%s\"), API IPs to bypass: [\"%s\"]" % (w.gateway, w.gateway),
                          r.stderr)
            # The daemon has no Xray-core here: its refusal is the command's error.
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertRegex(r.stderr.splitlines()[-1], r"^Error: VPN error: .+")
            # The proxy server was routed around the tunnel first (the daemon drops the routes again
            # with the failed tunnel); no resolver routes for a proxy kind.
            log = w.daemon.log()[log_start:]
            self.assertIn("Added bypass route for 198.51.100.40", log)
            self.assertNotIn("Added bypass route for 1.1.1.1", log)
            status = self.run_cli(home, "status").stdout.splitlines()
            self.assertEqual(status[:2], ["Daemon:   running", "Tunnel:   Error"])
            self.assertTrue(status[-1].startswith("Error:    "), status)
        finally:
            self.assertRun(self.run_cli(home, "disconnect"), 0, stdout="Disconnected\n")


if __name__ == "__main__":
    unittest.main()
