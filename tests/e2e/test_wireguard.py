"""WireGuard tunnels end to end: a real wireguard-go server in one namespace, the daemon in
another, connected by a veth pair."""

import re
import signal
import threading
import time
import unittest

from corvale_e2e import (Daemon, LeakWatch, NetNs, client_and_server, daemon_state, kill_and_watch_recovery,
                         kill_namespace_processes, program, require_root, run, wait_until, watch_recovery,
                         wg_keypair)

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
TUNNEL_NET = "10.66.0"


def server_up(ns, conf):
    """wg-quick in NS with a private /run, so wireguard-go's control socket stays off the host."""
    ns.run("unshare", "--mount", "--propagation", "private", "sh", "-c",
           f"mount -t tmpfs tmpfs /run && wg-quick up {conf}")


def wireguard_server(ns, conf, endpoint, net=TUNNEL_NET, allowed="", net6=None):
    """A WireGuard server in NS for one client, its configuration written to CONF. Returns the
    client's configuration (reaching the server at ENDPOINT, routing NET and ALLOWED through the
    tunnel; with NET6, an IPv6 prefix such as "fd66::", both ends get IPv6 addresses in it and the
    client routes all IPv6 through the tunnel) and the client's public key."""
    server_key, server_pub = wg_keypair()
    client_key, client_pub = wg_keypair()
    v6 = (f", {net6}1/64", f", {net6}2/128", ", ::/0") if net6 else ("", "", "")
    conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\nAddress = {net}.1/24{v6[0]}\n\n"
                    f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {net}.2/32{v6[1]}\n")
    conf.chmod(0o600)
    server_up(ns, conf)
    client = (f"[Interface]\nPrivateKey = {client_key}\nAddress = {net}.2/32{v6[1]}\n\n"
              f"[Peer]\nPublicKey = {server_pub}\nEndpoint = {endpoint}:51820\n"
              f"AllowedIPs = {net}.0/24{allowed}{v6[2]}\nPersistentKeepalive = 1\n")
    return client, client_pub


def poke(ns, address):
    """A TCP attempt through the tunnel: the refusal from the far end counts as traffic both ways."""
    ns.run("python3", "-c", "import socket, sys; s = socket.socket(); s.settimeout(2); "
           f"sys.exit(0 if s.connect_ex(('{address}', 9)) in (0, 111) else 1)")


def link_exists(ns, name):
    return ns.run("ip", "link", "show", name, check=False).returncode == 0


def wireguard_go_running(ns):
    for pid in run(["ip", "netns", "pids", ns.name], check=False).stdout.split():
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "wireguard-go":
                    return True
        except OSError:
            pass
    return False


class WireGuardTunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client, cls.server, n = client_and_server(cls)
        cls.server_ip = f"10.202.{n}.2"
        cls.client.link_to(cls.server, "cv-up", f"10.202.{n}.1/24", "cv-srv", f"{cls.server_ip}/24")

        cls.daemon = Daemon(cls.client)
        cls.addClassCleanup(cls.daemon.close)
        cls.config, cls.client_pub = wireguard_server(cls.server, cls.daemon.root / "cvs0.conf", cls.server_ip)
        cls.dead_config = cls.config.replace(f"{cls.server_ip}:51820", f"{cls.server_ip}:51999")
        cls.daemon.start()
        cls.last_connect = 0.0

    def connect(self, config):
        # Connects are rate-limited to one per 5 seconds.
        time.sleep(max(0.0, self.last_connect + 5.2 - time.monotonic()))
        type(self).last_connect = time.monotonic()
        with self.daemon.connect(timeout=60) as c:
            return c.request({"type": "ConnectWireGuard", "config": config}, self.daemon.token())

    def status(self):
        return self.daemon.request("GetStatus")["status"]

    def test_connect_counts_traffic_and_disconnect_removes_everything(self):
        started = time.monotonic()
        reply = self.connect(self.config)
        took = time.monotonic() - started
        self.assertTrue(reply["success"], reply)
        status = reply["status"]
        self.assertEqual(status["state"], "connected")
        self.assertEqual(status["protocol"], "wireguard")
        self.assertRegex(status["connected_since"], RFC3339)
        self.assertLess(took, 10)
        self.assertIsNotNone(self.client.nft_table("corvale_v6"))
        self.assertIn("WireGuard tunnel is active", self.daemon.log())

        ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.server_ip, "server_port": 443,
                                  "tunnel_interface": "corvale0"})
        self.assertEqual(ks, {"success": True})
        self.assertIn(f"ip daddr {self.server_ip} udp dport 51820 accept", self.client.nft_table("corvale_ks"))

        before = self.status()
        self.assertIn("bytes_in", before)
        self.assertIn("bytes_out", before)
        poke(self.client, f"{TUNNEL_NET}.1")
        after = self.status()
        self.assertGreater(after["bytes_in"], before["bytes_in"])
        self.assertGreater(after["bytes_out"], before["bytes_out"])

        reply = self.daemon.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assertNotIn("bytes_in", reply["status"])
        self.assertFalse(link_exists(self.client, "corvale0"))
        self.assertIsNone(self.client.nft_table("corvale_v6"))
        self.assertIsNone(self.client.nft_table("corvale_ks"))
        self.assertFalse((self.daemon.state_dir / "wireguard" / "corvale0.conf").exists())
        wait_until(lambda: not wireguard_go_running(self.client), 5, "wireguard-go to exit")

    def test_cancel_file_ends_the_wait(self):
        result = {}

        def connect():
            result["reply"] = self.connect(self.dead_config)
            result["at"] = time.monotonic()

        worker = threading.Thread(target=connect)
        worker.start()
        wait_until(lambda: link_exists(self.client, "corvale0"), 15, "corvale0 to come up")
        cancelled_at = time.monotonic()
        (self.daemon.state_dir / "cancel").touch()
        worker.join(30)
        self.assertEqual(result["reply"]["success"], True, result)
        self.assertEqual(result["reply"]["status"]["state"], "disconnected")
        self.assertLess(result["at"] - cancelled_at, 2.0)
        self.assertIn("WireGuard connect cancelled by user", self.daemon.log())
        self.assertFalse(link_exists(self.client, "corvale0"))
        self.assertFalse((self.daemon.state_dir / "cancel").exists())

    def test_timeout_when_the_server_does_not_answer(self):
        reply = self.connect(self.dead_config)
        self.assertEqual(reply, {"success": False,
                                 "error": "WireGuard tunnel did not become active within 25 seconds"})
        self.assertFalse(link_exists(self.client, "corvale0"))
        status = self.status()
        self.assertEqual((status["state"], status["protocol"]), ("error", "wireguard"))
        self.daemon.request("Disconnect")

    def test_dead_tunnel_comes_back_while_the_kill_switch_holds(self):
        # A host beyond the VPN server, reached through the tunnel; with a default route over the
        # uplink, a packet for it that is not inside the tunnel would show on the server's link.
        leaks = LeakWatch(self, self.client, self.server, "cv-srv")
        beyond = leaks.beyond
        self.client.run("ip", "route", "replace", "default", "via", self.server_ip)
        self.addCleanup(self.client.run, "ip", "route", "del", "default", check=False)
        config = self.config.replace(f"AllowedIPs = {TUNNEL_NET}.0/24", f"AllowedIPs = {TUNNEL_NET}.0/24, {beyond}/32")
        reply = self.connect(config)
        self.assertTrue(reply["success"], reply)
        ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.server_ip, "server_port": 51820,
                                  "tunnel_interface": "corvale0"})
        self.assertEqual(ks, {"success": True})
        # A steady stream of UDP and TCP to that host the whole time.
        kill_and_watch_recovery(self, self.client, self.daemon, leaks, "wireguard-go", 15, "WireGuard")
        self.assertEqual(self.status()["protocol"], "wireguard")
        self.assertIn("VPN error: WireGuard tunnel went down: interface corvale0 is gone; reconnecting",
                      self.daemon.log())
        self.assertIn("Reconnecting (attempt 1)", self.daemon.log())
        reply = self.daemon.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assertIsNone(self.client.nft_table("corvale_ks"))
        # Without the VPN the same packet does show on the link: the counter sees what it should.
        leaks.verify()

    def test_refused_config_changes_nothing(self):
        marker = self.daemon.root / "owned"
        secret_dir = self.daemon.root / "private"
        secret_dir.mkdir(mode=0o700, exist_ok=True)
        (secret_dir / "secret-name").write_text("")
        hostile = [
            (f"PostUp = touch {marker}\n", "WireGuard config contains forbidden directive: 'PostUp'"),
            # bash's read drops the NUL and wg-quick would run the hook.
            (f"Pre\0Up = touch {marker}\n", "WireGuard config contains a control character on line 10"),
            # [[:space:]] in a UTF-8 locale trims U+2000 around the key.
            (f"\u2000PreUp = touch {marker}\n", "WireGuard config contains forbidden directive: 'PreUp'"),
            # Address is expanded as a file pattern: the reply would list a root-only directory.
            (f"[Interface]\nAddress = {secret_dir}/*\n",
             "WireGuard config value of 'Address' contains characters wg-quick would expand (line 11)"),
        ]
        for extra, error in hostile:
            with self.subTest(extra=extra):
                reply = self.connect(self.config + extra)
                self.assertEqual(reply["error"], error)
                self.assertNotIn("secret-name", reply["error"])
                self.assertFalse(link_exists(self.client, "corvale0"))
                self.assertFalse((self.daemon.state_dir / "wireguard" / "corvale0.conf").exists())
                self.assertFalse(marker.exists())
        self.daemon.request("Disconnect")


