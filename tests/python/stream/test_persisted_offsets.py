"""Persisted subscription offsets: the start of a subscription is stored when
it is made, -1 (the row before row 0) included, so a resume with offset -2
after an unsubscribe or a kill -9 at any moment hands every row not yet
handled, in order, each once."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

SETUP = """
import os, sys, time
import _tervanecpp as tv
tv.tv_init(["-home", %(home)r])
st = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
tv._share(st, "ticks")
have = 0
def fill(n):
    global have
    if n > have:
        tv._tableInsert(st, list(range(have, n)), [0.0] * (n - have))
        have = n
got = []
def wait_for(n):
    deadline = time.time() + 20
    while len(got) < n and time.time() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)  # a row too many would come by now
"""

# The resuming process: the table holds `total` rows again (a reload), then
# a subscription with offset -2 collects what it is handed.
RESUME = SETUP + """
fill(%(total)d)
topic = st.subscribe("act", lambda m: got.extend(int(x) for x in m[0])).persist_offset(True).offset(-2).submit()
fill(%(total)d + 1)
wait_for(%(total)d + 1 - %(start)d)
print(got)
topic.unsubscribe(False)
"""

# rows in the table, the offset subscribed at; the first row it hands.
STARTS = {
    "offset 0 on an empty table": (0, 0, 0),
    "offset -1 on an empty table": (0, -1, 0),
    "offset -2 on an empty table, nothing stored": (0, -2, 0),
    "offset 0 on 4 rows": (4, 0, 0),
    "offset -1 on 4 rows": (4, -1, 4),
    "offset -2 on 4 rows, nothing stored": (4, -2, 4),
    "offset 2 on 4 rows": (4, 2, 2),
    "offset 5 on 10 rows": (10, 5, 5),
    "offset 10 at the end of 10 rows": (10, 10, 10),
}


def run(script, **values):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script % values)], capture_output=True, text=True,
                          timeout=180)


def resumed(home, total, start):
    done = run(RESUME, home=home, total=total, start=start)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("rows, offset, first", list(STARTS.values()), ids=list(STARTS))
def test_a_resume_after_unsubscribe_hands_every_row_not_handled(tmp_path, rows, offset, first):
    # Subscribed and unsubscribed (offset kept) before any row is handed;
    # rows are appended in between, and more after the restart.
    script = SETUP + """
fill(%(rows)d)
topic = st.subscribe("act", lambda m: got.extend(int(x) for x in m[0])).persist_offset(True) \\
    .offset(%(offset)d).batch_size(100000).throttle(3600).submit()
topic.unsubscribe(False)
fill(%(rows)d + 3)
print("ok")
"""
    done = run(script, home=str(tmp_path), rows=rows, offset=offset)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
    assert resumed(str(tmp_path), rows + 3, first) == list(range(first, rows + 4))


def test_a_resume_in_the_same_process_hands_the_rows_appended_between(tmp_path):
    # Empty table, offset 0, unsubscribe(False), rows 0..2, offset -2, row 3.
    script = SETUP + """
topic = st.subscribe("act", lambda m: got.extend(int(x) for x in m[0])).persist_offset(True).offset(0).submit()
topic.unsubscribe(False)
fill(3)
topic = st.subscribe("act", lambda m: got.extend(int(x) for x in m[0])).persist_offset(True).offset(-2).submit()
fill(4)
wait_for(4)
print(got)
topic.unsubscribe(False)
"""
    done = run(script, home=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout.strip().splitlines()[-1]) == [0, 1, 2, 3]


@pytest.mark.parametrize("rows, offset, first", list(STARTS.values()), ids=list(STARTS))
def test_a_kill_during_the_first_call_resumes_at_the_first_row_not_handled(tmp_path, rows, offset, first):
    # Two rows are appended so that a call always starts; the process is
    # killed while that first call runs, before it returns.
    script = SETUP + """
fill(%(rows)d)
def slow(m):
    print("in call", flush=True)
    time.sleep(120)
topic = st.subscribe("act", slow).persist_offset(True).offset(%(offset)d).submit()
fill(%(rows)d + 2)
time.sleep(120)
"""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script % dict(home=str(tmp_path), rows=rows,
                                                                                   offset=offset))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "in call\n", child.stderr.read() if child.poll() is not None else ""
        os.kill(child.pid, signal.SIGKILL)
        assert child.wait(timeout=60) == -signal.SIGKILL
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    assert resumed(str(tmp_path), rows + 2, first) == list(range(first, rows + 3))
