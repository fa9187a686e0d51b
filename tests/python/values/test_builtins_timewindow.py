"""The time-window built-ins (tm*) against pandas' time-based rolling windows:
the window of row i holds the rows up to i whose time lies in
(T[i] - window, T[i]]. Then the engine's own rows: nulls, empty and one-row
inputs, duplicate times, windows across the 1024-row block, durations,
errors, scripts and a `context by` query."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(7)
N = 2600  # crosses two 1024-row blocks
TIMES = np.cumsum(RNG.integers(0, 4, N)).astype(np.int64)  # steps of 0..3 s: duplicate times too
X = RNG.normal(size=N)
X[::9] = np.round(X[::9])  # ties for the order statistics
X[RNG.random(N) < 0.1] = np.nan
Y = 0.5 * X + RNG.normal(size=N)
Y[RNG.random(N) < 0.1] = np.nan
WINDOW = 7  # seconds


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def series(a):
    return pd.Series(a, index=pd.to_datetime(TIMES, unit="s"))


def rolling(a):
    return series(a).rolling(f"{WINDOW}s")


def counted(a, values):
    """pandas' sum of an all-NaN window is 0; the engine's is null."""
    return np.where(rolling(a).count().to_numpy() > 0, values, np.nan)


def population_std(a):
    """pandas' std(ddof=0), 0 over a window of one value: pandas 3 leaves the
    rounding of its running sums there, where the answer is exactly 0."""
    std = rolling(a).std(ddof=0)
    return std.mask(std.notna() & (rolling(a).count() == 1), 0.0)


BOTH = ~(np.isnan(X) | np.isnan(Y))
XB, YB = np.where(BOTH, X, np.nan), np.where(BOTH, Y, np.nan)


def asof_move():
    left = pd.DataFrame({"q": TIMES - WINDOW})
    right = pd.DataFrame({"t": TIMES, "x": X})
    return pd.merge_asof(left, right, left_on="q", right_on="t", direction="backward")["x"].to_numpy()


def first_of_window():
    start = np.searchsorted(TIMES, TIMES - WINDOW, side="right")
    return X[start]


# (function, extra arguments before the window, reference)
CASES = [
    ("tmsum", [], lambda: counted(X, rolling(X).sum())),
    ("tmavg", [], lambda: rolling(X).mean()),
    ("tmcount", [], lambda: rolling(X).count()),
    ("tmsum2", [], lambda: counted(X, rolling(X * X).sum())),
    ("tmvar", [], lambda: rolling(X).var()),
    ("tmvarp", [], lambda: rolling(X).var(ddof=0)),
    ("tmstd", [], lambda: rolling(X).std()),
    ("tmstdp", [], lambda: population_std(X)),
    ("tmskew", [], lambda: rolling(X).skew()),
    ("tmkurtosis", [], lambda: rolling(X).kurt()),
    ("tmmax", [], lambda: rolling(X).max()),
    ("tmmin", [], lambda: rolling(X).min()),
    ("tmprod", [], lambda: counted(X, rolling(X).apply(np.nanprod, raw=True))),
    ("tmfirst", [], first_of_window),
    ("tmlast", [], lambda: X),
    ("tmmed", [], lambda: rolling(X).median()),
    ("tmpercentile", [30.0], lambda: rolling(X).quantile(0.3)),
    ("tmpercentile", [100.0], lambda: rolling(X).max()),
    ("tmrank", [True], lambda: rolling(X).rank()),
    ("tmrank", [False], lambda: rolling(X).rank(ascending=False)),
    ("tmove", [], asof_move),
]

PAIR_CASES = [
    ("tmcorr", lambda: series(XB).rolling(f"{WINDOW}s").corr(series(YB))),
    ("tmcovar", lambda: series(XB).rolling(f"{WINDOW}s").cov(series(YB))),
    ("tmwsum", lambda: counted(XB, rolling(XB * YB).sum())),
    ("tmwavg", lambda: counted(XB, rolling(XB * YB).sum() / rolling(YB).sum())),
]


def extra(value):
    if isinstance(value, bool):
        return tv.Bool(value)
    return tv.Double(value)


@pytest.mark.parametrize("name,before,ref", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_time_windows_agree_with_pandas(name, before, ref):
    if name == "tmrank" and not hasattr(pd.core.window.rolling.Rolling, "rank"):
        pytest.skip("pandas before 1.4 has no rolling rank")
    args = [vec(TIMES), vec(X)] + [extra(v) for v in before] + [tv.Int(WINDOW)]
    got = getattr(tv, "_" + name)(*args).to_numpy().astype(float)
    np.testing.assert_allclose(got, np.asarray(ref(), dtype=float), rtol=1e-9, atol=1e-10, equal_nan=True)


@pytest.mark.parametrize("name,ref", PAIR_CASES, ids=[c[0] for c in PAIR_CASES])
def test_time_windows_over_pairs_agree_with_pandas(name, ref):
    got = getattr(tv, "_" + name)(vec(TIMES), vec(X), vec(Y), tv.Int(WINDOW)).to_numpy()
    np.testing.assert_allclose(got, np.asarray(ref(), dtype=float), rtol=1e-9, atol=1e-10, equal_nan=True)


def test_tmbeta_is_the_slope_of_y_on_x():
    got = tv._tmbeta(vec(TIMES), vec(Y), vec(X), tv.Int(WINDOW)).to_numpy()
    ref = series(YB).rolling(f"{WINDOW}s").cov(series(XB)) / series(XB).rolling(f"{WINDOW}s").var()
    # pandas' rolling cov and var are running updates themselves: pandas 1.5's
    # differ from exact values by up to about 1.2e-9 of the slope here.
    np.testing.assert_allclose(got, ref.to_numpy(), rtol=1e-8, atol=1e-10, equal_nan=True)


@pytest.mark.parametrize("how", ["lower", "higher", "nearest", "midpoint"])
def test_tmpercentile_interpolations_agree_with_pandas(how):
    got = tv._tmpercentile(vec(TIMES), vec(X), tv.Double(35.0), tv.Int(WINDOW), tv.String(how)).to_numpy()
    np.testing.assert_allclose(got, rolling(X).quantile(0.35, interpolation=how).to_numpy(), equal_nan=True)


def test_duration_windows_follow_the_unit_of_the_times():
    stamps = np.array(["2024-01-02T09:30:00.000", "2024-01-02T09:30:00.400", "2024-01-02T09:30:01.000",
                       "2024-01-02T09:30:01.500", "2024-01-02T09:30:03.000"], dtype="datetime64[ms]")
    x = np.array([1.0, 2.0, 4.0, 8.0, 16.0])
    T = tv.Vector.from_numpy(stamps)
    expected = pd.Series(x, index=pd.DatetimeIndex(stamps)).rolling("1s").sum().to_numpy()
    for window in (tv.String("1s"), tv.String("1000ms"), tv.Int(1000)):
        np.testing.assert_array_equal(tv._tmsum(T, vec(x), window).to_numpy(), expected)
    with pytest.raises(RuntimeError, match="tmsum: the window 1500us is not a whole number of units of T"):
        tv._tmsum(T, vec(x), tv.String("1500us"))
    with pytest.raises(RuntimeError, match="tmsum: a window in months or years needs MONTH times"):
        tv._tmsum(T, vec(x), tv.String("1M"))
    with pytest.raises(RuntimeError, match="tmsum: a duration window needs temporal times"):
        tv._tmsum(vec(TIMES[:5]), vec(x), tv.String("1s"))
    # Dates count in days; a week is seven of them.
    days = tv._global_exec("2024.01.01 + [0, 3, 6, 7, 13, 14]")
    assert tv._tmcount(days, tv._global_exec("[1, 2, 3, 4, 5, 6]"), tv.String("1w")).to_list() == [1, 2, 3, 3, 2, 2]


def test_empty_one_row_all_null_and_rows_of_one_time():
    empty_t, empty_x = tv._global_exec("take(1, 0)"), tv._global_exec("take(1.0, 0)")
    for name in ("tmsum", "tmavg", "tmstd", "tmmax", "tmmed", "tmprod", "tmove", "tmcount"):
        assert len(getattr(tv, "_" + name)(empty_t, empty_x, tv.Int(5))) == 0
    one = tv._tmstd(tv._global_exec("[5]"), tv._global_exec("[2.0]"), tv.Int(5))
    assert one.to_list() == [None]
    assert tv._tmvarp(tv._global_exec("[5]"), tv._global_exec("[2.0]"), tv.Int(5)).to_list() == [0.0]
    nulls = tv._global_exec("[double(NULL), NULL, NULL]")
    t3 = tv._global_exec("[1, 2, 3]")
    for name in ("tmsum", "tmavg", "tmmax", "tmmin", "tmmed", "tmprod", "tmstd", "tmskew"):
        assert getattr(tv, "_" + name)(t3, nulls, tv.Int(2)).to_list() == [None] * 3, name
    assert tv._tmcount(t3, nulls, tv.Int(2)).to_list() == [0, 0, 0]
    # Rows of one time: each row's window ends at the row itself.
    same = tv._global_exec("[1, 1, 1, 5]")
    assert tv._tmsum(same, tv._global_exec("[1.0, 2.0, 4.0, 8.0]"), tv.Int(3)).to_list() == [1, 3, 7, 8]
    assert tv._tmove(same, tv._global_exec("[1, 2, 3, 4]"), tv.Int(4)).to_list() == [None, None, None, 3]
    # A zero in the window: the product is zero, and again not once it leaves.
    prod = tv._tmprod(tv._global_exec("[1, 2, 3, 4, 5]"), tv._global_exec("[2.0, 0.0, 3.0, 4.0, 5.0]"), tv.Int(2))
    assert prod.to_list() == [2, 0, 0, 12, 20]


def test_constant_windows_have_no_skew_and_zero_spread():
    t = vec(np.arange(50, dtype=np.int64))
    x = vec(np.full(50, 3.1))
    assert all(v is None for v in tv._tmskew(t, x, tv.Int(10)).to_list())
    assert all(v is None for v in tv._tmkurtosis(t, x, tv.Int(10)).to_list())
    assert all(v is None for v in tv._tmcorr(t, x, vec(np.arange(50.0)), tv.Int(10)).to_list())
    assert max(tv._tmstd(t, x, tv.Int(10)).to_list()[1:]) < 1e-12


def test_tmove_keeps_the_type_of_x():
    t = tv._global_exec("[1, 2, 4, 8]")
    assert str(tv._typestr(tv._tmove(t, tv._global_exec("[10, 20, 30, 40]"), tv.Int(2)))) == "INT VECTOR"
    assert tv._tmove(t, tv._global_exec("[10, 20, 30, 40]"), tv.Int(2)).to_list() == [None, None, 20, 30]
    moved = tv._tmove(t, tv._global_exec('["a", "b", "c", "d"]'), tv.Int(2))
    assert moved.to_list() == ["", "", "b", "c"]  # the empty string is the null of STRING


@pytest.mark.parametrize("script,message", [
    ("tmsum([3, 2, 5], [1.0, 2.0, 3.0], 2)", "tmsum: T must be sorted in ascending order."),
    ("tmavg([1, NULL, 5], [1.0, 2.0, 3.0], 2)", "tmavg: T must not contain nulls."),
    ("tmmax([1, 2], [1.0, 2.0, 3.0], 2)", "tmmax: T and X must have the same length (2 and 3)."),
    ("tmstd([1, 2, 3], [1.0, 2.0, 3.0], 0)", "tmstd: the window must be a positive integer in the unit of T"),
    ("tmsum([1.5, 2.5], [1.0, 2.0], 2)", "tmsum: T must be a temporal or integral vector."),
    ("tmsum([1, 2], [\"a\", \"b\"], 2)", "tmsum: X must be a numeric vector."),
    ("tmcorr([1, 2], [1.0, 2.0], [1.0], 2)", "tmcorr: the two series must have the same length (2 and 1)."),
    ("tmpercentile([1, 2], [1.0, 2.0], 120, 2)", "tmpercentile: percent must be a number between 0 and 100."),
    ("tmrank([1, 2], [1.0, 2.0], 1.0, 2)", "tmrank: ascending must be a boolean."),
])
def test_wrong_arguments_name_the_function(script, message):
    with pytest.raises(RuntimeError) as error:
        tv._global_exec(script)
    assert str(error.value).startswith(message.rstrip("."))


def test_unsorted_times_are_found_past_the_first_block():
    t = np.arange(3000, dtype=np.int64)
    t[2500] = 0
    with pytest.raises(RuntimeError, match="T must be sorted in ascending order"):
        tv._tmsum(vec(t), vec(np.ones(3000)), tv.Int(3))


def test_time_windows_in_a_context_by_query():
    s = tv.Session()
    s.exec('t = table(["a", "b", "a", "b", "a", "a"] as sym, [1, 1, 2, 3, 4, 9] as ts, '
           '[1.0, 10.0, 2.0, 30.0, 4.0, 8.0] as x)')
    got = s.exec("select sym, tmsum(ts, x, 3) as s, tmmax(ts, x, 3) as m from t context by sym").to_pandas()
    by_sym = {sym: frame for sym, frame in got.groupby("sym")}
    assert by_sym["a"]["s"].tolist() == [1.0, 3.0, 6.0, 8.0]
    assert by_sym["a"]["m"].tolist() == [1.0, 2.0, 4.0, 8.0]
    assert by_sym["b"]["s"].tolist() == [10.0, 40.0]


def test_tmoving_calls_the_function_on_each_time_window():
    got = tv._tmoving(tv._global_exec("max"), vec(TIMES), vec(X), tv.Int(WINDOW)).to_numpy()
    np.testing.assert_allclose(got, rolling(X).max().to_numpy(), equal_nan=True)
    got = tv._global_exec("f = def(a, b) { return sum(a * b) }; "
                          "tmoving(f, [1, 2, 2, 5, 9], [[1.0, 2.0, 4.0, 8.0, 16.0], [1, 1, 1, 1, 2]], 3)")
    assert got.to_list() == [1, 3, 7, 8, 32]
    with pytest.raises(RuntimeError, match="tmoving: func must return a scalar"):
        tv._global_exec("tmoving(cumsum, [1, 2], [1.0, 2.0], 3)")


def test_twindow_covers_the_range_around_each_time():
    x = "[1.0, 2.0, 4.0, 8.0, 16.0]"
    t = "[1, 2, 2, 5, 9]"
    assert tv._global_exec(f"twindow(sum, {x}, {t}, -1:1)").to_list() == [7, 7, 7, 8, 16]
    # Only later rows: an empty window gives what func gives for nothing.
    assert tv._global_exec(f"twindow(sum, {x}, {t}, 1:3)").to_list() == [6, 8, 8, None, None]
    assert tv._global_exec(f"twindow(count, {x}, {t}, 1:3)").to_list() == [2, 1, 1, 0, 0]
    stamps = tv.Vector.from_numpy(np.array(["2024-01-02T09:30:00", "2024-01-02T09:30:01",
                                            "2024-01-02T09:30:03"], dtype="datetime64[ms]"))
    got = tv._twindow(tv._global_exec("sum"), tv._global_exec("[1.0, 2.0, 4.0]"), stamps,
                      tv._global_exec('["-1s", "0s"]'))
    assert got.to_list() == [1.0, 3.0, 4.0]
    with pytest.raises(RuntimeError, match="twindow: the range's first offset must not pass its second"):
        tv._global_exec(f"twindow(sum, {x}, {t}, 2:1)")
    with pytest.raises(RuntimeError, match="twindow: range must be a pair of two offsets"):
        tv._global_exec(f"twindow(sum, {x}, {t}, 2)")


@pytest.mark.parametrize("window", [3, 400])  # a few rows and hundreds of rows per window
def test_order_statistics_over_narrow_and_wide_windows(window):
    T, Xv, W = vec(TIMES), vec(X), tv.Int(window)
    r = series(X).rolling(f"{window}s")
    np.testing.assert_allclose(tv._tmmed(T, Xv, W).to_numpy(), r.median().to_numpy(), equal_nan=True)
    np.testing.assert_allclose(tv._tmpercentile(T, Xv, tv.Double(90.0), W).to_numpy(), r.quantile(0.9).to_numpy(),
                               equal_nan=True)
    np.testing.assert_allclose(tv._tmrank(T, Xv, tv.Bool(False), W).to_numpy(),
                               r.rank(ascending=False).to_numpy(), equal_nan=True)


def run_back(values, top):
    """Non-null values before the last that it tops (or stays under), back to one that beats it."""
    last, count = values[-1], 0
    if np.isnan(last):
        return np.nan
    for v in values[-2::-1]:
        if np.isnan(v):
            continue
        if (v > last) if top else (v < last):
            break
        count += 1
    return count


@pytest.mark.parametrize("name,top", [("tmTopRange", True), ("tmLowRange", False)])
def test_top_and_low_ranges_count_back_to_the_value_that_beats_the_row(name, top):
    got = getattr(tv, "_" + name)(vec(TIMES), vec(X), tv.Int(WINDOW))
    assert str(tv._typestr(got)) == "INT VECTOR"
    expected = rolling(X).apply(lambda w: run_back(w, top), raw=True).to_numpy()
    np.testing.assert_array_equal(got.to_numpy().astype(float), expected)
    assert getattr(tv, "_" + name)(tv._global_exec("[1, 2, 3]"), tv._global_exec("[2.0, 2.0, 2.0]"),
                                   tv.Int(5)).to_list() == [0, 1, 2]


def test_nan_of_float_is_skipped_as_null():
    # sqrt of a negative FLOAT is the null; the windows skip it, so later rows stay sound.
    x = "sqrt(float([4.0, -1.0, 9.0, 16.0, -4.0, 25.0]))"
    t = "[1, 2, 3, 4, 5, 6]"
    assert tv._global_exec(f"tmsum({t}, {x}, 2)").to_list() == [2, 2, 3, 7, 4, 5]
    assert tv._global_exec(f"tmmed({t}, {x}, 3)").to_list() == [2, 2, 2.5, 3.5, 3.5, 4.5]
    assert tv._global_exec(f"tmrank({t}, {x}, true, 3)").to_list() == [1, None, 2, 2, None, 2]
    assert tv._global_exec(f"tmstd({t}, {x}, 2)").to_list()[-1] is None
    assert tv._global_exec(f"sma({x}, 2)").to_list() == [None, None, 2.5, 3.5, None, 4.5]
