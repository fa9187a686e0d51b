"""Indexed series and indexed matrices against pandas: conversion both ways
(Series with an index, DataFrame with index and columns), arithmetic that
aligns on labels, loc, merge, asFreq, resample, panel and stretch, then the
engine's own rows (errors, empty inputs, scripts)."""
import inspect
import re

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def indexed(obj):
    return tv.Matrix.from_pandas(obj)


# The engine's index has no pandas frequency: pandas 3 would compare it.
NO_FREQ = {"check_freq": False} if "check_freq" in inspect.signature(pd.testing.assert_index_equal).parameters else {}


def same_index(got, expected):
    if isinstance(expected, pd.DatetimeIndex):
        got = got.astype(expected.dtype)
    pd.testing.assert_index_equal(got, expected, exact=False, check_names=False, **NO_FREQ)


def series_close(result, expected):
    got = result.to_pandas()
    assert isinstance(got, pd.Series)
    same_index(got.index, expected.index)
    np.testing.assert_allclose(got.to_numpy(dtype=float), expected.to_numpy(dtype=float), rtol=1e-12, equal_nan=True)


def frame_close(result, expected):
    got = result.to_pandas()
    assert isinstance(got, pd.DataFrame)
    same_index(got.index, expected.index)
    assert list(got.columns) == list(expected.columns)
    np.testing.assert_allclose(got.to_numpy(dtype=float), expected.to_numpy(dtype=float), rtol=1e-12, equal_nan=True)


RNG = np.random.default_rng(7)
TIMES = pd.DatetimeIndex(
    np.sort(pd.Timestamp("2024-01-30 22:00").value + RNG.integers(0, 3 * 86400, 3000) * 10**9)
).unique()
TICKS = pd.Series(RNG.normal(size=len(TIMES)).cumsum(), index=TIMES)
LEFT = pd.Series([1.0, 2.0, 3.0, 4.0], index=pd.Index([1, 3, 5, 7], dtype=np.int64))
RIGHT = pd.Series([10.0, 20.0, 30.0], index=pd.Index([3, 4, 7], dtype=np.int64))
FRAME = pd.DataFrame(
    {"a": [1.0, 2.0, 3.0, 4.0], "b": [5.0, 6.0, 7.0, 8.0], "c": [9.0, 10.0, 11.0, 12.0]},
    index=pd.date_range("2024-01-01", periods=4, freq="D"),
)


# ---- the data form and its conversion ------------------------------------------------------


@pytest.mark.parametrize(
    "obj",
    [TICKS, LEFT, pd.Series([1.5, 2.5], index=["x", "y"], name="p"), FRAME],
    ids=["times", "integers", "texts-named", "frame"],
)
def test_pandas_round_trip_keeps_index_and_columns(obj):
    m = indexed(obj)
    if isinstance(obj, pd.Series):
        assert engine("isIndexedSeries", m).to_python()
        series_close(m, obj)
        assert m.to_pandas().name == obj.name
    else:
        assert engine("isIndexedMatrix", m).to_python()
        frame_close(m, obj)
    np.testing.assert_array_equal(engine("rowNames", m).to_numpy(), obj.index.to_numpy())


def test_an_unsorted_index_is_labelled_but_not_indexed():
    s = pd.Series([1.0, 2.0, 3.0], index=[3, 1, 2])
    m = indexed(s)
    assert not engine("isIndexedSeries", m).to_python()
    series_close(m, s)
    # loc still selects by label.
    assert engine("loc", m, tv.Long(1)).to_python() == 2.0
    with pytest.raises(Exception, match="must be ascending"):
        engine("setIndexedSeries_", m)


def test_indexed_series_is_pandas_series_over_a_sorted_index():
    idx = np.array([2, 4, 8], dtype=np.int64)
    s = engine("indexedSeries", idx, np.array([1.0, np.nan, 3.0]))
    series_close(s, pd.Series([1.0, np.nan, 3.0], index=idx))
    assert engine("isIndexedSeries", s).to_python()
    assert not engine("isIndexedMatrix", s).to_python()
    assert not engine("isIndexedSeries", np.array([1.0])).to_python()


