#!/usr/bin/env python3
"""How long Ping and GetStatus wait for their answers while the daemon is busy: idle, during a
WireGuard connect, during a reconnect after the tunnel program was killed, and during a network
change (a new default gateway). A prober on its own connection asks Ping and GetStatus in turn
all along; the figures are per phase (target: p99 under 10 ms). Runs entirely in network
namespaces of its own; needs root.

    sudo CORVALE_BIN_DIR=build/bin python3 bench/responsiveness.py [ROUNDS]
"""

import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from corvale_e2e import (Client, Daemon, NetNs, daemon_state, kill_namespace_processes, kill_program,  # noqa: E402
                         require_root, wait_until, wg_keypair)
from test_wireguard import TUNNEL_NET, server_up  # noqa: E402

SERVER_IP = "10.206.1.2"
OTHER_GATEWAY = "10.206.1.3"
TARGET_MS = 10.0


class Prober:
    """Asks Ping and GetStatus in turn, noting each wait under the phase named at that moment."""

    def __init__(self, daemon):
        self.client = Client(daemon.socket_path, timeout=30)
        self.token = daemon.token()
        self.phase = "idle"
        self.waits = {}
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def ask(self, kind, command, token=None):
        phase = self.phase
        started = time.perf_counter()
        reply = self.client.request(command, token)
        waited = (time.perf_counter() - started) * 1000
        assert reply.get("success"), reply
        if phase:
            self.waits.setdefault((phase, kind), []).append(waited)

    def loop(self):
        while self.running:
            self.ask("Ping", "Ping")
            self.ask("GetStatus", "GetStatus", self.token)
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join()
        self.client.close()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    require_root()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    client, server = NetNs(), NetNs()
    daemon = prober = None
    try:
        client.link_to(server, "cv-up", "10.206.1.1/24", "cv-srv", f"{SERVER_IP}/24")
        server.run("ip", "addr", "add", f"{OTHER_GATEWAY}/24", "dev", "cv-srv")
        client.run("ip", "route", "add", "default", "via", SERVER_IP)
        server_key, server_pub = wg_keypair()
        client_key, client_pub = wg_keypair()
        daemon = Daemon(client)
        conf = daemon.root / "cvs0.conf"
        conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\nAddress = {TUNNEL_NET}.1/24\n\n"
                        f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {TUNNEL_NET}.2/32\n")
        conf.chmod(0o600)
        server_up(server, conf)
        daemon.start()
        connect = {"type": "ConnectWireGuard", "config":
                   f"[Interface]\nPrivateKey = {client_key}\nAddress = {TUNNEL_NET}.2/32\n\n"
                   f"[Peer]\nPublicKey = {server_pub}\nEndpoint = {SERVER_IP}:51820\n"
                   f"AllowedIPs = {TUNNEL_NET}.0/24\nPersistentKeepalive = 1\n"}

        prober = Prober(daemon)
        time.sleep(1)
        gateways = [OTHER_GATEWAY, SERVER_IP]
        for i in range(rounds):
            time.sleep(5.2)  # the daemon's connect rate limit
            prober.phase = "connect"
            with daemon.connect(timeout=60) as c:
                reply = c.request(connect, daemon.token())
            assert reply["success"], reply
            prober.phase = None

            prober.phase = "reconnect"
            kill_program(client, "wireguard-go")
            wait_until(lambda: daemon_state(daemon) == "reconnecting", 10, "the reconnect to begin")
            wait_until(lambda: daemon_state(daemon) == "connected", 30, "the tunnel to come back")
            prober.phase = None

            prober.phase = "network change"
            client.run("ip", "route", "replace", "default", "via", gateways[i % 2])
            time.sleep(2)  # the settle time, the peers' renewal and a rebuild if one is due
            wait_until(lambda: daemon_state(daemon) == "connected", 30, "the tunnel after the change")
            prober.phase = "idle"
            daemon.request("Disconnect")
            print(f"round {i + 1} done", flush=True)
        prober.stop()

        missed = False
        print()
        for (phase, kind), waits in sorted(prober.waits.items()):
            p99 = percentile(waits, 99)
            ok = p99 < TARGET_MS
            missed |= not ok
            print(f"{phase:15} {kind:9}: {len(waits):5} answers, median {statistics.median(waits):6.2f} ms, "
                  f"p99 {p99:6.2f} ms, max {max(waits):7.2f} ms{'' if ok else '  MISSED'}")
        print(f"target: p99 under {TARGET_MS:.0f} ms in every phase")
        return 1 if missed else 0
    finally:
        if prober and prober.running:
            prober.running = False
        if daemon:
            daemon.close()
        for ns in (client, server):
            kill_namespace_processes(ns)
            ns.close()


if __name__ == "__main__":
    sys.exit(main())
