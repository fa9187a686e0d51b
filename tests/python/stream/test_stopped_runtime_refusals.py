"""While the runtime is stopped, the settings of a stream table are refused
as enable_persistence is (its log survives for the next run), and every
refusal of a run, whenever the stop lands, is the one InterfaceError."""
import subprocess
import sys
import textwrap
import threading

import _tervanecpp as tv

NOT_STARTED = "Please initialize Kalvero runtime first"

SETTINGS = """
import os
import _tervanecpp as tv
home = %(home)r
def persisted_table():
    st = tv.create_stream_table({"id": "LONG", "t": "TIMESTAMP"}, 0, 100)
    tv._share(st, "kept")
    st.enable_persistence(asyn_write=False)
    return st
tv.tv_init(["-home", home])
st = persisted_table()
tv._tableInsert(st, [1, 2, 3, 4, 5], [None] * 5)
tv.tv_uninit()
for name, call in [("clear_persistence", lambda: st.clear_persistence()),
                   ("disable_persistence", lambda: st.disable_persistence()),
                   ("set_filter_column", lambda: st.set_filter_column("id")),
                   ("set_timestamp_column", lambda: st.set_timestamp_column("t")),
                   ("enable_persistence", lambda: st.enable_persistence())]:
    try:
        call()
        print(name, "ran")
    except tv.InterfaceError as e:
        print(name, "refused" if str(e) == %(text)r else repr(e))
print("log", os.path.isdir(os.path.join(home, "streaming", "persistence", "kept")))
tv.tv_init(["-home", home])
print("restored", len(persisted_table().to_pandas()))
"""


def test_a_stream_table_s_settings_are_refused_while_stopped_and_its_log_is_kept(tmp_path):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SETTINGS % dict(home=str(tmp_path), text=NOT_STARTED))],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:-1] == [
        "clear_persistence refused", "disable_persistence refused", "set_filter_column refused",
        "set_timestamp_column refused", "enable_persistence refused", "log True", "restored 5"]


def test_every_refusal_of_a_run_across_stops_is_an_interface_error():
    """A thread keeps calling through an old session (exec, call) and a
    function object while the main thread stops and starts the runtime: a
    run that starts while the runtime stops, at any moment of the stop, is
    refused with InterfaceError, never another class with its text."""
    session = tv.Session()
    function = session.exec("def(x){ return x + 1 }")
    wrong, refused, stop = [], [0], threading.Event()
    started = threading.Event()

    def calls():
        for _ in range(200000):
            if stop.is_set():
                return
            for run in (lambda: session.exec("1 + 1"), lambda: session.call("add", 1, 2), lambda: function(1)):
                try:
                    run()
                except tv.InterfaceError:
                    refused[0] += 1
                except Exception as e:  # noqa: BLE001 - what each stop gave, judged below
                    if NOT_STARTED in str(e):
                        wrong.append(repr(e))
                started.set()

    worker = threading.Thread(target=calls)
    worker.start()
    try:
        assert started.wait(60)
        for _ in range(40):
            tv.tv_uninit()
            tv.tv_init([])
    finally:
        stop.set()
        worker.join(120)
    assert not wrong, wrong[:3]
