# SPDX-License-Identifier: Apache-2.0
"""Credentials beyond a plain key file: the SSH agent (`agent = true`) and passphrase-protected
key files unlocked at the terminal, against a real sshd and a real ssh-agent."""
import fcntl
import os
import pathlib
import pty
import select
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import sshd  # noqa: E402
from conftest import ON_WINE, EXECUTE_USAGE, skip_on_wine, tolvar_command  # noqa: E402
from test_cli import failure as cli_failure, usage  # noqa: E402

END = "\n✅ All actions completed successfully!\n"
START = "🚀 Starting execution of 1 actions...\n\n⚡ Executing action: x\n"


def failure(message):
    return cli_failure(message, EXECUTE_USAGE)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One sshd that takes passwords (and refuses every one) besides keys."""
    d = tmp_path_factory.mktemp("sshd")
    info = sshd.start(str(d), password_auth=True)
    try:
        yield info
    finally:
        sshd.stop(str(d))


def keygen(path, kind="ed25519", passphrase="", pem=False):
    subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-C", "test",
                    *(["-m", "PEM"] if pem else []), "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL)
    return str(path)


def authorize(info, key):
    with open(os.path.join(info["dir"], "authorized_keys"), "a") as f:
        f.write(open(key + ".pub").read())


def fingerprint(key):
    return subprocess.run(["ssh-keygen", "-lf", key + ".pub"], check=True, capture_output=True,
                          text=True).stdout.split()[1]


class Agent:
    """A real ssh-agent on its own socket, stopped by its PID."""

    def __init__(self, d):
        self.socket = str(d / "agent.sock")
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", self.socket],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            assert time.monotonic() < deadline, "ssh-agent did not start"
            time.sleep(0.02)

    def add(self, *keys):
        for key in keys:
            subprocess.run(["ssh-add", "-q", key], check=True, capture_output=True,
                           env={"SSH_AUTH_SOCK": self.socket}, stdin=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def agent(tmp_path):
    a = Agent(tmp_path)
    yield a
    a.stop()


def server_block(info, name, key_file=None, password=None, agent=None):
    """A server block for `info`'s sshd; each credential given is set (`agent` as HCL text)."""
    given = {"key_file": key_file and f'"{key_file}"', "password": password and f'"{password}"',
             "agent": agent}
    return (f'server "{name}" {{\n  host = "127.0.0.1"\n  port = {info["port"]}\n'
            f'  user = "{info["user"]}"\n' +
            "".join(f"  {k} = {v}\n" for k, v in given.items() if v is not None) + "}\n")


ACTION = 'action "x" {\n  command = "echo ok"\n}\n'


def connecting(info, name):
    return f"  🔗 Connecting to {name} ({info['user']}@127.0.0.1:{info['port']})...\n"


def succeeded(info, *names):
    return "".join(connecting(info, n) + f"  ✅ Success on {n}\n  📄 Output:\n    ok\n\n"
                   for n in names)


def not_authenticated(info, name, methods):
    return (connecting(info, name) +
            f"  ❌ Failed to connect to {name}: failed to connect to {info['user']}@127.0.0.1:"
            f"{info['port']}: ssh: handshake failed: ssh: unable to authenticate, attempted "
            f"methods [{methods}], no supported methods remain\n")


def run(info, tmp_path, config, env=None, command="execute"):
    """Runs tolvar without a terminal of its own; the agent only through `env`."""
    (tmp_path / "c.hcl").write_text(config)
    argv, full_env = tolvar_command([command, "c.hcl"], {"HOME": info["home"], **(env or {})})
    done = subprocess.run(argv, cwd=tmp_path, env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, start_new_session=True)
    return done.stdout.decode(), done.stderr.decode(), done.returncode


def log_since(info, offset):
    with open(info["log"]) as f:
        f.seek(offset)
        return f.read()


def auth_events(log):
    """sshd's verdicts, in order, as (outcome, fingerprint or "")."""
    events = []
    for line in log.splitlines():
        words = line.split()
        if line.startswith(("Accepted publickey", "Failed publickey")):
            events.append((words[0], words[-1]))
        elif line.startswith(("Accepted password", "Failed password")):
            events.append((words[0] + " password", ""))
    return events


