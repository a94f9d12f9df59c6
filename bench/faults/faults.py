# SPDX-License-Identifier: Apache-2.0
"""Fault runs: tolvar against servers that refuse, stay silent, flood or die.

1. mixed: one parallel action on N servers (default 1,000) under `-t 2`, where 10% are closed
   ports, 10% accept TCP and never speak (silent_listener.py) and the rest are the farm's sshd.
   Run once with the release binary under the exit census (exit_census.c, preloaded: counts
   descriptors and threads at start and after main has returned) and with the soft descriptor
   limit at 1024, then once each under AddressSanitizer and ThreadSanitizer builds.
2. flood: one command writing 5 MB to stderr and 200 MB to stdout at the same time.
3. killed: the server's processes are killed while the command runs.
"""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

import measure
import peers
from farm import descendants_of

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "support"))
import sshd  # noqa: E402

CLOSED_ADDRESSES = [f"127.0.0.{i}" for i in range(17, 27)]
SILENT_ADDRESSES = [f"127.0.0.{i}" for i in range(27, 37)]
KILLED_CAUSE = "ssh: connection lost during the command: the server closed the connection"
SANITIZER_MARKS = ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "ThreadSanitizer:", "runtime error:", "AddressSanitizer:"]


def closed_port():
    """A port with no listener on any loopback address (checked by binding the wildcard)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket() as s:
                s.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no closed port found")


def build_census(work):
    out = os.path.join(work, "exit_census.so")
    subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-o", out,
                    str(HERE / "exit_census.c")], check=True, timeout=120)
    return out


def read_census(path, exe="tolvar"):
    """The start and exit lines that the tool itself (not its launchers) wrote."""
    entries = {}
    if not os.path.exists(path):
        return entries
    for line in open(path):
        when, _, rest = line.strip().partition(" ")
        if not rest.startswith(f"exe={exe} "):
            continue
        # Values may hold blanks (a deleted file's link ends in " (deleted)"); keys are known.
        entries[when] = dict(re.findall(r"(fds|threads|nofile|fd_list|other_threads)=(.*?)"
                                        r"(?= (?:threads|nofile|fd_list|other_threads)=|$)", rest))
    return entries


def sanitizer_lines(text):
    return [line for line in text.splitlines() if any(m in line for m in SANITIZER_MARKS)]


def mixed_servers(farm, n, closed, silent):
    servers, kinds = [], []
    for i in range(n):
        name = f"s{i:04d}"
        if i % 10 == 8:
            servers.append((name, CLOSED_ADDRESSES[i // 10 % 10], closed))
            kinds.append("closed")
        elif i % 10 == 9:
            servers.append((name, SILENT_ADDRESSES[i // 10 % 10], silent))
            kinds.append("silent")
        else:
            servers.append((name, f"127.0.0.{i % 16 + 1}", farm.port))
            kinds.append("real")
    return servers, kinds


def check_mixed(r, n, kinds):
    out, err = r["stdout"], r["stderr"]
    connecting = out.count("🔗 Connecting to ")
    successes = re.findall(r"^✅ Success on (s\d{4})$", out, re.M)
    wrong = [s for s in successes if kinds[int(s[1:])] != "real"]
    crash = r["rc"] < 0 or any(m in err for m in ("terminate called", "Segmentation", "Aborted"))
    error = err.strip().splitlines()[-1] if err.strip() else ""
    return {
        "connecting_lines": connecting,
        "successes": len(successes),
        "successes_on_faulty": len(wrong),
        "real_servers": kinds.count("real"),
        "error_line": error[:300],
        "crash": crash,
        "sanitizer_reports": sanitizer_lines(err)[:20],
    }


def run_mixed(farm, binary, work, args, log, label, census=None, wrapper=(), extra_env=None,
              limit_s=300):
    n = args.fault_servers
    closed = closed_port()
    silent = closed_port()
    listener = subprocess.Popen(
        [sys.executable, str(HERE / "silent_listener.py"), "--port", str(silent),
         "--max-seconds", "900", *sum((["--address", a] for a in SILENT_ADDRESSES), [])],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
    try:
        if listener.stdout.readline().strip() != b"ready":
            raise RuntimeError("silent listener did not start")
        servers, kinds = mixed_servers(farm, n, closed, silent)
        cfg = farm.tolvar_config(f"mixed-{label}.hcl", servers, "true", True)
        env = {"HOME": farm.home}
        if extra_env:
            env.update(extra_env)
        census_file = os.path.join(work, f"census-{label}.txt")
        if census:
            env.update(LD_PRELOAD=census, EXIT_CENSUS_FILE=census_file)
        argv = [*wrapper, binary, "execute", "-t", "2", cfg]
        farm.wait_quiet()
        measure.wait_idle(args.idle_wait, log=log)
        r = measure.run(argv, env=env, nofile=1024, limit_s=limit_s, tree=False, sample=0.2)
        farm.wait_quiet()
        out = check_mixed(r, n, kinds)
        out.update(label=label, n=n, rc=r["rc"], timed_out=r["timed_out"], wall=r["wall"],
                   cpu=r["cpu"], maxrss_kb=r["maxrss_kb"], peak_threads=r["peak_threads"],
                   peak_fds=r["peak_fds"], closed=kinds.count("closed"),
                   silent=kinds.count("silent"), stderr_tail=r["stderr"][-1500:])
        if census:
            c = read_census(census_file)
            out["census"] = c
            start, end = c.get("start", {}), c.get("exit", {})
            out["left_behind"] = {
                "fds": (int(end["fds"]) - int(start["fds"])) if end and start else None,
                "threads": (int(end["threads"]) - 1) if end else None,
                "extra_fds": sorted(set(end.get("fd_list", "").strip(",").split(","))
                                    - set(start.get("fd_list", "").strip(",").split(",")))
                if end else None,
            }
        log(f"  mixed {label}: rc {r['rc']} wall {r['wall']:.1f} s, {out['connecting_lines']} "
            f"connecting lines, {out['successes']}/{out['real_servers']} real servers succeeded, "
            f"peak threads {r['peak_threads']} fds {r['peak_fds']}, rss "
            f"{r['maxrss_kb'] / 1024:.0f} MB, sanitizer lines {len(out['sanitizer_reports'])}, "
            f"census {out.get('census')}, error: {out['error_line'][:160]}")
        return out
    finally:
        listener.stdin.close()
        try:
            listener.wait(timeout=10)
        except subprocess.TimeoutExpired:
            listener.kill()
            listener.wait()


def run_flood(farm, binary, args, log):
    out_bytes, err_bytes = 200_000_000, 5_000_000
    command = (f"yes stderr-flood-line | head -c {err_bytes} >&2 & "
               f"yes stdout-flood-line-0123456789 | head -c {out_bytes}; wait")
    cfg = farm.tolvar_config("flood.hcl", farm.farm_servers(1), command, True)
    argv, env, _ = peers.tolvar(farm, binary, cfg)
    farm.wait_quiet()
    measure.wait_idle(args.idle_wait, log=log)
    r = measure.run(argv, env=env, limit_s=300, tree=False, stdout_null=True, sample=0.2)
    farm.wait_quiet()
    out = {"rc": r["rc"], "timed_out": r["timed_out"], "wall": r["wall"], "cpu": r["cpu"],
           "maxrss_kb": r["maxrss_kb"], "stdout_bytes": out_bytes, "stderr_bytes": err_bytes,
           "stderr_tail": r["stderr"][-500:]}
    log(f"  flood: rc {r['rc']} wall {r['wall']:.1f} s rss {r['maxrss_kb'] / 1024:.0f} MB "
        f"timed out {r['timed_out']}")
    return out


def run_killed(binary, work, args, log):
    d = os.path.join(work, "killed")
    info = sshd.start(d)
    try:
        home = info["home"]
        cfg = os.path.join(d, "killed.hcl")
        with open(cfg, "w") as f:
            f.write(f'server "victim" {{\n  host = "127.0.0.1"\n  port = {info["port"]}\n'
                    f'  user = "{info["user"]}"\n  key_file = "{info["client_key"]}"\n}}\n'
                    'action "sleeper" {\n  command = "sleep 120"\n  parallel = true\n}\n')
        proc = subprocess.Popen([binary, "execute", cfg], env={"HOME": home},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        # Wait (bounded) until the remote command runs, then kill every process of the server.
        deadline = time.monotonic() + 60
        running = False
        while time.monotonic() < deadline and not running:
            for pid in descendants_of(info["pid"]):
                try:
                    if open(f"/proc/{pid}/comm").read().strip() == "sleep":
                        running = True
                except OSError:
                    pass
            time.sleep(0.1)
        victims = descendants_of(info["pid"]) + [info["pid"]]
        for pid in victims:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        killed_at = time.monotonic()
        try:
            stdout, stderr = proc.communicate(timeout=60)
            hung = False
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            stdout, stderr = proc.communicate()
            hung = True
        after = time.monotonic() - killed_at
        err = stderr.decode(errors="replace")
        out = {"command_was_running": running, "killed_pids": len(victims), "rc": proc.returncode,
               "hung": hung, "seconds_after_kill": after, "cause": KILLED_CAUSE,
               "cause_seen": KILLED_CAUSE in err,
               "stderr_tail": err[-600:]}
        log(f"  killed: command running {running}, rc {proc.returncode}, exited "
            f"{after:.2f} s after the kill, cause seen {out['cause_seen']}, hung {hung}")
        return out
    finally:
        try:
            sshd.stop(d)
        except (ProcessLookupError, ChildProcessError):
            pass


def run_all(farm, binary, sanitized, work, args, log):
    census = build_census(work)
    out = {"mixed": [run_mixed(farm, binary, work, args, log, "release", census=census)]}
    if "asan" in sanitized:
        out["mixed"].append(run_mixed(
            farm, sanitized["asan"], work, args, log, "asan",
            extra_env={"ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1",
                       "UBSAN_OPTIONS": "print_stacktrace=1"}, limit_s=900))
    if "tsan" in sanitized:
        # ThreadSanitizer in GCC 12 cannot map its shadow with the kernel's full address-space
        # randomisation, hence setarch -R.
        out["mixed"].append(run_mixed(
            farm, sanitized["tsan"], work, args, log, "tsan",
            wrapper=("setarch", os.uname().machine, "-R"),
            extra_env={"TSAN_OPTIONS": "halt_on_error=0 second_deadlock_stack=1"}, limit_s=900))
    out["flood"] = run_flood(farm, binary, args, log)
    out["killed"] = run_killed(binary, work, args, log)
    return out
