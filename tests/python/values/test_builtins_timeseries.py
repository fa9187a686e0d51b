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


def adf_ref(x, maxlag, regression, autolag):
    """The augmented Dickey-Fuller regression by numpy least squares."""
    trend = {"n": 0, "c": 1, "ct": 2}[regression]
    dx = np.diff(x)

    def design(lags, rows):
        i = np.arange(len(dx) - rows, len(dx))
        cols = [x[i]] + [dx[i - k] for k in range(1, lags + 1)]
        cols += [np.ones(rows), np.arange(1.0, rows + 1)][:trend]
        return np.column_stack(cols)

    used, best = maxlag, None
    if autolag is not None:
        rows = len(dx) - maxlag
        y = dx[maxlag:]
        for lag in range(maxlag + 1):
            X = design(lag, rows)
            ssr = np.sum((y - X @ np.linalg.lstsq(X, y, rcond=None)[0]) ** 2)
            llf = -rows / 2 * (np.log(2 * np.pi) + np.log(ssr / rows) + 1)
            k = X.shape[1]
            ic = -2 * llf + (2 * k if autolag == "AIC" else np.log(rows) * k)
            if best is None or ic < best:
                best, used = ic, lag
    rows = len(dx) - used
    X, y = design(used, rows), dx[used:]
    beta, *_ = np.linalg.lstsq(X, y, rcond=None)
    s2 = np.sum((y - X @ beta) ** 2) / (rows - X.shape[1])
    t = beta[0] / np.sqrt(s2 * np.linalg.inv(X.T @ X)[0, 0])
    return t, used, rows, best


ADF_RNG = np.random.default_rng(8)
AR = np.zeros(300)
for _i in range(1, 300):
    AR[_i] = 0.6 * AR[_i - 1] + ADF_RNG.normal()
WALK_SHORT = ADF_RNG.normal(size=120).cumsum() + 0.05 * np.arange(120)


@pytest.mark.parametrize("x,maxlag,regression,autolag", [
    (AR, None, "c", "AIC"), (AR, 4, "ct", "BIC"), (AR, 3, "n", None),
    (WALK_SHORT, None, "ct", "AIC"), (WALK_SHORT, 6, "c", None), (WALK_SHORT, 2, "n", "BIC"),
])
def test_adfuller_as_the_regression(x, maxlag, regression, autolag):
    default = int(np.ceil(12 * (len(x) / 100) ** 0.25))
    ml = default if maxlag is None else maxlag
    args = [x, maxlag if maxlag is not None else tv._global_exec("NULL"), regression,
            autolag if autolag is not None else tv._global_exec("NULL")]
    r = tv._adfuller(*args)
    t, used, rows, best = adf_ref(x, ml, regression, autolag)
    assert r["stat"].to_python() == pytest.approx(t, rel=1e-9)
    assert (r["usedLag"].to_python(), r["nobs"].to_python()) == (used, rows)
    if best is not None:
        assert r["icBest"].to_python() == pytest.approx(best, rel=1e-10)
    p = r["pValue"].to_python()
    assert 0 <= p <= 1
    crit = r["criticalValues"]
    # MacKinnon's critical values sit where his p-value approximation gives 1%, 5% and 10%
    for key, level in (("1%", 0.01), ("5%", 0.05), ("10%", 0.10)):
        c = crit[key].to_python()
        assert (t < c) == (p < level) or abs(t - c) < 0.05


def mackinnon_c(tau):
    """MacKinnon's (1994) p-value approximation, one series, with a constant."""
    st = pytest.importorskip("scipy.stats")
    if tau > 2.74:
        return 1.0
    if tau <= -1.61:
        return st.norm.cdf(2.1659 + 1.4412 * tau + 0.038269 * tau ** 2)
    return st.norm.cdf(1.7339 + 0.93202 * tau - 0.12745 * tau ** 2 - 0.010368 * tau ** 3)


