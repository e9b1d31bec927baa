"""VLESS and Shadowsocks tunnels end to end.

A server namespace runs real peers (v2ray as a VLESS server over TCP and WebSocket, ss-server
for Shadowsocks) and an HTTP server; the daemon runs in a client namespace whose default route
leads there. The documents come from the client's own builders. The daemon finds stand-ins for
`xray` (v2ray on the same document) and `sing-box` (creates corvale-tun) next to its executable.
"""

import base64
import json
import re
import os
import signal
import secrets
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

from corvale_e2e import (Daemon, LeakWatch, NetNs, bin_dir, daemon_state, program, require_root, run, start_servers,
                         wait_until, watch_recovery)

HERE = Path(__file__).resolve().parent
SERVER_IP = "192.0.2.10"
GATEWAY = "10.77.0.1"
UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
SS_METHOD = "chacha20-ietf-poly1305"
PORTS = {"vless-tcp": 8443, "vless-ws": 8444, "ss": 8388, "http": 8080}
RATE_LIMIT = 5.05


def docs_tool():
    base = os.environ.get("CORVALE_TEST_BIN_DIR")
    path = Path(base) / "proxy_docs_tool" if base else bin_dir().parent / "tests-bin" / "proxy_docs_tool"
    if not path.is_file():
        raise unittest.SkipTest(f"{path} is not built (set CORVALE_TEST_BIN_DIR)")
    return path


