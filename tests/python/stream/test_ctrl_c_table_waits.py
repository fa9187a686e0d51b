"""A Ctrl-C ends a wait for a shared table another thread holds, whatever
way Python started the work: a script through the module's functions, an
engine function called from Python (an append, an upsert), a conversion of
the table, and a statement whose worker threads are the ones waiting. The
wait ends with KeyboardInterrupt well before the holder lets go, nothing is
applied, and the table takes statements again afterwards.

Each case runs in a child interpreter that gets a real SIGINT. The child's
second thread holds a table (an update, or a query for a stream table,
whose function waits for the main thread's word); the child says "waiting"
once its main thread is inside the call, and the parent sends the signal
then. The time bounds only guard against a hang: the holder holds for 30 s
at most, the child must answer within 20 s of the signal."""
import textwrap

import pytest
from stream_waits import run_interrupted

CHILD = r"""
import signal, sys, threading, time
import _tervanecpp as tv

# Ctrl-C raises KeyboardInterrupt here even where this interpreter started
# with SIGINT ignored (as a job a shell put in the background does).
signal.signal(signal.SIGINT, signal.default_int_handler)

tv.tv_init([])
s = tv.Session()
s.exec("share(table(til(4) as id, take(0.0, 4) as v), `kT); "
       "share(keyedTable(`id, table(til(4) as id, take(0.0, 4) as v)), `kK); "
       "share(streamTable(table(til(4) as id, take(0.0, 4) as v)), `kS); "
       "share(table(til(4) as id, take(0.0, 4) as v), `kU); "
       "share(table(take(0, 0) as x), `kHeld); share(table(take(0, 0) as x), `kGo)")
# The holder holds the table until the main thread lets it go (kGo), 30 s at most.
h = tv.Session()
h.exec("def holdOn(){ tableInsert(kHeld, 1); for (i in 0:3000) { if (size(kGo) > 0) break; sleep(10) }; return 0 }")
s.exec("def readT(x){ return x + 1 + sum(exec v from kT) }")
holder = threading.Thread(target=lambda: h.exec(HOLD))
holder.start()
while s.exec("size(kHeld)") == 0 and holder.is_alive():
    time.sleep(0.01)
assert holder.is_alive(), "the holder ended before it held the table"

SETUP

def act():
    ACTION

main = threading.main_thread().ident

def say_waiting():
    # Once the main thread is inside act(): it waits there for the table.
    while sys._current_frames()[main].f_code.co_name != "act":
        time.sleep(0.01)
    print("waiting", flush=True)

threading.Thread(target=say_waiting, daemon=True).start()
try:
    act()
    print("applied", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(holder.is_alive(), flush=True)
s.exec("tableInsert(kGo, 1)")
holder.join()
print(s.exec("exec v from TABLE").to_list(), flush=True)
# The table takes statements again.
print(s.exec("tableInsert(TABLE, 9, 9.0); exec v from TABLE").to_list(), flush=True)
"""

UPDATE_KT = "update kT set v = v + holdOn()"
CALL_BEHIND_A_CALL = """
c = tv.Session()
c.exec("share(table(take(0, 0) as x), `kCalled); def readKT(){ tableInsert(kCalled, 1); return exec sum(v) from kT }")
first = threading.Thread(target=lambda: c.call("readKT"))
first.start()
while s.exec("size(kCalled)") == 0:
    time.sleep(0.01)
"""

CASES = [
    # (name, the holder's statement, setup, the call that waits, the table it would change)
    ("global exec", UPDATE_KT, "", 'tv._global_exec("update kT set v = v + 100")', "kT"),
    ("global call", UPDATE_KT, 'tv._global_exec("def addTo(n){ update kT set v = v + n }")',
     'tv._global_call("addTo", 100)', "kT"),
    ("sql", UPDATE_KT, "", 'tv._global_sql("update kT set v = v + 100", None)', "kT"),
    ("tableInsert", UPDATE_KT, 't = s.exec("kT"); rows = s.exec("table(9 as id, 9.0 as v)")',
     "tv._tableInsert(t, rows)", "kT"),
    ("append!", UPDATE_KT, 't = s.exec("kT"); rows = s.exec("table(9 as id, 9.0 as v)")',
     "tv._append_(t, rows)", "kT"),
    ("upsert!", "update kK set v = v + holdOn()", 't = s.exec("kK"); rows = s.exec("table(1 as id, 9.0 as v)")',
     "tv._upsert_(t, rows)", "kK"),
    ("stream table append", "exec holdOn() from kS", 't = s.exec("kS"); rows = s.exec("table(9 as id, 9.0 as v)")',
     "tv._tableInsert(t, rows)", "kS"),
    ("to_pandas", UPDATE_KT, 't = s.exec("kT")', "t.to_pandas()", "kT"),
    # The statement's thread waits for its workers, which wait for kT.
    ("pcall in an update", UPDATE_KT, "", 's.exec("update kU set v = v + pcall(readT, til(4))")', "kU"),
    ("callOnThread in an update", UPDATE_KT, "",
     's.exec("update kU set v = v + callOnThread(readT, 0)")', "kU"),
    # The main thread's call of a Session waits for another thread's call of
    # that Session, which waits for kT.
    ("a call behind another call of its Session", UPDATE_KT, CALL_BEHIND_A_CALL, 'c.call("readKT")', "kT"),
]


def child_script(hold, setup, action, table):
    script = textwrap.dedent(CHILD)
    return (script.replace("HOLD", repr(hold)).replace("SETUP", setup).replace("ACTION", action)
            .replace("TABLE", table))


@pytest.mark.parametrize("hold, setup, action, table", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ctrl_c_ends_a_wait_for_a_held_table_and_applies_nothing(hold, setup, action, table):
    # Before, the wait went on until the holder let go (30 s): the change was
    # applied, then KeyboardInterrupt raised.
    run_interrupted(child_script(hold, setup, action, table),
                    [("table", "[0.0, 0.0, 0.0, 0.0]"), ("table after a statement", "[0.0, 0.0, 0.0, 0.0, 9.0]")])
