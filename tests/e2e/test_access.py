"""Who may drive the daemon: the built `corvale` and raw frames sent as an ordinary user, as a
member of the group corvale (supplementary or primary) and as root, against the real daemon. The
daemon's mount namespace has an /etc/group of its own, so the group exists or not without
touching this machine's; the callers are arbitrary uids and gids given by setpriv."""

import json
import os
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from corvale_e2e import CliAssertions, NetNs, program, start_daemon, start_world, wait_until

DENIED = "Permission denied: only root and members of the group 'corvale' may change the VPN"
HINT = ("Hint: an administrator can let you change the VPN with: sudo usermod -aG corvale $USER "
        "(then log in again)")
REFUSED = {"success": False, "error": DENIED}
NO_GROUP_WARNING = "No group 'corvale' on this machine: any local user may control the VPN"
GID = 61234
# setpriv arguments of each caller; root runs as the test does.
OUTSIDER = ["--reuid", "61001", "--regid", "61001", "--clear-groups"]
MEMBER = ["--reuid", "61002", "--regid", "61002", "--groups", f"100,{GID}"]
PRIMARY = ["--reuid", "61003", "--regid", str(GID), "--clear-groups"]
ROOT = []

# Sends each (command, token) on one connection as the caller; None: the token from the file,
# read as that caller.
RAW = r"""
import json, socket, struct, sys
token = open("/var/lib/corvale/ipc_token").read().strip()
s = socket.socket(socket.AF_UNIX)
s.connect("/run/corvale.sock")
def read(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise SystemExit("connection closed")
        data += chunk
    return data
replies = []
for command, tok in json.load(sys.stdin):
    body = json.dumps({"version": 1, "token": token if tok is None else tok, "command": command}).encode()
    s.sendall(struct.pack("<I", len(body)) + body)
    replies.append(json.loads(read(struct.unpack("<I", read(4))[0])))
print(json.dumps(replies))
"""


def group_file(present):
    """This machine's group database without any corvale entry, plus ours when PRESENT."""
    lines = [line for line in Path("/etc/group").read_text().splitlines() if not line.startswith("corvale:")]
    if present:
        lines.append(f"corvale:x:{GID}:")
    return "\n".join(lines) + "\n"


def as_caller(daemon_pid, user, *args):
    """ARGS in the daemon's mount and network namespaces, as USER."""
    cmd = ["nsenter", "-t", str(daemon_pid), "-m", "-n"]
    if user:
        cmd += ["setpriv", *user, "--"]
    return cmd + list(args)


def owned_home(parent, user):
    home = Path(tempfile.mkdtemp(prefix="home-", dir=parent))
    if user:
        uid, gid = int(user[1]), int(user[3])
        for path in [home, *home.rglob("*")]:
            os.chown(path, uid, gid)
    return home


class AccessCase(CliAssertions, unittest.TestCase):
    daemon = None  # set by each class

    def raw(self, user, *commands, token=None):
        """The replies to COMMANDS sent by USER on one connection."""
        body = json.dumps([[c if isinstance(c, dict) else {"type": c}, token] for c in commands])
        r = subprocess.run(as_caller(self.daemon.proc.pid, user, "python3", "-c", RAW), input=body,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def cli(self, user, home, *args, timeout=90):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
               "XDG_CONFIG_HOME": str(home / ".config"), "CORVALE_LOG_STYLE": "never", "LANG": "C.UTF-8"}
        return subprocess.run(as_caller(self.daemon.proc.pid, user, str(program("corvale")), *args),
                              capture_output=True, text=True, timeout=timeout, env=env, start_new_session=True)

    def daemon_log(self):
        return self.daemon.log()

    def assertRefused(self, r):
        self.assertRun(r, 1, stdout=None)
        self.assertTrue(r.stderr.endswith(f"Error: {DENIED}\n{HINT}\n"), r.stderr)


