"""OpenVPN tunnels end to end: the built daemon in its own namespace drives a real openvpn client
against a real openvpn server (TLS, as providers run them) in a second namespace on a veth link."""

import os
import re
import signal
import shutil
import stat
import subprocess
import threading
import time
import unittest

from corvale_e2e import (has_link, LeakWatch, NetNs, daemon_state, kill_and_watch_recovery, make_pki,
                         openvpn_client_config, openvpn_server_config, require_root, start_daemon, wait_until,
                         watch_recovery)

SERVER_IP = "10.201.0.2"
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
RATE_LIMIT = 5.1


def openvpn_pids(ns):
    """Processes in NS that run openvpn."""
    out = subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True).stdout.split()
    pids = []
    for pid in out:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "openvpn":
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def kill_namespace_processes(ns):
    out = subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True).stdout.split()
    for pid in out:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


class OpenVpnTunnelTest(unittest.TestCase):
    """Tests run in name order on one daemon; each connect waits out the rate limit."""

    @classmethod
    def setUpClass(cls):
        require_root()
        if not shutil.which("openvpn"):
            raise unittest.SkipTest("openvpn is not installed")
        cls.server_ns = NetNs()
        cls.addClassCleanup(cls.server_ns.close)
        cls.addClassCleanup(kill_namespace_processes, cls.server_ns)

        def link(ns, daemon):
            ns.link_to(cls.server_ns, "cv-ovpn", "10.201.0.1/24", "cv-ovpn-s", f"{SERVER_IP}/24")

        cls.ns, cls.daemon = start_daemon(cls, prepare=link)
        cls.addClassCleanup(kill_namespace_processes, cls.ns)
        cls.pki = cls.daemon.root / "pki"
        cls.pki.mkdir()
        make_pki(cls.pki)
        cls.server_log = cls.daemon.root / "server.log"
        with open(cls.server_log, "wb") as log:
            cls.server = subprocess.Popen(
                cls.server_ns.cmd("openvpn", "--config", str(openvpn_server_config(cls.pki, SERVER_IP, 1194))),
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: "Initialization Sequence Completed" in cls.server_log.read_text(errors="replace"), 15,
                   "the openvpn server to listen")
        cls.last_connect = 0.0

    def connect(self, config, daemon=None):
        wait = self.last_connect + RATE_LIMIT - time.monotonic()
        if wait > 0 and daemon is None:
            time.sleep(wait)
        type(self).last_connect = time.monotonic()
        return (daemon or self.daemon).request({"type": "ConnectOpenVpn", "config": config})

    def watch_leaks(self):
        """A leak watch on a host beyond the server, routed into the tunnel, with the client's
        default route over the uplink so that a packet outside the tunnel would show."""
        leaks = LeakWatch(self, self.ns, self.server_ns, "cv-ovpn-s")
        self.ns.run("ip", "route", "replace", "default", "via", SERVER_IP)
        self.addCleanup(self.ns.run, "ip", "route", "del", "default", check=False)
        config = openvpn_client_config(self.pki, SERVER_IP, 1194,
                                       extra=f"client\ndev tun\nroute {leaks.beyond} 255.255.255.255\n")
        return leaks, config

    def connect_with_kill_switch(self, config):
        reply = self.connect(config)
        self.assertTrue(reply["success"], reply)
        ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": SERVER_IP, "server_port": 1194,
                                  "tunnel_interface": "corvale-tun"})
        self.assertEqual(ks, {"success": True})

    def assert_torn_down(self):
        wait_until(lambda: not openvpn_pids(self.ns), 5, "openvpn to be gone")
        wait_until(lambda: not has_link(self.ns, "corvale-tun"), 5, "corvale-tun to be gone")
        self.assertEqual([t for t in self.ns.nft_tables() if "corvale" in t], [])

    def test_1_connect_status_disconnect(self):
        started = time.monotonic()
        # verb 3, as providers' files have it: openvpn logs each management connection
        reply = self.connect(openvpn_client_config(self.pki, SERVER_IP, 1194,
                                                   extra="client\ndev tun\nverb 3\n"))
        elapsed = time.monotonic() - started
        self.assertTrue(reply["success"], reply)
        status = reply["status"]
        self.assertEqual(status["state"], "connected")
        self.assertEqual(status["protocol"], "openvpn")
        self.assertRegex(status["connected_since"], RFC3339_UTC)
        self.assertIsNone(status["error_message"])
        self.assertNotIn("bytes_in", status)
        self.assertNotIn("bytes_out", status)
        print(f"\nConnectOpenVpn answered connected after {elapsed:.2f}s", flush=True)

        self.assertIn("OpenVPN tunnel is active", self.daemon.log())
        self.assertIsNotNone(self.ns.nft_table("corvale_v6"))
        self.assertTrue(has_link(self.ns, "corvale-tun"))
        self.assertEqual(len(openvpn_pids(self.ns)), 1)
        files = self.daemon.state_dir / "openvpn"
        self.assertFalse((files / "mgmt.pw").exists(), "the password file outlived openvpn's reading it")
        # the management interface is a socket only root reaches, never a port on loopback
        self.assertTrue(stat.S_ISSOCK(os.stat(files / "mgmt.sock").st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(files).st_mode), 0o700)
        listeners = self.ns.run("ss", "-Hltn").stdout
        self.assertEqual(listeners.strip(), "", listeners)
        self.assertEqual(stat.S_IMODE(os.stat(files / "client.ovpn").st_mode), 0o600)
        self.assertEqual((files / "openvpn.pid").read_text(), str(openvpn_pids(self.ns)[0]))
        # the tunnel carries traffic: the server's side of it answers
        ping = self.ns.run("python3", "-c",
                           "import socket; s=socket.socket(); s.settimeout(3);"
                           "print(s.connect_ex(('10.8.0.1', 9)))", check=False)
        self.assertIn(ping.stdout.strip(), ("0", "111"), ping)  # refused is an answer too

        self.assertEqual(self.daemon.request("GetStatus")["status"], status)
        # Watching a connected tunnel: status requests and the watchdog's looks reuse the
        # connect's management connection, so openvpn logs no connection of its own for them.
        def management_connections():
            return (self.daemon.root / f"stdout-{self.daemon.starts}").read_text(
                errors="replace").count("MANAGEMENT: Client connected")
        before = management_connections()
        for _ in range(5):
            self.assertEqual(self.daemon.request("GetStatus")["status"]["state"], "connected")
            time.sleep(0.5)
        self.assertEqual(management_connections(), before)
        reply = self.daemon.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assert_torn_down()
        self.assertEqual(sorted(os.listdir(files)), [])

    def test_2_cancel_file_while_waiting(self):
        # Nothing answers on this port, so the connect waits until the cancel file appears.
        result = {}
        started = self.daemon.log().count("OpenVPN process started")
        worker = threading.Thread(target=lambda: result.update(reply=self.connect(openvpn_client_config(self.pki, SERVER_IP, 1195))))
        worker.start()
        try:
            self.daemon.wait_log("OpenVPN process started", count=started + 1, timeout=10)
            (self.daemon.state_dir / "cancel").write_text("")
        finally:
            worker.join(20)
        reply = result["reply"]
        self.assertTrue(reply["success"], reply)
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assertIn("OpenVPN connect cancelled by user", self.daemon.log())
        self.assert_torn_down()
        self.assertEqual(sorted(os.listdir(self.daemon.state_dir / "openvpn")), [])
        self.assertFalse((self.daemon.state_dir / "cancel").exists())

    def test_4_hostile_config_is_refused_before_openvpn_runs(self):
        # Inside <connection> openvpn cuts an over-long line into pieces and parses each: the
        # credentials-file proxy directive would hide behind the comment.
        base = openvpn_client_config(self.pki, SERVER_IP, 1194)
        hidden = ("<connection>\nremote 10.201.0.2 1194\n#" + "a" * 300 +
                  "http-proxy 10.201.0.1 3128 /etc/shadow basic\n</connection>\n")
        line = base.count("\n") + 3
        started = self.daemon.log().count("OpenVPN process started")
        reply = self.connect(base + hidden)
        self.assertEqual(reply, {"success": False,
                                 "error": f"OpenVPN config line {line} is longer than 254 characters"})
        self.assertEqual(self.daemon.log().count("OpenVPN process started"), started)
        self.assertEqual(openvpn_pids(self.ns), [])
        self.assertFalse((self.daemon.state_dir / "openvpn" / "client.ovpn").exists())
        self.daemon.request("Disconnect")

    def test_4b_server_modes_are_refused_before_openvpn_runs(self):
        base = openvpn_client_config(self.pki, SERVER_IP, 1194)
        started = self.daemon.log().count("OpenVPN process started")
        line = base.count("\n") + 1
        for extra, error in (
                ("server 10.9.0.0 255.255.255.0\n", f"OpenVPN config contains unknown directive: 'server' (line {line})"),
                ("port-share 127.0.0.1 22\n", f"OpenVPN config contains unknown directive: 'port-share' (line {line})"),
                ("route 0.0.0.0 0.0.0.0 net_gateway\n",
                 f"OpenVPN config directive 'route' has arguments that are not allowed (line {line})")):
            reply = self.connect(base + extra)
            self.assertEqual(reply, {"success": False, "error": error})
        self.assertEqual(self.daemon.log().count("OpenVPN process started"), started)
        self.assertEqual(openvpn_pids(self.ns), [])
        self.daemon.request("Disconnect")

    def test_1b_one_connect_with_several_remotes_and_the_kill_switch(self):
        # The first remote refuses (a TCP port nothing listens on); openvpn moves to the second.
        # The kill switch goes in with the connect, before openvpn runs, and lets out exactly the
        # remotes openvpn may talk to, each with its own port and protocol: it never cuts its own
        # tunnel.
        config = openvpn_client_config(self.pki, SERVER_IP, 1194,
                                       extra=f"client\ndev tun\nremote {SERVER_IP} 1195 tcp\n")
        wait = self.last_connect + RATE_LIMIT - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_connect = time.monotonic()
        log_before = len(self.daemon.log())
        reply = self.daemon.request({"type": "ConnectOpenVpn", "config": config, "kill_switch": True,
                                     "bypass_ips": ["198.51.100.7"]})
        self.assertTrue(reply["success"], reply)
        self.assertEqual(reply["status"]["state"], "connected")
        table = self.ns.nft_table("corvale_ks")
        self.assertIn(f"ip daddr {SERVER_IP} tcp dport 1195 accept", table)
        self.assertIn(f"ip daddr {SERVER_IP} udp dport 1194 accept", table)
        self.assertNotIn("udp dport 1195", table)
        self.assertNotIn("tcp dport 1194", table)
        self.assertIn("ip daddr 198.51.100.7 accept", table)
        log = self.daemon.log()[log_before:]  # this connect's lines: earlier tests started openvpn too
        self.assertLess(log.index("Kill switch enabled"), log.index("OpenVPN process started"))
        # the tunnel carries traffic through the kill switch
        probe = self.ns.run("python3", "-c",
                            "import socket; s=socket.socket(); s.settimeout(3);"
                            "print(s.connect_ex(('10.8.0.1', 9)))", check=False)
        self.assertIn(probe.stdout.strip(), ("0", "111"), probe)
        reply = self.daemon.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assert_torn_down()

    def test_2b_dead_openvpn_comes_back_while_the_kill_switch_holds(self):
        leaks, config = self.watch_leaks()
        self.connect_with_kill_switch(config)
        dead = kill_and_watch_recovery(self, self.ns, self.daemon, leaks, "openvpn", 20, "OpenVPN traffic")
        self.assertIn("VPN error: OpenVPN tunnel went down: openvpn exited with status: signal: 9 (Killed); "
                      "reconnecting", self.daemon.log())
        self.assertNotEqual(openvpn_pids(self.ns), dead)
        reply = self.daemon.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assert_torn_down()
        leaks.verify()

    def test_2c_a_lost_tunnel_route_is_the_tunnels_end(self):
        # As while openvpn restarts with its device kept: the interface stays, its routes go, and
        # the flow's next packets are routed over the uplink, where the kill switch must stop them.
        # Whatever openvpn says, the daemon takes the lost route for a dead tunnel and rebuilds it.
        leaks, config = self.watch_leaks()
        self.connect_with_kill_switch(config)
        leaks.start()
        time.sleep(0.5)
        gone = time.monotonic()
        self.ns.run("ip", "route", "del", f"{leaks.beyond}/32", "dev", "corvale-tun")
        self.assertTrue(has_link(self.ns, "corvale-tun"))
        took, states = watch_recovery(lambda: daemon_state(self.daemon), leaks.passes, 30, since=gone)
        print(f"\nOpenVPN traffic back {took:.2f}s after a tunnel route was removed (states {states})", flush=True)
        self.assertIn(f"VPN error: OpenVPN tunnel went down: the route to {leaks.beyond} through corvale-tun "
                      "is gone; reconnecting", self.daemon.log())
        time.sleep(0.5)
        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets of the established flow left over the uplink")
        reply = self.daemon.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assert_torn_down()
        leaks.verify()

    def test_3_daemon_killed_while_up_restores_the_tunnel(self):
        leaks, config = self.watch_leaks()
        self.connect_with_kill_switch(config)
        orphan = openvpn_pids(self.ns)
        self.assertEqual(len(orphan), 1)
        leaks.start()
        time.sleep(0.5)
        self.daemon.stop(signal.SIGKILL)
        self.assertEqual(openvpn_pids(self.ns), orphan, "openvpn outlives a killed daemon")
        self.assertTrue(has_link(self.ns, "corvale-tun"))

        restarted = time.monotonic()
        self.daemon.start()
        self.assertIn(f"Killing orphaned OpenVPN process PID {orphan[0]}", self.daemon.log())
        self.assertIn("Restoring the connection the user asked for", self.daemon.log())
        took, states = watch_recovery(lambda: daemon_state(self.daemon), leaks.passes, 20, since=restarted)
        print(f"\nOpenVPN traffic back {took:.2f}s after the daemon was started again (states {states})",
              flush=True)
        self.assertIsNotNone(self.ns.nft_table("corvale_ks"))
        self.assertNotEqual(openvpn_pids(self.ns), orphan)
        time.sleep(0.5)
        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
        self.assertEqual(self.daemon.request("Disconnect")["status"]["state"], "disconnected")
        self.assert_torn_down()
        self.assertFalse((self.daemon.state_dir / "openvpn" / "openvpn.pid").exists())
        leaks.verify()


if __name__ == "__main__":
    unittest.main()
