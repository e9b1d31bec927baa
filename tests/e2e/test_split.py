"""Programs kept outside the tunnel (`corvale exclude`) end to end: a real WireGuard server with
a full tunnel (wg-quick's own policy rules), the daemon under its kill switch, the unified
control-group tree mounted in the daemon's mount namespace, and a host beyond the server that
answers each connection with the address it came from."""

import json
import os
import signal
import subprocess
import threading
import time
import unittest
from pathlib import Path

import shutil

from corvale_e2e import (CliAssertions, Daemon, LeakWatch, client_and_server, daemon_state, kill_and_watch_recovery,
                         kill_program, make_pki, openvpn_client_config, openvpn_server_config, program, run,
                         start_servers, wait_until)
from test_wireguard import TUNNEL_NET, wireguard_server

WHOAMI = "192.0.2.88"
GROUP = "corvale-excluded"
INCLUDED = "corvale-included"
# The port only programs named to use the tunnel alone ask at: a packet to it on the uplink leaked.
NAMED_PORT = 8001


def whoami_server(port):
    """Every connection is told the address it came from."""
    return ("import socket\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            f"s.bind(('{WHOAMI}', {port})); s.listen(64)\n"
            "while True:\n"
            "    c, peer = s.accept(); c.sendall(peer[0].encode()); c.close()\n")


def ask_again(port=8000):
    """Asks every 100 ms and prints what it was told, or "fail"."""
    return ("import socket, time\n"
            "while True:\n"
            "    try:\n"
            f"        s = socket.create_connection(('{WHOAMI}', {port}), timeout=1)\n"
            "        print(s.recv(64).decode() or 'fail', flush=True); s.close()\n"
            "    except OSError:\n"
            "        print('fail', flush=True)\n"
            "    time.sleep(0.1)\n")


ASK = (f"import socket; s = socket.create_connection(('{WHOAMI}', 8000), timeout=3); "
       "print(s.recv(64).decode(), flush=True)")
ASK_AGAIN = ask_again()
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--"]


def remove_group():
    """The groups are the kernel's, shared by every mount of the unified tree: gone with the test."""
    run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
         f"mount -t cgroup2 none /sys/fs/cgroup && rmdir /sys/fs/cgroup/{GROUP}; "
         f"rmdir /sys/fs/cgroup/{INCLUDED}"], check=False)


class Answers:
    """What a running ASK_AGAIN printed, with the time of each line."""

    def __init__(self, proc):
        self.proc, self.lines = proc, []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), line.strip()))

    def since(self, t):
        return [text for at, text in self.lines if at >= t]


