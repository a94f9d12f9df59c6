# SPDX-License-Identifier: Apache-2.0
"""Steering `tolvar execute` from the command line against real OpenSSH servers on 127.0.0.1:
choosing actions and servers, ad-hoc commands, the configuration on standard input, dry runs."""
import re
import socket
import subprocess

import pytest

from conftest import EXECUTE_USAGE, tolvar_command
from test_execute import action_block, connecting, server, setup  # noqa: F401 (fixtures)

END = "\n✅ All actions completed successfully!\n"


def failure(message, usage=EXECUTE_USAGE):
    e = f"Error: {message}\n"
    return e + usage + "\n" + e


def fleet(s, extra=""):
    """Four servers on the one sshd and a fifth that is down, told apart by their names."""
    return (s.server_block("web01", tags={"role": "web"}) +
            s.server_block("web02", tags={"role": "web", "canary": "yes"}) +
            s.server_block("web7", tags={"role": "web"}) +
            s.server_block("db1", tags={"role": "db", "canary": "yes"}) +
            s.server_block("down", down=True) + extra +
            action_block("first", command="true", tags=["role"]) +
            action_block("second", command="true", servers=["db1", "web01"]))


def ran(stdout):
    """(action, server) for each success line, in order."""
    out, action = [], None
    for line in stdout.splitlines():
        if m := re.match(r"⚡ Executing action: (.*)", line):
            action = m.group(1)
        elif m := re.match(r"  ✅ Success on (.*)", line):
            out.append(f"{action}:{m.group(1)}")
    return " ".join(out)


SELECTIONS = [
    ([], "first:web01 first:web02 first:web7 first:db1 second:db1 second:web01"),
    (["-a", "second"], "second:db1 second:web01"),
    (["--action", "s*,f*"], "first:web01 first:web02 first:web7 first:db1 second:db1 second:web01"),
    (["--skip-action", "first"], "second:db1 second:web01"),
    (["-l", "web01"], "first:web01 second:web01"),
    (["-l", "web0?", "-a", "first"], "first:web01 first:web02"),
    (["-l", "web[01-02,7]"], "first:web01 first:web02 first:web7 second:web01"),
    (["-l", "web[1-7]"], "first:web7"),
    (["-l", "tag:canary"], "first:web02 first:db1 second:db1"),
    (["-l", "tag:role=db"], "first:db1 second:db1"),
    (["-l", "web*", "-l", "&tag:canary"], "first:web02"),
    (["-l", "*,!web*"], "first:db1 second:db1"),
    (["-x", "db1,web0[1-2]"], "first:web7"),
    (["-l", "@LIST"], "first:web02 first:db1 second:db1"),
]


@pytest.mark.parametrize("flags,expected", SELECTIONS)
def test_selection_chooses_actions_and_servers(setup, flags, expected):
    s = setup
    (s.workdir / "list.txt").write_text("# canaries\nweb02\ndb1  # the database\n\n")
    flags = [f.replace("@LIST", "@" + str(s.workdir / "list.txt")) for f in flags]
    r = s.run(fleet(s), *flags)
    assert (ran(r.stdout), r.stderr, r.code) == (expected, "", 0)
    assert "down" not in r.stdout


@pytest.mark.parametrize("flags,message", [
    (["-l", "web9"], 'no server matches "web9"'),
    (["-l", "web*,&mail*"], 'no server matches "mail*"'),
    (["-l", "web[1-"], 'invalid range in pattern "web[1-"'),
    (["-a", "deploy"], 'no action matches "deploy"'),
    (["-a", "second", "-l", "web7"], "the selection leaves no action to run"),
    (["--command", "true", "-a", "first"],
     "--action and --skip-action cannot be used with --command or --script"),
    (["--command", "true", "--script", "x.sh"], "--command and --script cannot be used together"),
])
def test_selection_errors_come_before_any_connection(setup, flags, message):
    s = setup
    r = s.run(fleet(s), *flags)
    assert (r.stdout, r.stderr, r.code) == ("", failure(message), 1)