def pid_alive(pid):
    """True while PID exists and is not a zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


class ProxyTunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        for tool in ("v2ray", "ss-server", "curl"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        tool = docs_tool()
        built = program("corvale-service")

        cls.client = NetNs()
        cls.addClassCleanup(cls.client.close)
        cls.server = NetNs()
        cls.addClassCleanup(cls.server.close)
        cls.daemon = Daemon(cls.client)
        cls.addClassCleanup(cls.daemon.close)
        cls.work = Path(tempfile.mkdtemp(prefix="corvale-proxy-"))
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

        # The daemon looks next to its own executable first: copies, not links.
        cls.bin = cls.daemon.root / "bin"
        cls.bin.mkdir()
        for src in (built, HERE / "standins" / "xray", HERE / "standins" / "sing-box"):
            shutil.copy2(src, cls.bin / src.name)
        cls.daemon.binary = cls.bin / "corvale-service"

        cls.client.link_to(cls.server, "veth-c", "10.77.0.2/24", "veth-s", f"{GATEWAY}/24")
        cls.client.run("ip", "route", "add", "default", "via", GATEWAY)
        cls.server.run("ip", "addr", "add", f"{SERVER_IP}/32", "dev", "lo")
        cls.start_servers()

        ss_user = base64.urlsafe_b64encode(f"{SS_METHOD}:{cls.ss_password}".encode()).decode().rstrip("=")
        links = {
            "vless-tcp": f"vless://{UUID}@{SERVER_IP}:{PORTS['vless-tcp']}?security=none&type=tcp#tcp",
            "vless-ws": f"vless://{UUID}@{SERVER_IP}:{PORTS['vless-ws']}?security=none&type=ws&path=/ws#ws",
            "ss": f"ss://{ss_user}@{SERVER_IP}:{PORTS['ss']}#ss",
        }
        cls.docs = {name: json.loads(run([str(tool), link]).stdout) for name, link in links.items()}
        cls.last_connect = 0.0
        cls.daemon.start()

    @classmethod
    def start_servers(cls):
        inbound = {"listen": SERVER_IP, "protocol": "vless",
                   "settings": {"clients": [{"id": UUID}], "decryption": "none"}}
        config = {
            "log": {"loglevel": "warning"},
            "inbounds": [
                dict(inbound, port=PORTS["vless-tcp"]),
                dict(inbound, port=PORTS["vless-ws"],
                     streamSettings={"network": "ws", "wsSettings": {"path": "/ws"}}),
            ],
            "outbounds": [{"protocol": "freedom"}],
        }
        (cls.work / "v2ray.json").write_text(json.dumps(config))
        cls.page = f"corvale proxy page {secrets.token_hex(8)}\n"
        (cls.work / "www").mkdir()
        (cls.work / "www" / "page.txt").write_text(cls.page)
        cls.ss_password = secrets.token_hex(12)
        commands = [
            ["v2ray", "-config", str(cls.work / "v2ray.json")],
            ["ss-server", "-s", SERVER_IP, "-p", str(PORTS["ss"]), "-k", cls.ss_password, "-m", SS_METHOD],
            [sys.executable, "-m", "http.server", str(PORTS["http"]), "--bind", SERVER_IP,
             "--directory", str(cls.work / "www")],
        ]
        def listening():
            out = cls.server.run("ss", "-Hltn").stdout
            return all(f"{SERVER_IP}:{port}" in out for port in PORTS.values())
        start_servers(cls, cls.server, commands, cls.work, listening)

    # --- helpers ---------------------------------------------------------------------------

    @property
    def xray_dir(self):
        return self.daemon.state_dir / "xray"

    def request(self, command, timeout=10):
        with self.daemon.connect(timeout) as c:
            return c.request(command, self.daemon.token())

    def connect(self, docs, timeout=15):
        """ConnectXray, paced past the daemon's connect rate limit."""
        cls = type(self)
        time.sleep(max(0.0, cls.last_connect + RATE_LIMIT - time.monotonic()))
        cls.last_connect = time.monotonic()
        reply = self.request({"type": "ConnectXray", **docs}, timeout)
        self.connect_took = time.monotonic() - cls.last_connect
        return reply

    def set_mode(self, program_name, mode):
        path = self.bin / f"{program_name}.mode"
        path.write_text(mode)
        self.addCleanup(path.unlink, missing_ok=True)

    def fetch(self):
        return self.client.run("curl", "-sS", "--max-time", "10", "--socks5-hostname", "127.0.0.1:10808",
                               f"http://{SERVER_IP}:{PORTS['http']}/page.txt", check=False)

    def has_tun(self):
        return self.client.run("ip", "link", "show", "corvale-tun", check=False).returncode == 0

    def endpoint_routes(self):
        return self.client.routes(SERVER_IP)

    def pids(self):
        return {name: int((self.xray_dir / name).read_text())
                for name in ("xray.pid", "singbox.pid") if (self.xray_dir / name).exists()}

    def assert_all_gone(self, pids):
        for name, pid in pids.items():
            self.assertFalse(pid_alive(pid), f"{name} {pid} still runs")
        left = sorted(p.name for p in self.xray_dir.iterdir() if p.name != "xray.log")
        self.assertEqual(left, [])
        self.assertEqual(self.endpoint_routes(), [])
        self.assertFalse(self.has_tun())

    def disconnect(self):
        reply = self.request({"type": "Disconnect"})
        self.assertTrue(reply["success"], reply)
        self.assertEqual(reply["status"]["state"], "disconnected")

    # --- tests -----------------------------------------------------------------------------

    def check_tunnel(self, name):
        reply = self.connect(self.docs[name])
        self.assertTrue(reply["success"], f"{reply}\n{self.daemon.log()}")
        self.assertEqual(reply["status"]["state"], "connected")
        self.assertEqual(reply["status"]["protocol"], "xray")
        self.assertTrue(self.has_tun())
        self.assertEqual(self.endpoint_routes(), [f"{SERVER_IP} via {GATEWAY} dev veth-c"])
        for doc in ("xray-config.json", "config.json"):
            self.assertEqual((self.xray_dir / doc).stat().st_mode & 0o7777, 0o600)
        got = self.fetch()
        self.assertEqual(got.stdout, self.page, got.stderr)
        pids = self.pids()
        self.assertEqual(set(pids), {"xray.pid", "singbox.pid"})

        self.disconnect()
        self.assert_all_gone(pids)
        self.assertNotEqual(self.fetch().returncode, 0)

    def test_vless_over_tcp(self):
        self.check_tunnel("vless-tcp")

    def test_vless_over_websocket(self):
        self.check_tunnel("vless-ws")

    def test_shadowsocks(self):
        self.check_tunnel("ss")

    def test_xray_exiting_at_once_ends_the_socks_wait(self):
        self.set_mode("xray", "exit")
        reply = self.connect(self.docs["vless-tcp"])
        self.assertLess(self.connect_took, 3)  # not the full 6 s of polling
        self.assertEqual(reply, {"success": False, "error": "xray-core SOCKS did not come up"})
        self.daemon.wait_log("xray-core log (tail):\nxray stand-in: exiting at once as asked")
        status = self.request({"type": "GetStatus"})["status"]
        self.assertEqual((status["state"], status["error_message"]), ("error", "xray-core SOCKS did not come up"))
        self.disconnect()
        self.assert_all_gone({})

    def test_refused_sing_box_document_starts_nothing(self):
        docs = dict(self.docs["vless-tcp"])
        singbox = json.loads(docs["config_json"])
        singbox["endpoints"] = [{"type": "tailscale", "tag": "ts", "state_directory": "/etc"}]
        docs["config_json"] = json.dumps(singbox)
        started = self.daemon.log().count("xray-core process started")
        reply = self.connect(docs)
        self.assertEqual(reply, {"success": False, "error": "sing-box config field not allowed: endpoints"})
        self.assertEqual(self.daemon.log().count("xray-core process started"), started)
        self.assertEqual(self.pids(), {})
        self.assertFalse((self.xray_dir / "config.json").exists())
        self.assertNotEqual(self.fetch().returncode, 0)
        self.disconnect()
        self.assert_all_gone({})

    def test_hostile_documents_are_refused_before_anything_runs(self):
        def outbound(doc):
            return doc["outbounds"][0]
        hostile = [
            ("xray_config_json", "api", lambda d: d.update(api={"tag": "api", "services": ["HandlerService"]}),
             "Xray config field not allowed: api"),
            ("xray_config_json", "reverse", lambda d: d.update(reverse={"bridges": [{"tag": "b", "domain": "r.example"}]}),
             "Xray config field not allowed: reverse"),
            # Root would dial a Unix socket of the sender's choosing for every connection.
            ("xray_config_json", "unix address",
             lambda d: outbound(d)["settings"]["vnext"][0].update(address="/run/docker.sock"),
             "Xray config value not allowed: outbounds[0].settings.vnext[0].address"),
            ("xray_config_json", "sockopt",
             lambda d: outbound(d)["streamSettings"].update(sockopt={"interface": "lo"}),
             "Xray config field not allowed: outbounds[0].streamSettings.sockopt"),
        ]
        started = self.daemon.log().count("xray-core process started")
        for field, name, change, error in hostile:
            with self.subTest(name=name):
                docs = dict(self.docs["vless-tcp"])
                doc = json.loads(docs[field])
                change(doc)
                docs[field] = json.dumps(doc)
                self.assertEqual(self.connect(docs), {"success": False, "error": error})
                self.assertEqual(self.pids(), {})
                self.assertFalse((self.xray_dir / "xray-config.json").exists())
        self.assertEqual(self.daemon.log().count("xray-core process started"), started)
        self.disconnect()
        self.assert_all_gone({})

    def test_logs_are_private(self):
        reply = self.connect(self.docs["vless-tcp"])
        self.assertTrue(reply["success"], reply)
        self.assertEqual((self.xray_dir / "xray.log").stat().st_mode & 0o7777, 0o600)
        self.assertEqual((self.xray_dir / "sing-box.log").stat().st_mode & 0o7777, 0o600)
        self.disconnect()

    def test_cancel_file_while_waiting_for_the_tunnel(self):
        self.set_mode("sing-box", "hang")
        seen = self.daemon.log().count("sing-box process started")
        with self.daemon.connect(15) as c:
            type(self).last_connect = time.monotonic()
            c.send(c.frame(c.body({"type": "ConnectXray", **self.docs["ss"]}, self.daemon.token())))
            self.daemon.wait_log("sing-box process started", seen + 1, timeout=10)
            pids = self.pids()
            (self.daemon.state_dir / "cancel").write_text("")
            reply = c.recv()
        self.assertTrue(reply["success"], reply)
        self.assertEqual(reply["status"]["state"], "disconnected")
        self.assertIn("sing-box connect cancelled by user", self.daemon.log())
        self.assertFalse((self.daemon.state_dir / "cancel").exists())
        self.assert_all_gone(pids)

    def test_dead_proxy_program_comes_back_while_the_kill_switch_holds(self):
        # The stand-in sing-box routes nothing into corvale-tun: the stream goes out by the default
        # route, where only the kill switch stops it; traffic passes again when the SOCKS fetch does.
        leaks = LeakWatch(self, self.client, self.server, "veth-s")
        reply = self.connect(self.docs["vless-tcp"])
        self.assertTrue(reply["success"], reply)
        ks = self.request({"type": "EnableKillSwitch", "server_ip": SERVER_IP, "server_port": PORTS["vless-tcp"],
                           "tunnel_interface": "corvale-tun"})
        self.assertEqual(ks, {"success": True})
        leaks.start(flow=False)

        def passes():
            return self.client.run("curl", "-sS", "--max-time", "1", "--socks5-hostname", "127.0.0.1:10808",
                                   f"http://{SERVER_IP}:{PORTS['http']}/page.txt", check=False).stdout == self.page

        for pid_file in ("singbox.pid", "xray.pid"):
            with self.subTest(killed=pid_file):
                wait_until(lambda: daemon_state(self.daemon) == "connected" and passes(), 20, "a working tunnel")
                pid = self.pids()[pid_file]
                os.kill(pid, signal.SIGKILL)
                wait_until(lambda: not pid_alive(pid), 5, "the program to die")
                took, states = watch_recovery(lambda: daemon_state(self.daemon), passes, 20)
                print(f"\nProxy traffic back {took:.2f}s after {pid_file.split('.')[0]} died (states {states})",
                      flush=True)
                self.assertIn("reconnecting", states)
                self.assertNotEqual(self.pids()[pid_file], pid)
                self.assertIsNotNone(self.client.nft_table("corvale_ks"))
                self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
        self.disconnect()
        self.assertIsNone(self.client.nft_table("corvale_ks"))
        leaks.verify()

    def test_tun_timeout_kills_sing_box(self):
        self.set_mode("sing-box", "hang")
        reply = self.connect(self.docs["vless-ws"], timeout=40)
        self.assertEqual(reply, {"success": False, "error": "sing-box TUN did not come up within 20 seconds"})
        log = self.daemon.log()
        self.assertIn("sing-box is running but TUN interface not found", log)
        self.assertIn("sing-box log (tail):\nsing-box stand-in: not creating the interface as asked", log)
        singbox_pid = int(re.findall(r"sing-box process started \(PID (\d+)\)", log)[-1])
        self.assertFalse(pid_alive(singbox_pid))
        # A failed connect leaves nothing running, written or routed behind.
        left = sorted(p.name for p in self.xray_dir.iterdir())
        self.assertEqual(left, ["xray.log"])
        self.assertEqual(self.endpoint_routes(), [])
        self.disconnect()
        self.assert_all_gone({})


if __name__ == "__main__":
    unittest.main()
