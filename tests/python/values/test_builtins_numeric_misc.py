"""Numeric built-ins of several families, each against its reference written
here in numpy or pandas: distance (haversine on the mean Earth radius),
eqPercent (numpy.isclose with a relative tolerance), mmse (the mean squared
error of each window's least-squares line), zigzag (R TTR's ZigZag),
stateIterate, dynamicGroupCumsum and dynamicGroupCumcount (running group
totals of moving members), rowAlign (pandas Index.join per row), rowGroupby
(pandas groupby per row), memberModify! and mem. Then nulls, empty inputs,
errors and calls from scripts and queries."""
import re

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(46)
R = 6371008.8


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def haversine(lon1, lat1, lon2, lat2):
    p1, p2, l1, l2 = map(np.radians, (lat1, lat2, lon1, lon2))
    h = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin((l2 - l1) / 2) ** 2
    return 2 * R * np.arcsin(np.sqrt(np.minimum(1.0, h)))


# ---- distance ---------------------------------------------------------------------------

def test_distance_is_the_haversine_on_the_mean_earth_radius():
    n = 2100  # crosses the 1024-row blocks
    lon1, lon2 = RNG.uniform(-180, 180, n), RNG.uniform(-180, 180, n)
    lat1, lat2 = RNG.uniform(-90, 90, n), RNG.uniform(-90, 90, n)
    got = engine("distance", vec(lon1), vec(lat1), vec(lon2), vec(lat2)).to_numpy()
    np.testing.assert_allclose(got, haversine(lon1, lat1, lon2, lat2), rtol=1e-12)
    # One degree along the equator; scalars pair with every element; a null gives null.
    assert engine("distance", tv.Double(0.0), tv.Double(0.0), tv.Double(1.0), tv.Double(0.0)).to_python() == \
        pytest.approx(R * np.pi / 180, rel=1e-14)
    got = tv._global_exec("distance(116.4, 39.9, [121.47, NULL, 116.4], 31.23)").to_list()
    assert got[0] == pytest.approx(haversine(116.4, 39.9, 121.47, 31.23), rel=1e-12)
    assert got[1] is None and got[2] == pytest.approx(haversine(116.4, 39.9, 116.4, 31.23), rel=1e-12)
    # POINT values of (longitude, latitude).
    got = tv._global_exec("distance(point(116.4, 39.9), [point(121.47, 31.23), point(116.4, 39.9)])").to_list()
    assert got == pytest.approx([haversine(116.4, 39.9, 121.47, 31.23), 0.0])


# ---- eqPercent --------------------------------------------------------------------------

@pytest.mark.parametrize("percent", [None, 0.5, 10.0])
def test_eq_percent_is_isclose_with_a_relative_tolerance(percent):
    y = RNG.normal(0, 100, 3000)
    x = y * (1 + RNG.normal(0, 1, 3000) * (percent or 0.0001) / 100)
    args = (vec(x), vec(y)) + (() if percent is None else (tv.Double(percent),))
    got = engine("eqPercent", *args).to_numpy()
    expected = np.isclose(x, y, rtol=(percent or 0.0001) / 100, atol=0)
    assert got.tolist() == expected.tolist() and 0 < expected.sum() < len(x)


def test_eq_percent_nulls_and_errors():
    assert tv._global_exec("eqPercent([100.0, NULL, 0.0], [100.5, 1.0, 0.0], 1)").to_list() == [True, None, True]
    assert tv._global_exec("eqPercent(99, 100, 1)").to_python() is True
    for script, message in [("eqPercent(1.0, 1.0, 101)", "eqPercent: the percent must be a number between 0 and 100."),
                            ("eqPercent('a', 1.0)", "eqPercent: the arguments must be numeric.")]:
        with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
            tv._global_exec(script)


# ---- mmse -------------------------------------------------------------------------------

def mmse_reference(y, x, w, mp=None):
    out = np.full(len(y), np.nan)
    for i in range(len(y)):
        lo = max(0, i - w + 1)
        if mp is None and i < w - 1:
            continue
        yy, xx = y[lo:i + 1], x[lo:i + 1]
        keep = ~(np.isnan(yy) | np.isnan(xx))
        yy, xx = yy[keep], xx[keep]
        if len(yy) < max(2, mp or 0) or np.ptp(xx) == 0:
            continue
        b, a = np.polyfit(xx, yy, 1)
        out[i] = np.mean((yy - (a + b * xx)) ** 2)
    return out


