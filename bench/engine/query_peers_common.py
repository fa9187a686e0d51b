"""What the sides of bench_query_peers.py share (imported by it and by
query_peers_sides.py; running this file does nothing): the workloads, the
seeded data, the timing loop, how a result is fetched as numpy columns, and
how two sides' results are compared.

A fetched result is a list of numpy arrays, one per result column: numbers in
their own dtype, dates as datetime64 or as day numbers, texts as object
arrays holding one Python str per distinct text (each side turns its
dictionary codes into texts the same way: one take from the distinct texts).
"""

import gc
import os
import time

import numpy as np

# (name, what it does); every side runs those it has, in this order.
WORKLOADS = [
    ("arith", "a + b * 2"),
    ("sum", "sum(price), one DOUBLE vector"),
    ("avg", "avg(price)"),
    ("max", "max(price)"),
    ("sum_mul_100", "exec sum(price * qty) from t (DOUBLE times INT)"),
    ("mavg", "mavg(price, 20)"),
    ("ctx_mavg_100", "context by sym: sym, mavg(price, 20), 100 symbols"),
    ("ctx_mavg_5000", "the same, 5000 symbols"),
    ("grp_sum_avg_100", "group by sym: sum(qty), avg(price), 100"),
    ("grp_sum_avg_5000", "the same, 5000 symbols"),
    ("filter", "select sym, price, qty where price > 109.0 (3 columns)"),
    ("grp_count_100", "group by sym: count"),
    ("grp_two_keys_100", "group by sym, date: sum(qty)"),
    ("grp_last_100", "group by sym: last(price)"),
    ("ctx_cumsum_100", "context by sym: sym, cumsum(qty)"),
    ("ctx_ratios_100", "context by sym: sym, ratios(price)"),
    ("where_100", "select * where price > 105.0 (all 5 columns)"),
    ("order_by_100", "order by price (3 columns)"),
    ("order_limit_10", "order by price desc limit 10 (the top 10 prices)"),
    ("sort", "sort(price)"),
    ("isort", "isort(price): the sorting permutation"),
    ("join_100", "equality join on an INT key with a table a tenth the size"),
    ("grp_vwap_bar", "trades: sum(price * qty) / sum(qty) by sym, bar(time, 1m)"),
    ("grp_nine_bar", "trades: count, sum, avg, first, last, max, min, wavg, std by sym, bar(time, 1m)"),
    ("order_sym", "trades: order by sym (SYMBOL), 3 columns"),
    ("order_sym_price", "trades: order by sym, price desc, 3 columns"),
    ("where_in_50", "trades: where price > 100 and qty > 500 and sym in [50 symbols], all columns"),
    ("sort_str", "sort of a STRING vector of 200k distinct values"),
    ("distinct_str", "distinct of that vector"),
    ("iif_trades", "trades: iif(price > 105, price * qty, -price), half the rows each way"),
]
# The 50 symbols of where_in_50: every other one of the 100.
IN_SYMBOLS = ["S%04d" % c for c in range(0, 100, 2)]
MINUTE_MS = 60000
ONLY = [w for w in os.environ.get("BENCH_QUERY_ONLY", "").split(",") if w]

SEED = 20261212


def texts200k(codes):
    """The texts of the STRING workloads: code c is "T" and c scrambled, so
    that the texts' order is not the codes' order."""
    distinct = np.array(["T%07d" % ((c * 7919) % 200000) for c in range(200000)], dtype=object)
    return distinct[codes]


def symbols(count):
    """The texts of symbol codes 0 .. count-1, one str object each."""
    return np.array(["S%04d" % c for c in range(count)], dtype=object)