@skip_on_wine("the agent is not reachable from the Windows build")
@pytest.mark.parametrize("kind", ["ed25519", "ecdsa", "rsa"])
def test_agent_login(server, agent, tmp_path, kind):
    """A server with only `agent = true` logs in with a key that lives only in the agent; the
    agent's other keys are asked about first and refused."""
    good = keygen(tmp_path / "good", kind)
    stranger = keygen(tmp_path / "stranger")
    authorize(server, good)
    agent.add(stranger, good)
    offset = os.path.getsize(server["log"])
    out, err, code = run(server, tmp_path, server_block(server, "web1", agent="true") + ACTION,
                         {"SSH_AUTH_SOCK": agent.socket})
    assert (out, err, code) == (START + "🌐 Target servers: 1\n" + succeeded(server, "web1")
                                + END, "", 0)
    assert auth_events(log_since(server, offset)) == [
        ("Failed", fingerprint(stranger)), ("Accepted", fingerprint(good))]


UNREACHABLE = {
    "unset": (None, "ssh: agent requested but SSH_AUTH_SOCK is not set"),
    "missing": ("{dir}/gone.sock",
                "ssh: cannot reach the agent at {dir}/gone.sock: no such file or directory"),
    "not-a-socket": ("{dir}/c.hcl",
                     "ssh: cannot reach the agent at {dir}/c.hcl: connection refused"),
    "empty": ("{agent}", "ssh: the agent at {agent} holds no keys"),
}


@skip_on_wine("the agent is not reachable from the Windows build")
@pytest.mark.parametrize("sock, cause", UNREACHABLE.values(), ids=UNREACHABLE.keys())
def test_agent_unreachable_or_empty(server, agent, tmp_path, sock, cause):
    """Without a usable agent the server fails with the cause, before any connection is made,
    and the run goes on with the next server."""
    authorize(server, keygen(tmp_path / "key"))
    names = {"dir": tmp_path, "agent": agent.socket}
    env = {} if sock is None else {"SSH_AUTH_SOCK": sock.format(**names)}
    offset = os.path.getsize(server["log"])
    out, err, code = run(server, tmp_path,
                         server_block(server, "web1", agent="true") +
                         server_block(server, "web2", key_file="key") + ACTION, env)
    assert out == (START + "🌐 Target servers: 2\n" + connecting(server, "web1") +
                   f"  ❌ Failed to connect to web1: failed to use the agent: "
                   f"{cause.format(**names)}\n" + succeeded(server, "web2"))
    assert (err, code) == (failure("1 of 2 server runs failed"), 1)
    assert auth_events(log_since(server, offset)) == [("Accepted", fingerprint(
        str(tmp_path / "key")))]


# (password, key file, keys in the agent, methods listed on failure or "" for success, what sshd
# sees); "good" is authorized, "other" and "stranger" are not.
ORDER = {
    "password-then-file-then-agent": (
        "wrong", "stranger", ["good"], "",
        ["Failed password", "Failed stranger", "Accepted good"]),
    "all-refused": (
        "wrong", "stranger", ["other"], "none password publickey agent",
        ["Failed password", "Failed stranger", "Failed other"]),
    "agent-only-refused": (None, None, ["other"], "none agent", ["Failed other"]),
    "key-file-first": (None, "good", ["good"], "", ["Accepted good"]),
}


@skip_on_wine("the agent is not reachable from the Windows build")
@pytest.mark.parametrize("password, key_file, held, methods, seen", ORDER.values(),
                         ids=ORDER.keys())
def test_agent_comes_after_password_and_key_file(server, agent, tmp_path, password, key_file,
                                                 held, methods, seen):
    """The agent's keys are tried after the password and the key file, and are listed as
    "agent" among the attempted methods."""
    keys = {name: keygen(tmp_path / name) for name in ("good", "other", "stranger")}
    authorize(server, keys["good"])
    agent.add(*(keys[k] for k in held))
    offset = os.path.getsize(server["log"])
    out, err, code = run(server, tmp_path,
                         server_block(server, "web1", key_file=key_file, password=password,
                                      agent="true") + ACTION, {"SSH_AUTH_SOCK": agent.socket})
    if methods:
        assert out == START + "🌐 Target servers: 1\n" + not_authenticated(server, "web1", methods)
        assert (err, code) == (failure("1 of 1 server runs failed"), 1)
    else:
        assert (out, err, code) == (START + "🌐 Target servers: 1\n" +
                                    succeeded(server, "web1") + END, "", 0)
    prints = {fingerprint(path): name for name, path in keys.items()}
    assert [f"{outcome} {prints.get(key, key)}".strip()
            for outcome, key in auth_events(log_since(server, offset))] == seen


