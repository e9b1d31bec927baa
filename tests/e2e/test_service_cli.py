"""corvale-service --help and --version print and exit, and any other argument is refused, before
the daemon touches anything."""

import os
import subprocess
import tempfile
import unittest

from corvale_e2e import program, require_root

# Inside a private mount and network namespace: empty /run and /var/lib, plus a stale log file in
# the state directory (which starting the daemon removes). "$0" is the program, its output goes
# to "$1" and "$2", "$3" gets the listing before and after, and the rest are its arguments.
SCRIPT = r"""
set -e
prog=$0 out=$1 err=$2 report=$3
shift 3
mount -t tmpfs none /run
mount -t tmpfs none /var/lib
mount -t sysfs none /sys
mkdir -m 0711 /var/lib/corvale
echo old > /var/lib/corvale/old.log
find /run /var/lib | sort > "$report"
echo --- >> "$report"
set +e
"$prog" "$@" > "$out" 2> "$err"
echo "exit $?" >> "$report"
find /run /var/lib | sort >> "$report"
nft list tables >> "$report"
ip -o link show up >> "$report"
"""

USAGE = ("Usage: corvale-service [--console | --install | --uninstall | --apply-lockdown | --help |\n"
         "                       --version]\n")


class ServiceCommandLine(unittest.TestCase):
    def run_isolated(self, *args):
        """(exit status, standard output, standard error, files before, files after, tables and
        links up after) of corvale-service ARG."""
        require_root()
        binary = str(program("corvale-service"))
        with tempfile.TemporaryDirectory(prefix="corvale-service-cli-") as tmp:
            out, err, report = (os.path.join(tmp, name) for name in ("out", "err", "report"))
            r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", SCRIPT,
                                binary, out, err, report, *args],
                               capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL,
                               env={"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                                    "CORVALE_LOG": "debug"})
            self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
            with open(out) as o, open(err) as e, open(report) as f:
                stdout, stderr, lines = o.read(), e.read(), f.read().splitlines()
        before = lines[:lines.index("---")]
        status_at = lines.index("---") + 1
        code = int(lines[status_at].split()[1])
        rest = lines[status_at + 1:]
        return code, stdout, stderr, before, rest

    def test_help_and_version_print_and_touch_nothing(self):
        for arg in ("--help", "--version"):
            with self.subTest(arg=arg):
                code, stdout, stderr, before, after = self.run_isolated(arg)
                self.assertEqual((code, stderr), (0, ""))
                if arg == "--version":
                    self.assertEqual(stdout, "corvale-service 0.1.0\n")
                else:
                    self.assertTrue(stdout.startswith(USAGE), stdout)
                    for word in ("--console", "--install", "--uninstall", "--apply-lockdown", "CORVALE_LOG", "corvale-service(8)"):
                        self.assertIn(word, stdout)
                # No lock, socket or token, the old log still there, no nftables table, no link up.
                self.assertIn("/var/lib/corvale/old.log", before)
                self.assertEqual(after, before)

    def test_other_arguments_are_refused_and_touch_nothing(self):
        # A near miss never starts the daemon: the usage on standard error and status 2.
        for args, line in ((["-help"], "Error: unknown argument '-help'\n"),
                           (["--console", "now"], "Error: unexpected argument 'now' after --console\n")):
            with self.subTest(args=args):
                code, stdout, stderr, before, after = self.run_isolated(*args)
                self.assertEqual((code, stdout), (2, ""))
                self.assertTrue(stderr.startswith(line + USAGE), stderr)
                self.assertIn("/var/lib/corvale/old.log", before)
                self.assertEqual(after, before)

if __name__ == "__main__":
    unittest.main()
