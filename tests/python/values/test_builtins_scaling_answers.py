"""Answers of the built-ins whose work grows with their input's length alone
(kendall, glm, residual, mmed, mprod, splrep, esd) against references
computed here (scipy, numpy, pandas, or a direct quadratic form) on inputs
with ties, nulls, equal extremes and the edge sizes, and at lengths past the
short-window and small-problem paths."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

st = pytest.importorskip("scipy.stats")
si = pytest.importorskip("scipy.interpolate")

RNG = np.random.default_rng(104)


def vec(a):
    return tv.Vector.from_numpy(np.asarray(a, dtype=float))


def floats(result):
    return np.array([np.nan if v is None else v for v in result.to_list()], dtype=float)


# ---- kendall -----------------------------------------------------------------------------

def kendall_inputs():
    n = 3000
    a = RNG.normal(size=n)
    rows = {
        "three pairs": (np.array([1.0, 2.0, 3.0]), np.array([3.0, 1.0, 2.0])),
        "no ties": (a, a + RNG.normal(size=n)),
        "ties in both": (np.round(a * 2), np.round(a + RNG.normal(size=n))),
        "ties of whole pairs": (np.repeat(np.round(a[:300]), 10), np.repeat(np.round(a[300:600]), 10)),
        "x constant in runs": (np.repeat(np.arange(30.0), 100), RNG.integers(0, 5, n).astype(float)),
        "reversed": (np.arange(500.0), -np.arange(500.0) ** 3),
    }
    x, y = np.round(a * 3), np.round(a * 3 + RNG.normal(size=n))
    x[RNG.random(n) < 0.1] = np.nan
    y[RNG.random(n) < 0.1] = np.nan
    rows["nulls left out"] = (x, y)
    return rows


KENDALL = kendall_inputs()


@pytest.mark.parametrize("case", list(KENDALL))
def test_kendall_agrees_with_scipy(case):
    x, y = KENDALL[case]
    got = tv._kendall(vec(x), vec(y))
    keep = ~(np.isnan(x) | np.isnan(y))
    want = st.kendalltau(x[keep], y[keep], method="asymptotic")
    assert got["stat"].to_python() == pytest.approx(want.statistic, rel=1e-12, abs=1e-15)
    assert got["pValue"].to_python() == pytest.approx(want.pvalue, rel=1e-9, abs=1e-300)


def test_kendall_counts_exactly_at_length():
    # 2e5 pairs: counts past what a per-pair loop does in a test's time; a
    # permutation's statistic is 1 - 4 inversions / (n (n - 1)).
    n = 200_000
    y = np.arange(n, dtype=float)
    y[::2], y[1::2] = y[1::2].copy(), y[::2].copy()  # n / 2 inversions
    got = tv._kendall(vec(np.arange(n)), vec(y))["stat"].to_python()
    assert got == pytest.approx(1 - 4 * (n / 2) / (n * (n - 1)), rel=1e-15)


# ---- glm ---------------------------------------------------------------------------------

def irls(a, y, family, iters=100):
    """statsmodels' IRLS on numpy, with its start and deviance stop."""
    mu = {"gaussian": y, "binomial": (y + 0.5) / 2, "poisson": (y + y.mean()) / 2}[family].astype(float)
    link = {"gaussian": lambda m: m, "binomial": lambda m: np.log(m / (1 - m)), "poisson": np.log}[family]
    inv = {"gaussian": lambda e: e, "binomial": lambda e: 1 / (1 + np.exp(-e)), "poisson": np.exp}[family]
    var = {"gaussian": np.ones_like, "binomial": lambda m: m * (1 - m), "poisson": lambda m: m}[family]

    def deviance(m):
        if family == "gaussian":
            return np.sum((y - m) ** 2)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.where(y > 0, y * np.log(y / m), 0.0)
            if family == "poisson":
                return 2 * np.sum(t - (y - m))
            return 2 * np.sum(t + np.where(y < 1, (1 - y) * np.log((1 - y) / (1 - m)), 0.0))

    eta, dev = link(mu), deviance(mu)
    for _ in range(iters):
        w = var(mu)
        z = eta + (y - mu) / w
        sw = np.sqrt(w)
        beta = np.linalg.lstsq(sw[:, None] * a, sw * z, rcond=None)[0]
        eta = a @ beta
        mu = inv(eta)
        new = deviance(mu)
        done, dev = abs(new - dev) <= 1e-8, new
        if done:
            break
    w = var(mu)
    if len(y) <= a.shape[1]:
        return beta, None, dev
    scale = dev / (len(y) - a.shape[1]) if family == "gaussian" else 1.0
    pinv = np.linalg.pinv(np.sqrt(w)[:, None] * a)
    return beta, np.sqrt(np.diag(pinv @ pinv.T) * scale), dev


