# SPDX-License-Identifier: Apache-2.0
"""`tolvar execute` against real OpenSSH servers on 127.0.0.1: progress report, runners, failures."""
import pathlib
import resource
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import sshd  # noqa: E402
from conftest import EXECUTE_USAGE, known_hosts_path, skip_on_wine, tolvar_command  # noqa: E402

END = "\n✅ All actions completed successfully!\n"


def failure(message):
    """Standard error of a failed run: the command layer's copy with the usage, then the entry's."""
    e = f"Error: {message}\n"
    return e + EXECUTE_USAGE + "\n" + e


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One sshd listening on two ports, so that a command can tell two servers apart."""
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


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hcl(text):
    """`text` as an HCL quoted string."""
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r")
    return '"' + out.replace("${", "$${").replace("%{", "%%{") + '"'


class Setup:
    """Writes a configuration for the shared server and runs tolvar on it."""

    def __init__(self, info, workdir, tolvar):
        self.info, self.workdir, self.tolvar = info, workdir, tolvar
        self.closed = _free_port()  # nothing listens there: connecting is refused at once

    def server_block(self, name, port=None, tags=None, down=False):
        port = self.closed if down else (port or self.info["port"])
        lines = [f'server "{name}" {{', '  host = "127.0.0.1"', f"  port = {port}",
                 f'  user = {hcl(self.info["user"])}', f'  key_file = {hcl(self.info["client_key"])}']
        if tags is not None:
            lines.append("  tags = {" + ", ".join(f"{k} = {hcl(v)}" for k, v in tags.items()) + "}")
        return "\n".join(lines) + "\n}\n"

    def run(self, text, *flags, home=None):
        path = self.workdir / "tolvar.hcl"
        path.write_text(text)
        return self.tolvar(["execute", *flags, str(path)], cwd=str(self.workdir),
                           env={"HOME": str(home or self.info["home"])})

    def refused(self):
        return (f"failed to connect to {self.info['user']}@127.0.0.1:{self.closed}: "
                f"dial tcp 127.0.0.1:{self.closed}: connect: connection refused")


def action_block(name, command=None, script=None, servers=None, tags=None, parallel=None,
                 description=None):
    lines = [f'action "{name}" {{']
    if description is not None:
        lines.append(f"  description = {hcl(description)}")
    if command is not None:
        lines.append(f"  command = {hcl(command)}")
    if script is not None:
        lines.append(f"  script = {hcl(script)}")
    if servers is not None:
        lines.append("  servers = [" + ", ".join(hcl(s) for s in servers) + "]")
    if tags is not None:
        lines.append("  tags = [" + ", ".join(hcl(t) for t in tags) + "]")
    if parallel is not None:
        lines.append(f"  parallel = {'true' if parallel else 'false'}")
    return "\n".join(lines) + "\n}\n"


@pytest.fixture
def setup(server, tmp_path, tolvar):
    return Setup(server, tmp_path, tolvar)


def connecting(s, name, port=None):
    return f"  🔗 Connecting to {name} ({s.info['user']}@127.0.0.1:{port or s.info['port']})...\n"


def test_sequential_report(setup):
    """Each server in turn; a failure is printed and the run goes on, but does not succeed."""
    s = setup
    r = s.run(s.server_block("web1") + s.server_block("web2", down=True) +
              action_block("uptime", description="Show load",
                           command="printf 'first line of output\\nsecond line of output\\n'"))
    assert r.stdout == (
        "🚀 Starting execution of 1 actions...\n"
        "\n⚡ Executing action: uptime\n"
        "📝 Description: Show load\n"
        "🌐 Target servers: 2\n"
        + connecting(s, "web1") +
        "  ✅ Success on web1\n"
        "  📄 Output:\n"
        "    first line of output\n"
        "    second line of output\n"
        "\n"
        + connecting(s, "web2", s.closed) +
        f"  ❌ Failed to connect to web2: {s.refused()}\n")
    assert (r.stderr, r.code) == (failure("1 of 2 server runs failed"), 1)


def test_sequential_success_and_failed_commands(setup):
    """A failed command is printed with its stderr; a run where everything worked ends with the
    end line; a script runs by its path relative to the working directory."""
    s = setup
    (s.workdir / "hello.sh").write_text("echo from script\n")
    servers = s.server_block("a") + s.server_block("b")
    r = s.run(servers + action_block("script", script="hello.sh", servers=["b"]) +
              action_block("quiet", command="true"))
    assert r.stdout == (
        "🚀 Starting execution of 2 actions...\n"
        "\n⚡ Executing action: script\n🌐 Target servers: 1\n" + connecting(s, "b") +
        "  ✅ Success on b\n  📄 Output:\n    from script\n\n"
        "\n⚡ Executing action: quiet\n🌐 Target servers: 2\n" + connecting(s, "a") +
        "  ✅ Success on a\n" + connecting(s, "b") + "  ✅ Success on b\n" + END)
    assert (r.stderr, r.code) == ("", 0)

    r = s.run(servers + action_block("bad", command="echo out; echo err >&2; exit 3") +
              action_block("after", command="true", servers=["a"]))
    failed = ("  ❌ Failed to execute action on {}: command execution failed: Process exited "
              "with status 3, stderr: err\n\n")
    assert r.stdout == (
        "🚀 Starting execution of 2 actions...\n"
        "\n⚡ Executing action: bad\n🌐 Target servers: 2\n" + connecting(s, "a") +
        failed.format("a") + connecting(s, "b") + failed.format("b") +
        "\n⚡ Executing action: after\n🌐 Target servers: 1\n" + connecting(s, "a") +
        "  ✅ Success on a\n")
    assert (r.stderr, r.code) == (failure("2 of 3 server runs failed"), 1)


def established(port):
    """A shell command that prints this server's established connections on `port`."""
    return f"ss -Htn state established '( sport = :{port} )'"


