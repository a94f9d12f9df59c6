# SPDX-License-Identifier: Apache-2.0
"""Command lines of tolvar and of the tools users pick instead, for one fan-out over the farm.

Each builder returns (argv, env, count) where count(result, n) says how many of the n hosts
the tool reported as done. Every peer reads the farm's ssh_config (-F), so all of them use
the same key, the same known_hosts with strict checking and no connection sharing; the
defaults that would make the comparison unfair (time-outs, fan-out caps) are overridden.
"""

import os
import re

ENV_BASE = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}

PEERS = ["xargs", "parallel-ssh", "pdsh", "clush", "ansible"]
PACKAGES = {"parallel-ssh": "pssh", "pdsh": "pdsh", "clush": "clustershell",
            "ansible": "ansible-core", "hyperfine": "hyperfine"}

HOST_RE = re.compile(r"\b(h\d{4}\.lo\d+)\b")


def _env(farm, **extra):
    env = dict(ENV_BASE, HOME=farm.home)
    env.update(extra)
    return env


def _failed_hosts(text):
    return len(set(HOST_RE.findall(text)))


def _count_by_failures(result, n):
    """For tools that print nothing for a host that succeeded: all n when the tool says so by
    its exit status, else n minus the hosts that its error lines name."""
    if result["timed_out"]:
        return None
    if result["rc"] == 0:
        return n
    return n - _failed_hosts(result["stderr"] + result["stdout"])


def tolvar(farm, binary, config_path, timeout=300):
    argv = [binary, "execute", "-t", str(timeout), config_path]
    env = {"HOME": farm.home}

    def count(result, n):
        return result["stdout"].count("✅ Success on")

    return argv, env, count


def xargs(farm, n, fanout, command, ssh_config):
    argv = ["xargs", "-a", farm.hosts_file(n), "-P", str(fanout), "-I{}", "ssh", "-F",
            ssh_config, "{}", command]

    def count(result, n):
        # xargs exits 0 only when every ssh did; ssh's own errors do not name the alias.
        if result["timed_out"]:
            return None
        if result["rc"] == 0:
            return n
        errors = [line for line in result["stderr"].splitlines() if line.strip()]
        return max(0, n - len(errors))

    return argv, _env(farm), count


def parallel_ssh(farm, n, fanout, command, ssh_config):
    argv = ["parallel-ssh", "-h", farm.hosts_file(n), "-p", str(fanout), "-t", "0", "-x",
            f"-F {ssh_config}", command]

    def count(result, n):
        return len(re.findall(r"\[SUCCESS\] ", result["stdout"]))

    return argv, _env(farm), count


def pdsh(farm, n, fanout, command, ssh_config):
    argv = ["pdsh", "-R", "ssh", "-f", str(fanout), "-t", "300", "-w", "^" + farm.hosts_file(n),
            command]
    env = _env(farm, PDSH_RCMD_TYPE="ssh", PDSH_SSH_ARGS=f"-F {ssh_config} -x %h")
    return argv, env, _count_by_failures


def clush(farm, n, fanout, command, ssh_config):
    argv = ["clush", "-f", str(fanout), "-t", "300", "-O", "command_timeout=0", "-O",
            "color=never", "-o", f"-F {ssh_config}", "--hostfile", farm.hosts_file(n), command]
    return argv, _env(farm), _count_by_failures


def ansible(farm, n, fanout, command, ssh_config, workdir):
    adir = os.path.join(workdir, "ansible")
    os.makedirs(adir, exist_ok=True)
    cfg = os.path.join(adir, "ansible.cfg")
    if not os.path.exists(cfg):
        with open(cfg, "w") as f:
            f.write("[defaults]\n")
    argv = ["ansible", "farm", "-i", farm.inventory(n), "-m", "raw", "-a", command, "-f",
            str(fanout), "-T", "300"]
    env = _env(farm, ANSIBLE_CONFIG=cfg, ANSIBLE_HOME=adir,
               ANSIBLE_LOCAL_TEMP=os.path.join(adir, "tmp"),
               ANSIBLE_SSH_ARGS=f"-F {ssh_config} -o ControlMaster=no -o ControlPath=none",
               ANSIBLE_HOST_KEY_CHECKING="True", ANSIBLE_NOCOLOR="1",
               ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_SSH_RETRIES="0")

    def count(result, n):
        return len(re.findall(r"^\S+ \| (?:CHANGED|SUCCESS) \|", result["stdout"], re.M))

    return argv, env, count


def build(tool, farm, n, fanout, command, ssh_config, workdir):
    if tool == "xargs":
        return xargs(farm, n, fanout, command, ssh_config)
    if tool == "parallel-ssh":
        return parallel_ssh(farm, n, fanout, command, ssh_config)
    if tool == "pdsh":
        return pdsh(farm, n, fanout, command, ssh_config)
    if tool == "clush":
        return clush(farm, n, fanout, command, ssh_config)
    if tool == "ansible":
        return ansible(farm, n, fanout, command, ssh_config, workdir)
    raise ValueError(tool)
