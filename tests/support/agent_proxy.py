#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""An SSH agent for tests that real agents will not be on demand: it passes each request to a
real ssh-agent and its answer back, except as its mode says.

    /usr/bin/python3 tests/support/agent_proxy.py --listen SOCKET --agent REAL_SOCKET
        [--sign-delay SECONDS | --never-sign] [--keys N] [--tcp]

--sign-delay holds each answer to a signature request that long; --never-sign never answers
one (the connection stays open). --keys N answers the request for the list of keys with N
made-up Ed25519 keys instead of asking the real agent. Each signature request seen is
recorded as one line "sign" in SOCKET.log, flushed at once, so that a test knows when one
arrived. With --tcp it listens on a port of 127.0.0.1 instead of SOCKET (for an agent on a
Windows named pipe under Wine, tests/support/pipe_agent_bridge.cpp). It prints "ready" (with
--tcp, "ready PORT") once it accepts connections and runs until it is stopped by its PID."""

import argparse
import socket
import struct
import sys
import threading
import time

REQUEST_IDENTITIES, IDENTITIES_ANSWER, SIGN_REQUEST = 11, 12, 13


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_message(conn):
    (size,) = struct.unpack(">I", read_exactly(conn, 4))
    return read_exactly(conn, size)


def frame(body):
    return struct.pack(">I", len(body)) + body


def string(data):
    return struct.pack(">I", len(data)) + data


def made_up_keys(count):
    """An identities answer listing `count` well-formed Ed25519 keys no one holds."""
    body = bytes([IDENTITIES_ANSWER]) + struct.pack(">I", count)
    for i in range(count):
        blob = string(b"ssh-ed25519") + string(i.to_bytes(32, "big"))
        body += string(blob) + string(b"key %d" % i)
    return body


class Proxy:
    def __init__(self, args):
        self.args = args
        self.log = open(args.listen + ".log", "a")
        self.lock = threading.Lock()

    def record(self, line):
        with self.lock:
            self.log.write(line + "\n")
            self.log.flush()

    def serve(self, conn):
        real = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        real.connect(self.args.agent)
        try:
            while True:
                request = read_message(conn)
                if request[:1] == bytes([REQUEST_IDENTITIES]) and self.args.keys is not None:
                    conn.sendall(frame(made_up_keys(self.args.keys)))
                    continue
                if request[:1] == bytes([SIGN_REQUEST]):
                    self.record("sign")
                    if self.args.never_sign:
                        while conn.recv(4096):  # until the client goes
                            pass
                        return
                    time.sleep(self.args.sign_delay)
                real.sendall(frame(request))
                conn.sendall(frame(read_message(real)))
        except (EOFError, OSError):
            pass
        finally:
            real.close()
            conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--agent", required=True)
    p.add_argument("--sign-delay", type=float, default=0)
    p.add_argument("--never-sign", action="store_true")
    p.add_argument("--keys", type=int)
    p.add_argument("--tcp", action="store_true")
    args = p.parse_args()
    proxy = Proxy(args)
    if args.tcp:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        ready = f"ready {server.getsockname()[1]}"
    else:
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(args.listen)
        ready = "ready"
    server.listen(64)
    print(ready, flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=proxy.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
