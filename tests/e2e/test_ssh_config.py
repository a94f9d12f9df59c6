# SPDX-License-Identifier: Apache-2.0
"""Reaching servers the way the OpenSSH client does: "~" in key and script paths, first contact
with new servers (--accept-new-host-keys), and the user's ssh_config (--ssh-config), against real
OpenSSH servers on 127.0.0.1."""
import os
import pathlib
import shutil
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
