#!/usr/bin/env python3
"""Resident memory an idle client connection costs a relay: opens `count`
connections to 127.0.0.1:port that send nothing, and prints the growth of
the resident set of the process and its children (nginx workers), in kB per
connection, with one decimal.

Usage: idle_memory.py port pid count"""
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


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    before = resident_kb(pid)
    held = []
    for i in range(count):
        s = socket.socket()
        # Spread over loopback addresses, so that no per-address cap applies.
        s.bind((f"127.0.{1 + i // 250}.{1 + i % 250}", 0))
        s.connect(("127.0.0.1", port))
        held.append(s)
    time.sleep(2)
    after = resident_kb(pid)
    print(f"{(after - before) / count:.1f}")
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
