"""The uplink changes under a tunnel: the client's default route moves between two links to the
VPN server's namespace, the old link then drops everything; the uplink goes away and comes back;
the path goes silent with the tunnel's interface still there. A stream of UDP and TCP runs the
whole time and every packet of it outside the tunnel is counted. WireGuard follows the move;
OpenVPN and the proxy pair are rebuilt over the new uplink."""

import json
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from corvale_e2e import (LeakWatch, client_and_server, Daemon, make_pki, openvpn_client_config,
                         openvpn_server_config, program, run, start_servers, stop_process, wait_until)
from test_proxy import docs_tool
from test_wireguard import wireguard_server

TUNNEL_NET = "10.67.0"
# How long WireGuard's own evidence may take to call a path dead once packets go unanswered: 3 s
# for the counters to point at it, 20 s of WireGuard's timers, the looks in between (28.4 s seen
# on a loaded machine).
WIREGUARD_SILENCE = 30
# An unprivileged user sends to an address that never answers, 100 packets a second, going on
# through refusals (the kill switch while a tunnel is rebuilt).
FLOOD = ("import socket, sys, time\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "end = time.monotonic() + float(sys.argv[2])\n"
         "while time.monotonic() < end:\n"
         "    try:\n"
         "        s.sendto(b'x' * 32, (sys.argv[1], 9999))\n"
         "    except OSError:\n"
         "        pass\n"
         "    time.sleep(0.01)\n")


