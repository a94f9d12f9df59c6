# SPDX-License-Identifier: Apache-2.0
"""The local server farm shared by every tool in one benchmark run.

One OpenSSH sshd (started through tests/support/sshd.py) listens on 127.0.0.1 to 127.0.0.16,
so that up to 1,000 servers each get a distinct host name while one process serves them all.
Host names are "hNNNN.loK": the suffix picks the address 127.0.0.K through a Host block of the
generated ssh_config, so pdsh, clush and ansible (which drop duplicate names) see distinct
hosts. Every client uses the same key and the same known_hosts file with strict checking.
Nothing outside the farm's directory is touched except /run/sshd, which sshd needs.
"""

import os
import pathlib
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import sshd  # noqa: E402

ADDRESSES = [f"127.0.0.{i}" for i in range(1, 17)]
CLK_TCK = os.sysconf("SC_CLK_TCK")


def host_name(i):
    """The i-th server's host name (i from 0); its address is ADDRESSES[i % 16]."""
    return f"h{i:04d}.lo{i % len(ADDRESSES) + 1}"


def host_address(i):
    return ADDRESSES[i % len(ADDRESSES)]


def parents():
    """Every live process's parent PID, keyed by PID (one pass over /proc)."""
    parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        parent[int(entry)] = int(fields[1])
    return parent


def children_of(pid):
    """PIDs whose parent is `pid`."""
    return [p for p, pp in parents().items() if pp == pid]


def descendants_of(pid):
    """Every process below `pid`, parents before children."""
    parent = parents()
    out, frontier = [], [pid]
    while frontier:
        nxt = [p for p, pp in parent.items() if pp in frontier]
        out.extend(nxt)
        frontier = nxt
    return out


def process_cpu(pid):
    """CPU seconds of `pid` and of its reaped children (utime+stime+cutime+cstime)."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    fields = stat[stat.rindex(b")") + 2:].split()
    # Fields 14-17 of stat(5); `fields` starts at field 3.
    return sum(int(x) for x in fields[11:15]) / CLK_TCK


class Farm:
    """One sshd on 16 loopback addresses, with keys, known_hosts and client configurations."""

    def __init__(self, directory, log_level=None):
        self.dir = pathlib.Path(directory)
        extra = [f"ListenAddress {a}" for a in ADDRESSES[1:]]
        info = sshd.start(str(self.dir), extra_config=extra)
        self.info = info
        self.port = info["port"]
        self.pid = info["pid"]
        self.user = info["user"]
        self.key = info["client_key"]
        self.home = info["home"]
        self.known_hosts = info["known_hosts"]
        self.host_pub = open(info["host_pub"]).read().split()
        self.probe_pid = None
        self.probe_port = None
        self._write_known_hosts()
        self.ssh_config = self._write_ssh_config("ssh_config", self.port, None)
        self.ssh_config_curve = self._write_ssh_config("ssh_config_curve", self.port,
                                                       "curve25519-sha256")

    def _write_known_hosts(self):
        ports = [self.port] + ([self.probe_port] if self.probe_port else [])
        names = ",".join(f"[{a}]:{p}" for p in ports for a in ADDRESSES)
        with open(self.known_hosts, "w") as f:
            f.write(f"{names} {self.host_pub[0]} {self.host_pub[1]}\n")

    def _write_ssh_config(self, name, port, kex):
        lines = []
        for k, a in enumerate(ADDRESSES, start=1):
            lines += [f"Host *.lo{k}", f"  HostName {a}"]
        lines += [
            "Host *",
            f"  Port {port}",
            f"  User {self.user}",
            f"  IdentityFile {self.key}",
            "  IdentitiesOnly yes",
            "  IdentityAgent none",
            f"  UserKnownHostsFile {self.known_hosts}",
            "  GlobalKnownHostsFile /dev/null",
            "  StrictHostKeyChecking yes",
            "  UpdateHostKeys no",
            "  BatchMode yes",
            "  ControlMaster no",
            "  ControlPath none",
            "  ConnectTimeout 300",
            "  LogLevel ERROR",
        ]
        if kex:
            lines.append(f"  KexAlgorithms {kex}")
        path = self.dir / name
        path.write_text("\n".join(lines) + "\n")
        return str(path)

    def hosts_file(self, n):
        path = self.dir / f"hosts{n}"
        if not path.exists():
            path.write_text("".join(host_name(i) + "\n" for i in range(n)))
        return str(path)

    def inventory(self, n):
        path = self.dir / f"inventory{n}.ini"
        if not path.exists():
            path.write_text("[farm]\n" + "".join(host_name(i) + "\n" for i in range(n)))
        return str(path)

    def tolvar_config(self, name, servers, command, parallel):
        """Writes a configuration with `servers` ((name, host, port) tuples) and one action."""
        blocks = []
        for sname, host, port in servers:
            blocks.append(f'server "{sname}" {{\n  host = "{host}"\n  port = {port}\n'
                          f'  user = "{self.user}"\n  key_file = "{self.key}"\n}}\n')
        par = "\n  parallel = true" if parallel else ""
        blocks.append(f'action "bench" {{\n  command = "{command}"{par}\n}}\n')
        path = self.dir / name
        path.write_text("".join(blocks))
        return str(path)

    def farm_servers(self, n, port=None):
        return [(host_name(i).split(".")[0], host_address(i), port or self.port)
                for i in range(n)]

    def server_cpu(self):
        return process_cpu(self.pid)

    def wait_quiet(self, limit=120.0):
        """Waits until the listener has no connection children left; True when it has none."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if not children_of(self.pid):
                return True
            time.sleep(0.2)
        return False

    def start_probe(self):
        """A second sshd on the same keys, logging at DEBUG1, to see which key exchange each
        client negotiates without slowing the measured server."""
        self.probe_port = sshd._free_port()
        log = open(self.dir / "probe.log", "wb")
        proc = subprocess.Popen(
            ["/usr/sbin/sshd", "-D", "-e", "-f", self.info["config"], "-o",
             f"Port={self.probe_port}", "-o", "LogLevel=DEBUG1", "-o",
             f"PidFile={self.dir}/probe.pid"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        log.close()
        if not sshd._wait_banner(self.probe_port, proc, time.monotonic() + 15):
            proc.kill()
            proc.wait()
            raise RuntimeError("probe sshd did not start")
        self.probe_proc = proc
        self.probe_pid = proc.pid
        self._write_known_hosts()
        self.probe_config = self._write_ssh_config("ssh_config_probe", self.probe_port, None)
        self.probe_config_curve = self._write_ssh_config("ssh_config_probe_curve",
                                                         self.probe_port, "curve25519-sha256")

    def probe_log_size(self):
        return (self.dir / "probe.log").stat().st_size

    def probe_kex_since(self, offset):
        """Key exchange names the probe sshd logged after byte `offset` of its log."""
        with open(self.dir / "probe.log", "rb") as f:
            f.seek(offset)
            text = f.read().decode(errors="replace")
        names = []
        for line in text.splitlines():
            marker = "kex: algorithm: "
            if marker in line:
                names.append(line.split(marker, 1)[1].strip())
        return names

    def stop(self):
        if self.probe_pid:
            try:
                os.kill(self.probe_pid, signal.SIGTERM)
                self.probe_proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.kill(self.probe_pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.probe_pid = None
        sshd.stop(str(self.dir))
