"""Persisted subscription offsets: the start of a subscription is stored when
it is made, -1 (the row before row 0) included, so a resume with offset -2
after an unsubscribe or a kill -9 at any moment hands every row not yet
handled, in order, each once. Each phase runs every start at once, one
table and topic each, in one process."""
import os
import signal
import subprocess
import sys
import textwrap

# rows in the table, the offset subscribed at; the first row not handled.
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

SETUP = """
import os, sys, time
import _tervanecpp as tv
tv.tv_init(["-home", %(home)r])
STARTS = %(starts)r
tables, have, got = {}, {}, {}
for k, name in enumerate(STARTS):
    tables[name] = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
    tv._share(tables[name], "ticks%%d" %% k)
    have[name], got[name] = 0, []
def fill(name, n):
    if n > have[name]:
        tv._tableInsert(tables[name], list(range(have[name], n)), [0.0] * (n - have[name]))
        have[name] = n
def collector(name):
    return lambda m: got[name].extend(int(x) for x in m[0])
"""

# The resuming process: each table holds `total` rows again (a reload),
# then a subscription with offset -2 collects what it is handed.
RESUME = SETUP + """
topics = {}
for name, (rows, offset, first) in STARTS.items():
    fill(name, rows + %(extra)d)
    topics[name] = tables[name].subscribe("act", collector(name)).persist_offset(True).offset(-2).submit()
    fill(name, rows + %(extra)d + 1)
deadline = time.time() + 60
while time.time() < deadline and any(len(got[n]) < STARTS[n][0] + %(extra)d + 1 - STARTS[n][2] for n in STARTS):
    time.sleep(0.01)
time.sleep(0.1)  # a row too many would come by now
print(repr(got))
"""


def script(text, home, **values):
    return textwrap.dedent(text % dict(home=home, starts=STARTS, **values))


def resumed(home, extra):
    done = subprocess.run([sys.executable, "-c", script(RESUME, home, extra=extra)], capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.strip().splitlines()[-1])


def check(got, extra):
    wrong = {name: got[name] for name, (rows, _, first) in STARTS.items()
             if got[name] != list(range(first, rows + extra + 1))}
    assert not wrong, wrong


def test_a_resume_after_unsubscribe_hands_every_row_not_handled(tmp_path):
    # Subscribed and unsubscribed (offset kept) before any row is handed;
    # rows are appended in between, and more after the restart.
    text = SETUP + """
for name, (rows, offset, first) in STARTS.items():
    fill(name, rows)
    topic = tables[name].subscribe("act", collector(name)).persist_offset(True) \\
        .offset(offset).batch_size(100000).throttle(3600).submit()
    topic.unsubscribe(False)
    fill(name, rows + 3)
print("ok")
"""
    done = subprocess.run([sys.executable, "-c", script(text, str(tmp_path))], capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
    check(resumed(str(tmp_path), 3), 3)


def test_a_resume_in_the_same_process_hands_the_rows_appended_between(tmp_path):
    # Empty table, offset 0, unsubscribe(False), rows 0..2, offset -2, row 3.
    text = SETUP + """
name = "offset 0 on an empty table"
topic = tables[name].subscribe("act", collector(name)).persist_offset(True).offset(0).submit()
topic.unsubscribe(False)
fill(name, 3)
topic = tables[name].subscribe("act", collector(name)).persist_offset(True).offset(-2).submit()
fill(name, 4)
deadline = time.time() + 60
while len(got[name]) < 4 and time.time() < deadline:
    time.sleep(0.01)
time.sleep(0.1)
print(got[name])
"""
    done = subprocess.run([sys.executable, "-c", script(text, str(tmp_path))], capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout.strip().splitlines()[-1]) == [0, 1, 2, 3]


def test_a_kill_during_the_first_calls_resumes_at_the_first_row_not_handled(tmp_path):
    # Two rows are appended to each table so that a call starts; each call
    # sleeps, and the process is killed once one runs: no call finished,
    # those not yet started included.
    text = SETUP + """
def slow(m):
    os.write(1, b"in call\\n")  # one write: calls on several workers do not mix their lines
    time.sleep(120)
for name, (rows, offset, first) in STARTS.items():
    fill(name, rows)
    tables[name].subscribe("act", slow).persist_offset(True).offset(offset).submit()
    fill(name, rows + 2)
os.write(1, b"subscribed\\n")
time.sleep(120)
"""
    child = subprocess.Popen([sys.executable, "-c", script(text, str(tmp_path))], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        # Killed once every subscription is made and a call runs.
        seen = set()
        while not {"in call", "subscribed"} <= seen:
            line = child.stdout.readline()
            assert line, (seen, child.stderr.read())
            seen.add(line.strip())
        os.kill(child.pid, signal.SIGKILL)
        assert child.wait(timeout=60) == -signal.SIGKILL
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    check(resumed(str(tmp_path), 2), 2)