def test_parallel_report(setup):
    """Connecting lines as workers start, then results in delivery order, then every failure;
    the first failure delivered ends the run."""
    s = setup
    marker = s.workdir / "web2-done"
    second = s.info["second_port"]
    # web1 answers only once web2 has run and its connection is closed, which its worker does
    # after delivering: so web2's result is delivered first. It gives up after 10 s, so that a
    # connection left open fails the test instead of hanging it.
    wait_web2 = (f"for i in $(seq 200); do [ -e {marker} ] && [ -z \"$({established(s.info['port'])})\" ]"
                 " && break; sleep 0.05; done")
    command = (f'case "$SSH_CONNECTION" in *" {second}") {wait_web2}; echo one line of output;; '
               f"*) touch {marker};; esac")
    r = s.run(s.server_block("web1", port=second) + s.server_block("web2") +
              s.server_block("db1", down=True) +
              action_block("deploy", command=command, parallel=True) +
              action_block("never", command="true"))
    head, _, tail = r.stdout.partition("✅")
    assert head.splitlines(keepends=True)[:4] == [
        "🚀 Starting execution of 2 actions...\n", "\n", "⚡ Executing action: deploy\n",
        "🌐 Target servers: 3\n"]
    assert sorted(head.splitlines(keepends=True)[4:]) == sorted([
        connecting(s, "web1", second), connecting(s, "web2"), connecting(s, "db1", s.closed)])
    db1 = f"failed to connect to db1: {s.refused()}"
    assert "✅" + tail == (
        "✅ Success on web2\n\n"
        "✅ Success on web1\n    one line of output\n\n"
        f"❌ {db1}\n")
    assert (r.stderr, r.code) == (failure(f"failed to execute action deploy: {db1}"), 1)


