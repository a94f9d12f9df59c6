# SPDX-License-Identifier: Apache-2.0
"""`tolvar execute` against servers that stall after login or hang up during it: each such
server fails with its cause within the time-out, and the run goes on with the next one."""
import pathlib
import subprocess
import sys
import time

import pytest

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
import sshd  # noqa: E402


def server_block(name, port, password="pw", key_file=None):
    lines = [f'server "{name}" {{', '  host = "127.0.0.1"', f"  port = {port}", '  user = "u"']
    if password:
        lines.append(f'  password = "{password}"')
    if key_file:
        lines.append(f'  key_file = "{key_file}"')
    return "\n".join(lines) + "\n}\n"


def run(tolvar, workdir, home, text, timeout):
    (workdir / "tolvar.hcl").write_text(text)
    start = time.monotonic()
    r = tolvar(["execute", "--timeout", str(timeout), "tolvar.hcl"], cwd=str(workdir),
               env={"HOME": str(home)}, timeout=120)
    return r, time.monotonic() - start


# The big command gets a longer time-out: the fine server, a Python one, must take in all 8 MiB
# and answer within it, which takes seconds on a busy machine.
@pytest.mark.parametrize("scenario, big_command, timeout, cause", [
    ({"stall_session": True}, False, 2,
     "failed to create session: ssh: no answer to the session request within 2 seconds"),
    ({"commands": {"*": {"no_exec_reply": True}}}, False, 2,
     "command execution failed: ssh: no answer to the exec request within 2 seconds, stderr: "),
    ({"stop_reading": True}, True, 10,
     "command execution failed: ssh: the server stopped reading the command text for 10 seconds, "
     "stderr: "),
], ids=["session-open", "exec-reply", "command-text"])
def test_stuck_server_fails_and_the_run_goes_on(tolvar, scripted, tmp_path, scenario,
                                                big_command, timeout, cause):
    stuck = scripted("stuck", {"auth_methods": [], **scenario})
    fine = scripted("fine", {"auth_methods": [], "commands": {"*": {"stdout": "done\n"}}})
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    (home / ".ssh" / "known_hosts").write_text(
        f"[127.0.0.1]:{stuck.port} {stuck.host_pub}\n[127.0.0.1]:{fine.port} {fine.host_pub}\n")
    if big_command:
        # Far more than the socket buffers hold, so the send blocks on a server that stopped reading.
        action = 'action "go" {\n  command = "' + "#" * (8 << 20) + '"\n}\n'
    else:
        action = 'action "go" {\n  command = "true"\n}\n'
    r, took = run(tolvar, tmp_path, home,
                  server_block("stuck", stuck.port) + server_block("fine", fine.port) + action,
                  timeout)
    assert f"  ❌ Failed to execute action on stuck: {cause}\n" in r.stdout
    assert "  ✅ Success on fine\n" in r.stdout
    assert r.code == 1
    assert took < 60


def test_disconnect_during_authentication_is_reported_at_once(tolvar, tmp_path):
    d = tmp_path / "sshd"
    info = sshd.start(str(d), password_auth=True, extra_config=["MaxAuthTries 2"])
    try:
        stranger = tmp_path / "stranger"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(stranger)],
                       check=True, stdin=subprocess.DEVNULL)
        text = server_block("guarded", info["port"], password="wrong", key_file=str(stranger))
        text = text.replace('user = "u"', f'user = "{info["user"]}"')
        r, took = run(tolvar, tmp_path, info["home"], text + 'action "go" {\n  command = "true"\n}\n',
                      30)
    finally:
        sshd.stop(str(d))
    assert (f"  ❌ Failed to connect to guarded: failed to connect to {info['user']}@127.0.0.1:"
            f"{info['port']}: ssh: handshake failed: ssh: server disconnected: Too many "
            "authentication failures\n") in r.stdout
    assert took < 30
