"""The time-series engine's windows against a reference of its rules, written
here from them: windows end at the multiples of the step and hold the rows of
[end - windowSize, end); a key's window closes when a row of that key at or
past its end arrives, and is output then if it holds rows; a late row (earlier
than its key's latest) counts in each of its windows still open, and one
whose windows have all closed (or that falls in a gap between windows) is
dropped and counted in numLateRows. Random
keys, gaps, duplicate and late times, windows shorter and longer than the
step, and every batch shape give the same rows in the same order."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

NULL_LONG = np.iinfo(np.int64).min
METRICS = "[<count(p)>, <sum(p)>, <sum(p * p)>]"


def reference(rows, window, step):
    """The outputs (end, key, count, sum, sum of squares) and the number of
    late rows dropped, for rows (key, time, p) in arrival order."""
    keys = {}
    out, late = [], 0
    for key, t, p in rows:
        if t == NULL_LONG:
            continue
        g = keys.setdefault(key, {"latest": None, "open": {}})
        ends = range((t // step + 1) * step, t + window + 1, step)  # the windows t is in
        is_late = g["latest"] is not None and t < g["latest"]
        if g["latest"] is None or t >= g["latest"]:
            g["latest"] = t
            for end in sorted(e for e in g["open"] if e <= t):  # reached: they close
                ps = g["open"].pop(end)
                out.append((end, key, len(ps), sum(ps), sum(x * x for x in ps)))
        still_open = [e for e in ends if e > g["latest"]]
        # Its windows closed, or it falls in a gap between windows and the
        # window after the gap closed too.
        if is_late and not still_open and (ends or (t // step + 1) * step <= g["latest"]):
            late += 1
        for e in still_open:
            g["open"].setdefault(e, []).append(p)
    return out, late


def random_rows(seed, n, window, step):
    rng = np.random.default_rng(seed)
    span = max(window, step)
    keys = rng.choice(["A", "B", "C"][: rng.integers(1, 4)], n)
    times = np.empty(n, dtype=np.int64)
    now = 1000
    for i in range(n):
        r = rng.random()
        if r < 0.15:
            t = now - int(rng.integers(1, 3 * span))  # late, possibly past every window
        elif r < 0.25:
            t = now  # a duplicate time
        elif r < 0.3:
            now += int(rng.integers(2 * span, 6 * span))  # a gap of several windows
            t = now
        else:
            now += int(rng.integers(0, max(2, span // 3)))
            t = now
        times[i] = t
    times[rng.random(n) < 0.02] = NULL_LONG
    return pd.DataFrame({"k": keys, "t": times, "p": np.arange(1, n + 1, dtype=np.int64)})


def batches(n, shape, seed):
    if shape == "all":
        return [(0, n)]
    if shape == "random":
        rng = np.random.default_rng(seed)
        cuts = np.unique(rng.integers(1, n, 40))
        edges = [0, *cuts.tolist(), n]
        return list(zip(edges[:-1], edges[1:]))
    return [(s, min(s + shape, n)) for s in range(0, n, shape)]


@pytest.fixture(scope="module")
def session():
    return tv.Session()


@pytest.mark.parametrize("window,step", [(10, 10), (10, 5), (5, 10), (60, 20), (7, 3), (3, 7), (1, 4)])
@pytest.mark.parametrize("shape", [1, 7, "random", "all"])
def test_windows_equal_the_reference(session, window, step, shape):
    seed = window * 100 + step
    frame = random_rows(seed, 600, window, step)
    want, late = reference(zip(frame.k, frame.t.tolist(), frame.p.tolist()), window, step)
    name = "py_ts_windows"
    session.variable({"dummy": frame.iloc[0:0]})
    session.variable({"out": tv.create_stream_table(
        {"we": "LONG", "k": "STRING", "c": "LONG", "s": "LONG", "s2": "LONG"}, 0, 1000)})
    # A small garbageSize: the buffer is compacted while windows are open.
    session.exec("ts = createTimeSeriesEngine('%s', %d, %d, %s, dummy, out, 't', false, 'k', 64)"
                 % (name, window, step, METRICS))
    try:
        for lo, hi in batches(len(frame), shape, seed):
            session.variable({"part": frame.iloc[lo:hi].reset_index(drop=True)})
            session.exec("tableInsert(ts, part)")
        got = session.exec("out").to_pandas()
        assert list(got.itertuples(index=False, name=None)) == want
        stat = session.exec("select numRows, numLateRows from getStreamEngineStat()['TimeSeriesEngine'] "
                            "where name = '%s'" % name).to_pandas()
        assert stat.numRows.tolist() == [len(frame)] and stat.numLateRows.tolist() == [late]
    finally:
        tv._global_call("dropStreamEngine", name)


# The shapes seen broken: sum(p) with p = 1, 2, 4, ... names the rows it holds.
@pytest.mark.parametrize("window,step,times,want,late", [
    # 12 came after 20 closed [10, 20): dropped, whatever else came.
    (10, 10, [1, 20, 12, 30], [(10, 1), (30, 2)], 1),
    (10, 10, [1, 14, 20, 12, 30], [(10, 1), (20, 2), (30, 4)], 1),
    # 82 is late, but [80, 90) is still open: it counts there ([75, 85) closed at 88).
    (10, 5, [84, 88, 82, 100], [(85, 1), (90, 1 + 2 + 4), (95, 2)], 0),
    # 27's window [25, 30) closed when 36 came, with or without the row at 20.
    (5, 10, [7, 36, 27, 50], [(10, 1), (40, 2)], 1),
    (5, 10, [7, 20, 36, 27, 50], [(10, 1), (40, 4)], 1),
    # 12 falls in the gap [10, 15) between windows, after 26 closed [15, 20): a late row dropped.
    (5, 10, [16, 26, 12], [(20, 1)], 1),
    # While [15, 20) is open the gap before it is in no window, as for a row on time.
    (5, 10, [16, 12, 26], [(20, 1)], 0),
    (50, 100, [30, 20], [], 0),
    (50, 100, [30, 20, 160, 25], [], 1),
])
def test_late_rows_seen_broken(session, window, step, times, want, late):
    name = "py_ts_late"
    frame = pd.DataFrame({"t": np.array(times, dtype=np.int64), "p": 2 ** np.arange(len(times), dtype=np.int64)})
    session.variable({"dummy": frame.iloc[0:0], "rows": frame})
    session.variable({"out": tv.create_stream_table({"we": "LONG", "s": "LONG"}, 0, 100)})
    session.exec("ts = createTimeSeriesEngine('%s', %d, %d, <sum(p)>, dummy, out, 't', false)" % (name, window, step))
    try:
        session.exec("for (i in 0:size(rows)) tableInsert(ts, rows[i:(i + 1)])")
        assert list(session.exec("out").to_pandas().itertuples(index=False, name=None)) == want
        stat = session.exec("getStreamEngineStat()['TimeSeriesEngine']").to_pandas()
        row = stat[stat.name == name].iloc[0]
        assert (row.numRows, row.numLateRows) == (len(times), late)
    finally:
        tv._global_call("dropStreamEngine", name)
