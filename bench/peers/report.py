# SPDX-License-Identifier: Apache-2.0
"""Writes bench/README.md from the stored results (bench/peers/results.json)."""

import statistics

MB = 1024 * 1024


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def f(v, fmt="{:.2f}", none="—"):
    return none if v is None else fmt.format(v)


def verdict(ok):
    return "met" if ok else "**missed**"


ORDER = ["tolvar", "xargs", "parallel-ssh", "pdsh", "clush", "ansible", "ssh"]


def ordered(runs):
    """tolvar first, then the peers, each default before its curve25519-forced row."""
    def key(name):
        tool, _, variant = name.partition("/")
        return (ORDER.index(tool) if tool in ORDER else len(ORDER), variant != "default", name)
    return sorted(runs.items(), key=lambda kv: key(kv[0]))


def summarize(runs, n):
    """Medians over the runs of one tool at one N."""
    return {
        "runs": len(runs),
        "wall": med([r["wall"] for r in runs]),
        "cpu": med([r["cpu"] for r in runs]),
        "cpu_per_host_ms": med([r["cpu"] / n * 1000 for r in runs]),
        "rss_mb": max(r["maxrss_kb"] for r in runs) / 1024,
        "tree_mb": (max(r.get("peak_tree_pss_kb", 0) for r in runs) / 1024) or None,
        "threads": max(r.get("peak_threads", 0) for r in runs) or None,
        "fds": max(r.get("peak_fds", 0) for r in runs) or None,
        "hosts_min": min((r["hosts_ok"] if r["hosts_ok"] is not None else -1) for r in runs),
        "server_cpu": med([r["server_cpu"] for r in runs]),
        "other": med([r["other_load"] for r in runs]),
        "other_max": max(r["other_load"] for r in runs),
        "failed_runs": sum(1 for r in runs if r["rc"] != 0),
    }


INTRO = """\
# Benchmarks: tolvar beside parallel-ssh, pdsh, ClusterShell, Ansible and xargs + ssh

Written by `bench/run` (one command; `bench/run --help`). It installs the peers from Debian
packages when they are missing (`pssh`, `pdsh`, `clustershell`, `ansible-core`, `hyperfine`),
builds tolvar in `build-bench` (Release), starts one throw-away OpenSSH sshd through
`tests/support/sshd.py` listening on 127.0.0.1–127.0.0.16 (own host key, client key and
known_hosts in a temporary directory; `MaxStartups 3000:30:3000`, `LoginGraceTime 600`,
`SetEnv SHLVL=1` so the login shell skips `.bashrc`), runs every tool against it in the same
run and stops it by its PID. Host names are `hNNNN.loK` (K picks 127.0.0.K through the
generated `ssh_config`), so each server is a distinct host to every tool. The raw figures of
every run are in `bench/peers/results.json`; `bench/run --render` rewrites this file from them.

Thousands of servers held open at once (1,000 to 10,000 sessions against an asyncssh test
server that can hold them, under an address-space limit, and where a held connection's memory
goes): `bench/scale/README.md`.

How each figure is taken:

- **wall**: spawn to exit of the tool, as the user waits.
- **client CPU**: user + system time of the tool and of every process it forked and reaped, as
  GNU `time` reports it (the tool is started through `time`), so a peer's ssh processes count;
  sshd's CPU is not in it. Per host = total / N.
- **server CPU**: utime+stime+cutime+cstime of the listening sshd, read before the run and again
  once it has reaped every connection; shown apart because it is most of the cost.
- **peak RSS**: GNU `time`'s maximum resident set size — the largest single process of the tool
  (for tolvar, tolvar itself). For the peers that fork one ssh per host, **tree PSS** is the
  largest summed proportional set size of the tool's whole process tree, sampled every 0.5–1 s.
- **hosts reported**: tolvar and parallel-ssh and ansible print a line per host that succeeded;
  they are counted. pdsh, clush and xargs print nothing for a host running `true`: for them it is
  N when the exit status says all succeeded, else N minus the hosts their error lines name.
- **other load**: the machine's busy CPU during the run minus client, server and harness, in
  cores. Before every run the harness waits up to `--idle-wait` seconds (60 by default) for
  other work to fall below 0.35 cores; runs with a high figure here were disturbed by other
  developers' builds on the machine.
- Every peer runs at full fan-out with its limiting defaults overridden: `parallel-ssh -p N -t 0`,
  `pdsh -R ssh -f N -t 300`, `clush -f N -t 300 -O command_timeout=0`, `ansible -f N -T 300 -m raw`
  without connection sharing, `xargs -P N -I{} ssh`; all through one `ssh_config` with
  `StrictHostKeyChecking yes`, the farm's known_hosts, `BatchMode yes`, `ControlMaster no`,
  `ConnectTimeout 300`. tolvar runs with `-t 300` and a soft descriptor limit of 1024 (it raises its
  own limit). The "curve25519-sha256" rows force that key exchange on the peers' ssh
  (`KexAlgorithms`), the one tolvar negotiates; OpenSSH 9.2's default is sntrup761x25519.
- The key exchange column is what the tool negotiated, read from a second sshd at `LogLevel DEBUG1`
  (same keys, one connection per tool), so the measured server does not pay for debug logging.
"""


