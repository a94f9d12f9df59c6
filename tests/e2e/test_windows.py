# SPDX-License-Identifier: Apache-2.0
"""The Windows build under Wine, where Windows differs: file names, the way files are saved, path
spellings, redirected output, the desktop shell, many connections at once; and the release
archive."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile
from xml.etree import ElementTree

import pytest

from conftest import (ROOT, ON_WINE, PROJECT_VERSION, known_hosts_path, run_tolvar,
                      tolvar_command, Run)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import sshd  # noqa: E402
import wine  # noqa: E402

pytestmark = pytest.mark.skipif(not ON_WINE, reason="Windows build only: set TOLVAR_EXE")

END = "\n✅ All actions completed successfully!\n"

CONFIG = """# saved by hand
server "web1" {
  host     = "192.0.2.10"
  user     = "deploy"
  key_file = "keys/web1"
  tags     = { web = "yes" }
}

action "uptime" {
  description = "Show uptime"
  command     = "uptime"
}
"""

LISTING = ("\U0001F310 Servers:\n  - web1 (deploy@192.0.2.10:22)\n\n"
           "\u26A1 Actions:\n  - uptime: Show uptime\n")


def valid(path, servers, actions):
    return (f"\u2705 Configuration file '{path}' is valid\n"
            f"\U0001F4CA Found {servers} servers and {actions} actions\n")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    d = tmp_path_factory.mktemp("sshd")
    info = sshd.start(str(d))
    try:
        yield info
    finally:
        sshd.stop(str(d))


def hcl(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def server_block(info, name, key_file=None):
    return (f'server "{name}" {{\n  host = "127.0.0.1"\n  port = {info["port"]}\n'
            f'  user = {hcl(info["user"])}\n  key_file = {hcl(key_file or info["client_key"])}\n}}\n')


def connecting(info, name):
    return f"  🔗 Connecting to {name} ({info['user']}@127.0.0.1:{info['port']})...\n"


# Names a Windows user may well give a configuration file or its folder.
@pytest.mark.parametrize("relative", [
    "café ✅.hcl",
    "設定/サーバー.hcl",
    "Müller & Söhne (prod)/config file.hcl",
], ids=["accents-emoji", "cjk-folder", "spaces-punctuation"])
def test_non_ascii_configuration_path(tmp_path, relative):
    path = tmp_path / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(CONFIG)
    r = run_tolvar(["validate", relative], cwd=tmp_path)
    assert (r.stdout, r.stderr, r.code) == (valid(relative, 1, 1), "", 0)
    r = run_tolvar(["list", str(path)], cwd="/")
    assert (r.stdout, r.stderr, r.code) == (LISTING, "", 0)


# Notepad saves UTF-8 with a byte order mark and CRLF line ends; either alone is common too.
@pytest.mark.parametrize("bom, newline", [
    (b"\xef\xbb\xbf", b"\r\n"),
    (b"", b"\r\n"),
    (b"\xef\xbb\xbf", b"\n"),
], ids=["bom-crlf", "crlf", "bom"])
def test_configuration_saved_by_notepad(tmp_path, bom, newline):
    (tmp_path / "notepad.hcl").write_bytes(bom + CONFIG.encode().replace(b"\n", newline))
    r = run_tolvar(["list", "notepad.hcl"], cwd=tmp_path)
    assert (r.stdout, r.stderr, r.code) == (LISTING, "", 0)
    r = run_tolvar(["validate", "notepad.hcl"], cwd=tmp_path)
    assert (r.stdout, r.stderr, r.code) == (valid("notepad.hcl", 1, 1), "", 0)


# key_file and script as Windows users write them: (spelling of the file `name` in folder `d`).
PATH_SPELLINGS = {
    "drive-backslashes": lambda d, name: wine.windows_path(d / name),
    "drive-forward-slashes": lambda d, name: wine.windows_path(d / name).replace("\\", "/"),
    "drive-mixed": lambda d, name: wine.windows_path(d) + "/" + name,
    "unix-absolute": lambda d, name: str(d / name),
    "relative-backslashes": lambda d, name: "files\\" + name,
    "dot-relative-backslashes": lambda d, name: ".\\files\\" + name,
}


@pytest.mark.parametrize("spell", PATH_SPELLINGS.values(), ids=PATH_SPELLINGS.keys())
def test_key_and_script_path_spellings(server, tmp_path, spell):
    files = tmp_path / "files"
    files.mkdir()
    shutil.copy(server["client_key"], files / "id key")
    (files / "deploy step.sh").write_text("echo from script\n")
    (tmp_path / "c.hcl").write_text(
        server_block(server, "w", key_file=spell(files, "id key")) +
        f'action "s" {{\n  script = {hcl(spell(files, "deploy step.sh"))}\n}}\n')
    r = run_tolvar(["execute", "c.hcl"], cwd=tmp_path, env={"HOME": server["home"]})
    assert r.stdout == ("🚀 Starting execution of 1 actions...\n\n⚡ Executing action: s\n"
                        "🌐 Target servers: 1\n" + connecting(server, "w") +
                        "  ✅ Success on w\n  📄 Output:\n    from script\n\n" + END)
    assert (r.stderr, r.code) == ("", 0)


def test_known_hosts_under_a_non_ascii_profile(server, tmp_path):
    """User names with accents are common on Windows; the profile folder carries them."""
    home = tmp_path / "Jérôme Ünal ✅"
    (home / ".ssh").mkdir(parents=True)
    shutil.copy(server["known_hosts"], home / ".ssh" / "known_hosts")
    (tmp_path / "c.hcl").write_text(server_block(server, "w") +
                                    'action "a" {\n  command = "echo hi"\n}\n')
    r = run_tolvar(["execute", "c.hcl"], cwd=tmp_path, env={"HOME": str(home)})
    assert r.stdout.endswith("  ✅ Success on w\n  📄 Output:\n    hi\n\n" + END), r.stdout + r.stderr
    assert r.code == 0
    # And a refusal names that very file.
    (home / ".ssh" / "known_hosts").unlink()
    r = run_tolvar(["execute", "c.hcl"], cwd=tmp_path, env={"HOME": str(home)})
    assert known_hosts_path(home).startswith("Z:\\") and "Jérôme Ünal ✅" in known_hosts_path(home)
    assert f"and {known_hosts_path(home)} does not exist;" in r.stdout, r.stdout
    assert r.code == 1


# "~" in a key file or script path starts at %USERPROFILE%, written with either slash.
@pytest.mark.parametrize("key_file", ["~/.ssh/id key", "~\\.ssh\\id key"],
                         ids=["slash", "backslash"])
def test_home_paths_start_at_the_profile(server, tmp_path, key_file):
    home = tmp_path / "Zoë"
    (home / ".ssh").mkdir(parents=True)
    shutil.copy(server["client_key"], home / ".ssh" / "id key")
    shutil.copy(server["known_hosts"], home / ".ssh" / "known_hosts")
    (home / "deploy.sh").write_text("echo from the profile\n")
    (tmp_path / "c.hcl").write_text(server_block(server, "w", key_file=key_file) +
                                    'action "s" {\n  script = "~/deploy.sh"\n}\n')
    r = run_tolvar(["execute", "c.hcl"], cwd=tmp_path, env={"HOME": str(home)})
    assert r.stdout == ("🚀 Starting execution of 1 actions...\n\n⚡ Executing action: s\n"
                        "🌐 Target servers: 1\n" + connecting(server, "w") +
                        "  ✅ Success on w\n  📄 Output:\n    from the profile\n\n" + END)
    assert (r.stderr, r.code) == ("", 0)


# A fleet reached through %USERPROFILE%\.ssh\config (the bare flag), its IdentityFile written
# from "~"; at first contact --accept-new-host-keys records the key in the profile's
# known_hosts, and the next run needs no flag.
def test_fleet_through_the_profile_ssh_config(server, tmp_path):
    home = tmp_path / "Jérôme"
    (home / ".ssh" / "keys").mkdir(parents=True)
    shutil.copy(server["client_key"], home / ".ssh" / "keys" / "deploy")
    (home / ".ssh" / "config").write_bytes(
        f"Host web*\r\n  HostName 127.0.0.1\r\n  Port {server['port']}\r\n"
        f"Host *\r\n  User {server['user']}\r\n  IdentityFile ~/.ssh/keys/deploy\r\n".encode())
    (tmp_path / "c.hcl").write_text(
        'server "web1" {}\naction "a" {\n  description = "Say hi"\n  command = "echo hi"\n}\n')
    env = {"HOME": str(home)}
    r = run_tolvar(["list", "--ssh-config", "c.hcl"], cwd=tmp_path, env=env)
    assert (r.stdout, r.stderr, r.code) == (
        f"🌐 Servers:\n  - web1 ({server['user']}@127.0.0.1:{server['port']})\n\n"
        "⚡ Actions:\n  - a: Say hi\n", "", 0)
    done = ("🚀 Starting execution of 1 actions...\n\n⚡ Executing action: a\n"
            "📝 Description: Say hi\n🌐 Target servers: 1\n" + connecting(server, "web1") +
            "  ✅ Success on web1\n  📄 Output:\n    hi\n\n" + END)
    r = run_tolvar(["execute", "--ssh-config", "--accept-new-host-keys", "c.hcl"], cwd=tmp_path,
                   env=env)
    assert (r.stdout, r.code) == (done, 0), r.stdout + r.stderr
    host_key = open(server["host_pub"]).read().split()[:2]
    assert re.fullmatch(
        rf"Added the host key of \[127\.0\.0\.1\]:{server['port']} to "
        rf"{re.escape(known_hosts_path(home))}: {host_key[0]} SHA256:\S+\n", r.stderr), r.stderr
    assert (home / ".ssh" / "known_hosts").read_text().split() == [
        f"[127.0.0.1]:{server['port']}", *host_key]
    r = run_tolvar(["execute", "--ssh-config", "c.hcl"], cwd=tmp_path, env=env)
    assert (r.stdout, r.stderr, r.code) == (done, "", 0)


def linux_binary():
    path = os.path.abspath(os.environ.get("TOLVAR_BIN") or str(ROOT / "build" / "tolvar"))
    return path if os.access(path, os.X_OK) else None


def run_to_files(argv, env, cwd, out_dir):
    """Runs argv with standard output and error redirected to files; returns their bytes."""
    out_dir.mkdir()
    with open(out_dir / "out", "wb") as out, open(out_dir / "err", "wb") as err:
        code = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=err, timeout=120).returncode
    return (out_dir / "out").read_bytes(), (out_dir / "err").read_bytes(), code


# Commands whose output to a file must be the Linux program's, byte for byte.
SAME_BYTES = [
    ["--help"],
    ["list", "good.hcl"],
    ["validate", "good.hcl"],
    ["validate", "missing.hcl"],
    ["execute", "-t", "x", "good.hcl"],
    ["lst"],
    ["help", "foo"],
    ["completion", "bash"],
    ["completion", "fish"],
    ["completion", "zsh"],
    ["completion", "powershell"],
    ["__complete", ""],
    ["__complete", "execute", "--t"],
    ["execute", "run.hcl"],
    ["execute", "--parallel", "run.hcl"],
]


@pytest.mark.parametrize("args", SAME_BYTES, ids=" ".join)
def test_redirected_output_matches_linux(server, tmp_path, args):
    linux = linux_binary()
    if linux is None:
        pytest.skip("no Linux build to compare with (build/tolvar or TOLVAR_BIN)")
    (tmp_path / "good.hcl").write_text(CONFIG)
    # Lines of all kinds: several lines of output, CRLF from the command, stderr, a failure.
    (tmp_path / "run.hcl").write_text(
        server_block(server, "a") +
        'action "lines" {\n  command = "printf \'one\\\\r\\\\ntwo\\\\n\\\\nthree\'"\n}\n'
        'action "fails" {\n  command = "echo out; echo err >&2; exit 4"\n}\n')
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "HOME": server["home"]}
    expected = run_to_files([linux, *args], env, tmp_path, tmp_path / "linux")
    argv, wine_env = tolvar_command(args, {"HOME": server["home"]})
    actual = run_to_files(argv, wine_env, tmp_path, tmp_path / "windows")
    assert expected[0] or expected[1]
    assert actual == expected


DESKTOP_REFUSAL = "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n"


# Started by the desktop shell, the program says it is a command-line tool and stops; any other
# parent, whatever its name looks like, runs it normally.
@pytest.mark.parametrize("parent, refused", [
    ("explorer.exe", True),
    ("tolvar-test-launcher.exe", False),
    ("my-explorer.exe", False),
    ("explorer.exe.exe", False),
])
def test_started_from_the_desktop(tmp_path, parent, refused):
    (tmp_path / "good.hcl").write_text(CONFIG)
    shell = tmp_path / "parent" / parent
    shell.parent.mkdir()
    shutil.copy(wine.launcher(), shell)
    argv, env = tolvar_command(["list", "good.hcl"], {}, launcher=str(shell))
    r = Run(subprocess.run(argv, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60))
    if refused:
        assert (r.stdout, r.stderr, r.code) == ("", DESKTOP_REFUSAL, 1)
    else:
        assert (r.stdout, r.stderr, r.code) == (LISTING, "", 0)


def test_parallel_action_on_a_hundred_servers(server, tmp_path):
    """One sshd stands for all of them: a hundred names, one address."""
    names = [f"s{i:03}" for i in range(100)]
    (tmp_path / "c.hcl").write_text(
        "".join(server_block(server, n) for n in names) +
        'action "each" {\n  command = "echo up"\n  parallel = true\n}\n')
    r = run_tolvar(["execute", "--timeout", "60", "c.hcl"], cwd=tmp_path,
                   env={"HOME": server["home"]}, timeout=300)
    head = "🚀 Starting execution of 1 actions...\n\n⚡ Executing action: each\n🌐 Target servers: 100\n"
    assert r.stdout.startswith(head) and r.stdout.endswith(END), r.stdout[-2000:] + r.stderr
    body = r.stdout[len(head):-len(END)]
    lines = body.split("\n")
    connects = [line + "\n" for line in lines if line.startswith("  🔗")]
    assert sorted(connects) == [connecting(server, n) for n in names]
    results = body[body.index("✅"):]
    assert sorted(results.split("\n\n")[:-1]) == [f"✅ Success on {n}\n    up" for n in names]
    assert results.endswith("\n\n")
    assert (r.stderr, r.code) == ("", 0)


# The release archive that scripts/package-windows makes: TOLVAR_WINDOWS_ZIP, else the one
# beside tolvar.exe.
@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    given = os.environ.get("TOLVAR_WINDOWS_ZIP")
    name = f"tolvar-{PROJECT_VERSION}-windows-x64"
    path = pathlib.Path(given or pathlib.Path(wine.exe()).parent / f"{name}.zip")
    if not given and not path.exists():
        pytest.skip(f"no {path.name}: run scripts/package-windows or set TOLVAR_WINDOWS_ZIP")
    unpacked = tmp_path_factory.mktemp("archive")
    with zipfile.ZipFile(path) as z:
        assert sorted(z.namelist()) == [f"{name}/", *(f"{name}/{f}" for f in [
            "LICENSE", "README.txt", "THIRD-PARTY-NOTICES", "tolvar.exe"])]
        z.extractall(unpacked)
    return unpacked / name


def test_archive_documents_and_licenses(archive):
    readme = (archive / "README.txt").read_bytes()
    assert readme.count(b"\n") > 50 and readme.count(b"\n") == readme.count(b"\r\n")
    text = readme.decode()
    for fact in [f"tolvar {PROJECT_VERSION} for Windows", "%USERPROFILE%\\.ssh\\known_hosts",
                 '"C:/Users/me/', '"C:\\\\Users\\\\me\\\\', "LF line endings",
                 "relative to the current folder", "/usr/lib/wine/wine64", "WINEDEBUG=-all",
                 "chcp 65001", "THIRD-PARTY-NOTICES",
                 # the file it teaches: both blocks' attributes, an example, trusting keys
                 "key_file", "agent = true", 'jump     = "bastion"', "parallel    = true",
                 'script      = "scripts/deploy.sh"', "tags        = [\"web\"]", "--timeout",
                 "passphrase", "ssh-keyscan", "add this line to", "Export OpenSSH key",
                 "UTF-16"]:
        assert fact in text, f"README.txt does not say {fact!r}"
    assert (archive / "LICENSE").read_bytes() == (ROOT / "LICENSE").read_bytes()
    notices = (archive / "THIRD-PARTY-NOTICES").read_text()
    # Each library with its source package and licence text; where the LGPL ones' sources are.
    lgpl = "GNU LESSER GENERAL PUBLIC LICENSE"
    mit = "Permission is hereby granted, free of charge"
    for package, texts in [("openssl", ["Apache License"]),
                           ("libssh", [lgpl, "Version 2.1, February 1999"]),
                           ("gmp", [lgpl, "Version 3, 29 June 2007", "Version 2, June 1991"]),
                           ("utf8proc", [mit]),
                           ("fmtlib", [mit])]:
        match = re.search(rf"^Debian source package {package} \S+\n(https://\S+)\n(.*?)(?=^===|\Z)",
                          notices, re.M | re.S)
        assert match, f"no section for {package}"
        assert match.group(1).startswith(f"https://snapshot.debian.org/package/{package}/")
        for text in [*texts, "---- debian/copyright"]:
            assert text in match.group(2), f"{package}: no {text!r}"
    for fact in ["scripts/build-windows", "recipe_libssh", "GCC RUNTIME LIBRARY EXCEPTION",
                 "winpthreads"]:
        assert fact in notices, f"THIRD-PARTY-NOTICES does not say {fact!r}"


def test_archive_program_is_stripped_with_version_and_manifest(archive):
    import pefile  # only the Windows build's checks need it (python3-pefile)

    pe = pefile.PE(str(archive / "tolvar.exe"))
    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    assert ".text" in names and ".rsrc" in names, names
    # Long section names such as .debug_info live in the symbol table's strings.
    assert (pe.FILE_HEADER.PointerToSymbolTable, pe.FILE_HEADER.NumberOfSymbols) == (0, 0)
    assert not [n for n in names if n.startswith((".debug", "/"))], names

    strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    assert strings["FileVersion"] == strings["ProductVersion"] == PROJECT_VERSION
    assert strings["ProductName"] == "tolvar"
    assert "SSH" in strings["FileDescription"] and "Apache" in strings["LegalCopyright"]
    major, minor, patch = (int(n) for n in PROJECT_VERSION.split("."))
    fixed = pe.VS_FIXEDFILEINFO[0]
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (major << 16 | minor, patch << 16)

    manifests = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries
                 if e.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]]
    assert len(manifests) == 1
    data = manifests[0].directory.entries[0].directory.entries[0].data.struct
    manifest = ElementTree.fromstring(pe.get_data(data.OffsetToData, data.Size))
    found = {element.tag.split("}")[1]: element for element in manifest.iter()}
    assert found["requestedExecutionLevel"].get("level") == "asInvoker"
    assert found["supportedOS"].get("Id") == "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
    assert found["longPathAware"].text == "true"


@pytest.mark.parametrize("args, expected", [
    (["--version"], lambda server: f"tolvar version {PROJECT_VERSION}\n"),
    (["validate", "c.hcl"], lambda server: valid("c.hcl", 1, 1)),
    (["execute", "c.hcl"], lambda server: (
        "🚀 Starting execution of 1 actions...\n\n⚡ Executing action: a\n🌐 Target servers: 1\n" +
        connecting(server, "w") + "  ✅ Success on w\n  📄 Output:\n    hi\n\n" + END)),
], ids=["version", "validate", "execute"])
def test_archive_program_runs(archive, server, tmp_path, monkeypatch, args, expected):
    # The unpacked program, in the prefix and through the launcher of the tests' own.
    monkeypatch.setenv("TOLVAR_WINEPREFIX", wine.prefix())
    monkeypatch.setenv("TOLVAR_TEST_LAUNCHER", wine.launcher())
    monkeypatch.setenv("TOLVAR_EXE", str(archive / "tolvar.exe"))
    (tmp_path / "c.hcl").write_text(server_block(server, "w") +
                                    'action "a" {\n  command = "echo hi"\n}\n')
    r = run_tolvar(args, cwd=tmp_path, env={"HOME": server["home"]})
    assert (r.stdout, r.stderr, r.code) == (expected(server), "", 0)
