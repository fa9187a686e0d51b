"""Linear regression built-ins against closed forms computed here with numpy
(and scipy for the p-values): ols and wls as statsmodels reports them, ridge
as scikit-learn's closed form, lasso and elastic net checked by the
optimality conditions of scikit-learn's objective; then models, errors and
calls from scripts."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(5)
N = 60
X = RNG.normal(size=(N, 3))
Y = 1.5 + X @ np.array([2.0, -1.0, 0.5]) + RNG.normal(scale=0.7, size=N)
W = RNG.uniform(0.5, 2.0, N)
DF = pd.DataFrame({"y": Y, "a": X[:, 0], "b": X[:, 1], "c": X[:, 2]})


def session(**values):
    s = tv.Session()
    s.variable({k: (tv.Vector.from_numpy(v) if isinstance(v, np.ndarray) and v.ndim == 1 else v)
                for k, v in values.items()})
    return s


def num(r):
    return np.asarray(r.to_numpy() if hasattr(r, "to_numpy") else r.to_python(), dtype=float)


def fit(s, script):
    """A dictionary result with its scalars as Python values."""
    return {k: (v.to_python() if hasattr(v, "to_python") else v) for k, v in s.exec(script).to_dict().items()}


def design(x, intercept):
    x = x.reshape(len(x), -1)
    return np.column_stack([np.ones(len(x)), x]) if intercept else x


@pytest.mark.parametrize("x", [X, X[:, 0], X[:, :2]], ids=["matrix", "vector", "two columns"])
@pytest.mark.parametrize("intercept", [True, False])
def test_ols_coefficients_match_least_squares(x, intercept):
    s = session(y=Y, x=x)
    got = num(s.exec(f"ols(y, x, {str(intercept).lower()})"))
    want = np.linalg.lstsq(design(x, intercept), Y, rcond=None)[0]
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12)


def reference_summary(y, a, w=None, intercept=True):
    """statsmodels' OLS/WLS summary figures written out."""
    st = pytest.importorskip("scipy.stats")
    w = np.ones(len(y)) if w is None else w
    sw = np.sqrt(w)
    aw, yw = a * sw[:, None], y * sw
    beta = np.linalg.lstsq(aw, yw, rcond=None)[0]
    resid = yw - aw @ beta
    n, p = a.shape
    df = n - p
    sigma2 = resid @ resid / df
    se = np.sqrt(np.diag(np.linalg.pinv(aw.T @ aw)) * sigma2)
    t = beta / se
    tss = np.sum(w * (y - np.average(y, weights=w)) ** 2) if intercept else yw @ yw
    r2 = 1 - resid @ resid / tss
    dfm = p - intercept
    f = ((tss - resid @ resid) / dfm) / sigma2
    return dict(beta=beta, se=se, t=t, p=2 * st.t.sf(np.abs(t), df), r2=r2,
                adj=1 - (n - intercept) / df * (1 - r2), rse=np.sqrt(sigma2), f=f, fp=st.f.sf(f, dfm, df))


def check_summary(d, ref):
    coef = d["coefficient"]
    coef = coef.to_pandas() if hasattr(coef, "to_pandas") else coef
    for col, key in [("beta", "beta"), ("stdError", "se"), ("tstat", "t"), ("pvalue", "p")]:
        np.testing.assert_allclose(np.asarray(coef[col], dtype=float), ref[key], rtol=1e-8, atol=1e-300)
    for key, want in [("r2", "r2"), ("adjustedR2", "adj"), ("residualStdError", "rse"), ("fStat", "f"), ("fPValue", "fp")]:
        assert d[key] == pytest.approx(ref[want], rel=1e-8, abs=1e-300), key


@pytest.mark.parametrize("intercept", [True, False])
def test_ols_and_wls_summaries_match_statsmodels_figures(intercept):
    s = session(y=Y, x=X, w=W)
    flag = str(intercept).lower()
    check_summary(fit(s, f"ols(y, x, {flag}, 1)"), reference_summary(Y, design(X, intercept), None, intercept))
    check_summary(fit(s, f"wls(y, x, w, {flag}, 1)"), reference_summary(Y, design(X, intercept), W, intercept))
    wls = num(s.exec(f"wls(y, x, w, {flag})"))
    np.testing.assert_allclose(wls, reference_summary(Y, design(X, intercept), W, intercept)["beta"], rtol=1e-10)


def test_ols_of_a_table_names_its_factors_and_olsex_agrees():
    s = session(t=DF)
    d = fit(s, "ols(exec y from t, select a, b, c from t, true, 1)")
    coef = d["coefficient"].to_pandas()
    assert list(coef["factor"]) == ["intercept", "a", "b", "c"]
    ex = num(s.exec('olsEx(t, "y", ["a", "b", "c"])'))
    np.testing.assert_allclose(ex, coef["beta"].to_numpy(), rtol=1e-12)
    np.testing.assert_allclose(ex, np.linalg.lstsq(design(X, True), Y, rcond=None)[0], rtol=1e-10)


