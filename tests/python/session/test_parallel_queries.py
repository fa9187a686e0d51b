"""Queries over tables long enough to run on the engine's query workers,
called from several Python threads at once, from an engine thread and with
Python functions inside the query: every call finishes and gives what the
same query gives alone."""
import threading

import _tervanecpp as tv

ROWS = 400000  # past the length the engine splits over its workers

QUERIES = [
    "select count(px), sum(q), sum(px), avg(px), min(px), max(q), last(px) from t group by k",
    "select sum(px * 2 + q) from t group by s, k",
    "select * from t where px > 2500",
    "exec sum(px * q) from t",
    "select px + q * 2 as v from t",
    # A Python function per group: run by the thread that called the query.
    "select twice(sum(px)) as v from t group by s",
]


def setup_table(run):
    run(
        "n = %d; t = table(til(n) %% 97 as k, symbol(string(til(n) %% 13)) as s,"
        " (long(til(n)) * 7919) %% 10007 * 0.5 as px, til(n) %% 1000 as q)" % ROWS
    )


def twice(x):
    return x.to_python() * 2


def text(value):
    return str(value)


def test_queries_from_many_python_threads_give_their_results_alone():
    session = tv.Session()
    variables = {"twice": tv.FunctionDef(twice)}
    setup_table(session.exec)
    expected = [text(session.exec(q, variables)) for q in QUERIES]
    errors = []

    def worker(index):
        try:
            mine = tv.Session()
            setup_table(mine.exec)
            for round in range(3):
                for i, q in enumerate(QUERIES[index % 2 :] + QUERIES[: index % 2]):
                    got = text(mine.exec(q, variables))
                    want = expected[QUERIES.index(q)]
                    if got != want:
                        errors.append((index, q, got[:200], want[:200]))
        except Exception as e:  # reported below, with the thread
            errors.append((index, repr(e)))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a query did not finish"
    assert errors == []


def test_query_on_an_engine_thread_calling_python():
    session = tv.Session()
    setup_table(session.exec)
    variables = {"twice": tv.FunctionDef(twice)}
    alone = text(session.exec(QUERIES[-1], variables))
    session.exec("def grouped(unused) { return select twice(sum(px)) as v from t group by s }", variables)
    got = session.exec("callOnThread(grouped, 0)", variables)
    assert text(got) == alone


def test_a_forked_process_runs_parallel_queries():
    # As multiprocessing's fork start method does: a fork right after
    # parallel queries, and the child running them again.
    import os

    session = tv.Session()
    setup_table(session.exec)
    expected = [text(session.exec(q)) for q in QUERIES[:5]]
    for _ in range(5):
        session.exec(QUERIES[0])
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                import signal

                signal.alarm(60)  # a hang dies of SIGALRM
                code = 0 if [text(session.exec(q)) for q in QUERIES[:5]] == expected else 1
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
