# SPDX-License-Identifier: Apache-2.0
"""Shared fixtures: the built tolvar binary and a way to run it as a user would.

With TOLVAR_EXE set (the path of a Windows build, tolvar.exe), every run goes through Wine
instead: `wine64 tolvar-test-launcher.exe Z:\\...\\tolvar.exe ARGS`, see tests/support/wine.py."""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = ROOT / "tests" / "support"
# What `tolvar --version` reports: the version the build files give the project.
PROJECT_VERSION = re.search(r"^project\(tolvar VERSION ([\d.]+)",
                            (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)
sys.path.insert(0, str(SUPPORT))
import wine  # noqa: E402

ON_WINE = wine.enabled()


def tolvar_path():
    """The Linux binary. Tests that start tolvar themselves use tolvar_command instead, which
    knows about Wine."""
    path = os.path.abspath(os.environ.get("TOLVAR_BIN") or str(ROOT / "build" / "tolvar"))
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"tolvar binary not found at {path}; build it or set TOLVAR_BIN")
    return path


def skip_on_wine(reason):
    """Marks a test (or a parameter) that cannot run under Wine, saying why."""
    return pytest.mark.skipif(ON_WINE, reason=f"not under Wine: {reason}")


def known_hosts_path(home):
    """The known_hosts file tolvar reads for this home, spelt as tolvar prints it."""
    if ON_WINE:
        return wine.windows_path(home) + "\\.ssh\\known_hosts"
    return os.path.join(str(home), ".ssh", "known_hosts")


def tolvar_command(args, env=None, launcher=None):
    """The argv and environment that run tolvar with `args` as a user would; `env` adds to a
    minimal environment (HOME among it decides where known_hosts is read)."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    full_env.update(env or {})
    if ON_WINE:
        return wine.command(args, full_env, launcher)
    return [tolvar_path(), *args], full_env

# The usage block printed with every failure of `execute`.
EXECUTE_USAGE = """Usage:
  tolvar execute [config-file] [flags]

Flags:
      --accept-new-host-keys             Trust and record the keys of servers known_hosts has no line for
  -a, --action strings                   Run only these actions: names or globs, comma-separated
      --color auto|always|never          Colour the lines and grouped output (default "auto")
      --command string                   Run this command on the file's servers instead of its actions
  -n, --dry-run                          Print what would run, connecting to nothing
  -x, --exclude strings                  Leave out these servers (patterns as for --limit)
      --exit-codes simple|detailed|max   Exit status: simple (0 or 1), detailed (by kind of failure),
                                         or max (the largest remote exit status) (default "simple")
      --failed-file string               Write the servers that did not succeed to this file, one a line
  -f, --fanout int                       Most servers in flight at once in a parallel action (0: no limit)
  -h, --help                             help for execute
  -l, --limit strings                    Run only on these servers: names, globs, ranges (web[01-20]),
                                         tag:KEY, tag:KEY=VALUE, @FILE; a leading ! excludes, & intersects
      --max-failures string              Start nothing more once more than N servers (or P% of them)
                                         have failed; 0 stops at the first failure
  -o, --output text|lines|grouped|json   How the run is shown (default "text")
  -p, --parallel                         Execute actions in parallel
      --script string                    Run this local script on the file's servers instead of its actions
      --skip-action strings              Leave out these actions: names or globs, comma-separated
      --ssh-config[=string]              Take host settings from ssh_config (alone: ~/.ssh/config)
  -t, --timeout int                      SSH connection timeout in seconds (default 30)
"""


class Run:
    def __init__(self, completed):
        self.stdout = completed.stdout.decode("utf-8", "surrogateescape")
        self.stderr = completed.stderr.decode("utf-8", "surrogateescape")
        self.code = completed.returncode


def run_tolvar(args, cwd=None, env=None, timeout=120):
    """Runs tolvar with `args` (str or bytes each) and returns its stdout, stderr and status."""
    argv, full_env = tolvar_command(args, env)
    completed = subprocess.run(
        argv, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if ON_WINE and wine.launcher_failed(completed.returncode, completed.stderr):
        raise RuntimeError(f"the Wine launcher failed: {completed.stderr.decode()}")
    return Run(completed)


@pytest.fixture
def tolvar():
    return run_tolvar


@pytest.fixture(scope="session", autouse=True)
def wine_prefix():
    """Under Wine, creates the prefix before the first test (it takes a while and talks on
    standard error) and stops its wineserver after the last."""
    if not ON_WINE:
        yield None
        return
    wine.prepare()
    yield wine.prefix()
    wine.shut_down()


class Scripted:
    """tests/support/scripted_server.py running one scenario, stopped by its PID."""

    def __init__(self, d, scenario):
        d.mkdir(parents=True, exist_ok=True)
        path = d / "scenario.json"
        path.write_text(json.dumps(scenario))
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SUPPORT / "scripted_server.py"), "--dir", str(d),
             "--scenario", str(path)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        info = json.loads(self.proc.stdout.readline())
        self.port, self.host_pub = info["port"], info["host_pub"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def scripted(tmp_path):
    """Starts scripted servers by name and scenario; all are stopped when the test ends."""
    started = []

    def start(name, scenario):
        s = Scripted(tmp_path / name, scenario)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
