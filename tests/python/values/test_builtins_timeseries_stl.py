"""loess against locally weighted regressions over the k nearest points
computed here (Cleveland's definition), stl through the decompositions its
meaning fixes (a linear trend plus a zero-mean cycle is recovered exactly;
robust weights drop an outlier), seasonalEsd as esd over the residual of
the robust periodic stl, varma against the Hannan-Rissanen regressions
computed here."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def num(r):
    return np.asarray(r.to_numpy() if hasattr(r, "to_numpy") else r.to_python(), dtype=float)


def run(script, **values):
    s = tv.Session()
    s.variable({k: tv.Vector.from_numpy(v) if isinstance(v, np.ndarray) and v.ndim == 1 else v
                for k, v in values.items()})
    return s.exec(script)


# ---- loess ---------------------------------------------------------------

def lowess_ref(x, y, frac, it):
    n = len(x)
    k = min(max(int(frac * n + 1e-10), 2), n)
    rw = np.ones(n)
    for step in range(it + 1):
        fit = np.empty(n)
        for i in range(n):
            d = np.abs(x - x[i])
            near = np.argsort(d, kind="stable")[:k]
            radius = d[near].max()
            w = np.zeros(n)
            w[near] = np.clip(1 - (d[near] / radius) ** 3, 0, None) ** 3
            w *= rw
            w /= w.sum()
            mx = w @ x
            sq = max(w @ (x - mx) ** 2, 1e-12)
            fit[i] = np.sum(w * (1 + (x[i] - mx) * (x - mx) / sq) * y)
        if step == it:
            break
        r = np.abs(y - fit)
        med = np.median(r)
        if med <= 1e-7:
            break
        u = np.minimum(r / (6 * med), 1)
        rw = (1 - u ** 2) ** 2
    return fit


@pytest.mark.parametrize("n,frac,it", [(40, 2 / 3, 0), (60, 0.3, 3), (25, 1.0, 1), (50, 0.1, 2)])
def test_loess_as_local_regressions_over_the_nearest_points(n, frac, it):
    rng = np.random.default_rng(n)
    x = rng.permutation(np.linspace(0, 10, n) + rng.uniform(0, 0.01, n))  # distinct, unsorted
    y = np.sin(x) + rng.standard_t(2, n) * 0.3
    got = num(run(f"loess(x, y, {frac}, {it})", x=x, y=y))
    np.testing.assert_allclose(got, lowess_ref(x, y, frac, it), rtol=1e-9, atol=1e-10)


def test_loess_lines_nulls_and_delta():
    x = np.linspace(-3, 5, 81)
    np.testing.assert_allclose(num(run("loess(x, 2.5 * x - 1, 0.2)", x=x)), 2.5 * x - 1, atol=1e-10)
    y = np.cos(x)
    full = num(run("loess(x, y, 0.3, 0)", x=x, y=y))
    # a pair with a null is left out and gives null
    yn = y.copy()
    yn[[5, 40]] = np.nan
    part = num(run("loess(x, y, 0.3, 0)", x=x, y=yn))
    assert np.isnan(part[[5, 40]]).all()
    keep = np.ones(81, bool)
    keep[[5, 40]] = False
    np.testing.assert_allclose(part[keep], num(run("loess(x, y, 0.3, 0)", x=x[keep], y=y[keep])), rtol=1e-12)
    # delta 0.25 over steps of 0.1: every other point is fitted, the ones
    # between interpolated; the last two are both fitted
    near = num(run("loess(x, y, 0.3, 0, 0.25)", x=x, y=y))
    np.testing.assert_allclose(near[0:79:2], full[0:79:2], rtol=1e-12)
    np.testing.assert_allclose(near[1:78:2], (near[0:77:2] + near[2:79:2]) / 2, rtol=1e-9)
    np.testing.assert_allclose(near[79:], full[79:], rtol=1e-12)
    np.testing.assert_array_equal(num(run("loess([1.0], [2.0])")), [2.0])


@pytest.mark.parametrize("script,message", [
    ("loess([1.0, 2.0], [1.0])", "loess: the arguments have different sizes"),
    ("loess([1.0, 2.0], [1.0, 2.0], 0.0)", r"loess: frac must lie in \(0, 1\]"),
    ("loess([1.0, 2.0], [1.0, 2.0], 0.5, -1)", "loess: it must not be negative"),
    ("loess([1.0, 2.0], [1.0, 2.0], 0.5, 1, -0.1)", "loess: delta must be"),
])
def test_loess_errors(script, message):
    with pytest.raises(Exception, match=message):
        run(script)


# ---- stl ---------------------------------------------------------------

PATTERN = np.array([3.0, -1.0, 0.5, -2.5, 1.0, -1.0])  # sums to zero


@pytest.mark.parametrize("n,seasonal,tol", [(60, 7, 1e-9), (97, 11, 1e-9), (48, '"periodic"', 1e-4)])
def test_stl_recovers_a_line_plus_a_zero_mean_cycle(n, seasonal, tol):
    # local linear smoothers reproduce the line and the cycle at once; the
    # subseries means of "periodic" converge on them over the inner passes
    t = np.arange(n, dtype=float)
    x = 10 + 0.3 * t + np.resize(PATTERN, n)
    r = run(f"stl(x, 6, {seasonal})", x=x).to_dict()
    np.testing.assert_allclose(num(r["trend"]), 10 + 0.3 * t, atol=tol)
    np.testing.assert_allclose(num(r["seasonal"]), np.resize(PATTERN, n), atol=tol)
    np.testing.assert_allclose(num(r["residual"]), 0, atol=tol)


def test_stl_parts_add_up_and_robust_weights_drop_an_outlier():
    rng = np.random.default_rng(4)
    n = 120
    t = np.arange(n, dtype=float)
    x = np.sin(t / 15) * 5 + np.resize(PATTERN, n) + rng.normal(scale=0.2, size=n)
    x[50] += 30
    for robust in ("false", "true"):
        r = run(f"stl(x, 6, 7, 15, {robust}, 7)", x=x).to_dict()
        parts = num(r["trend"]) + num(r["seasonal"]) + num(r["residual"])
        np.testing.assert_allclose(parts, x, rtol=1e-13, atol=1e-12)
    w = num(r["weights"])
    assert w[50] == 0 and np.median(w) > 0.8
    assert num(r["residual"])[50] == pytest.approx(30, abs=2)
    assert np.abs(np.delete(num(r["residual"]), 50)).max() < 1.5
    plain = run("stl(x, 6)", x=x).to_dict()
    np.testing.assert_array_equal(num(plain["weights"]), 1.0)


def test_stl_periodic_seasonal_repeats_each_cycle():
    rng = np.random.default_rng(9)
    x = np.cumsum(rng.normal(size=70)) + np.resize(PATTERN, 70) * 3
    s = num(run('stl(x, 7, "periodic")["seasonal"]', x=x))
    for j in range(7):
        assert np.ptp(s[j::7]) < 1e-12


@pytest.mark.parametrize("script,message", [
    ("stl((til(20) + 1.0), 1)", "stl: period must be an integer of at least 2"),
    ("stl((til(11) + 1.0), 6)", "stl: X must hold at least two periods"),
    ("stl((til(20) + 1.0), 4, 6)", "stl: seasonal must be an odd integer of at least 3"),
    ('stl((til(20) + 1.0), 4, "yearly")', "stl: seasonal must be an odd integer of at least 3 or \"periodic\""),
    ("stl((til(20) + 1.0), 4, 7, 3)", "stl: trend must exceed period"),
    ("stl([1.0, NULL, 3.0, 4.0], 2)", "stl: X must not contain null elements"),
])
def test_stl_errors(script, message):
    with pytest.raises(Exception, match=message):
        run(script)


# ---- seasonalEsd ---------------------------------------------------------

def test_seasonal_esd_finds_spikes_hidden_by_the_cycle():
    rng = np.random.default_rng(12)
    n = 24 * 14
    x = 100 + 20 * np.sin(2 * np.pi * np.arange(n) / 24) + rng.normal(scale=1.0, size=n)
    spikes = [30, 150, 299]
    x[spikes] += [9.0, -10.0, 12.0]  # inside the cycle's range: plain esd misses them
    got = num(run("seasonalEsd(x, 24)", x=x))
    np.testing.assert_array_equal(got, spikes)
    assert len(num(run("esd(x, true)", x=x))) == 0
    # esd over X - seasonal(robust periodic stl) - median(X)
    same = num(run('esd(x - stl(x, 24, "periodic", NULL, true)["seasonal"] - med(x), false, 0.05, 0.01)', x=x))
    np.testing.assert_array_equal(num(run("seasonalEsd(x, 24, false, 0.05, 0.01)", x=x)), same)
    with pytest.raises(Exception, match="seasonalEsd: X must hold at least two periods"):
        run("seasonalEsd(x, 200)", x=x)
    with pytest.raises(Exception, match="seasonalEsd: alpha must be between 0 and 1"):
        run("seasonalEsd(x, 24, true, 0.1, 1.5)", x=x)


# ---- varma ---------------------------------------------------------------

def lagged(src, start, rows, count):
    return [src[start - lag:start - lag + rows, j] for lag in range(1, count + 1) for j in range(src.shape[1])]


def hannan_rissanen(y, p, q, trend):
    n, k = y.shape
    ct = [np.ones] if trend == "c" else []
    m = 0
    if q:
        m = max(int(np.log(n) ** 2), 2 * max(p, q))
        while m > 1 and 2 * (len(ct) + k * m) >= n - m:
            m -= 1
        Z = np.column_stack([f(n - m) for f in ct] + lagged(y, m, n - m, m))
        B = np.linalg.lstsq(Z, y[m:], rcond=None)[0]
        e = y[m:] - Z @ B
    start = max(p, m + q)
    rows = n - start
    cols = [f(rows) for f in ct] + lagged(y, start, rows, p)
    if q:
        cols += lagged(e, start - m, rows, q)
    Z = np.column_stack(cols)
    B = np.linalg.lstsq(Z, y[start:], rcond=None)[0]
    resid = y[start:] - Z @ B
    return B, resid.T @ resid / (rows - Z.shape[1]), m, rows


def simulate(n, A, M, seed):
    rng = np.random.default_rng(seed)
    k = A.shape[0]
    e = rng.normal(size=(n + 100, k))
    y = np.zeros((n + 100, k))
    for t in range(1, n + 100):
        y[t] = 0.5 + A @ y[t - 1] + e[t] + M @ e[t - 1]
    return y[100:]


A1 = np.array([[0.5, 0.1], [-0.2, 0.3]])
M1 = np.array([[0.4, 0.0], [0.2, -0.3]])


@pytest.mark.parametrize("p,q,trend", [(1, 1, "c"), (2, 1, "n"), (0, 2, "c"), (1, 2, "c")])
def test_varma_as_the_hannan_rissanen_regressions(p, q, trend):
    y = simulate(600, A1, M1, p * 10 + q)
    B, sigma, m, rows = hannan_rissanen(y, p, q, trend)
    r = run(f'varma(y, {p}, {q}, "{trend}")', y=y).to_dict()
    ct = 1 if trend == "c" else 0
    np.testing.assert_allclose(num(r["arCoefficients"]).reshape(2, -1), B[ct:ct + 2 * p].T.reshape(2, -1),
                               rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(num(r["maCoefficients"]), B[ct + 2 * p:].T, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(num(r["sigma"]), sigma, rtol=1e-8)
    assert r["initialOrder"].to_python() == m and r["nobs"].to_python() == rows
    if ct:
        np.testing.assert_allclose(num(r["intercept"]), B[0], rtol=1e-8)
    else:
        assert "intercept" not in r


def test_varma_recovers_its_model_and_without_ma_terms_is_vector_ar():
    y = simulate(20000, A1, M1, 1)
    r = run("varma(y, 1, 1)", y=y).to_dict()
    np.testing.assert_allclose(num(r["arCoefficients"]), A1, atol=0.05)
    np.testing.assert_allclose(num(r["maCoefficients"]), M1, atol=0.05)
    np.testing.assert_allclose(num(r["sigma"]), np.eye(2), atol=0.05)
    small = y[:300]
    a = run("varma(y, 2, 0)", y=small).to_dict()
    v = run("vectorAR(y, 2)", y=small).to_dict()
    np.testing.assert_allclose(num(a["arCoefficients"]), num(v["coefficients"]), rtol=1e-12)
    np.testing.assert_allclose(num(a["sigma"]), num(v["sigma"]), rtol=1e-12)
    t = run("varma(y, 1, 1)", y=pd.DataFrame(small, columns=["u", "v"])).to_dict()
    np.testing.assert_allclose(num(t["sigma"]), num(run("varma(y, 1, 1)", y=small).to_dict()["sigma"]), rtol=1e-12)


@pytest.mark.parametrize("script,message", [
    ("varma(matrix(til(40) * 1.0, 40.0 - til(40)), 0, 0)", "varma: p and q must not be negative, and not both zero"),
    ("varma(matrix(til(40) * 1.0, 40.0 - til(40)), -1, 1)", "varma: p and q must not be negative"),
    ("varma(matrix([1.0, 2.0, 3.0], [2.0, 1.0, 0.0]), 1, 1)", "varma: X has too few rows"),
    ('varma(matrix(til(40) * 1.0, 40.0 - til(40)), 1, 1, "ct")', 'varma: trend must be "c" or "n"'),
    ("varma(matrix(til(40) * 1.0, til(40) * 2.0), 1, 0)", "varma: the lagged series and innovations are collinear"),
])
def test_varma_errors(script, message):
    with pytest.raises(Exception, match=message):
        run(script)