class ExcludeCase(CliAssertions):
    """What both tunnel kinds' cases share: a client and a server namespace on two links, the
    daemon with the unified tree, the host that tells each connection its address."""

    @classmethod
    def set_up_world(cls):
        # Registered first, so it runs once every process of the test is gone.
        cls.addClassCleanup(remove_group)
        cls.client, cls.server, n = client_and_server(cls)
        cls.server_ip = f"10.204.{n}.2"
        cls.uplink_ip = f"10.204.{n}.1"
        cls.client.link_to(cls.server, "cv-up", f"{cls.uplink_ip}/24", "cv-srv", f"{cls.server_ip}/24")
        cls.client.run("ip", "route", "add", "default", "via", cls.server_ip)
        # A second way out, for a change of network.
        cls.second_ip, cls.second_gw = f"10.205.{n}.1", f"10.205.{n}.2"
        cls.client.link_to(cls.server, "cv-up2", f"{cls.second_ip}/24", "cv-srv2", f"{cls.second_gw}/24")
        cls.server.run("ip", "addr", "add", f"{WHOAMI}/32", "dev", "lo")
        cls.daemon = Daemon(cls.client)
        cls.addClassCleanup(cls.daemon.close)
        # The machine's tree is hybrid; the daemon gets the unified one where nft looks for it.
        cls.daemon.setup = "mount -t cgroup2 none /sys/fs/cgroup && "
        os.chmod(cls.daemon.root, 0o711)
        start_servers(cls, cls.server, [["python3", "-c", whoami_server(port)] for port in (8000, NAMED_PORT)],
                      cls.daemon.root, lambda: all(f"192.0.2.88:{port}" in cls.server.run("ss", "-ltn").stdout
                                                   for port in (8000, NAMED_PORT)))
        cls.last_connect = 0.0

    def daemon_log(self):
        return self.daemon.log()

    def corvale(self, *args, user=()):
        return run(["nsenter", "-t", str(self.daemon.proc.pid), "-m", "-n", *user, str(program("corvale")),
                    *args], check=False)

    def in_client(self, *args, **kwargs):
        """ARGS in the daemon's namespaces, as a program the daemon did not start."""
        return ["nsenter", "-t", str(self.daemon.proc.pid), "-m", "-n", *args]

    def background(self, *args):
        proc = subprocess.Popen(self.in_client(*args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, start_new_session=True)

        def end():
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            proc.stdout.close()
        self.addCleanup(end)
        return proc

    def connect(self, kill_switch=True, apps=None, only=None):
        # Connects are rate-limited to one per 5 seconds.
        time.sleep(max(0.0, self.last_connect + 5.2 - time.monotonic()))
        type(self).last_connect = time.monotonic()
        command = dict(self.connect_command, exclude_apps=apps) if apps else self.connect_command
        if only:
            command = dict(command, only_apps=only)
        with self.daemon.connect(timeout=60) as c:
            reply = c.request(command, self.daemon.token())
        self.assertTrue(reply["success"], reply)
        self.addCleanup(self.daemon.request, "Disconnect")
        if kill_switch:
            ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.server_ip,
                                      "server_port": self.server_port, "tunnel_interface": self.tunnel})
            self.assertEqual(ks, {"success": True})

    def excluded_one_leaves_by_the_uplink_and_another_stays(self):
        r = self.corvale("exclude", "--", "python3", "-c", ASK)
        self.assertRun(r, 0, stdout=f"{self.uplink_ip}\n", stderr="")
        self.assertEqual(run(self.in_client("python3", "-c", ASK)).stdout, f"{self.tunnel_address}\n")

    def named_programs(self):
        """Two names for python3: a link, which the kernel names after itself (comm), and a copy
        whose name is longer than comm holds, found by its program's path."""
        link = self.daemon.root / f"cvnamed{os.getpid()}"
        if not link.exists():
            link.symlink_to(os.path.realpath("/usr/bin/python3"))
        copy = self.daemon.root / f"corvale-named-program-{os.getpid()}"
        if not copy.exists():
            shutil.copy(os.path.realpath("/usr/bin/python3"), copy)
        return link, ["env", "PYTHONHOME=/usr", str(copy)]

    def group_of(self, pid):
        return Path(f"/proc/{pid}/cgroup").read_text()

    def programs_named_at_connect_leave_by_the_uplink_and_others_stay(self):
        link, copy = self.named_programs()
        # Running before the connect, as another user: the list is the whole machine's.
        running = self.background(*NOBODY, str(link), "-c", ASK_AGAIN)
        answers = Answers(running)
        wait_until(lambda: answers.since(0), 5, "the running program to answer")
        # A trailing path and another letter case name the same program.
        self.connect(apps=[link.name.upper(), f"/opt/elsewhere/{Path(copy[-1]).name}"])
        connected = time.monotonic()
        self.assertIn("process events are refused here", self.daemon_log())
        time.sleep(1)
        self.assertEqual(set(answers.since(connected)), {self.uplink_ip})
        self.assertIn(GROUP, self.group_of(running.pid))
        # Started after the connect: each asks after a moment, once the daemon has seen it.
        late = "import time; time.sleep(1)\n" + ASK
        self.assertEqual(run(self.in_client(*copy, "-c", late)).stdout, f"{self.uplink_ip}\n")
        self.assertEqual(run(self.in_client(str(link), "-c", late)).stdout, f"{self.uplink_ip}\n")
        self.assertEqual(run(self.in_client("python3", "-c", late)).stdout, f"{self.tunnel_address}\n")
        self.assertIn(f"  {running.pid}  ", self.corvale("exclude", "--list").stdout)

        # Disconnected, nothing is followed any more.
        self.daemon.request("Disconnect")
        after = self.background(str(link), "-c", "import time; time.sleep(30)")
        time.sleep(1)
        self.assertNotIn(GROUP, self.group_of(after.pid))

    def only_named_programs_use_the_tunnel_also_while_it_dies(self, program_name):
        """With only LINK named, its packets go through the tunnel and never leave by the uplink,
        also while the tunnel program is dead; every other program leaves by the uplink
        throughout."""
        link, _ = self.named_programs()
        # Every packet of the named program's that reaches the server by the uplink.
        self.server.run("nft", f"add table ip onlyleak; add chain ip onlyleak pre {{ type filter hook prerouting "
                        f"priority -300; }}; add rule ip onlyleak pre iifname \"cv-srv\" ip daddr {WHOAMI} "
                        f"tcp dport {NAMED_PORT} counter")
        self.addCleanup(self.server.run, "nft", "delete", "table", "ip", "onlyleak", check=False)
        self.connect(only=[link.name])
        late = "import time; time.sleep(1)\n" + ASK
        self.assertEqual(run(self.in_client(str(link), "-c", late)).stdout, f"{self.tunnel_address}\n")
        self.assertEqual(run(self.in_client("python3", "-c", ASK)).stdout, f"{self.uplink_ip}\n")
        self.assertIn("ct state new", self.client.nft_table("corvale_split"))
        self.assertIn("0x5a4d5345", self.client.nft_table("corvale_ks"))

        named = Answers(self.background(str(link), "-c", "import time; time.sleep(1)\n" + ask_again(NAMED_PORT)))
        others = Answers(self.background("python3", "-c", ASK_AGAIN))
        wait_until(lambda: self.tunnel_address in named.since(0), 5, "the named program's answer")
        wait_until(lambda: self.uplink_ip in others.since(0), 5, "the other program's answer")
        # The server out of reach for a while, so that the tunnel stays down longer than a question.
        hold = (f"add table ip onlyhold; add chain ip onlyhold input {{ type filter hook input priority -300; }}; "
                f"add rule ip onlyhold input iifname \"cv-srv\" udp dport {self.server_port} drop")
        self.server.run("nft", hold)
        self.addCleanup(self.server.run, "nft", "delete", "table", "ip", "onlyhold", check=False)
        killed = time.monotonic()
        kill_program(self.client, program_name)
        wait_until(lambda: named.since(killed)[-5:] == ["fail"] * 5, 15, "the named program to find no way out")
        self.server.run("nft", "delete", "table", "ip", "onlyhold")
        wait_until(lambda: daemon_state(self.daemon) == "connected" and self.tunnel_address in named.since(
            time.monotonic() - 0.3), 30, "the tunnel back for the named program")
        time.sleep(0.5)
        self.assertEqual(set(named.since(killed)), {self.tunnel_address, "fail"})
        self.assertEqual(set(others.since(killed)), {self.uplink_ip})
        times = [at for at, _ in others.lines if at >= killed]
        self.assertLess(max(b - a for a, b in zip(times, times[1:])), 1.5)
        self.assertIn("packets 0 ", self.server.run("nft", "list", "table", "ip", "onlyleak").stdout)

        # Disconnected, the marking is gone.
        self.daemon.request("Disconnect")
        self.assertIsNone(self.client.nft_table("corvale_split"))
        self.assertNotIn("0x5a4d5345", self.client.run("ip", "rule").stdout)

    def excluded_one_keeps_going_while_the_tunnel_dies(self, program_name):
        leaks = LeakWatch(self, self.client, self.server, "cv-srv")
        asker = self.background(str(program("corvale")), "exclude", "--", "python3", "-c", ASK_AGAIN)
        answers = Answers(asker)
        wait_until(lambda: self.uplink_ip in answers.since(0), 5, "an answer by the uplink")
        started = time.monotonic()
        kill_and_watch_recovery(self, self.client, self.daemon, leaks, program_name, 30, program_name)
        # And on with the tunnel back.
        time.sleep(1.5)
        seen = answers.since(started)
        self.assertEqual(set(seen), {self.uplink_ip}, seen)
        # Asked every 100 ms, answered throughout.
        times = [at for at, text in answers.lines if at >= started]
        self.assertLess(max(b - a for a, b in zip(times, times[1:])), 1.5)