def render_fanout(results, out):
    fan = results.get("fanout", {})
    kex = results.get("kex", {})
    if not fan:
        return
    out.append("## 1. Parallel fan-out of `true`\n")
    targets = []
    for key in sorted(fan, key=int):
        entry = fan[key]
        n = entry["n"]
        out.append(f"### N = {n:,}\n")
        out.append(f"Taken {entry['date']}, load average at the end {entry['uptime']}.\n")
        out.append("| tool | key exchange | runs | wall s | client CPU s | CPU ms / host | "
                   "peak RSS MB | tree PSS MB | hosts reported | server CPU s | other load |")
        out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        sums = {}
        for tool, runs in ordered(entry["runs"]):
            s = summarize(runs, n)
            sums[tool] = s
            hosts = f"{s['hosts_min']:,} / {n:,}" if s["hosts_min"] >= 0 else "? (timed out)"
            name = tool.replace("/default", "").replace("/curve25519-sha256", ", curve25519 forced")
            out.append(
                f"| {name} | {kex.get(tool, '?')} | {s['runs']} | {f(s['wall'])} | {f(s['cpu'])} | "
                f"{f(s['cpu_per_host_ms'])} | {f(s['rss_mb'], '{:.1f}')} | "
                f"{f(s['tree_mb'], '{:.0f}')} | {hosts} | {f(s['server_cpu'], '{:.1f}')} | "
                f"{f(s['other'], '{:.2f}')} (max {s['other_max']:.2f}) |")
        out.append("")
        t = sums.get("tolvar")
        peer = {k: v for k, v in sums.items() if k != "tolvar"}
        if t and peer:
            cheapest = min(peer.items(), key=lambda kv: kv[1]["cpu_per_host_ms"])
            fastest = min(peer.items(), key=lambda kv: kv[1]["wall"])
            cpu_ratio = t["cpu_per_host_ms"] / cheapest[1]["cpu_per_host_ms"]
            wall_ratio = t["wall"] / fastest[1]["wall"]
            out.append(f"Ratios at N = {n:,}: tolvar's client CPU per host is **{cpu_ratio:.3f}×** "
                       f"the cheapest peer's ({cheapest[0]}, {cheapest[1]['cpu_per_host_ms']:.2f} ms); "
                       f"its wall time is **{wall_ratio:.2f}×** the fastest peer's ({fastest[0]}, "
                       f"{fastest[1]['wall']:.2f} s).\n")
            targets.append((f"N = {n:,}: client CPU / host ≤ 0.1× cheapest peer",
                            f"{cpu_ratio:.3f}×", cpu_ratio <= 0.1))
            targets.append((f"N = {n:,}: client CPU / host ≤ 2 ms", f"{t['cpu_per_host_ms']:.2f} ms",
                            t["cpu_per_host_ms"] <= 2))
            if n >= 100:
                targets.append((f"N = {n:,}: wall ≤ 0.7× fastest peer", f"{wall_ratio:.2f}×",
                                wall_ratio <= 0.7))
        if t and n >= 100 and t["server_cpu"]:
            # The server's CPU spread over the machine's two cores is the least wall time any
            # client could take.
            floor = t["server_cpu"] / 2
            targets.append((f"N = {n:,}: wall ≤ 1.10× sshd floor (server CPU / 2 cores)",
                            f"{t['wall'] / floor:.2f}×", t["wall"] <= 1.10 * floor))
        if t and n >= 1000:
            targets.append((f"N = {n:,}: peak RSS ≤ 64 MB", f"{t['rss_mb']:.1f} MB",
                            t["rss_mb"] <= 64))
            out.append(f"tolvar started every run here with a soft descriptor limit of 1024 "
                       f"and raised it itself; peak descriptors sampled: {t['fds'] or '?'}, "
                       f"peak threads: {t['threads'] or '?'}.\n")
            targets.append((f"N = {n:,}: all hosts reported", f"{t['hosts_min']:,}",
                            t["hosts_min"] == n))
    return targets


