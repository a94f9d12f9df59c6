# SPDX-License-Identifier: Apache-2.0
"""The bound on the command output one run holds in memory, against a real OpenSSH server:
a server past it fails alone and the process stays within it; large outputs below it pass."""
import os
import re
import resource
import subprocess
import threading
import time

import pytest

from conftest import skip_on_wine, tolvar_command
from test_execute import END, Setup, action_block, failure, server  # noqa: F401 (fixture)

pytestmark = skip_on_wine("process limits and peak memory are read from the Linux process")

MiB = 1 << 20


@pytest.fixture
def setup(server, tmp_path):  # noqa: F811
    return Setup(server, tmp_path, None)


def run_measured(s, text, address_space=None):
    """Runs `tolvar execute` on `text`, standard output into a file, under an RLIMIT_AS of
    `address_space` when given; returns the exit status, standard output (bytes), standard
    error and the process's peak resident size in bytes."""
    config = s.workdir / "tolvar.hcl"
    config.write_text(text)
    argv, env = tolvar_command(["execute", str(config)], {"HOME": str(s.info["home"])})

    def limit():
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    out_path, err_path = s.workdir / "stdout", s.workdir / "stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, env=env, cwd=str(s.workdir), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, preexec_fn=limit)
        # A run that never ends fails the test instead of hanging it.
        watchdog = threading.Timer(120, proc.kill)
        watchdog.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            watchdog.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
    return (proc.returncode, out_path.read_bytes(), err_path.read_text(),
            usage.ru_maxrss * 1024)


def test_output_past_the_budget_fails_that_server_alone(setup):
    """Under a 1 GiB address-space limit the run may hold a quarter of it: the one server of ten
    that streams for ever fails once it passes that, its channel is closed so that the remote
    command stops, the nine others succeed, and the process never grows far past the bound."""
    s = setup
    second = s.info["second_port"]
    stopped = s.workdir / "zero-stopped"
    command = (f'case "$SSH_CONNECTION" in *" {second}") cat /dev/zero; touch {stopped};; '
               "*) echo fine;; esac")
    others = [f"s{i}" for i in range(1, 10)]
    text = (s.server_block("zero", port=second) + "".join(s.server_block(n) for n in others) +
            action_block("flood", command=command, parallel=True))
    code, out, err, peak = run_measured(s, text, address_space=1 << 30)
    out = out.decode()
    cause = ("failed to execute action on zero: command execution failed: ssh: command output "
             "exceeds the 256 MiB this run may hold in memory")
    results, _, failures = out.partition("❌ ")
    assert "❌ " + failures == f"❌ {cause}\n", out
    successes = results[results.index("✅"):].split("\n\n")
    assert sorted(successes) == sorted([f"✅ Success on {n}\n    fine" for n in others] + [""])
    assert (err, code) == (failure(f"failed to execute action flood: {cause}"), 1)
    assert peak < 256 * MiB + 64 * MiB, f"peak resident size {peak / MiB:.0f} MiB"
    # The closed channel reaches the remote command: cat ends on its broken pipe.
    for _ in range(200):
        if stopped.exists():
            break
        time.sleep(0.05)
    assert stopped.exists(), "the remote command still runs"


def test_large_output_within_the_default_budget(setup):
    """200 MB of output is held, returned and printed whole under the default budget."""
    s = setup
    size = 200_000_000
    code, out, err, _ = run_measured(
        s, s.server_block("big") + action_block("dump", command=f"head -c {size} /dev/zero"))
    head = "  ✅ Success on big\n  📄 Output:\n    "
    start = out.index(head.encode()) + len(head.encode())
    assert out[start + size:] == ("\n\n" + END).encode()
    assert out.count(b"\0", start, start + size) == size
    assert (err, code) == ("", 0)


def test_failures_held_for_printing_stay_within_the_budget(setup):
    """Four servers that each write 200 MB to standard error and exit 1, under a 1 GiB
    address-space limit (a 256 MiB budget): the failures wait for the slowest server within the
    budget, so each keeps its whole standard error, or the part the budget still held followed by
    a note of what was dropped, or fails on the budget while it runs; nothing runs out of memory
    and the run reports every server."""
    s = setup
    size = 200_000_000
    # One server writes at a time, and is read to its end before the next begins, so that no
    # capture meets another under way and the budget is left to the failures that wait.
    flood = s.workdir / "flood.sh"
    flood.write_text(f"exec 9>{s.workdir / 'lock'}\nflock 9\n"
                     f"head -c {size} /dev/zero | tr '\\0' e >&2\nsleep 1\nexit 1\n")
    command = f"sh {flood}"
    names = [f"s{i}" for i in range(4)]
    text = "".join(s.server_block(n) for n in names) + action_block(
        "flood", command=command, parallel=True)
    code, out, err, peak = run_measured(s, text, address_space=1 << 30)
    limit = b"command output exceeds the 256 MiB this run may hold in memory"
    failed = re.compile(
        "❌ ".encode() + b"failed to execute action on (s\\d): command execution failed: "
        b"(?:Process exited with status 1, stderr: (e*)(?:\\n\\[(\\d+) more bytes dropped: " +
        limit + b"\\])?|ssh: " + limit + b")\\n")
    reported, kept, position = [], 0, out.index("❌ ".encode())
    for match in failed.finditer(out, position):
        assert match.start() == position, out[position:position + 300]
        position = match.end()
        reported.append(match.group(1).decode())
        if match.start(2) >= 0:
            length = match.end(2) - match.start(2)
            kept += length
            dropped = int(match.group(3) or 0)
            assert length + dropped == size, (match.group(1), length, dropped)
    assert position == len(out) and sorted(reported) == names, out[position:position + 300]
    assert kept <= 256 * MiB, f"{kept / MiB:.0f} MiB of standard error held"
    assert code == 1 and err.startswith("Error: failed to execute action flood: failed to "
                                        "execute action on s"), err[:300]
    assert peak < 256 * MiB + 64 * MiB, f"peak resident size {peak / MiB:.0f} MiB"
