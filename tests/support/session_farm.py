#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""An SSH server that holds ten thousand sessions at once, for scale tests and benchmarks.

OpenSSH forks two processes per connection, which this machine cannot do ten thousand times;
this server keeps every connection as a few Python objects on an asyncio loop instead.
It is real SSH (asyncssh: key exchange, an ed25519 host key, public-key authentication,
exec, exit status), with W worker processes (one per core by default) sharing one port on
127.0.0.1 .. 127.0.0.K through SO_REUSEPORT, so that key exchanges use every core.

    /usr/bin/python3 tests/support/session_farm.py --dir D [--addresses K] [--workers W]

D gets a host key, a client key (the only one accepted, for any user name) and
D/home/.ssh/known_hosts trusting the host key on every address:port listened on. Once every
worker listens it prints one JSON line: pid (this process), workers (their PIDs), port,
addresses, home, known_hosts, client_key, user. Then each line "stats" on standard input
prints {"cpu": s, "rss_mb": m, "open": n, "peak_open": n, "peak_rss_mb": m, "sessions": n}:
user + system CPU seconds and resident MiB of this process and its workers, session channels
open now, the most sessions open at once and the most resident MiB since the start or the
last line "reset" (sampled every 0.1 s), and sessions opened in all. EOF on standard input
or SIGTERM stops the workers and prints that line a last time.

Commands: "true", "echo hello" and "sleep N; echo hello" (N seconds, fractions allowed);
any other exits 127 with a message on stderr.

