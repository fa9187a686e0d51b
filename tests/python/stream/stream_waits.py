"""Waiting for what a stream delivers on its own threads, and for a child
process whose wait a SIGINT ends."""


def wait_until(predicate, timeout=60.0):
    """True once `predicate` holds; False when `timeout` seconds (a bound on
    a hang, far above what any run takes) passed first."""
    import time

    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def run_interrupted(script, answers):
    """Runs the child, sends it a SIGINT once it says "waiting", and checks
    its next lines against `answers`, each within 20 s (60 s for the first
    line, while the child starts)."""
    import os
    import queue
    import signal
    import subprocess
    import sys
    import threading

    import pytest

    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)  # the child closed its output

    threading.Thread(target=read, daemon=True).start()

    def next_line(limit, what):
        try:
            line = lines.get(timeout=limit)
        except queue.Empty:
            line = None
        if line is None:
            child.kill()
            pytest.fail("no %s from the child within %d s; its errors:\n%s" % (what, limit, child.stderr.read()))
        return line

    try:
        assert next_line(60, "waiting") == "waiting"
        os.kill(child.pid, signal.SIGINT)
        assert next_line(20, "outcome after the SIGINT") == "interrupted"
        assert next_line(60, "holder state") == "True"  # still holding: the wait ended by itself
        for what, want in answers:
            assert next_line(60, what) == want
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
