# SPDX-License-Identifier: Apache-2.0
"""How `tolvar execute` ends when the operator stops it or its standard output goes away, and
what the process gives away while it runs; against a real OpenSSH server on 127.0.0.1."""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import skip_on_wine, tolvar_command, tolvar_path

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import sshd  # noqa: E402

NOTE = "remote commands may still be running: without a terminal, sshd does not stop them"
SERVERS = ["fast1", "fast2", "slow"]  # one listening port each, so a command can tell them apart


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    d = tmp_path_factory.mktemp("sshd")
    more = [_free_port() for _ in SERVERS[1:]]
    info = sshd.start(str(d), extra_config=[f"Port {p}" for p in more])
    try:
        host_pub = open(info["host_pub"]).read().split()
        with open(info["known_hosts"], "a") as f:
            for p in more:
                f.write(f"[127.0.0.1]:{p} {host_pub[0]} {host_pub[1]}\n")
        info["ports"] = dict(zip(SERVERS, [info["port"], *more]))
        yield info
    finally:
        sshd.stop(str(d))


def _hcl(text):
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + out.replace("${", "$${").replace("%{", "%%{") + '"'


class Run:
    """One tolvar run on a configuration written for the shared server; the remote commands
    leave marker files in `marks` as they run."""

    def __init__(self, info, workdir):
        self.info = info
        self.workdir = workdir
        self.marks = workdir / "marks"
        self.marks.mkdir()
        self.proc = None

    def per_server(self, commands):
        """One shell command that runs commands[name] on the server called name."""
        cases = "".join(f"{self.info['ports'][n]}) {c};; " for n, c in commands.items())
        return f"case ${{SSH_CONNECTION##* }} in {cases}esac"

    def mark(self, name):
        return f"touch {self.marks}/{name}"

    def slow(self, name):
        """Says it started, then runs for half a minute unless stopped by its PID."""
        return f"echo $$ > {self.marks}/{name}.pid; {self.mark(name)}; exec sleep 30"

    def start(self, actions, flags=(), stdout=subprocess.PIPE):
        """Starts tolvar on `actions`: (name, command, server names, parallel) each."""
        blocks = []
        for name, port in self.info["ports"].items():
            blocks.append(f'server "{name}" {{\n  host = "127.0.0.1"\n  port = {port}\n'
                          f'  user = {_hcl(self.info["user"])}\n'
                          f'  key_file = {_hcl(self.info["client_key"])}\n}}\n')
        for name, command, servers, parallel in actions:
            blocks.append(f'action "{name}" {{\n  command = {_hcl(command)}\n'
                          f'  servers = [{", ".join(_hcl(s) for s in servers)}]\n'
                          f'  parallel = {"true" if parallel else "false"}\n}}\n')
        path = self.workdir / "tolvar.hcl"
        path.write_text("\n".join(blocks))
        argv, env = tolvar_command(["execute", *flags, str(path)], {"HOME": self.info["home"]})
        self.proc = subprocess.Popen(argv, cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=subprocess.PIPE)
        return self

    def wait_for(self, *marks, timeout=20):
        deadline = time.monotonic() + timeout
        while not all((self.marks / m).exists() for m in marks):
            assert time.monotonic() < deadline, f"never ran: {marks}"
            assert self.proc.poll() is None, "tolvar ended early"
            time.sleep(0.05)

    def finish(self, timeout=15):
        out, err = self.proc.communicate(timeout=timeout)
        return (out or b"").decode(), err.decode(), self.proc.returncode

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # Without a terminal the remote commands outlive the connection; end them here.
        for pid_file in self.marks.glob("*.pid"):
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass


@pytest.fixture
def run(server, tmp_path):
    r = Run(server, tmp_path)
    yield r
    r.close()


def connecting(info, name):
    return f"  🔗 Connecting to {name} ({info['user']}@127.0.0.1:{info['ports'][name]})...\n"


