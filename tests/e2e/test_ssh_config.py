# SPDX-License-Identifier: Apache-2.0
"""Reaching servers the way the OpenSSH client does: "~" in key and script paths, first contact
with new servers (--accept-new-host-keys), and the user's ssh_config (--ssh-config), against real
OpenSSH servers on 127.0.0.1."""
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import sshd  # noqa: E402
from conftest import ON_WINE, known_hosts_path  # noqa: E402

END = "\n✅ All actions completed successfully!\n"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One sshd whose log shows each login."""
    d = tmp_path_factory.mktemp("sshd")
    info = sshd.start(str(d))
    try:
        yield info
    finally:
        sshd.stop(str(d))


def make_home(tmp_path, info, trusted=True):
    """A home whose .ssh holds the server's client key as id_ed25519 and, when `trusted`, a
    known_hosts that trusts the server."""
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    shutil.copy(info["client_key"], home / ".ssh" / "id_ed25519")
    os.chmod(home / ".ssh" / "id_ed25519", 0o600)
    if trusted:
        shutil.copy(info["known_hosts"], home / ".ssh" / "known_hosts")
    return home


def connecting(name, user, port, via=None):
    route = f" via {via}" if via else ""
    return f"  🔗 Connecting to {name} ({user}@127.0.0.1:{port}{route})...\n"


# A key file and a script written from the home folder ("~/...") are found there.
@pytest.mark.skipif(ON_WINE, reason="the home is given as HOME, which Windows does not read")
def test_home_in_key_and_script_paths(server, tmp_path, tolvar):
    home = make_home(tmp_path, server)
    (home / "deploy.sh").write_text("echo from the script\n")
    (tmp_path / "c.hcl").write_text(
        f'server "web" {{\n  host = "127.0.0.1"\n  port = {server["port"]}\n'
        f'  user = "{server["user"]}"\n  key_file = "~/.ssh/id_ed25519"\n}}\n'
        'action "x" {\n  script = "~/deploy.sh"\n}\n')
    r = tolvar(["execute", str(tmp_path / "c.hcl")], cwd=str(tmp_path), env={"HOME": str(home)})
    assert r.stdout == ("🚀 Starting execution of 1 actions...\n\n⚡ Executing action: x\n"
                        "🌐 Target servers: 1\n" +
                        connecting("web", server["user"], server["port"]) +
                        "  ✅ Success on web\n  📄 Output:\n    from the script\n\n" + END)
    assert (r.stderr, r.code) == ("", 0)


def hcl_server(name, host, port, user, key):
    return (f'server "{name}" {{\n  host = "{host}"\n  port = {port}\n  user = "{user}"\n'
            f'  key_file = "{key}"\n}}\n')


# First contact with a hundred new servers in one parallel action: each key is added whole to a
# known_hosts made for the purpose (0600, in a 0700 folder), each told once on standard error;
# the next run needs no flag; a changed key is refused exactly as without the flag.
@pytest.mark.skipif(ON_WINE, reason="the farm's 100 loopback addresses")
def test_accept_new_host_keys_for_a_parallel_fleet(tmp_path, tolvar):
    import session_farm
    with session_farm.Farm(str(tmp_path / "farm"), addresses=100) as farm:
        info = farm.info
        home = tmp_path / "home"
        home.mkdir()
        hosts = [f"127.0.0.{i}" for i in range(1, 101)]
        text = "".join(hcl_server(f"s{i}", h, info["port"], info["user"], info["client_key"])
                       for i, h in enumerate(hosts))
        text += 'action "x" {\n  command = "true"\n  parallel = true\n}\n'
        (tmp_path / "c.hcl").write_text(text)
        env = {"HOME": str(home)}
        known = home / ".ssh" / "known_hosts"
        run = lambda *flags: tolvar(["execute", *flags, str(tmp_path / "c.hcl")],
                                    cwd=str(tmp_path), env=env)
        r = run("--accept-new-host-keys")
        assert r.code == 0, r.stderr
        assert r.stdout.count("✅ Success on") == 100
        host_key = " ".join((tmp_path / "farm" / "host_ed25519.pub").read_text().split()[:2])
        lines = known.read_text().splitlines()
        assert sorted(lines) == sorted(f"[{h}]:{info['port']} {host_key}" for h in hosts)
        notices = r.stderr.splitlines()
        assert len(notices) == 100
        for h in hosts:
            assert sum(n.startswith(f"Added the host key of [{h}]:{info['port']} to {known}: "
                                    f"ssh-ed25519 SHA256:") for n in notices) == 1, h
        assert (known.stat().st_mode & 0o777, known.parent.stat().st_mode & 0o777) == (0o600,
                                                                                      0o700)
        again = run()
        assert (again.code, again.stderr) == (0, "")
        assert known.read_text().splitlines() == lines

        # Another key on record for one host: refused, with or without the flag; the file
        # keeps its lines.
        other = tmp_path / "other"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)],
                       check=True)
        first = f"[{hosts[0]}]:{info['port']} "
        changed = [first + " ".join(open(str(other) + ".pub").read().split()[:2])] + [
            line for line in lines if not line.startswith(first)]
        known.write_text("\n".join(changed) + "\n")
        refused = run("--accept-new-host-keys")
        assert refused.code == 1
        assert f"host key of [{hosts[0]}]:{info['port']} has CHANGED" in refused.stdout
        assert "Added" not in refused.stderr
        assert known.read_text() == "\n".join(changed) + "\n"


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """A bastion that logs each login and forward, and a target behind it; both accept both
    client keys."""
    base = tmp_path_factory.mktemp("fleet")
    started = {}
    try:
        started["bastion"] = sshd.start(str(base / "bastion"),
                                        extra_config=["Match all", "  LogLevel DEBUG1"])
        started["web"] = sshd.start(str(base / "web"))
        for name, info in started.items():
            with open(os.path.join(info["dir"], "authorized_keys"), "a") as f:
                for other in started.values():
                    f.write(open(other["client_pub"]).read())
        yield started
    finally:
        for name in started:
            sshd.stop(str(base / name))


def fleet_files(tmp_path, fleet, extra=""):
    """A home with no keys and no known_hosts; the keys and trusted host keys are where the
    ssh_config says."""
    bastion, web = fleet["bastion"], fleet["web"]
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    trusted = tmp_path / "elsewhere_known_hosts"
    trusted.write_text(open(bastion["known_hosts"]).read() + open(web["known_hosts"]).read())
    (tmp_path / "ssh_config").write_text(
        f"{extra}"
        f"Host web1 web2\n  HostName 127.0.0.1\n  Port {web['port']}\n"
        f"Host bastion\n  HostName 127.0.0.1\n  Port {bastion['port']}\n"
        "Host * !bastion\n  ProxyJump bastion\n"
        f"Host *\n  User {web['user']}\n  IdentityFile {bastion['client_key']}\n"
        f"  IdentityFile {web['client_key']}\n  UserKnownHostsFile {trusted}\n")
    (tmp_path / "fleet.hcl").write_text(
        'server "web1" {}\nserver "web2" {}\n'
        'action "x" {\n  command = "echo hi"\n  parallel = true\n}\n')
    return home


# A fleet whose HCL file names no host, user or key: ssh_config's Host * defaults, two identity
# files (the second is the one the target takes), known_hosts lines kept elsewhere, and a
# ProxyJump to a bastion that is no server block, logged into once for the run.
@pytest.mark.skipif(ON_WINE, reason="the home is given as HOME")
def test_fleet_through_ssh_config(fleet, tmp_path, tolvar):
    home = fleet_files(tmp_path, fleet)
    bastion, web = fleet["bastion"], fleet["web"]
    before = os.path.getsize(bastion["log"])
    r = tolvar(["execute", f"--ssh-config={tmp_path / 'ssh_config'}", str(tmp_path / "fleet.hcl")],
               cwd=str(tmp_path), env={"HOME": str(home)})
    assert (r.stderr, r.code) == ("", 0)
    lines = r.stdout.splitlines(keepends=True)
    assert sorted(lines[4:6]) == [connecting(n, web["user"], web["port"], "bastion")
                                  for n in ("web1", "web2")]
    assert r.stdout.count("✅ Success on") == 2 and r.stdout.endswith(END)
    with open(bastion["log"], "rb") as f:
        f.seek(before)
        log = f.read().decode(errors="replace")
    assert log.count("Accepted publickey for ") == 1
    assert log.count(f"target 127.0.0.1 port {web['port']}") == 2

    listed = tolvar(["list", f"--ssh-config={tmp_path / 'ssh_config'}",
                     str(tmp_path / "fleet.hcl")], cwd=str(tmp_path), env={"HOME": str(home)})
    assert listed.stdout.startswith(
        f"🌐 Servers:\n  - web1 ({web['user']}@127.0.0.1:{web['port']} via bastion)\n"
        f"  - web2 ({web['user']}@127.0.0.1:{web['port']} via bastion)\n")
    # The same files without the flag: the file is refused as it always was.
    plain = tolvar(["validate", str(tmp_path / "fleet.hcl")], cwd=str(tmp_path),
                   env={"HOME": str(home)})
    assert plain.code == 1 and 'The argument "host" is required' in plain.stderr, plain.stderr
    # The bare flag reads ~/.ssh/config, and a missing one is no error.
    bare = tolvar(["validate", "--ssh-config", str(tmp_path / "fleet.hcl")], cwd=str(tmp_path),
                  env={"HOME": str(home)})
    assert (bare.code, bare.stderr) == (0, "")
    missing = tolvar(["validate", "--ssh-config=nowhere", str(tmp_path / "fleet.hcl")],
                     cwd=str(tmp_path), env={"HOME": str(home)})
    assert missing.code == 1
    assert "cannot read the ssh_config file: open nowhere: no such file or directory" in \
        missing.stderr


# StrictHostKeyChecking no lets no unknown key in (said once on standard error); ProxyCommand
# fails the servers it applies to and only those.
@pytest.mark.skipif(ON_WINE, reason="the home is given as HOME")
def test_what_ssh_config_cannot_weaken(fleet, tmp_path, tolvar):
    home = fleet_files(tmp_path, fleet,
                       extra="StrictHostKeyChecking no\nHost web2\n  ProxyCommand nc %h %p\n")
    (tmp_path / "elsewhere_known_hosts").write_text(open(fleet["bastion"]["known_hosts"]).read())
    r = tolvar(["execute", f"--ssh-config={tmp_path / 'ssh_config'}", str(tmp_path / "fleet.hcl")],
               cwd=str(tmp_path), env={"HOME": str(home)})
    assert r.code == 1
    assert r.stderr.count("StrictHostKeyChecking no, off or accept-new is not obeyed") == 1
    web = fleet["web"]
    assert f"host key of [127.0.0.1]:{web['port']} is unknown" in r.stdout
    assert ("ProxyCommand is not supported: tolvar runs no local commands; use ProxyJump"
            in r.stdout)


class Agent:
    """A real ssh-agent on its own socket, stopped by its PID."""

    def __init__(self, socket_path):
        self.socket = str(socket_path)
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", self.socket],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            assert time.monotonic() < deadline, "ssh-agent did not start"
            time.sleep(0.02)

    def add(self, *keys):
        for key in keys:
            subprocess.run(["ssh-add", "-q", str(key)], check=True, capture_output=True,
                           env={"SSH_AUTH_SOCK": self.socket}, stdin=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def agent_only_home(tmp_path, info, extra):
    """A home with no key files; the server is reached through ssh_config's Host block."""
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    shutil.copy(info["known_hosts"], home / ".ssh" / "known_hosts")
    (tmp_path / "ssh_config").write_text(
        f"Host web\n  HostName 127.0.0.1\n  Port {info['port']}\n  User {info['user']}\n{extra}")
    (tmp_path / "one.hcl").write_text('server "web" {}\naction "x" {\n  command = "echo hi"\n}\n')
    return home


