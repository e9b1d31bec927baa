"""The tunnels end to end with the daemon confined as the packaged unit confines it: its capability
bounding set, no new privileges and a read-only system (see sandbox_like_the_unit). WireGuard with
wireguard-go here; OpenVPN, Xray and Shadowsocks by running the CLI tunnel suite confined."""

import subprocess
import time
import unittest
from pathlib import Path

import test_cli
import test_cli_tunnels
from corvale_e2e import start_world

# Answers every connection with the address it came from.
GREETER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8080))
s.listen()
while True:
    c, peer = s.accept()
    c.sendall(f"hello {peer[0]}\\n".encode())
    c.close()
"""
ASK = "import socket, sys; print(socket.create_connection((sys.argv[1], 8080), 3).recv(100).decode(), end='')"


class SandboxedProxyAndOpenVpn(test_cli_tunnels.CliTunnelsTest):
    daemon_sandbox = True


class SandboxedWireGuard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = start_world(cls, test_cli.backend_state, daemon_sandbox=True)
        w = cls.world
        greeter = subprocess.Popen(w.server.cmd("python3", "-c", GREETER, f"{w.tunnel_net}.1"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(lambda: (greeter.kill(), greeter.wait()))
        time.sleep(0.3)

    def test_the_daemon_runs_confined(self):
        pid = self.world.daemon.proc.pid
        status = dict(line.split(":\t", 1) for line in
                      Path(f"/proc/{pid}/status").read_text().splitlines() if ":\t" in line)
        self.assertIn("corvale-servic", status["Name"])
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        # CAP_NET_BIND_SERVICE 10, CAP_NET_ADMIN 12, CAP_NET_RAW 13, CAP_SYS_PTRACE 19
        expected = sum(1 << bit for bit in (10, 12, 13, 19))
        self.assertEqual(int(status["CapBnd"], 16), expected)
        self.assertEqual(int(status["CapEff"], 16), expected)
        # The system is read-only in its mount namespace; its state directory is not.
        probe = ["nsenter", "-t", str(pid), "-m", "sh", "-c"]
        self.assertNotEqual(subprocess.run(probe + ["touch /usr/corvale-probe"], capture_output=True).returncode, 0)
        self.assertEqual(subprocess.run(probe + ["touch /var/lib/corvale/probe && rm /var/lib/corvale/probe"],
                                        capture_output=True).returncode, 0)

    def test_connect_with_kill_switch_and_disconnect(self):
        w = self.world
        home = w.new_home()
        code, out = w.corvale_pty(home, "login", "free@example.com", answers=[("Password: ", "free-pass")])
        self.assertEqual(code, 0, out)
        try:
            r = w.corvale(home, "connect", "fr-par-1", "--killswitch", "--bypass", test_cli.BYPASS)
            self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
            self.assertTrue(r.stdout.endswith(f"Bypass route kept outside the tunnel: {test_cli.BYPASS}\n"
                                              "Kill switch enabled ✔\n"), r.stdout)
            self.assertIn("Tunnel:   Connected", w.corvale(home, "status").stdout)
            # A connection through wireguard-go's TUN device reaches the server's side.
            r = w.client.run("python3", "-c", ASK, f"{w.tunnel_net}.1")
            self.assertEqual(r.stdout, f"hello {w.tunnel_net}.2\n")
            self.assertIsNotNone(w.client.nft_table("corvale_ks"))
        finally:
            r = w.corvale(home, "disconnect")
        self.assertEqual((r.returncode, r.stdout), (0, "Disconnected\n"), r.stderr)
        self.assertIsNone(w.client.nft_table("corvale_ks"))
        self.assertNotEqual(w.client.run("ip", "link", "show", "corvale0", check=False).returncode, 0)
        self.assertFalse([line for line in w.client.routes() if line.startswith(test_cli.BYPASS)])


if __name__ == "__main__":
    unittest.main()