class Scope:
    """Cleanups that run at the end of one sub-test rather than of the whole test."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, fn, *args, **kwargs):
        self.cleanups.append((fn, args, kwargs))

    def close(self):
        while self.cleanups:
            fn, args, kwargs = self.cleanups.pop()
            fn(*args, **kwargs)


class TwoUplinks(unittest.TestCase):
    """The client's two links to the server's namespace and a daemon, not yet started."""

    @classmethod
    def setUpClass(cls):
        cls.client, cls.server, n = client_and_server(cls)
        # Two uplinks to the server's namespace, each with its own gateway; the server listens on
        # an address of its own that either reaches.
        cls.gateways = {"a": f"10.204.{n}.2", "b": f"10.205.{n}.2"}
        cls.client.link_to(cls.server, "cv-a", f"10.204.{n}.1/24", "cv-sa", f"{cls.gateways['a']}/24")
        cls.client.link_to(cls.server, "cv-b", f"10.205.{n}.1/24", "cv-sb", f"{cls.gateways['b']}/24")
        cls.endpoint = f"10.206.{n}.1"
        cls.server.run("ip", "addr", "add", f"{cls.endpoint}/32", "dev", "lo")
        cls.daemon = Daemon(cls.client)
        cls.addClassCleanup(cls.daemon.close)
        cls.last_connect = 0.0

    def setUp(self):
        self.uplink("a")
        self.addCleanup(self.heal)

    def pace(self):
        """Waits out the daemon's connect rate limit."""
        time.sleep(max(0.0, self.last_connect + 5.2 - time.monotonic()))
        type(self).last_connect = time.monotonic()

    def uplink(self, name):
        self.client.run("ip", "route", "replace", "default", "via", self.gateways[name])

    def drop(self, match_in, match_out):
        """The server's namespace stops passing what matches, both ways: the old network is dead."""
        self.server.run("nft", "add table inet cut; add chain inet cut in { type filter hook prerouting priority -400; }; "
                        f"add rule inet cut in {match_in} drop; "
                        "add chain inet cut out { type filter hook postrouting priority 400; }; "
                        f"add rule inet cut out {match_out} drop")

    def heal(self):
        self.server.run("nft", "delete", "table", "inet", "cut", check=False)
        self.daemon.request("Disconnect")
        n = self.client.index % 200 + 20
        self.client.run("ip", "addr", "del", f"10.207.{n}.1/24", "dev", "cv-a", check=False)
        self.server.run("ip", "addr", "del", f"10.207.{n}.2/24", "dev", "cv-sa", check=False)
        self.uplink("a")

    def move_to_other_link(self):
        self.drop('iifname "cv-sa"', 'oifname "cv-sa"')
        self.uplink("b")

    def move_on_same_link(self):
        """A new network on the same interface (another router, a new lease) while the old
        address stays a moment: WireGuard keeps sending from it until told otherwise."""
        n = self.client.index % 200 + 20
        self.server.run("ip", "addr", "add", f"10.207.{n}.2/24", "dev", "cv-sa")
        self.drop(f"ip saddr 10.204.{n}.0/24", f"ip daddr 10.204.{n}.0/24")
        self.client.run("ip", "addr", "add", f"10.207.{n}.1/24", "dev", "cv-a")
        self.client.run("ip", "route", "replace", "default", "via", f"10.207.{n}.2", "src", f"10.207.{n}.1")
        return f"10.207.{n}.2"

    def status(self):
        return self.daemon.request("GetStatus")["status"]

    def passes(self, beyond):
        """A TCP attempt through the tunnel; the refusal from the far end means it passes."""
        r = self.client.run("python3", "-c", "import socket, sys; s = socket.socket(); s.settimeout(0.3); "
                            f"sys.exit(0 if s.connect_ex(('{beyond}', 9)) in (0, 111) else 1)", check=False)
        return r.returncode == 0



    def sample(self, passes, until, period=0.1):
        """Samples (time, state, error, passes) from now until `until()` holds."""
        samples = []
        stop = threading.Event()

        def run_samples():
            while not stop.is_set():
                status = self.status()
                samples.append((time.monotonic(), status["state"], status.get("error_message"), passes()))
                time.sleep(period)
        thread = threading.Thread(target=run_samples)
        thread.start()
        try:
            wait_until(until, 30, "the expected recovery")
        finally:
            stop.set()
            thread.join()
        return samples

    def tunnel_counts(self, ifname):
        stats = f"/sys/class/net/{ifname}/statistics/"
        return tuple(int(self.client.run("cat", stats + name).stdout) for name in ("tx_packets", "rx_packets"))

    def flood_rebuilds_nothing(self, leaks, ifname, seconds):
        """An unprivileged user sends through the tunnel to an address beyond the server that never
        answers: the tunnel's counters show only packets going out, the tunnel stays as it is."""
        self.server.run("nft", "add table inet sink; add chain inet sink pre { type filter hook prerouting "
                        f"priority -400; }}; add rule inet sink pre ip daddr {leaks.beyond} udp dport 9999 drop")
        self.addCleanup(self.server.run, "nft", "delete", "table", "inet", "sink", check=False)
        log_before = len(self.daemon.log())
        before = self.tunnel_counts(ifname)
        flood = subprocess.Popen(self.client.cmd("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                 "python3", "-c", FLOOD, leaks.beyond, str(seconds)),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(stop_process, flood)
        states = set()
        started = time.monotonic()
        while flood.poll() is None:
            states.add(self.status()["state"])
            time.sleep(0.25)
        took = time.monotonic() - started
        errors = flood.stderr.read()
        flood.stderr.close()
        self.assertEqual(flood.returncode, 0, errors)
        sent, received = (after - b for after, b in zip(self.tunnel_counts(ifname), before))
        log = self.daemon.log()[log_before:]
        print(f"\nFlood by an unprivileged user for {took:.1f}s: {sent} packets into {ifname}, {received} "
              f"back; states seen: {sorted(states)}; rebuilds: {log.count('Reconnecting (attempt')}", flush=True)
        # The tunnel's own evidence held throughout: never reported, never rebuilt...
        self.assertEqual(states, {"connected"})
        self.assertNotIn("passes no traffic", log)
        self.assertNotIn("Reconnecting (attempt", log)
        # ...where the counters alone would have called it dead.
        self.assertGreater(sent, 50 * seconds)
        self.assertLess(received, sent / 20)
        self.assertTrue(leaks.passes())

    def assert_never_connected_while_silent(self, samples, limit=5.5):
        """No sample says "connected" once the tunnel has passed nothing for longer than the
        daemon's silence watch needs to notice."""
        silent_since = None
        for at, state, _, ok in samples:
            silent_since = None if ok else (silent_since or at)
            if silent_since is not None and at - silent_since > limit:
                self.assertNotEqual(state, "connected", f"connected after {at - silent_since:.1f}s of silence")


class UplinkChange(TwoUplinks):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.config_template, _ = wireguard_server(cls.server, cls.daemon.root / "cvs1.conf", cls.endpoint,
                                                  net=TUNNEL_NET, allowed=", {beyond}/32")
        cls.daemon.start()

    def connected_with_stream(self, scope=None):
        """Connects with the kill switch, starts the stream; the LeakWatch counts on both links."""
        leaks = LeakWatch(scope or self, self.client, self.server, "cv-s*")
        self.pace()
        with self.daemon.connect(timeout=60) as c:
            reply = c.request({"type": "ConnectWireGuard", "config": self.config_template.format(beyond=leaks.beyond)},
                              self.daemon.token())
        self.assertTrue(reply["success"], reply)
        ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.endpoint, "server_port": 51820,
                                  "tunnel_interface": "corvale0"})
        self.assertEqual(ks, {"success": True})
        wait_until(lambda: self.passes(leaks.beyond), 5, "traffic through the tunnel")
        leaks.start()
        return leaks

    def test_default_route_moves_to_another_router(self):
        for name, move in (("another link", self.move_to_other_link), ("same link", self.move_on_same_link)):
            with self.subTest(name):
                scope = Scope()
                self.addCleanup(scope.close)
                self.heal()
                leaks = self.connected_with_stream(scope)
                self.assertEqual(self.daemon.request({"type": "AddBypassRoute", "ip": "198.51.100.9",
                                                      "gateway": self.gateways["a"]}), {"success": True})
                time.sleep(0.5)
                moved = time.monotonic()
                new_gateway = move() or self.gateways["b"]
                passed = []

                def back():
                    if self.passes(leaks.beyond):
                        passed.append(time.monotonic())
                    return passed
                samples = self.sample(lambda: self.passes(leaks.beyond), back)
                took = passed[0] - moved
                print(f"\nWireGuard ({name}) passes traffic {took:.2f}s after the uplink moved", flush=True)
                self.assertLess(took, 5)
                self.assert_never_connected_while_silent(samples)
                # Moved as the route changed, not found later by the silence watch.
                self.assertNotIn("reconnecting", {state for _, state, _, _ in samples})
                time.sleep(0.5)
                leaks.stop()
                self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
                # The bypass route follows the new gateway; the tunnel was moved, not rebuilt.
                wait_until(lambda: f"198.51.100.9 via {new_gateway}" in "\n".join(self.client.routes("198.51.100.9")),
                           3, "the bypass route to move")
                self.assertIn("WireGuard peers renewed on the new uplink", self.daemon.log())
                self.assertEqual(self.status()["state"], "connected")
                scope.close()

    def test_no_network_waits_then_reconnects_when_one_appears(self):
        leaks = self.connected_with_stream()
        log_before = self.daemon.log()
        self.client.run("ip", "route", "del", "default")
        wait_until(lambda: self.status().get("error_message") == "Waiting for a network", 3,
                   "the status to say it waits for a network")
        status = self.status()
        self.assertEqual(status["state"], "reconnecting")
        self.assertNotIn("reconnect_attempt", status)
        time.sleep(3)
        # Everything still blocked, and no attempt made while there is nothing to reconnect over.
        self.assertIsNotNone(self.client.nft_table("corvale_ks"))
        self.assertIsNotNone(self.client.nft_table("corvale_v6"))
        self.assertNotIn("Reconnecting (attempt", self.daemon.log()[len(log_before):])
        self.assertEqual(self.status()["error_message"], "Waiting for a network")
        back_at = time.monotonic()
        self.uplink("b")
        wait_until(lambda: self.status()["state"] == "connected" and self.passes(leaks.beyond), 10,
                   "the tunnel to pass traffic again")
        print(f"\nWireGuard passes traffic {time.monotonic() - back_at:.2f}s after a network came back", flush=True)
        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")

    def test_others_sending_to_a_dead_address_do_not_rebuild_the_tunnel(self):
        leaks = self.connected_with_stream()
        leaks.stop()
        self.flood_rebuilds_nothing(leaks, "corvale0", 35)

    def test_silent_tunnel_is_not_connected_and_comes_back(self):
        leaks = self.connected_with_stream()
        # Idle but healthy, with keepalives: never reported as anything but connected.
        leaks.stop()
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            self.assertEqual(self.status()["state"], "connected")
            time.sleep(0.5)
        leaks.start()
        # The path goes dead without any route changing: only the traffic tells.
        self.drop('iifname "cv-sa"', 'oifname "cv-sa"')
        cut = time.monotonic()
        samples = self.sample(lambda: self.passes(leaks.beyond), lambda: self.status()["state"] == "reconnecting")
        noticed = samples[-1][0] - cut if samples else time.monotonic() - cut
        print(f"\nSilent tunnel reported reconnecting {time.monotonic() - cut:.2f}s after its path died", flush=True)
        self.assertLess(time.monotonic() - cut, WIREGUARD_SILENCE + 1.5)
        self.assertTrue(self.status()["error_message"].startswith("The tunnel passes no traffic"),
                        self.status())
        self.assert_never_connected_while_silent(samples, limit=WIREGUARD_SILENCE)
        # The path heals: the tunnel comes back by itself or by a rebuild.
        self.server.run("nft", "delete", "table", "inet", "cut")
        healed = time.monotonic()
        wait_until(lambda: self.status()["state"] == "connected" and self.passes(leaks.beyond), 40,
                   "the tunnel to pass traffic again")
        print(f"Tunnel passes traffic {time.monotonic() - healed:.2f}s after its path healed "
              f"(noticed after {noticed:.2f}s)", flush=True)
        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")