@pytest.mark.parametrize("x,lag", [(AR, 2), (WALK_SHORT, 0), (WALK_SHORT[::-1] ** 2, 1), (-WALK_SHORT, 3)])
def test_adfuller_p_value_and_critical_values(x, lag):
    r = tv._adfuller(x, lag, "c", tv._global_exec("NULL"))
    assert r["pValue"].to_python() == pytest.approx(mackinnon_c(r["stat"].to_python()), rel=1e-10)
    # the critical values tend to MacKinnon's asymptotic ones
    T = r["nobs"].to_python()
    assert r["criticalValues"]["5%"].to_python() == pytest.approx(-2.86154 - 2.8903 / T - 4.234 / T ** 2 - 40.040 / T ** 3)
    big = tv._adfuller(np.random.default_rng(1).normal(size=4000), 0, "ct", tv._global_exec("NULL"))
    assert big["criticalValues"]["1%"].to_python() == pytest.approx(-3.95877, abs=0.005)


@pytest.mark.parametrize("script,message", [
    ('adfuller([1.0, 2.0, 4.0, 3.0, 5.0, 4.0], 5)', "adfuller: maxLag must be less than"),
    ('adfuller(1.0 + 0.0 * til(50), 1, "c", NULL)', "adfuller: the regression is singular"),
    ('adfuller(double(til(50)), 1, "q")', 'adfuller: regression must be "c", "ct" or "n".'),
    ('adfuller(double(til(50)), 1, "c", "HQIC")', 'adfuller: autoLag must be "AIC", "BIC" or NULL.'),
    ("adfuller([1.0, NULL, 3.0, 2.0, 5.0, 1.0, 2.0])", "adfuller: X must not contain null elements."),
])
def test_adfuller_bad_arguments(script, message):
    with pytest.raises(Exception, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        tv._global_exec(script)


@pytest.mark.parametrize("trend,autolag,maxlag", [("c", "AIC", None), ("ct", "BIC", 3), ("c", None, 1)])
def test_coint_as_engle_granger(trend, autolag, maxlag):
    st = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(21)
    y1 = rng.normal(size=200).cumsum()
    y0 = 0.8 * y1 + rng.normal(size=200) + 0.01 * np.arange(200)
    cols = [y1, np.ones(200)] + ([np.arange(1.0, 201)] if trend == "ct" else [])
    X = np.column_stack(cols)
    resid = y0 - X @ np.linalg.lstsq(X, y0, rcond=None)[0]
    ml = int(np.ceil(12 * 2 ** 0.25)) if maxlag is None else maxlag
    t, *_ = adf_ref(resid, ml, "n", autolag)
    null = tv._global_exec("NULL")
    r = tv._coint(y0, y1, trend, maxlag if maxlag is not None else null, autolag if autolag is not None else null)
    assert r["stat"].to_python() == pytest.approx(t, rel=1e-9)
    if trend == "c":
        z = 2.92 + 1.5012 * t + 0.039796 * t ** 2 if t <= -2.62 else \
            2.1945 + 0.64695 * t - 0.29198 * t ** 2 - 0.042377 * t ** 3
        assert r["pValue"].to_python() == pytest.approx(st.norm.cdf(z), rel=1e-10, abs=1e-300)
        assert r["criticalValues"]["5%"].to_python() == pytest.approx(-3.33613 - 6.1101 / 199 - 6.823 / 199 ** 2)
    # cointegrated by construction: with few lags the residuals' unit root is plainly rejected
    assert tv._coint(y0, y1, trend, 1, null)["pValue"].to_python() < 0.001


def test_coint_perfect_fit_and_errors():
    x = np.random.default_rng(2).normal(size=50).cumsum()
    r = tv._coint(2 * x + 1, x)
    assert r["stat"].to_python() is None and r["pValue"].to_python() == 0.0
    with pytest.raises(Exception, match="^coint: Y0 and Y1 must have the same length."):
        tv._coint(x, x[:-1])
    with pytest.raises(Exception, match='^coint: trend must be "c" or "ct".'):
        tv._coint(x, x, "n")


def esd_ref(x, max_anoms, alpha, hybrid=False):
    """Rosner's generalized ESD test, two-sided."""
    st = pytest.importorskip("scipy.stats")
    idx = np.flatnonzero(~np.isnan(x))
    vals = x[idx]
    n = len(vals)
    r = int(np.floor(max_anoms * n)) if max_anoms < 1 else int(max_anoms)
    alive = np.ones(n, bool)
    order, found = [], 0
    for i in range(1, r + 1):
        rest = vals[alive]
        if hybrid:
            c = np.median(rest)
            s = 1.4826 * np.median(np.abs(rest - c))
        else:
            c, s = rest.mean(), rest.std(ddof=1)
        dev = np.where(alive, np.abs(vals - c), -1)
        j = int(np.argmax(dev))
        t = st.t.ppf(1 - alpha / (2 * (n - i + 1)), n - i - 1)
        lam = (n - i) * t / np.sqrt((n - i - 1 + t * t) * (n - i + 1))
        if dev[j] / s > lam:
            found = i
        alive[j] = False
        order.append(idx[j])
    return sorted(order[:found])


ESD_X = np.random.default_rng(4).normal(10, 1, 300)
ESD_X[[3, 77, 150, 151, 298]] = [17.0, 3.5, 14.2, 4.9, 16.0]
ESD_HOLES = ESD_X.copy()
ESD_HOLES[[0, 100]] = np.nan


@pytest.mark.parametrize("x,hybrid,max_anoms,alpha", [
    (ESD_X, False, 0.1, 0.05), (ESD_X, True, 0.1, 0.05), (ESD_X, False, 3, 0.05),
    (ESD_HOLES, False, 0.05, 0.01), (ESD_X[:40], True, 10, 0.1),
])
def test_esd_as_rosner(x, hybrid, max_anoms, alpha):
    got = tv._esd(x, hybrid, max_anoms, alpha).to_numpy().tolist()
    assert got == esd_ref(x, max_anoms, alpha, hybrid)
    if x is ESD_X and max_anoms == 0.1:
        assert set([3, 77, 150, 151, 298]) <= set(got)


def test_esd_degenerate_inputs():
    for x in ([], [1.0], [np.nan, 2.0], [5.0] * 50):
        assert len(tv._esd(np.array(x, dtype=float)).to_numpy()) == 0
    with pytest.raises(Exception, match="^esd: alpha must be between 0 and 1."):
        tv._global_exec("esd([1.0, 2.0, 3.0], false, 0.1, 2.0)")


def var_ref(y, p, trend):
    n, k = y.shape
    cols = ([np.ones(n - p)] if trend == "c" else []) + [y[p - lag:n - lag, j] for lag in range(1, p + 1) for j in range(k)]
    Z = np.column_stack(cols)
    B, *_ = np.linalg.lstsq(Z, y[p:], rcond=None)
    resid = y[p:] - Z @ B
    return B, resid.T @ resid / (n - p - Z.shape[1])


@pytest.mark.parametrize("p,trend,k", [(1, "c", 2), (3, "c", 3), (2, "n", 2)])
def test_vector_ar_as_least_squares(p, trend, k):
    rng = np.random.default_rng(p * 10 + k)
    y = np.zeros((400, k))
    A = 0.4 * np.eye(k) + 0.1
    for t in range(1, 400):
        y[t] = A @ y[t - 1] + rng.normal(size=k)
    B, sigma = var_ref(y, p, trend)
    r = tv._vectorAR(y, p, trend)
    ct = 1 if trend == "c" else 0
    np.testing.assert_allclose(r["coefficients"].to_numpy(), B[ct:].T, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(r["sigma"].to_numpy(), sigma, rtol=1e-9)
    assert r["nobs"].to_python() == 400 - p
    if ct:
        np.testing.assert_allclose(r["intercept"].to_numpy(), B[0], rtol=1e-9, atol=1e-12)
    # a table's numeric columns are the series
    import pandas as pd
    t = tv._vectorAR(tv.Table.from_pandas(pd.DataFrame(y, columns=[f"s{j}" for j in range(k)])), p, trend)
    np.testing.assert_allclose(t["sigma"].to_numpy(), sigma, rtol=1e-9)


@pytest.mark.parametrize("script,message", [
    ("vectorAR(matrix([1.0, 2.0, 3.0], [2.0, 1.0, 0.0]), 1)", "vectorAR: X has too few rows for 1 lag(s)."),
    ("vectorAR(matrix([1.0, 2.0, 3.0], [2.0, 1.0, 0.0]), 0)", "vectorAR: p must be a positive integer."),
    ('vectorAR(matrix([1.0, 2.0, 3.0], [2.0, 1.0, 0.0]), 1, "ct")', 'vectorAR: trend must be "c" or "n".'),
])
def test_vector_ar_bad_arguments(script, message):
    with pytest.raises(Exception, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        tv._global_exec(script)
