"""A process exits although a subscription handler is blocked in Python for
good (a wait on an Event nobody sets, a long sleep), with or without
tv_uninit() first: the exit waits for the handler a bounded time, then
leaves it to end with the process. The child says "entered" once the
handler runs; the parent waits for that line, then for the child's exit
(the time limits only guard against a hang)."""
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = r"""
import threading, time
import _tervanecpp as tv
tv.tv_init([])
st = tv.create_stream_table({"a": "INT"}, 0, 10)
tv._share(st, "blockedAtExit")
entered = threading.Event()
def handler(*_):
    entered.set()
    BLOCK
st.subscribe("blocked", handler, msg_as_table=True, throttle=0).submit()
tv._tableInsert(st, [1])
assert entered.wait(60)
print("entered", flush=True)
UNINIT
print("leaving", flush=True)
"""


@pytest.mark.parametrize("block", ["threading.Event().wait()", "time.sleep(600)"])
@pytest.mark.parametrize("uninit", ["tv.tv_uninit()", ""], ids=["tv_uninit first", "no tv_uninit"])
def test_the_process_exits_past_a_blocked_handler(block, uninit):
    script = textwrap.dedent(CHILD).replace("BLOCK", block).replace("UNINIT", uninit)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "entered"
        assert child.stdout.readline().strip() == "leaving"
        # Before, the exit waited for the handler: for ever, or until the sleep ended.
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
