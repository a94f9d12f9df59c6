#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Measures `tolvar execute` on N servers behind one jump host against the same N reached
directly, in one parallel action (`echo ok`).

The N servers are the loopback addresses 127.0.0.1 to 127.0.0.16 of one throw-away OpenSSH
server, as in bench/execution; the jump host is a second one. Each run must report N
successes, and in each run through the jump host the jump host's sshd must log exactly one
accepted login, or the script fails. Only the tolvar process is measured (wall time, CPU time,
peak RSS, from wait4), not the servers.

    bench/jump/bench_jump.py [--tolvar build/tolvar] [--count 1000] [--runs 3]
"""
import argparse
import os
import pathlib
import resource
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench" / "execution"))
import sshd  # noqa: E402
from bench_parallel import ADDRESSES, measure  # noqa: E402


def config_text(farm, bastion, count, jump):
    via = '\n  jump = "bastion"' if jump else ""
    blocks = [f'server "bastion" {{\n  host = "127.0.0.1"\n  port = {bastion["port"]}\n'
              f'  user = "{bastion["user"]}"\n  key_file = "{bastion["client_key"]}"\n}}\n']
    for i in range(count):
        blocks.append(
            f'server "s{i:04d}" {{\n  host = "{ADDRESSES[i % len(ADDRESSES)]}"\n'
            f'  port = {farm["port"]}\n  user = "{farm["user"]}"\n'
            f'  key_file = "{farm["client_key"]}"{via}\n}}\n')
    names = ", ".join(f'"s{i:04d}"' for i in range(count))
    blocks.append(f'action "ping" {{\n  command = "echo ok"\n  servers = [{names}]\n'
                  '  parallel = true\n}\n')
    return "".join(blocks)


def logins(log_path, offset):
    with open(log_path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace").count("Accepted publickey for ")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tolvar", default=str(ROOT / "build" / "tolvar"))
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()

    # Both sshds keep a descriptor per connection; they inherit this limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory(prefix="tolvar-bench-jump-") as d:
        farm_dir, bastion_dir = os.path.join(d, "farm"), os.path.join(d, "bastion")
        extra = [f"ListenAddress {addr}" for addr in ADDRESSES[1:]]
        farm = sshd.start(farm_dir, extra_config=extra + ["MaxStartups 4000:100:4000"])
        bastion = None
        try:
            bastion = sshd.start(bastion_dir)
            keys = [open(info["host_pub"]).read().split() for info in (farm, bastion)]
            names = ",".join(f"[{addr}]:{farm['port']}" for addr in ADDRESSES)
            home = farm["home"]
            with open(os.path.join(home, ".ssh", "known_hosts"), "w") as f:
                f.write(f"{names} {keys[0][0]} {keys[0][1]}\n")
                f.write(f"[127.0.0.1]:{bastion['port']} {keys[1][0]} {keys[1][1]}\n")
            print(f"{'route':>8} {'wall s':>8} {'CPU s':>7} {'CPU ms/server':>14} "
                  f"{'peak RSS MiB':>13}")
            walls = {}
            for route in ("direct", "jump"):
                path = os.path.join(d, f"{route}.hcl")
                with open(path, "w") as f:
                    f.write(config_text(farm, bastion, a.count, route == "jump"))
                results = []
                for _ in range(a.runs):
                    offset = os.path.getsize(bastion["log"])
                    results.append(measure(a.tolvar, path, home, a.count))
                    seen = logins(bastion["log"], offset)
                    if route == "jump" and seen != 1:
                        raise RuntimeError(f"the jump host logged {seen} logins, not 1")
                wall = statistics.median(r[0] for r in results)
                cpu = statistics.median(r[1] for r in results)
                rss = max(r[2] for r in results) / 1024
                walls[route] = wall
                print(f"{route:>8} {wall:>8.2f} {cpu:>7.2f} {cpu / a.count * 1000:>14.2f} "
                      f"{rss:>13.1f}", flush=True)
            print(f"wall, jump / direct: {walls['jump'] / walls['direct']:.2f}")
        finally:
            if bastion:
                sshd.stop(bastion_dir)
            sshd.stop(farm_dir)


if __name__ == "__main__":
    main()
