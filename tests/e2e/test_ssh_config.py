# SPDX-License-Identifier: Apache-2.0
"""Reaching servers the way the OpenSSH client does: "~" in key and script paths, first contact
with new servers (--accept-new-host-keys), and the user's ssh_config (--ssh-config), against real
OpenSSH servers on 127.0.0.1."""
import os
import pathlib
import shutil
import subprocess
import sys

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
        changed = [f"[{hosts[0]}]:{info['port']} " + " ".join(
            open(str(other) + ".pub").read().split()[:2])] + lines[1:]
        known.write_text("\n".join(changed) + "\n")
        refused = run("--accept-new-host-keys")
        assert refused.code == 1
        assert f"host key of [{hosts[0]}]:{info['port']} has CHANGED" in refused.stdout
        assert "Added" not in refused.stderr
        assert known.read_text() == "\n".join(changed) + "\n"
