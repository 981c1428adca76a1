#!/usr/bin/env python3
"""How soon a record written into a quiet pcapng stream shows as a report.

Writes COUNT records, RATE a second, into the standard input of `kelvaro --read -`, and of
`tcpdump -l -n -X -r -` as the peer, and times each record from its write until the line that
starts its report comes out. Prints p50, p99 and the worst, in milliseconds.

Usage: bench/stream_latency.py [build dir, default build-rel] [--count N] [--rate R]
"""
import argparse
import os
import struct
import subprocess
import sys
import threading
import time


def block(kind, body):
    body += b"\0" * (-len(body) % 4)
    total = 12 + len(body)
    return struct.pack("<II", kind, total) + body + struct.pack("<I", total)


def stream_header():
    section = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    # Raw IP, snapshot length 262144, if_tsresol 9 (nanoseconds).
    interface = block(1, struct.pack("<HHI", 101, 0, 262144) + struct.pack("<HHB3x", 9, 1, 9)
                      + struct.pack("<HH", 0, 0))
    return section + interface


def packet(number):
    payload = struct.pack(">I", number) * 18
    udp = struct.pack(">HHHH", 12345, 53, 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), number & 0xFFFF, 0x4000, 64, 17, 0,
                     bytes([198, 18, 0, 1]), bytes([198, 18, 0, 2])) + udp
    ns = time.time_ns()
    return block(6, struct.pack("<IIIII", 0, ns >> 32, ns & 0xFFFFFFFF, len(ip), len(ip)) + ip)


def measure(command, is_report_start, count, rate):
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, bufsize=0)
    shown = []
    seen = threading.Condition()

    def read_reports():
        for line in process.stdout:
            if is_report_start(line):
                with seen:
                    shown.append(time.monotonic())
                    seen.notify_all()

    reader = threading.Thread(target=read_reports, daemon=True)
    reader.start()
    process.stdin.write(stream_header())
    latencies = []
    start = time.monotonic()
    for number in range(1, count + 1):
        time.sleep(max(0.0, start + number / rate - time.monotonic()))
        written = time.monotonic()
        process.stdin.write(packet(number))
        with seen:
            if not seen.wait_for(lambda: len(shown) >= number, timeout=5):
                break
            latencies.append((shown[number - 1] - written) * 1000)
    process.stdin.close()
    process.wait(timeout=10)
    latencies.sort()
    if len(latencies) < count:
        return f"only {len(latencies)} of {count} records shown within 5 s each"

    def at(share):
        return latencies[min(len(latencies) - 1, int(share * len(latencies)))]

    return f"p50 {at(0.5):7.2f} ms   p99 {at(0.99):7.2f} ms   worst {latencies[-1]:7.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build-rel")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=10)
    args = parser.parse_args()
    kelvaro = os.path.join(args.build, "app", "kelvaro")
    if not os.access(kelvaro, os.X_OK):
        sys.exit(f"stream_latency: build {kelvaro} first")
    print(f"{args.count} records at {args.rate:g}/s into a quiet pcapng stream on standard input")
    print("kelvaro --read -        :",
          measure([kelvaro, "--read", "-"], lambda line: line.startswith(b"Packet ID:"),
                  args.count, args.rate))
    print("tcpdump -l -n -X -r -   :",
          measure(["tcpdump", "-l", "-n", "-X", "-r", "-"],
                  lambda line: line[:1].isdigit(), args.count, args.rate))


if __name__ == "__main__":
    main()
