"""Time-series built-ins against numpy on the same data: linearTimeTrend is
numpy's polyfit of each window on its positions 0..n-1 (as TA-Lib's
LINEARREG_INTERCEPT / LINEARREG_SLOPE), checked across 1024-element blocks,
with nulls, minPeriods, short inputs, errors and queries."""
import numpy as np
import pytest

import _tervanecpp as tv


def trend_ref(x, w, min_periods=None):
    a = np.full(len(x), np.nan)
    b = np.full(len(x), np.nan)
    for i in range(len(x)):
        if min_periods is None and i < w - 1:
            continue
        s = max(0, i - w + 1)
        y = x[s:i + 1]
        t = np.arange(len(y), dtype=float)
        keep = ~np.isnan(y)
        if keep.sum() < max(2, min_periods or 0):
            continue
        b[i], a[i] = np.polyfit(t[keep], y[keep], 1)
    return a, b


def trend(x, *args):
    r = tv._linearTimeTrend(x, *args)
    return r[0].to_numpy(), r[1].to_numpy()


RNG = np.random.default_rng(3)
WALK = RNG.normal(size=2600).cumsum() + 1e4  # far from zero, across three blocks
HOLEY = WALK.copy()
HOLEY[[0, 7, 1023, 1024, 1500, 1501, 1502]] = np.nan


@pytest.mark.parametrize("x,w,min_periods", [
    (WALK, 2, None), (WALK, 20, None), (WALK, 1100, None), (HOLEY, 5, None), (HOLEY, 30, 3), (WALK[:50], 10, 1),
])
def test_as_polyfit_on_each_window(x, w, min_periods):
    args = (w,) if min_periods is None else (w, min_periods)
    a, b = trend(x, *args)
    ea, eb = trend_ref(x, w, min_periods)
    np.testing.assert_array_equal(np.isnan(a), np.isnan(ea))
    np.testing.assert_allclose(b, eb, rtol=1e-8, atol=1e-9)
    np.testing.assert_allclose(a, ea, rtol=1e-10, atol=1e-8)


def test_short_inputs_and_exact_lines():
    for x in ([], [1.0], [np.nan, np.nan, np.nan]):
        a, b = trend(np.array(x, dtype=float), 3)
        assert len(a) == len(x) and np.isnan(a).all() and np.isnan(b).all()
    a, b = trend(np.array([3.0, 5.0, 7.0, 9.0, 11.0]), 3)
    np.testing.assert_allclose(b[2:], [2.0, 2.0, 2.0])
    np.testing.assert_allclose(a[2:], [3.0, 5.0, 7.0])  # the value at the window's oldest row
    a, b = trend(np.array([4.0, 4.0, 4.0]), 2)
    np.testing.assert_array_equal(b[1:], [0.0, 0.0])


@pytest.mark.parametrize("script,message", [
    ("linearTimeTrend([1.0, 2.0], 0)", "linearTimeTrend: the window must be a positive integer."),
    ("linearTimeTrend([1.0, 2.0], 2, 3)", "linearTimeTrend: minPeriods must be a positive integer no larger"),
    ('linearTimeTrend(["a", "b"], 2)', "linearTimeTrend: X must be a numeric vector."),
])
def test_bad_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv._global_exec(script)


def test_from_scripts_and_queries():
    s = tv.Session()
    x = s.exec("x = double((til(40) % 7) * (til(40) % 3)); x").to_numpy()
    r = s.exec('t = table(take(["a", "b"], 40) as sym, x as v); '
               "select sym, linearTimeTrend(v, 4)[1] as slope from t context by sym").to_pandas()
    for i, sym in enumerate(["a", "b"]):
        _, eb = trend_ref(x[i::2], 4)
        np.testing.assert_allclose(r["slope"][r["sym"] == sym].to_numpy(), eb, atol=1e-12)
