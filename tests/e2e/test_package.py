"""The Debian package as CPack builds it from the build directory: its files, its unit, its manual
pages and what its maintainer scripts do with systemd. Nothing is installed; the maintainer scripts
run in a private mount namespace against stand-ins for the systemd helpers."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from corvale_e2e import bin_dir, program, require_root

REPO = Path(__file__).resolve().parents[2]
UNIT = "usr/lib/systemd/system/corvale.service"
EARLY_UNIT = "usr/lib/systemd/system/corvale-lockdown.service"
# The lines `corvale-service --install` writes, in their order, with the packaged path.
SPECIFIED_UNIT_LINES = [
    "[Unit]", "Description=Corvale background service (VPN tunnel management)", "After=network-online.target",
    "Wants=network-online.target", "[Service]", "Type=simple", "ExecStart=/usr/sbin/corvale-service",
    "Restart=on-failure", "RestartSec=5", "[Install]", "WantedBy=multi-user.target",
]
MAX_EXPOSURE = 6.0


def tool_missing(*names):
    return [n for n in names if not shutil.which(n)]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = tool_missing("cpack", "dpkg-deb", "dpkg-shlibdeps")
        if missing:
            raise unittest.SkipTest(f"{', '.join(missing)} not installed")
        build = bin_dir().parent
        if not (build / "CPackConfig.cmake").is_file():
            raise unittest.SkipTest(f"{build} has no CPackConfig.cmake")
        program("corvale")
        program("corvale-service")
        cls.tmp = Path(tempfile.mkdtemp(prefix="corvale-package-test-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        r = subprocess.run(["cpack", "-G", "DEB", "-B", str(cls.tmp / "out")], cwd=build, capture_output=True,
                           text=True, timeout=600)
        if r.returncode != 0:
            raise AssertionError(f"cpack failed:\n{r.stdout}\n{r.stderr}")
        debs = list((cls.tmp / "out").glob("corvale_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = cls.tmp / "root"
        cls.control = cls.tmp / "control"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True)
        subprocess.run(["dpkg-deb", "-e", str(cls.deb), str(cls.control)], check=True)

    def test_contents_and_relations(self):
        r = subprocess.run(["bash", str(REPO / "scripts" / "package.sh"), "--check", str(self.deb)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        field = lambda name: subprocess.run(["dpkg-deb", "-f", str(self.deb), name], capture_output=True,
                                            text=True, check=True).stdout.strip()
        self.assertEqual(field("Package"), "corvale")
        self.assertIn("libc6", field("Depends"))
        self.assertEqual(field("Recommends"), "wireguard-go, ca-certificates")
        # Nothing from the build tree beyond what the package is for (no tests, no benchmarks).
        files = sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*") if not p.is_dir())
        self.assertEqual(len(files), 10, files)

    def test_completions_are_those_of_the_program(self):
        paths = {"bash": "usr/share/bash-completion/completions/corvale",
                 "zsh": "usr/share/zsh/vendor-completions/_corvale",
                 "fish": "usr/share/fish/vendor_completions.d/corvale.fish"}
        for shell, path in paths.items():
            with self.subTest(shell=shell):
                expected = subprocess.run([str(self.root / "usr/bin/corvale"), "completions", shell],
                                          capture_output=True, text=True, check=True).stdout
                self.assertEqual((self.root / path).read_text(), expected)

    def test_manual_pages_render_without_warnings(self):
        if tool_missing("groff"):
            self.skipTest("groff is not installed")
        for page in ("usr/share/man/man1/corvale.1.gz", "usr/share/man/man8/corvale-service.8.gz"):
            with self.subTest(page=page):
                source = gzip.decompress((self.root / page).read_bytes())
                r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source, capture_output=True,
                                   timeout=60)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
                if shutil.which("man"):
                    r = subprocess.run(["man", "--warnings", "-l", str(self.root / page)], capture_output=True,
                                       text=True, timeout=60, env=dict(os.environ, MANPAGER="cat", PAGER="cat"))
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertIn("EXIT STATUS", r.stdout)

    def test_unit_keeps_the_specified_lines_and_passes_systemd_checks(self):
        text = (self.root / UNIT).read_text()
        lines = [line for line in text.splitlines() if line in SPECIFIED_UNIT_LINES]
        self.assertEqual(lines, SPECIFIED_UNIT_LINES)
        if tool_missing("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        self.assert_verifies(text, "corvale.service")
        r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(self.root / UNIT)],
                           capture_output=True, text=True, timeout=60)
        exposure = re.search(r"Overall exposure level for corvale\.service: (\d+\.\d+)", r.stdout)
        self.assertIsNotNone(exposure, r.stdout + r.stderr)
        self.assertLessEqual(float(exposure.group(1)), MAX_EXPOSURE, r.stdout)

    def assert_verifies(self, text, name):
        """systemd-analyze verify accepts the unit text; it wants ExecStart to exist, so that
        points at the extracted daemon and nothing else changes."""
        check = self.tmp / f"verify-{name}" / name
        check.parent.mkdir(exist_ok=True)
        check.write_text(text.replace("ExecStart=/usr/sbin/corvale-service",
                                      f"ExecStart={self.root}/usr/sbin/corvale-service"))
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(check)], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_early_lockdown_unit(self):
        text = (self.root / EARLY_UNIT).read_text()
        entries = {}
        for line in text.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entries.setdefault(key, []).extend(value.split())
        # Before anything brings a network up, without the default dependencies that would order
        # it after basic.target; run by the package's own daemon with the one option.
        self.assertEqual(entries["Type"], ["oneshot"])
        self.assertEqual(entries["DefaultDependencies"], ["no"])
        self.assertIn("network-pre.target", entries["Before"])
        self.assertIn("network-pre.target", entries["Wants"])
        self.assertIn("corvale.service", entries["Before"])
        self.assertEqual(entries["ExecStart"], ["/usr/sbin/corvale-service", "--apply-lockdown"])
        self.assertEqual(entries["WantedBy"], ["sysinit.target"])
        if tool_missing("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        self.assert_verifies(text, "corvale-lockdown.service")

    def run_maintainer_script(self, script, *args, systemd, was_enabled=True, before=""):
        """Runs a maintainer script in a private mount namespace with an empty /run (holding
        /run/systemd/system when SYSTEMD) and /var/lib, a copy-on-write /etc (an overlay whose
        writes stay in memory, so group changes never reach this machine) with no group corvale
        unless BEFORE (shell commands run first) makes one, and recording stand-ins for
        deb-systemd-helper, deb-systemd-invoke and systemctl first on PATH. Returns the recorded
        calls, whether /var/lib/corvale is still there, and the group's entry afterwards (None
        when there is none)."""
        require_root()
        work = Path(tempfile.mkdtemp(prefix="maint-", dir=self.tmp))
        fake = work / "bin"
        fake.mkdir()
        calls = work / "calls"
        # nft too: the scripts take lockdown's block away, and this test runs in the machine's own
        # network namespace.
        for tool in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "nft"):
            status = "exit 0"
            if tool == "deb-systemd-helper":
                status = f'[ "$2" = was-enabled ] && exit {0 if was_enabled else 1}; exit 0'
            (fake / tool).write_text(f'#!/bin/sh\necho "{tool} $*" >> {calls}\n{status}\n')
            (fake / tool).chmod(0o755)
        etc = work / "etc"
        etc.mkdir()
        setup = (f"mount -t tmpfs none {etc} && mkdir {etc}/upper {etc}/work && "
                 f"mount -t overlay overlay -o lowerdir=/etc,upperdir={etc}/upper,workdir={etc}/work /etc && "
                 "{ ! getent group corvale >/dev/null || groupdel corvale; } && "
                 "mount -t tmpfs none /run && mount -t tmpfs none /var/lib && mkdir -p /var/lib/corvale && "
                 f"touch /var/lib/corvale/ipc_token && {before}")
        if systemd:
            setup += "mkdir -p /run/systemd/system && "
        setup += (f'"$0" "$@"; echo "exit $?" >> {calls}; [ -e /var/lib/corvale ] && echo kept >> {calls}; '
                  f'echo "group $(getent group corvale)" >> {calls}; true')
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", setup,
                            str(self.control / script), *args],
                           capture_output=True, text=True, timeout=60,
                           env={"PATH": f"{fake}:/usr/sbin:/usr/bin:/sbin:/bin"})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        recorded = calls.read_text().splitlines()
        self.assertIn("exit 0", recorded)
        group = next(c for c in recorded if c.startswith("group")).removeprefix("group").strip() or None
        calls = [c for c in recorded if not c.startswith(("exit ", "group")) and c != "kept"]
        return calls, "kept" in recorded, group

    def test_maintainer_scripts(self):
        helper, invoke, reload = "deb-systemd-helper", "deb-systemd-invoke", "systemctl --system daemon-reload"
        first_enable = [f"{helper} unmask corvale.service", f"{helper} --quiet was-enabled corvale.service",
                        f"{helper} enable corvale.service", f"{helper} unmask corvale-lockdown.service",
                        f"{helper} --quiet was-enabled corvale-lockdown.service",
                        f"{helper} enable corvale-lockdown.service"]
        unblock = "nft delete table inet corvale_ks"
        cases = [
            # (script and arguments, systemd running, was enabled, calls, state directory kept)
            (("postinst", "configure"), True, True, first_enable + [reload, f"{invoke} start corvale.service"], True),
            # An upgrade restarts; a unit the administrator disabled is only brought up to date.
            (("postinst", "configure", "0.0.9"), True, False,
             [f"{helper} unmask corvale.service", f"{helper} --quiet was-enabled corvale.service",
              f"{helper} update-state corvale.service", f"{helper} unmask corvale-lockdown.service",
              f"{helper} --quiet was-enabled corvale-lockdown.service",
              f"{helper} update-state corvale-lockdown.service", reload, f"{invoke} restart corvale.service"], True),
            # A chroot or image build: the enablement is recorded, nothing is started.
            (("postinst", "configure"), False, True, first_enable, True),
            # The stopped daemon keeps lockdown's block; a removed package must not.
            (("prerm", "remove"), True, True, [f"{invoke} stop corvale.service", unblock], True),
            (("prerm", "remove"), False, True, [unblock], True),
            (("prerm", "upgrade", "0.2.0"), True, True, [], True),
            (("postrm", "remove"), True, True,
             [f"{helper} mask corvale.service", f"{helper} mask corvale-lockdown.service", reload], True),
            (("postrm", "purge"), False, True,
             [f"{helper} purge corvale.service", f"{helper} unmask corvale.service",
              f"{helper} purge corvale-lockdown.service", f"{helper} unmask corvale-lockdown.service", unblock],
             False),
            (("postrm", "upgrade", "0.2.0"), True, True, [reload], True),
        ]
        for args, systemd, was_enabled, expected, kept in cases:
            with self.subTest(args=args, systemd=systemd):
                calls, state_kept, _ = self.run_maintainer_script(*args, systemd=systemd, was_enabled=was_enabled)
                self.assertEqual(calls, expected)
                self.assertEqual(state_kept, kept)

    def test_maintainer_scripts_keep_the_control_group(self):
        make = "groupadd --gid 4242 corvale && "
        member = make + "usermod -aG corvale nobody && "
        primary = make + "useradd --no-create-home --gid corvale corvale-test && "
        cases = [
            # (script and arguments, commands run before, the group's entry afterwards)
            (("postinst", "configure"), "", "system"),
            (("postinst", "configure", "0.0.9"), "", "system"),
            # One the administrator made stays as it is, members and gid alike.
            (("postinst", "configure"), member, "corvale:x:4242:nobody"),
            (("postrm", "remove"), make, "corvale:x:4242:"),
            (("postrm", "upgrade", "0.2.0"), make, "corvale:x:4242:"),
            (("postrm", "purge"), make, None),
            (("postrm", "purge"), "", None),
            # Purge keeps a group someone is still in.
            (("postrm", "purge"), member, "corvale:x:4242:nobody"),
            (("postrm", "purge"), primary, "corvale:x:4242:"),
        ]
        for args, before, expected in cases:
            with self.subTest(args=args, before=before):
                _, _, group = self.run_maintainer_script(*args, systemd=False, before=before)
                if expected == "system":
                    self.assertIsNotNone(group)
                    name, _, gid, members = group.split(":")
                    self.assertEqual((name, members), ("corvale", ""))
                    self.assertLess(int(gid), 1000, "not a system group")
                else:
                    self.assertEqual(group, expected)


if __name__ == "__main__":
    unittest.main()