@pytest.mark.parametrize("w,mp", [(5, None), (30, None), (30, 3), (2000, None)])
def test_mmse_is_the_mean_squared_error_of_each_window_line(w, mp):
    n = 1300
    x = RNG.normal(0, 1, n)
    y = 2 * x + RNG.normal(0, 0.5, n)
    x[RNG.random(n) < 0.05] = np.nan
    y[RNG.random(n) < 0.05] = np.nan
    args = (vec(y), vec(x), tv.Int(w)) + (() if mp is None else (tv.Int(mp),))
    got = engine("mmse", *args).to_numpy()
    np.testing.assert_allclose(got, mmse_reference(y, x, w, mp), rtol=1e-7, atol=1e-12, equal_nan=True)


def test_mmse_exact_line_constant_x_and_short_input():
    assert engine("mmse", vec(3 * np.arange(6.0) + 1), vec(np.arange(6.0)), tv.Int(3)).to_list() == \
        pytest.approx([None, None, 0, 0, 0, 0], abs=1e-20)  # noqa: a perfect line
    assert engine("mmse", vec(np.arange(4.0)), vec(np.ones(4)), tv.Int(2)).to_list() == [None] * 4
    assert engine("mmse", vec(np.array([1.0])), vec(np.array([2.0])), tv.Int(3)).to_list() == [None]
    with pytest.raises(Exception, match="mmse: the window must be a positive integer"):
        tv._global_exec("mmse([1.0, 2.0], [1.0, 2.0], 0)")


# ---- zigzag -----------------------------------------------------------------------------

def ttr_zigzag(high, low, change=10.0, percent=True, retrace=False, last_extreme=True):
    """R TTR's ZigZag: the turning points, joined by straight lines (np.interp)."""
    if percent:
        change = change / 100
    n = len(high)
    points = {}
    ref_p, ref_i = (high[0] + low[0]) / 2, 0
    inf_p, inf_i = (high[1] + low[1]) / 2, 1
    signal = 0
    for i in range(1, n):
        emin, emax = (inf_p * (1 - change), inf_p * (1 + change)) if percent else (inf_p - change, inf_p + change)
        lmax, lmin = max(inf_p, high[i]), min(inf_p, low[i])
        if signal == 0:
            if retrace:
                signal = 1 if inf_p >= ref_p else -1
            else:
                if lmin <= emin:
                    signal = -1
                if lmax >= emax:
                    signal = 1
        if signal == -1:
            if low[i] == lmin and (last_extreme or low[i] != low[i - 1]):
                inf_p, inf_i = low[i], i
            if retrace:
                emax = inf_p + (ref_p - inf_p) * change
            if high[i] >= emax:
                points[ref_i] = ref_p
                ref_p, ref_i = inf_p, inf_i
                inf_p, inf_i = high[i], i
                signal = 1
                continue
        if signal == 1:
            if high[i] == lmax and (last_extreme or high[i] != high[i - 1]):
                inf_p, inf_i = high[i], i
            if retrace:
                emin = inf_p - (inf_p - ref_p) * change
            if low[i] <= emin:
                points[ref_i] = ref_p
                ref_p, ref_i = inf_p, inf_i
                inf_p, inf_i = low[i], i
                signal = -1
    points[ref_i] = ref_p
    points[inf_i] = inf_p
    at = np.array(sorted(points))
    out = np.full(n, np.nan)
    inside = np.arange(at[0], at[-1] + 1)
    out[inside] = np.interp(inside, at, [points[k] for k in at])
    return out


def test_zigzag_turning_points_of_a_small_series():
    # Down 10% from 11 confirms at 9; up 10% from 8 confirms at 10.
    got = tv._global_exec("zigzag([10.0, 11, 12, 9, 8, 10, 13, 12])").to_list()
    assert got == pytest.approx([10, 9.5, 9, 8.5, 8, 10.5, 13, None], nan_ok=True) and got[-1] is None


@pytest.mark.parametrize("change,percent,retrace,last", [
    (10.0, True, False, True), (3.0, True, False, False), (2.5, False, False, True), (40.0, True, True, True),
])
def test_zigzag_agrees_with_ttr(change, percent, retrace, last):
    n = 2500
    close = np.round(100 + np.cumsum(RNG.normal(0, 1, n)), 1)  # rounded: equal extremes happen
    high, low = close + np.round(RNG.random(n), 1), close - np.round(RNG.random(n), 1)
    flags = [tv.Bool(percent), tv.Bool(retrace), tv.Bool(last)]
    got = engine("zigzag", vec(close), tv.Double(change), *flags).to_numpy()
    np.testing.assert_allclose(got, ttr_zigzag(close, close, change, percent, retrace, last), rtol=1e-12,
                               equal_nan=True)
    s = tv.Session()
    got = s.exec(f"zigzag(matrix(h, l), {change}, {str(percent).lower()}, {str(retrace).lower()}, "
                 f"{str(last).lower()})", {"h": high, "l": low}).to_numpy()
    np.testing.assert_allclose(got, ttr_zigzag(high, low, change, percent, retrace, last), rtol=1e-12,
                               equal_nan=True)