def test_parallel_shows_every_failure(setup):
    """Every failure is printed in the order delivered; the first delivered is the run's error."""
    s = setup
    second = s.info["second_port"]
    command = f'case "$SSH_CONNECTION" in *" {second}") sleep 1; exit 3;; *) echo fine;; esac'
    r = s.run(s.server_block("slow", port=second) + s.server_block("down", down=True) +
              s.server_block("ok") + action_block("x", command=command), "--parallel")
    down = f"failed to connect to down: {s.refused()}"
    slow = ("failed to execute action on slow: command execution failed: Process exited with "
            "status 3, stderr: ")
    assert r.stdout.endswith(f"✅ Success on ok\n    fine\n\n❌ {down}\n❌ {slow}\n"), r.stdout
    assert (r.stderr, r.code) == (failure(f"failed to execute action x: {down}"), 1)


def test_selection(setup):
    """By name in list order, else by tag in file order, else all servers; an unknown name ends
    the run after the heading, before any connection."""
    s = setup
    servers = (s.server_block("a", tags={"db": "yes"}) +
               s.server_block("b", tags={"web": "1", "db": "1"}) +
               s.server_block("c", tags={"web": ""}))
    r = s.run(servers +
              action_block("named", command="true", servers=["c", "a"], tags=["web"]) +
              action_block("tagged", command="true", tags=["web", "db"]) +
              action_block("all", command="true") +
              action_block("bad", command="true", servers=["a", "x", "y"], description="Broken") +
              action_block("never", command="true"))
    visits = lambda *names: "".join(connecting(s, n) + f"  ✅ Success on {n}\n" for n in names)
    assert r.stdout == (
        "🚀 Starting execution of 5 actions...\n"
        "\n⚡ Executing action: named\n🌐 Target servers: 2\n" + visits("c", "a") +
        "\n⚡ Executing action: tagged\n🌐 Target servers: 2\n" + visits("a", "b") +
        "\n⚡ Executing action: all\n🌐 Target servers: 3\n" + visits("a", "b", "c") +
        "\n⚡ Executing action: bad\n📝 Description: Broken\n")
    assert (r.stderr, r.code) == (failure(
        "failed to get servers for action bad: server 'x' not found for action 'bad'"), 1)


def test_empty_selections(setup):
    """An action that selects no server runs nowhere and counts as succeeded, in both runners."""
    s = setup
    r = s.run(s.server_block("a", tags={"db": "yes"}) +
              action_block("seq", command="true", tags=["web"]) +
              action_block("par", command="true", tags=["web"], parallel=True))
    assert r.stdout == (
        "🚀 Starting execution of 2 actions...\n"
        "\n⚡ Executing action: seq\n🌐 Target servers: 0\n"
        "\n⚡ Executing action: par\n🌐 Target servers: 0\n" + END)
    assert (r.stderr, r.code) == ("", 0)


@pytest.mark.parametrize("flags, first_parallel, second_parallel", [
    ([], True, False),             # `parallel = true` affects its own action only
    (["--parallel"], True, True),  # the flag turns every action parallel
    (["-p"], True, True),
])
def test_parallel_flag_and_attribute(setup, flags, first_parallel, second_parallel):
    s = setup
    r = s.run(s.server_block("a") + action_block("one", command="echo 1", parallel=True) +
              action_block("two", command="echo 2"), *flags)

    def block(out, parallel):
        if parallel:
            return f"{connecting(s, 'a')}✅ Success on a\n    {out}\n\n"
        return f"{connecting(s, 'a')}  ✅ Success on a\n  📄 Output:\n    {out}\n\n"

    assert r.stdout == (
        "🚀 Starting execution of 2 actions...\n"
        "\n⚡ Executing action: one\n🌐 Target servers: 1\n" + block(1, first_parallel) +
        "\n⚡ Executing action: two\n🌐 Target servers: 1\n" + block(2, second_parallel) +
        END)
    assert r.code == 0


