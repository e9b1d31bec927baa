#!/usr/bin/env python3
"""Connect time of a WireGuard tunnel through the daemon against a raw `wg-quick up` of the same
kind of configuration, alternating in one run, to the same local wireguard-go server: from the
request (or the start of wg-quick) to the first answer through the tunnel (a TCP refusal from the
server's tunnel address). Runs entirely in network namespaces of its own; needs root.

    sudo CORVALE_BIN_DIR=build/bin python3 bench/wireguard_connect.py [ROUNDS]
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from corvale_e2e import Daemon, NetNs, require_root, wg_keypair as keypair  # noqa: E402
from test_wireguard import TUNNEL_NET, kill_namespace_processes, server_up  # noqa: E402

# Until the server's tunnel address answers (a refusal is an answer), trying every 10 ms.
FIRST_ANSWER = ("import socket, time\n"
                "while True:\n"
                "    s = socket.socket(); s.settimeout(0.2)\n"
                f"    if s.connect_ex(('{TUNNEL_NET}.1', 9)) in (0, 111): break\n"
                "    s.close(); time.sleep(0.01)\n")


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
            round_start = time.monotonic()
            started = time.monotonic()
            reply = daemon.request({"type": "ConnectWireGuard", "config": config})
            assert reply["success"], reply
            client.run("python3", "-c", FIRST_ANSWER)
            through_daemon.append(time.monotonic() - started)
            daemon.request("Disconnect")

            started = time.time()
            out = raw.run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                    f"mount -t tmpfs tmpfs /run && wg-quick up {raw_conf} && python3 -c \"$0\"; "
                    "t=$(date +%s.%N); wg-quick down " + str(raw_conf) + " >/dev/null 2>&1; echo $t",
                    FIRST_ANSWER).stdout
            raw_times.append(float(out.split()[-1]) - started)  # without its own down
            time.sleep(max(0.0, 5.2 - (time.monotonic() - round_start)))  # the daemon's rate limit

        d, r = statistics.median(through_daemon), statistics.median(raw_times)
        print(f"daemon connect to the first answer, median of {rounds}: {d * 1000:.0f} ms "
              f"(min {min(through_daemon) * 1000:.0f}, max {max(through_daemon) * 1000:.0f})")
        print(f"raw wg-quick up to the first answer, median: {r * 1000:.0f} ms "
              f"(min {min(raw_times) * 1000:.0f}, max {max(raw_times) * 1000:.0f})")
        print(f"ratio: {d / r:.2f} (target <= 1.1)")
    finally:
        if daemon:
            daemon.close()
        for ns in (client, server, raw):
            kill_namespace_processes(ns)
            ns.close()


if __name__ == "__main__":
    main()
