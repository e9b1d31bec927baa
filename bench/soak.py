#!/usr/bin/env python3
"""Connect and disconnect a WireGuard tunnel through the daemon many times (the daemon started
with CORVALE_TIMINGS, no rate limit), then compare the daemon's open descriptors and resident
memory with what they were after a warm-up. Runs in network namespaces of its own; needs root.

    sudo CORVALE_BIN_DIR=build/bin python3 bench/soak.py [CYCLES]
"""

import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from corvale_e2e import Daemon, NetNs, require_root, wg_keypair  # noqa: E402
from test_wireguard import TUNNEL_NET, kill_namespace_processes, server_up  # noqa: E402

WARM_UP = 20


def daemon_pid(ns):
    for pid in subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True).stdout.split():
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == "corvale-service":
                return int(pid)
        except OSError:
            pass
    raise RuntimeError("no corvale-service in the namespace")


def footprint(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
               if line.startswith("VmRSS:"))
    return fds, rss


def main():
    require_root()
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    client, server = NetNs(), NetNs()
    daemon = None
    try:
        client.link_to(server, "cv-up", "10.205.1.1/24", "cv-srv", "10.205.1.2/24")
        server_key, server_pub = wg_keypair()
        client_key, client_pub = wg_keypair()
        daemon = Daemon(client)
        conf = daemon.root / "cvs0.conf"
        conf.write_text(f"[Interface]\nPrivateKey = {server_key}\nListenPort = 51820\nAddress = {TUNNEL_NET}.1/24\n\n"
                        f"[Peer]\nPublicKey = {client_pub}\nAllowedIPs = {TUNNEL_NET}.2/32\n")
        conf.chmod(0o600)
        server_up(server, conf)
        config = (f"[Interface]\nPrivateKey = {client_key}\nAddress = {TUNNEL_NET}.2/32\n\n"
                  f"[Peer]\nPublicKey = {server_pub}\nEndpoint = 10.205.1.2:51820\n"
                  f"AllowedIPs = {TUNNEL_NET}.0/24\nPersistentKeepalive = 1\n")
        daemon.start(env={"CORVALE_TIMINGS": "rate_limit=0,disconnect_pause=0"})
        pid = daemon_pid(client)
        command = {"type": "ConnectWireGuard", "config": config, "kill_switch": True}

        def cycle():
            reply = daemon.request(command)
            assert reply["success"], reply
            assert daemon.request("Disconnect")["success"]

        for _ in range(WARM_UP):
            cycle()
        before = footprint(pid)
        started = time.monotonic()
        for _ in range(cycles):
            cycle()
        elapsed = time.monotonic() - started
        after = footprint(pid)
        print(f"{cycles} connect/disconnect cycles in {elapsed:.0f} s (after {WARM_UP} to warm up)")
        print(f"descriptors: {before[0]} -> {after[0]} (target: unchanged)")
        print(f"resident memory: {before[1]} KiB -> {after[1]} KiB, {after[1] - before[1]:+d} KiB "
              "(target: within 1024 KiB)")
        ok = after[0] == before[0] and after[1] - before[1] <= 1024
        print("within the targets" if ok else "OUTSIDE THE TARGETS")
        return 0 if ok else 1
    finally:
        if daemon:
            daemon.close()
        for ns in (client, server):
            kill_namespace_processes(ns)
            ns.close()


if __name__ == "__main__":
    sys.exit(main())
