"""Interleaved rounds of the backtest benchmarks: each peer runs in a process
of its own, started once in its environment, and does one round each time the
benchmark asks, so that the engine's round k and every peer's round k run
within seconds of each other under the same machine load.

The peer's side (`serve`) reads one request a line on stdin, runs one round
and answers one JSON line on stdout: the round's figures as the peer's
run_once gives them, plus the process's thread count after the round. The
benchmark's side (`Peer`) starts the process, sends a request and reads the
answer. Only the standard library: the peers' environments have no module
of this repository but the files of this folder.
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def threads():
    """Threads of this process now."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return None


class Clock:
    """Wall and CPU seconds (every thread of the process) of a block."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.wall
        self.cpu = time.process_time() - self.cpu
        return False


def serve(run_once):
    """The peer's loop: run_once(request) -> dict of figures, one a line."""
    for line in sys.stdin:
        request = line.strip()
        if not request:
            continue
        result = run_once(request)
        result["threads"] = threads()
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()


class Peer:
    """A peer's process: round(request) runs one round there and returns its
    figures; close() ends it. Its error output goes to a file, read when it
    fails, so that a talkative peer never blocks on a full pipe."""

    def __init__(self, python, script, *args):
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([python, script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, cwd=os.path.dirname(script))

    def round(self, request):
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            self.errors.seek(0)
            lines = self.errors.read().strip().splitlines()
            raise RuntimeError(lines[-1] if lines else "exited with %s" % self.process.returncode)
        return json.loads(line)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.errors.close()


def best(rounds):
    """Best of the rounds: the least load, the least run and the least
    load + run of any one round (so total may exceed load + run)."""
    return {"load": min(r["load"] for r in rounds), "run": min(r["run"] for r in rounds),
            "total": min(r["load"] + r["run"] for r in rounds)}


def loadavg():
    """The 1, 5 and 15 minute load averages as printed beside the figures."""
    return "%.2f %.2f %.2f" % os.getloadavg()