# ---- arithmetic aligns on labels -------------------------------------------------------------


@pytest.mark.parametrize(
    "op,ref",
    [("add", pd.Series.add), ("sub", pd.Series.sub), ("mul", pd.Series.mul), ("ratio", pd.Series.truediv)],
)
def test_arithmetic_between_indexed_series_aligns_on_the_union(op, ref):
    series_close(engine(op, indexed(LEFT), indexed(RIGHT)), ref(LEFT, RIGHT))
    series_close(engine(op, indexed(TICKS), indexed(TICKS.iloc[::3])), ref(TICKS, TICKS.iloc[::3]))


def test_arithmetic_with_repeated_labels_and_frames():
    a = pd.Series([1.0, 2.0, 3.0], index=[1, 1, 2])
    b = pd.Series([10.0, 20.0], index=[1, 3])
    series_close(engine("add", indexed(a), indexed(b)), a + b)
    other = pd.DataFrame({"b": [1.0, 1.0], "d": [2.0, 2.0]}, index=FRAME.index[1:3])
    frame_close(engine("add", indexed(FRAME), indexed(other)), FRAME + other)
    # A scalar keeps the labels.
    series_close(engine("mul", indexed(LEFT), tv.Double(2.0)), LEFT * 2)


# ---- loc -------------------------------------------------------------------------------------


def test_loc_selects_as_pandas_loc():
    s = indexed(LEFT)
    assert engine("loc", s, tv.Long(5)).to_python() == 3.0
    series_close(engine("loc", s, np.array([7, 1], dtype=np.int64)), LEFT.loc[[7, 1]])
    series_close(engine("loc", s, engine("pair", tv.Long(2), tv.Long(6))), LEFT.loc[2:6])
    series_close(engine("loc", s, engine("pair", tv.Long(3), tv.Long(3))), LEFT.loc[3:3])
    mask = LEFT.to_numpy() > 1.5
    series_close(engine("loc", s, mask), LEFT.loc[mask])
    # Times and a slice over them.
    lo, hi = TIMES[10], TIMES[200]
    got = engine("loc", indexed(TICKS), engine("pair", tv.NanoTimestamp(lo.value), tv.NanoTimestamp(hi.value)))
    series_close(got, TICKS.loc[lo:hi])


def test_loc_on_a_matrix_by_rows_and_columns():
    m = indexed(FRAME)
    d = FRAME.index
    assert engine("loc", m, tv.NanoTimestamp(d[1].value), tv.String("b")).to_python() == 6.0
    frame_close(engine("loc", m, engine("pair", tv.NanoTimestamp(d[1].value), tv.NanoTimestamp(d[2].value)), np.array(["c", "a"])),
                FRAME.loc[d[1]:d[2], ["c", "a"]])
    series_close(engine("loc", m, tv.Void(), tv.String("a")), FRAME.loc[:, "a"])
    row = engine("loc", m, tv.NanoTimestamp(d[3].value), np.array(["a", "b"]))
    series_close(row, FRAME.loc[d[3], ["a", "b"]])


# ---- merge -------------------------------------------------------------------------------


@pytest.mark.parametrize("how", ["inner", "left", "outer"])
def test_merge_joins_on_labels_as_pandas_concat(how):
    got = engine("merge", indexed(LEFT), indexed(RIGHT), tv.String(how))
    frame_close(got, LEFT.to_frame(0).join(RIGHT.to_frame(1), how=how))
    if how != "left":
        frame_close(got, pd.concat([LEFT, RIGHT], axis=1, join=how).sort_index())
    named = engine("merge", indexed(FRAME[["a"]]), indexed(FRAME[["b", "c"]].iloc[1:]), tv.String(how))
    frame_close(named, FRAME[["a"]].join(FRAME[["b", "c"]].iloc[1:], how=how))