def test_server_listed_twice(setup):
    """A server named twice is connected to and reported twice, in either runner; the sequential
    runner keeps the first connection open while it visits the second, and every connection of
    an action is closed before the next action starts."""
    s = setup
    count = f"{established(s.info['port'])} | wc -l"  # this server's open connections
    r = s.run(s.server_block("a") +
              action_block("seq", command=count, servers=["a", "a"]) +
              action_block("par", command="echo hi", servers=["a", "a"], parallel=True) +
              action_block("after", command=count, servers=["a"]))
    one = connecting(s, "a") + "  ✅ Success on a\n  📄 Output:\n    {}\n\n"
    assert r.stdout == (
        "🚀 Starting execution of 3 actions...\n"
        "\n⚡ Executing action: seq\n🌐 Target servers: 2\n" + one.format(1) + one.format(2) +
        "\n⚡ Executing action: par\n🌐 Target servers: 2\n" + connecting(s, "a") * 2 +
        "✅ Success on a\n    hi\n\n" * 2 +
        "\n⚡ Executing action: after\n🌐 Target servers: 1\n" + one.format(1) + END)
    assert r.code == 0


# Command output is indented four blanks a line; CR is dropped only before LF or at the end;
# lines longer than 64 KiB are kept.
INDENT_CASES = [
    ("a", "    a\n"),
    ("a\\n", "    a\n"),
    ("a\\r\\nb\\r\\n", "    a\n    b\n"),
    ("a\\n\\nb", "    a\n    \n    b\n"),
    ("\\n", "    \n"),
    ("\\r", "    \n"),
    ("a\\r\\r\\n", "    a\r\n"),
    ("x\\ry\\n", "    x\ry\n"),
]


def test_indentation(setup):
    s = setup
    actions = "".join(action_block(f"case{i}", command=f"printf '{fmt}'")
                      for i, (fmt, _) in enumerate(INDENT_CASES))
    actions += action_block("long", command="printf 'ab\\n'; head -c 70000 /dev/zero | tr '\\0' x; "
                            "printf '\\nend'")
    actions += action_block("empty", command="printf ''")
    r = s.run(s.server_block("a") + actions)
    expected = "🚀 Starting execution of 10 actions...\n"
    for i, (_, indented) in enumerate(INDENT_CASES):
        expected += (f"\n⚡ Executing action: case{i}\n🌐 Target servers: 1\n" + connecting(s, "a") +
                     f"  ✅ Success on a\n  📄 Output:\n{indented}\n")
    expected += ("\n⚡ Executing action: long\n🌐 Target servers: 1\n" + connecting(s, "a") +
                 "  ✅ Success on a\n  📄 Output:\n    ab\n    " + "x" * 70000 + "\n    end\n\n")
    expected += ("\n⚡ Executing action: empty\n🌐 Target servers: 1\n" + connecting(s, "a") +
                 "  ✅ Success on a\n" + END)
    assert r.stdout == expected
    assert r.code == 0


def _host_key(path):
    """(type, base64, SHA256 fingerprint) of the public key in `path`."""
    kind, blob = open(path).read().split()[:2]
    listed = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", path], check=True,
                            capture_output=True, text=True).stdout.split()
    return kind, blob, listed[1]


# What a home's known_hosts holds, and how the server's key is refused for it.
HOST_KEY_REFUSALS = [
    (None, "host key of {name} is unknown: the server offered {kind} {print}, and {kh} does not "
     "exist; to trust it, check the fingerprint and add this line to {kh}: {line}"),
    ("[127.0.0.1]:1 {other}\n", "host key of {name} is unknown: the server offered {kind} {print}, "
     "which {kh} does not list; to trust it, check the fingerprint and add this line to {kh}: "
     "{line}"),
    ("# a comment\n{name} {other}\n", "host key of {name} has CHANGED: the server offered {kind} "
     "{print}, but {kh} (line 2) lists a different key; someone may be intercepting the connection "
     "(a possible attack); if the change is expected, remove that line and add this one: {line}"),
]


@pytest.mark.parametrize("known_hosts, refusal", HOST_KEY_REFUSALS,
                         ids=["no-file", "not-listed", "changed"])