class ExcludedPrograms(ExcludeCase, unittest.TestCase):
    """With WireGuard: a full tunnel through wg-quick's own policy rules."""

    tunnel, server_port, tunnel_address = "corvale0", 51820, f"{TUNNEL_NET}.2"

    @classmethod
    def setUpClass(cls):
        cls.set_up_world()
        config, _ = wireguard_server(cls.server, cls.daemon.root / "cvs0.conf", cls.server_ip,
                                     allowed=", 0.0.0.0/0")
        cls.connect_command = {"type": "ConnectWireGuard", "config": config}
        cls.daemon.start()

    def test_1_refusals_leave_nothing_behind(self):
        sleeper = self.background("sleep", "60")
        wait_until(lambda: Path(f"/proc/{sleeper.pid}/comm").read_text().strip() == "sleep", 5, "sleep to start")
        r = self.corvale("exclude", "--pid", str(sleeper.pid))
        self.assertRun(r, 1, stdout="", stderr="Error: Cannot exclude programs: no tunnel is up\n")
        r = self.corvale("exclude", "--", "true")
        self.assertRun(r, 1, stdout="", stderr="Error: Cannot exclude programs: no tunnel is up\n")

        self.connect()
        # A process of root's, asked for by another user; one that is gone.
        r = self.corvale("exclude", "--pid", str(sleeper.pid), user=NOBODY)
        self.assertRun(r, 1, stdout="", stderr=f"Error: Process {sleeper.pid} belongs to another user\n")
        r = self.corvale("exclude", "--pid", "4194304000")
        self.assertRun(r, 1, stdout="", stderr="Error: Invalid PID: 4194304000\n")
        r = self.corvale("exclude", "--pid", "99999999")
        self.assertRun(r, 1, stdout="",
                       stderr="Error: Process 99999999 does not exist (it may have ended)\n")
        self.assertIsNone(self.client.nft_table("corvale_split"))
        self.assertNotIn("0x5a4d5345", self.client.nft_table("corvale_ks"))
        self.assertNotIn("0x5a4d5345", self.client.run("ip", "rule").stdout)
        # Nobody's own program does go outside.
        r = self.corvale("exclude", "--", "python3", "-c", ASK, user=NOBODY)
        self.assertRun(r, 0, stdout=f"{self.uplink_ip}\n")

    def test_2_an_excluded_program_leaves_by_the_uplink_and_the_others_stay_in(self):
        self.connect()
        self.excluded_one_leaves_by_the_uplink_and_another_stays()
        # The command's exit status is the command's.
        self.assertRun(self.corvale("exclude", "--", "sh", "-c", "exit 7"), 7)
        r = self.corvale("exclude", "--", "/nonexistent/program")
        self.assertEqual(r.returncode, 127, r.stderr)
        # The mark's rules come before wg-quick's.
        rules = self.client.run("ip", "rule").stdout
        self.assertLess(rules.index("0x5a4d5345"), rules.index("lookup 51820"), rules)

    def test_3_a_running_process_moves_for_its_new_connections(self):
        self.connect()
        asker = self.background("python3", "-c", ASK_AGAIN)
        answers = Answers(asker)
        wait_until(lambda: f"{TUNNEL_NET}.2" in answers.since(0), 5, "an answer through the tunnel")
        r = self.corvale("exclude", "--pid", str(asker.pid))
        self.assertRun(r, 0, stdout=f"Process {asker.pid} excluded from the tunnel (new connections only: "
                       "those it already has stay in the tunnel)\n")
        moved = time.monotonic()
        wait_until(lambda: self.uplink_ip in answers.since(moved), 5, "an answer by the uplink")
        later = time.monotonic()
        time.sleep(1)
        self.assertEqual(set(answers.since(later)), {self.uplink_ip})
        listing = self.corvale("exclude", "--list").stdout
        self.assertIn(f"  {asker.pid}  python3\n", listing)
        listed = json.loads(self.corvale("exclude", "--list", "--json").stdout)["excluded"]
        self.assertIn({"pid": asker.pid, "name": "python3"}, listed)
        # Listing is a question: anyone may ask.
        self.assertRun(self.corvale("exclude", "--list", user=NOBODY), 0, stdout=listing)

    def test_4_the_excluded_program_keeps_going_while_the_tunnel_dies_and_nothing_else_leaks(self):
        self.connect()
        self.excluded_one_keeps_going_while_the_tunnel_dies("wireguard-go")

    def test_5_under_lockdown_excluded_programs_go_through_the_tunnel(self):
        self.connect()
        asker = self.background(str(program("corvale")), "exclude", "--", "python3", "-c", ASK_AGAIN)
        answers = Answers(asker)
        wait_until(lambda: self.uplink_ip in answers.since(0), 5, "an answer by the uplink")
        self.assertTrue(self.daemon.request({"type": "SetSettings", "lockdown": True})["success"])
        self.addCleanup(self.daemon.request, {"type": "SetSettings", "lockdown": False})
        locked = time.monotonic()
        time.sleep(2.5)
        self.assertEqual(set(answers.since(locked + 1.2)), {f"{TUNNEL_NET}.2"})
        r = self.corvale("exclude", "--", "true")
        self.assertRun(r, 1, stderr="Error: Cannot exclude programs while lockdown is on: nothing leaves "
                       "outside the tunnel\n")
        self.assertTrue(self.daemon.request({"type": "SetSettings", "lockdown": False})["success"])
        unlocked = time.monotonic()
        wait_until(lambda: self.uplink_ip in answers.since(unlocked), 5, "an answer by the uplink again")

    def test_6_disconnect_takes_the_mechanism_away(self):
        self.connect()
        self.assertRun(self.corvale("exclude", "--", "true"), 0)
        self.assertIsNotNone(self.client.nft_table("corvale_split"))
        self.daemon.request("Disconnect")
        self.assertIsNone(self.client.nft_table("corvale_split"))
        self.assertNotIn("0x5a4d5345", self.client.run("ip", "rule").stdout)
        self.assertEqual(self.client.routes("table", "23109"), [])

    def test_7_excluded_programs_follow_a_new_uplink(self):
        self.connect()
        self.assertRun(self.corvale("exclude", "--", "python3", "-c", ASK), 0, stdout=f"{self.uplink_ip}\n")
        self.client.run("ip", "route", "replace", "default", "via", self.second_gw)
        self.addCleanup(self.client.run, "ip", "route", "replace", "default", "via", self.server_ip)
        wait_until(lambda: any(self.second_gw in r for r in self.client.routes("table", "23109")), 5,
                   "the excluded programs' route to follow the uplink")
        self.assertRun(self.corvale("exclude", "--", "python3", "-c", ASK), 0, stdout=f"{self.second_ip}\n")
        self.assertEqual(run(self.in_client("python3", "-c", ASK)).stdout, f"{TUNNEL_NET}.2\n")

    def test_9a_programs_named_at_connect_leave_by_the_uplink_and_the_others_stay_in(self):
        self.programs_named_at_connect_leave_by_the_uplink_and_others_stay()

    def test_9b_after_a_crash_programs_named_at_connect_are_followed_again(self):
        link, _ = self.named_programs()
        self.connect(apps=[link.name])
        self.daemon.kill()
        self.daemon.start()
        wait_until(lambda: daemon_state(self.daemon) == "connected", 20, "the connection to come back")
        late = "import time; time.sleep(1)\n" + ASK
        self.assertEqual(run(self.in_client(str(link), "-c", late)).stdout, f"{self.uplink_ip}\n")
        self.assertEqual(run(self.in_client("python3", "-c", late)).stdout, f"{TUNNEL_NET}.2\n")

    def test_9c_a_connect_whose_programs_cannot_be_kept_outside_leaves_nothing(self):
        # nftables without control-group matching: a stand-in that refuses exactly that.
        fake = self.daemon.root / "fake-nft"
        fake.mkdir(exist_ok=True)
        nft = fake / "nft"
        nft.write_text("#!/bin/sh\n"
                       "input=$(cat)\n"
                       "case $input in *cgroupv2*) echo 'Error: syntax error, unexpected cgroupv2' >&2; exit 1;; esac\n"
                       f"printf '%s\\n' \"$input\" | exec {shutil.which('nft')} \"$@\"\n")
        nft.chmod(0o755)
        self.daemon.kill()
        self.daemon.start(env={"PATH": f"{fake}:{os.environ['PATH']}"})

        def back_to_the_real_nft():
            self.daemon.kill()
            self.daemon.start()
        self.addCleanup(back_to_the_real_nft)
        link, _ = self.named_programs()
        time.sleep(max(0.0, self.last_connect + 5.2 - time.monotonic()))
        type(self).last_connect = time.monotonic()
        command = dict(self.connect_command, kill_switch=True, exclude_apps=[link.name])
        with self.daemon.connect(timeout=60) as c:
            reply = c.request(command, self.daemon.token())
        self.assertFalse(reply["success"])
        self.assertTrue(reply["error"].startswith(
            "Cannot exclude programs: nftables cannot match control groups here (socket cgroupv2): "), reply)
        self.assertEqual(daemon_state(self.daemon), "error")
        for table in ("corvale_split", "corvale_ks", "corvale_v6"):
            self.assertIsNone(self.client.nft_table(table), table)
        self.assertNotIn("0x5a4d5345", self.client.run("ip", "rule").stdout)
        self.assertNotIn(self.tunnel, self.client.run("ip", "link").stdout)
        self.assertNotIn("Following program starts", self.daemon_log())
        self.assertNotIn("every process is looked at", self.daemon_log())

    def test_9d_named_programs_go_through_the_tunnel_under_lockdown_and_out_again_after(self):
        link, _ = self.named_programs()
        self.connect(apps=[link.name])
        late = "import time; time.sleep(1)\n" + ASK
        self.assertTrue(self.daemon.request({"type": "SetSettings", "lockdown": True})["success"])
        self.addCleanup(self.daemon.request, {"type": "SetSettings", "lockdown": False})
        self.assertEqual(run(self.in_client(str(link), "-c", late)).stdout, f"{TUNNEL_NET}.2\n")
        self.assertTrue(self.daemon.request({"type": "SetSettings", "lockdown": False})["success"])
        self.assertEqual(run(self.in_client(str(link), "-c", late)).stdout, f"{self.uplink_ip}\n")

    def test_9e_only_named_programs_use_the_tunnel_also_while_it_dies(self):
        self.only_named_programs_use_the_tunnel_also_while_it_dies("wireguard-go")

    def test_9f_under_lockdown_only_named_programs_mark_nothing(self):
        link, _ = self.named_programs()
        self.connect(only=[link.name])
        self.assertTrue(self.daemon.request({"type": "SetSettings", "lockdown": True})["success"])
        self.addCleanup(self.daemon.request, {"type": "SetSettings", "lockdown": False})
        self.assertEqual(run(self.in_client("python3", "-c", ASK)).stdout, f"{TUNNEL_NET}.2\n")
        self.assertIsNone(self.client.nft_table("corvale_split"))
        self.assertTrue(self.daemon.request({"type": "SetSettings", "lockdown": False})["success"])
        self.assertEqual(run(self.in_client("python3", "-c", ASK)).stdout, f"{self.uplink_ip}\n")
        late = "import time; time.sleep(1)\n" + ASK
        self.assertEqual(run(self.in_client(str(link), "-c", late)).stdout, f"{TUNNEL_NET}.2\n")

    def test_8_after_a_crash_the_excluded_program_is_outside_again(self):
        self.connect()
        asker = self.background(str(program("corvale")), "exclude", "--", "python3", "-c", ASK_AGAIN)
        answers = Answers(asker)
        wait_until(lambda: self.uplink_ip in answers.since(0), 5, "an answer by the uplink")
        self.daemon.kill()
        self.daemon.start()
        wait_until(lambda: daemon_state(self.daemon) == "connected", 20, "the connection to come back")
        restored = time.monotonic()
        wait_until(lambda: self.uplink_ip in answers.since(restored), 5, "an answer by the uplink again")
        self.assertIn("  python3\n", self.corvale("exclude", "--list").stdout)
        # The new run's kill switch knows of them: out by the uplink, never into the tunnel.
        self.assertIn("0x5a4d5345", self.client.nft_table("corvale_ks"))
        self.assertEqual(self.client.run("ip", "rule").stdout.count("0x5a4d5345"), 2)

    def test_9_a_tree_it_cannot_write_is_refused_in_one_line_and_nothing_changes(self):
        # As in a container without systemd: the tree is there, read-only.
        self.connect()
        mount = ["nsenter", "-t", str(self.daemon.proc.pid), "-m", "mount", "-o"]
        # This mount only (bind): the tree's own read-only flag would be the whole machine's.
        run([*mount, "remount,bind,ro", "/sys/fs/cgroup"])
        self.addCleanup(run, [*mount, "remount,bind,rw", "/sys/fs/cgroup"])
        for args in (["--", "true"], ["--pid", str(self.background("sleep", "60").pid)]):
            with self.subTest(args=args):
                r = self.corvale("exclude", *args)
                self.assertRun(r, 1, stdout="", stderr=(
                    f"Error: Cannot exclude programs: the control-group tree is not writable here (/sys/fs/cgroup/{GROUP}: "
                    "Read-only file system (os error 30)); a container needs a writable /sys/fs/cgroup or systemd inside it\n"))
        self.assertIsNone(self.client.nft_table("corvale_split"))
        self.assertNotIn("0x5a4d5345", self.client.nft_table("corvale_ks"))
        self.assertNotIn("0x5a4d5345", self.client.run("ip", "rule").stdout)
        self.assertEqual(daemon_state(self.daemon), "connected")