def test_zigzag_leading_nulls_short_inputs_and_errors():
    got = tv._global_exec("zigzag([NULL, NULL, 10.0, 11, 12, 9, 8, 10, 13, 12])").to_list()
    assert got[:2] == [None, None] and got[2:9] == pytest.approx([10, 9.5, 9, 8.5, 8, 10.5, 13])
    assert tv._global_exec("zigzag([1.0])").to_list() == [None]
    assert tv._global_exec("size(zigzag(array('DOUBLE', 0)))").to_python() == 0
    for script, message in [("zigzag([1.0, NULL, 2.0])", "zigzag: HL must not hold nulls after its first value."),
                            ("zigzag([1.0, 2.0], -1)", "zigzag: change must be a positive number."),
                            ("zigzag([1.0, 2.0], 5, 1)", "zigzag: percent must be a boolean.")]:
        with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
            tv._global_exec(script)


# ---- stateIterate -----------------------------------------------------------------------

def test_state_iterate_feeds_its_outputs_back():
    x = RNG.normal(0, 1, 300)
    initial = RNG.normal(0, 1, 300)
    s = tv.Session()
    got = s.exec("stateIterate(x, init, 4, v -> msum(v, 3), [0.5, 0.25])", {"x": x, "init": initial}).to_numpy()
    y = list(initial[:4])
    for k in range(4, len(x)):
        y.append(0.5 * sum(y[-3:]) + 0.25 * x[k])
    np.testing.assert_allclose(got, y, rtol=1e-12)
    # An aggregate's scalar is taken as it is; a null input gives null from there on.
    got = tv._global_exec("stateIterate([1.0, 2, NULL, 4], 10.0, 1, last, [1.0, 1.0])").to_list()
    assert got == [10.0, 12.0, None, None]
    for script, message in [
        ("stateIterate([1.0, 2], [1.0], 2, last, [1.0, 1.0])", "stateIterate: initial must hold at least initialWindow values."),
        ("stateIterate([1.0, 2], 1.0, 0, last, [1.0, 1.0])", "stateIterate: initialWindow must be a positive integer."),
        ("stateIterate([1.0, 2], 1.0, 1, last, [1.0])", "stateIterate: combineCoeff must be a numeric vector of two values."),
    ]:
        with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
            tv._global_exec(script)


# ---- dynamicGroupCumsum / dynamicGroupCumcount ----------------------------------------

def test_dynamic_group_totals_follow_moving_members():
    n, groups = 1500, 4
    items = RNG.integers(0, 50, n)
    value = np.round(RNG.uniform(0, 10, n), 2)
    group = RNG.integers(0, groups, n).astype(float)
    group[RNG.random(n) < 0.05] = np.nan  # the item leaves every group
    # Each item's previous cumulative value and group, as a query would give them (prev by item).
    frame = pd.DataFrame({"item": items, "group": group})
    frame["cum"] = pd.Series(value).groupby(items).cumsum()
    frame["prevCum"] = frame.groupby("item").cum.shift()
    frame["prevGroup"] = frame.groupby("item").group.shift()
    totals, counts, want_sum, want_count = np.zeros(groups), np.zeros(groups, int), [], []
    for cum, prev_cum, g, prev_g in frame[["cum", "prevCum", "group", "prevGroup"]].itertuples(index=False):
        if not np.isnan(prev_g):
            totals[int(prev_g)] -= prev_cum
            counts[int(prev_g)] -= 1
        if not np.isnan(g):
            totals[int(g)] += cum
            counts[int(g)] += 1
        want_sum.append(totals.copy())
        want_count.append(counts.copy())
    s = tv.Session()
    data = {"cum": frame.cum.to_numpy(), "prevCum": frame.prevCum.to_numpy(),
            "g": frame.group.to_numpy(), "pg": frame.prevGroup.to_numpy()}
    got = s.exec("dynamicGroupCumsum(cum, prevCum, int(g), int(pg), 4)", data).to_list()
    np.testing.assert_allclose(np.array(got), np.array(want_sum), atol=1e-9)
    got = s.exec("dynamicGroupCumcount(int(g), int(pg), 4)", data).to_list()
    assert np.array(got).tolist() == np.array(want_count).tolist()
    # Integral values give LONG totals.
    assert tv._global_exec("dynamicGroupCumsum([5, 7, 9], [NULL, 5, NULL], [0, 1, 1], [NULL, 0, NULL], 2)").to_list() \
        == [[5, 0], [0, 7], [0, 16]]
    for script, message in [
        ("dynamicGroupCumcount([0, 3], [NULL, 0], 3)", "dynamicGroupCumcount: membership must hold group numbers from 0 to groupCount - 1."),
        ("dynamicGroupCumcount([0, 1], [NULL, 0], 0)", "dynamicGroupCumcount: groupCount must be a positive integer"),
        ("dynamicGroupCumsum([1.0, 2.0], [1.0], [0, 1], [NULL, 0], 2)", "dynamicGroupCumsum: prevCumValue must be a numeric scalar or vector of the arguments' length."),
    ]:
        with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
            tv._global_exec(script)


