"""The corvale program as it starts: it answers the plain status alone and hands every other
command, untouched, to the full client it finds beside itself."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from corvale_e2e import bin_dir, program

FULL = Path("libexec/corvale/corvale-cli")
# Stands in for the full client: what it was given, one item per line.
RECORDER = """#!/bin/sh
printf 'full client\\n'
for a in "$@"; do printf '[%s]\\n' "$a"; done
printf 'env %s\\n' "$CORVALE_FRONT_TEST"
exit 7
"""


class Front(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.front = program("corvale")
        cls.tmp = Path(tempfile.mkdtemp(prefix="corvale-front-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)

    def run_front(self, path, *args, argv0=None):
        env = dict(os.environ, CORVALE_FRONT_TEST="kept")
        return subprocess.run([argv0 or str(path), *args], executable=str(path), capture_output=True,
                              text=True, timeout=30, env=env)

    def install(self, name, full=None):
        """A copy of the program in a prefix of its own, with FULL as its full client if given."""
        prefix = self.tmp / name
        (prefix / "bin").mkdir(parents=True)
        shutil.copy2(self.front, prefix / "bin" / "corvale")
        if full is not None:
            (prefix / FULL).parent.mkdir(parents=True)
            (prefix / FULL).write_text(full)
            (prefix / FULL).chmod(0o755)
        return prefix / "bin" / "corvale"

    def test_the_real_full_client_through_a_link_and_any_name(self):
        self.assertTrue((bin_dir().parent / FULL).is_file())
        link_dir = self.tmp / "elsewhere"
        link_dir.mkdir()
        (link_dir / "vpn").symlink_to(self.front)
        for argv0 in (None, "/nonexistent/corvale", "x"):
            with self.subTest(argv0=argv0):
                r = self.run_front(link_dir / "vpn", "--version", argv0=argv0)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "corvale 0.1.0\n", ""))

    def test_every_other_command_is_handed_over_untouched(self):
        front = self.install("recorded", full=RECORDER)
        for args in (["--version"], ["status", "--x"], ["status", "--json", "--json"], ["status", ""],
                     ["connect", "a b", "--bypass", "192.0.2.1"], ["STATUS"], ["help", "status"], []):
            with self.subTest(args=args):
                r = self.run_front(front, *args)
                expected = "full client\n" + "".join(f"[{a}]\n" for a in args) + "env kept\n"
                self.assertEqual((r.returncode, r.stdout, r.stderr), (7, expected, ""))

    def test_the_plain_status_is_answered_without_the_full_client(self):
        front = self.install("alone")
        # No daemon on this socket path in a fresh mount namespace: the status itself says so.
        for args, out in ((["status"], "Daemon:   not running\n"), (["status", "--json"], '{"daemon":"not running"}\n')):
            with self.subTest(args=args):
                r = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /run && exec "$0" "$@"',
                                    str(front), *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(out), r.stdout)
        r = self.run_front(front, "servers")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, f"Error: cannot run {front.parent}/../{FULL}: No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
