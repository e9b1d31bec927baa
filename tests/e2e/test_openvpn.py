"""OpenVPN tunnels end to end: the built daemon in its own namespace drives a real openvpn client
against a real openvpn server (static key, peer-to-peer) in a second namespace on a veth link."""

import os
import re
import signal
import shutil
import stat
import subprocess
import threading
import time
import unittest

from corvale_e2e import NetNs, require_root, start_daemon, wait_until

SERVER_IP = "10.201.0.2"
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
RATE_LIMIT = 5.1


def static_key():
    lines = [os.urandom(16).hex() for _ in range(16)]
    return "-----BEGIN OpenVPN Static key V1-----\n" + "\n".join(lines) + "\n-----END OpenVPN Static key V1-----\n"


def client_config(key, port=1194):
    return (f"dev tun\nproto udp\nremote {SERVER_IP} {port}\nifconfig 10.8.0.2 10.8.0.1\n"
            f"cipher AES-256-CBC\nping 1\nverb 3\n<secret>\n{key}</secret>\n")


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


def has_link(ns, name):
    return ns.run("ip", "link", "show", name, check=False).returncode == 0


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
        cls.key = static_key()
        key_file = cls.daemon.root / "server.key"
        key_file.write_text(cls.key)
        key_file.chmod(0o600)
        cls.server_log = cls.daemon.root / "server.log"
        with open(cls.server_log, "wb") as log:
            cls.server = subprocess.Popen(
                cls.server_ns.cmd("openvpn", "--dev", "tun", "--ifconfig", "10.8.0.1", "10.8.0.2",
                                  "--secret", str(key_file), "--cipher", "AES-256-CBC", "--proto", "udp",
                                  "--local", SERVER_IP, "--port", "1194", "--ping", "1", "--verb", "3"),
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: "link local (bound)" in cls.server_log.read_text(errors="replace"), 10,
                   "the openvpn server to listen")
        cls.last_connect = 0.0

    def connect(self, config, daemon=None):
        wait = self.last_connect + RATE_LIMIT - time.monotonic()
        if wait > 0 and daemon is None:
            time.sleep(wait)
        type(self).last_connect = time.monotonic()
        return (daemon or self.daemon).request({"type": "ConnectOpenVpn", "config": config})

    def assert_torn_down(self):
        wait_until(lambda: not openvpn_pids(self.ns), 5, "openvpn to be gone")
        wait_until(lambda: not has_link(self.ns, "tun0"), 5, "tun0 to be gone")
        self.assertEqual([t for t in self.ns.nft_tables() if "corvale" in t], [])

    def test_1_connect_status_disconnect(self):
        started = time.monotonic()
        reply = self.connect(client_config(self.key))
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
        self.assertTrue(has_link(self.ns, "tun0"))
        self.assertEqual(len(openvpn_pids(self.ns)), 1)
        files = self.daemon.state_dir / "openvpn"
        self.assertFalse((files / "mgmt.pw").exists(), "the password file outlived openvpn's reading it")
        self.assertEqual(stat.S_IMODE(os.stat(files / "client.ovpn").st_mode), 0o600)
        self.assertEqual((files / "openvpn.pid").read_text(), str(openvpn_pids(self.ns)[0]))
        # the tunnel carries traffic: the server's side of it answers
        ping = self.ns.run("python3", "-c",
                           "import socket; s=socket.socket(); s.settimeout(3);"
                           "print(s.connect_ex(('10.8.0.1', 9)))", check=False)
        self.assertIn(ping.stdout.strip(), ("0", "111"), ping)  # refused is an answer too

        self.assertEqual(self.daemon.request("GetStatus")["status"], status)
        reply = self.daemon.request("Disconnect")
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assert_torn_down()
        self.assertEqual(sorted(os.listdir(files)), [])

    def test_2_cancel_file_while_waiting(self):
        # Nothing answers on this port, so the connect waits until the cancel file appears.
        result = {}
        started = self.daemon.log().count("OpenVPN process started")
        worker = threading.Thread(target=lambda: result.update(reply=self.connect(client_config(self.key, 1195))))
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
        base = client_config(self.key)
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

    def test_3_daemon_killed_while_up_is_cleaned_at_restart(self):
        self.assertIsNotNone(self.connect(client_config(self.key))["status"])
        orphan = openvpn_pids(self.ns)
        self.assertEqual(len(orphan), 1)
        self.daemon.stop(signal.SIGKILL)
        self.assertEqual(openvpn_pids(self.ns), orphan, "openvpn outlives a killed daemon")
        self.assertTrue(has_link(self.ns, "tun0"))

        self.daemon.start()
        self.assertIn(f"Killing orphaned OpenVPN process PID {orphan[0]}", self.daemon.log())
        self.assert_torn_down()
        self.assertFalse((self.daemon.state_dir / "openvpn" / "openvpn.pid").exists())
        # the restarted daemon connects again at once: its rate limit starts afresh
        reply = self.connect(client_config(self.key), daemon=self.daemon)
        self.assertEqual(reply["status"]["state"], "connected", reply)
        self.assertEqual(self.daemon.request("Disconnect")["status"]["state"], "disconnected")
        self.assert_torn_down()


if __name__ == "__main__":
    unittest.main()
