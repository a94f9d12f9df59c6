# SPDX-License-Identifier: Apache-2.0
"""Runs the Windows build of tolvar under Wine for the end-to-end tests.

TOLVAR_EXE          path of tolvar.exe; Wine is used only when it is set
TOLVAR_WINEPREFIX   the Wine prefix (default: wine-e2e beside tolvar.exe, created on first use)
TOLVAR_TEST_LAUNCHER  a built tolvar-test-launcher.exe (default: the CMake target's, beside
                    tolvar.exe, else compiled here from test_launcher.cpp with mingw-w64)

Every run is `wine64 LAUNCHER Z:\\...\\tolvar.exe ARGS`: Wine sets USERPROFILE from its own
idea of the user, so the launcher, a Windows parent, sets it for tolvar.exe from
TOLVAR_TEST_USERPROFILE, which comes from the HOME a test gives.
"""
import os
import pathlib
import subprocess

WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
CXX = "x86_64-w64-mingw32-g++-posix"
SOURCE = pathlib.Path(__file__).resolve().parent / "test_launcher.cpp"
LAUNCHER = "tolvar-test-launcher.exe"


def enabled():
    return bool(os.environ.get("TOLVAR_EXE"))


def exe():
    path = os.path.abspath(os.environ["TOLVAR_EXE"])
    if not os.path.isfile(path):
        raise RuntimeError(f"TOLVAR_EXE={path} does not exist; run scripts/build-windows")
    return path


def windows_path(path):
    """The Z: drive spelling of a Unix path, as Windows programs under Wine see it."""
    return "Z:" + os.path.abspath(str(path)).replace("/", "\\")


def prefix():
    return os.environ.get("TOLVAR_WINEPREFIX") or os.path.join(os.path.dirname(exe()), "wine-e2e")


def base_env():
    # No Mono or Gecko: creating the prefix would otherwise look for their installers.
    return {"WINEPREFIX": prefix(), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def launcher():
    """The launcher program: the one given, the CMake build's, or one compiled here (again only
    when its source is newer)."""
    given = os.environ.get("TOLVAR_TEST_LAUNCHER")
    if given:
        return given
    return support_program(SOURCE, LAUNCHER)


def support_program(source, name, libs=()):
    """The Windows test program `name` made from `source` in tests/support: the CMake build's,
    beside tolvar.exe, or one compiled here (again only when its source is newer)."""
    source = pathlib.Path(source)
    built = pathlib.Path(exe()).parent / "tests" / "support" / name
    if built.exists() and built.stat().st_mtime >= source.stat().st_mtime:
        return str(built)
    cached = pathlib.Path(exe()).parent / "e2e-launcher" / name
    if not cached.exists() or cached.stat().st_mtime < source.stat().st_mtime:
        cached.parent.mkdir(parents=True, exist_ok=True)
        partial = cached.with_suffix(".partial")
        subprocess.run([CXX, "-std=c++20", "-municode", "-static", "-O2", "-Wall", "-Wextra",
                        "-o", str(partial), str(source), *libs], check=True)
        partial.rename(cached)
    return str(cached)


def command(args, env, launcher_path=None):
    """The argv and Unix environment that run tolvar.exe with `args` through `launcher_path`
    (default: the launcher); `env` is what the test would give the Linux binary."""
    env = dict(env)
    home = env.pop("HOME", None)
    full_env = {**env, **base_env(), "HOME": os.environ.get("HOME", "/root")}
    if home is not None:
        full_env["TOLVAR_TEST_USERPROFILE"] = windows_path(home)
    argv = [WINE64, launcher_path or launcher(), windows_path(exe()), *args]
    return argv, full_env


def launcher_failed(code, stderr):
    """True when the launcher, not tolvar.exe, failed (it says so and exits with 125)."""
    return code == 125 and stderr.startswith(b"tolvar-test-launcher:")


def prepare():
    """Creates the prefix (on a first start Wine reports that on standard error), keeps its
    wineserver running until shut_down (else each run after a pause starts it and Wine's services
    again; one already running is left as it is), and checks that tolvar.exe starts in it."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL, "timeout": 300}
    subprocess.run([WINESERVER, "-p"], env={**env, **base_env()}, **quiet)
    # The first program started brings up Wine's own services, which stay as long as the
    # wineserver and keep that program's standard streams: they must not be a test's pipes.
    argv, full_env = command(["--help"], env)
    subprocess.run(argv, env=full_env, **quiet)
    done = subprocess.run(argv, env=full_env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=300)
    if done.returncode != 0 or not done.stdout.startswith(b"Tolvar"):
        raise RuntimeError(f"tolvar.exe does not start under Wine: {done}")


def shut_down():
    """Stops the prefix's wineserver and the Wine services it keeps, so that nothing is left
    running after the tests."""
    subprocess.run([WINESERVER, "-k"], env={**os.environ, **base_env()},
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