class Listener:
    """A unix socket that counts the connections made to it, reading each one's first request
    and then closing it."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.count = 0
        self.done = False
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.count += 1
            conn.settimeout(10)
            conn.recv(64)
            conn.close()

    def stop(self):
        self.done = True
        self.thread.join()
        self.sock.close()


@skip_on_wine("the agent is not reachable from the Windows build")
@pytest.mark.parametrize("attribute, contacts", [(None, 0), ("false", 0), ("true", 1)])
def test_agent_contacted_only_when_asked(server, tmp_path, attribute, contacts):
    """SSH_AUTH_SOCK names a socket the test listens on: a server without `agent = true` never
    connects to it, one with it does (and fails, since nothing answers there)."""
    key = keygen(tmp_path / "key")
    authorize(server, key)
    listener = Listener(str(tmp_path / "listen.sock"))
    try:
        out, err, code = run(server, tmp_path,
                             server_block(server, "web1", key_file="key", agent=attribute) +
                             ACTION, {"SSH_AUTH_SOCK": listener.path})
    finally:
        listener.stop()
    assert listener.count == contacts
    if contacts:
        assert out == (START + "🌐 Target servers: 1\n" + connecting(server, "web1") +
                       "  ❌ Failed to connect to web1: failed to use the agent: ssh: the agent "
                       f"at {listener.path} closed the connection\n")
    else:
        assert (out, err, code) == (START + "🌐 Target servers: 1\n" +
                                    succeeded(server, "web1") + END, "", 0)


@pytest.mark.skipif(not ON_WINE, reason="Windows build only: set TOLVAR_EXE")
def test_agent_in_the_windows_build(server, tmp_path):
    """The Windows build has no agent client and says so."""
    out, err, code = run(server, tmp_path, server_block(server, "web1", agent="true") + ACTION)
    assert out == (START + "🌐 Target servers: 1\n" + connecting(server, "web1") +
                   "  ❌ Failed to connect to web1: failed to use the agent: ssh: agent "
                   "authentication is not available in the Windows build\n")
    assert (err, code) == (failure("1 of 1 server runs failed"), 1)


def run_at_terminal(info, tmp_path, config, answers, command="execute"):
    """Runs tolvar in a session of its own whose controlling terminal is a pseudo-terminal, with
    standard input empty and standard output and error piped; types each answer when a prompt
    ends. Returns what the terminal showed (line ends as "\\n"), stdout, stderr, status."""
    (tmp_path / "c.hcl").write_text(config)
    argv, env = tolvar_command([command, "c.hcl"], {"HOME": info["home"]})
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        argv, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, start_new_session=True, pass_fds=(slave,),
        preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
    os.close(slave)
    shown, pending = b"", list(answers)
    deadline = time.monotonic() + 120
    try:
        while time.monotonic() < deadline:
            if not select.select([master], [], [], 0.2)[0]:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the last holder of the terminal is gone
                break
            shown += chunk
            if shown.endswith(b"): ") and pending:
                os.write(master, pending.pop(0).encode() + b"\n")
        out, err = proc.communicate(timeout=30)
        echo = termios.tcgetattr(master)[3] & termios.ECHO
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(master)
    assert echo, "tolvar left the terminal without echo"
    return shown.decode().replace("\r\n", "\n"), out.decode(), err.decode(), proc.returncode


def prompt(key):
    return f"Enter passphrase for key file {key} (used by web1, web2): "


WRONG = "Wrong passphrase.\n"
PROTECTED = "ssh: this private key is passphrase protected"

# (answers typed, what the terminal shows, the cause each server fails with or None)
ANSWERS = {
    "right": (["secret"], "{p}\n", None),
    "wrong-then-right": (["nope", "secret"], "{p}\n" + WRONG + "{p}\n", None),
    "three-wrong": (["a", "b", "c"], ("{p}\n" + WRONG) * 3 +
                    "Giving up on key file {k} after 3 wrong passphrases.\n",
                    PROTECTED + ", and the passphrase was wrong 3 times"),
    "empty-skips": ([""], "{p}\n", PROTECTED),
}


@skip_on_wine("a pseudo-terminal is not a Windows console")
@pytest.mark.parametrize("pem", [False, True], ids=["openssh", "pem"])
@pytest.mark.parametrize("answers, shown, cause", ANSWERS.values(), ids=ANSWERS.keys())
def test_passphrase_asked_at_the_terminal(server, tmp_path, pem, answers, shown, cause):
    """The passphrase of a protected key file is asked for once, at the terminal, before the
    run starts, naming the file and its servers, echo off; a wrong one is asked for again, at
    most 3 times; an empty answer skips the file."""
    key = "locked"
    authorize(server, keygen(tmp_path / key, "ecdsa" if pem else "ed25519", "secret", pem))
    assert ("Proc-Type: 4,ENCRYPTED" in (tmp_path / key).read_text()) == pem
    config = (server_block(server, "web1", key_file=key) +
              server_block(server, "web2", key_file=key) + ACTION)
    terminal, out, err, code = run_at_terminal(server, tmp_path, config, answers)
    assert terminal == shown.format(p=prompt(key), k=key)
    report = START + "🌐 Target servers: 2\n"
    if cause is None:
        assert (out, err, code) == (report + succeeded(server, "web1", "web2") + END, "", 0)
    else:
        failed = "".join(connecting(server, n) + f"  ❌ Failed to connect to {n}: failed to parse "
                         f"private key: {cause}\n" for n in ("web1", "web2"))
        assert (out, err, code) == (report + failed, failure("2 of 2 server runs failed"), 1)


@skip_on_wine("a pseudo-terminal is not a Windows console")
def test_ctrl_c_at_the_prompt(server, tmp_path):
    """Ctrl-C at the prompt ends the run before any connection, as an interrupted run."""
    keygen(tmp_path / "locked", passphrase="secret")
    config = (server_block(server, "web1", key_file="locked") +
              server_block(server, "web2", key_file="locked") + ACTION)
    terminal, out, err, code = run_at_terminal(server, tmp_path, config, ["\x03"])
    assert (terminal, out, code) == (prompt("locked") + "\n", "", 130)
    assert err == "Error: failed to ask for the passphrase of key file locked: interrupted\n"


class JobAtTerminal:
    """tolvar run as the foreground job of job_shell.py, a job-control shell whose controlling
    terminal is a pseudo-terminal: what the terminal shows, keys typed at it, and requests to
    the shell."""

    SHELL = pathlib.Path(__file__).resolve().parents[1] / "support" / "job_shell.py"

    def __init__(self, info, tmp_path, config):
        (tmp_path / "c.hcl").write_text(config)
        self.out, self.err = tmp_path / "stdout", tmp_path / "stderr"
        argv, env = tolvar_command(["execute", "c.hcl"], {"HOME": info["home"]})
        self.master, slave = pty.openpty()
        self.shell = subprocess.Popen(
            ["/usr/bin/python3", str(self.SHELL), str(self.out), str(self.err), *argv],
            cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            start_new_session=True, pass_fds=(slave,),
            preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.shown = b""

    def ask(self, request):
        """The shell's answer to `request`."""
        self.shell.stdin.write(request + "\n")
        self.shell.stdin.flush()
        assert select.select([self.shell.stdout], [], [], 60)[0], f"no answer to {request}"
        return self.shell.stdout.readline().strip()

    def type(self, keys):
        os.write(self.master, keys.encode())

    def show_until(self, done):
        """Reads what the terminal shows until `done` holds for all of it (line ends as "\\n")."""
        deadline = time.monotonic() + 60
        while not done(self.screen()):
            assert time.monotonic() < deadline, f"the terminal showed {self.screen()!r}"
            if select.select([self.master], [], [], 0.2)[0]:
                self.shown += os.read(self.master, 4096)
        return self.screen()

    def screen(self):
        return self.shown.decode().replace("\r\n", "\n")

    def close(self):
        self.shell.stdin.close()
        if self.shell.poll() is None:
            os.killpg(self.shell.pid, signal.SIGKILL)  # the shell's session holds the job too
        self.shell.wait()
        os.close(self.master)


