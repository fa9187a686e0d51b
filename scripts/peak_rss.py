"""Runs a command and writes its peak resident memory to a file, for the
shard report (scripts/shard_times.sh): a sanitized shard must fit the
machine's memory beside the others ctest runs at once, and a shard killed
for its memory still gets its peak written.

Usage: peak_rss.py FILE COMMAND [ARG...]
FILE gets one line, the peak in KiB. The command's exit status is this
script's; a command ended by a signal ends this script by the same one, so
ctest reports it as it would the command itself. A signal that asks this
script to end is passed on to the command."""
import os
import signal
import subprocess
import sys


def main():
    report, command = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen(command)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: child.send_signal(number))
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = 0  # reaped here: Popen must not wait for it again
    try:
        os.makedirs(os.path.dirname(report) or ".", exist_ok=True)
        with open(report, "w") as out:
            out.write("%d\n" % usage.ru_maxrss)
    except OSError as e:
        print("peak_rss: cannot write %s: %s" % (report, e), file=sys.stderr)
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        sys.stdout.flush()
        if number not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 1)


if __name__ == "__main__":
    main()
