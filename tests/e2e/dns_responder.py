"""A tiny UDP DNS server for the end-to-end tests: answers A queries for the names it was given,
NXDOMAIN for other names, an empty answer for other types, and writes every question it sees
("name type" per line) to a log file.

    python3 dns_responder.py ADDRESS LOG NAME=IP...
"""

import socket
import struct
import sys


def parse_question(packet):
    """(id, flags, name, qtype, offset after the question) of a query, or None."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        return None
    labels, at = [], 12
    while at < len(packet):
        n = packet[at]
        at += 1
        if n == 0:
            break
        labels.append(packet[at:at + n].decode("ascii", "replace"))
        at += n
    if at + 4 > len(packet):
        return None
    qtype, _ = struct.unpack("!HH", packet[at:at + 4])
    return ident, flags, ".".join(labels).lower(), qtype, at + 4


def answer(packet, names):
    q = parse_question(packet)
    if q is None:
        return None
    ident, flags, name, qtype, end = q
    address = names.get(name)
    rcode = 0 if address else 3
    ancount = 1 if address and qtype == 1 else 0
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100) | rcode, 1, ancount, 0, 0)
    body = packet[12:end]
    if ancount:
        body += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return header + body, name, qtype


def main():
    address, log_path = sys.argv[1], sys.argv[2]
    names = dict(arg.lower().split("=", 1) for arg in sys.argv[3:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    with open(log_path, "a", buffering=1) as log:
        log.write("ready\n")
        while True:
            packet, peer = sock.recvfrom(4096)
            reply = answer(packet, names)
            if reply is None:
                continue
            data, name, qtype = reply
            log.write(f"{name} {qtype}\n")
            sock.sendto(data, peer)


if __name__ == "__main__":
    main()
