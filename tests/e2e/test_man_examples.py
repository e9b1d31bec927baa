"""The EXAMPLES of the manual pages, typed as they stand: corvale(1)'s in order against the demo's
world (its backend, the daemon, a real peer for every kind), on a terminal; corvale-service(8)'s in
a namespace of their own. An example that fails, prints an error or no longer shows what it is
there for fails the test, and so does an example the tables below do not know yet. The test runs as
root, so a leading "sudo " is dropped."""

import os
import re
import shlex
import signal
import subprocess
import time
import unittest
from pathlib import Path

from corvale_e2e import Daemon, NetNs, bin_dir, program, require_root, wait_until
from demo_world import DemoWorld, missing_tools

MAN = Path(__file__).resolve().parents[2] / "man"
EMAIL, PASSWORD = "you@example.com", "example-password"

# corvale(1), run in this order: what each example's terminal must show.
CLIENT = {
    "corvale login you@example.com": "Logged in as you@example.com",
    "printf '%s\\n' \"$PASSWORD\" | corvale login you@example.com --password-stdin": "Logged in as you@example.com",
    "corvale servers --protocol wireguard": "Zürich",
    "corvale connect paris --killswitch --bypass 203.0.113.7": "Kill switch enabled ✔",
    "corvale connect zurich": "Connected ✔",
    "corvale connect de -p shadowsocks --exclude-apps firefox,steam": "Connected ✔",
    "corvale status --json | jq -r .state": "connected",
    "corvale disconnect": "Disconnected",
}
# corvale-service(8): what each must print; for one that keeps running (a value with "until"),
# what it prints once ready, after which it is pinged and gets Ctrl+C and must stop cleanly.
SERVICE = {
    "corvale-service --version": {"prints": ["corvale-service "]},
    "sudo CORVALE_LOG=debug corvale-service --console": {
        "until": "Socket server listening on /run/corvale.sock",
        "prints": ["Corvale Service running in console mode (Ctrl+C to stop)",
                   "debug corvale_service::pipe_server] Client connected to socket", "Service stopped cleanly"]},
}


def unroff(text):
    """A line of a no-fill block as the reader sees it."""
    text = text.replace("\\\\", "\0")
    for code, char in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(ga", "`"), ("\\&", ""), ("\\e", "\0")):
        text = text.replace(code, char)
    text = re.sub(r"\\f[BIRP]", "", text)
    if "\\" in text:
        raise AssertionError(f"an escape the examples test does not read: {text!r}")
    return text.replace("\0", "\\")


def examples(page):
    """The lines of the no-fill blocks in PAGE's EXAMPLES section."""
    lines, section, fill = [], None, True
    for line in (MAN / page).read_text().splitlines():
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
        elif section == "EXAMPLES":
            if line.startswith(".nf"):
                fill = False
            elif line.startswith(".fi"):
                fill = True
            elif not fill and not line.startswith(".") and line.strip():
                lines.append(unroff(line))
    return lines


def typed(example):
    return example.removeprefix("sudo ")


class ManExamplesTest(unittest.TestCase):
    def test_pages_have_examples_the_tables_know(self):
        for page, table in (("corvale.1", CLIENT), ("corvale-service.8", SERVICE)):
            with self.subTest(page=page):
                self.assertEqual(examples(page), list(table),
                                 "the page's examples and the table here differ: say in the table what a new "
                                 "example must show")

    def test_corvale_examples_against_the_demo_backend(self):
        require_root()
        program("corvale")
        program("corvale-service")
        if missing_tools():
            raise unittest.SkipTest(f"not installed: {', '.join(missing_tools())}")
        world = DemoWorld({EMAIL: (PASSWORD, True)})
        self.addCleanup(world.close)
        world.start()
        home = world.new_home()
        env = {"PATH": f"{bin_dir()}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}", "PASSWORD": PASSWORD}
        last_connect = 0.0
        for example in examples("corvale.1"):
            with self.subTest(example=example):
                if "corvale connect" in example:
                    # The daemon takes one connect per 5 seconds.
                    time.sleep(max(0.0, last_connect + 5.3 - time.monotonic()))
                    last_connect = time.monotonic()
                code, out = world.corvale_pty(home, cmd=world.shell_cmd(typed(example)), env=env,
                                              answers=[("Password: ", PASSWORD)])
                detail = f"{example}\n{out}\ndaemon:\n{world.daemon.log()[-3000:]}"
                self.assertEqual(code, 0, detail)
                self.assertNotIn("Error:", out, detail)
                self.assertIn(CLIENT.get(example, "(not in the table)"), out, detail)

    def test_corvale_service_examples(self):
        require_root()
        program("corvale-service")
        env = dict(os.environ, PATH=f"{bin_dir()}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}",
                   CORVALE_LOG_STYLE="never")
        for example in examples("corvale-service.8"):
            with self.subTest(example=example):
                want = SERVICE.get(example, {"prints": ["(not in the table)"]})
                ns = NetNs()
                self.addCleanup(ns.close)
                daemon = Daemon(ns)
                self.addCleanup(daemon.close)
                cmd = daemon.shell_command(f"ip link set lo up && exec bash -c {shlex.quote(typed(example))}")
                out_path = daemon.root / "out"
                with open(out_path, "wb") as out:
                    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            env=env, start_new_session=True)
                self.addCleanup(lambda proc=proc: proc.poll() is None and (proc.kill(), proc.wait()))
                printed = lambda: out_path.read_text(errors="replace")
                if "until" in want:
                    wait_until(lambda: want["until"] in printed() or proc.poll() is not None, 10, want["until"])
                    self.assertIsNone(proc.poll(), printed())
                    daemon.request("Ping", token=None)  # a debug record
                    os.killpg(proc.pid, signal.SIGINT)  # Ctrl+C reaches the terminal's foreground group
                try:
                    code = proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    raise AssertionError(f"{example} did not end:\n{printed()}")
                self.assertEqual(code, 0, printed())
                for text in want["prints"]:
                    self.assertIn(text, printed())
                self.assertIsNone(re.search(r"Z (error|critical) ", printed()), printed())


if __name__ == "__main__":
    unittest.main()
