"""Moments that stay right whatever the data did before and whatever its
scale: the count-based moving windows after a large value passed through
(against a two-pass computation of each window), the "no spread" decision
for data far from zero (against the same statistic of the data without its
offset), skew and kurtosis over the whole range of doubles (against the
unscaled data: both are scale-free), the moving and time windows after
repeated spikes and the cumulative moments far from zero (against exact
computations in rationals)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

W = 20
N = 400


def vec(a):
    a = np.asarray(a)
    return tv.Vector.from_numpy(np.ascontiguousarray(a if a.dtype == np.int64 else a.astype(float)))


def mat(a):
    return tv.Matrix.from_numpy(np.ascontiguousarray(a, dtype=float))


def call(name, *args):
    return np.array(getattr(tv, "_" + name)(*args).to_list(), dtype=float)


# ---- two-pass references of one window -------------------------------------------------

def scaled(v):
    """v / s and s, a power of two that brings the largest deviation near 1:
    a two-pass computation that no square overflows."""
    mean = v.mean() if np.all(np.isfinite(v)) else 0.0
    dev = np.max(np.abs(v - mean)) if len(v) else 0.0
    s = 2.0 ** np.floor(np.log2(dev)) if dev > 0 and np.isfinite(dev) else 1.0
    return v / s, s


def skew(v):
    vs, _ = scaled(v)
    return pd.Series(vs).skew()


def kurt(v):
    vs, _ = scaled(v)
    return pd.Series(vs).kurt()


def pair(f, need):
    def ref(x, y):
        keep = ~(np.isnan(x) | np.isnan(y))
        x, y = x[keep], y[keep]
        if len(x) < need:
            return np.nan
        xs, sx = scaled(x)
        ys, sy = scaled(y)
        return f(x, y, xs, sx, ys, sy)
    return ref


def one(f, need):
    def ref(x):
        v = x[~np.isnan(x)]
        return f(v) if len(v) >= need else np.nan
    return ref


with np.errstate(all="ignore"):
    ONE = {
        "mstd": one(lambda v: np.std(scaled(v)[0], ddof=1) * scaled(v)[1], 2),
        "mvar": one(lambda v: np.var(scaled(v)[0], ddof=1) * scaled(v)[1] ** 2, 2),
        "mstdp": one(lambda v: np.std(scaled(v)[0]) * scaled(v)[1], 1),
        "mvarp": one(lambda v: np.var(scaled(v)[0]) * scaled(v)[1] ** 2, 1),
        "msum2": one(lambda v: np.sum(v * v), 1),
        "mavg": one(np.mean, 1),
        "msum": one(np.sum, 1),
        "mskew": one(skew, 3),
        "mkurtosis": one(kurt, 4),
    }
    TWO = {
        "mcorr": pair(lambda x, y, xs, sx, ys, sy: np.corrcoef(xs, ys)[0, 1], 2),
        "mcovar": pair(lambda x, y, xs, sx, ys, sy: np.cov(xs, ys)[0, 1] * sx * sy, 2),
        # mbeta(Y, X): the slope of Y on X.
        "mbeta": pair(lambda y, x, ys, sy, xs, sx: np.cov(xs, ys)[0, 1] / np.var(xs, ddof=1) * sy / sx, 2),
        "mwsum": pair(lambda x, y, *_: np.sum(x * y), 1),
        "mwavg": pair(lambda x, y, *_: np.sum(x * y) / np.sum(y), 1),
    }


def base(seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, N)
    return x, x + rng.normal(0.0, 1.0, N), rng.uniform(0.5, 2.0, N)


def spike(value, at):
    def make():
        x, y, w = base()
        x[at] = value
        y[at] = value + 1.0
        return x, y, w
    return make


def nulls_after(value):
    def make():
        x, y, w = base(2)
        x[40] = value
        x[100:130] = np.nan  # a run longer than the window
        x[200:210] = np.nan  # and one shorter
        y[205:215] = np.nan
        return x, y, w
    return make


SCENARIOS = {
    "spike 1e8": spike(1e8, 50),
    "spike 1e12": spike(1e12, 50),
    "spike -1e12": spike(-1e12, 50),
    "spike 1e300": spike(1e300, 50),
    "1e12 at the start": spike(1e12, 0),
    "1e300 at the start": spike(1e300, 0),
    "null runs after 1e12": nulls_after(1e12),
}


def close(got, want, what):
    """Each window to 1e-9 of its own magnitude (1 for the unit-scale data);
    a window whose statistic leaves the DOUBLE range is the null (NaN here)."""
    want = np.asarray(want, dtype=float)
    want = np.where(np.isinf(want), np.nan, want)
    assert got.shape == want.shape, what
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=what)
    both = ~np.isnan(want) & np.isfinite(want)
    np.testing.assert_array_equal(got[~both & ~np.isnan(want)], want[~both & ~np.isnan(want)], err_msg=what)
    tol = 1e-9 * np.maximum(np.abs(want[both]), 1.0)
    bad = np.abs(got[both] - want[both]) > tol
    rows = np.flatnonzero(both)[bad]
    assert not bad.any(), f"{what}: rows {rows[:5]} got {got[both][bad][:3]} want {want[both][bad][:3]}"


def windows(ref, *series):
    out = np.full(N, np.nan)
    for i in range(W - 1, N):
        out[i] = ref(*(s[i - W + 1:i + 1] for s in series))
    return out


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("name", ONE)
def test_moving_window_of_one_column_after_large_values(name, scenario):
    x, _, _ = SCENARIOS[scenario]()
    with np.errstate(all="ignore"):
        want = windows(ONE[name], x)
    close(call(name, vec(x), tv.Int(W)), want, f"{name} {scenario}")


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("name", TWO)
def test_moving_window_of_two_columns_after_large_values(name, scenario):
    x, y, w = SCENARIOS[scenario]()
    second = w if name == "mwavg" else y
    with np.errstate(all="ignore"):
        want = windows(TWO[name], x, second)
    close(call(name, vec(x), vec(second), tv.Int(W)), want, f"{name} {scenario}")


def test_the_issue_reproducer_in_a_script():
    s = tv.Session()
    got = s.exec("setRandomSeed(1); x = randNormal(0.0, 1.0, 400); x[50] = 1e12; "
                 "y = x + randNormal(0.0, 1.0, 400); "
                 "[last(mstd(x, 20)), std(x[380:400]), last(mcorr(x, y, 20)), corr(x[380:400], y[380:400]), "
                 "last(msum2(x, 20)), sum2(x[380:400])]").to_list()
    assert got[0] == pytest.approx(got[1], rel=1e-12)
    assert got[2] == pytest.approx(got[3], rel=1e-12)
    assert got[4] == pytest.approx(got[5], rel=1e-12)


def test_context_by_and_the_reactive_state_engine_agree_after_a_spike():
    x, _, _ = spike(1e12, 5)()
    frame = pd.DataFrame({"sym": np.where(np.arange(N) % 2 == 0, "A", "B"), "x": x})
    s = tv.Session()
    s.variable({"t": frame})
    got = s.exec("select sym, mstd(x, 5) as v from t context by sym").to_pandas()
    for sym, g in frame.groupby("sym"):
        with np.errstate(all="ignore"):
            want = [ONE["mstd"](g.x.to_numpy()[i - 4:i + 1]) if i >= 4 else np.nan for i in range(len(g))]
        close(got[got.sym == sym].v.to_numpy(dtype=float), want, f"context by {sym}")


# ---- no spread, decided at the data's scale --------------------------------------------

SMALL = np.array([1.0, 2.0, 4.0, 3.0, 7.0, 5.0])
FAR = 1.7e12 + SMALL  # epoch milliseconds over a few seconds, say
TIMES = np.arange(len(SMALL), dtype=np.int64)


def last(v):
    return v[-1]


FAR_FROM_ZERO = [
    # name, engine call on data 1.7e12 away from zero, the statistic of the data without its offset
    ("cumcorr", lambda: last(call("cumcorr", vec(FAR), vec(SMALL))), 1.0),
    ("cumbeta", lambda: last(call("cumbeta", vec(FAR), vec(SMALL))), 1.0),
    ("cumbeta of the offset regressor", lambda: last(call("cumbeta", vec(SMALL), vec(FAR))), 1.0),
    ("tmcorr", lambda: last(call("tmcorr", vec(TIMES), vec(FAR), vec(SMALL), tv.Int(100))), 1.0),
    ("tmbeta", lambda: last(call("tmbeta", vec(TIMES), vec(SMALL), vec(FAR), tv.Int(100))), 1.0),
    ("tmskew", lambda: last(call("tmskew", vec(TIMES), vec(FAR), tv.Int(100))), pd.Series(SMALL).skew()),
    ("tmkurtosis", lambda: last(call("tmkurtosis", vec(TIMES), vec(FAR), tv.Int(100))), pd.Series(SMALL).kurt()),
    ("rowCorr", lambda: call("rowCorr", mat(FAR[None, :]), mat(SMALL[None, :]))[0], 1.0),
    ("rowBeta", lambda: call("rowBeta", mat(FAR[None, :]), mat(SMALL[None, :]))[0], 1.0),
    ("rowSkew", lambda: call("rowSkew", mat(FAR[None, :]))[0], pd.Series(SMALL).skew()),
    ("rowKurtosis", lambda: call("rowKurtosis", mat(FAR[None, :]))[0], pd.Series(SMALL).kurt()),
    ("skew", lambda: tv._skew(vec(FAR)).to_python(), pd.Series(SMALL).skew()),
    ("kurtosis", lambda: tv._kurtosis(vec(FAR)).to_python(), pd.Series(SMALL).kurt()),
    ("mcorr", lambda: last(call("mcorr", vec(FAR), vec(SMALL), tv.Int(6))), 1.0),
]


@pytest.mark.parametrize("name,got,want", FAR_FROM_ZERO, ids=[c[0] for c in FAR_FROM_ZERO])
def test_a_spread_far_from_zero_is_a_spread(name, got, want):
    assert got() == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("name,args", [
    ("cumcorr", lambda v: (vec(v), vec(SMALL))),
    ("tmskew", lambda v: (vec(TIMES), vec(v), tv.Int(100))),
    ("tmcorr", lambda v: (vec(TIMES), vec(v), vec(SMALL), tv.Int(100))),
])
def test_a_constant_far_from_zero_still_has_no_spread(name, args):
    assert np.isnan(call(name, *args(np.full(len(SMALL), 1.7e12)))[-1])


# ---- skew and kurtosis over the whole range of doubles ---------------------------------

VALUES = np.array([1.0, 2.0, 4.0, 3.0, 7.0, 1.0, 9.0])
T7 = np.arange(len(VALUES), dtype=np.int64)
SCALES = [1e-300, 1e-160, 1e-100, 1e100, 1e160, 1e300]

FORMS = [
    ("skew", lambda v: tv._skew(vec(v)).to_python(), pd.Series(VALUES).skew()),
    ("kurtosis", lambda v: tv._kurtosis(vec(v)).to_python(), pd.Series(VALUES).kurt()),
    ("mskew", lambda v: last(call("mskew", vec(v), tv.Int(7))), pd.Series(VALUES).skew()),
    ("mkurtosis", lambda v: last(call("mkurtosis", vec(v), tv.Int(7))), pd.Series(VALUES).kurt()),
    ("tmskew", lambda v: last(call("tmskew", vec(T7), vec(v), tv.Int(100))), pd.Series(VALUES).skew()),
    ("tmkurtosis", lambda v: last(call("tmkurtosis", vec(T7), vec(v), tv.Int(100))), pd.Series(VALUES).kurt()),
    ("rowSkew", lambda v: call("rowSkew", mat(v[None, :]))[0], pd.Series(VALUES).skew()),
    ("rowKurtosis", lambda v: call("rowKurtosis", mat(v[None, :]))[0], pd.Series(VALUES).kurt()),
    ("mcorr", lambda v: last(call("mcorr", vec(v), vec(VALUES ** 2 * v[0]), tv.Int(7))),
     np.corrcoef(VALUES, VALUES ** 2)[0, 1]),
]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("name,got,want", FORMS, ids=[f[0] for f in FORMS])
def test_skew_and_kurtosis_are_scale_free(name, got, want, scale):
    assert got(VALUES * scale) == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("name", ["msum", "mavg"])
def test_a_total_that_overflows_in_one_window_leaves_the_later_windows_right(name):
    # 1e308 + 1e308 overflows: that window's sum is the null (its mean,
    # 1e308, is finite and given), the later ones hold only small values and
    # are exact again.
    x = np.array([1.0, 2.0, 1e308, 1e308, 1.0, 2.0, 3.0, 4.0, 5.0])
    got = call(name, vec(x), tv.Int(2))
    ref = {"msum": np.sum, "mavg": np.mean}[name]
    if name == "msum":
        assert np.isnan(got[3])
    else:
        assert got[3] == 1e308
    np.testing.assert_allclose(got[5:], [ref(x[i - 1:i + 1]) for i in range(5, len(x))], rtol=1e-12)


# ---- running sums after repeated spikes, against an exact two-pass computation -----------
#
# Series with spikes of +-1e10 and +-1e14 again and again, some side by side,
# and one far from zero: each window of each moving function (and of its
# time-based form over times 0, 1, 2, ... with a window of W, the same
# windows) against the window's statistic computed exactly in rationals.
# Skew, kurtosis and the pair statistics are compared at the scale of the
# terms that cancel in them (the absolute cubes of a skew, ...), where a
# rounding of the inputs shows.

def repeated_spikes():
    x, y, w = base(4)
    for k, at in enumerate(range(30, N - 30, 23)):
        v = [1e10, -1e14, 1e14, -1e10][k % 4]
        x[at], y[at] = v, 1 - v / 3
        if k % 3 == 0:
            x[at + 1], y[at + 1] = -v * 1e-4, v
    return x, y, w


def consecutive_spikes():
    x, y, w = base(5)
    x[50:60] = [1e14, -1e10, 1e14, 1e10, -1e14, 1e14, -1e10, 1e10, 1e14, -1e14]
    y[50:60] = x[50:60][::-1]
    x[200:203] = [1e14, -1e10, 1e14]
    return x, y, w


def spikes_far_from_zero():
    x, y, w = base(6)
    x, y = 1e12 + x, 1e12 + y
    x[100], x[250] = 1e14, -1e14
    return x, y, w


SPIKES = {"repeated": repeated_spikes, "consecutive": consecutive_spikes, "far from zero": spikes_far_from_zero}


def exact_window(x, y, w):
    """name -> (exact value, the scale its rounding is measured at)."""
    from fractions import Fraction as F
    x, y, w = [F(float(v)) for v in x], [F(float(v)) for v in y], [F(float(v)) for v in w]
    n = len(x)
    mx, my = sum(x) / n, sum(y) / n
    dx, dy = [v - mx for v in x], [v - my for v in y]
    c2, c3, c4 = (sum(d ** k for d in dx) for k in (2, 3, 4))
    cxy, cyy = sum(a * b for a, b in zip(dx, dy)), sum(b * b for b in dy)
    m2 = float(c2 / n)
    skew_scale = np.sqrt(n * (n - 1)) / (n - 2) / m2 ** 1.5
    kurt_factor = (n - 1) / ((n - 2) * (n - 3))
    g2 = c4 * n / (c2 * c2) - 3
    co = float(sum(abs(a * b) for a, b in zip(dx, dy)))
    sxy, sxw = sum(a * b for a, b in zip(x, y)), sum(a * b for a, b in zip(x, w))
    return {
        "msum": (float(sum(x)), float(sum(abs(v) for v in x))),
        "mavg": (float(mx), float(sum(abs(v) for v in x) / n)),
        "msum2": (float(sum(v * v for v in x)), 0.0),
        "mvar": (float(c2 / (n - 1)), 0.0),
        "mvarp": (float(c2 / n), 0.0),
        "mstd": (float(c2 / (n - 1)) ** 0.5, 0.0),
        "mstdp": (m2 ** 0.5, 0.0),
        "mskew": (skew_scale * float(c3 / n), skew_scale * float(sum(abs(d) ** 3 for d in dx) / n)),
        "mkurtosis": (kurt_factor * float((n + 1) * g2 + 6), kurt_factor * (n + 1) * (float(c4 * n / (c2 * c2)) + 3)),
        "mcovar": (float(cxy / (n - 1)), co / (n - 1)),
        "mcorr": (float(cxy) / float(c2 * cyy) ** 0.5, co / float(c2 * cyy) ** 0.5),
        "mbeta": (float(cxy / cyy), co / float(cyy)),  # mbeta(x, y): the slope of x on y
        "mwsum": (float(sxy), float(sum(abs(a * b) for a, b in zip(x, y)))),
        "mwavg": (float(sxw / sum(w)), float(sum(abs(a * b) for a, b in zip(x, w)) / sum(w))),
    }


_EXACT = {}


def exact(scenario):
    if scenario not in _EXACT:
        x, y, w = SPIKES[scenario]()
        rows = [exact_window(x[i - W + 1:i + 1], y[i - W + 1:i + 1], w[i - W + 1:i + 1]) for i in range(W - 1, N)]
        _EXACT[scenario] = (x, y, w, rows)
    return _EXACT[scenario]


@pytest.mark.parametrize("form", ["m", "tm"])
@pytest.mark.parametrize("scenario", SPIKES)
@pytest.mark.parametrize("name", ["msum", "mavg", "msum2", "mvar", "mvarp", "mstd", "mstdp", "mskew", "mkurtosis",
                                  "mcovar", "mcorr", "mbeta", "mwsum", "mwavg"])
def test_running_sums_after_repeated_spikes_match_an_exact_two_pass(name, scenario, form):
    x, y, w, rows = exact(scenario)
    columns = [vec(x)] + ([vec(w if name == "mwavg" else y)] if name in TWO else [])
    fn = name if form == "m" else "t" + name
    times = [vec(np.arange(N, dtype=np.int64))] if form == "tm" else []
    got = call(fn, *times, *columns, tv.Int(W))[W - 1:]
    want = np.array([r[name][0] for r in rows])
    scale = np.maximum(np.abs(want), [r[name][1] for r in rows])
    error = np.abs(got - want) / scale
    assert error.max() <= 1e-12, f"{fn} {scenario}: row {W - 1 + error.argmax()} got {got[error.argmax()]!r} " \
                                 f"want {want[error.argmax()]!r}"


@pytest.mark.parametrize("name", ["mskew", "mkurtosis", "mcorr", "mcovar", "mbeta"])
def test_higher_moments_after_a_long_run_of_rows_match_an_exact_two_pass(name):
    """Three million rows of steady data: the rounding of every add and
    subtract since the sums were last computed from the window stays bounded."""
    rows = 3_000_000
    rng = np.random.default_rng(8)
    x = rng.normal(5.0, 1.0, rows)
    y = 0.5 * x + rng.normal(0.0, 1.0, rows)
    got = call(name, vec(x), *([vec(y)] if name in TWO else []), tv.Int(W))[-40:]
    for k, g in enumerate(got):
        end = rows - 40 + k + 1
        want, scale = exact_window(x[end - W:end], y[end - W:end], np.ones(W))[name]
        assert abs(g - want) <= 2e-14 * max(abs(want), scale), f"{name} row {end - 1}: {g!r} != {want!r}"


def test_msum2_after_consecutive_spikes_is_the_window_sum_of_squares():
    got = call("msum2", vec([1e14, -1e10, 0.46, 0.65]), tv.Int(2))
    assert got[-1] == 0.46 * 0.46 + 0.65 * 0.65


# ---- cumulative moments far from zero ---------------------------------------------------

@pytest.mark.parametrize("name,ddof,root", [("cumstd", 1, True), ("cumvar", 1, False), ("cumstdp", 0, True),
                                            ("cumvarp", 0, False), ("cumavg", None, False)])
def test_cumulative_moments_far_from_zero_match_an_exact_computation(name, ddof, root):
    """Every prefix of values 1e12 away from zero against its exact mean or
    variance (running exact sums of the values and their squares)."""
    from fractions import Fraction as F
    x = 1e12 + np.random.default_rng(3).normal(0.0, 1.0, 1000)
    got = call(name, vec(x))
    s1 = s2 = F(0)
    for i, v in enumerate(x):
        v = F(float(v))
        s1 += v
        s2 += v * v
        n = i + 1
        if ddof is None:
            want = float(s1 / n)
        elif n <= ddof:
            assert np.isnan(got[i])
            continue
        else:
            var = (s2 - s1 * s1 / n) / (n - ddof)
            want = float(var) ** 0.5 if root else float(var)
        # A mean within two roundings of the values' magnitude; a spread to 1e-12 of itself.
        close = pytest.approx(want, abs=2 * np.spacing(1e12)) if ddof is None else pytest.approx(want, rel=1e-12)
        assert got[i] == close, f"{name} row {i}"


def test_the_cumstd_reproducer_in_a_script():
    s = tv.Session()
    x = s.exec("setRandomSeed(3); x = 1e12 + randNormal(0.0, 1.0, 1000); x").to_list()
    from fractions import Fraction as F
    v = [F(a) for a in x]
    mean = sum(v) / len(v)
    want = float(sum((a - mean) ** 2 for a in v) / (len(v) - 1)) ** 0.5
    assert s.exec("last(cumstd(x))").to_python() == pytest.approx(want, rel=1e-14)
