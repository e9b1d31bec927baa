#!/usr/bin/env python3
"""Recovery under faults, with the kill switch on and a steady UDP and TCP stream to a host beyond
the VPN server: for WireGuard and OpenVPN, the tunnel program killed, the daemon restarted
(SIGUSR1, then started again, as `systemctl restart` does) and the daemon crashed (SIGKILL, then
started again). Each fault ROUNDS times; prints the median time from the fault until traffic passes
the tunnel again and the status says connected, and the packets that reached the uplink outside the
tunnel. Targets: 3 s after the tunnel program dies, 5 s after a restart or a crash, no packet
outside. Runs entirely in network namespaces of its own; needs root.

    sudo CORVALE_BIN_DIR=build/bin python3 bench/recovery.py [ROUNDS]
"""

import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from corvale_e2e import (Daemon, LeakWatch, NetNs, daemon_state, kill_program, make_pki, rebuilds_since,  # noqa: E402
                         openvpn_client_config, openvpn_server_config, require_root, stop_process, wait_until,
                         watch_recovery)
from corvale_e2e import wg_keypair as keypair  # noqa: E402
from test_wireguard import TUNNEL_NET, kill_namespace_processes, server_up  # noqa: E402

SERVER_IP = "10.205.1.2"
TARGETS = {"dies": 3.0, "restart": 5.0, "crash": 5.0}


class Cleanups:
    """What LeakWatch wants of a test case: somewhere to put its clean-ups."""

    def __init__(self):
        self.calls = []

    def addCleanup(self, fn, *args, **kwargs):
        self.calls.append((fn, args, kwargs))

    def run(self):
        for fn, args, kwargs in reversed(self.calls):
            try:
                fn(*args, **kwargs)
            except Exception:  # clean-up goes on whatever failed before
                pass


def main():
    require_root()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    cleanups = Cleanups()
    client, server = NetNs(), NetNs()
    for ns in (client, server):
        cleanups.addCleanup(ns.close)
        cleanups.addCleanup(kill_namespace_processes, ns)
    try:
        client.link_to(server, "cv-up", "10.205.1.1/24", "cv-srv", f"{SERVER_IP}/24")
        client.run("ip", "route", "add", "default", "via", SERVER_IP)
        leaks = LeakWatch(cleanups, client, server, "cv-srv")
        daemon = Daemon(client)
        cleanups.addCleanup(daemon.close)

        # Both servers in one namespace: wireguard-go and a TLS openvpn server.
        server_key, server_pub = keypair()
        client_key, client_pub = keypair()
        conf = daemon.root / "cvs0.conf"
        conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\nAddress = {TUNNEL_NET}.1/24\n\n"
                        f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {TUNNEL_NET}.2/32\n")
        conf.chmod(0o600)
        server_up(server, conf)
        pki = Path(tempfile.mkdtemp(prefix="pki-", dir=daemon.root))
        make_pki(pki)
        with open(daemon.root / "openvpn-server.log", "wb") as log:
            ovpn = subprocess.Popen(server.cmd("openvpn", "--config", str(openvpn_server_config(pki, SERVER_IP, 1194))),
                                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        cleanups.addCleanup(stop_process, ovpn)
        wait_until(lambda: "Initialization Sequence Completed" in (daemon.root / "openvpn-server.log").read_text(),
                   15, "the openvpn server")
        daemon.start()

        tunnels = {
            "wireguard": ({"type": "ConnectWireGuard", "config":
                           f"[Interface]\nPrivateKey = {client_key}\nAddress = {TUNNEL_NET}.2/32\n\n"
                           f"[Peer]\nPublicKey = {server_pub}\nEndpoint = {SERVER_IP}:51820\n"
                           f"AllowedIPs = {TUNNEL_NET}.0/24, {leaks.beyond}/32\nPersistentKeepalive = 1\n"},
                          51820, "corvale0", "wireguard-go"),
            "openvpn": ({"type": "ConnectOpenVpn", "config": openvpn_client_config(
                            pki, SERVER_IP, 1194, extra=f"client\ndev tun\nroute {leaks.beyond} 255.255.255.255\n")},
                        1194, "corvale-tun", "openvpn"),
        }

        def fault(kind, program):
            at = time.monotonic()
            if kind == "dies":
                kill_program(client, program)
            else:
                daemon.stop(signal.SIGUSR1 if kind == "restart" else signal.SIGKILL)
                daemon.start()
            return at

        results = {}
        for protocol, (connect, port, interface, program) in tunnels.items():
            time.sleep(5.2)  # the daemon's connect rate limit
            with daemon.connect(timeout=60) as c:
                reply = c.request(connect, daemon.token())
            assert reply["success"], reply
            assert daemon.request({"type": "EnableKillSwitch", "server_ip": SERVER_IP, "server_port": port,
                                   "tunnel_interface": interface}) == {"success": True}
            wait_until(leaks.passes, 20, "traffic through the tunnel")
            leaks.start()
            for kind in TARGETS:
                for i in range(rounds):
                    before = leaks.packets_outside()
                    rebuilt = rebuilds_since(daemon) if kind == "dies" else None
                    at = fault(kind, program)
                    # Short looks: a look that waits half a second for an answer measures itself.
                    took, states = watch_recovery(lambda: daemon_state(daemon),
                                                  lambda: leaks.passes(timeout=0.1), 60, since=at,
                                                  rebuilt=rebuilt)
                    time.sleep(0.5)  # the flow's retransmissions once the tunnel is back
                    leaked = leaks.packets_outside() - before
                    results.setdefault((protocol, kind), []).append((took, leaked))
                    print(f"{protocol:9} {kind:7} round {i + 1}: back after {took:.2f} s, "
                          f"{leaked} packets outside, states {states}", flush=True)
                    time.sleep(1)
            leaks.stop()
            daemon.request("Disconnect")

        print()
        missed = False
        for (protocol, kind), runs in results.items():
            median = statistics.median(t for t, _ in runs)
            leaked = sum(n for _, n in runs)
            ok = median <= TARGETS[kind] and leaked == 0
            missed |= not ok
            print(f"{protocol:9} {kind:7}: median {median:.2f} s of {len(runs)} (target {TARGETS[kind]:.0f} s), "
                  f"max {max(t for t, _ in runs):.2f} s, {leaked} packets outside{'' if ok else '  MISSED'}")
        leaks.verify()
        return 1 if missed else 0
    finally:
        cleanups.run()


if __name__ == "__main__":
    sys.exit(main())