# The agent is found only through IdentityAgent (with "~" and a "%" token), not SSH_AUTH_SOCK;
# IdentityAgent SSH_AUTH_SOCK means the environment's.
@pytest.mark.skipif(ON_WINE, reason="a unix socket agent, and the home given as HOME")
def test_identity_agent_path(server, tmp_path, tolvar):
    home = agent_only_home(tmp_path, server, "  IdentityAgent ~/agents/%h.sock\n")
    (home / "agents").mkdir()
    agent = Agent(home / "agents" / "127.0.0.1.sock")
    try:
        agent.add(server["client_key"])
        args = ["execute", f"--ssh-config={tmp_path / 'ssh_config'}", str(tmp_path / "one.hcl")]
        r = tolvar(args, cwd=str(tmp_path), env={"HOME": str(home)})
        assert (r.stderr, r.code) == ("", 0), r.stdout
        assert "✅ Success on web" in r.stdout and r.stdout.endswith(END)

        (tmp_path / "ssh_config").write_text(
            (tmp_path / "ssh_config").read_text().replace("~/agents/%h.sock", "SSH_AUTH_SOCK"))
        r = tolvar(args, cwd=str(tmp_path), env={"HOME": str(home), "SSH_AUTH_SOCK": agent.socket})
        assert (r.stderr, r.code) == ("", 0), r.stdout
        r = tolvar(args, cwd=str(tmp_path), env={"HOME": str(home)})
        assert r.code == 1 and "SSH_AUTH_SOCK is not set" in r.stdout, r.stdout
    finally:
        agent.stop()