def test_merge_pairs_every_repeated_label():
    a = pd.DataFrame({"x": [1.0, 2.0]}, index=[1, 1])
    b = pd.DataFrame({"y": [5.0, 6.0]}, index=[1, 1])
    frame_close(engine("merge", indexed(a), indexed(b)), a.join(b, how="inner"))


# ---- align -------------------------------------------------------------------------------


ALIGN_LEFT = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]}, index=pd.Index([1, 3, 5], dtype=np.int64))
ALIGN_RIGHT = pd.DataFrame({"c": [10.0, 20.0, 30.0], "b": [30.0, 40.0, 50.0]}, index=pd.Index([3, 4, 9], dtype=np.int64))


@pytest.mark.parametrize("how", ["outer", "inner", "left", "right"])
@pytest.mark.parametrize("axis", [None, 0, 1])
def test_align_reindexes_both_sides_as_pandas_align(how, axis):
    args = [indexed(ALIGN_LEFT), indexed(ALIGN_RIGHT), tv.String(how)]
    if axis is not None:
        args.append(tv.Bool(axis == 0))  # byRow: rows only (true) or columns only (false)
    got = engine("align", *args).to_list()
    want = ALIGN_LEFT.align(ALIGN_RIGHT, join=how, axis=axis)
    for g, w in zip(got, want):
        if w.shape[1] == 1:  # a one-column matrix comes back as a Series named by its label
            series_close(g, w.iloc[:, 0])
            assert g.to_pandas().name == w.columns[0]
        else:
            frame_close(g, w)
    # Series align on their index.
    got = engine("align", indexed(LEFT), indexed(RIGHT), tv.String(how)).to_list()
    for g, w in zip(got, LEFT.align(RIGHT, join=how)):
        series_close(g, w)


def test_align_defaults_and_refusals():
    got = engine("align", indexed(FRAME[["a"]]), indexed(FRAME[["b"]].iloc[2:])).to_list()
    for g, w in zip(got, FRAME[["a"]].align(FRAME[["b"]].iloc[2:])):  # outer, both axes
        frame_close(g, w)
    for args, message in [((indexed(LEFT), tv.Vector.from_numpy(np.array([1.0]))), "X must be an indexed series"),
                          ((indexed(LEFT), indexed(RIGHT), tv.String("cross")), 'how must be "outer", "inner"'),
                          ((indexed(LEFT), indexed(RIGHT), tv.String("outer"), tv.Int(1)), "byRow must be a boolean"),
                          ((indexed(LEFT), indexed(pd.Series([1.0], index=["x"]))), "align")]:
        with pytest.raises(RuntimeError, match=message):
            engine("align", *args)


# ---- asFreq and resample ---------------------------------------------------------------------


@pytest.mark.parametrize("rule", ["1h", "15min", "D"])
@pytest.mark.parametrize("method", [None, "ffill", "bfill"])
def test_asfreq_as_pandas(rule, method):
    s = TICKS.iloc[:400]
    args = (indexed(s), tv.String(rule)) + ((tv.String(method),) if method else ())
    series_close(engine("asFreq", *args), s.asfreq(rule.replace("D", "D"), method=method))


RESAMPLE = [
    ("5min", {}),
    ("2h", {}),
    ("2h", {"closed": "right"}),
    ("2h", {"closed": "right", "label": "right"}),
    ("7min", {"origin": "epoch"}),
    ("7min", {"origin": "start"}),
    ("D", {}),
    ("W", {}),
    ("MS", {}),
    ("ME", {}),
]


