"""A persisted subscription stores its offset as each handler call ends,
before the next call starts: a process killed (kill -9) while a call runs
resumes at that call's first row, every call before it handed once."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

CHUNK = 100
CALLS = 6  # the last one blocks until the kill

RUN = """\
import os, time
import _tervanecpp as tv
tv.tv_init(["-home", %(home)r])
t = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
tv._share(t, "ticks")
handled = []
def handler(m):
    ids = [int(x) for x in m[0]]
    if ids[0] == %(chunk)d * (%(calls)d - 1):
        os.write(1, b"last call started\\n")  # so every call before it has returned
        time.sleep(120)
    handled.extend(ids)
%(enable)st.subscribe("act", handler).persist_offset(True).submit()
for k in range(%(calls)d):
    tv._tableInsert(t, list(range(k * %(chunk)d, (k + 1) * %(chunk)d)), [0.0] * %(chunk)d)
    deadline = time.time() + 60
    while k < %(calls)d - 1 and len(handled) < (k + 1) * %(chunk)d and time.time() < deadline:
        time.sleep(0.0005)
time.sleep(120)
"""

RESUME = """
import time
import _tervanecpp as tv
tv.tv_init(["-home", %(home)r])
t = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
tv._share(t, "ticks")
if %(persisted)r:
    t.enable_persistence(asyn_write=False, flush_mode="sync")
total = %(chunk)d * %(calls)d
if not %(persisted)r:
    tv._tableInsert(t, list(range(total)), [0.0] * total)  # the same rows again
got = []
t.subscribe("act", lambda m: got.extend(int(x) for x in m[0])).persist_offset(True).offset(-2).submit()
deadline = time.time() + 60
while (not got or got[-1] < total - 1) and time.time() < deadline:
    time.sleep(0.01)
print(got[0], len(got))
"""


@pytest.mark.parametrize("persisted", [False, True], ids=["table reloaded", "table persisted, flushMode sync"])
def test_a_kill_after_a_call_returned_never_hands_that_call_again(tmp_path, persisted):
    home = str(tmp_path)
    enable = 't.enable_persistence(asyn_write=False, flush_mode="sync")\n' if persisted else ""
    values = dict(home=home, chunk=CHUNK, calls=CALLS, persisted=persisted, enable=enable)
    run = RUN % values
    for attempt in range(3):  # the kill lands at once after the last call starts, every time
        child = subprocess.Popen([sys.executable, "-c", run], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            line = child.stdout.readline()
            assert line.strip() == "last call started", child.stderr.read()
            os.kill(child.pid, signal.SIGKILL)
            assert child.wait(timeout=60) == -signal.SIGKILL
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
            child.stderr.close()
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(RESUME % values)], capture_output=True,
                              text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        first, count = map(int, done.stdout.split())
        # The blocked call's rows come again (it never returned), nothing before them.
        assert (first, count) == (CHUNK * (CALLS - 1), CHUNK), attempt
        shutil.rmtree(os.path.join(home, "streaming"))  # the next attempt starts from nothing stored
