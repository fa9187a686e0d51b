"""iif(price > 100, price * qty, -price) at 1M rows against numpy's `where`
(and polars' when/then/otherwise and DuckDB's CASE, one thread each, where they are
installed; DuckDB's answer fetched as numpy, its table loaded before), on the same
values, the engine with one query worker. Two figures: the choice alone on
values made before (iif(c, pq, np) vs np.where(c, pq, np)), and the whole
expression. Best of RUNS wall-clock times in each of 4 rounds, the sides in
turn; every answer is checked against numpy's outside the clocks, and the
1-minute load average is printed beside each row. Asserts nothing.

    TERVANE_WORKER_NUM=1 PYTHONPATH=build/python python3 bench/engine/bench_iif_peers.py

KRV_BENCH_IIF_RUNS sets RUNS (default 20).

Then the choice between two texts, `exec iif(qty > 500, 'big', 'small') from
t` (and the same between two SYMBOL values), at 1M and 10M rows of qty drawn
from 1..999, against polars' when/then/otherwise of two literals (a String
column) and pandas' idiom `np.where(frame["qty"] > 500, "big", "small")`.
Every side makes its column in its own form (the engine's kept in a
variable, polars' a Series, numpy's an array of str) and the clocks hold
that alone; the answers are fetched and checked equal outside them. Fewer
calls a round at 10M (KRV_BENCH_IIF_TEXT_RUNS, default 5)."""
import os
import time

import numpy as np

import _tervanecpp as tv

RUNS = int(os.environ.get("KRV_BENCH_IIF_RUNS", 20))
N = 1_000_000


ROUNDS = 4


def timed(f, runs):
    times, out = [], None
    for _ in range(runs):
        start = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - start)
    return min(times), out


def best_of_rounds(ours, peer):
    """Both sides in turn, ROUNDS rounds of RUNS calls each (the side that
    starts a round alternating): each side's best call, and its last answer."""
    t = {0: 1e100, 1: 1e100}
    out = {}
    for r in range(ROUNDS):
        for side in ((0, 1) if r % 2 == 0 else (1, 0)):
            took, out[side] = timed(ours if side == 0 else peer, RUNS)
            t[side] = min(t[side], took)
    return t[0], out[0], t[1], out[1]


def main():
    os.environ.setdefault("TERVANE_WORKER_NUM", "1")
    os.environ.setdefault("POLARS_MAX_THREADS", "1")  # one thread on both sides
    tv.tv_init([])
    s = tv.Session()
    rng = np.random.default_rng(127)
    price, qty = rng.random(N) * 200, rng.integers(1, 1000, N).astype(float)
    s.variable({"price": price, "qty": qty})
    s.exec("c = price > 100; pq = price * qty; np_ = -price")
    c, pq, neg = price > 100, price * qty, -price
    rows = [("iif(c, pq, np_)", lambda: s.exec("iif(c, pq, np_)").to_numpy(), lambda: np.where(c, pq, neg),
             "numpy where"),
            ("iif(price > 100, price * qty, -price)",
             lambda: s.exec("iif(price > 100, price * qty, -price)").to_numpy(),
             lambda: np.where(price > 100, price * qty, -price), "numpy where")]
    try:
        import polars as pl
        frame = pl.DataFrame({"price": price, "qty": qty})
        rows.append(("iif(price > 100, price * qty, -price)", rows[1][1],
                     lambda: frame.select(pl.when(pl.col("price") > 100).then(pl.col("price") * pl.col("qty"))
                                          .otherwise(-pl.col("price"))).to_series().to_numpy(), "polars when"))
    except ImportError:
        print("(polars is not installed: no polars row)")
    try:
        import duckdb
        import pandas as pd
        con = duckdb.connect()
        con.execute("SET threads=1")
        con.register("prices", pd.DataFrame({"price": price, "qty": qty}))
        con.execute("CREATE TABLE t AS SELECT * FROM prices")  # loaded outside the clock
        rows.append(("iif(price > 100, price * qty, -price)", rows[1][1],
                     lambda: con.sql("SELECT CASE WHEN price > 100 THEN price * qty ELSE -price END AS v FROM t")
                     .fetchnumpy()["v"], "duckdb case"))
    except ImportError:
        print("(duckdb is not installed: no duckdb row)")
    want = np.where(c, pq, neg)
    print(f"{N} rows, one thread each side: wall-clock ms of one call, its answer "
          f"fetched as numpy on every side, best of {RUNS} calls in each of {ROUNDS} interleaved rounds")
    for name, ours, peer, peer_name in rows:
        t_ours, got, t_peer, theirs = best_of_rounds(ours, peer)
        np.testing.assert_array_equal(np.asarray(got), want)
        np.testing.assert_array_equal(np.asarray(theirs), want)
        print(f"{name:42} engine {t_ours * 1e3:7.2f} ms  {peer_name} {t_peer * 1e3:7.2f} ms  ratio {t_ours / t_peer:5.2f}"
              f"  load {os.getloadavg()[0]:.1f}")
    text_rows(s)


TEXT_RUNS = int(os.environ.get("KRV_BENCH_IIF_TEXT_RUNS", 5))


def text_rows(s):
    """iif between two texts (and two symbols) against polars and pandas, 1M and 10M rows."""
    try:
        import pandas as pd
        import polars as pl
    except ImportError:
        print("(pandas or polars is not installed: no text rows)")
        return
    print(f"text choices, one thread each side: wall-clock ms of one call, best of {TEXT_RUNS} calls in each of "
          f"{ROUNDS} interleaved rounds")
    for n in (1_000_000, 10_000_000):
        qty = np.random.default_rng([138, n]).integers(1, 1000, n)
        s.variable({"qty": qty})
        s.exec("t = table(qty)")
        frame, pframe = pl.DataFrame({"qty": qty}), pd.DataFrame({"qty": qty})
        want = np.where(qty > 500, "big", "small")
        polars = lambda: frame.select(pl.when(pl.col("qty") > 500).then(pl.lit("big"))  # noqa: E731
                                      .otherwise(pl.lit("small"))).to_series()
        pandas = lambda: np.where(pframe["qty"] > 500, "big", "small")  # noqa: E731
        for kind, query in (("STRING", "r = exec iif(qty > 500, 'big', 'small') from t"),
                            ("SYMBOL", "r = exec iif(qty > 500, `big, `small) from t")):
            ours = lambda: s.exec(query)  # noqa: E731
            for peer_name, peer in (("polars when", polars), ("pandas np.where", pandas)):
                t = {0: 1e100, 1: 1e100}
                theirs = None
                for r in range(ROUNDS):
                    for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                        took, out = timed(ours if side == 0 else peer, TEXT_RUNS)
                        t[side] = min(t[side], took)
                        if side == 1:
                            theirs = out
                got = s.exec("r").to_list()
                assert got == want.tolist(), kind
                assert list(theirs) == got, peer_name
                del theirs, got
                print(f"iif text {kind:6} {n // 1_000_000:>2}M  engine {t[0] * 1e3:7.2f} ms  {peer_name:15} "
                      f"{t[1] * 1e3:7.2f} ms  ratio {t[0] / t[1]:5.2f}  load {os.getloadavg()[0]:.1f}", flush=True)
        s.exec("undef(`t); undef(`r)")


if __name__ == "__main__":
    main()
