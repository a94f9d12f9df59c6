# SPDX-License-Identifier: Apache-2.0
"""The command line as a user meets it: help, flags, errors, validate and list."""
import os

import pytest
from conftest import EXECUTE_USAGE, PROJECT_VERSION, skip_on_wine

ROOT_HELP = """Tolvar is a powerful SSH automation tool that allows you to:
- Connect to multiple servers via SSH
- Execute commands and scripts from HCL2 configuration files
- Manage server operations in a declarative way
- Support for parallel execution and error handling

""" + (ROOT_COMMANDS := """Usage:
  tolvar [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  execute     Execute actions from HCL2 configuration file
  help        Help about any command
  list        List servers and actions from configuration file
  validate    Validate HCL2 configuration file
""") + """
Flags:
  -h, --help      help for tolvar
  -v, --version   version for tolvar

Use "tolvar [command] --help" for more information about a command.
"""

# After an unknown help topic the root was not the command that ran, so it has no --help flag.
ROOT_USAGE = ROOT_COMMANDS + """
Use "tolvar [command] --help" for more information about a command.
"""

EXECUTE_HELP = ("Execute actions defined in an HCL2 configuration file on remote servers via SSH\n\n"
                + EXECUTE_USAGE)


def usage(name):
    return f"""Usage:
  tolvar {name} [config-file] [flags]

Flags:
  -a, --action strings        Run only these actions: names or globs, comma-separated
  -c, --config string         Configuration file path
  -x, --exclude strings       Leave out these servers (patterns as for --limit)
  -h, --help                  help for {name}
  -l, --limit strings         Run only on these servers: names, globs, ranges (web[01-20]),
                              tag:KEY, tag:KEY=VALUE, @FILE; a leading ! excludes, & intersects
      --skip-action strings   Leave out these actions: names or globs, comma-separated
      --ssh-config[=string]   Take host settings from ssh_config (alone: ~/.ssh/config)
"""


VALIDATE_HELP = "Validate the syntax and structure of an HCL2 configuration file\n\n" + usage("validate")


def failure(message, usage_block):
    """What a failed run writes to standard error: the layer's copy, the usage, the entry's copy."""
    e = f"Error: {message}\n"
    return e + usage_block + "\n" + e


def unknown(message):
    e = f"Error: {message}\n"
    return e + "Run 'tolvar --help' for usage.\n" + e


GOOD = """server "web1" {
  host     = "192.0.2.10"
  user     = "deploy"
  key_file = "keys/web1_ed25519"
  tags     = { web = "yes", env = "prod" }
}

server "db1" {
  host     = "192.0.2.11"
  port     = 2222
  user     = "admin"
  password = "secret"
}

action "uptime" {
  description = "Show uptime"
  command     = "uptime"
  tags        = ["web"]
}

action "cleanup" {
  command = "rm -rf /tmp/cache"
}
"""

ONE_SERVER = 'server "a" {\n  host = "h"\n  user = "u"\n  port = 0\n  password = "p"\n}\n'
NO_SERVER = 'action "x" {\n  command = "true"\n}\n'
DUPLICATE = ONE_SERVER + ONE_SERVER

LISTING = """\U0001F310 Servers:
  - web1 (deploy@192.0.2.10:22)
  - db1 (admin@192.0.2.11:2222)

\u26A1 Actions:
  - uptime: Show uptime
  - cleanup: \n"""


def valid(path, servers, actions):
    return (f"\u2705 Configuration file '{path}' is valid\n"
            f"\U0001F4CA Found {servers} servers and {actions} actions\n")


NOT_REQUIRED = failure("config file is required", usage("validate"))

