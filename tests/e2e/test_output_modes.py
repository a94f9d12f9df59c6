# SPDX-License-Identifier: Apache-2.0
"""`tolvar execute -o lines|json`, --color and --failed-file against a real OpenSSH server on
127.0.0.1 listening on two ports, so that a command can tell its two servers apart."""
import json
import os
import pathlib
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import sshd  # noqa: E402
from conftest import skip_on_wine, tolvar_command  # noqa: E402
from test_execute import Setup, _free_port, action_block  # noqa: E402

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    d = tmp_path_factory.mktemp("sshd")
    second = _free_port()
    info = sshd.start(str(d), extra_config=[f"Port {second}"])
    try:
        host_pub = open(info["host_pub"]).read().split()
        with open(info["known_hosts"], "a") as f:
            f.write(f"[127.0.0.1]:{second} {host_pub[0]} {host_pub[1]}\n")
        info["second_port"] = second
        yield info
    finally:
        sshd.stop(str(d))


@pytest.fixture
def setup(server, tmp_path, tolvar):
    return Setup(server, tmp_path, tolvar)


def two_servers(s, down=False):
    """Servers a and b, on the two ports; with `down`, also c, on which connecting is refused."""
    text = s.server_block("a") + s.server_block("b", port=s.info["second_port"])
    return text + (s.server_block("c", down=True) if down else "")


def per_server(s, a, b):
    """One shell command that runs `a` on server a and `b` on server b."""
    return f"case ${{SSH_CONNECTION##* }} in {s.info['port']}) {a};; *) {b};; esac"


# Two servers printing long lines at once: every line arrives whole, behind its own server's
# name, and in the order its server printed it.
def test_lines_are_never_torn(setup):
    s = setup
    loop = "i=0; while [ $i -lt 3000 ]; do i=$((i+1)); printf '%s-%0300d\\n' {} $i; done"
    r = s.run(two_servers(s) + action_block(
        "flood", command=per_server(s, loop.format("A"), loop.format("B")), parallel=True),
        "-o", "lines")
    assert r.code == 0, r.stderr
    seen = {"a": [], "b": []}
    for line in r.stdout.splitlines():
        m = re.fullmatch(r"(a|b): ([AB])-(\d{300})", line)
        assert m, line[:80]
        assert m.group(2) == m.group(1).upper()
        seen[m.group(1)].append(int(m.group(3)))
    assert seen == {"a": list(range(1, 3001)), "b": list(range(1, 3001))}
    assert r.stderr == "⚡ Executing action: flood\n✅ All actions completed successfully!\n"


# Remote standard error goes to local standard error, a last line without a line feed gets
# one, a failed command's output is shown, and tolvar's own messages stay off standard output.
def test_lines_streams_and_failures(setup):
    s = setup
    command = per_server(s, "echo out; echo err >&2; printf last", "echo bad; echo why >&2; exit 3")
    r = s.run(two_servers(s, down=True) + action_block("mixed", command=command), "-o", "lines")
    assert r.stdout == "a: out\na: last\nb: bad\n"
    assert r.stderr.startswith(
        "⚡ Executing action: mixed\n"
        "a: err\n"
        "b: why\n"
        "❌ failed to execute action on b: command execution failed: Process exited with status 3\n"
        f"❌ failed to connect to c: {s.refused()}\n"
        "Error: 2 of 3 server runs failed\n")
    assert r.code == 1


def records(stdout):
    lines = stdout.splitlines()
    assert stdout.endswith("\n")
    return [json.loads(line) for line in lines]


# Every record parses; a result has every field, output that is not UTF-8 comes in base64, and
# each kind of end has its status.
def test_json_records(setup):
    s = setup
    command = per_server(s, "echo out; echo err >&2", "printf 'x\\377'; kill -TERM $$")
    r = s.run(two_servers(s, down=True) + action_block("probe", command=command,
                                                        parallel=True), "-o", "json")
    got = records(r.stdout)
    assert got[0]["type"] == "run" and TIME.match(got[0]["started_at"])
    assert got[0]["config"].endswith("tolvar.hcl") and got[0]["version"]
    results = {rec["server"]: rec for rec in got[1:-1]}
    assert [rec["type"] for rec in got[1:-1]] == ["result"] * 3
    fields = {"type", "action", "server", "host", "port", "user", "via", "status", "exit_status",
              "signal", "error", "stderr", "started_at", "ended_at", "duration_ms"}
    a, b, c = results["a"], results["b"], results["c"]
    assert set(a) == fields | {"stdout"} and set(b) == fields | {"stdout_base64"}
    assert (a["action"], a["host"], a["port"], a["user"], a["via"]) == (
        "probe", "127.0.0.1", s.info["port"], s.info["user"], [])
    assert (a["status"], a["exit_status"], a["signal"], a["error"], a["stdout"], a["stderr"]) == (
        "ok", 0, None, None, "out\n", "err\n")
    assert (b["status"], b["exit_status"], b["signal"], b["stdout_base64"]) == (
        "failed", None, "TERM", "eP8=")
    assert b["error"] == ("failed to execute action on b: command execution failed: "
                          "Process exited with status 143 from signal TERM")
    assert (c["status"], c["exit_status"], c["error"]) == (
        "unreachable", None, f"failed to connect to c: {s.refused()}")
    for rec in (a, b, c):
        assert TIME.match(rec["started_at"]) and TIME.match(rec["ended_at"])
        assert isinstance(rec["duration_ms"], int) and rec["duration_ms"] >= 0
    assert got[-1] == {"type": "summary", "ok": 1, "failed": 1, "unreachable": 1, "timeout": 0,
                       "interrupted": 0, "not_started": 0, "exit_status": 1}
    assert r.code == 1


