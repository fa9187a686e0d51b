"""The engine's log lines are records of Python's logging on the logger
"_tervanecpp": levels mapped, filtered the usual way, the lines of a call
handled before it returns (from any number of threads), the lines of engine
threads delivered, and no hang or loss at exit or in a forked child."""
import logging
import threading
import time

import pytest

import _tervanecpp as tv

LOGGER = "_tervanecpp"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


class Keep(logging.Handler):
    """Keeps the records it is given; `pause` releases the GIL in every
    emit, as a handler writing to a file or socket does."""

    def __init__(self, pause=False):
        super().__init__(logging.DEBUG)
        self.records = []
        self.messages = set()
        self.pause = pause

    def emit(self, record):
        if self.pause:
            time.sleep(0)
        self.records.append(record)
        self.messages.add(record.getMessage())


@pytest.fixture
def kept():
    """A Keep handler on the module's logger, at INFO, removed afterwards."""
    logger = logging.getLogger(LOGGER)
    handlers = []
    level = logger.level

    def attach(**options):
        handler = Keep(**options)
        logger.addHandler(handler)
        handlers.append(handler)
        return handler

    logger.setLevel(logging.INFO)
    yield attach
    for handler in handlers:
        logger.removeHandler(handler)
    logger.setLevel(level)


def wait_until(predicate, timeout=60.0):
    end = time.time() + timeout
    while time.time() < end and not predicate():
        time.sleep(0.01)
    return predicate()


def test_levels_map_and_the_lines_arrive_before_the_call_returns(kept, capfd):
    handler = kept()
    logging.getLogger(LOGGER).setLevel(logging.DEBUG)
    before = time.time()
    for level in ("DEBUG", "INFO", "WARNING", "ERROR"):
        tv._global_exec("writeLogLevel('%s', 'at', '%s', '100%%')" % (level, level))
        if level != "DEBUG":
            assert handler.records[-1].getMessage() == "at %s 100%%" % level
    # The engine's own level (INFO) still gates its debug lines.
    assert [(r.name, r.levelno, r.levelname) for r in handler.records] == [
        (LOGGER, logging.INFO, "INFO"), (LOGGER, logging.WARNING, "WARNING"), (LOGGER, logging.ERROR, "ERROR")]
    assert all(before <= r.created <= time.time() for r in handler.records)
    assert capfd.readouterr().err == "", "nothing goes to stderr any more"


def test_filtered_the_usual_way(kept):
    handler = kept()
    logger = logging.getLogger(LOGGER)
    tv._global_exec("writeLog('shown')")
    logger.setLevel(logging.WARNING)
    tv._global_exec("writeLog('hidden')")
    tv._global_exec("writeLogLevel('WARNING', 'a warning')")
    logger.setLevel(logging.INFO)
    logger.addFilter(drop := lambda record: "secret" not in record.getMessage())
    try:
        tv._global_exec("writeLog('secret')")
    finally:
        logger.removeFilter(drop)
    assert [r.getMessage() for r in handler.records] == ["shown", "a warning"]


def test_a_line_quoting_bytes_that_are_no_utf8_arrives_with_replacements(kept, capfd):
    handler = kept()
    text = tv.convert_scalar(b"a\xffb", "STRING")
    tv.FunctionDef("x -> writeLog('got', x)")(text)
    assert handler.records[-1].getMessage() == "got a\ufffdb"
    assert "Exception ignored" not in capfd.readouterr().err



def _no_utf8_table(rows):
    """A table of `rows` rows whose STRING and SYMBOL columns hold, every
    other row, a text that is no UTF-8 (each one different)."""
    import numpy as np
    import pandas as pd

    texts = np.array([b"t%d\xff" % i if i % 2 == 0 else "ok%d" % i for i in range(rows)], dtype=object)
    return tv.Table.from_pandas(pd.DataFrame({"s": texts, "y": texts}), types={"s": "STRING", "y": "SYMBOL"})


@pytest.mark.parametrize("convert, count", [
    (lambda t: t.to_pandas(), 2000),
    (lambda t: t["s"].to_numpy(), 1000),
    (lambda t: t["y"].to_numpy(), 1000),
    (lambda t: t["s"].to_list(), 1000),
    (lambda t: tv._global_exec("def f(t) { return dict(t[`s], t[`s]) }; f")(t).to_dict(), 2000),
], ids=["to_pandas", "STRING to_numpy", "SYMBOL to_numpy", "to_list", "dictionary"])
def test_texts_that_are_no_utf8_write_one_line_per_conversion(kept, convert, count):
    handler = kept()
    convert(_no_utf8_table(2000))
    lines = [r.getMessage() for r in handler.records if r.getMessage().startswith("Cannot decode data")]
    assert lines == ["Cannot decode data: %d texts are not UTF-8 (the first: t0\ufffd); their undecodable bytes were "
                     "dropped. Please encode the strings using the UTF-8 format." % count]