def test_host_key_refusal(setup, tmp_path, known_hosts, refusal):
    """A server whose key known_hosts does not vouch for is refused, naming the file read and the
    line that would trust it; no command runs there and the run fails."""
    s = setup
    kind, blob, print_ = _host_key(s.info["host_pub"])
    other_key = tmp_path / "other"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other_key)],
                   check=True, stdin=subprocess.DEVNULL)
    other = " ".join(open(f"{other_key}.pub").read().split()[:2])
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    name = f"[127.0.0.1]:{s.info['port']}"
    if known_hosts is not None:
        (home / ".ssh" / "known_hosts").write_text(known_hosts.format(name=name, other=other))
    marker = s.workdir / "ran"
    r = s.run(s.server_block("web1") + action_block("x", command=f"touch {marker}"), home=home)
    cause = refusal.format(name=name, kind=kind, print=print_, kh=known_hosts_path(home),
                           line=f"{name} {kind} {blob}")
    assert r.stdout == (
        "🚀 Starting execution of 1 actions...\n"
        "\n⚡ Executing action: x\n🌐 Target servers: 1\n" + connecting(s, "web1") +
        f"  ❌ Failed to connect to web1: failed to connect to {s.info['user']}@127.0.0.1:"
        f"{s.info['port']}: ssh: handshake failed: {cause}\n")
    assert (r.stderr, r.code) == (failure("1 of 1 server runs failed"), 1)
    assert not marker.exists()


# known_hosts as Windows tools save it: Notepad's UTF-8 byte order mark is skipped, and UTF-16,
# which PowerShell 5.1's `>` and `>>` write, is refused by name rather than read as a file that
# does not list the host.
KNOWN_HOSTS_ENCODINGS = [
    (b"\xef\xbb\xbf", "utf-8", None),
    (b"\xff\xfe", "utf-16-le", "UTF-16 (little-endian)"),
    (b"\xfe\xff", "utf-16-be", "UTF-16 (big-endian)"),
]


@pytest.mark.parametrize("mark, encoding, refused_as", KNOWN_HOSTS_ENCODINGS,
                         ids=["utf-8-bom", "utf-16le", "utf-16be"])
def test_known_hosts_encoding(setup, tmp_path, mark, encoding, refused_as):
    s = setup
    kind, blob, _ = _host_key(s.info["host_pub"])
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    line = f"[127.0.0.1]:{s.info['port']} {kind} {blob}\r\n"
    (home / ".ssh" / "known_hosts").write_bytes(mark + line.encode(encoding))
    r = s.run(s.server_block("web1") + action_block("x", command="echo ran"), home=home)
    head = ("🚀 Starting execution of 1 actions...\n"
            "\n⚡ Executing action: x\n🌐 Target servers: 1\n" + connecting(s, "web1"))
    if refused_as is None:
        assert (r.stdout, r.code) == (head + "  ✅ Success on web1\n  📄 Output:\n    ran\n\n" + END, 0)
        return
    assert r.stdout == head + (
        f"  ❌ Failed to connect to web1: failed to connect to {s.info['user']}@127.0.0.1:"
        f"{s.info['port']}: ssh: handshake failed: cannot read the known_hosts file: "
        f"{known_hosts_path(home)} is encoded in {refused_as}; save it as UTF-8\n")
    assert r.code == 1