HERE = Path(__file__).resolve().parent
PROXY_UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
PROXY_PORTS = {"vless": 8443, "http": 8080}


class RebuiltOnNewUplink(TwoUplinks):
    """OpenVPN and the proxy pair reach the server by a route over the old uplink: they are rebuilt
    over the new one, the kill switch holding throughout. The tunnels differ only in how they come
    up and how traffic through them is tried."""

    @classmethod
    def setUpClass(cls):
        for tool in ("openvpn", "v2ray", "curl"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        tool = docs_tool()
        built = program("corvale-service")
        super().setUpClass()
        # The daemon finds the proxy stand-ins next to its own executable: copies, not links.
        beside = cls.daemon.root / "bin"
        beside.mkdir()
        for src in (built, HERE / "standins" / "xray", HERE / "standins" / "sing-box"):
            shutil.copy2(src, beside / src.name)
        cls.daemon.binary = beside / "corvale-service"

        work = Path(tempfile.mkdtemp(prefix="corvale-uplink-"))
        cls.addClassCleanup(shutil.rmtree, work, True)
        pki = work / "pki"
        pki.mkdir()
        make_pki(pki)
        cls.pki = pki
        v2ray = {"log": {"loglevel": "warning"}, "outbounds": [{"protocol": "freedom"}],
                 "inbounds": [{"listen": cls.endpoint, "port": PROXY_PORTS["vless"], "protocol": "vless",
                               "settings": {"clients": [{"id": PROXY_UUID}], "decryption": "none"}}]}
        (work / "v2ray.json").write_text(json.dumps(v2ray))
        (work / "www").mkdir()
        cls.page = "through the proxy\n"
        (work / "www" / "page.txt").write_text(cls.page)
        commands = [
            ["openvpn", "--config", str(openvpn_server_config(pki, cls.endpoint, 1194))],
            ["v2ray", "-config", str(work / "v2ray.json")],
            [sys.executable, "-m", "http.server", str(PROXY_PORTS["http"]), "--bind", cls.endpoint,
             "--directory", str(work / "www")],
        ]

        def listening():
            tcp = cls.server.run("ss", "-Hltn").stdout
            udp = cls.server.run("ss", "-Hlun").stdout
            return (all(f"{cls.endpoint}:{port}" in tcp for port in PROXY_PORTS.values())
                    and f"{cls.endpoint}:1194" in udp)
        start_servers(cls, cls.server, commands, work, listening)
        link = f"vless://{PROXY_UUID}@{cls.endpoint}:{PROXY_PORTS['vless']}?security=none&type=tcp#uplink"
        cls.proxy_docs = json.loads(run([str(tool), link]).stdout)
        cls.daemon.start()

    def openvpn(self, leaks):
        """(request, server port, passes, whether the stream's long flow can go through, whether
        the client adds the route to the server itself)"""
        config = openvpn_client_config(self.pki, self.endpoint, 1194,
                                       extra=f"client\ndev tun\nroute {leaks.beyond} 255.255.255.255\n")
        return {"type": "ConnectOpenVpn", "config": config}, 1194, lambda: self.passes(leaks.beyond), True, True

    def proxy(self, leaks):
        # The stand-in sing-box routes nothing into corvale-tun: the stream goes by the default
        # route, where only the kill switch stops it; traffic passes when the SOCKS fetch does.
        def fetch():
            return self.client.run("curl", "-sS", "--max-time", "1", "--socks5-hostname", "127.0.0.1:10808",
                                   f"http://{self.endpoint}:{PROXY_PORTS['http']}/page.txt",
                                   check=False).stdout == self.page
        # The daemon routes the proxy's server over the uplink itself.
        return {"type": "ConnectXray", **self.proxy_docs}, PROXY_PORTS["vless"], fetch, False, False

    def test_default_route_moves_to_another_router(self):
        for name, tunnel in (("OpenVPN", self.openvpn), ("proxy pair", self.proxy)):
            with self.subTest(name):
                scope = Scope()
                try:
                    self.heal()
                    self.moves_and_comes_back(name, tunnel, scope)
                finally:
                    scope.close()

    def test_others_sending_to_a_dead_address_do_not_rebuild_openvpn(self):
        leaks = LeakWatch(self, self.client, self.server, "cv-s*")
        self.connect(self.openvpn(leaks))
        # The daemon's probes of the gateway come back on corvale-tun: a few in 20 s.
        self.flood_rebuilds_nothing(leaks, "corvale-tun", 20)
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")

    def connect(self, tunnel):
        command, port, passes, _, server_route = tunnel
        self.pace()
        with self.daemon.connect(timeout=60) as c:
            reply = c.request(command, self.daemon.token())
        self.assertTrue(reply["success"], reply)
        ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.endpoint,
                                  "server_port": port, "tunnel_interface": "corvale-tun"})
        self.assertEqual(ks, {"success": True})
        if server_route:
            self.assertEqual(self.daemon.request({"type": "AddBypassRoute", "ip": self.endpoint,
                                                  "gateway": self.gateways["a"]}), {"success": True})
        wait_until(passes, 10, "traffic through the tunnel")

    def moves_and_comes_back(self, name, tunnel, scope):
        leaks = LeakWatch(scope, self.client, self.server, "cv-s*")
        command, port, passes, flow, server_route = tunnel(leaks)
        self.connect((command, port, passes, flow, server_route))
        leaks.start(flow=flow)
        self.assertIn(f"{self.endpoint} via {self.gateways['a']}", "\n".join(self.client.routes(self.endpoint)))
        time.sleep(0.5)

        log_before = len(self.daemon.log())
        moved = time.monotonic()
        self.move_to_other_link()
        passed = []

        def back():
            # Rebuilt because the route changed, not found later by the silence watch.
            rebuilt = "The network changed: reconnecting over the new uplink" in self.daemon.log()[log_before:]
            if rebuilt and self.status()["state"] == "connected" and passes():
                passed.append(time.monotonic())
            return passed
        samples = self.sample(passes, back)
        took = passed[0] - moved
        print(f"\n{name} passes traffic {took:.2f}s after the uplink moved", flush=True)
        # A route change shows at once, not after the silence watch: a margin for a loaded machine.
        self.assert_never_connected_while_silent(samples, limit=2.0)
        self.assertLess(took, 15)
        time.sleep(0.5)
        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
        self.assertIn(f"{self.endpoint} via {self.gateways['b']}", "\n".join(self.client.routes(self.endpoint)))
        self.assertIsNotNone(self.client.nft_table("corvale_ks"))
        self.assertEqual(self.daemon.request("Disconnect")["status"]["state"], "disconnected")
        leaks.verify()


if __name__ == "__main__":
    unittest.main()
