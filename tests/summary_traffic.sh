#!/usr/bin/env bash
# Captures a little loopback traffic of every kind the packet list names, with tcpdump, into $1:
# a TCP exchange (handshake, data, close) and UDP over IPv4 and IPv6, pings, and a port
# unreachable for each version. Loopback only; every step is bounded in count and time.
set -euo pipefail
out=$1
rm -f "$out"
tcpdump -Z root --immediate-mode -i lo -U -n -w "$out" 'ip or ip6' 2>/dev/null &
dump=$!
trap 'kill -INT $dump 2>/dev/null; wait $dump 2>/dev/null || true' EXIT
# tcpdump opens its capture before it writes the file's header.
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.05; done
timeout 10 python3 - <<'PY'
import socket
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    try:
        server = socket.socket(family, socket.SOCK_STREAM)
        server.bind((host, 0))
    except OSError:
        continue  # no IPv6 on this loopback
    server.listen(1)
    client = socket.create_connection(server.getsockname()[:2], timeout=5)
    peer, _ = server.accept()
    client.sendall(b"k" * 300)
    peer.recv(1000)
    peer.sendall(b"answer")
    client.recv(100)
    client.close()
    peer.close()
    server.close()
    udp = socket.socket(family, socket.SOCK_DGRAM)
    udp.bind((host, 0))
    udp.sendto(b"u" * 50, udp.getsockname()[:2])
    udp.recv(100)
    # Nobody listens there: the kernel answers with a port unreachable.
    closed = socket.socket(family, socket.SOCK_DGRAM)
    closed.bind((host, 0))
    port = closed.getsockname()[1]
    closed.close()
    udp.sendto(b"x" * 20, (host, port))
    udp.close()
PY
ping -c 2 -i 0.2 -W 1 127.0.0.1 >/dev/null
ping -6 -c 2 -i 0.2 -W 1 ::1 >/dev/null 2>&1 || true
sleep 0.3
