# SPDX-License-Identifier: Apache-2.0
"""Servers reached through jump hosts (`jump = "NAME"`), against real OpenSSH servers on
127.0.0.1. The jump hosts log at DEBUG1 after login, so their logs show every forwarded
connection ("server_request_direct_tcpip ... target 127.0.0.1 port N") and every login."""
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import sshd  # noqa: E402
from conftest import skip_on_wine, tolvar_command  # noqa: E402
from test_execute import failure  # noqa: E402

END = "\n✅ All actions completed successfully!\n"
# Post-login log level; sshd takes the first LogLevel line, so it goes in a Match block.
DEBUG_AFTER_LOGIN = ["Match all", "  LogLevel DEBUG1"]


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """Three jump hosts, one that refuses forwarding, and the target; one home trusting all."""
    base = tmp_path_factory.mktemp("jump")
    configs = {"b1": DEBUG_AFTER_LOGIN, "b2": DEBUG_AFTER_LOGIN, "b3": DEBUG_AFTER_LOGIN,
               "nofwd": ["AllowTcpForwarding no"], "web": []}
    started = {}
    try:
        for name, extra in configs.items():
            started[name] = sshd.start(str(base / name), extra_config=extra)
        home = base / "home"
        (home / ".ssh").mkdir(parents=True)
        (home / ".ssh" / "known_hosts").write_text(
            "".join(open(info["known_hosts"]).read() for info in started.values()))
        yield started, str(home)
    finally:
        for name in started:
            sshd.stop(str(base / name))


def block(name, info, jump=None, port=None):
    lines = [f'server "{name}" {{', '  host = "127.0.0.1"', f"  port = {port or info['port']}",
             f'  user = "{info["user"]}"', f'  key_file = "{info["client_key"]}"']
    if jump:
        lines.append(f'  jump = "{jump}"')
    return "\n".join(lines) + "\n}\n"


def action(name, command, servers, parallel=False):
    names = ", ".join(f'"{s}"' for s in servers)
    return (f'action "{name}" {{\n  command = "{command}"\n  servers = [{names}]\n'
            f'  parallel = {"true" if parallel else "false"}\n}}\n')


class Logs:
    """What each server logged from now on."""

    def __init__(self, started):
        self.started = started
        self.offsets = {n: os.path.getsize(i["log"]) for n, i in started.items()}

    def since(self, name):
        with open(self.started[name]["log"], "rb") as f:
            f.seek(self.offsets[name])
            return f.read().decode(errors="replace")

    def logins(self, name):
        return self.since(name).count("Accepted publickey for ")

    def forwards(self, name, port):
        return self.since(name).count(f"server_request_direct_tcpip: originator 127.0.0.1 port 0, "
                                      f"target 127.0.0.1 port {port}\r\n")


def run(tmp_path, tolvar, home, text, *flags):
    path = tmp_path / "jump.hcl"
    path.write_text(text)
    return tolvar(["execute", *flags, str(path)], cwd=str(tmp_path), env={"HOME": home})


def connecting(name, info, via=None, port=None):
    route = f" via {via}" if via else ""
    return f"  🔗 Connecting to {name} ({info['user']}@127.0.0.1:{port or info['port']}{route})...\n"


# One hop, and three: the target is reached only through the chain (each jump host logs the
# forward to the next, and one login), is checked against its own known_hosts line and logs in
# with its own key. The connecting line names the nearest jump host.
@pytest.mark.parametrize("chain", [["b1"], ["b3", "b2", "b1"]], ids=["one-hop", "three-hops"])
def test_reaches_the_target_through_the_chain(servers, tmp_path, tolvar, chain):
    started, home = servers
    web = started["web"]
    text = block("web", web, jump=chain[0])
    for hop, outer in zip(chain, chain[1:] + [None]):
        text += block(hop, started[hop], jump=outer)
    logs = Logs(started)
    r = run(tmp_path, tolvar, home, text + action("hop", "echo through", ["web"]))
    assert r.stdout == ("🚀 Starting execution of 1 actions...\n\n⚡ Executing action: hop\n"
                        "🌐 Target servers: 1\n" + connecting("web", web, chain[0]) +
                        "  ✅ Success on web\n  📄 Output:\n    through\n\n" + END)
    assert (r.stderr, r.code) == ("", 0)
    next_ports = [web["port"]] + [started[h]["port"] for h in chain[:-1]]
    for hop, port in zip(chain, next_ports):
        assert (logs.logins(hop), logs.forwards(hop, port)) == (1, 1), hop
    assert logs.logins("web") == 1


