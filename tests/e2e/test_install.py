# SPDX-License-Identifier: Apache-2.0
"""Installing tolvar: `cmake --install` from the build tree, the man page, and the Debian package
that scripts/package builds, unpacked into a scratch root (and, where allowed, really installed)."""
import json
import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import ROOT, tolvar_path

MAN_SOURCE = ROOT / "docs" / "tolvar.1.scd"

SERVER_ATTRIBUTES = ["host", "port", "user", "password", "key_file", "tags", "agent", "jump"]
ACTION_ATTRIBUTES = ["description", "command", "script", "servers", "tags", "parallel", "timeout"]
SUBCOMMANDS = ["execute", "validate", "list", "help", "completion"]

# Where each piece lands under the prefix; the completion files hold what the program prints.
INSTALLED = {
    "bin/tolvar": None,
    "share/man/man1/tolvar.1": None,
    "share/bash-completion/completions/tolvar": "bash",
    "share/zsh/site-functions/_tolvar": "zsh",
    "share/fish/vendor_completions.d/tolvar.fish": "fish",
}


def run(args, **kwargs):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", **kwargs.pop("env", {})}
    return subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=300, **kwargs)


def checked(args, **kwargs):
    result = run(args, **kwargs)
    assert result.returncode == 0, f"{args} failed ({result.returncode}):\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def build_dir():
    build = pathlib.Path(tolvar_path()).resolve().parent
    assert (build / "CMakeCache.txt").is_file(), f"{build} is not the build tree of tolvar"
    return build