# (arguments, expected stdout, expected stderr, expected exit status)
CASES = [
    # help
    ([], ROOT_HELP, "", 0),
    (["--help", "execute"], ROOT_HELP, "", 0),
    (["help"], ROOT_HELP, "", 0),
    (["execute", "--help"], EXECUTE_HELP, "", 0),
    (["help", "execute"], EXECUTE_HELP, "", 0),
    (["validate", "-h"], VALIDATE_HELP, "", 0),
    (["execute", "a", "b", "--help"], EXECUTE_HELP, "", 0),
    (["help", "foo", "bar"], "", "Unknown help topic [`foo` `bar`]\n" + ROOT_USAGE, 0),
    # version, the project's
    (["--version"], f"tolvar version {PROJECT_VERSION}\n", "", 0),
    (["-v"], f"tolvar version {PROJECT_VERSION}\n", "", 0),
    (["list", "--version"], "", failure("unknown flag: --version", usage("list")), 1),
    # unknown commands and suggestions
    (["lst"], "", unknown('unknown command "lst" for "tolvar"\n\nDid you mean this?\n\tlist\n'), 1),
    (["e"], "", unknown('unknown command "e" for "tolvar"\n\nDid you mean this?\n\texecute\n'), 1),
    (["Execute"], "",
     unknown('unknown command "Execute" for "tolvar"\n\nDid you mean this?\n\texecute\n'), 1),
    (["xyz"], "", unknown('unknown command "xyz" for "tolvar"'), 1),
    (["-p", "execute", "x.hcl"], "", unknown('unknown command "x.hcl" for "tolvar"'), 1),
    # configuration path
    (["validate"], "", NOT_REQUIRED, 1),
    (["validate", "-c", "good.hcl", ""], "", NOT_REQUIRED, 1),
    (["validate", "-c", "none.hcl", "good.hcl"], valid("good.hcl", 2, 2), "", 0),
    (["validate", "--config=good.hcl"], valid("good.hcl", 2, 2), "", 0),
    (["validate", "nope.hcl"], "", failure("config file nope.hcl does not exist", usage("validate")), 1),
    (["list", "good.hcl"], LISTING, "", 0),
    (["list", "-cgood.hcl"], LISTING, "", 0),
    (["list", "--", "good.hcl"], LISTING, "", 0),
    (["validate", "one.hcl"], valid("one.hcl", 1, 0), "", 0),
    (["list", "one.hcl"], "\U0001F310 Servers:\n  - a (u@h:22)\n\n\u26A1 Actions:\n", "", 0),
    # positional rule and flag errors
    (["list", "a.hcl", "b.hcl"], "", failure("accepts at most 1 arg(s), received 2", usage("list")), 1),
    (["execute", "--parallel", "false", "x.hcl"], "",
     failure("accepts at most 1 arg(s), received 2", EXECUTE_USAGE), 1),
    (["execute", "-c", "a.hcl"], "", failure("unknown shorthand flag: 'c' in -c", EXECUTE_USAGE), 1),
    (["execute", "-pc", "a.hcl"], "", failure("unknown shorthand flag: 'c' in -c", EXECUTE_USAGE), 1),
    (["execute", "--config", "a.hcl"], "", failure("unknown flag: --config", EXECUTE_USAGE), 1),
    (["execute", "--timeout"], "", failure("flag needs an argument: --timeout", EXECUTE_USAGE), 1),
    (["execute", "-t"], "", failure("flag needs an argument: 't' in -t", EXECUTE_USAGE), 1),
    (["execute", "---x"], "", failure("bad flag syntax: ---x", EXECUTE_USAGE), 1),
    (["execute", "--timeout", "x", "--help"], "", failure(
        'invalid argument "x" for "-t, --timeout" flag: parseInt: parsing "x": invalid syntax',
        EXECUTE_USAGE), 1),
    (["execute", "-t", "30s", "x.hcl"], "", failure(
        'invalid argument "30s" for "-t, --timeout" flag: parseInt: parsing "30s": invalid syntax',
        EXECUTE_USAGE), 1),
    (["execute", "-t", "1e3", "x.hcl"], "", failure(
        'invalid argument "1e3" for "-t, --timeout" flag: parseInt: parsing "1e3": invalid syntax',
        EXECUTE_USAGE), 1),
    (["execute", "-t", "9223372036854775808", "x.hcl"], "", failure(
        'invalid argument "9223372036854775808" for "-t, --timeout" flag: parseInt: parsing '
        '"9223372036854775808": value out of range', EXECUTE_USAGE), 1),
    (["execute", "--parallel=yes", "x.hcl"], "", failure(
        'invalid argument "yes" for "-p, --parallel" flag: parseBool: parsing "yes": invalid syntax',
        EXECUTE_USAGE), 1),
    # loading failures, wrapped by each handler
    (["validate", "none.hcl"], "", failure(
        "validation failed: configuration validation failed: at least one server must be defined",
        usage("validate")), 1),
    (["list", "none.hcl"], "", failure(
        "failed to parse config: configuration validation failed: at least one server must be "
        "defined", usage("list")), 1),
    (["execute", "none.hcl"], "", failure(
        "failed to parse config: configuration validation failed: at least one server must be "
        "defined", EXECUTE_USAGE), 1),
    (["list", "dup.hcl"], "", failure(
        "failed to parse config: configuration validation failed: duplicate server name: a",
        usage("list")), 1),
    (["validate", "dir"], "", failure(
        'validation failed: failed to parse HCL file: <no location>: Failed to read file; The '
        'configuration file "dir" could not be read.', usage("validate")), 1),
    # saved in UTF-16, as Windows PowerShell 5.1's `>` writes it (with a byte order mark) and as
    # some tools write it without one: one problem that names the encoding
    (["validate", "utf16.hcl"], "", failure(
        "validation failed: failed to parse HCL file: utf16.hcl:1,1-1: Invalid character encoding; "
        "The file is encoded in UTF-16 (little-endian); save it as UTF-8.", usage("validate")), 1),
    (["execute", "utf16be.hcl"], "", failure(
        "failed to parse config: failed to parse HCL file: utf16be.hcl:1,1-1: Invalid character "
        "encoding; The file is encoded in UTF-16 (big-endian); save it as UTF-8.", EXECUTE_USAGE),
     1),
]

