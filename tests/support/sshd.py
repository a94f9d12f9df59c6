#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Throw-away SSH servers on 127.0.0.1 for tests, benchmarks and the demo.

Each server lives in its own directory D with its own host key, a client key, an
authorized_keys file and a HOME whose .ssh/known_hosts trusts the host key for
[127.0.0.1]:PORT (and [::1]:PORT when IPv6 is on). Nothing outside D is touched
except /run/sshd, which OpenSSH needs and which is created if missing.

The server authenticates the user running this script (sshd without root can log
in only as itself), with the client key; password logins can be switched on, but
the tests only rely on refused passwords, since no one's real password is known.

From Python:

    import sshd
    info = sshd.start("/tmp/x")          # dict, see below
    ...
    sshd.stop("/tmp/x")                  # kills the server by its PID

    with sshd.Sshd("/tmp/x") as info:    # the same, stopped on exit
        ...

From the shell (prints one JSON line; the server keeps running until stop):

    python3 tests/support/sshd.py start --dir D [--server openssh|dropbear]
        [--host-key ed25519|ecdsa|rsa] [--extra-host-key ed25519|ecdsa|rsa ...]
        [--client-key ed25519|ecdsa|rsa]
        [--password-auth] [--ipv6] [--config 'Option value' ...]
    python3 tests/support/sshd.py stop --dir D
    python3 tests/support/sshd.py serve --dir D [start options]
        (prints the JSON line, keeps the server until this process gets SIGTERM or its
         standard input closes, then stops it; for test programs that own the PID)