# ---- rowAlign / rowGroupby ---------------------------------------------------------------

def sorted_rows(count, scale):
    return [sorted(RNG.choice(scale, size=RNG.integers(0, 8), replace=False).tolist()) for _ in range(count)]


@pytest.mark.parametrize("how", ["outer", "inner", "left", "right"])
def test_row_align_is_index_join_per_row(how):
    left, right = sorted_rows(300, 20), sorted_rows(300, 20)
    got = engine("rowAlign", tv.ArrayVector.from_list(left, type="LONG[]"),
                 tv.ArrayVector.from_list(right, type="LONG[]"), tv.String(how))
    want_l, want_r = [], []
    for a, b in zip(left, right):
        joined, li, ri = pd.Index(a, dtype="int64").join(pd.Index(b, dtype="int64"), how=how, return_indexers=True)
        n = len(joined)
        want_l.append(list(range(n)) if li is None else li.tolist())
        want_r.append(list(range(n)) if ri is None else ri.tolist())
    assert got[0].to_list() == want_l and got[1].to_list() == want_r


def test_row_align_doubles_and_errors():
    got = tv._global_exec("rowAlign(arrayVector([2, 3], [1.5, 2.5, 9.0]), arrayVector([1, 3], [2.5, 1.0, 9.0]))")
    assert got[0].to_list() == [[0, 1], [-1, 0]] and got[1].to_list() == [[-1, 0], [0, 1]]
    for script, message in [
        ("rowAlign(arrayVector([2], [2.0, 1.0]), arrayVector([1], [1.0]))", "rowAlign: each row of left must be sorted ascending and hold no null."),
        ("rowAlign(arrayVector([1], [1.0]), arrayVector([1], [1.0]), 'cross')", 'rowAlign: how must be "outer", "inner", "left" or "right".'),
        ("rowAlign([1.0], arrayVector([1], [1.0]))", "rowAlign: left must be an array vector."),
    ]:
        with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
            tv._global_exec(script)


@pytest.mark.parametrize("func,agg", [("sum", "sum"), ("avg", "mean"), ("max", "max"), ("count", "count"),
                                      ("std", "std"), ("last", "last")])
def test_row_groupby_is_groupby_per_row(func, agg):
    rows = 200
    lengths = RNG.integers(0, 9, rows)
    keys = [RNG.integers(0, 4, k).tolist() for k in lengths]
    values = [np.round(RNG.normal(0, 1, k), 3).tolist() for k in lengths]
    got = engine("rowGroupby", tv._global_exec(func), tv.ArrayVector.from_list(values, type="DOUBLE[]"),
                 tv.ArrayVector.from_list(keys, type="INT[]"))
    want_k, want_v = [], []
    for k, v in zip(keys, values):
        g = pd.Series(v, dtype=float).groupby(pd.Series(k, dtype="int64")).agg(agg)
        want_k.append(g.index.tolist())
        want_v.append(g.tolist())
    assert got[0].to_list() == want_k
    flat_got = [x for row in got[1].to_list() for x in row]
    flat_want = [x for row in want_v for x in row]
    np.testing.assert_allclose(np.array(flat_got, dtype=float), np.array(flat_want, dtype=float), rtol=1e-12,
                               equal_nan=True)