@pytest.fixture
def locked_pair(server, tmp_path):
    """Two servers sharing a passphrase-protected key file that the server accepts."""
    authorize(server, keygen(tmp_path / "locked", passphrase="secret"))
    return (server_block(server, "web1", key_file="locked") +
            server_block(server, "web2", key_file="locked") + ACTION)


# How the prompt is stopped: the keys typed or the shell's requests, and the shell's answers.
STOPS = {
    "ctrl-z": [("type", "\x1a"), ("wait", "stopped SIGTSTP echo=1"), ("fg", "ok")],
    "ctrl-z-then-bg": [("type", "\x1a"), ("wait", "stopped SIGTSTP echo=1"), ("bg", "ok"),
                       ("wait", "stopped SIGTTOU echo=1"), ("fg", "ok")],
    "sigttin": [("kill SIGTTIN", "ok"), ("wait", "stopped SIGTTIN echo=1"), ("fg", "ok")],
    "sigttou": [("kill SIGTTOU", "ok"), ("wait", "stopped SIGTTOU echo=1"), ("fg", "ok")],
}


@skip_on_wine("job control is a POSIX terminal's")
@pytest.mark.parametrize("steps", STOPS.values(), ids=STOPS.keys())
def test_prompt_stopped_and_continued(server, tmp_path, locked_pair, steps):
    """A job stopped at the prompt gives the shell its terminal with echo on; continued in the
    background, it stops again before it touches the terminal; continued in the foreground, it
    turns echo off and asks again, and the passphrase typed then is never shown."""
    job = JobAtTerminal(server, tmp_path, locked_pair)
    try:
        job.show_until(lambda shown: shown == prompt("locked"))
        for request, answer in steps:
            if request == "type":
                job.type(answer)
            else:
                assert job.ask(request) == answer, request
        job.show_until(lambda shown: shown == prompt("locked") + "\n" + prompt("locked"))
        assert job.ask("echo") == "echo=0"
        job.type("secret\n")
        assert job.ask("wait") == "exited 0 echo=1"
        assert job.show_until(lambda shown: shown.count("\n") == 2) == (
            prompt("locked") + "\n" + prompt("locked") + "\n")
    finally:
        job.close()
    assert job.out.read_text() == START + "🌐 Target servers: 2\n" + succeeded(
        server, "web1", "web2") + END
    assert job.err.read_text() == ""


