#!/usr/bin/env python3
"""Resident memory an idle client connection costs a relay: opens `count`
connections to 127.0.0.1:port that send nothing, and prints the growth of
the resident set of the process and its children (nginx workers), in kB per
connection, with one decimal. With a path, each connection first fetches
that page on a kept-alive connection and reads the whole answer, so the
figure is what a connection that served a page keeps while idle.

Usage: idle_memory.py port pid count [path]"""
import os
import socket
import sys
import time


def resident_kb(pid):
    pids = [pid]
    children = f"/proc/{pid}/task/{pid}/children"
    if os.path.exists(children):
        with open(children) as f:
            pids += [int(p) for p in f.read().split()]
    total = 0
    for p in pids:
        with open(f"/proc/{p}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def read_answer(s):
    """Reads one answer with a Content-Length; the connection stays open."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = s.recv(65536)
        if not part:
            raise SystemExit("the relay closed before a whole answer head")
        data += part
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        part = s.recv(65536)
        if not part:
            raise SystemExit("the relay closed before a whole answer body")
        body += part


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else None
    before = resident_kb(pid)
    held = []
    for i in range(count):
        s = socket.socket()
        # Spread over loopback addresses, so that no per-address cap applies.
        s.bind((f"127.0.{1 + i // 250}.{1 + i % 250}", 0))
        s.connect(("127.0.0.1", port))
        if path is not None:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            read_answer(s)
        held.append(s)
    time.sleep(2)
    after = resident_kb(pid)
    print(f"{(after - before) / count:.1f}")
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