# Every timeout spelling that means 30 gets past flag parsing to the missing file.
TIMEOUT_SPELLINGS = [["-t", "0x1e"], ["-t", "036"], ["-t", "0b11110"], ["-t", "3_0"], ["-t", "+30"],
                     ["-t=30"], ["-t30"], ["--timeout=0o36"], ["-pt", "30"], ["-t", "-5"], ["-t", "0"]]


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "good.hcl").write_text(GOOD)
    (tmp_path / "one.hcl").write_text(ONE_SERVER)
    (tmp_path / "none.hcl").write_text(NO_SERVER)
    (tmp_path / "dup.hcl").write_text(DUPLICATE)
    (tmp_path / "dir").mkdir()
    (tmp_path / "utf16.hcl").write_bytes(b"\xff\xfe" + GOOD.replace("\n", "\r\n").encode("utf-16-le"))
    (tmp_path / "utf16be.hcl").write_bytes(GOOD.encode("utf-16-be"))
    return tmp_path


@pytest.mark.parametrize("args,stdout,stderr,code", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_command_line(tolvar, workdir, args, stdout, stderr, code):
    result = tolvar(args, cwd=workdir)
    assert (result.stdout, result.stderr, result.code) == (stdout, stderr, code)


@pytest.mark.parametrize("spelling", TIMEOUT_SPELLINGS, ids=" ".join)
def test_timeout_spellings_are_accepted(tolvar, workdir, spelling):
    result = tolvar(["execute", *spelling, "missing.hcl"], cwd=workdir)
    assert result.stderr == failure("config file missing.hcl does not exist", EXECUTE_USAGE)
    assert result.code == 1


LONG_WORD = "x" * 100_000

# Bytes that are not UTF-8, a 100 KB word and thousands of words: clear errors, no crash.
HOSTILE_ARGUMENTS = [
    pytest.param(["validate", b"\xff\xfe.hcl"],
                 lambda r: r.stderr.startswith("Error: config file \udcff\udcfe.hcl does not exist\n"),
                 marks=skip_on_wine("Windows arguments are UTF-16; bytes that are not UTF-8 "
                                    "cannot be given"), id="not-utf8"),
    pytest.param([LONG_WORD],
                 lambda r: r.code == 1 and r.stderr.startswith(
                     f'Error: unknown command "{LONG_WORD}"'),
                 marks=skip_on_wine("a Windows command line holds at most 32767 characters"),
                 id="100KB-word"),
    pytest.param(["list", *(["a.hcl"] * 5000)],
                 lambda r: r.code == 1 and "accepts at most 1 arg(s), received 5000" in r.stderr,
                 id="5000-words"),
]


@pytest.mark.parametrize("args,check", HOSTILE_ARGUMENTS)
def test_hostile_arguments_fail_cleanly(tolvar, workdir, args, check):
    result = tolvar(args, cwd=workdir)
    assert check(result), (result.code, result.stderr[:500])


@skip_on_wine("a FIFO is a POSIX file, which Windows has no counterpart of")
def test_fifo_without_writer_reads_as_empty(tolvar, workdir):
    os.mkfifo(workdir / "pipe.hcl")
    result = tolvar(["validate", "pipe.hcl"], cwd=workdir, timeout=20)
    assert result.code == 1
    assert "configuration validation failed: at least one server must be defined" in result.stderr


def test_values_print_unchanged(tolvar, workdir):
    (workdir / "odd.hcl").write_text(
        'server "50%" {\n  host = "::1"\n  user = "a\\nb"\n  password = "p"\n}\n')
    result = tolvar(["list", "odd.hcl"], cwd=workdir)
    assert result.stdout == "\U0001F310 Servers:\n  - 50% (a\nb@::1:22)\n\n\u26A1 Actions:\n"


def large_config(count):
    """A configuration of a few MB, large enough for the loader to prepare its memory ahead,
    with templates, arithmetic, escapes and tag maps to evaluate; and the listing it gives."""
    blocks, servers, actions = [], [], []
    for i in range(count):
        blocks.append(f'server "web-{i:05}" {{\n  host = "10.{i // 256 % 256}.${{{i % 256} + 0}}"\n'
                      f'  port = 2000 + {i % 1000}\n  user = "d\\u00e9ploy{i % 10}"\n'
                      f'  password = "p{i}"\n  tags = {{\n    role = "r${{{i} % 3}}"\n  }}\n}}\n')
        servers.append(f"  - web-{i:05} (d\u00e9ploy{i % 10}@10.{i // 256 % 256}.{i % 256}:"
                       f"{2000 + i % 1000})\n")
    for i in range(count // 4):
        blocks.append(f'action "a{i}" {{\n  description = "Step ${{{i} * 2}}"\n'
                      f'  command = "echo {i}"\n  servers = ["web-{i:05}"]\n}}\n')
        actions.append(f"  - a{i}: Step {i * 2}\n")
    listing = "\U0001F310 Servers:\n" + "".join(servers) + "\n\u26A1 Actions:\n" + "".join(actions)
    return "".join(blocks), listing


def test_large_file_loads_every_record(tolvar, workdir):
    text, listing = large_config(15000)
    assert len(text) > 2_000_000
    (workdir / "large.hcl").write_text(text)
    result = tolvar(["list", "large.hcl"], cwd=workdir)
    assert (result.stdout, result.stderr, result.code) == (listing, "", 0)


def test_large_file_reports_a_late_error_where_it_is(tolvar, workdir):
    text, _ = large_config(15000)
    line = text.count("\n") + 2
    (workdir / "late.hcl").write_text(text + 'server "bad" {\n  host = = "h"\n}\n')
    result = tolvar(["validate", "late.hcl"], cwd=workdir)
    assert result.code == 1
    assert (f"failed to parse HCL file: late.hcl:{line},10-11: Invalid expression; An expression "
            "is expected here, but there is a equals sign.") in result.stderr


# Short files whose for expressions would build gigabytes: each is refused at once, at the
# expression that crosses the values budget. R stands for the tuple of 0 to 99.
HOSTILE_VALUES = {
    "nested for": 'action "x" {\n  command = "true"\n'
                  '  servers = [for a in R : [for b in R : [for c in R : [for d in R : "${a}${b}${c}${d}"]]]]\n}\n',
    "template repeated in for": 'action "x" {\n  command = "%{for a in R}%{for b in R}%{for c in R}'
                                '0123456789abcdef%{endfor}%{endfor}%{endfor}"\n}\n',
    "wide objects": 'server "b" {\n  host = "h"\n  user = "u"\n'
                    '  tags = {for a in R : "${a}" => {for b in R : "${b}" => {for c in R : "${c}" => c}}}\n}\n',
}


@pytest.mark.parametrize("name", HOSTILE_VALUES)
def test_values_budget_refuses_a_short_hostile_file(tolvar, workdir, name):
    numbers = "[" + ", ".join(str(i) for i in range(100)) + "]"
    text = ONE_SERVER + HOSTILE_VALUES[name].replace(" R ", f" {numbers} ").replace(" R}", f" {numbers}}}")
    assert len(text) < 2000
    (workdir / "h.hcl").write_text(text)
    result = tolvar(["validate", "h.hcl"], cwd=workdir)
    assert result.code == 1
    assert "validation failed: failed to decode configuration: h.hcl:" in result.stderr
    assert (": Values too large; The for expressions and splats of this file would build more than "
            "64 MiB of values, the limit for a file of its size.") in result.stderr