From Python: `with session_farm.Farm(d, addresses=16) as farm:` gives farm.info and
farm.stats() and farm.reset(); leaving the block stops it by its PID.
"""

import argparse
import asyncio
import ctypes
import getpass
import json
import multiprocessing.sharedctypes
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sshd import _keygen  # noqa: E402

PR_SET_PDEATHSIG = 1
SLEEP = re.compile(r"sleep (\d+(?:\.\d+)?); echo hello")
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def _outcome(command):
    """(delay in seconds, stdout, stderr, exit status) of a built-in command."""
    if command == "true":
        return 0, "", "", 0
    if command == "echo hello":
        return 0, "hello\n", "", 0
    m = SLEEP.fullmatch(command or "")
    if m:
        return float(m.group(1)), "hello\n", "", 0
    return 0, "", f"session_farm: unsupported command: {command}\n", 127


class Session(asyncssh.SSHServerSession):
    def __init__(self, counts):
        self.counts = counts
        self.chan = None
        self.command = None
        self.timer = None

    def connection_made(self, chan):
        self.chan = chan
        self.counts[0] += 1
        self.counts[1] += 1

    def exec_requested(self, command):
        self.command = command
        return True

    def eof_received(self):
        # The client closes its stdin at once; the command still runs to its end.
        return True

    def session_started(self):
        delay, out, err, status = _outcome(self.command)
        if delay:
            self.timer = asyncio.get_running_loop().call_later(delay, self._finish, out, err,
                                                               status)
        else:
            self._finish(out, err, status)

    def _finish(self, out, err, status):
        self.timer = None
        if err:
            self.chan.write_stderr(err)
        if out:
            self.chan.write(out)
        self.chan.exit(status)

    def connection_lost(self, exc):
        if self.timer:
            self.timer.cancel()
        self.counts[0] -= 1


class Server(asyncssh.SSHServer):
    def __init__(self, counts):
        self.counts = counts

    def session_requested(self):
        return Session(self.counts)


async def _serve(d, addresses, port, counts, ready):
    await asyncssh.create_server(
        lambda: Server(counts), addresses, port, reuse_port=True, backlog=65535,
        server_host_keys=[os.path.join(d, "host_ed25519")],
        authorized_client_keys=os.path.join(d, "authorized_keys"),
        login_timeout=3600, keepalive_interval=0, line_editor=False)
    os.write(ready, b"+")
    await asyncio.Event().wait()


def _worker(d, addresses, port, counts, ready):
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    try:
        asyncio.run(_serve(d, addresses, port, counts, ready))
    finally:
        os._exit(1)


def _reserve_port(addresses):
    """A port free on every address, held by bound (not listening) sockets until exit."""
    for _ in range(20):
        held, port = [], 0
        try:
            for addr in addresses:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.append(s)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                s.bind((addr, port))
                port = s.getsockname()[1]
            return port, held
        except OSError:
            for s in held:
                s.close()
    raise RuntimeError("no port free on every address")


def _await_workers(ready, workers):
    started = 0
    while started < workers:
        if select.select([ready], [], [], 0.5)[0]:
            started += len(os.read(ready, workers - started))
        elif os.waitpid(-1, os.WNOHANG)[0]:
            raise RuntimeError("a worker failed to listen")


def _usage(pids):
    """User + system CPU seconds and resident MiB, summed over the processes."""
    ticks = pages = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
        pages += int(fields[21])
    return ticks / CLK_TCK, pages * PAGE / 2**20


def _prepare(d):
    home_ssh = os.path.join(d, "home", ".ssh")
    os.makedirs(home_ssh, exist_ok=True)
    for name in ("host_ed25519", "client_ed25519"):
        _keygen(os.path.join(d, name), "ed25519")
    with open(os.path.join(d, "client_ed25519.pub")) as f, \
            open(os.path.join(d, "authorized_keys"), "w") as out:
        out.write(f.read())
    return home_ssh


def serve(d, address_count, workers):
    d = os.path.abspath(d)
    addresses = [f"127.0.0.{i}" for i in range(1, address_count + 1)]
    home_ssh = _prepare(d)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, held = _reserve_port(addresses)
    with open(os.path.join(d, "host_ed25519.pub")) as f:
        kind, key = f.read().split()[:2]
    known_hosts = os.path.join(home_ssh, "known_hosts")
    with open(known_hosts, "w") as f:
        f.write(",".join(f"[{a}]:{port}" for a in addresses) + f" {kind} {key}\n")

    # Per worker: sessions open now, sessions opened in all.
    counts = multiprocessing.sharedctypes.RawArray("q", 2 * workers)
    ready_r, ready_w = os.pipe()
    pids = []
    for i in range(workers):
        pid = os.fork()
        if pid == 0:
            view = (ctypes.c_longlong * 2).from_buffer(counts, 16 * i)
            _worker(d, addresses, port, view, ready_w)
        pids.append(pid)
    _await_workers(ready_r, workers)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    everyone = [os.getpid(), *pids]
    peak = [0, 0]  # sessions open, resident MiB

    def stats():
        cpu, rss = _usage(everyone)
        return {"cpu": cpu, "rss_mb": rss, "open": sum(counts[0::2]), "peak_open": peak[0],
                "peak_rss_mb": peak[1], "sessions": sum(counts[1::2])}

    def requests():
        for line in sys.stdin:
            if line.strip() == "stats":
                print(json.dumps(stats()), flush=True)
            elif line.strip() == "reset":
                peak[:] = [0, 0]
        stop.set()

    print(json.dumps({"pid": os.getpid(), "workers": pids, "port": port,
                      "addresses": addresses, "home": os.path.dirname(home_ssh),
                      "known_hosts": known_hosts,
                      "client_key": os.path.join(d, "client_ed25519"),
                      "user": getpass.getuser()}), flush=True)
    threading.Thread(target=requests, daemon=True).start()
    while not stop.wait(0.1):
        peak[:] = [max(peak[0], sum(counts[0::2])), max(peak[1], _usage(everyone)[1])]
    final = stats()
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    for s in held:
        s.close()
    print(json.dumps(final), flush=True)


class Farm:
    """Starts the farm as a child process; stats() asks it for its figures."""

    def __init__(self, d, addresses=16, workers=None):
        self.argv = [sys.executable, os.path.abspath(__file__), "--dir", d,
                     "--addresses", str(addresses)]
        if workers:
            self.argv += ["--workers", str(workers)]

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("session farm did not start")
        self.info = json.loads(line)
        return self

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stats(self):
        self._send("stats")
        return json.loads(self.proc.stdout.readline())

    def reset(self):
        self._send("reset")

    def stop(self):
        """Stops the farm by its PID; returns its last figures."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        line = self.proc.stdout.readline()
        self.proc.stdin.close()
        self.proc.wait()
        return json.loads(line) if line else None

    def __exit__(self, *exc):
        self.stop()
        return False


def main(argv):
    p = argparse.ArgumentParser(description="An SSH server holding many sessions at once")
    p.add_argument("--dir", required=True)
    p.add_argument("--addresses", type=int, default=16, help="listen on 127.0.0.1 .. K")
    p.add_argument("--workers", type=int, default=os.cpu_count())
    a = p.parse_args(argv)
    serve(a.dir, a.addresses, a.workers)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