# Every target behind a jump host shares one login on it per action, in a parallel action as
# in a sequential one; the next action logs in afresh.
def test_one_login_per_jump_host_and_action(servers, tmp_path, tolvar):
    started, home = servers
    web, b1 = started["web"], started["b1"]
    names = [f"w{i}" for i in range(1, 6)]
    text = "".join(block(n, web, jump="b1") for n in names) + block("b1", b1)
    logs = Logs(started)
    r = run(tmp_path, tolvar, home, text + action("all", "echo ok", names, parallel=True) +
            action("two", "echo ok", names[:2]))
    assert r.stdout.count("✅ Success on") == 7, r.stdout
    assert sorted(r.stdout.splitlines(keepends=True)[4:9]) == sorted(
        connecting(n, web, "b1") for n in names)
    assert (r.stderr, r.code) == ("", 0)
    assert (logs.logins("b1"), logs.forwards("b1", web["port"])) == (2, 7)
    assert logs.logins("web") == 7


def _listener():
    """A TCP socket that accepts connections (into its backlog) and never says a word."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


# A jump host that cannot be used fails every server behind it with the cause, naming the hop,
# and is tried once per action. --timeout bounds each hop's handshake afresh.
@pytest.mark.parametrize("case", ["unknown-key", "no-forwarding", "unreachable", "silent-hop",
                                  "silent-target", "forward-unanswered"])
def test_jump_host_failures(servers, scripted, tmp_path, tolvar, case):
    started, home = servers
    web, user = started["web"], started["web"]["user"]
    silent = _listener()
    closed = _listener()
    closed_port = closed.getsockname()[1]
    closed.close()
    hop, hop_port, target_port = "b1", started["b1"]["port"], web["port"]
    hop_info = started["b1"]
    if case == "unknown-key":
        home = str(tmp_path / "stranger")
        os.makedirs(f"{home}/.ssh")
        with open(f"{home}/.ssh/known_hosts", "w") as f:
            f.write(open(web["known_hosts"]).read())
    elif case == "no-forwarding":
        hop, hop_info = "nofwd", started["nofwd"]
        hop_port = hop_info["port"]
    elif case == "unreachable":
        hop_port = closed_port
    elif case == "silent-hop":
        hop_port = silent.getsockname()[1]
    elif case == "silent-target":
        target_port = silent.getsockname()[1]
    else:
        stalling = scripted("stalling", {"auth_methods": [], "stall_forward": True})
        hop_port = stalling.port
        home = str(tmp_path / "with-scripted")
        os.makedirs(f"{home}/.ssh")
        with open(f"{home}/.ssh/known_hosts", "w") as f:
            f.write(open(web["known_hosts"]).read() + f"[127.0.0.1]:{hop_port} {stalling.host_pub}\n")
    hop_block = block(hop, hop_info, port=hop_port)
    text = block("w1", web, jump=hop, port=target_port) + block("w2", web, jump=hop,
                                                                  port=target_port)
    logs = Logs(started)
    try:
        r = run(tmp_path, tolvar, home, text + hop_block + action("x", "echo ran", ["w1", "w2"]),
                "-t", "2")
    finally:
        silent.close()
    where = f"failed to connect to {user}@127.0.0.1:{target_port}: "
    hop_where = f"jump host {hop}: failed to connect to {user}@127.0.0.1:{hop_port}: "
    cause = {
        "unknown-key": hop_where + f"ssh: handshake failed: host key of [127.0.0.1]:{hop_port} "
                                   "is unknown: ",
        "no-forwarding": f"jump host nofwd could not forward to 127.0.0.1:{target_port}: ssh: "
                         "rejected: administratively prohibited (open failed)",
        "unreachable": hop_where + f"dial tcp 127.0.0.1:{hop_port}: connect: connection refused",
        "silent-hop": hop_where + "ssh: handshake failed: ssh: the server sent no identification "
                                  "and key exchange within 2 s",
        "silent-target": "ssh: handshake failed: ssh: the server sent no identification and key "
                         "exchange within 2 s",
        "forward-unanswered": f"jump host b1 could not forward to 127.0.0.1:{target_port}: ssh: no "
                              "answer to the forwarding request within 2 seconds",
    }[case]
    lines = r.stdout.splitlines(keepends=True)
    assert lines[:4] == ["🚀 Starting execution of 1 actions...\n", "\n",
                         "⚡ Executing action: x\n", "🌐 Target servers: 2\n"]
    for name, connect_line, failed in zip(["w1", "w2"], lines[4::2], lines[5::2]):
        assert connect_line == connecting(name, web, hop, target_port)
        assert failed.startswith(f"  ❌ Failed to connect to {name}: {where}{cause}"), failed
    assert len(lines) == 8
    assert (r.stderr, r.code) == (failure("2 of 2 server runs failed"), 1)
    if case == "unknown-key":
        assert logs.since("b1").count("Connection from 127.0.0.1") == 1
        assert logs.logins("b1") == 0
    if case == "no-forwarding":
        assert logs.logins("nofwd") == 1
    if case == "silent-target":
        assert logs.logins("b1") == 1


@pytest.mark.parametrize("jumps, message", [
    ({"web": "nowhere"}, "jump host nowhere of server web is not a defined server"),
    ({"web": "b1", "b1": "b2", "b2": "web"}, "jump hosts form a loop: web -> b1 -> b2 -> web"),
    ({"b1": "b1"}, "jump hosts form a loop: b1 -> b1"),
], ids=["unknown", "loop", "self"])
def test_validate_refuses_unknown_jumps_and_loops(servers, tmp_path, tolvar, jumps, message):
    started, _ = servers
    text = "".join(block(n, started[n], jump=jumps.get(n)) for n in ["web", "b1", "b2"])
    (tmp_path / "c.hcl").write_text(text)
    r = tolvar(["validate", "c.hcl"], cwd=str(tmp_path))
    assert r.code == 1
    assert r.stderr.startswith(
        f"Error: validation failed: configuration validation failed: {message}\n")


# `list` shows a server the same with a jump as without.
def test_list_leaves_the_jump_out(servers, tmp_path, tolvar):
    started, _ = servers
    web = started["web"]
    (tmp_path / "c.hcl").write_text(block("web", web, jump="b1") + block("b1", started["b1"]))
    r = tolvar(["list", "c.hcl"], cwd=str(tmp_path))
    assert r.stdout == (f"🌐 Servers:\n  - web ({web['user']}@127.0.0.1:{web['port']})\n"
                        f"  - b1 ({web['user']}@127.0.0.1:{started['b1']['port']})\n\n⚡ Actions:\n")


# Ctrl-C behind a jump host, while commands run or while the jump host, silent, is still being
# connected and the servers wait for it: each is reported interrupted where it was, and the
# program ends at once, its jump host's connection and thread with it.
@skip_on_wine("POSIX signals; a signal to wine64 does not reach the Windows program as Ctrl-C")
@pytest.mark.parametrize("where", ["running", "connecting"])
def test_interrupt_behind_a_jump_host(servers, tmp_path, where):
    started, home = servers
    web = started["web"]
    marks = tmp_path / "marks"
    marks.mkdir()
    silent = _listener()
    command = f"echo $$ > {marks}/$$.pid; exec sleep 30"
    hop_port = started["b1"]["port"] if where == "running" else silent.getsockname()[1]
    text = (block("w1", web, jump="b1") + block("w2", web, jump="b1") +
            block("b1", started["b1"], port=hop_port) +
            action("x", command, ["w1", "w2"], parallel=True))
    (tmp_path / "c.hcl").write_text(text)
    argv, env = tolvar_command(["execute", str(tmp_path / "c.hcl")], env={"HOME": home})
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        if where == "running":
            deadline = time.monotonic() + 60
            while len(list(marks.glob("*.pid"))) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
        else:
            time.sleep(1)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        silent.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid_file in marks.glob("*.pid"):
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    out = out.decode()
    preposition = "on" if where == "running" else "to"
    assert proc.returncode == 130
    assert sorted(out[out.index("⛔"):].splitlines()) == [
        f"⛔ Interrupted while {where} {preposition} w1",
        f"⛔ Interrupted while {where} {preposition} w2"]
    assert err.decode().startswith("Error: interrupted by SIGINT")


def _descendants(pid):
    """The processes under `pid`, found by their parent in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except (OSError, ValueError):
            continue
        if entry.isdigit():
            # The command name may hold blanks; the parent follows the state after it.
            children.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(entry))
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