def test_ols_of_collinear_columns_gives_the_minimum_norm_solution():
    x = np.column_stack([X[:, 0], 2 * X[:, 0]])
    got = num(session(y=Y, x=x).exec("ols(y, x)"))
    np.testing.assert_allclose(got, np.linalg.pinv(design(x, True)) @ Y, rtol=1e-8)


def test_residual_is_y_minus_the_fit():
    s = session(y=Y, x=X)
    r = num(s.exec("residual(y, x, ols(y, x))"))
    beta = np.linalg.lstsq(design(X, True), Y, rcond=None)[0]
    np.testing.assert_allclose(r, Y - design(X, True) @ beta, atol=1e-12)
    r0 = num(s.exec("residual(y, x, [1.0, 2.0, 3.0], false)"))
    np.testing.assert_allclose(r0, Y - X @ [1.0, 2.0, 3.0], atol=1e-12)


def ridge_reference(x, y, alpha, intercept=True):
    xm, ym = (x.mean(0), y.mean()) if intercept else (np.zeros(x.shape[1]), 0.0)
    xc, yc = x - xm, y - ym
    w = np.linalg.solve(xc.T @ xc + alpha * np.eye(x.shape[1]), xc.T @ yc)
    return ym - xm @ w, w


@pytest.mark.parametrize("alpha", [0.0, 0.5, 10.0, 1e4])
def test_ridge_matches_the_closed_form(alpha):
    s = session(y=Y, x=X, t=DF)
    b, w = ridge_reference(X, Y, alpha)
    np.testing.assert_allclose(num(s.exec(f"ridgeBasic(y, x, {alpha})")), np.r_[b, w], rtol=1e-9, atol=1e-12)
    _, w0 = ridge_reference(X, Y, alpha, False)
    np.testing.assert_allclose(num(s.exec(f"ridgeBasic(y, x, {alpha}, false)")), w0, rtol=1e-9, atol=1e-12)
    m = fit(s, f'ridge(t, "y", ["a", "b", "c"], {alpha})')
    assert m["modelName"] == "ridge"
    np.testing.assert_allclose(num(m["coefficients"]), w, rtol=1e-9, atol=1e-12)
    pred = num(s.exec(f'predict(ridge(t, "y", ["a", "b", "c"], {alpha}), t)'))
    np.testing.assert_allclose(pred, b + X @ w, rtol=1e-9, atol=1e-12)


def kkt_violation(x, y, b, w, alpha, l1):
    """How far (b, w) is from the optimum of scikit-learn's elastic-net
    objective |y - b - Xw|^2 / (2n) + alpha l1 |w|_1 + alpha (1 - l1) |w|^2 / 2."""
    n = len(y)
    r = y - b - x @ w
    g = x.T @ r / n - alpha * (1 - l1) * w
    nz = w != 0
    bad = np.abs(g[nz] - alpha * l1 * np.sign(w[nz]))
    zero = np.maximum(np.abs(g[~nz]) - alpha * l1, 0)
    return max(bad.max(initial=0), zero.max(initial=0), abs(r.mean()))


@pytest.mark.parametrize("alpha,l1", [(0.05, 1.0), (0.3, 1.0), (0.2, 0.5), (0.5, 0.1), (0.01, 0.9)])
def test_lasso_and_elastic_net_reach_the_optimum(alpha, l1):
    s = session(y=Y, x=X, t=DF)
    if l1 == 1.0:
        coef = num(s.exec(f"lassoBasic(y, x, {alpha}, true, 100000, 1e-12)"))
        b, w = coef[0], coef[1:]
        lasso = fit(s, f'lasso(t, "y", ["a", "b", "c"], {alpha}, true, 100000, 1e-12)')
        np.testing.assert_allclose(num(lasso["coefficients"]), w, rtol=1e-10)
    else:
        m = fit(s, f'elasticNet(t, "y", ["a", "b", "c"], {alpha}, {l1}, true, 100000, 1e-12)')
        b, w = m["intercept"], num(m["coefficients"])
        assert m["modelName"] == "elasticNet" and m["l1Ratio"] == l1
    assert kkt_violation(X, Y, b, w, alpha, l1) < 1e-7


def test_lasso_zeroes_weak_coefficients_and_a_large_alpha_zeroes_all():
    x = RNG.normal(size=(200, 5))
    y = 3 * x[:, 0] - 2 * x[:, 3] + RNG.normal(scale=0.1, size=200)
    s = session(y=y, x=x)
    coef = num(s.exec("lassoBasic(y, x, 0.1)"))
    assert np.all(coef[[2, 3, 5]] == 0) and coef[1] > 2.5 and coef[4] < -1.5
    big = num(s.exec("lassoBasic(y, x, 100.0)"))
    assert np.all(big[1:] == 0) and big[0] == pytest.approx(y.mean())
    # default tolerance: the objective is within scikit-learn's stop of the tight optimum
    tight = num(s.exec("lassoBasic(y, x, 0.1, true, 100000, 1e-14)"))
    np.testing.assert_allclose(coef, tight, atol=1e-3)


