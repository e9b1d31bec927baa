"""Lockdown and auto-connect end to end: the built client and daemon against the local backend and
a real WireGuard server, with the backend and server outside the private ranges so that lockdown's
block shows. Traffic is probed with TCP attempts from the client namespace."""

import json
import os
import shutil
import signal
import tempfile
import time
import unittest
from pathlib import Path

from corvale_e2e import require_root, start_world, wait_until

BLOCKED_LINE = "Blocked: lockdown is on (corvale lockdown off to allow traffic without the VPN)"


def backend_state(world):
    return {
        "accounts": {"user@example.com": {"password": "pass", "code": None,
                                          "account": {"email": "user@example.com"},
                                          "subscription": {"premium": False}}},
        "servers": [{"id": "fr-par-1", "country": "France", "city": "Paris", "ip": world.server_ip,
                     "premium": False, "wg": True}],
        "configs": {"wg/fr-par-1": {"conf_file": world.wireguard_client_config()}},
    }


class LockdownTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        if not shutil.which("wireguard-go") and not Path("/sys/module/wireguard").exists():
            raise unittest.SkipTest("neither wireguard-go nor the kernel module")
        cls.world = start_world(cls, backend_state, nets=("198.18", "198.19"))
        cls.last_connect = 0.0
        # A port that answers on the server, outside the tunnel, to tell blocked from open.
        w = cls.world
        cls.probe_ip = w.server_ip

    # --- helpers ---------------------------------------------------------------------------

    def reachable(self):
        """A TCP attempt to the server's address outside the tunnel; a refusal is an answer."""
        r = self.world.client.run(
            "python3", "-c", "import socket, sys; s = socket.socket(); s.settimeout(1.5); "
            f"sys.exit(0 if s.connect_ex(('{self.probe_ip}', 9)) in (0, 111) else 1)", check=False)
        return r.returncode == 0

    def cli(self, home, *args):
        return self.world.corvale(home, *args)

    def assertRun(self, result, code=0, stdout=None):
        detail = f"\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}\ndaemon:\n{self.world.daemon.log()[-3000:]}"
        self.assertEqual(result.returncode, code, detail)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout, detail)
        return result

    def login(self, home):
        code, out = self.world.corvale_pty(home, "login", "user@example.com", answers=[("Password: ", "pass")])
        self.assertEqual(code, 0, out)
        self.assertIn("Logged in as user@example.com", out)

    def connect_slot(self):
        wait = type(self).last_connect + 5.3 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_connect = time.monotonic()

    def restart_daemon(self):
        d = self.world.daemon
        self.assertEqual(d.stop(), 0, d.log())
        d.start()

    def table(self):
        return self.world.client.nft_table("corvale_ks")

    def status(self, home):
        return self.assertRun(self.cli(home, "status")).stdout.splitlines()

    # --- tests -----------------------------------------------------------------------------

    def test_auto_connect_comes_back_after_a_clean_stop(self):
        w = self.world
        home = w.new_home()
        self.login(home)
        self.assertRun(self.cli(home, "autoconnect"), stdout="Auto-connect: off\n")
        self.assertRun(self.cli(home, "autoconnect", "on"),
                       stdout="Auto-connect on: the daemon connects to the last server when it starts\n")
        try:
            self.connect_slot()
            self.assertRun(self.cli(home, "connect", "paris", "--killswitch"))
            self.assertIn("Tunnel:   Connected", self.status(home))
            self.assertEqual(w.daemon.stop(), 0)
            self.assertIsNone(self.table(), "a clean stop without lockdown lifts the kill switch")
            w.daemon.start()
            # Protection first, then the tunnel, through the recovery path.
            self.assertIsNotNone(self.table())
            self.assertIn("Kill switch enabled (nftables)", w.daemon.log())
            wait_until(lambda: "Tunnel:   Connected" in self.status(home), 30, "the tunnel to come back")
            self.assertRun(self.cli(home, "autoconnect"), stdout="Auto-connect: on\n")
        finally:
            self.cli(home, "disconnect")
            self.assertRun(self.cli(home, "autoconnect", "off"), stdout="Auto-connect off\n")
        self.assertEqual(self.status(home), ["Daemon:   running", "Tunnel:   Disconnected"])
        # A stop and start with auto-connect off stays disconnected.
        self.restart_daemon()
        time.sleep(1.5)
        self.assertEqual(self.status(home), ["Daemon:   running", "Tunnel:   Disconnected"])

    def test_lockdown_blocks_whenever_the_tunnel_is_down_and_never_strands(self):
        w = self.world
        home = w.new_home()
        self.assertTrue(self.reachable(), "the probe must answer before lockdown")

        r = self.assertRun(self.cli(home, "lockdown", "on"))
        self.assertEqual(r.stdout, "Lockdown on: traffic is blocked whenever the VPN is not connected "
                                   "(corvale lockdown off to allow traffic without the VPN)\n")
        self.assertIn("Warning: you are not logged in", r.stderr)
        self.assertFalse(self.reachable())
        self.assertEqual(self.status(home)[-1], BLOCKED_LINE)
        doc = json.loads(self.assertRun(self.cli(home, "status", "--json")).stdout)
        self.assertIs(doc["lockdown_blocking"], True)
        self.assertRun(self.cli(home, "lockdown"), stdout="Lockdown: on\n")
        settings = w.daemon.state_dir / "settings"
        self.assertEqual(settings.stat().st_mode & 0o777, 0o600)
        self.assertIn(w.gateway, json.loads(settings.read_text())["api_addresses"])

        # The backend stays reachable: login and the catalog work through the block.
        self.login(home)
        self.assertIn("fr-par-1", self.assertRun(self.cli(home, "servers")).stdout)
        self.assertFalse(self.reachable())

        # A daemon restart, and the time no daemon runs, stay blocked.
        self.assertEqual(w.daemon.stop(), 0)
        self.assertIsNotNone(self.table())
        self.assertFalse(self.reachable())
        w.daemon.start()
        self.assertFalse(self.reachable())
        self.assertEqual(self.status(home)[-1], BLOCKED_LINE)

        # Before the daemon starts at boot: the early step alone puts the block in place.
        self.assertEqual(w.daemon.stop(), 0)
        w.client.run("nft", "delete", "table", "inet", "corvale_ks")
        self.assertTrue(self.reachable())
        r = w.daemon.run_again("--apply-lockdown")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(self.reachable())
        self.assertIn(f"ip daddr {w.gateway} tcp dport 443 accept", self.table())
        w.daemon.start()

        # Connecting goes through; the kill switch takes over; a disconnect falls back to the block.
        self.connect_slot()
        self.assertRun(self.cli(home, "connect", "paris", "--killswitch"))
        lines = self.status(home)
        self.assertIn("Tunnel:   Connected", lines)
        self.assertNotIn(BLOCKED_LINE, lines)
        self.assertIn("Kill switch enabled (nftables)", w.daemon.log())
        self.assertNotIn("tcp dport 443", self.table())
        self.assertRun(self.cli(home, "disconnect"),
                       stdout="Disconnected\nTraffic stays blocked: lockdown is on (corvale lockdown off to "
                              "allow traffic without the VPN)\n")
        self.assertFalse(self.reachable())
        self.assertEqual(self.status(home)[-1], BLOCKED_LINE)

        # Uninstalling takes the block away (a stand-in systemctl; the unit path is private).
        self.assertEqual(w.daemon.stop(), 0)
        fake = Path(tempfile.mkdtemp(prefix="fake-bin-", dir=w.root))
        (fake / "systemctl").write_text("#!/bin/sh\nexit 0\n")
        (fake / "systemctl").chmod(0o755)
        r = w.daemon.run_again("--uninstall", setup="mount -t tmpfs none /etc/systemd/system && ",
                               env={"PATH": f"{fake}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(self.table())
        self.assertTrue(self.reachable())
        w.daemon.start()
        self.assertFalse(self.reachable(), "the setting stays: the next start blocks again")

        # The way out works while blocked and opens at once.
        self.assertRun(self.cli(home, "lockdown", "off"), stdout="Lockdown off\n")
        self.assertIsNone(self.table())
        self.assertTrue(self.reachable())
        self.assertEqual(self.status(home), ["Daemon:   running", "Tunnel:   Disconnected"])


if __name__ == "__main__":
    unittest.main()