class ExcludedFromOpenVpn(ExcludeCase, unittest.TestCase):
    """With OpenVPN: redirect-gateway's two halves of the address space in the main table."""

    tunnel, server_port, tunnel_address = "corvale-tun", 1194, "10.8.0.2"

    @classmethod
    def setUpClass(cls):
        if not shutil.which("openvpn"):
            raise unittest.SkipTest("openvpn is not installed")
        cls.set_up_world()
        pki = cls.daemon.root / "pki"
        pki.mkdir()
        make_pki(pki)
        log = pki / "server-0.log"
        start_servers(cls, cls.server, [["openvpn", "--config", str(openvpn_server_config(pki, cls.server_ip, 1194))]],
                      pki, lambda: log.exists() and "Initialization Sequence Completed" in log.read_text(errors="replace"))
        config = openvpn_client_config(pki, cls.server_ip, 1194, extra="client\ndev tun\nredirect-gateway def1\n")
        cls.connect_command = {"type": "ConnectOpenVpn", "config": config}
        cls.daemon.start()

    def test_1_an_excluded_program_leaves_by_the_uplink_and_the_others_stay_in(self):
        self.connect()
        self.excluded_one_leaves_by_the_uplink_and_another_stays()

    def test_2_the_excluded_program_keeps_going_while_the_tunnel_dies_and_nothing_else_leaks(self):
        self.connect()
        self.excluded_one_keeps_going_while_the_tunnel_dies("openvpn")

    def test_3_programs_named_at_connect_leave_by_the_uplink_and_the_others_stay_in(self):
        self.programs_named_at_connect_leave_by_the_uplink_and_others_stay()

    def test_4_only_named_programs_use_the_tunnel_also_while_it_dies(self):
        self.only_named_programs_use_the_tunnel_also_while_it_dies("openvpn")


if __name__ == "__main__":
    unittest.main()