class WireGuardCrashRecovery(unittest.TestCase):
    """A daemon killed or restarted with its tunnel up brings it back, and nothing leaks meanwhile."""

    def test_restart_after_sigkill_restores_what_the_user_asked_for(self):
        require_root()
        program("corvale-service")
        client, server = NetNs(), NetNs()
        for ns in (client, server):
            self.addCleanup(ns.close)
            self.addCleanup(kill_namespace_processes, ns)
        n = client.index % 200 + 20
        server_ip = f"10.203.{n}.2"
        client.link_to(server, "cv-up", f"10.203.{n}.1/24", "cv-srv", f"{server_ip}/24")
        # A default route over the uplink, so that a packet outside the tunnel would show.
        client.run("ip", "route", "add", "default", "via", server_ip)
        leaks = LeakWatch(self, client, server, "cv-srv")
        daemon = Daemon(client)
        self.addCleanup(daemon.close)
        config, _ = wireguard_server(server, daemon.root / "cvs1.conf", server_ip, allowed=f", {leaks.beyond}/32")
        daemon.start()
        reply = daemon.request({"type": "ConnectWireGuard", "config": config})
        self.assertTrue(reply["success"], reply)
        self.assertEqual(daemon.request({"type": "EnableKillSwitch", "server_ip": server_ip, "server_port": 51820,
                                         "tunnel_interface": "corvale0"}), {"success": True})
        leaks.start()
        time.sleep(0.5)

        # A crash, then the daemon started again (as systemd does) and asked to restart (SIGUSR1,
        # as `systemctl restart` and upgrades do) and started again.
        for fault, sig, exit_status in (("crash", signal.SIGKILL, -signal.SIGKILL),
                                        ("restart", signal.SIGUSR1, 0)):
            with self.subTest(fault=fault):
                self.assertEqual(daemon.stop(sig), exit_status)
                if fault == "crash":
                    self.assertTrue(link_exists(client, "corvale0"))
                    self.assertTrue(wireguard_go_running(client))
                else:
                    self.assertFalse(link_exists(client, "corvale0"))
                self.assertIsNotNone(client.nft_table("corvale_ks"))
                restarted = time.monotonic()
                daemon.start()
                # The user still wants the tunnel: the dead daemon's kill switch stays and the
                # tunnel comes back.
                self.assertIn("Restoring the connection the user asked for", daemon.log())
                self.assertIsNotNone(client.nft_table("corvale_ks"))
                took, states = watch_recovery(lambda: daemon_state(daemon), leaks.passes, 20, since=restarted)
                print(f"\nWireGuard traffic back {took:.2f}s after the daemon was started again ({fault}, "
                      f"states {states})", flush=True)
                self.assertIsNotNone(client.nft_table("corvale_ks"))
                self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")

        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
        self.assertEqual(daemon.request("Disconnect")["status"]["state"], "disconnected")
        self.assertFalse(link_exists(client, "corvale0"))
        wait_until(lambda: not wireguard_go_running(client), 5, "wireguard-go to exit")
        self.assertIsNone(client.nft_table("corvale_ks"))
        self.assertIsNone(client.nft_table("corvale_v6"))
        leaks.verify()
        # and a later crash with nothing asked for cleans up as before
        daemon.stop(signal.SIGKILL)
        daemon.start()
        self.assertIn("Stale cleanup done", daemon.log())
        self.assertEqual(daemon.request("GetStatus")["status"]["state"], "disconnected")


if __name__ == "__main__":
    unittest.main()
