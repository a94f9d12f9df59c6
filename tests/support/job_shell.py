#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A job-control shell reduced to what a test drives: run one program as a foreground job at the
controlling terminal, and stop, continue and signal it on request, reporting what became of it
and whether the terminal echoes. Unlike a real shell it never touches the terminal's modes, so
what it reports is what the job left behind.

    job_shell.py STDOUT-FILE STDERR-FILE PROGRAM ARG...

Start it in a session of its own whose controlling terminal is the pseudo-terminal under test.
It reads one request a line on standard input and answers each with one line on standard output:

    wait        waits until the job stops or ends, takes the terminal back as a shell does, and
                answers "stopped SIG", "killed SIG" or "exited STATUS", then " echo=0|1"
    fg          gives the terminal to the job and continues it; answers "ok"
    bg          continues the job without the terminal; answers "ok"
    kill SIG    sends SIG (a name such as SIGHUP) to the job's process group; answers "ok"
    echo        answers "echo=0|1"
"""
import os
import resource
import signal
import sys
import termios


def main():
    out_path, err_path, *argv = sys.argv[1:]
    tty = os.open("/dev/tty", os.O_RDWR)
    # A shell hands the terminal over from the background.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(tty, os.getpid())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # Ctrl-\ leaves no core file
        os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
        os.dup2(os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 1)
        os.dup2(os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
        os.close(tty)
        os.execv(argv[0], argv)
    os.setpgid(pid, pid)  # also here, so that no request finds the job in the shell's group

    def echo():
        return f"echo={1 if termios.tcgetattr(tty)[3] & termios.ECHO else 0}"

    for line in sys.stdin:
        request = line.split()
        if request[0] == "wait":
            _, status = os.waitpid(pid, os.WUNTRACED)
            os.tcsetpgrp(tty, os.getpgrp())
            if os.WIFSTOPPED(status):
                answer = f"stopped {signal.Signals(os.WSTOPSIG(status)).name}"
            elif os.WIFSIGNALED(status):
                answer = f"killed {signal.Signals(os.WTERMSIG(status)).name}"
            else:
                answer = f"exited {os.WEXITSTATUS(status)}"
            answer += " " + echo()
        elif request[0] in ("fg", "bg"):
            if request[0] == "fg":
                os.tcsetpgrp(tty, pid)
            os.killpg(pid, signal.SIGCONT)
            answer = "ok"
        elif request[0] == "kill":
            os.killpg(pid, signal.Signals[request[1]])
            answer = "ok"
        else:
            answer = echo()
        print(answer, flush=True)


if __name__ == "__main__":
    main()
