#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs one parallel action on thousands of servers held open at once, against the session
farm (tests/support/session_farm.py), and reports what the tolvar process needed.

    bench/scale/scale.py [--tolvar build-bench/tolvar] [--runs 3]
        [--cases hold:1000,hold:2000,hold:10000,as512:2000] [--json results.json]

A case is MODE:N. "hold" runs `sleep 20; echo hello` on N servers; "asM" runs the same
under an address-space limit of M MiB ("as512" is `ulimit -v 524288`); "true" runs `true`. The N
servers are spread over 127.0.0.1 .. 127.0.0.16 on the farm's one port, so the client's
ephemeral ports suffice. tolvar starts with a soft descriptor limit of 1024 and raises its
own. For each run: wall, client CPU (wait4), peak RSS (GNU time), peak threads and open
descriptors of the tolvar process (sampled every 0.1 s), servers reported (success lines),
the farm's CPU and most sessions it held at once, and the machine's other load.

With --wine, the Windows build given by TOLVAR_EXE runs under Wine instead (the way the
end-to-end tests run it: tests/support/wine.py); only wall, reported and the farm's figures
then mean what they say, since the Wine processes are not the tolvar process.
"""
import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench" / "peers"))
import measure  # noqa: E402
import session_farm  # noqa: E402
import wine  # noqa: E402

COMMANDS = {"hold": "sleep 20; echo hello", "true": "true"}
COLUMNS = ["case", "rc", "wall s", "client CPU s", "CPU ms / server", "peak RSS MB",
           "peak threads", "peak fds", "reported", "farm CPU s", "farm peak open",
           "other load"]


def config_text(info, count, command, key_path=lambda path: path):
    addresses = info["addresses"]
    blocks = [f'server "s{i:05d}" {{\n  host = "{addresses[i % len(addresses)]}"\n'
              f'  port = {info["port"]}\n  user = "{info["user"]}"\n'
              f'  key_file = "{key_path(info["client_key"])}"\n}}\n' for i in range(count)]
    blocks.append(f'action "scale" {{\n  command = "{command}"\n  parallel = true\n}}\n')
    return "".join(blocks)


def wait_drained(farm, limit=120):
    """Waits until the farm holds no session, so a run starts from an empty farm."""
    deadline = time.monotonic() + limit
    while farm.stats()["open"] and time.monotonic() < deadline:
        time.sleep(0.5)


def run_case(tolvar, farm, work, mode, count, env, under_wine=False):
    path = os.path.join(work, f"{mode}{count}.hcl")
    # Windows takes forward slashes too, and HCL strings would need backslashes escaped.
    key_path = (lambda p: "Z:" + os.path.abspath(p)) if under_wine else (lambda p: p)
    with open(path, "w") as f:
        f.write(config_text(farm.info, count, COMMANDS.get(mode, COMMANDS["hold"]), key_path))
    env = {"HOME": farm.info["home"], **env}
    if under_wine:
        argv, env = wine.command(["execute", "-t", "300", wine.windows_path(path)],
                                 {**env, "PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    else:
        argv = [tolvar, "execute", "-t", "300", path]
    if mode.startswith("as"):
        argv = ["prlimit", f"--as={int(mode[2:]) << 20}", "--"] + argv
    wait_drained(farm)
    farm.reset()
    before = farm.stats()
    load0 = os.getloadavg()
    r = measure.run(argv, env=env, nofile=1024, limit_s=900, sample=0.1, tree=False)
    after = farm.stats()
    farm_cpu = after["cpu"] - before["cpu"]
    reported = r["stdout"].count("✅ Success on")
    return {
        "case": f"{mode}:{count}", "mode": mode, "servers": count, "rc": r["rc"],
        "timed_out": r["timed_out"], "wall": r["wall"], "cpu": r["cpu"],
        "maxrss_kb": r["maxrss_kb"], "peak_threads": r["peak_threads"],
        "peak_fds": r["peak_fds"], "reported": reported,
        "hello": sum(1 for line in r["stdout"].splitlines() if line.strip() == "hello"),
        "farm_cpu": farm_cpu, "farm_peak_open": after["peak_open"],
        "farm_peak_rss_mb": after["peak_rss_mb"],
        "other_load": (r["busy"] - r["cpu"] - farm_cpu - r["harness_cpu"]) / r["wall"],
        "loadavg_start": load0, "loadavg_end": os.getloadavg(),
        "stderr_tail": r["stderr"][-1500:], "stdout_tail": r["stdout"][-600:],
    }


def row(runs):
    """One table row: medians of the runs, peaks as the largest of them."""
    med = lambda key: statistics.median(r[key] for r in runs)  # noqa: E731
    top = lambda key: max(r[key] for r in runs)  # noqa: E731
    first = runs[0]
    rcs = ",".join(str(r["rc"]) for r in runs)
    return [f"{first['mode']} × {first['servers']:,}", rcs, f"{med('wall'):.2f}",
            f"{med('cpu'):.2f}", f"{med('cpu') / first['servers'] * 1000:.2f}",
            f"{top('maxrss_kb') / 1024:.1f}", str(top("peak_threads")), str(top("peak_fds")),
            " / ".join(f"{r['reported']:,}" for r in runs), f"{med('farm_cpu'):.1f}",
            f"{top('farm_peak_open'):,}", f"{med('other_load'):.2f}"]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tolvar", default=str(ROOT / "build-bench" / "tolvar"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cases", default="hold:1000,hold:2000,hold:10000,as512:2000")
    p.add_argument("--workers", type=int, default=None, help="farm worker processes")
    p.add_argument("--env", action="append", default=[],
                   help="NAME=VALUE added to tolvar's environment, for comparisons")
    p.add_argument("--idle-wait", type=float, default=30,
                   help="wait up to this many seconds for other work to calm before a run")
    p.add_argument("--json", help="append every run's figures to this file, one JSON a line")
    p.add_argument("--wine", action="store_true",
                   help="run the Windows build at TOLVAR_EXE under Wine instead of --tolvar")
    a = p.parse_args()
    if a.wine:
        wine.prepare()
    env = dict(item.split("=", 1) for item in a.env)
    cases = [(m, int(n)) for m, n in (c.split(":") for c in a.cases.split(","))]

    with tempfile.TemporaryDirectory(prefix="tolvar-bench-scale-") as work, \
            session_farm.Farm(os.path.join(work, "farm"), workers=a.workers) as farm:
        print(f"farm: pid {farm.info['pid']}, workers {farm.info['workers']}, "
              f"port {farm.info['port']}", flush=True)
        print("| " + " | ".join(COLUMNS) + " |")
        print("|---|" + "---:|" * (len(COLUMNS) - 1), flush=True)
        for mode, count in cases:
            runs = []
            for _ in range(a.runs):
                measure.wait_idle(a.idle_wait, log=lambda text: None)
                runs.append(run_case(a.tolvar, farm, work, mode, count, env, a.wine))
                if a.json:
                    with open(a.json, "a") as f:
                        f.write(json.dumps(runs[-1]) + "\n")
            print("| " + " | ".join(row(runs)) + " |", flush=True)
            for r in runs:
                if r["rc"] or r["reported"] != count:
                    print(f"    {r['case']} rc {r['rc']}: {r['stderr_tail'][-400:]!r}")
    if a.wine:
        wine.shut_down()


if __name__ == "__main__":
    main()
