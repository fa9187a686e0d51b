"""Engine code calling Python callables: nesting, engine threads, errors
raised on an engine thread, many Python threads at once, references dropped
on engine threads, and interpreter exit with callables held by sessions."""
import threading
import time
import weakref

import pytest

import _tervanecpp as tv


def test_nesting_engine_python_engine_python():
    inner = tv.FunctionDef(lambda x: int(x) * 10)

    def outer(x):
        # Python -> engine -> Python again, on the calling heap.
        return tv._global_exec("inner(y) + 1", {"inner": inner, "y": x})

    f = tv.FunctionDef(outer)
    assert int(tv._global_exec("f(4)", {"f": f})) == 41
    assert str(tv._each(f, tv._global_exec("[1, 2]"))) == "[11,21]"


def test_call_on_an_engine_thread():
    seen = []

    def f(x):
        seen.append(threading.get_ident())
        return int(x) + 1

    assert int(tv._global_call("callOnThread", tv.FunctionDef(f), 1)) == 2
    assert seen[0] != threading.get_ident()
    assert int(tv._global_exec("callOnThread(f, 5)", {"f": tv.FunctionDef(f)})) == 6


def test_error_on_an_engine_thread_arrives_unchanged():
    def f(x):
        raise ValueError("engine thread %d" % int(x))

    with pytest.raises(ValueError, match="^engine thread 1$"):
        tv._global_exec("callOnThread(f, 1)", {"f": tv.FunctionDef(f)})
    with pytest.raises(tv.DatabaseError, match="^ValueError: engine thread 2"):
        tv._global_call("callOnThread", tv.FunctionDef(f), 2)


def test_last_reference_dropped_on_an_engine_thread():
    def f(x):
        return x

    fd = tv.FunctionDef(f)
    tv._global_exec("def keep(g) { return callOnThread(g, 1) }")
    assert int(tv._global_call("keep", fd)) == 1
    del fd
    tv._global_exec("h = callOnThread(x -> x, 2)")


def test_many_python_threads_calling_each():
    vector = tv._global_exec("til(200) + 1")
    errors = []

    def body(x):
        return int(tv._abs(x)) + 1  # a built-in called from the callable

    f = tv.FunctionDef(body)
    expected = str(tv._global_exec("til(200) + 2"))

    def work():
        try:
            for _ in range(200):
                assert str(tv._each(f, vector)) == expected
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    assert errors == []


def test_exit_with_callables_held_in_sessions_of_two_threads(run_python):
    result = run_python(
        """
        import threading
        import _tervanecpp as tv
        tv.tv_init([])
        def hold():
            tv._global_vars({"cb": tv.FunctionDef(lambda x: x)})
            tv._global_exec("cb(1)")
        # Threads end just before exit: their sessions go while the
        # interpreter may already be finalizing.
        threads = [threading.Thread(target=hold) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        hold()
        s = tv.Session()
        s.variable({"cb": tv.FunctionDef(lambda: 1)})
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_eval_of_code_calling_python_on_an_engine_thread(run_python):
    result = run_python(
        """
        import _tervanecpp as tv
        tv.tv_init([])
        m = tv.MetaCodeContextImpl.create()
        f = tv.FunctionDef(lambda x: int(x) + 1)
        print(int(m.call(m.parse("callOnThread"), f, 1).eval()))
        tv.tv_uninit()
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "2\n"


def test_callable_held_by_an_ended_thread_is_released():
    class Callable:
        def __call__(self, x):
            return x

    c = Callable()
    ref = weakref.ref(c)

    def hold():
        tv._global_vars({"cb": tv.FunctionDef(c)})
        tv._global_exec("cb(1)")

    t = threading.Thread(target=hold)
    t.start()
    t.join()
    del c
    end = time.monotonic() + 60  # a bound on a hang
    while ref() is not None and time.monotonic() < end:
        time.sleep(0.01)
    assert ref() is None


def test_a_refused_read_on_an_engine_thread_says_what_happened():
    """A dictUpdate! whose function reads the synchronized dictionary through
    callOnThread: the read waits for the dictionary the statement holds and
    is refused, told that it was stopped as it waited and nothing was
    written; the dictionary stays as it was."""
    s = tv.Session()
    s.exec('d = syncDict("INT", "DOUBLE"); d[1] = 1.0')
    s.exec("def f(x, y) { return callOnThread(def() { return d[1] }) + y }")
    with pytest.raises(RuntimeError, match=r"^Deadlock: parallel work waited for a synchronized dictionary that the "
                                           r"statement which started it holds; the work was stopped as it waited, "
                                           r"and the statement had written nothing at line 1"):
        s.exec("dictUpdate!(d, f, [1], [2.0])")
    assert s.exec("d[1]") == 1.0
