"""Statistics of values near the limits of doubles: a statistic whose value
is finite is given (its squares are taken over scaled deviations), and a
function's forms agree. References: numpy and pandas on the same data
scaled down by 2^1000 (exact), their result scaled back."""
import math

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

SCALE = 2.0 ** 1000


def vec(x):
    return tv.Vector.from_numpy(np.asarray(x, dtype=float))


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text))).to_list()


def last(v):
    return v.to_list()[-1]


def call(name, *args):
    return getattr(tv, "_" + name)(*args)


@pytest.mark.parametrize("name,got,want", [
    ("std equal", lambda: call("std", vec([1e308, 1e308])).to_python(), 0.0),
    ("std", lambda: call("std", vec([1e308, 1.0])).to_python(), 7.071067811865476e307),
    ("stdp", lambda: call("stdp", vec([1e308, 1.0])).to_python(), 5e307),
    ("mstd", lambda: last(call("mstd", vec([1e308, 1.0]), tv.Int(2))), 7.071067811865476e307),
    ("cumstd", lambda: last(call("cumstd", vec([1e308, 1.0]))), 7.071067811865476e307),
    ("cumstd equal", lambda: last(call("cumstd", vec([1e308, 1e308]))), 0.0),
    ("avg", lambda: call("avg", vec([1e308, 1e308])).to_python(), 1e308),
    ("cumavg", lambda: call("cumavg", vec([1e308, -1e308, 2.0])).to_list(), [1e308, 0.0, 2 / 3]),
    ("corr", lambda: call("corr", vec([1.0, 2.0, 3.0]), vec([1e308, -1e308, 1.0])).to_python(), -0.5),
    ("mcorr", lambda: last(call("mcorr", vec([1.0, 2.0, 3.0]), vec([1e308, -1e308, 1.0]), tv.Int(3))), -0.5),
    ("cumcorr", lambda: last(call("cumcorr", vec([1.0, 2.0, 3.0]), vec([1e308, -1e308, 1.0]))), -0.5),
    ("cumcorr of two", lambda: last(call("cumcorr", vec([1.0, 2.0]), vec([1e308, -1e308]))), -1.0),
    ("covar", lambda: call("covar", vec([1.0, 2.0, 3.0]), vec([1e308, -1e308, 1.0])).to_python(), -5e307),
    ("ewmStd", lambda: last(call("ewmStd", vec([1e308, 1.0]), tv.Double(0.5))), 7.071067811865476e307),
    ("ewmCorr of two", lambda: last(call("ewmCorr", vec([1.0, 2.0]), vec([1e308, -1e308]), tv.Double(0.5))), -1.0),
    ("rowStd", lambda: ev("rowStd([1e308], [1.0])")[0], 7.071067811865476e307),
    ("rowStd equal", lambda: ev("rowStd(matrix([1e308], [1e308]))")[0], 0.0),
    ("rowCorr", lambda: ev("rowCorr(matrix([1.0], [2.0], [3.0]), matrix([1e308], [-1e308], [1.0]))")[0], -0.5),
    ("rowCovar", lambda: ev("rowCovar(matrix([1.0], [2.0], [3.0]), matrix([1e308], [-1e308], [1.0]))")[0], -5e307),
    ("cumcovar", lambda: last(call("cumcovar", vec([1.0, 2.0, 3.0]), vec([1e308, -1e308, 1.0]))), -5e307),
])
def test_forms_near_the_limit(name, got, want):
    assert got() == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_statistics_of_huge_values_against_numpy(seed):
    rng = np.random.default_rng(seed)
    small = rng.uniform(-0.8, 0.8, 25) * 2.0 ** 23  # |x| < 2^23: times 2^1000 below 1.8e308
    other = rng.uniform(-0.8, 0.8, 25) * 2.0 ** 23
    x, y = small * SCALE, other * SCALE
    s, o = pd.Series(small), pd.Series(other)
    cases = [
        ("std", call("std", vec(x)).to_python(), np.std(small, ddof=1) * SCALE),
        ("stdp", call("stdp", vec(x)).to_python(), np.std(small) * SCALE),
        ("avg", call("avg", vec(x)).to_python(), np.mean(small) * SCALE),
        ("corr", call("corr", vec(x), vec(y)).to_python(), np.corrcoef(small, other)[0, 1]),
        ("covar", call("covar", vec(x), vec(y)).to_python(), np.cov(small, other)[0, 1] * SCALE * SCALE
         if abs(np.cov(small, other)[0, 1]) * SCALE < 1.7e308 / SCALE else None),
        ("cumstd", call("cumstd", vec(x)).to_list()[1:], list(s.expanding().std()[1:] * SCALE)),
        ("cumavg", call("cumavg", vec(x)).to_list(), list(s.expanding().mean() * SCALE)),
        ("cumcorr", call("cumcorr", vec(x), vec(y)).to_list()[2:], list(s.expanding().corr(o)[2:])),
        ("mstd", call("mstd", vec(x), tv.Int(5)).to_list()[4:], list(s.rolling(5).std()[4:] * SCALE)),
        ("mcorr", call("mcorr", vec(x), vec(y), tv.Int(5)).to_list()[4:], list(s.rolling(5).corr(o)[4:])),
        ("ewmStd", call("ewmStd", vec(x), tv.Double(0.5)).to_list()[1:], list(s.ewm(com=0.5).std()[1:] * SCALE)),
        ("ewmCorr", call("ewmCorr", vec(x), vec(y), tv.Double(0.5)).to_list()[1:], list(s.ewm(com=0.5).corr(o)[1:])),
    ]
    for name, got, want in cases:
        if want is None:
            continue
        assert got == pytest.approx(want, rel=1e-9), name
        assert all(math.isfinite(g) for g in (got if isinstance(got, list) else [got])), name
