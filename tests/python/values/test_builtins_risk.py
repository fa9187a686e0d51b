"""Value at risk and conditional value at risk (expected shortfall) against
the textbook formulas computed here with numpy and scipy on the same returns:
both are reported as a loss (a positive number); then nulls, degenerate
inputs, the seeded Monte Carlo method, errors, and calls from queries."""
import numpy as np
import pytest

import _tervanecpp as tv

st = pytest.importorskip("scipy.stats")

RNG = np.random.default_rng(11)
R = RNG.normal(0.0005, 0.02, 750)
SKEWED = np.expm1(RNG.normal(0.001, 0.03, 400))


def v(a):
    return tv.Vector.from_numpy(np.asarray(a, dtype=float))


def var_ref(r, method, level):
    z = st.norm.ppf(1 - level)
    if method == "historical":
        return -np.percentile(r, 100 * (1 - level))
    if method == "normal":
        return -(r.mean() + r.std(ddof=1) * z)
    lr = np.log1p(r)
    return -np.expm1(lr.mean() + lr.std(ddof=1) * z)


def cvar_ref(r, method, level):
    z = st.norm.ppf(1 - level)
    if method == "historical":
        q = np.percentile(r, 100 * (1 - level))
        return -r[r <= q].mean()
    if method == "normal":
        return -r.mean() + r.std(ddof=1) * st.norm.pdf(z) / (1 - level)
    lr = np.log1p(r)
    mu, s = lr.mean(), lr.std(ddof=1)
    # E[exp(X) | X below its (1 - level) quantile], X ~ N(mu, s^2)
    return 1 - np.exp(mu + s * s / 2) * st.norm.cdf(z - s) / (1 - level)


@pytest.mark.parametrize("method", ["normal", "logNormal", "historical"])
@pytest.mark.parametrize("level", [0.9, 0.95, 0.99])
@pytest.mark.parametrize("data", [R, SKEWED], ids=["normal", "skewed"])
def test_as_the_reference_formulas(method, level, data):
    got = tv._valueAtRisk(v(data), tv.String(method), tv.Double(level)).to_python()
    assert got == pytest.approx(var_ref(data, method, level), rel=1e-10)
    got = tv._condValueAtRisk(v(data), tv.String(method), tv.Double(level)).to_python()
    assert got == pytest.approx(cvar_ref(data, method, level), rel=1e-10)


def test_default_level_nulls_and_degenerate_inputs():
    with_nulls = np.append(R, [np.nan] * 3)
    assert tv._valueAtRisk(v(with_nulls), tv.String("normal")).to_python() == pytest.approx(var_ref(R, "normal", 0.95))
    assert tv._condValueAtRisk(v(R[:1]), tv.String("historical")).to_python() == pytest.approx(-R[0])
    for fn in (tv._valueAtRisk, tv._condValueAtRisk):
        for data in ([], [np.nan, np.nan]):
            assert fn(v(data), tv.String("historical")).to_python() is None
        assert fn(v([0.01]), tv.String("normal")).to_python() is None
    # integer returns are read as numbers; a CVaR is never below its VaR
    assert tv._valueAtRisk(tv._global_exec("[1, -2, 3, -4, 5]"), tv.String("historical"), tv.Double(0.8)).to_python() == \
        pytest.approx(-np.percentile([1, -2, 3, -4, 5], 20))
    for method in ("normal", "logNormal", "historical", "monteCarlo"):
        assert tv._condValueAtRisk(v(R), tv.String(method)).to_python() >= \
            tv._valueAtRisk(v(R), tv.String(method)).to_python()


def test_monte_carlo_follows_the_session_seed_and_the_normal_law():
    s = tv.Session()
    x = s.exec("x = 0.004 * ((til(500) % 11) - 5.0); x").to_numpy()
    assert x.std() > 0.01
    a = s.exec('setRandomSeed(7); [valueAtRisk(x, "monteCarlo", 0.99), condValueAtRisk(x, "monteCarlo", 0.99)]').to_numpy()
    b = s.exec('setRandomSeed(7); [valueAtRisk(x, "monteCarlo", 0.99), condValueAtRisk(x, "monteCarlo", 0.99)]').to_numpy()
    np.testing.assert_array_equal(a, b)
    # 100000 normal draws: the simulated quantile lies close to the normal one
    assert a[0] == pytest.approx(var_ref(x, "normal", 0.99), rel=0.03)
    assert a[1] == pytest.approx(cvar_ref(x, "normal", 0.99), rel=0.03)