def test_action_left_without_servers_is_skipped_with_one_line(setup):
    s = setup
    r = s.run(fleet(s), "-l", "web7")
    assert r.stdout == (
        "🚀 Starting execution of 2 actions...\n"
        "\n⚡ Executing action: first\n🌐 Target servers: 1\n" + connecting(s, "web7") +
        "  ✅ Success on web7\n"
        "\n⏭ Skipping action second: the selection leaves it no server\n" + END)
    assert (r.stderr, r.code) == ("", 0)


def test_list_and_validate_take_the_selection(setup, tolvar):
    s = setup
    path = s.workdir / "tolvar.hcl"
    path.write_text(fleet(s))
    r = tolvar(["list", str(path), "-l", "tag:canary", "-a", "second"])
    user = s.info["user"]
    assert (r.stdout, r.code) == (
        f"🌐 Servers:\n  - db1 ({user}@127.0.0.1:{s.info['port']})\n"
        "\n⚡ Actions:\n  - second: \n", 0)
    r = tolvar(["validate", str(path), "-x", "nothing*", "-a", "f*"])
    assert (r.stdout, r.code) == (
        f"✅ Configuration file '{path}' is valid\n📊 Found 5 servers and 2 actions\n", 0)
    r = tolvar(["validate", str(path), "-l", "web9"])
    assert r.code == 1 and 'Error: no server matches "web9"' in r.stderr


def test_ad_hoc_command_and_script_run_on_the_files_servers(setup):
    s = setup
    (s.workdir / "hi.sh").write_text("echo hi from $0\n")
    r = s.run(fleet(s), "--command", "echo adhoc", "-x", "down,web*")
    assert r.stdout == (
        "🚀 Starting execution of 1 actions...\n"
        "\n⚡ Executing action: ad-hoc\n🌐 Target servers: 1\n" + connecting(s, "db1") +
        "  ✅ Success on db1\n  📄 Output:\n    adhoc\n\n" + END)
    r = s.run(fleet(s), "--script", "hi.sh", "-p", "-l", "web01,web02")
    assert ran(r.stdout) == "" and r.code == 0  # parallel prints its own result lines
    assert r.stdout.count("hi from") == 2 and "Target servers: 2" in r.stdout