# Ctrl-C or SIGTERM in a parallel action in which two servers have finished and one still runs:
# the finished ones are reported as usual, the one still running gets a line, no further action
# starts, and the run ends with the note and 128 + the signal.
@skip_on_wine("POSIX signals; a signal to wine64 does not reach the Windows program as Ctrl-C")
@pytest.mark.parametrize("sig,code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_interrupted_parallel_action(run, sig, code):
    command = run.per_server({"fast1": run.mark("fast1") + "; echo one",
                              "fast2": run.mark("fast2") + "; echo two",
                              "slow": run.slow("slow")})
    run.start([("all", command, SERVERS, True), ("later", run.mark("later"), ["fast1"], False)])
    run.wait_for("fast1", "fast2", "slow")
    time.sleep(2)  # for the two finished commands' results to come back
    run.proc.send_signal(sig)
    out, err, status = run.finish()
    name = signal.Signals(sig).name
    head = "".join(connecting(run.info, n) for n in SERVERS)
    assert sorted(out[out.index("  🔗"):].splitlines(keepends=True)[:3]) == sorted(
        head.splitlines(keepends=True))
    results = out[out.index("✅"):]
    assert results in ("✅ Success on fast1\n    one\n\n✅ Success on fast2\n    two\n\n"
                       "⛔ Interrupted while running on slow\n",
                       "✅ Success on fast2\n    two\n\n✅ Success on fast1\n    one\n\n"
                       "⛔ Interrupted while running on slow\n")
    assert (err, status) == (f"Error: interrupted by {name}; {NOTE}\n", code)
    assert not (run.marks / "later").exists()


# In a sequential action the server in progress gets a line, and so does each one not started.
@skip_on_wine("POSIX signals; a signal to wine64 does not reach the Windows program as Ctrl-C")
def test_interrupted_sequential_action(run):
    command = run.per_server({"fast1": "echo one", "slow": run.slow("slow")})
    run.start([("each", command, ["fast1", "slow", "fast2"], False)])
    run.wait_for("slow")
    run.proc.send_signal(signal.SIGINT)
    out, err, status = run.finish()
    assert out.endswith(connecting(run.info, "fast1") + "  ✅ Success on fast1\n  📄 Output:\n"
                        "    one\n\n" + connecting(run.info, "slow") +
                        "  ⛔ Interrupted while running on slow\n  ⛔ Not started on fast2\n")
    assert (err, status) == (f"Error: interrupted by SIGINT; {NOTE}\n", 130)


# `tolvar execute ... | head -c 20`: once standard output is gone no further server or action
# starts, and the run ends with status 1 and one line on standard error.
def test_closed_standard_output_stops_the_run(run):
    reader, writer = os.pipe()
    try:
        first = f"{run.mark('first')}; sleep 1"  # time to close the pipe while it runs
        run.start([("each", run.per_server({"fast1": first, "fast2": run.mark("second")}),
                    ["fast1", "fast2"], False),
                   ("later", run.mark("later"), ["fast1"], True)], stdout=writer)
        os.close(writer)
        writer = None
        assert len(os.read(reader, 20)) == 20
        run.wait_for("first")
        os.close(reader)
        reader = None
        out, err, status = run.finish()
    finally:
        for fd in (reader, writer):
            if fd is not None:
                os.close(fd)
    assert sorted(p.name for p in run.marks.iterdir()) == ["first"]
    assert (err, status) == ("Error: failed to write to standard output: broken pipe\n", 1)


@pytest.fixture
def readable_dir():
    """A directory that nobody can read too (pytest's own are private to their user)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="tolvar-run-control-"))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d)


def _copy_for_other_user(binary, d):
    """A copy of `binary` in `d`, since the other user may not be able to enter the folder the
    build lives in (a checkout inside a private folder)."""
    copy = d / pathlib.Path(binary).name
    shutil.copy(binary, copy)
    copy.chmod(0o755)
    return str(copy)


def _start_as_other_user(args, cwd):
    """Starts `args` as nobody when we are root, so that /proc shows whose the process is;
    otherwise as ourselves."""
    def become():
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
    return subprocess.Popen(args, cwd=cwd, preexec_fn=become, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={"PATH": "/usr/bin:/bin", "HOME": cwd})


def _dumpable(pid):
    """A process that is not dumpable has its /proc files owned by root, whoever runs it."""
    uid = int(next(line for line in open(f"/proc/{pid}/status") if line.startswith("Uid:"))
              .split()[1])
    assert uid != 0, "the check needs a process that does not run as root"
    return os.stat(f"/proc/{pid}/environ").st_uid == uid


# While it runs, the process that holds keys and passwords can be read by no other process of
# its user, and can leave no core file.
@skip_on_wine("dumpability and core limits are Linux process settings; Windows has neither")
def test_process_is_not_dumpable_and_leaves_no_core(readable_dir):
    d = readable_dir
    with socket.socket() as silent:  # accepts connections and never says anything
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        silent.settimeout(20)
        config = d / "tolvar.hcl"
        config.write_text(f'server "s" {{\n  host = "127.0.0.1"\n  port = {silent.getsockname()[1]}'
                          '\n  user = "u"\n  password = "p"\n}\n'
                          'action "a" {\n  command = "true"\n}\n')
        config.chmod(0o644)
        tolvar = _start_as_other_user([_copy_for_other_user(tolvar_path(), d), "execute",
                                       str(config)], str(d))
        try:
            connection, _ = silent.accept()  # tolvar has started and waits for the greeting
            with connection:
                limits = open(f"/proc/{tolvar.pid}/limits").read()
                core = next(line for line in limits.splitlines()
                            if line.startswith("Max core file size"))
                assert core.split()[4:6] == ["0", "0"]
                assert not _dumpable(tolvar.pid)
        finally:
            tolvar.kill()
            tolvar.wait()
    # The check tells the two apart: an ordinary process is dumpable.
    with _start_as_other_user(["sleep", "30"], str(d)) as other:
        try:
            assert _dumpable(other.pid)
        finally:
            other.kill()
