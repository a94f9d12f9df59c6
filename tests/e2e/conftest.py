"""Shared fixtures: the built tolvar binary and a way to run it as a user would."""
import json
import os
import pathlib
import signal
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = ROOT / "tests" / "support"


def tolvar_path():
    path = os.environ.get("TOLVAR_BIN") or str(ROOT / "build" / "tolvar")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"tolvar binary not found at {path}; build it or set TOLVAR_BIN")
    return path

# The usage block printed with every failure of `execute`.
EXECUTE_USAGE = """Usage:
  tolvar execute [config-file] [flags]

Flags:
  -h, --help          help for execute
  -p, --parallel      Execute actions in parallel
  -t, --timeout int   SSH connection timeout in seconds (default 30)
"""


class Run:
    def __init__(self, completed):
        self.stdout = completed.stdout.decode("utf-8", "surrogateescape")
        self.stderr = completed.stderr.decode("utf-8", "surrogateescape")
        self.code = completed.returncode


def run_tolvar(args, cwd=None, env=None, timeout=120):
    """Runs tolvar with `args` (str or bytes each) and returns its stdout, stderr and status."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    full_env.update(env or {})
    completed = subprocess.run(
        [tolvar_path(), *args], cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return Run(completed)


@pytest.fixture
def tolvar():
    return run_tolvar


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