def glm_table(n):
    x = RNG.normal(size=(n, 2))
    eta = 0.3 + x @ np.array([0.6, -0.4])
    return pd.DataFrame({
        "a": x[:, 0], "b": x[:, 1],
        "yg": 1.0 + x @ np.array([0.5, 2.0]) + RNG.normal(size=n),
        "yb": (RNG.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),
        "yp": RNG.poisson(np.exp(eta)).astype(float),
        "twice": 2 * x[:, 0],  # a column the design holds already
    })


GLM_SMALL, GLM_LARGE = glm_table(40), glm_table(30_000)


@pytest.mark.parametrize("family,col", [("gaussian", "yg"), ("binomial", "yb"), ("poisson", "yp")])
@pytest.mark.parametrize("df,xs", [(GLM_SMALL, ["a", "b"]), (GLM_LARGE, ["a", "b"]), (GLM_SMALL, ["a", "b", "twice"]),
                                   (GLM_SMALL.iloc[:2], ["a", "b"])],
                         ids=["40 rows", "30000 rows", "rank deficient", "fewer rows than columns"])
def test_glm_agrees_with_irls_on_numpy(df, xs, family, col):
    a = np.column_stack([np.ones(len(df))] + [df[c].to_numpy() for c in xs])
    y = df[col].to_numpy()
    if family == "binomial" and len(df) == 2:
        y = np.array([0.25, 0.75])  # two rows: a fit with a finite optimum
        df = df.assign(yb=y)
    beta, se, dev = irls(a, y, family)
    s = tv.Session()
    s.variable({"t": df})
    m = {k: v for k, v in s.exec(f'glm(t, "{col}", {xs!r}, "{family}")'.replace("'", '"')).to_dict().items()}
    got = np.r_[m["intercept"].to_python(), floats(m["coefficients"])]
    np.testing.assert_allclose(got, beta, rtol=1e-7, atol=1e-9)
    assert m["deviance"].to_python() == pytest.approx(dev, rel=1e-9, abs=1e-12)
    if se is not None:
        np.testing.assert_allclose(floats(m["stdError"]), se, rtol=1e-6)