@skip_on_wine("job control is a POSIX terminal's")
@pytest.mark.parametrize("request_, keys, ended", [
    (None, "\x1c", "killed SIGQUIT"),
    ("kill SIGHUP", None, "killed SIGHUP"),
], ids=["ctrl-backslash", "sighup"])
def test_prompt_ended_by_signal(server, tmp_path, locked_pair, request_, keys, ended):
    """Ctrl-\\ or a hang-up at the prompt ends the process as it would anywhere else, with echo
    back on and nothing connected."""
    job = JobAtTerminal(server, tmp_path, locked_pair)
    try:
        job.show_until(lambda shown: shown == prompt("locked"))
        if keys:
            job.type(keys)
        else:
            assert job.ask(request_) == "ok"
        assert job.ask("wait") == ended + " echo=1"
    finally:
        job.close()
    assert (job.out.read_text(), job.err.read_text()) == ("", "")


@skip_on_wine("a pseudo-terminal is not a Windows console")
@pytest.mark.parametrize("command", ["validate", "list"])
def test_validate_and_list_never_ask(server, tmp_path, command):
    keygen(tmp_path / "locked", passphrase="secret")
    config = server_block(server, "web1", key_file="locked", agent="true") + ACTION
    terminal, out, err, code = run_at_terminal(server, tmp_path, config, ["secret"], command)
    assert (terminal, err, code) == ("", "", 0)
    assert out == {
        "validate": "✅ Configuration file 'c.hcl' is valid\n📊 Found 1 servers and 1 actions\n",
        "list": (f"🌐 Servers:\n  - web1 ({server['user']}@127.0.0.1:{server['port']})\n\n"
                 "⚡ Actions:\n  - x: \n"),
    }[command]


def test_no_terminal_keeps_todays_failure(server, tmp_path):
    """Without a controlling terminal (cron, CI) nothing is asked, not even on standard input,
    and a protected key fails as it always has."""
    authorize(server, keygen(tmp_path / "locked", passphrase="secret"))
    (tmp_path / "c.hcl").write_text(server_block(server, "web1", key_file="locked") + ACTION)
    argv, env = tolvar_command(["execute", "c.hcl"], {"HOME": server["home"]})
    done = subprocess.run(argv, cwd=tmp_path, env=env, input=b"secret\n", capture_output=True,
                          timeout=120, start_new_session=True)
    assert done.stdout.decode() == (
        START + "🌐 Target servers: 1\n" + connecting(server, "web1") +
        f"  ❌ Failed to connect to web1: failed to parse private key: {PROTECTED}\n")
    assert (done.stderr.decode(), done.returncode) == (failure("1 of 1 server runs failed"), 1)


@pytest.mark.parametrize("line, message", [
    ('agent = "yes"', "c.hcl:6,12-15: Unsuitable value type; Unsuitable value: a bool is "
                      "required"),
    ("agnet = true", 'c.hcl:6,3-8: Unsupported argument; An argument named "agnet" is not '
                     'expected here. Did you mean "agent"?'),
], ids=["type", "did-you-mean"])
def test_validate_agent_attribute(server, tmp_path, line, message):
    config = server_block(server, "web1", key_file="k").replace("}\n", f"  {line}\n}}\n")
    out, err, code = run(server, tmp_path, config + ACTION, command="validate")
    assert (out, code) == ("", 1)
    assert err == cli_failure(f"validation failed: failed to decode configuration: {message}",
                              usage("validate"))