@pytest.fixture(scope="module")
def version(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


@pytest.fixture(scope="module")
def prefix(build_dir, tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    checked(["cmake", "--install", str(build_dir), "--prefix", str(prefix)])
    return prefix


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    path = checked([str(ROOT / "scripts" / "package"), str(build_dir), str(out)]).strip()
    return pathlib.Path(path)


@pytest.fixture(scope="module")
def scratch_root(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    checked(["dpkg", "-x", str(deb), str(root)])
    return root


def render_man(page):
    """The page as `man` shows it, wide enough that no line of interest wraps; groff's
    warnings fail the render."""
    result = run(["man", "--warnings", "-l", str(page)], env={"MANWIDTH": "200"})
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result.stdout


def section(text, title):
    """The lines of a rendered man page from the heading `title` up to the next heading."""
    match = re.search(rf"^ {{0,3}}{re.escape(title)}\n(.*?)(?=^ {{0,3}}\S|\Z)", text, re.M | re.S)
    assert match, f"no section {title!r} in the page"
    return match.group(1)


def example_config():
    """The configuration of the man page's EXAMPLE, and the validate and list outputs it shows."""
    text = MAN_SOURCE.read_text()
    blocks = re.findall(r"^```\n(.*?)^```$", text.split("# EXAMPLE", 1)[1], re.M | re.S)
    config, session = blocks[0], blocks[1]
    shown = {}
    for command, output in re.findall(r"^\$ tolvar (validate|list) \S+\n(.*?)(?=^\$ )",
                                      session, re.M | re.S):
        shown[command] = output
    return config, shown


def test_cmake_install_puts_each_file_in_its_standard_place(prefix):
    for relative, shell in INSTALLED.items():
        path = prefix / relative
        assert path.is_file(), f"{relative} not installed"
        if shell:
            printed = checked([tolvar_path(), "completion", shell])
            assert path.read_text() == printed, f"{relative} differs from `completion {shell}`"
    assert os.access(prefix / "bin/tolvar", os.X_OK)
    assert checked([str(prefix / "bin/tolvar"), "help"]) == checked([tolvar_path(), "help"])


def shells_complete_tolvar(tmp_path, bash_file, env, zsh_dir=None):
    """bash sources `bash_file`; zsh's compinit (with `zsh_dir` in front of its fpath) and fish
    (in `env`) find the installed completion for tolvar by themselves."""
    env = {"HOME": str(tmp_path), **env}
    bash = run(["bash", "-c", f"source {bash_file}; complete -p tolvar"], env=env)
    assert bash.stdout.strip() == "complete -F __tolvar_complete tolvar", bash.stderr
    fpath = f"fpath=({zsh_dir} $fpath); " if zsh_dir else ""
    zsh = run(["zsh", "-fc", f"{fpath}autoload -U compinit; compinit -u -d {tmp_path}/zcompdump; "
               "print -r -- $_comps[tolvar]"], env=env)
    assert zsh.stdout.strip() == "_tolvar", zsh.stderr
    fish = run(["fish", "-c", "complete -C'tolvar '"], env=env)
    offered = [line.split("\t")[0] for line in fish.stdout.splitlines()]
    assert {"execute", "validate", "list"} <= set(offered), fish.stdout + fish.stderr


def test_shells_find_the_completion_under_the_prefix(prefix, tmp_path):
    shells_complete_tolvar(
        tmp_path, f"{prefix}/share/bash-completion/completions/tolvar",
        {"PATH": f"{prefix}/bin:/usr/bin:/bin", "XDG_DATA_DIRS": f"{prefix}/share"},
        zsh_dir=f"{prefix}/share/zsh/site-functions")


def test_man_page_covers_commands_flags_attributes_and_version(prefix, version):
    page = render_man(prefix / "share/man/man1/tolvar.1")
    synopsis = section(page, "SYNOPSIS")
    for command in SUBCOMMANDS:
        assert f"tolvar {command}" in synopsis, f"{command} missing from the synopsis"
    # Every flag the program itself offers, as its own help lists them.
    for command in ["execute", "validate", "list"]:
        for short, long in re.findall(r"^  -(\w), --([\w-]+)", checked([tolvar_path(), "help",
                                                                         command]), re.M):
            if long != "help":
                assert re.search(rf"-{short}, --{long}\b", page), f"{command} --{long} missing"
    assert "--no-descriptions" in page
    # Each attribute has its own entry, with its type, in its block's section; README's table
    # names no other.
    readme = (ROOT / "README.md").read_text()
    for block, attributes in [("server", SERVER_ATTRIBUTES), ("action", ACTION_ATTRIBUTES)]:
        entries = re.findall(r"^ {7}(\w+) \(", section(page, f"The {block} block"), re.M)
        assert sorted(entries) == sorted(attributes), f"{block}: {entries}"
        cells = re.findall(rf"^\| {block} \| (.+?) \|", readme, re.M)
        assert cells, f"README's table has no {block} row"
        for cell in cells:
            for name in re.findall(r"`(\w+)`", cell):
                assert name in entries, f"README's {block} attribute {name} not in the man page"
    for heading in ["EXIT STATUS", "HOST KEYS", "TIME-OUTS AND LIMITS", "WINDOWS", "EXAMPLE"]:
        assert re.search(rf"^{heading}$", page, re.M), f"no {heading} section"
    prose = " ".join(re.sub(r"\u2010\n\s*", "", page).split())
    for fact in ["known_hosts", "[host]:port", "120 seconds", "128 KiB", "Argument list too long",
                 "agent", "ssh_config", "-v, --version", 'key_file = "C:/Users/me/',
                 'key_file = "C:\\\\Users\\\\me', "LF line endings", "/usr/lib/wine/wine64",
                 "WINEDEBUG=-all", "chcp 65001"]:
        assert fact in prose, f"{fact!r} missing"
    assert re.search(rf"^tolvar {re.escape(version)} ", page, re.M), "version not in the footer"


def test_deb_holds_the_program_docs_and_completions(deb, version):
    arch = checked(["dpkg", "--print-architecture"]).strip()
    assert deb.name == f"tolvar_{version}_{arch}.deb"
    listed = {line.split()[-1].lstrip(".") for line in checked(["dpkg-deb", "-c", str(deb)])
              .splitlines()}
    for path in ["/usr/bin/tolvar", "/usr/share/man/man1/tolvar.1.gz",
                 "/usr/share/bash-completion/completions/tolvar",
                 "/usr/share/zsh/vendor-completions/_tolvar",
                 "/usr/share/fish/vendor_completions.d/tolvar.fish",
                 "/usr/share/doc/tolvar/copyright", "/usr/share/doc/tolvar/changelog.gz"]:
        assert path in listed, f"{path} not in the package"
    fields = {name: checked(["dpkg-deb", "-f", str(deb), name]).strip()
              for name in ["Version", "Maintainer", "Description", "Depends"]}
    assert fields["Version"] == version
    assert re.fullmatch(r".+ <.+@.+>", fields["Maintainer"])
    assert len(fields["Description"].splitlines()) > 2, "no long description"


def test_deb_depends_on_the_package_of_every_shared_library_it_loads(deb, scratch_root):
    depends = checked(["dpkg-deb", "-f", str(deb), "Depends"])
    named = {re.match(r"[\w.+-]+", part.strip()).group(0) for part in depends.split(",")}
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]",
                        checked(["readelf", "-d", str(scratch_root / "usr/bin/tolvar")]))
    assert needed, "the program loads no shared library"
    for soname in needed:
        owners = run(["dpkg", "-S", f"*/{soname}"]).stdout
        packages = {line.split(":")[0] for line in owners.splitlines()}
        assert packages & named, f"{soname} (from {packages}) missing from Depends: {depends}"


def test_deb_grants_the_apache_licence(scratch_root):
    """The copyright file in the machine-readable format: every file under Apache-2.0, whose text
    is Debian's common copy, the very text of the repository's LICENSE."""
    text = (scratch_root / "usr/share/doc/tolvar/copyright").read_text()
    paragraphs = [dict(re.findall(r"^([\w-]+):[ \t]*(.*)$", p, re.M)) for p in text.split("\n\n")]
    assert paragraphs[0]["Format"] == \
        "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    files = [p for p in paragraphs if "Files" in p]
    assert [(p["Files"], p["License"]) for p in files] == [("*", "Apache-2.0")]
    assert files[0]["Copyright"]
    common = "/usr/share/common-licenses/Apache-2.0"
    assert any(p.get("License") == "Apache-2.0" and "Files" not in p for p in paragraphs)
    assert f'"{common}"' in text
    assert (ROOT / "LICENSE").read_bytes() == pathlib.Path(common).read_bytes()


def test_lintian_reports_no_error(deb):
    result = run(["lintian", "--allow-root", "--display-info", str(deb)])
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert not errors and result.returncode == 0, result.stdout + result.stderr


def test_unpacked_program_validates_and_lists_the_man_page_example(scratch_root, tmp_path):
    config, shown = example_config()
    (tmp_path / "servers.hcl").write_text(config)
    program = str(scratch_root / "usr/bin/tolvar")
    for command in ["validate", "list"]:
        assert checked([program, command, "servers.hcl"], cwd=tmp_path) == shown[command]
    assert section(render_man(scratch_root / "usr/share/man/man1/tolvar.1.gz"), "EXAMPLE")


def dpkg_retrying_lock(args):
    """dpkg, waited for while another package manager holds its lock."""
    for _ in range(30):
        result = run(args)
        if result.returncode == 0 or "lock" not in result.stderr:
            return result
        time.sleep(2)
    return result


def configure(build, *options):
    """A fresh build tree of the project, configured (not built) as a user would."""
    checked(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", *options])


def test_build_configured_without_a_type_is_optimised(tmp_path):
    configure(tmp_path)
    cache = (tmp_path / "CMakeCache.txt").read_text()
    assert re.search(r"^CMAKE_BUILD_TYPE:\w+=(Release|RelWithDebInfo)$", cache, re.M)
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    main = [c["command"] for c in commands if c["file"].endswith("src/main.cpp")]
    assert main and re.search(r" -O[23s]\b", main[0]), main


def test_package_refuses_an_unoptimised_build(tmp_path):
    configure(tmp_path, "-DCMAKE_BUILD_TYPE=Debug")
    result = run([str(ROOT / "scripts" / "package"), str(tmp_path), str(tmp_path / "out")])
    assert result.returncode == 1 and result.stdout == ""
    assert "Debug" in result.stderr and "RelWithDebInfo" in result.stderr, result.stderr
    assert not (tmp_path / "tolvar").exists(), "built before refusing"


def test_packaged_program_is_stripped(scratch_root):
    sections = checked(["readelf", "-S", "-W", str(scratch_root / "usr/bin/tolvar")])
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", sections, re.M)
    assert ".text" in names, sections
    kept = [n for n in names if n.startswith(".debug") or n in (".symtab", ".comment")]
    assert not kept, f"not stripped: {kept}"


def test_dpkg_installs_and_removes_the_package(deb, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("dpkg -i needs root")
    if run(["dpkg-query", "-W", "-f", "${Status}", "tolvar"]).stdout.endswith(" installed"):
        pytest.skip("a tolvar package is installed already; it is left alone")
    if os.path.exists("/usr/bin/tolvar"):
        pytest.skip("/usr/bin/tolvar exists outside a package; it is left alone")
    config, shown = example_config()
    (tmp_path / "servers.hcl").write_text(config)
    installed = dpkg_retrying_lock(["dpkg", "-i", str(deb)])
    try:
        assert installed.returncode == 0, installed.stderr
        assert checked(["tolvar", "validate", "servers.hcl"], cwd=tmp_path) == shown["validate"]
        assert checked(["man", "-w", "tolvar"]).strip() == "/usr/share/man/man1/tolvar.1.gz"
        # Debian's shells as they come: no fpath or XDG_DATA_DIRS of our own.
        shells_complete_tolvar(tmp_path, "/usr/share/bash-completion/completions/tolvar",
                               {"PATH": "/usr/bin:/bin"})
    finally:
        removed = dpkg_retrying_lock(["dpkg", "-r", "tolvar"])
    assert removed.returncode == 0, removed.stderr
    assert not os.path.exists("/usr/bin/tolvar")
    assert not os.path.exists("/usr/share/man/man1/tolvar.1.gz")
