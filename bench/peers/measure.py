# SPDX-License-Identifier: Apache-2.0
"""Runs one client command and measures it the way a user pays for it.

- wall: from spawn to exit, as the user waits;
- client CPU: user + system time of the tool and every descendant it reaped (wait4);
- peak RSS: ru_maxrss from wait4, the largest single process of the tool's tree; for tools
  that fork one ssh per host the harness also samples the summed PSS of the whole tree;
- the server's CPU is read apart from the listener sshd (see farm.process_cpu);
- other load: the machine's busy CPU during the run minus the client, the server and this
  harness, so that runs disturbed by other work can be told apart.
"""

import os
import resource
import signal
import subprocess
import tempfile
import threading
import time

from farm import children_of, descendants_of

CLK_TCK = os.sysconf("SC_CLK_TCK")


def busy_seconds():
    """Busy CPU seconds of the whole machine since boot (all cores)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / CLK_TCK


def self_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def wait_idle(max_wait, threshold=0.35, log=print):
    """Waits (at most max_wait s) until other work uses less than `threshold` cores over 2 s.
    Returns the last measured load in cores."""
    deadline = time.monotonic() + max_wait
    while True:
        b0, s0, t0 = busy_seconds(), self_cpu(), time.monotonic()
        time.sleep(2)
        load = ((busy_seconds() - b0) - (self_cpu() - s0)) / (time.monotonic() - t0)
        if load < threshold or time.monotonic() >= deadline:
            if load >= threshold:
                log(f"    (machine still busy: {load:.2f} cores of other work; going on)")
            return load
        time.sleep(3)


class Sampler(threading.Thread):
    """Samples the process (and optionally its tree) while it runs: peak summed PSS of the
    tree, peak thread count and open descriptors of the top process."""

    def __init__(self, pid, interval, tree):
        super().__init__(daemon=True)
        self.pid, self.interval, self.tree = pid, interval, tree
        self.stop = threading.Event()
        self.peak_tree_pss_kb = 0
        self.peak_threads = 0
        self.peak_fds = 0
        self.peak_procs = 0

    @staticmethod
    def _pss(pid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def run(self):
        tool = None
        while not self.stop.is_set():
            if tool is None:
                # The tool is time's only child (prlimit, if any, execs into it).
                below = children_of(self.pid)
                tool = below[0] if below else None
            try:
                if tool is not None:
                    self.peak_threads = max(self.peak_threads,
                                            len(os.listdir(f"/proc/{tool}/task")))
                    self.peak_fds = max(self.peak_fds, len(os.listdir(f"/proc/{tool}/fd")))
            except OSError:
                pass
            if self.tree:
                pids = [self.pid] + descendants_of(self.pid)
                self.peak_procs = max(self.peak_procs, len(pids))
                self.peak_tree_pss_kb = max(self.peak_tree_pss_kb,
                                            sum(self._pss(p) for p in pids))
            self.stop.wait(self.interval)


TIME = "/usr/bin/time"


def run(argv, env=None, nofile=None, limit_s=600.0, sample=0.5, tree=True, stdout_null=False,
        cwd=None):
    """Runs argv once; returns a dict of measurements plus the captured output.

    The tool is started through GNU time (and prlimit for a descriptor limit): a process forked
    from this harness would carry the harness's own resident high-water mark into its
    ru_maxrss, while one forked from time starts from time's few hundred kilobytes."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    usage_file = tempfile.NamedTemporaryFile(prefix="tolvar-bench-time-", delete=False)
    usage_file.close()
    wrapped = [TIME, "-q", "-f", "%M %U %S", "-o", usage_file.name]
    if nofile is not None:
        wrapped += ["prlimit", f"--nofile={min(nofile, hard)}:{hard}", "--"]
    wrapped += argv

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        busy0, self0 = busy_seconds(), self_cpu()
        start = time.monotonic()
        proc = subprocess.Popen(wrapped, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL if stdout_null else out, stderr=err,
                                start_new_session=True, cwd=cwd)
        sampler = Sampler(proc.pid, sample, tree) if sample else None
        if sampler:
            sampler.start()
        timed_out = False
        deadline = start + limit_s
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                break
            if time.monotonic() > deadline:
                timed_out = True
                # The tool runs in its own session, so its group id is its PID.
                os.killpg(proc.pid, signal.SIGKILL)
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.02)
        wall = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if sampler:
            sampler.stop.set()
            sampler.join()
        busy = busy_seconds() - busy0
        harness = self_cpu() - self0
        out.seek(0)
        err.seek(0)
        try:
            maxrss_kb, utime, stime = open(usage_file.name).read().split()[-3:]
            maxrss_kb, utime, stime = int(maxrss_kb), float(utime), float(stime)
        except (OSError, ValueError):
            # Killed at the limit: time wrote nothing; fall back to what wait4 saw.
            maxrss_kb, utime, stime = usage.ru_maxrss, usage.ru_utime, usage.ru_stime
        os.unlink(usage_file.name)
        result = {
            "argv": argv,
            "rc": proc.returncode,
            "timed_out": timed_out,
            "wall": wall,
            # CPU from wait4 on time's process: microsecond resolution where GNU time prints
            # hundredths; time's own share is well under a millisecond.
            "cpu": usage.ru_utime + usage.ru_stime,
            "cpu_user": usage.ru_utime,
            "cpu_sys": usage.ru_stime,
            "cpu_time_report": utime + stime,
            "maxrss_kb": maxrss_kb,
            "busy": busy,
            "harness_cpu": harness,
            "stdout": out.read().decode(errors="replace"),
            "stderr": err.read().decode(errors="replace"),
        }
        if sampler:
            result.update(peak_tree_pss_kb=sampler.peak_tree_pss_kb,
                          peak_threads=sampler.peak_threads, peak_fds=sampler.peak_fds,
                          peak_procs=sampler.peak_procs)
        return result