The JSON object holds: server, host, port, pid, dir, home, known_hosts,
client_key, client_pub, host_key, host_pub, user, log, config.
An extra host key (OpenSSH only) of type T is D/host_T, its public half D/host_T.pub; the
known_hosts written lists only the --host-key one.
Run tolvar with HOME=<home> so that it finds known_hosts there (the OpenSSH client takes its
home from the user database instead: give it -o UserKnownHostsFile=<known_hosts>).
dropbear logs in only with a password or with keys in the user's real home, which is left
alone, so with it only password refusals and the handshake can be exercised.
"""

import argparse
import getpass
import json
import os
import signal
import socket
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"
DROPBEAR = "/usr/sbin/dropbear"
STATE = "state.json"


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _keygen(path, kind):
    if os.path.exists(path):
        return
    bits = {"rsa": ["-b", "3072"], "ecdsa": ["-b", "256"]}.get(kind, [])
    subprocess.run(["ssh-keygen", "-q", "-t", kind, *bits, "-N", "", "-C", "tolvar-test",
                    "-f", path], check=True, stdin=subprocess.DEVNULL)


def _read(path):
    with open(path) as f:
        return f.read()


def _wait_banner(port, proc, deadline):
    """True once the server on `port` sends its identification line."""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.settimeout(2)
                if s.recv(64).startswith(b"SSH-"):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def _openssh_config(d, port, host_keys, ipv6, password_auth, extra):
    lines = [
        f"Port {port}",
        "ListenAddress 127.0.0.1",
        *(["ListenAddress ::1"] if ipv6 else []),
        *(f"HostKey {k}" for k in host_keys),
        f"PidFile {d}/sshd.pid",
        f"AuthorizedKeysFile {d}/authorized_keys",
        f"PasswordAuthentication {'yes' if password_auth else 'no'}",
        "KbdInteractiveAuthentication no",
        "PubkeyAuthentication yes",
        "PermitRootLogin yes" if password_auth else "PermitRootLogin prohibit-password",
        "StrictModes no",
        "UsePAM no",
        "UseDNS no",
        # A login shell must not source rc files, which may be slow on a developer machine.
        "SetEnv SHLVL=1",
        "LogLevel VERBOSE",
        "MaxStartups 3000:30:3000",
        "MaxSessions 100",
        "LoginGraceTime 600",
        "Subsystem sftp internal-sftp",
        *extra,
    ]
    path = os.path.join(d, "sshd_config")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def start(d, server="openssh", host_key_type="ed25519", client_key_type="ed25519",
          password_auth=False, ipv6=False, extra_config=(), extra_host_key_types=()):
    """Starts a server in directory `d` (created) and returns its description.

    `extra_host_key_types` gives an OpenSSH server further host keys, e.g. ["ecdsa"]."""
    d = os.path.abspath(d)
    os.makedirs(d, exist_ok=True)
    home = os.path.join(d, "home")
    os.makedirs(os.path.join(home, ".ssh"), exist_ok=True)
    host_key = os.path.join(d, f"host_{host_key_type}")
    client_key = os.path.join(d, f"client_{client_key_type}")
    _keygen(host_key, host_key_type)
    extra_types = [t for t in dict.fromkeys(extra_host_key_types) if t != host_key_type]
    if extra_types and server != "openssh":
        raise ValueError("extra host keys are for OpenSSH only")
    extra_host_keys = [os.path.join(d, f"host_{t}") for t in extra_types]
    for path, kind in zip(extra_host_keys, extra_types):
        _keygen(path, kind)
    _keygen(client_key, client_key_type)
    with open(os.path.join(d, "authorized_keys"), "w") as f:
        f.write(_read(client_key + ".pub"))
    host_pub = _read(host_key + ".pub").split()
    log_path = os.path.join(d, f"{server}.log")

    for _ in range(5):
        port = _free_port()
        if server == "openssh":
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
            config = _openssh_config(d, port, [host_key, *extra_host_keys], ipv6,
                                     password_auth, extra_config)
            argv = [SSHD, "-D", "-e", "-f", config]
        elif server == "dropbear":
            # Dropbear reads its own key format; convert the OpenSSH one.
            db_key = host_key + ".dropbear"
            if not os.path.exists(db_key):
                subprocess.run(["dropbearconvert", "openssh", "dropbear", host_key, db_key],
                               check=True, capture_output=True)
            config = ""
            argv = [DROPBEAR, "-F", "-E", "-m", "-r", db_key, "-p", f"127.0.0.1:{port}",
                    "-P", os.path.join(d, "dropbear.pid")]
            if ipv6:
                argv += ["-p", f"[::1]:{port}"]
            if not password_auth:
                argv.append("-s")
        else:
            raise ValueError(f"unknown server kind {server!r}")
        log = open(log_path, "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        log.close()
        if _wait_banner(port, proc, time.monotonic() + 15):
            break
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    else:
        raise RuntimeError(f"{server} did not start; see {log_path}")

    names = [f"[127.0.0.1]:{port}"] + ([f"[::1]:{port}"] if ipv6 else [])
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    with open(known_hosts, "w") as f:
        f.write(f"{','.join(names)} {host_pub[0]} {host_pub[1]}\n")
    info = {
        "server": server,
        "host": "127.0.0.1",
        "port": port,
        "pid": proc.pid,
        "dir": d,
        "home": home,
        "known_hosts": known_hosts,
        "client_key": client_key,
        "client_pub": client_key + ".pub",
        "host_key": host_key,
        "host_pub": host_key + ".pub",
        "user": getpass.getuser(),
        "log": log_path,
        "config": config,
    }
    with open(os.path.join(d, STATE), "w") as f:
        json.dump(info, f)
    return info


def stop(d):
    """Stops the server started in `d`, by the PID recorded there; a no-op if none runs."""
    d = d["dir"] if isinstance(d, dict) else os.path.abspath(d)
    try:
        with open(os.path.join(d, STATE)) as f:
            pid = json.load(f)["pid"]
    except FileNotFoundError:
        return
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            # Reaps it when it is our child; otherwise just waits for it to go.
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    break
            except ChildProcessError:
                os.kill(pid, 0)
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.remove(os.path.join(d, STATE))


class Sshd:
    """Context manager: starts a server on entry, stops it on exit."""

    def __init__(self, d, **kwargs):
        self.dir = d
        self.kwargs = kwargs

    def __enter__(self):
        self.info = start(self.dir, **self.kwargs)
        return self.info

    def __exit__(self, *exc):
        stop(self.dir)
        return False


def main(argv):
    p = argparse.ArgumentParser(description="Throw-away SSH server on 127.0.0.1")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("--dir", required=True)
    s.add_argument("--server", choices=["openssh", "dropbear"], default="openssh")
    s.add_argument("--host-key", choices=["ed25519", "ecdsa", "rsa"], default="ed25519")
    s.add_argument("--extra-host-key", choices=["ed25519", "ecdsa", "rsa"], action="append",
                   default=[], help="a further host key of this type (OpenSSH only)")
    s.add_argument("--client-key", choices=["ed25519", "ecdsa", "rsa"], default="ed25519")
    s.add_argument("--password-auth", action="store_true")
    s.add_argument("--ipv6", action="store_true")
    s.add_argument("--config", action="append", default=[],
                   help="an extra sshd_config line (OpenSSH only)")
    v = sub.add_parser("serve", parents=[], add_help=True)
    for action in s._actions[1:]:
        v._add_action(action)
    t = sub.add_parser("stop")
    t.add_argument("--dir", required=True)
    a = p.parse_args(argv)
    if a.cmd == "start":
        info = start(a.dir, a.server, a.host_key, a.client_key, a.password_auth, a.ipv6,
                     a.config, a.extra_host_key)
        print(json.dumps(info), flush=True)
    elif a.cmd == "serve":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        try:
            info = start(a.dir, a.server, a.host_key, a.client_key, a.password_auth, a.ipv6,
                         a.config, a.extra_host_key)
            print(json.dumps(info), flush=True)
            sys.stdin.read()
        finally:
            stop(a.dir)
    else:
        stop(a.dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
