"""OpenVPN against a server that is the attacker: a real openvpn server in its own namespace pushes
DNS servers that are reachable only outside the tunnel (the local network, a public address with
a `net_gateway` route), hundreds of routes before its DNS server, and then stops answering so the
client restarts after its ping timeout. The status must never say "connected" without a working
tunnel, and no resolver outside the tunnel may reach resolv.conf."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from corvale_e2e import (has_link, Daemon, LeakWatch, client_and_server, daemon_state, make_pki, openvpn_client_config,
                         program, require_root, wait_until, watch_recovery)

HEADER = b"# Written by corvale-service while the VPN tunnel is up"
OUTSIDE = "198.51.100.53"  # a public resolver, routed around the tunnel by the server's push
RATE_LIMIT = 5.2
ROUTES = 300


class HostileOpenVpnServer(unittest.TestCase):
    """Tests run in name order on one daemon and one server."""

    @classmethod
    def setUpClass(cls):
        require_root()
        program("corvale-service")
        if not shutil.which("openvpn") or not shutil.which("openssl"):
            raise unittest.SkipTest("openvpn and openssl are needed")
        cls.client, cls.server, n = client_and_server(cls)
        cls.server_ip = cls.lan_dns = f"10.207.{n}.2"
        cls.client.link_to(cls.server, "cv-up", f"10.207.{n}.1/24", "cv-srv", f"{cls.server_ip}/24")
        # The server is the client's gateway too, so net_gateway routes lead somewhere.
        cls.client.run("ip", "route", "replace", "default", "via", cls.server_ip)
        cls.original = f"nameserver {cls.lan_dns}\n".encode()
        cls.daemon = Daemon(cls.client, resolv_conf=cls.original)
        cls.addClassCleanup(cls.daemon.close)
        cls.daemon.start()
        cls.last_connect = 0.0

        pki = cls.daemon.root / "pki"
        pki.mkdir()
        make_pki(pki)
        routes = "".join(f'push "route 10.160.{i // 250}.{i % 250 + 1} 255.255.255.255"\n' for i in range(ROUTES))
        server_conf = pki / "hostile.conf"
        server_conf.write_text(
            f"dev tun\nproto udp\nlocal {cls.server_ip}\nport 1194\nserver 10.8.0.0 255.255.255.0\n"
            f"topology subnet\nca {pki}/ca.crt\ncert {pki}/server.crt\nkey {pki}/server.key\ndh none\n"
            f'push "redirect-gateway def1"\n{routes}'
            f'push "route {OUTSIDE} 255.255.255.255 net_gateway"\n'
            f'push "dhcp-option DNS {cls.lan_dns}"\npush "dhcp-option DNS {OUTSIDE}"\n'
            'push "dhcp-option DNS 10.8.0.1"\npush "dhcp-option DOMAIN corp.test"\n'
            "keepalive 1 4\nverb 3\n")
        cls.server_log = cls.daemon.root / "openvpn-server.log"
        with open(cls.server_log, "wb") as log:
            cls.openvpn = subprocess.Popen(cls.server.cmd("openvpn", "--config", str(server_conf)),
                                           stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        cls.addClassCleanup(cls.stop_server)
        wait_until(lambda: "Initialization Sequence Completed" in cls.server_log.read_text(errors="replace"), 15,
                   "the openvpn server")
        cls.pki = pki

    @classmethod
    def stop_server(cls):
        if cls.openvpn.poll() is None:
            cls.openvpn.send_signal(signal.SIGCONT)
            cls.openvpn.kill()
            cls.openvpn.wait()

    def connect(self, config):
        time.sleep(max(0.0, self.last_connect + RATE_LIMIT - time.monotonic()))
        type(self).last_connect = time.monotonic()
        with self.daemon.connect(timeout=60) as c:
            reply = c.request({"type": "ConnectOpenVpn", "config": config}, self.daemon.token())
        self.assertTrue(reply["success"], reply)
        return reply

    def resolv_conf(self):
        return self.daemon.resolv_conf.read_bytes()

    def assert_no_outside_resolver(self):
        text = self.resolv_conf()
        if text.startswith(HEADER):
            self.assertEqual(text.split(b"\n", 1)[1], b"nameserver 10.8.0.1\nsearch corp.test\n")
        else:
            self.assertEqual(text, self.original)

    def tunnel_works(self):
        """Whether the server's end of the tunnel answers (a reset is an answer too)."""
        r = self.client.run("python3", "-c",
                            "import socket; s=socket.socket(); s.settimeout(1);"
                            "print(s.connect_ex(('10.8.0.1', 9)))", check=False)
        return r.stdout.strip() in ("0", "111")

    def test_1_pushed_dns_outside_the_tunnel_is_ignored_and_none_is_lost(self):
        reply = self.connect(openvpn_client_config(self.pki, self.server_ip, 1194))
        self.assertEqual(reply["status"]["state"], "connected")
        # Every pushed route arrived, and the DNS server pushed after them all was read.
        through = self.client.routes("dev", "corvale-tun")
        self.assertGreaterEqual(len([r for r in through if r.startswith("10.160.")]), ROUTES, through[:5])
        self.assertEqual(reply["status"]["dns_servers"], ["10.8.0.1"])
        self.assert_no_outside_resolver()
        self.assertTrue(self.resolv_conf().startswith(HEADER))
        log = self.daemon.log()
        self.assertIn(f"Ignoring pushed DNS server {self.lan_dns}: the kernel routes it through cv-up, "
                      "outside the tunnel", log)
        self.assertIn(f"Ignoring pushed DNS server {OUTSIDE}: the kernel routes it through cv-up, "
                      "outside the tunnel", log)
        self.assertTrue(self.tunnel_works())
        self.assertEqual(self.daemon.request("Disconnect")["status"]["state"], "disconnected")
        self.assertEqual(self.resolv_conf(), self.original)

    def ping_restart_case(self, extra, stream):
        """Connects with the kill switch, stops the server until the client's own ping timeout has
        restarted openvpn, then lets it answer again: no sample may say "connected" while the
        tunnel does not work, and nothing may leave outside it. With STREAM traffic flows all
        along (so the daemon may also see the tunnel fall silent); without, only what the kernel
        and openvpn show tells the daemon."""
        leaks = LeakWatch(self, self.client, self.server, "cv-srv")
        config = openvpn_client_config(self.pki, self.server_ip, 1194,
                                       extra=f"client\ndev tun\n{extra}route {leaks.beyond} 255.255.255.255\n")
        self.connect(config)
        ks = self.daemon.request({"type": "EnableKillSwitch", "server_ip": self.server_ip, "server_port": 1194,
                                  "tunnel_interface": "corvale-tun"})
        self.assertEqual(ks, {"success": True})
        if stream:
            leaks.start()
            time.sleep(0.5)
        self.assertTrue(leaks.passes())
        went_down = self.daemon.log().count("OpenVPN tunnel went down")
        os.kill(self.openvpn.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            # openvpn gives up on the silent server after 4 s; a second later the status knows.
            seen = []
            while time.monotonic() - stopped < 12:
                state = daemon_state(self.daemon)
                seen.append(state)
                if state == "connected" and time.monotonic() - stopped > 6:
                    self.fail(f"connected {time.monotonic() - stopped:.1f}s after the server stopped "
                              f"answering (states {seen})")
                self.assert_no_outside_resolver()
                time.sleep(0.2)
        finally:
            os.kill(self.openvpn.pid, signal.SIGCONT)
        resumed = time.monotonic()
        self.assertGreater(self.daemon.log().count("OpenVPN tunnel went down"), went_down, self.daemon.log())
        took, states = watch_recovery(lambda: daemon_state(self.daemon), leaks.passes, 90, since=resumed)
        print(f"\nOpenVPN back {took:.2f}s after the server answered again (states {states})", flush=True)
        self.assertTrue(self.tunnel_works())
        self.assert_no_outside_resolver()
        time.sleep(0.5)
        leaks.stop()
        self.assertEqual(leaks.packets_outside(), 0, "packets left outside the tunnel")
        self.assertEqual(self.daemon.request("Disconnect")["status"]["state"], "disconnected")
        self.assertEqual(self.resolv_conf(), self.original)
        leaks.verify()

    def test_2_server_that_stops_answering(self):
        # Without persist-tun openvpn closes its device when it restarts.
        self.ping_restart_case("", stream=True)

    def test_2b_server_that_stops_answering_quiet_tunnel(self):
        # Nothing sent through the tunnel: no silence to go by, only the kernel and openvpn.
        self.ping_restart_case("", stream=False)

    def test_3_server_that_stops_answering_device_kept(self):
        # With persist-tun the device, its address and its routes stay while openvpn restarts:
        # only openvpn's own word that it is reconnecting shows the tunnel's end.
        self.ping_restart_case("persist-tun\n", stream=False)
        self.assertIn("OpenVPN tunnel went down: openvpn reports RECONNECTING", self.daemon.log())


if __name__ == "__main__":
    unittest.main()
