#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Where the memory of held connections goes: tolvar's resident memory by kind of mapping,
taken while every session of a parallel action is open on the session farm.

    bench/scale/memory.py [--tolvar build-bench/tolvar] [--sizes 1,100,1000]
        [--env MALLOC_ARENA_MAX=1 ...]

For each size it starts `sleep 20; echo hello` on N servers, waits until the farm holds all
N sessions, reads /proc/PID/smaps of tolvar once and sorts its resident kilobytes into:
thread stacks (a 1 MiB anonymous mapping behind a one-page guard), malloc arenas (anonymous
read-write mappings aligned to glibc's 64 MiB arena size), the main heap, other anonymous
mappings (large allocations malloc maps on their own) and files (the binary and libraries).
--env adds variables to tolvar's environment, for comparison only. With --heaptrack FILE it
instead runs the first size once under heaptrack (`heaptrack_print -f FILE.zst` reads it).
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import session_farm  # noqa: E402
from scale import COMMANDS, config_text  # noqa: E402

ARENA_ALIGN = 64 << 20
KINDS = ["stacks", "arenas", "heap", "other anon", "files"]


def mappings(pid):
    """[start, end, perms, path, Rss kB] of every mapping of the process."""
    out, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = [start, end, head[1], head[5] if len(head) > 5 else "", 0]
                out.append(current)
            elif head[0] == "Rss:":
                current[4] = int(head[1])
    return out


def classify(maps):
    sizes = {kind: [0, 0, 0] for kind in KINDS}  # kind: [mappings, resident kB, address kB]
    previous = None
    for start, end, perms, path, rss in maps:
        if path.startswith("/"):
            kind = "files"
        elif path in ("[heap]", "[stack]"):
            kind = "heap" if path == "[heap]" else "other anon"
        elif (perms.startswith("rw") and end - start == 1 << 20 and previous
              and previous[1] == start and previous[2].startswith("---")):
            kind = "stacks"
        elif perms.startswith("rw") and start % ARENA_ALIGN == 0:
            kind = "arenas"
        elif perms.startswith("---") and previous and previous[3] == "arenas" \
                and previous[1] == start:
            kind = "arenas"  # the reserved rest of an arena
        else:
            kind = "other anon"
        if rss or kind in ("stacks", "arenas"):
            sizes[kind][0] += 1
            sizes[kind][1] += rss
        sizes[kind][2] += (end - start) >> 10
        previous = (start, end, perms, kind)
    return sizes


def start(tolvar, farm, work, count, env, wrapper=()):
    path = os.path.join(work, f"mem{count}.hcl")
    with open(path, "w") as f:
        f.write(config_text(farm.info, count, COMMANDS["hold"]))
    return subprocess.Popen([*wrapper, tolvar, "execute", "-t", "300", path],
                            env={"HOME": farm.info["home"], "PATH": os.environ["PATH"], **env},
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def snapshot(tolvar, farm, work, count, env):
    proc = start(tolvar, farm, work, count, env)
    try:
        deadline = time.monotonic() + 120
        while farm.stats()["open"] < count and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(1)
        sizes = classify(mappings(proc.pid))
        with open(f"/proc/{proc.pid}/status") as f:
            status = dict(line.split(":", 1) for line in f)
    finally:
        rc = proc.wait()
    if rc:
        raise RuntimeError(f"tolvar exited with {rc} on {count} servers")
    return int(status["VmRSS"].split()[0]), int(status["Threads"]), sizes


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tolvar", default=str(ROOT / "build-bench" / "tolvar"))
    p.add_argument("--sizes", default="1,100,1000")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for tolvar")
    p.add_argument("--heaptrack", metavar="FILE",
                   help="instead, run the first size once under heaptrack, writing FILE")
    a = p.parse_args()
    env = dict(item.split("=", 1) for item in a.env)
    sizes = [int(s) for s in a.sizes.split(",")]
    if a.heaptrack:
        with tempfile.TemporaryDirectory(prefix="tolvar-bench-memory-") as work, \
                session_farm.Farm(os.path.join(work, "farm")) as farm:
            start(a.tolvar, farm, work, sizes[0], env, ["heaptrack", "-o", a.heaptrack]).wait()
        return
    print("| servers | RSS MB | address space MB | threads | " +
          " | ".join(f"{k} MB (mappings; address space)" for k in KINDS) + " |")
    print("|---:|---:|---:|---:|" + "---:|" * len(KINDS), flush=True)
    with tempfile.TemporaryDirectory(prefix="tolvar-bench-memory-") as work, \
            session_farm.Farm(os.path.join(work, "farm")) as farm:
        for count in sizes:
            while farm.stats()["open"]:
                time.sleep(0.5)
            rss, threads, sizes = snapshot(a.tolvar, farm, work, count, env)
            space = sum(v[2] for v in sizes.values())
            cells = [f"{v[1] / 1024:.1f} ({v[0]}; {v[2] / 1024:.0f})" for v in sizes.values()]
            print(f"| {count:,} | {rss / 1024:.1f} | {space / 1024:.0f} | {threads} | " +
                  " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
