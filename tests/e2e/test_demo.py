"""scripts/demo.sh, the README's main job, run whole with --shell and a command typed into that
shell: it ends with status 0, connects, fetches the page and disconnects with every kind, says what
its shell shares with the machine, and leaves none of its namespaces or /etc/netns entries behind."""

import os
import re
import subprocess
import unittest
from pathlib import Path

from corvale_e2e import bin_dir, program, require_root, run
from demo_world import missing_tools

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.sh"


class DemoTest(unittest.TestCase):
    def test_tour_and_shell(self):
        require_root()
        program("corvale")
        program("corvale-service")
        if missing_tools():
            raise unittest.SkipTest(f"not installed: {', '.join(missing_tools())}")
        r = subprocess.run(["bash", str(DEMO), "--shell"], input="corvale status\nexit\n", stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=300,
                           env=dict(os.environ, BUILD_DIR=str(bin_dir().parent)))
        out = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout)
        self.assertEqual(r.returncode, 0, out)
        for kind in ("WireGuard", "OpenVPN", "Xray", "Shadowsocks"):
            with self.subTest(kind=kind):
                at = out.index(f"via {kind}...\n")
                tour = out[at:out.index("$ corvale disconnect\nDisconnected\n", at)]
                self.assertIn("Connected ✔\nKill switch enabled ✔\n", tour)
                self.assertIn("Tunnel:   Connected", tour)
                self.assertIn("Hello from 192.0.2.80", tour)
        shell = out[out.index("== Your turn"):]
        self.assertIn("Shared with this machine: the rest of the file system (/etc,", shell)
        self.assertIn("the process list", shell)
        self.assertIn("Daemon:   running\nTunnel:   Disconnected\n", shell)  # typed into the shell
        self.assertIn("== Cleaning up\nDone: namespaces, processes and temp files removed.\n", shell)

        prefix = re.search(r"client namespace (corvale-e2e-\d+)-\d+", out).group(1) + "-"
        self.assertEqual([n for n in run(["ip", "netns", "list"]).stdout.split() if n.startswith(prefix)], [])
        self.assertEqual(list(Path("/etc/netns").glob(prefix + "*")), [])


if __name__ == "__main__":
    unittest.main()
