#!/usr/bin/env python3
"""Connect time of a WireGuard tunnel through the daemon (command sent -> reply) against a raw
`wg-quick up` plus waiting for the first handshake, in the same run, to the same local
wireguard-go server. Runs entirely in network namespaces of its own; needs root.

    sudo CORVALE_BIN_DIR=build/bin python3 bench/wireguard_connect.py [ROUNDS]
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from corvale_e2e import Daemon, NetNs, require_root  # noqa: E402
from test_wireguard import TUNNEL_NET, keypair, kill_namespace_processes, server_up  # noqa: E402


def main():
    require_root()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    client, server, raw = NetNs(), NetNs(), NetNs()
    daemon = None
    try:
        client.link_to(server, "cv-up", "10.204.1.1/24", "cv-srv", "10.204.1.2/24")
        raw.link_to(server, "cv-up", "10.204.2.1/24", "cv-srv2", "10.204.2.2/24")
        server_key, server_pub = keypair()
        client_key, client_pub = keypair()
        raw_key, raw_pub = keypair()
        daemon = Daemon(client)
        conf = daemon.root / "cvs0.conf"
        conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\nAddress = {TUNNEL_NET}.1/24\n\n"
                        f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {TUNNEL_NET}.2/32\n\n"
                        f"[Peer]\nPublicKey = {raw_pub}\nAllowedIPs = {TUNNEL_NET}.3/32\n")
        conf.chmod(0o600)
        server_up(server, conf)

        def client_conf(key, address, endpoint):
            return (f"[Interface]\nPrivateKey = {key}\nAddress = {TUNNEL_NET}.{address}/32\n\n"
                    f"[Peer]\nPublicKey = {server_pub}\nEndpoint = {endpoint}:51820\n"
                    f"AllowedIPs = {TUNNEL_NET}.0/24\nPersistentKeepalive = 1\n")

        raw_conf = daemon.root / "corvale0.conf"
        raw_conf.write_text(client_conf(raw_key, 3, "10.204.2.2"))
        raw_conf.chmod(0o600)
        daemon.start()
        config = client_conf(client_key, 2, "10.204.1.2")

        through_daemon, raw_times = [], []
        for _ in range(rounds):
            started = time.monotonic()
            reply = daemon.request({"type": "ConnectWireGuard", "config": config})
            through_daemon.append(time.monotonic() - started)
            assert reply["success"], reply
            daemon.request("Disconnect")

            started = time.monotonic()
            raw.run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                    f"mount -t tmpfs tmpfs /run && wg-quick up {raw_conf} && "
                    "until wg show corvale0 latest-handshakes | awk '$2 != 0 {f=1} END {exit !f}'; "
                    "do sleep 0.01; done && wg-quick down " + str(raw_conf))
            raw_times.append(time.monotonic() - started)
            time.sleep(max(0.0, 5.2 - (time.monotonic() - started)))  # the daemon's rate limit

        d, r = statistics.median(through_daemon), statistics.median(raw_times)
        print(f"daemon connect, median of {rounds}: {d * 1000:.0f} ms")
        print(f"raw wg-quick up + first handshake (+ down), median: {r * 1000:.0f} ms")
        # Every connect first tears down (with its 300 ms pause) and polls first after 500 ms.
        own = d - 0.8
        print(f"daemon minus its fixed waits (300 ms teardown pause, 500 ms first poll): {own * 1000:.0f} ms")
        print(f"ratio of that to raw: {own / r:.2f} (target <= 1.3)")
    finally:
        if daemon:
            daemon.close()
        for ns in (client, server, raw):
            kill_namespace_processes(ns)
            ns.close()


if __name__ == "__main__":
    main()