def test_row_groupby_table_mode_null_keys_and_errors():
    t = tv._global_exec("rowGroupby(sum, arrayVector([3, 5], [1.0, 2, 4, 8, 16]), "
                        "arrayVector([3, 5], [7, NULL, 7, 1, 2]), 'table')").to_pandas()
    assert t.to_dict("list") == {"row": [0, 1, 1], "key": [7, 1, 2], "value": [5.0, 8.0, 16.0]}
    for script, message in [
        ("rowGroupby(sum, arrayVector([2], [1.0, 2]), arrayVector([1], [1]))", "rowGroupby: funcArgs and groupingCol must have rows of the same lengths."),
        ("rowGroupby(sum, arrayVector([1], [1.0]), arrayVector([1], [1]), 'dict')", 'rowGroupby: mode must be "tuple" or "table".'),
        ("rowGroupby(cumsum, arrayVector([2], [1.0, 2]), arrayVector([2], [1, 1]))", "rowGroupby: func must return a scalar."),
    ]:
        with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
            tv._global_exec(script)


# ---- memberModify! and mem -------------------------------------------------------------

def test_member_modify_changes_members_in_place():
    s = tv.Session()
    s.exec("t = [1, [1.0, 2.0], 'a']; memberModify!(t, add, [0, 1], 10)")
    assert s.exec("t[0]").to_python() == 11 and s.exec("t[1]").to_list() == [11.0, 12.0]
    assert s.exec("t[2]").to_python() == "a"
    got = s.exec("d = dict(['x', 'y'], [1, 2]); memberModify!(d, add, 'y', 5); d['y']").to_python()
    assert got == 7
    for script, message in [("memberModify!([1, 'a'], add, 2, 1)", "memberModify!: the index 2 is out of the tuple's range."),
                            ("memberModify!(dict(['x'], [1]), add, 'z', 1)", "memberModify!: the dictionary has no key z."),
                            ("memberModify!([1, 2], add, 0, 1)", "memberModify!: obj must be a tuple or a dictionary.")]:
        with pytest.raises(Exception, match=re.escape(message.rstrip("."))):
            s.exec(script)


def test_mem_reports_the_process_memory():
    before = {k: v.to_python() for k, v in tv._global_exec("mem()").to_dict().items()}
    assert set(before) == {"allocatedBytes", "freeBytes", "heapBytes", "residentBytes", "virtualBytes"}
    assert all(v >= 0 for v in before.values()) and before["residentBytes"] > 0
    s = tv.Session()
    s.exec("big = array('DOUBLE', 5000000)")  # 40 MB taken from the allocator
    after = {k: v.to_python() for k, v in tv._global_exec("mem(true)").to_dict().items()}
    assert after["allocatedBytes"] - before["allocatedBytes"] > 35_000_000
    with pytest.raises(Exception, match="mem: freeUnusedBlocks must be a boolean."):
        tv._global_exec("mem(1)")


def test_get_memory_stat_gives_the_allocator_counts_of_mem():
    s = tv.Session()
    s.exec("small = 1")
    stat = {k: v.to_python() for k, v in s.exec("getMemoryStat()").to_dict().items()}
    assert set(stat) == {"allocatedBytes", "freeBytes"} and all(v >= 0 for v in stat.values())
    s.exec("big2 = array('DOUBLE', 5000000); big3 = array('DOUBLE', 5000000)")  # 80 MB taken from the allocator
    after = s.exec("getMemoryStat()").to_dict()["allocatedBytes"].to_python()
    assert after - stat["allocatedBytes"] > 35_000_000  # (an earlier test's session may be freed meanwhile)
    both = [s.exec(f).to_dict()["allocatedBytes"].to_python() for f in ["mem()", "getMemoryStat()"]]
    assert abs(both[0] - both[1]) < 1_000_000


# ---- scripts and queries ----------------------------------------------------------------

def test_context_by_queries_use_them():
    frame = pd.DataFrame({"sym": np.where(np.arange(40) % 2 == 0, "A", "B"),
                          "x": RNG.normal(0, 1, 40), "y": RNG.normal(0, 1, 40)})
    s = tv.Session()
    s.variable({"t": frame})
    got = s.exec("select sym, mmse(y, x, 5) as e, zigzag(y, 1, false) as z from t context by sym").to_pandas()
    for sym, g in frame.groupby("sym"):
        part = got[got.sym == sym]
        np.testing.assert_allclose(part.e.to_numpy(float), mmse_reference(g.y.to_numpy(), g.x.to_numpy(), 5),
                                   rtol=1e-7, equal_nan=True)
        np.testing.assert_allclose(part.z.to_numpy(float), ttr_zigzag(g.y.to_numpy(), g.y.to_numpy(), 1, False),
                                   rtol=1e-12, equal_nan=True)