# A jump host that dies while the servers behind it run their commands: each of them says that
# its connection was lost with the jump host's, naming it.
@skip_on_wine("the jump host is killed by its POSIX process ids")
def test_jump_host_dies_during_the_command(servers, tmp_path):
    started, home = servers
    web = started["web"]
    hb = sshd.start(str(tmp_path / "hb"))
    marks = tmp_path / "marks"
    marks.mkdir()
    trusting = tmp_path / "home"
    (trusting / ".ssh").mkdir(parents=True)
    (trusting / ".ssh" / "known_hosts").write_text(
        open(f"{home}/.ssh/known_hosts").read() + open(hb["known_hosts"]).read())
    text = (block("w1", web, jump="hb") + block("w2", web, jump="hb") + block("hb", hb) +
            action("x", f"echo $$ > {marks}/$$.pid; exec sleep 30", ["w1", "w2"],
                   parallel=True))
    (tmp_path / "c.hcl").write_text(text)
    argv, env = tolvar_command(["execute", str(tmp_path / "c.hcl")], env={"HOME": str(trusting)})
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while len(list(marks.glob("*.pid"))) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in [hb["pid"]] + _descendants(hb["pid"]):
            os.kill(pid, signal.SIGKILL)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        sshd.stop(hb)
        for pid_file in marks.glob("*.pid"):
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    lost = ("command execution failed: ssh: connection lost during the command: jump host hb "
            "closed the connection, stderr: ")
    out = out.decode()
    assert sorted(out[out.index("❌"):].splitlines()) == [
        f"❌ failed to execute action on {n}: {lost}" for n in ("w1", "w2")]
    first = out[out.index("❌ ") + 2:].split("\n")[0]
    assert err.decode() == failure(f"failed to execute action x: {first}")
    assert proc.returncode == 1