@pytest.mark.parametrize("script,message", [
    ('valueAtRisk([0.1, 0.2], "gaussian")', "valueAtRisk: method must be"),
    ('condValueAtRisk([0.1, 0.2], 1)', "condValueAtRisk: method must be"),
    ('valueAtRisk([0.1, 0.2], "normal", 1.0)', "valueAtRisk: confidenceLevel must be between 0 and 1"),
    ('valueAtRisk(0.1, "normal")', "valueAtRisk: returns must be a numeric vector"),
    ('condValueAtRisk([0.1, -1.5], "logNormal")', "condValueAtRisk: logNormal needs every return above -1"),
])
def test_bad_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv._global_exec(script)


def test_in_queries_by_group():
    s = tv.Session()
    x = s.exec('x = 0.01 * ((til(100) % 9) - 4.0); x').to_numpy()
    r = s.exec('t = table(take(["a", "b"], 100) as sym, x as r); '
               'select valueAtRisk(r, "historical", 0.9) as v, condValueAtRisk(r, "normal") as c from t group by sym'
               ).to_pandas()
    for i, sym in enumerate(["a", "b"]):
        part = x[i::2]
        assert r["v"][i] == pytest.approx(var_ref(part, "historical", 0.9))
        assert r["c"][i] == pytest.approx(cvar_ref(part, "normal", 0.95))


def garch_sim(n, mu, omega, alpha, beta, seed):
    rng = np.random.default_rng(seed)
    y = np.zeros(n)
    s2, e = omega / (1 - alpha - beta), 0.0
    for t in range(n):
        s2 = omega + alpha * e * e + beta * s2
        e = np.sqrt(s2) * rng.normal()
        y[t] = mu + e
    return y


def garch_nll(p, y, backcast):
    mu, omega, alpha, beta = p
    if omega <= 0 or alpha < 0 or beta < 0 or alpha + beta >= 1:
        return 1e10
    e = y - mu
    s2 = np.empty_like(y)
    pe = ps = backcast
    for t in range(len(y)):
        s2[t] = omega + alpha * pe + beta * ps
        pe, ps = e[t] ** 2, s2[t]
    return 0.5 * np.sum(np.log(2 * np.pi) + np.log(s2) + e * e / s2)


@pytest.mark.parametrize("params,seed", [((0.05, 0.05, 0.1, 0.85), 3), ((0.0, 0.2, 0.3, 0.4), 9)])
def test_garch_maximises_the_likelihood(params, seed):
    optimize = pytest.importorskip("scipy.optimize")
    y = garch_sim(800, *params, seed)
    r = y - y.mean()
    w = 0.94 ** np.arange(75)
    backcast = np.sum(r[:75] ** 2 * w / w.sum())
    ref = optimize.minimize(garch_nll, [y.mean(), 0.1 * y.var(), 0.1, 0.8], args=(y, backcast), method="SLSQP",
                            bounds=[(None, None), (1e-8, None), (0, 1), (0, 1)],
                            constraints=[{"type": "ineq", "fun": lambda p: 1 - p[2] - p[3]}],
                            options={"ftol": 1e-12, "maxiter": 1000})
    g = tv._garch(y)
    got = [g[k].to_python() for k in ("mu", "omega", "alpha", "beta")]
    np.testing.assert_allclose(got, ref.x, rtol=2e-3, atol=1e-4)
    assert g["logLikelihood"].to_python() == pytest.approx(-garch_nll(got, y, backcast), rel=1e-12)
    assert g["logLikelihood"].to_python() >= -ref.fun - 1e-6


@pytest.mark.parametrize("script,message", [
    ("garch([1.0, 2.0, 3.0])", "garch: X needs at least 10 values."),
    ("garch(take(1.0, 20))", "garch: X must not be constant."),
    ("garch([1.0, NULL, 3.0, 1.0, 2.0, 3.0, 1.0, 2.0, 3.0, 4.0])", "garch: X must not contain null elements."),
])
def test_garch_bad_arguments(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv._global_exec(script)
