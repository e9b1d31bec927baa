"""corvale-service --help and --version: they print and exit before the daemon touches anything."""

import os
import subprocess
import tempfile
import unittest

from corvale_e2e import program, require_root

# Inside a private mount and network namespace: empty /run and /var/lib, plus a stale log file in
# the state directory (which every other invocation removes). "$0 $1" is the program and its
# argument, its output goes to "$2" and "$3", and "$4" gets the listing before and after.
SCRIPT = r"""
set -e
mount -t tmpfs none /run
mount -t tmpfs none /var/lib
mount -t sysfs none /sys
mkdir -m 0711 /var/lib/corvale
echo old > /var/lib/corvale/old.log
find /run /var/lib | sort > "$4"
echo --- >> "$4"
set +e
"$0" "$1" > "$2" 2> "$3"
echo "exit $?" >> "$4"
find /run /var/lib | sort >> "$4"
nft list tables >> "$4"
ip -o link show up >> "$4"
"""

USAGE = ("Usage: corvale-service [--console | --install | --uninstall | --apply-lockdown | --help |\n"
         "                       --version]\n")


class ServiceCommandLine(unittest.TestCase):
    def run_isolated(self, arg):
        """(exit status, standard output, standard error, files before, files after, tables and
        links up after) of corvale-service ARG."""
        require_root()
        binary = str(program("corvale-service"))
        with tempfile.TemporaryDirectory(prefix="corvale-service-cli-") as tmp:
            out, err, report = (os.path.join(tmp, name) for name in ("out", "err", "report"))
            r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", SCRIPT,
                                binary, arg, out, err, report],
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

    def test_other_arguments_still_run_the_daemon(self):
        # Only the two exact words are answered; a near miss is "anything else" and starts the
        # daemon, which is seen here by its lock file and the log file it removed.
        require_root()
        binary = str(program("corvale-service"))
        script = SCRIPT.replace('"$0" "$1" > "$2" 2> "$3"', 'timeout --preserve-status -s TERM 3 "$0" "$1" > "$2" 2> "$3"')
        with tempfile.TemporaryDirectory(prefix="corvale-service-cli-") as tmp:
            out, err, report = (os.path.join(tmp, name) for name in ("out", "err", "report"))
            r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", script,
                                binary, "-help", out, err, report],
                               capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(report) as f:
                after = f.read().split("---\n", 1)[1].splitlines()
            with open(err) as e:
                log = e.read()
        self.assertEqual(after[0], "exit 0", log)  # an orderly stop on SIGTERM
        self.assertIn("/run/corvale.lock", after)
        self.assertNotIn("/var/lib/corvale/old.log", after)
        self.assertIn("Service stopped cleanly", log)


if __name__ == "__main__":
    unittest.main()