@pytest.mark.parametrize("rule,opts", RESAMPLE, ids=[f"{r}-{'-'.join(o.values())}" for r, o in RESAMPLE])
@pytest.mark.parametrize("func", ["sum", "avg", "max", "min", "count", "last", "std"])
def test_resample_as_pandas(rule, opts, func):
    if rule == "ME" and pd.__version__ < "2.2":
        rule_pd = "M"
    else:
        rule_pd = rule
    r = TICKS.resample(rule_pd, **opts)
    expected = {
        "sum": lambda: r.sum(min_count=1),  # an empty bin is null
        "avg": r.mean,
        "max": r.max,
        "min": r.min,
        "count": r.count,
        "last": r.last,
        "std": r.std,
    }[func]()
    args = [indexed(TICKS), tv.String(rule), getattr(tv, "_" + func)]
    for key in ("closed", "label", "origin"):
        args.append(tv.String(opts[key]) if key in opts else tv.Void())
    series_close(engine("resample", *args), expected)


def test_resample_a_matrix_column_by_column_and_function_names():
    frame = pd.DataFrame({"p": TICKS, "q": TICKS * 2})
    frame_close(engine("resample", indexed(frame), tv.String("6h"), tv.String("mean")), frame.resample("6h").mean())


# ---- panel and stretch -------------------------------------------------------------------


@pytest.mark.parametrize("func,pd_func", [(None, "mean"), ("sum", "sum"), ("max", "max")])
def test_panel_as_pivot_table(func, pd_func):
    rows = np.array([3, 1, 3, 2, 1, 3, 2], dtype=np.int64)
    cols = np.array(["b", "a", "b", "c", "c", "a", "a"])
    vals = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0])
    args = [rows, cols, vals] + ([getattr(tv, "_" + func)] if func else [])
    expected = pd.DataFrame({"r": rows, "c": cols, "v": vals}).pivot_table(
        values="v", index="r", columns="c", aggfunc=pd_func
    )
    frame_close(engine("panel", *args), expected)


