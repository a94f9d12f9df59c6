# SPDX-License-Identifier: Apache-2.0
"""The session farm (tests/support/session_farm.py) the scale benchmarks rest on: tolvar
reaches it on every loopback address it lists, it holds every session of a parallel action
at once, runs only its built-in commands and lets in only its one client key."""
import subprocess

import pytest

from conftest import run_tolvar, skip_on_wine
import session_farm

pytestmark = skip_on_wine("the farm serves the Linux scale benchmarks")


@pytest.fixture(scope="module")
def farm(tmp_path_factory):
    with session_farm.Farm(str(tmp_path_factory.mktemp("farm"))) as f:
        yield f


def config(info, count, command, key):
    servers = "".join(
        f'server "s{i:02d}" {{\n  host = "{info["addresses"][i % len(info["addresses"])]}"\n'
        f'  port = {info["port"]}\n  user = "{info["user"]}"\n  key_file = "{key}"\n}}\n'
        for i in range(count))
    return servers + f'action "a" {{\n  command = "{command}"\n  parallel = true\n}}\n'


def foreign_key(d):
    path = d / "foreign_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return str(path)


# (command, count, client key, exit code, text each server's result carries, sessions opened)
CASES = {
    "held": ("sleep 2; echo hello", 50, None, 0, "✅ Success on", 50),
    "unsupported": ("ls", 3, None, 1,
                    "Process exited with status 127, stderr: session_farm: unsupported "
                    "command: ls", 3),
    "foreign key": ("true", 3, foreign_key, 1, "unable to authenticate", 0),
}


@pytest.mark.parametrize("command,count,key,code,each,held", CASES.values(), ids=CASES.keys())
def test_farm(farm, tmp_path, command, count, key, code, each, held):
    key = key(tmp_path) if key else farm.info["client_key"]
    path = tmp_path / "farm.hcl"
    path.write_text(config(farm.info, count, command, key))
    farm.reset()
    before = farm.stats()["sessions"]
    r = run_tolvar(["execute", "-t", "60", str(path)], env={"HOME": farm.info["home"]})
    after = farm.stats()
    assert r.code == code, r.stdout + r.stderr
    assert r.stdout.count(each) == count, r.stdout
    hello = sum(1 for line in r.stdout.splitlines() if line.strip() == "hello")
    assert hello == (count if "hello" in command else 0)
    assert after["sessions"] - before == held
    if command.startswith("sleep"):
        assert after["peak_open"] == held