def test_files_saved_on_windows(setup):
    """A configuration and scripts saved by Notepad (byte order mark, CRLF): commands and scripts
    reach the shell with LF line ends and without the mark, so `cd /tmp` works and the next line
    runs there; a CR on its own is sent as it is."""
    s = setup
    (s.workdir / "notepad.sh").write_bytes(
        b"\xef\xbb\xbf#!/bin/sh\r\ncd /tmp\r\npwd\r\nfor i in 1 2; do\r\n  echo $i\r\ndone\r\n")
    (s.workdir / "lone-cr.sh").write_bytes(b"printf 'x\ry\\n'\r\n")
    config = (s.server_block("web1") +
              'action "heredoc" {\n  command = <<EOT\ncd /tmp\npwd\nEOT\n}\n' +
              action_block("notepad", script="notepad.sh") +
              action_block("lone-cr", script="lone-cr.sh"))
    (s.workdir / "windows.hcl").write_bytes(b"\xef\xbb\xbf" + config.replace("\n", "\r\n").encode())
    r = s.tolvar(["execute", "windows.hcl"], cwd=str(s.workdir), env={"HOME": s.info["home"]})

    def ran(action, output):
        return (f"\n⚡ Executing action: {action}\n🌐 Target servers: 1\n" + connecting(s, "web1") +
                "  ✅ Success on web1\n  📄 Output:\n" + output + "\n")

    assert r.stdout == ("🚀 Starting execution of 3 actions...\n" + ran("heredoc", "    /tmp\n") +
                        ran("notepad", "    /tmp\n    1\n    2\n") +
                        ran("lone-cr", "    x\ry\n") + END)
    assert (r.stderr, r.code) == ("", 0)


HCL_ESCAPE_HINT = " (a backslash in an HCL string starts an escape: write / or \\\\ in the path)"


def test_windows_key_and_path_messages(setup):
    """A PuTTY key is told how to convert; a key_file or script path that an HCL escape bent
    ("C:\\tolvar\\new_key" holds a tab and a newline) shows escaped, with how to write it."""
    s = setup
    (s.workdir / "web1.ppk").write_bytes(b"PuTTY-User-Key-File-3: ssh-ed25519\r\nEncryption: none\r\n"
                                         b"Comment: me@laptop\r\nPublic-Lines: 2\r\n")
    ppk = s.server_block("ppk").replace(hcl(s.info["client_key"]), '"web1.ppk"')
    bent = s.server_block("bent").replace(hcl(s.info["client_key"]), r'"C:\tolvar\new_key"')
    config = (ppk + bent + s.server_block("web1") +
              action_block("keys", command="true", servers=["ppk", "bent"]) +
              'action "script" {\n  script = "C:\\tolvar\\nightly.sh"\n  servers = ["web1"]\n}\n')
    r = s.run(config)
    lines = r.stdout.splitlines()
    failed = [line for line in lines if line.startswith("  ❌")]
    assert failed[0] == (
        "  ❌ Failed to connect to ppk: failed to parse private key: ssh: no key found: this is a "
        "PuTTY key (.ppk); export an OpenSSH key from PuTTYgen (Conversions, Export OpenSSH key) "
        "and name that file in key_file")
    # The system's reason differs (Windows refuses such a name), the rest does not.
    key = r'"C:\tolvar\new_key"'
    assert failed[1].startswith(f"  ❌ Failed to connect to bent: failed to read key file {key}: "
                                f"open {key}: "), failed[1]
    assert failed[1].endswith(HCL_ESCAPE_HINT), failed[1]
    script = r'"C:\tolvar\nightly.sh"'
    assert failed[2].startswith(f"  ❌ Failed to execute action on web1: failed to read script file "
                                f"{script}: open {script}: "), failed[2]
    assert failed[2].endswith(HCL_ESCAPE_HINT), failed[2]
    assert len(failed) == 3 and "\t" not in r.stdout and r.code == 1, r.stdout


@skip_on_wine("sets the descriptor limit of a Linux process")
def test_descriptor_shortage_is_not_called_an_unknown_key(setup):
    """A sequential action keeps every connection open, so under a small descriptor limit the later
    servers fail for want of descriptors; they say so, and none is told its key is unknown."""
    s = setup
    path = s.workdir / "tolvar.hcl"
    path.write_text("".join(s.server_block(f"s{i}") for i in range(30)) +
                    action_block("x", command="true"))
    argv, env = tolvar_command(["execute", str(path)], {"HOME": s.info["home"]})

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20))

    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=120, preexec_fn=limit)
    failed = [line for line in r.stdout.splitlines() if line.startswith("  ❌")]
    assert failed and r.returncode == 1, r.stdout
    assert "is unknown" not in r.stdout
    for line in failed:
        assert line.endswith("too many open files"), line
