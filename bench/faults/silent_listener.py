#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Accepts TCP connections on loopback addresses and never says a word.

    silent_listener.py --port P --address 127.0.0.20 [--address ...] [--max-seconds 600]

Prints one line "ready" once every socket listens, then holds every accepted connection open
without reading or writing until its standard input closes, it gets SIGTERM, or --max-seconds
pass. Only 127.0.0.0/8 addresses are accepted.
"""

import argparse
import selectors
import signal
import socket
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--address", action="append", required=True)
    p.add_argument("--max-seconds", type=float, default=600)
    a = p.parse_args()
    for address in a.address:
        if not address.startswith("127."):
            sys.exit(f"refusing to listen on {address}: loopback only")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sel = selectors.DefaultSelector()
    for address in a.address:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, a.port))
        s.listen(4096)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, "listen")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    print("ready", flush=True)
    held = []
    deadline = time.monotonic() + a.max_seconds
    while time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            if key.data == "stdin":
                if not sys.stdin.buffer.read1(1):
                    return
                continue
            try:
                conn, _ = key.fileobj.accept()
                held.append(conn)  # kept open, never read or written
            except BlockingIOError:
                pass


if __name__ == "__main__":
    main()