@pytest.mark.parametrize("call,message", [
    ("ols(y[0:10], x)", "ols: X must have as many rows as Y"),
    ("ols(y, x, true, 2)", "ols: mode must be 0"),
    ("ols([1.0, NULL, 2.0], [1.0, 2.0, 3.0])", "ols: the Y must not contain null"),
    ("ols(y, [\"a\", \"b\"])", "ols: the X must be"),
    ("wls(y, x, -w)", "wls: the weights must be finite"),
    ("residual(y, x, [1.0, 2.0])", "residual: params must hold one coefficient per column"),
    ("ridgeBasic(y, x, -1.0)", "ridgeBasic: alpha must be"),
    ('olsEx(t, "y", "zz")', 'olsEx: the table has no column "zz"'),
    ('elasticNet(t, "y", "a", 1.0, 1.5)', "elasticNet: l1Ratio must lie"),
    ('lasso(t, "y", "a", 1.0, true, 0)', "lasso: maxIter must be positive"),
])
def test_errors_name_the_function(call, message):
    s = session(y=Y, x=X, w=W, t=DF)
    with pytest.raises(Exception, match=message):
        s.exec(call)


def test_small_and_degenerate_fits():
    s = tv.Session()
    # as many rows as parameters: exact fit, no residual degrees of freedom
    d = fit(s, "ols([1.0, 3.0], [0.0, 1.0], true, 1)")
    np.testing.assert_allclose(d["coefficient"].to_pandas()["beta"], [1.0, 2.0], atol=1e-12)
    assert d["residualStdError"] is None and d["fStat"] is None
    np.testing.assert_allclose(num(s.exec("ols([2.0, 4.0, 6.0], [1, 2, 3], false)")), [2.0], atol=1e-12)
    # a constant y: R² has no meaning
    assert fit(s, "ols([1.0, 1.0, 1.0, 1.0], [1.0, 2.0, 3.0, 5.0], true, 1)")["r2"] is None
    np.testing.assert_allclose(num(s.exec("lassoBasic([1.0, 1.0, 1.0], [1.0, 2.0, 3.0])")), [1.0, 0.0])


def cd_reference(x, y, alpha, l1):
    """scikit-learn's elastic-net objective minimised by plain coordinate descent."""
    xm, ym = x.mean(0), y.mean()
    xc, yc = x - xm, y - ym
    n = len(y)
    w = np.zeros(x.shape[1])
    for _ in range(5000):
        old = w.copy()
        for j in range(len(w)):
            r = yc - xc @ w + xc[:, j] * w[j]
            rho = xc[:, j] @ r
            w[j] = np.sign(rho) * max(abs(rho) - alpha * l1 * n, 0) / (xc[:, j] @ xc[:, j] + alpha * (1 - l1) * n)
        if np.abs(w - old).max() < 1e-13:
            break
    return ym - xm @ w, w


@pytest.mark.parametrize("l1", [1.0, 0.5])
def test_cross_validation_picks_the_alpha_of_least_held_out_error(l1):
    n_alphas, folds = 8, 3
    xc = X - X.mean(0)
    top = np.abs(xc.T @ (Y - Y.mean())).max() / (N * l1)
    alphas = top * np.logspace(0, -3, n_alphas)
    mse = np.zeros(n_alphas)
    for test in np.array_split(np.arange(N), folds):
        train = np.setdiff1d(np.arange(N), test)
        for i, a in enumerate(alphas):
            b, w = cd_reference(X[train], Y[train], a, l1)
            mse[i] += np.mean((Y[test] - b - X[test] @ w) ** 2) / folds
    s = session(t=DF)
    call = (f'lassoCV(t, "y", ["a", "b", "c"], {n_alphas}, {folds}, true, 100000, 1e-12)' if l1 == 1.0 else
            f'elasticNetCV(t, "y", ["a", "b", "c"], {l1}, {n_alphas}, {folds}, true, 100000, 1e-12)')
    m = fit(s, call)
    np.testing.assert_allclose(num(m["alphas"]), alphas, rtol=1e-12)
    np.testing.assert_allclose(num(m["mseMean"]), mse, rtol=1e-7)
    assert m["alpha"] == pytest.approx(alphas[np.argmin(mse)])
    b, w = cd_reference(X, Y, m["alpha"], l1)
    np.testing.assert_allclose(np.r_[m["intercept"], num(m["coefficients"])], np.r_[b, w], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(num(s.exec(f"predict({call}, t)")), b + X @ w, rtol=1e-7)
    with pytest.raises(Exception, match="lassoCV: cv must lie between 2"):
        s.exec('lassoCV(t, "y", "a", 10, 1)')