@pytest.mark.parametrize("size,n", [(3, 9), (4, 10), (5, 3), (1, 4), (3, 0), (1000, 3072)])
def test_stretch_spreads_evenly(size, n):
    x = np.arange(size, dtype=np.float64)
    got = engine("stretch", x, tv.Int(n)).to_numpy()
    np.testing.assert_array_equal(got, x[np.arange(n) * size // n])
    if n % size == 0:
        np.testing.assert_array_equal(got, np.repeat(x, n // size))


# ---- errors and scripts ----------------------------------------------------------------------


ERRORS = [
    ("indexedSeries([2, 1], [1.0, 2.0])", "indexedSeries: the index must be ascending"),
    ("indexedSeries([1, 2], [1.0])", "indexedSeries: the index and the values must have the same length"),
    ("loc(indexedSeries([1, 2], [1.0, 2.0]), 5)", "loc: the label 5 is not among the row labels"),
    ("loc(matrix([1.0, 2.0]), 1)", "loc: X must be an indexed series or an indexed matrix"),
    ('merge(indexedSeries([1, 2], [1.0, 2.0]), indexedSeries([1, 2], [1.0, 2.0]), "cross")',
     'merge: how must be "inner", "left" or "outer"'),
    ('asFreq(indexedSeries([1, 2], [1.0, 2.0]), "D")', "asFreq: the row labels of X must be times or dates"),
    ('resample(indexedSeries([2024.01.01, 2024.01.02], [1.0, 2.0]), "2x", sum)', 'resample: unknown rule "2x"'),
    ('resample(indexedSeries([2024.01.01, 2024.01.02], [1.0, 2.0]), "2ME", sum)',
     "resample: a calendar rule takes a count of 1"),
    ("stretch([1, 2], -1)", "stretch: n must be a non-negative integer"),
    ("panel([1, 2], [1], [1.0, 2.0])", "panel: row, col and metrics must have the same length"),
]


@pytest.mark.parametrize("text,message", ERRORS)
def test_errors_name_the_function(text, message):
    with pytest.raises(Exception, match=re.escape(message)):
        tv._global_exec(text)


def test_scripts_label_mark_and_compute():
    s = tv.Session()
    s.exec(
        'm = matrix([1.0, 2.0, 3.0], [4.0, 5.0, 6.0]); rename!(m, [2024.01.01, 2024.01.02, 2024.01.03], ["x", "y"]);'
        "setIndexedMatrix!(m); t = indexedSeries([2024.01.02, 2024.01.03, 2024.01.04], [1.0, 1.0, 1.0])"
    )
    assert s.exec("isIndexedMatrix(m)").to_python()
    assert s.exec("columnNames(m)").to_list() == ["x", "y"]
    frame_close(
        s.exec("m"),
        pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [4.0, 5.0, 6.0]}, index=pd.date_range("2024-01-01", periods=3)),
    )
    assert s.exec('loc(m, 2024.01.02, "y")').to_python() == 5.0
    assert not s.exec("isIndexedMatrix(setIndexedMatrix!(m, false))").to_python()
    # An indexed series plus a column of an indexed matrix aligns on the dates.
    got = s.exec("indexedSeries(rowNames(m), [1.0, 2.0, 3.0]) + t").to_pandas()
    assert got.to_numpy(dtype=float)[1:3].tolist() == [3.0, 4.0] and np.isnan(got.iloc[0]) and np.isnan(got.iloc[3])
    assert s.exec("rowNames(matrix([1, 2]))").to_python() is None


def test_empty_and_one_element_series():
    empty = engine("indexedSeries", np.array([], dtype="datetime64[ns]"), np.array([], dtype=float))
    assert engine("resample", empty, tv.String("1h"), tv._sum).to_pandas().size == 0
    assert engine("asFreq", empty, tv.String("1h")).to_pandas().size == 0
    one = indexed(TICKS.iloc[:1])
    series_close(engine("resample", one, tv.String("1h"), tv._sum), TICKS.iloc[:1].resample("1h").sum())
    series_close(engine("asFreq", one, tv.String("1h")), TICKS.iloc[:1].asfreq("1h"))


# ---- interval: gap filling in group by ---------------------------------------------------

INTERVAL_ROWS = (
    't = table(09:00:00 + [0, 70, 310, 320, 0, 250] as time, ["a", "a", "a", "a", "b", "b"] as sym, '
    "[1.0, 2.0, 3.0, 4.0, 5.0, 6.0] as price)"
)


@pytest.mark.parametrize(
    "fill,a,b",
    [
        ('"prev"', [1.0, 2.0, 2.0, 2.0, 2.0, 7.0], [5.0, 5.0, 5.0, 5.0, 6.0]),
        ('"post"', [1.0, 2.0, 7.0, 7.0, 7.0, 7.0], [5.0, 6.0, 6.0, 6.0, 6.0]),
        ('"linear"', [1.0, 2.0, 3.25, 4.5, 5.75, 7.0], [5.0, 5.25, 5.5, 5.75, 6.0]),
        ('"null"', [1.0, 2.0, None, None, None, 7.0], [5.0, None, None, None, 6.0]),
        ("0.0", [1.0, 2.0, 0.0, 0.0, 0.0, 7.0], [5.0, 0.0, 0.0, 0.0, 6.0]),
    ],
)
def test_group_by_interval_fills_the_missing_bins(fill, a, b):
    s = tv.Session()
    s.exec(INTERVAL_ROWS)
    got = s.exec(f"select sum(price) as p from t group by sym, interval(time, 60, {fill})").to_pandas()
    assert got["sym"].tolist() == ["a"] * 6 + ["b"] * 5
    minutes = [t.hour * 60 + t.minute - 540 for t in got["interval_time"]]
    assert minutes == [0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4]
    values = [None if pd.isna(v) else v for v in got["p"].tolist()]
    assert values == a + b


def test_interval_bins_like_bar_outside_queries_and_checks_fill():
    assert tv._global_exec('interval([10, 17, 25], 5, "prev")').to_list() == [10, 15, 25]
    with pytest.raises(Exception, match="interval: fill must be"):
        tv._global_exec('interval([10, 17, 25], 5, "nearest")')
    s = tv.Session()
    s.exec(INTERVAL_ROWS)
    with pytest.raises(Exception, match="interval must be the last key of group by"):
        s.exec('select sum(price) from t group by interval(time, 60, "prev"), sym')