# With IdentitiesOnly the agent offers only the keys of the identity files, and is not used at
# all when it holds none of them; without it, every agent key is offered.
@pytest.mark.skipif(ON_WINE, reason="a unix socket agent, and the home given as HOME")
def test_identities_only_filters_the_agent(server, tmp_path, tolvar):
    home = agent_only_home(tmp_path, server, "")
    for name in ("refused", "stranger"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        str(tmp_path / name)], check=True, stdin=subprocess.DEVNULL)
    agent = Agent(tmp_path / "agent.sock")
    try:
        agent.add(tmp_path / "refused", server["client_key"])
        config = (tmp_path / "ssh_config").read_text()
        args = ["execute", f"--ssh-config={tmp_path / 'ssh_config'}", str(tmp_path / "one.hcl")]
        env = {"HOME": str(home), "SSH_AUTH_SOCK": agent.socket}
        for extra, ok, methods in [
                ("  IdentitiesOnly yes\n  IdentityFile ~/../refused\n", False,
                 "none publickey agent"),
                ("  IdentitiesOnly yes\n  IdentityFile ~/../stranger\n", False, "none publickey"),
                ("  IdentityFile ~/../refused\n", True, "")]:
            (tmp_path / "ssh_config").write_text(config + extra)
            r = tolvar(args, cwd=str(tmp_path), env=env)
            assert (r.code == 0) == ok, (extra, r.stdout)
            if not ok:
                assert f"attempted methods [{methods}]," in r.stdout, (extra, r.stdout)
    finally:
        agent.stop()
