"""Shared fixtures: the built tolvar binary and a way to run it as a user would."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def tolvar_path():
    path = os.environ.get("TOLVAR_BIN") or str(ROOT / "build" / "tolvar")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"tolvar binary not found at {path}; build it or set TOLVAR_BIN")
    return path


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