# A connect that runs out of time is a "timeout": a listener that never answers the handshake.
def test_json_timeout(setup):
    s = setup
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        r = s.run(s.server_block("slow", port=port) + action_block("x", command="true"),
                  "-o", "json", "-t", "1")
    result = records(r.stdout)[1]
    assert result["status"] == "timeout", result
    assert "within 1 s" in result["error"]


# Ctrl-C still writes a result for the server cut off and for the one not started, and the
# summary with the run's exit status.
@skip_on_wine("POSIX signals; a signal to wine64 does not reach the Windows program as Ctrl-C")
def test_json_interrupted(setup, tmp_path):
    s = setup
    mark = tmp_path / "started"
    path = tmp_path / "tolvar.hcl"
    path.write_text(two_servers(s) + action_block(
        "slow", command=f"touch {mark}; exec sleep 30", servers=["a", "b"]))
    argv, env = tolvar_command(["execute", "-o", "json", str(path)], {"HOME": s.info["home"]})
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not mark.exists():
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=15)
    got = records(out.decode())
    assert [(r.get("server"), r.get("status")) for r in got[1:-1]] == [
        ("a", "interrupted"), ("b", "not_started")]
    assert got[-1]["interrupted"] == 1 and got[-1]["not_started"] == 1
    assert got[-1]["exit_status"] == 130 and proc.returncode == 130


# The servers that did not succeed on every action that targeted them, in file order, round trip
# through --limit @FILE; a run with no failure leaves the file empty.
def test_failed_file(setup, tmp_path):
    s = setup
    failed = tmp_path / "failed.txt"
    failed.write_text("stale\n")
    text = (s.server_block("c", down=True) + two_servers(s) +
            action_block("one", command=per_server(s, "true", "exit 1")) +
            action_block("two", command="true", servers=["a"]))
    r = s.run(text, "--failed-file", str(failed))
    assert r.code == 1
    assert failed.read_text() == "c\nb\n"
    # The list is what --limit @FILE reads: the re-run visits only those servers.
    r = s.run(text, "-o", "json", "--limit", f"@{failed}")
    assert [(rec["action"], rec["server"]) for rec in records(r.stdout)[1:-1]] == [
        ("one", "c"), ("one", "b")]
    r = s.run(two_servers(s) + action_block("ok", command="true"), "--failed-file", str(failed))
    assert r.code == 0
    assert failed.read_text() == ""
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("failed")) == [
        "failed.txt"]


def run_at_terminal(s, text, flags, env=None):
    """Runs tolvar with its standard output and error at one pseudo-terminal; what it wrote."""
    path = s.workdir / "tolvar.hcl"
    path.write_text(text)
    argv, full_env = tolvar_command(["execute", *flags, str(path)],
                                    {"HOME": s.info["home"], "TERM": "xterm", **(env or {})})
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        assert ready, "no output"
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    proc.wait(timeout=10)
    os.close(master)
    return b"".join(chunks).decode().replace("\r\n", "\n")


# At a terminal names are padded and coloured, unless NO_COLOR or --color never says no; in a
# pipe the prefix is exactly "NAME: ", and --color always colours it even there.
@skip_on_wine("a pseudo-terminal is no Windows console")
def test_lines_at_a_terminal_and_color(setup):
    s = setup
    text = (s.server_block("a") + s.server_block("long-name", port=s.info["second_port"]) +
            action_block("hi", command="echo hi", servers=["a", "long-name"]))
    shown = run_at_terminal(s, text, ["-o", "lines"])
    assert "\x1b[36ma\x1b[0m        : hi\n" in shown
    assert "a        : hi\n" in run_at_terminal(s, text, ["-o", "lines"], {"NO_COLOR": "1"})
    assert "a        : hi\n" in run_at_terminal(s, text, ["-o", "lines", "--color", "never"])
    assert s.run(text, "-o", "lines").stdout == "a: hi\nlong-name: hi\n"
    assert s.run(text, "-o", "lines", "--color", "always").stdout == (
        "\x1b[36ma\x1b[0m: hi\n\x1b[36mlong-name\x1b[0m: hi\n")


def test_invalid_choices(setup):
    s = setup
    r = s.run(two_servers(s) + action_block("x", command="true"), "-o", "yaml")
    assert r.code == 1
    assert r.stderr.startswith('Error: invalid argument "yaml" for "-o, --output" flag: must be '
                               "one of: text, lines, grouped, json\n")
    r = s.run(two_servers(s) + action_block("x", command="true"), "--color", "sometimes")
    assert r.stderr.startswith('Error: invalid argument "sometimes" for "--color" flag: must be '
                               "one of: auto, always, never\n")