def test_configuration_from_standard_input(setup):
    s = setup
    argv, env = tolvar_command(["execute", "-", "--command", "echo piped", "-l", "db1"],
                               env={"HOME": str(s.info["home"])})
    r = subprocess.run(argv, env=env, cwd=str(s.workdir), input=fleet(s).encode(),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "  ✅ Success on db1\n  📄 Output:\n    piped\n" in r.stdout.decode()


def test_excluding_a_jump_host_keeps_it_as_a_hop(setup):
    s = setup
    text = fleet(s).replace('server "web7" {', 'server "web7" {\n  jump = "db1"')
    r = s.run(text, "-x", "db1", "-a", "first")
    assert ran(r.stdout) == "first:web01 first:web02 first:web7" and r.code == 0
    assert "via db1" in r.stdout


def test_dry_run_plans_without_connecting(setup):
    """The plan names every server and its route, and nothing is connected to: a listener that
    stands for one server sees no connection, and a server on a closed port still plans."""
    s = setup
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.setblocking(False)
    watched = listener.getsockname()[1]
    (s.workdir / "run.sh").write_text("echo 12345\n")
    text = (s.server_block("bastion", port=watched) +
            s.server_block("web", port=watched).replace("\n}", '\n  jump = "bastion"\n}', 1) +
            s.server_block("down", down=True) +
            action_block("deploy", command='echo "hi"\n', description="Roll out", parallel=True) +
            action_block("report", script="run.sh", servers=["down"]))
    r = s.run(text, "-n", "-x", "bastion")
    user = s.info["user"]
    assert r.stdout == (
        "🧪 Dry run of 2 actions: nothing is connected to or run\n"
        "\n⚡ Action: deploy\n📝 Description: Roll out\n"
        "  🔀 Parallel: every server at once; the first failure ends the run\n"
        "  🌐 Target servers: 2\n"
        f"    - web ({user}@127.0.0.1:{watched} via bastion)\n"
        f"    - down ({user}@127.0.0.1:{s.closed})\n"
        '  💻 Command: "echo \\"hi\\"\\n"\n'
        "\n⚡ Action: report\n"
        "  🔁 Sequential: one server after another; a failure does not stop the action\n"
        "  🌐 Target servers: 1\n"
        f"    - down ({user}@127.0.0.1:{s.closed})\n"
        "  📜 Script: run.sh (11 bytes)\n")
    assert (r.stderr, r.code) == ("", 0)
    with pytest.raises(BlockingIOError):
        listener.accept()
    listener.close()

    (s.workdir / "run.sh").unlink()
    r = s.run(text, "--dry-run")
    assert r.code == 1 and "Error: failed to read script file run.sh: open run.sh:" in r.stderr


EXIT_CODES = [
    # (mode, servers up/down, command, extra flags, status)
    ("detailed", ["a"], "true", [], 0),
    ("detailed", ["a"], "exit 3", [], 1),
    ("detailed", ["a", "-down"], "true", [], 3),
    ("detailed", ["a", "-down"], "exit 3", [], 3),
    ("detailed", ["a"], "true", ["-l", "nothing"], 2),
    ("detailed", ["a"], "true", ["--bogus"], 2),
    ("detailed", ["a"], "true", ["--script", "missing.sh", "-n"], 2),
    ("max", ["a"], "true", [], 0),
    ("max", ["a"], "exit 200", [], 200),
    ("max", ["a"], "kill -9 $$", [], 137),
    ("max", ["a", "-down"], "exit 3", ["-p"], 255),
    ("max", ["a"], "true", ["-l", "nothing"], 1),
    ("simple", ["a", "-down"], "exit 3", [], 1),
]


@pytest.mark.parametrize("mode,servers,command,flags,status", EXIT_CODES)
def test_exit_codes(setup, mode, servers, command, flags, status):
    s = setup
    text = "".join(s.server_block(n.lstrip("-"), down=n.startswith("-")) for n in servers)
    r = s.run(text + action_block("go", command=command), "--exit-codes", mode, *flags)
    assert r.code == status, (r.stdout, r.stderr)


def test_max_takes_the_largest_status_across_servers(setup):
    s = setup
    text = (s.server_block("a") + s.server_block("b") +
            action_block("one", command="exit 4", servers=["a"]) +
            action_block("two", command="exit 9", servers=["b"]))
    r = s.run(text, "--exit-codes", "max", "-p")
    assert r.code == 4  # a parallel failure ends the run before the second action
    r = s.run(text, "--exit-codes=max")
    assert r.code == 9


def test_exit_codes_value_is_checked(setup):
    s = setup
    r = s.run(s.server_block("a") + action_block("go", command="true"), "--exit-codes", "most")
    assert r.code == 1
    assert ('invalid argument "most" for "--exit-codes" flag: must be one of: simple, detailed, '
            'max') in r.stderr


def test_fanout_keeps_at_most_n_servers_in_flight(setup):
    """Ten servers, fanout 3: each command marks its start and end in one log; at no point are
    more than three running, and the window does fill up to three."""
    s = setup
    log = s.workdir / "overlap.log"
    servers = "".join(s.server_block(f"n{i:02d}") for i in range(10))
    command = f"echo + >> {log}; sleep 0.4; echo - >> {log}"
    r = s.run(servers + action_block("go", command=command, parallel=True), "-f", "3")
    assert (r.stderr, r.code) == ("", 0)
    assert r.stdout.count("✅ Success on") == 10
    running = peak = 0
    for mark in log.read_text().split():
        running += 1 if mark == "+" else -1
        peak = max(peak, running)
    assert peak == 3


def test_fanout_is_shown_in_the_plan_and_checked(setup):
    s = setup
    text = s.server_block("a") + s.server_block("b") + action_block("go", command="true")
    r = s.run(text, "-n", "-p", "--fanout=1")
    assert "  🔀 Parallel: at most 1 servers at once; the first failure ends the run\n" in r.stdout
    r = s.run(text, "-f", "-1")
    assert r.code == 1 and "Error: --fanout must be 0 or more, not -1" in r.stderr


def outcomes(stdout):
    """(action, mark, server) for each server's ending, in order: + success, - failure, . not
    started."""
    out, action = [], None
    for line in stdout.splitlines():
        if m := re.match(r"⚡ Executing action: (.*)", line):
            action = m.group(1)
        elif m := re.match(r" *✅ Success on (.*)", line):
            out.append(f"{action}+{m.group(1)}")
        elif m := re.match(r" *❌ [Ff]ailed to connect to (\w+)", line):
            out.append(f"{action}-{m.group(1)}")
        elif m := re.match(r" *⛔ Not started on (.*)", line):
            out.append(f"{action}.{m.group(1)}")
    return " ".join(out)


MAX_FAILURES = [
    # (flags, what each server did, exit status with --exit-codes detailed)
    (["--max-failures", "0"], "one+a one-down one.b one.c", 5),
    (["--max-failures", "1"],
     "one+a one-down one+b one+c two+a two-down two+b two+c", 3),  # one server, failed twice
    (["--max-failures", "25%"], "one+a one-down one+b one+c two+a two-down two+b two+c", 3),
    (["--max-failures", "24%"], "one+a one-down one.b one.c", 5),
    ([], "one+a one-down one+b one+c two+a two-down two+b two+c", 3),
]


@pytest.mark.parametrize("flags,expected,status", MAX_FAILURES)
def test_max_failures_stops_the_run_after_too_many_failed_servers(setup, flags, expected,
                                                                  status):
    s = setup
    text = (s.server_block("a") + s.server_block("down", down=True) + s.server_block("b") +
            s.server_block("c") + action_block("one", command="true") +
            action_block("two", command="true"))
    r = s.run(text, "--exit-codes", "detailed", *flags)
    assert (outcomes(r.stdout), r.code) == (expected, status), (r.stdout, r.stderr)
    if status == 5:
        assert "Error: stopped after 1 failed server (--max-failures " in r.stderr
        assert "two" not in r.stdout


def test_max_failures_lets_a_parallel_failure_go_on_until_the_limit(setup):
    """Without the flag a parallel failure ends the run; with a limit not yet passed the next
    action runs, and once it is passed none does."""
    s = setup
    text = (s.server_block("a") + s.server_block("b") +
            action_block("one", command="test $(hostname) = never", servers=["a"]) +
            action_block("two", command="exit 7", servers=["b"]) +
            action_block("three", command="true", servers=["a", "b"]))
    r = s.run(text, "-p")
    assert "two" not in r.stdout and r.code == 1
    r = s.run(text, "-p", "--max-failures", "1", "--exit-codes", "detailed")
    assert "⚡ Executing action: two" in r.stdout and "three" not in r.stdout
    assert (r.code, r.stderr.splitlines()[-1]) == (
        5, "Error: stopped after 2 failed servers (--max-failures 1)")
    r = s.run(text, "-p", "--max-failures", "2")
    assert r.stdout.count("✅ Success on") == 2 and r.code == 1
    assert r.stderr.splitlines()[-1] == "Error: 2 of 4 server runs failed"


def test_max_failures_is_shown_in_the_plan_and_checked(setup):
    s = setup
    text = s.server_block("a") + s.server_block("b") + action_block("go", command="true")
    r = s.run(text, "-n", "--max-failures", "50%")
    assert ("  🔁 Sequential: one server after another; the run stops once more than 1 server "
            "has failed\n") in r.stdout
    r = s.run(text, "-n", "-p", "--max-failures", "0")
    assert ("  🔀 Parallel: every server at once; the run stops once more than 0 servers have "
            "failed\n") in r.stdout
    for bad in ["x", "-1", "101%", "%", "1.5"]:
        r = s.run(text, "--max-failures", bad, "--exit-codes", "detailed")
        assert r.code == 2 and ("--max-failures must be a number of servers or a percentage "
                                f"from 0% to 100%, not {bad}") in r.stderr