class WithTheGroup(AccessCase):
    """The group exists: an outsider may look but not change; members and root may change."""

    @classmethod
    def setUpClass(cls):
        for tool in ("setpriv", "nsenter"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        root = Path(tempfile.mkdtemp(prefix="corvale-access-"))
        cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
        (root / "group").write_text(group_file(present=True))
        cls.world = start_world(cls, cls.backend_state,
                                daemon_setup=f"mount --bind {shlex.quote(str(root / 'group'))} /etc/group && ")
        cls.daemon = cls.world.daemon
        # Homes live below the world's directory: let the other callers reach theirs.
        os.chmod(cls.world.root, 0o711)
        cls.last_connect = 0.0

    @staticmethod
    def backend_state(world):
        return {
            "accounts": {"user@example.com": {"password": "pass", "code": None,
                                              "account": {"email": "user@example.com"},
                                              "subscription": {"premium": False, "expiration": "2031-01-01"}}},
            "servers": [{"id": "fr-par-1", "country": "France", "city": "Paris", "ip": world.server_ip,
                         "premium": False, "wg": True}],
            "configs": {"wg/fr-par-1": {"conf_file": world.wireguard_client_config()}},
        }

    def logged_in_home(self, user):
        """A home holding a session, owned by USER (the session is root's, copied)."""
        if not hasattr(type(self), "session"):
            home = self.world.new_home()
            code, out = self.world.corvale_pty(home, "login", "user@example.com", answers=[("Password: ", "pass")])
            self.assertEqual(code, 0, out)
            type(self).session = home
        home = owned_home(self.world.root, None)
        shutil.copytree(self.session / ".config", home / ".config")
        if user:
            for path in [home, *home.rglob("*")]:
                os.chown(path, int(user[1]), int(user[3]))
        return home

    def connect_slot(self):
        wait = type(self).last_connect + 5.3 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        type(self).last_connect = time.monotonic()

    def snapshot(self):
        """What a change would show in: the tunnel (its traffic counters aside), routes, tables."""
        status = self.raw(ROOT, "GetStatus")[0]["status"]
        tunnel = (status["state"], status["protocol"], status["connected_since"], status["error_message"])
        return tunnel, self.world.client.routes(), self.world.client.nft_tables()

    def test_no_warning_when_the_group_exists(self):
        self.assertNotIn(NO_GROUP_WARNING, self.daemon.log())

    def test_outsider_may_look_but_changes_nothing(self):
        w = self.world
        held = "192.0.2.10"
        tunnel = w.wireguard_client_config(full_tunnel=False)
        self.connect_slot()
        replies = self.raw(ROOT, {"type": "AddBypassRoute", "ip": held, "gateway": w.gateway},
                           {"type": "ConnectWireGuard", "config": tunnel})
        self.assertEqual(replies[0], {"success": True})
        self.assertTrue(replies[1]["success"], replies[1])
        self.addCleanup(self.raw, ROOT, "Disconnect", {"type": "RemoveBypassRoute", "ip": held})
        before = self.snapshot()
        self.assertEqual(before[0][0], "connected")

        changes = [
            {"type": "Disconnect"},
            {"type": "DisableKillSwitch"},
            {"type": "RemoveBypassRoute", "ip": held},
            {"type": "AddBypassRoute", "ip": "192.0.2.11", "gateway": w.gateway},
            {"type": "AddBypassRoutes", "ips": ["192.0.2.12"], "gateway": w.gateway},
            {"type": "EnableKillSwitch", "server_ip": w.server_ip, "server_port": 51820,
             "tunnel_interface": "corvale0"},
            {"type": "ConnectWireGuard", "config": tunnel},
            {"type": "ConnectOpenVpn", "config": f"client\ndev tun\nremote {w.server_ip} 1194\n"},
            {"type": "ConnectXray", "config_json": "{}", "xray_config_json": "{}"},
            {"type": "SetSettings", "lockdown": True},
        ]
        replies = self.raw(OUTSIDER, "Ping", "GetStatus", *changes)
        self.assertEqual(replies[0], {"success": True})
        self.assertEqual(replies[1]["status"]["connected_since"], before[0][2])
        for command, reply in zip(changes, replies[2:]):
            with self.subTest(command=command["type"]):
                self.assertEqual(reply, REFUSED)
        # The token is still checked first.
        self.assertEqual(self.raw(OUTSIDER, "Disconnect", token="0" * 32), [{"success": False,
                                                                           "error": "Authentication failed"}])
        self.assertIn("Refused Disconnect from uid 61001", self.daemon.log())

        home = self.logged_in_home(OUTSIDER)
        for args in (["disconnect"], ["killswitch-off"], ["connect", "paris"], ["connect", "paris", "--killswitch"]):
            with self.subTest(args=args):
                self.assertRefused(self.cli(OUTSIDER, home, *args))
        r = self.cli(OUTSIDER, home, "status")
        self.assertRun(r, 0)
        self.assertIn("Tunnel:   Connected\n", r.stdout)
        self.assertEqual(self.snapshot(), before)

    def test_members_and_root_may_change(self):
        w = self.world
        for name, user in (("supplementary", MEMBER), ("primary", PRIMARY), ("root", ROOT)):
            with self.subTest(caller=name):
                ip = f"192.0.2.{30 + len(name)}"
                replies = self.raw(user, {"type": "AddBypassRoute", "ip": ip, "gateway": w.gateway},
                                   {"type": "DisableKillSwitch"})
                self.assertEqual(replies, [{"success": True}] * 2)
                self.assertTrue(any(r.startswith(ip) for r in w.client.routes()))
                self.assertEqual(self.raw(user, {"type": "RemoveBypassRoute", "ip": ip}), [{"success": True}])
                self.assertFalse(any(r.startswith(ip) for r in w.client.routes()))

        home = self.logged_in_home(MEMBER)
        self.addCleanup(self.raw, ROOT, "DisableKillSwitch", "Disconnect")
        self.connect_slot()
        r = self.cli(MEMBER, home, "connect", "paris", "--killswitch")
        self.assertRun(r, 0)
        self.assertIn("Connected ✔\nKill switch enabled ✔\n", r.stdout)
        self.assertIsNotNone(w.client.nft_table("corvale_ks"))
        self.assertRun(self.cli(PRIMARY, owned_home(w.root, PRIMARY), "killswitch-off"), 0,
                       stdout="Kill switch disabled\n")
        self.assertIsNone(w.client.nft_table("corvale_ks"))
        self.assertRun(self.cli(ROOT, owned_home(w.root, ROOT), "disconnect"), 0, stdout="Disconnected\n")
        self.assertEqual(self.raw(ROOT, "GetStatus")[0]["status"]["state"], "disconnected")


class WithoutTheGroup(AccessCase):
    """No group on the machine: every local user may change everything, and the daemon says so
    once. The group is looked up at every request, so making it takes effect without a restart."""

    @classmethod
    def setUpClass(cls):
        for tool in ("setpriv", "nsenter"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")

        def prepare(ns, daemon):
            cls.group = daemon.root / "group"
            cls.group.write_text(group_file(present=False))
            daemon.setup = f"mount --bind {shlex.quote(str(cls.group))} /etc/group && "
            peer = NetNs()
            cls.addClassCleanup(peer.close)
            ns.link_to(peer, "cv-gw", f"10.201.{ns.index}.1/24", "cv-up", f"10.201.{ns.index}.2/24")
            cls.gateway = f"10.201.{ns.index}.2"

        cls.ns, cls.daemon = start_daemon(cls, prepare)
        os.chmod(cls.daemon.root, 0o711)

    def set_group(self, present):
        # Rewritten in place: the daemon sees this file through a bind mount of its inode.
        with open(self.group, "w") as f:
            f.write(group_file(present))

    def add_route(self, user, ip):
        return self.raw(user, {"type": "AddBypassRoute", "ip": ip, "gateway": self.gateway})[0]

    def test_every_user_may_change_and_the_daemon_warns_once(self):
        wait_until(lambda: NO_GROUP_WARNING in self.daemon.log(), 5, "the warning")
        lines = [line for line in self.daemon.log().splitlines() if NO_GROUP_WARNING in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(" warning corvale_service] ", lines[0])
        self.assertIn("sudo usermod -aG corvale", lines[0])

        self.assertEqual(self.add_route(OUTSIDER, "192.0.2.40"), {"success": True})
        self.assertEqual(self.raw(OUTSIDER, {"type": "RemoveBypassRoute", "ip": "192.0.2.40"}), [{"success": True}])
        home = owned_home(self.daemon.root, OUTSIDER)
        self.assertRun(self.cli(OUTSIDER, home, "killswitch-off"), 0,
                       stdout="Kill switch disabled\nNo kill switch was on.\n")
        self.assertRun(self.cli(OUTSIDER, home, "disconnect"), 0, stdout="Disconnected\nNo tunnel was up.\n")

    def test_group_made_or_removed_while_running_counts_at_once(self):
        self.addCleanup(self.set_group, False)
        self.set_group(True)
        self.assertEqual(self.add_route(OUTSIDER, "192.0.2.41"), REFUSED)
        self.assertEqual(self.add_route(MEMBER, "192.0.2.42"), {"success": True})
        self.set_group(False)
        self.assertEqual(self.add_route(OUTSIDER, "192.0.2.41"), {"success": True})
        self.raw(ROOT, {"type": "RemoveBypassRoute", "ip": "192.0.2.41"},
                 {"type": "RemoveBypassRoute", "ip": "192.0.2.42"})
        self.assertEqual(self.daemon.log().count(NO_GROUP_WARNING), 1)


if __name__ == "__main__":
    unittest.main()