def make_data(rows, folder):
    """Writes the seeded data to folder, one .npy file a column: sym100 and
    sym5000 symbol codes drawn uniformly, date in 20 trading days (ascending
    day numbers), price uniform in [100, 110), qty in 1..1000, a and b in
    [-1, 1), the join key k spread over the right table's rows (a tenth of
    the left's), and the right table rk = 0 .. rows/10 - 1, rw = rk / 2."""
    g = np.random.default_rng(SEED)
    right = max(1, rows // 10)
    cols = {
        "sym100": g.integers(0, 100, rows, dtype=np.int32),
        "sym5000": g.integers(0, 5000, rows, dtype=np.int32),
        "date": (20000 + np.arange(rows, dtype=np.int64) * 20 // rows).astype(np.int32),
        "qty": g.integers(1, 1001, rows, dtype=np.int32),
        "price": 100.0 + 10.0 * g.random(rows),
        "a": g.random(rows) * 2 - 1,
        "b": g.random(rows) * 2 - 1,
        "k": (np.arange(rows, dtype=np.int64) * 2654435761 % right).astype(np.int32),
        "rk": np.arange(right, dtype=np.int32),
        "rw": np.arange(right, dtype=np.float64) * 0.5,
        # The trades: times in ms, ascending, in 6.5 hours of each of 20 days;
        # and texts of 200k distinct values, drawn uniformly.
        "time": np.sort(1700000000000 + np.arange(rows, dtype=np.int64) * 20 // rows * 86400000
                        + g.integers(0, 23400000, rows)),
        "str200k": g.integers(0, 200000, rows, dtype=np.int32),
    }
    for name, values in cols.items():
        np.save(os.path.join(folder, name + ".npy"), values)


def load_data(folder):
    names = ["sym100", "sym5000", "date", "qty", "price", "a", "b", "k", "rk", "rw", "time", "str200k"]
    return {n: np.load(os.path.join(folder, n + ".npy")) for n in names}


def time_workload(call, runs):
    """The best of `runs` calls of call() in ms, and the last call's result.
    Each call starts after a garbage collection with the previous result
    already dropped; a call over a second (far from the others) is not
    repeated."""
    best = 1e100
    out = None
    for _ in range(runs):
        out = None
        gc.collect()
        start = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - start)
        if best > 1.0:
            break
    return best * 1e3, out


# ---- fetching ----------------------------------------------------------------------------


def _texts(chunked):
    """An Arrow dictionary column's texts: one take from its distinct texts
    when every chunk shares one dictionary, else Arrow's own conversion."""
    chunks = chunked.chunks
    first = chunks[0].dictionary if chunks else None
    if first is None or any(not c.dictionary.equals(first) for c in chunks[1:]):
        return chunked.to_numpy()
    codes = chunks[0].indices.to_numpy() if len(chunks) == 1 else np.concatenate(
        [c.indices.to_numpy() for c in chunks])
    return first.to_numpy(zero_copy_only=False)[codes]


def arrow_columns(table):
    """An Arrow table as numpy columns (polars and DuckDB results)."""
    import pyarrow as pa

    return [_texts(c) if pa.types.is_dictionary(c.type) else c.to_numpy() for c in table.columns]


def pandas_columns(frame):
    """A pandas Series or DataFrame as numpy columns."""
    import pandas as pd

    cols = [frame] if isinstance(frame, pd.Series) else [frame.iloc[:, i] for i in range(frame.shape[1])]
    out = []
    for c in cols:
        if isinstance(c.dtype, pd.CategoricalDtype):
            out.append(c.cat.categories.to_numpy(dtype=object)[c.cat.codes.to_numpy()])
        else:
            out.append(c.to_numpy())
    return out


# ---- checking ----------------------------------------------------------------------------


def normal(cols):
    """Fetched columns in the form the check compares: texts as str, dates as
    day numbers and every number as float64 (nulls as NaN)."""
    out = []
    for c in cols:
        c = np.asarray(c)
        if c.dtype.kind == "M" and np.datetime_data(c.dtype)[0] in ("ms", "us", "ns"):
            # Times as ms numbers (the trades' bars).
            c = c.astype("datetime64[ms]").astype(np.int64).astype(np.float64)
        elif c.dtype.kind == "M":
            c = c.astype("datetime64[D]").astype(np.int64).astype(np.float64)
        elif c.dtype.kind == "O" and any(isinstance(v, str) for v in c[:100]):
            c = c.astype(str)
        elif c.dtype.kind == "O":
            c = np.array([np.nan if v is None else v for v in c], dtype=np.float64)
        elif c.dtype.kind not in "US":
            c = c.astype(np.float64)
        out.append(c)
    return out


def ordered(name, cols, unordered):
    """Group by results sorted by their keys; the rows of a result whose order
    the side does not fix (unordered) sorted by all columns."""
    keys = 0
    if name.startswith("grp"):
        keys = 2 if "two_keys" in name or name.endswith("_bar") else 1
    if unordered:
        keys = len(cols)
    if not keys or not cols or len(cols[0]) < 2:
        return cols
    order = np.lexsort([cols[i] for i in reversed(range(keys))])
    return [c[order] for c in cols]


def save_reference(folder, name, cols):
    for i, c in enumerate(normal(cols)):
        np.save(os.path.join(folder, "%s.c%d.npy" % (name, i)), c)


def check(folder, name, cols, unordered=False):
    """Compares a side's fetched result with the reference side's: "ok" or
    what differs."""
    mine, i = [], 0
    while os.path.exists(os.path.join(folder, "%s.c%d.npy" % (name, i))):
        mine.append(np.load(os.path.join(folder, "%s.c%d.npy" % (name, i))))
        i += 1
    theirs = normal(cols)
    if len(mine) != len(theirs):
        return "columns %d vs %d" % (len(mine), len(theirs))
    if any(len(m) != len(p) for m, p in zip(mine, theirs)):
        return "rows %d vs %d" % (len(mine[0]), len(theirs[0]))
    mine, theirs = ordered(name, mine, unordered), ordered(name, theirs, unordered)
    for m, p in zip(mine, theirs):
        if m.dtype.kind in "US" or p.dtype.kind in "US":
            if not np.array_equal(m.astype(str), p.astype(str)):
                return "texts differ"
        elif not np.allclose(m, p, rtol=1e-9, atol=1e-12, equal_nan=True):
            bad = np.flatnonzero(~np.isclose(m, p, rtol=1e-9, atol=1e-12, equal_nan=True))
            return "values differ at %d rows (first %d: %r vs %r)" % (len(bad), bad[0], m[bad[0]], p[bad[0]])
    return "ok"