def render_sequential(results, out):
    seq = results.get("sequential")
    if not seq:
        return []
    n = seq["n"]
    out.append(f"## 2. Sequential `true` on {n} hosts\n")
    out.append(f"Taken {seq['date']}, load average at the end {seq['uptime']}. tolvar runs the "
               "action without `parallel`; the peers are `xargs -P 1 ssh` and `ansible -f 1`.\n")
    out.append("| tool | runs | wall s | client CPU s | CPU ms / host | peak RSS MB | hosts reported "
               "| server CPU s | other load |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for tool, runs in ordered(seq["runs"]):
        s = summarize(runs, n)
        name = tool.replace("/default", "").replace("/curve25519-sha256", ", curve25519 forced")
        out.append(f"| {name} | {s['runs']} | {f(s['wall'])} | {f(s['cpu'])} | "
                   f"{f(s['cpu_per_host_ms'])} | {f(s['rss_mb'], '{:.1f}')} | {s['hosts_min']} / {n} | "
                   f"{f(s['server_cpu'], '{:.1f}')} | {f(s['other'])} |")
    out.append("")
    return []


def render_capture(results, out):
    cap = results.get("capture")
    if not cap:
        return []
    mb = cap["bytes"] / 1e6
    out.append(f"## 3. Capture of {mb:.0f} MB from one command\n")
    out.append(f"Taken {cap['date']}, load average at the end {cap['uptime']}. Command: "
               f"`{cap['command']}` (100-byte lines). tolvar's standard output goes to /dev/null, "
               f"as does `ssh host cmd > /dev/null`. A separate checked run found the whole output "
               f"in tolvar's report, indented: **{cap['complete']}**.\n")
    out.append("| tool | runs | wall s | MB/s | client CPU s | peak RSS MB | RSS / output | server CPU s |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    targets = []
    for tool, runs in ordered(cap["runs"]):
        wall = med([r["wall"] for r in runs])
        rate = med([r["mb_per_s"] for r in runs])
        rss = max(r["maxrss_kb"] for r in runs) / 1024
        ratio = rss * MB / cap["bytes"]
        out.append(f"| {tool} | {len(runs)} | {wall:.2f} | {rate:.0f} | "
                   f"{med([r['cpu'] for r in runs]):.2f} | {rss:.0f} | {ratio:.2f}× | "
                   f"{med([r['server_cpu'] for r in runs]):.2f} |")
        if tool == "tolvar":
            targets.append(("capture ≥ 60 MB/s", f"{rate:.0f} MB/s", rate >= 60))
            targets.append(("capture peak RSS ≤ 1.3× output", f"{ratio:.2f}×", ratio <= 1.3))
    out.append("")
    return targets


def render_validate(results, out):
    val = results.get("validate")
    if not val:
        return []
    out.append("## 4. `tolvar validate` on generated files\n")
    out.append(f"Taken {val['date']}, load average at the end {val['uptime']}. Files from "
               "`bench/config_load/generate.py` (servers with tag maps and templates, actions "
               "with heredocs and interpolations). Wall time by `hyperfine -N` (median of its runs); "
               "peak RSS from GNU time over as many separate runs.\n")
    out.append("| file | runs | wall s | MB/s | peak RSS MB | RSS / file | verdict |")
    out.append("|---|---:|---:|---:|---:|---:|---|")
    targets = []
    for key in sorted(val["sizes"], key=int):
        e = val["sizes"][key]
        runs = e["runs"]
        wall = med([r["wall"] for r in runs])
        rate = med([r["mb_per_s"] for r in runs])
        rss = max(r["maxrss_kb"] for r in runs) / 1024
        ratio = rss * MB / e["bytes"]
        verdict_text = runs[0]["stdout_tail"].strip().splitlines()[0][:60] if runs[0]["stdout_tail"].strip() else f"rc {runs[0]['rc']}"
        out.append(f"| {e['bytes'] / 1e6:.1f} MB | {len(runs)} | {wall:.3f} | {rate:.1f} | {rss:.0f} | "
                   f"{ratio:.1f}× | {verdict_text} |")
        targets.append((f"validate {key} MB ≥ 30 MB/s", f"{rate:.1f} MB/s", rate >= 30))
        targets.append((f"validate {key} MB RSS ≤ 8× file", f"{ratio:.1f}×", ratio <= 8))
    out.append("")
    return targets


def render_startup(results, out):
    st = results.get("startup")
    if not st:
        return []
    out.append("## 5. Start-up\n")
    out.append(f"Taken {st['date']}, load average at the end {st['uptime']}. "
               "`hyperfine -N --warmup 5 --runs 100 'tolvar validate three.hcl'` (three servers, "
               "one action).\n")
    out.append("| median ms | mean ms | σ ms | min ms | max ms | user ms | system ms |")
    out.append("|---:|---:|---:|---:|---:|---:|---:|")
    out.append(" | ".join(["", *(f"{st[k] * 1000:.2f}" for k in
                                 ("median", "mean", "stddev", "min", "max", "user", "system")), ""]).strip())
    out.append("")
    return [("start-up ≤ 15 ms", f"{st['median'] * 1000:.2f} ms (median)", st["median"] <= 0.015)]


def render_faults(results, out):
    fl = results.get("faults")
    if not fl:
        return []
    targets = []
    out.append("## Fault runs\n")
    out.append(f"Taken {fl['date']}, load average at the end {fl['uptime']}.\n")
    mixed = fl.get("mixed", [])
    if mixed:
        m0 = mixed[0]
        out.append(f"### Mixed: {m0['n']:,} servers, {m0['closed']} closed ports, {m0['silent']} "
                   "silent listeners, `-t 2`, one parallel action\n")
        out.append("Closed ports are 127.0.0.17–26 on a port nothing listens on; silent servers are "
                   "`bench/faults/silent_listener.py` on 127.0.0.27–36 (accepts, never speaks); the "
                   "rest are the farm's sshd. Each binary starts with a soft descriptor limit of 1024. "
                   "The parallel runner prints only successes and ends the run with the first "
                   "failure delivered, so \"every server reported\" means: one connecting line per "
                   "server, a result line for each server that succeeded, one failure report, exit "
                   "status 1, in bounded time.\n")
        out.append("| binary | rc | wall s | connecting lines | successes (real servers) | "
                   "successes on faulty servers | peak threads | peak fds | peak RSS MB | "
                   "sanitizer reports | crash |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for m in mixed:
            out.append(f"| {m['label']} | {m['rc']} | {m['wall']:.1f} | {m['connecting_lines']:,} | "
                       f"{m['successes']:,} ({m['real_servers']:,}) | {m['successes_on_faulty']} | "
                       f"{m['peak_threads']} | {m['peak_fds']} | {m['maxrss_kb'] / 1024:.0f} | "
                       f"{len(m['sanitizer_reports'])} | {'yes' if m['crash'] else 'no'} |")
        out.append("")
        out.append(f"Failure report (release): `{m0['error_line']}`\n")
        if "census" in m0:
            c = m0["census"]
            lb = m0["left_behind"]
            out.append("Left behind, counted by `bench/faults/exit_census.c` (preloaded; it lists "
                       "/proc/self/fd and /proc/self/task when the process starts and again in a "
                       "destructor that runs after `main` has returned and the program's own static "
                       f"objects are gone): at start `{c.get('start')}`, at exit `{c.get('exit')}` — "
                       f"**{lb['fds']} descriptors and {lb['threads']} threads left behind**. The "
                       "soft descriptor limit at start and at exit shows tolvar raising its own.\n")
            targets.append(("fault run: nothing left behind", f"{lb['fds']} fds, {lb['threads']} threads",
                            lb["fds"] == 0 and lb["threads"] == 0))
        for m in mixed:
            ok = (m["connecting_lines"] == m["n"] and m["rc"] == 1 and not m["timed_out"]
                  and not m["crash"] and m["successes_on_faulty"] == 0
                  and not m["sanitizer_reports"])
            targets.append((f"fault run ({m['label']}): every server reported, bounded, no crash"
                            + (", no sanitizer report" if m["label"] != "release" else ""),
                            f"{m['wall']:.1f} s", ok))
            if m["sanitizer_reports"]:
                out.append(f"{m['label']} reports (first lines):\n")
                out.append("```\n" + "\n".join(m["sanitizer_reports"][:10]) + "\n```\n")
    fd = fl.get("flood")
    if fd:
        out.append("### 5 MB to stderr and 200 MB to stdout at once\n")
        out.append(f"rc {fd['rc']}, wall {fd['wall']:.1f} s, timed out: {fd['timed_out']}, "
                   f"client CPU {fd['cpu']:.2f} s, peak RSS {fd['maxrss_kb'] / 1024:.0f} MB "
                   f"({fd['maxrss_kb'] * 1024 / (fd['stdout_bytes'] + fd['stderr_bytes']):.2f}× the "
                   "output: the output is held whole by design, the copies beyond one are the "
                   "program's own, see the capture profile below).\n")
        targets.append(("flood: no hang", f"{fd['wall']:.1f} s", not fd["timed_out"] and fd["rc"] == 0))
    k = fl.get("killed")
    if k:
        out.append("### Server killed in the middle of a command\n")
        out.append(f"`sleep 120` running; every process of that sshd ({k['killed_pids']}) killed with "
                   f"SIGKILL. tolvar exited {k['seconds_after_kill']:.2f} s later with status "
                   f"{k['rc']}; hung: {k['hung']}; cause \"{k['cause']}\" in the report: "
                   f"**{k['cause_seen']}**.\n")
        out.append("```\n" + k["stderr_tail"].strip().splitlines()[-1][:400] + "\n```\n"
                   if k["stderr_tail"].strip() else "")
        targets.append(("killed server: cause reported, no hang",
                        f"{k['seconds_after_kill']:.2f} s", k["cause_seen"] and not k["hung"]))
    return targets


def render(results, path):
    out = [INTRO]
    m = results.get("machine")
    if m:
        out.append(f"Machine: {m['cpus']} × {m['cpu']}, {m['memory_gib']} GiB, Linux "
                   f"{m['kernel']}, {m['openssh']}. The machine was shared with other developers "
                   "building and testing; see each table's date, load average and other-load "
                   "column.\n")
    targets = []
    targets += render_fanout(results, out) or []
    targets += render_sequential(results, out)
    targets += render_capture(results, out)
    targets += render_validate(results, out)
    targets += render_startup(results, out)
    targets += render_faults(results, out)
    if targets:
        out.insert(2, "## Targets\n\n| target | figure | verdict |\n|---|---:|---|\n" +
                   "\n".join(f"| {t} | {v} | {verdict(ok)} |" for t, v, ok in targets) + "\n")
    notes = path.parent / "peers" / "notes.md"
    if notes.exists():
        out.append(notes.read_text().strip() + "\n")
    path.write_text("\n".join(out))
