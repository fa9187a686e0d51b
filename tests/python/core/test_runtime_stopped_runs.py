"""Nothing runs while the runtime is stopped: after tv_uninit every way of
running engine code from Python (a new or an old Session, the module's
script functions, a function object, the makers of shared objects) is
refused as the built-ins are, and nothing made meanwhile reaches the next
tv_init, also when a thread keeps running scripts across restarts."""
import threading

import pytest

import _tervanecpp as tv

NOT_STARTED = r"^Please initialize Kalvero runtime first$"


@pytest.fixture(autouse=True)
def stopped_runtime():
    """Every test starts and ends with the runtime stopped."""
    tv.tv_uninit()
    yield
    tv.tv_uninit()
    tv.tv_init([])
    for name in ("stoppedO", "stoppedE", "stoppedL"):
        try:
            tv._undef(name, tv.SHARED)
        except Exception:  # noqa: BLE001 - only those a failing run left
            pass
    tv.tv_uninit()


def made_while_running():
    """An old session and a function object, made while the runtime ran."""
    tv.tv_init([])
    old = tv.Session()
    function = old.exec("def(x){ return x + 1 }")
    assert function(1) == 2
    tv.tv_uninit()
    return old, function


SHARE = "share(table([1, 2] as x), `stoppedO)"
ENGINE = ("createReactiveStateEngine('stoppedE', [<cumsum(v)>], table(1:0, ['k', 'v'], ['INT', 'DOUBLE']), "
          "table(1:0, ['k', 's'], ['INT', 'DOUBLE']), 'k')")

# (name, the run refused while stopped, a script that must run in the next
# run: what the refused one would have made is not there)
ENTRY_POINTS = [
    ("new session", lambda old, f: tv.Session().exec(SHARE), SHARE),
    ("old session", lambda old, f: old.exec(SHARE), SHARE),
    ("old session's call", lambda old, f: old.call("add", 1, 2), SHARE),
    ("_global_exec", lambda old, f: tv._global_exec(SHARE), SHARE),
    ("_global_call", lambda old, f: tv._global_call("add", 1, 2), SHARE),
    ("function object", lambda old, f: f(1), SHARE),
    ("engine maker", lambda old, f: old.exec(ENGINE), ENGINE),
    ("callOnThread", lambda old, f: old.exec("callOnThread(def(){ %s; return 1 })" % SHARE), SHARE),
    ("pcall", lambda old, f: old.exec("pcall(def(i){ return i + 1 }, [1, 2, 3, 4])"), SHARE),
]  # fmt: skip


@pytest.mark.parametrize("name, run, again", ENTRY_POINTS, ids=[e[0] for e in ENTRY_POINTS])
def test_every_entry_point_refuses_while_stopped_and_leaves_nothing(name, run, again):
    old, function = made_while_running()
    with pytest.raises(tv.InterfaceError, match=NOT_STARTED):
        run(old, function)
    # The name is free in the next run, and the old objects work again.
    tv.tv_init([])
    tv.Session().exec(again)
    assert old.exec("1 + 1") == 2
    assert function(1) == 2


def test_a_thread_running_scripts_across_restarts_leaves_nothing_in_the_next_run():
    """A thread keeps sharing a table through an old Session while the main
    thread stops and starts the runtime: each of its runs after a stop is
    refused (or stopped, for one under way), and after each start the name
    is free."""
    allowed = ("Please initialize Kalvero runtime first", "The runtime was stopped", "already shared")
    for cycle in range(10):
        tv.tv_init([])
        session = tv.Session()
        attempts = 0
        changed = threading.Condition()
        stop = threading.Event()
        unexpected = []

        def hammer():
            nonlocal attempts
            while not stop.is_set():
                try:
                    session.exec("share(table([1, 2] as x), `stoppedL); 1")
                except Exception as e:  # noqa: BLE001 - the refusals are expected, the rest reported
                    if not any(text in str(e) for text in allowed):
                        unexpected.append(repr(e))
                with changed:
                    attempts += 1
                    changed.notify_all()

        worker = threading.Thread(target=hammer)
        worker.start()
        try:
            # (The bounds guard against a hang only.)
            with changed:
                assert changed.wait_for(lambda: attempts >= 1, timeout=120)
            tv.tv_uninit()
            # Runs that start while the runtime is stopped.
            with changed:
                after = attempts
                assert changed.wait_for(lambda: attempts >= after + 3, timeout=120)
        finally:
            stop.set()
            worker.join()
        assert unexpected == [], cycle
        tv.tv_init([])
        assert tv.Session().exec("share(table([1] as x), `stoppedL); exec count(*) from stoppedL") == 1, cycle
        tv._undef("stoppedL", tv.SHARED)
        tv.tv_uninit()


# (name, the call refused while stopped given an old session, the variable it
# names, whether the old session holds it: keptV was set while the runtime ran)
VARIABLE_CALLS = [
    ("_global_vars", lambda old: tv._global_vars({"stoppedV": 6}), "stoppedV", False),
    ("Session.variable", lambda old: old.variable({"stoppedV": 6}), "stoppedV", False),
    ("Session.undef", lambda old: old.undef("keptV"), "keptV", True),
    ("_global_undef", lambda old: tv._global_undef("keptV"), "keptV", True),
]  # fmt: skip


@pytest.mark.parametrize("name, call, variable, held", VARIABLE_CALLS, ids=[c[0] for c in VARIABLE_CALLS])
def test_variables_are_neither_set_nor_dropped_while_stopped(name, call, variable, held):
    tv.tv_init([])
    old = tv.Session()
    old.variable({"keptV": 1})
    tv.tv_uninit()
    with pytest.raises(tv.InterfaceError, match=NOT_STARTED):
        call(old)
    tv.tv_init([])
    # Neither in the old session nor in the thread's own session of the next run.
    assert bool(old.exec("defined(`%s)" % variable)) is held
    assert bool(tv._global_exec("defined(`%s)" % variable)) is False