# ---- residual ----------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 7, 70_000])
def test_residual_agrees_with_numpy(n):
    x = RNG.normal(size=(n, 3))
    y = RNG.normal(size=n)
    b = np.array([0.5, -1.0, 2.0, 0.25])
    s = tv.Session()
    s.variable({"y": vec(y), "v": vec(x[:, 0]), "t": pd.DataFrame(x, columns=["p", "q", "r"])})
    iy = np.round(y * 100).astype(np.int32)
    s.variable({"iy": tv.Vector.from_numpy(iy)})
    s.exec("m = matrix(t[`p], t[`q], t[`r])")
    s.variable({"b": vec(b), "b2": vec(b[:2]), "b3": vec(b[1:])})
    want = y - (b[0] + x @ b[1:])
    np.testing.assert_allclose(floats(s.exec("residual(y, t, b)")), want, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(floats(s.exec("residual(y, m, b)")), want, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(floats(s.exec("residual(y, m, b3, false)")), y - x @ b[1:], rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(floats(s.exec("residual(y, v, b2)")), y - b[0] - b[1] * x[:, 0], rtol=1e-13,
                               atol=1e-13)
    np.testing.assert_allclose(floats(s.exec("residual(iy, v, b2)")), iy - b[0] - b[1] * x[:, 0], rtol=1e-13,
                               atol=1e-13)


@pytest.mark.parametrize("script,message", [
    ("residual([1.0, 2.0], [1.0, 2.0], [1.0])", "params must hold one coefficient per column of X plus the intercept"),
    ("residual([1.0, 2.0], [1.0, 2.0], [1.0, 2.0], false)", "params must hold one coefficient per column of X."),
    ("residual([1.0, 2.0], [1.0, 2.0, 3.0], [1.0, 2.0])", "X must have as many rows as Y"),
    ("residual([1.0, NULL], [1.0, 2.0], [1.0, 2.0])", "must not contain null"),
])
def test_residual_errors(script, message):
    with pytest.raises(RuntimeError, match=message):
        tv._global_exec(script)


# ---- mmed and mprod ----------------------------------------------------------------------

N_MOVING = 5000
XM = np.round(RNG.normal(0, 3, N_MOVING), 1)  # rounded: equal values in the windows
XM[RNG.random(N_MOVING) < 0.1] = np.nan
XM[1000:1300] = np.nan  # a run of nulls longer than some windows
XP = np.where(RNG.random(N_MOVING) < 0.3, np.nan, RNG.choice([0.5, -0.5, 2.0, -2.0, 1.0, 1.25], N_MOVING))
XP[2000] = XP[2500] = 0.0  # a zero leaves the windows that held it
XP[3000] = -0.0


@pytest.mark.parametrize("w,mp", [(1, None), (2, None), (64, None), (65, None), (300, None), (300, 5), (2000, 1),
                                  (N_MOVING + 7, None), (N_MOVING + 7, 3)])
def test_mmed_agrees_with_pandas(w, mp):
    args = (tv.Int(w),) if mp is None else (tv.Int(w), tv.Int(mp))
    got = floats(tv._mmed(vec(XM), *args))
    want = pd.Series(XM).rolling(w, min_periods=mp or 1).median().to_numpy(copy=True)
    if mp is None:
        want[: w - 1] = np.nan
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("w", [2, 65, 300])
def test_mmed_of_large_integers_is_exact(w):
    big = 2 ** 60 + RNG.integers(0, 1000, 1200)
    s = tv.Session()
    s.variable({"x": tv.Vector.from_numpy(big.astype(np.int64))})
    s.exec("x[5] = NULL; x[700:720] = NULL")
    got = floats(s.exec(f"mmed(x, {w}, 1)"))
    vals = [None if i == 5 or 700 <= i < 720 else int(v) for i, v in enumerate(big)]
    for i in range(len(vals)):
        window = sorted(v for v in vals[max(0, i - w + 1): i + 1] if v is not None)
        if not window:
            assert np.isnan(got[i])
            continue
        h = len(window) // 2
        assert got[i] == (float(window[h]) if len(window) % 2 else (window[h - 1] + window[h]) / 2)


@pytest.mark.parametrize("w,mp", [(1, None), (3, None), (64, None), (300, None), (300, 2), (N_MOVING + 7, 1)])
def test_mprod_agrees_with_the_direct_product(w, mp):
    args = (tv.Int(w),) if mp is None else (tv.Int(w), tv.Int(mp))
    got = floats(tv._mprod(vec(XP), *args))
    want = np.full(N_MOVING, np.nan)
    present = np.cumsum(~np.isnan(XP))
    for i in range(N_MOVING):
        lo = max(0, i - w + 1)
        count = present[i] - (present[lo - 1] if lo else 0)
        if count and (count >= mp if mp else i >= w - 1):
            want[i] = np.prod(np.nan_to_num(XP[lo: i + 1], nan=1.0))
    np.testing.assert_allclose(got, want, rtol=1e-13, equal_nan=True)
    assert ((got == 0) == (want == 0)).all() and (np.signbit(got) == np.signbit(want))[~np.isnan(want)].all()


# ---- splrep ------------------------------------------------------------------------------

@pytest.mark.parametrize("k", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("n", [6, 7, 50, 5000])
def test_splrep_agrees_with_scipy(n, k):
    x = np.cumsum(RNG.uniform(0.1, 1.0, n))  # uneven spacing
    y = np.sin(x) + RNG.normal(0, 0.1, n)
    t, c, kk = si.splrep(x, y, k=k, s=0)
    got = tv._splrep(vec(x), vec(y), tv.Int(k))
    np.testing.assert_array_equal(floats(got[0]), t)
    np.testing.assert_allclose(floats(got[1]), c, rtol=1e-9, atol=1e-9 * np.abs(c).max())
    assert got[2].to_python() == k
    at = np.linspace(x[0], x[-1], 101)
    np.testing.assert_allclose(floats(tv._splev(vec(at), got)), si.splev(at, (t, c, k)), rtol=1e-9, atol=1e-9)


def test_cubic_interpolation_agrees_with_scipy():
    x = np.cumsum(RNG.uniform(0.1, 1.0, 3000))
    y = np.cos(x)
    at = np.linspace(x[0], x[-1], 777)
    got = floats(tv._interpolate(vec(x), vec(y), vec(at), tv.String("cubic")))
    np.testing.assert_allclose(got, si.interp1d(x, y, kind="cubic")(at), rtol=1e-9, atol=1e-12)


# ---- esd ---------------------------------------------------------------------------------

def esd_reference(x, hybrid, max_anomalies, alpha=0.05):
    """The test step by step over the values left, as defined: each step
    takes out the value farthest from the centre (the first in X of two as
    far)."""
    pos = [i for i, v in enumerate(x) if not np.isnan(v)]
    vals = [x[i] for i in pos]
    n = len(vals)
    r = int(np.floor(max_anomalies * n)) if max_anomalies < 1 else int(min(max_anomalies, n))
    r = min(r, n - 2 if n >= 3 else 0)
    gone, removed, found = [False] * n, [], 0
    for i in range(1, r + 1):
        rest = np.array([v for v, g in zip(vals, gone) if not g])
        if hybrid:
            center = np.median(rest)
            scale = 1.4826 * np.median(np.abs(rest - center))
        else:
            center = rest.mean()
            scale = rest.std(ddof=1)
        if not scale > 0:
            break
        dev = [abs(v - center) if not g else -1 for v, g in zip(vals, gone)]
        worst = int(np.argmax(dev))
        t = st.t.ppf(1 - alpha / (2 * (n - i + 1)), n - i - 1)
        lam = (n - i) * t / np.sqrt((n - i - 1 + t * t) * (n - i + 1))
        gone[worst] = True
        removed.append(pos[worst])
        if dev[worst] / scale > lam:
            found = i
    return sorted(removed[:found])


def esd_inputs():
    n = 400
    rows = {
        "three values": np.array([1.0, 2.0, 30.0]),
        "normal with outliers": np.r_[RNG.normal(size=n), [9.0, -12.0, 40.0, 40.0]],
        "equal extremes": np.r_[np.zeros(50), [5.0, -5.0, 5.0, -5.0], RNG.normal(0, 0.1, 30)],
        "ties and runs": np.round(RNG.normal(size=n) * 2),
        "heavy tails": RNG.standard_cauchy(n),
        "one huge value": np.r_[RNG.normal(size=n), [1e12]],
        "spread over decades": np.exp(RNG.uniform(0, 25, n)),
    }
    x = RNG.normal(size=n)
    x[RNG.random(n) < 0.1] = np.nan
    x[7] = 25.0
    rows["nulls left out"] = x
    return rows


ESD = esd_inputs()


@pytest.mark.parametrize("max_anomalies", [0.1, 0.45, 3.0])
@pytest.mark.parametrize("hybrid", [False, True])
@pytest.mark.parametrize("case", list(ESD))
def test_esd_agrees_with_the_stepwise_test(case, hybrid, max_anomalies):
    x = ESD[case]
    got = tv._esd(vec(x), tv.Bool(hybrid), tv.Double(max_anomalies)).to_list()
    assert got == esd_reference(x, hybrid, max_anomalies)
