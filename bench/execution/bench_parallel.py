#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Measures `tolvar execute` with one parallel action on 10, 100 and 1,000 servers.

The servers are the loopback addresses 127.0.0.1 to 127.0.0.16 of one throw-away OpenSSH
server (several servers share an address; each has a name of its own). For each size it
reports the wall time of the whole run, the client's CPU time (user + system) per server
and the client's peak resident set size. Only the tolvar process is measured, not sshd.

    bench/execution/bench_parallel.py [--tolvar build/tolvar] [--sizes 10,100,1000] [--runs 3]
"""
import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import sshd  # noqa: E402

ADDRESSES = [f"127.0.0.{i}" for i in range(1, 17)]


def config_text(info, count):
    blocks = []
    for i in range(count):
        blocks.append(
            f'server "s{i:04d}" {{\n  host = "{ADDRESSES[i % len(ADDRESSES)]}"\n'
            f'  port = {info["port"]}\n  user = "{info["user"]}"\n'
            f'  key_file = "{info["client_key"]}"\n}}\n')
    blocks.append('action "ping" {\n  command = "echo ok"\n  parallel = true\n}\n')
    return "".join(blocks)


def measure(tolvar, path, home, count):
    """One run: (wall seconds, CPU seconds, peak RSS in KiB) of the tolvar process alone."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen([tolvar, "execute", "-t", "300", path], env={"HOME": home},
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read().decode()
        if proc.returncode != 0 or text.count("✅ Success on") != count:
            raise RuntimeError(f"run on {count} servers failed ({proc.returncode}):\n"
                               f"{err.read().decode()}\n{text[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tolvar", default=str(ROOT / "build" / "tolvar"))
    p.add_argument("--sizes", default="10,100,1000")
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]

    # sshd's listener keeps descriptors for every connection still authenticating.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory(prefix="tolvar-bench-") as d:
        extra = [f"ListenAddress {addr}" for addr in ADDRESSES[1:]]
        extra += ["LogLevel ERROR", "MaxStartups 4000:100:4000"]
        info = sshd.start(d, extra_config=extra)
        try:
            host_pub = open(info["host_pub"]).read().split()
            names = ",".join(f"[{addr}]:{info['port']}" for addr in ADDRESSES)
            with open(info["known_hosts"], "w") as f:
                f.write(f"{names} {host_pub[0]} {host_pub[1]}\n")
            print(f"{'servers':>8} {'wall s':>8} {'CPU ms/server':>14} {'peak RSS MiB':>13}")
            for count in sizes:
                path = os.path.join(d, f"bench{count}.hcl")
                with open(path, "w") as f:
                    f.write(config_text(info, count))
                results = [measure(a.tolvar, path, info["home"], count) for _ in range(a.runs)]
                wall = statistics.median(r[0] for r in results)
                cpu = statistics.median(r[1] for r in results) / count * 1000
                rss = max(r[2] for r in results) / 1024
                print(f"{count:>8} {wall:>8.2f} {cpu:>14.2f} {rss:>13.1f}", flush=True)
        finally:
            sshd.stop(d)


if __name__ == "__main__":
    main()