def test_lines_of_many_threads_arrive_in_order_before_each_call_returns(kept):
    handler = kept(pause=True)
    late = []

    def work(t):
        for i in range(40):
            tv._global_exec("writeLog('thread', %d, %d)" % (t, i))
            if "thread %d %d" % (t, i) not in handler.messages:
                late.append((t, i))

    threads = [threading.Thread(target=work, args=(t,), daemon=True) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert late == []
    for t in range(6):
        mine = [r.getMessage() for r in handler.records if r.getMessage().startswith("thread %d " % t)]
        assert mine == ["thread %d %d" % (t, i) for i in range(40)]


def test_lines_of_engine_worker_threads_arrive(kept):
    # A failing handler makes the subscription's worker log an error line on
    # a thread of the engine, outside any call from Python.
    handler = kept()
    st = tv.create_stream_table({"id": "LONG"}, 0, 100)
    tv._share(st, "engine_log_worker")

    def failing(msg):
        raise ValueError("no thanks")

    topic = st.subscribe("failing", failing).submit()
    try:
        tv._tableInsert(st, [1])
        assert wait_until(lambda: any("no thanks" in r.getMessage() for r in handler.records))
    finally:
        topic.unsubscribe()
    line = next(r for r in handler.records if "no thanks" in r.getMessage())
    assert line.levelno == logging.ERROR
    assert line.getMessage().startswith("Subscription ") and "the handler failed: ValueError: no thanks" in line.getMessage()


@pytest.mark.parametrize("pause", [0, 10])
def test_a_handler_may_call_the_engine_and_log_through_it(kept, pause):
    # With a pause after its line the call waits in the engine, and the
    # drain thread emits the line; the handler of the inner line lets go of
    # the GIL, giving a caller that returned before it was handled its turn.
    for _ in range(5 if pause else 1):
        seen = []
        nested = []

        class CallsTheEngine(logging.Handler):
            def emit(self, record):
                if record.getMessage() == "inner":
                    time.sleep(0.05)
                seen.append((record.getMessage(), int(tv._add(1, 2))))
                if record.getMessage() == "outer":
                    start = time.monotonic()
                    tv._global_exec("writeLog('inner')")  # queued while this line is emitted
                    nested.append(time.monotonic() - start)

        logger = logging.getLogger(LOGGER)
        calling = CallsTheEngine()
        logger.addHandler(calling)
        try:
            tv._global_exec("writeLog('outer'); sleep(%d)" % pause)
        finally:
            logger.removeHandler(calling)
        assert seen == [("outer", 3), ("inner", 3)]
        # Waiting for its own emitting loop, the nested call would return only
        # when its wait gives up, after 2 s; it returns at once.
        assert nested[0] < 1.5, "the nested call waits for its own emitting loop"


def test_exit_while_engine_threads_log(run_python):
    done = run_python(
        """
        import logging, sys, threading, time
        import _tervanecpp as tv
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(message)s")
        tv.tv_init([])
        st = tv.create_stream_table({"id": "LONG"}, 0, 100000)
        tv._share(st, "exitlog")

        def failing(msg):
            raise ValueError("boom")

        st.subscribe("a", failing).submit()
        fed, failed, ending = threading.Event(), threading.Event(), threading.Event()

        class Sees(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("Subscription "):
                    failed.set()

        logging.getLogger().addHandler(Sees())

        def feed():
            # Goes on for 200 more rows once the main thread ends.
            i, left = 0, 200
            while left > 0:
                tv._tableInsert(st, [i])
                tv._global_exec("writeLog('fed', %d)" % i)
                fed.set()
                i += 1
                left -= ending.is_set()

        threading.Thread(target=feed).start()
        # Once both threads' lines have come (a minute bounds a hang).
        assert fed.wait(60) and failed.wait(60)
        ending.set()
        sys.stdout.write("main ends\\n")  # one write: the log lines come between writes
        """
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "main ends" in lines
    assert any(line.startswith("INFO fed ") for line in lines)
    assert any(line.startswith("ERROR Subscription ") for line in lines)
    assert "Traceback" not in done.stderr


def test_lines_in_a_forked_child(run_python):
    done = run_python(
        """
        import logging, os, sys, threading
        import _tervanecpp as tv
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
        tv.tv_init([])
        tv._global_exec("writeLog('parent before')")
        pid = os.fork()
        if pid == 0:
            t = threading.Thread(target=lambda: tv._global_exec("writeLog('child thread')"))
            t.start()
            t.join()
            tv._global_exec("writeLog('child')")
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        tv._global_exec("writeLog('parent after')")
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["parent before", "child thread", "child", "parent after"]
