"""Statistical tests against scipy.stats on the same samples: each row a test,
its engine call and scipy's statistic and p-value; then the extra figures
(degrees of freedom, confidence bounds), nulls left out, and errors."""
import numpy as np
import pytest

import _tervanecpp as tv

st = pytest.importorskip("scipy.stats")

RNG = np.random.default_rng(1)
X = RNG.normal(0.3, 1, 40)
Y = RNG.normal(0, 2, 30)
G = np.array(["a", "b", "c"])[RNG.integers(0, 3, 40)]
XR, YR = np.round(X[:30]), np.round(Y)
OBS = np.array([10.0, 20, 30, 40])


def v(a):
    return tv.Vector.from_numpy(np.asarray(a, dtype=float))


# (name, engine call, scipy result as (statistic, p-value))
ROWS = [
    ("tTest one sample", lambda: tv._tTest(v(X)), lambda: st.ttest_1samp(X, 0)),
    ("tTest mu", lambda: tv._tTest(v(X), tv._global_exec("NULL"), tv.Double(0.5)), lambda: st.ttest_1samp(X, 0.5)),
    ("tTest Student", lambda: tv._tTest(v(X), v(Y)), lambda: st.ttest_ind(X, Y)),
    ("tTest Welch", lambda: tv._tTest(v(X), v(Y), tv.Double(0.0), tv.Double(0.95), tv.Bool(False)),
     lambda: st.ttest_ind(X, Y, equal_var=False)),
    ("mannWhitneyUTest", lambda: tv._mannWhitneyUTest(v(X), v(Y)), lambda: st.mannwhitneyu(X, Y, method="asymptotic")),
    ("mannWhitneyUTest ties", lambda: tv._mannWhitneyUTest(v(XR), v(YR)),
     lambda: st.mannwhitneyu(XR, YR, method="asymptotic")),
    ("ksTest", lambda: tv._ksTest(v(X), v(Y)),
     lambda: (st.ks_2samp(X, Y).statistic,
              st.kstwobign.sf(np.sqrt(40 * 30 / 70) * st.ks_2samp(X, Y).statistic))),
    ("spearmanr", lambda: tv._spearmanr(v(X[:30]), v(Y)), lambda: st.spearmanr(X[:30], Y)),
    ("kendall ties", lambda: tv._kendall(v(XR), v(YR)), lambda: st.kendalltau(XR, YR, method="asymptotic")),
    ("anova", lambda: tv._anova(v(X), tv.Vector.from_list(list(G))),
     lambda: st.f_oneway(*[X[G == k] for k in "abc"])),
    ("chiSquareTest uniform", lambda: tv._chiSquareTest(v(OBS)), lambda: st.chisquare(OBS)),
    ("chiSquareTest expected", lambda: tv._chiSquareTest(v(OBS), v([1, 2, 3, 3])),
     lambda: st.chisquare(OBS, np.array([1, 2, 3, 3]) * OBS.sum() / 9)),
    ("chiSquareTest table", lambda: tv._chiSquareTest(tv._global_exec("matrix([10.0, 20.0], [30.0, 25.0], [5.0, 12.0])")),
     lambda: st.chi2_contingency(np.array([[10, 30, 5], [20, 25, 12]]), correction=False)[:2]),
]


@pytest.mark.parametrize("name,ours,ref", ROWS, ids=[r[0] for r in ROWS])
def test_tests_agree_with_scipy(name, ours, ref):
    got = ours()
    expected = ref()
    stat, p = (expected[0], expected[1])
    assert got["stat"].to_python() == pytest.approx(float(stat), rel=1e-10)
    assert got["pValue"].to_python() == pytest.approx(float(p), rel=1e-8)


@pytest.mark.parametrize("n", [3, 4, 5, 6, 11, 12, 50, 2000])
def test_shapiro_as_scipy(n):
    x = np.random.default_rng(n).gamma(2.0, size=n)
    got = tv._shapiroTest(v(x))
    expected = st.shapiro(x)
    # scipy's Fortran works its normal quantiles to about 1e-10.
    assert got["stat"].to_python() == pytest.approx(expected.statistic, rel=1e-8)
    assert got["pValue"].to_python() == pytest.approx(expected.pvalue, rel=1e-6)


def test_extra_figures_and_nulls():
    r = tv._tTest(v(X), v(Y))
    ci = st.ttest_ind(X, Y).confidence_interval(0.95)
    assert r["df"].to_python() == 68
    assert (r["lowerBound"].to_python(), r["upperBound"].to_python()) == pytest.approx((ci.low, ci.high), rel=1e-10)
    f = tv._fTest(v(X), v(Y))
    ratio = X.var(ddof=1) / Y.var(ddof=1)
    p = 2 * min(st.f.cdf(ratio, 39, 29), st.f.sf(ratio, 39, 29))
    assert f["stat"].to_python() == pytest.approx(ratio) and f["pValue"].to_python() == pytest.approx(p)
    z = tv._zTest(v(X), tv._global_exec("NULL"), tv.Double(0.0), tv.Double(1.0))
    zs = X.mean() / (1 / np.sqrt(40))
    assert z["stat"].to_python() == pytest.approx(zs) and z["pValue"].to_python() == pytest.approx(2 * st.norm.sf(abs(zs)))
    with_nulls = tv._tTest(tv.Vector.from_numpy(np.append(X, np.nan)))
    assert with_nulls["stat"].to_python() == pytest.approx(st.ttest_1samp(X, 0).statistic)


@pytest.mark.parametrize("script,message", [
    ("tTest([1.0])", "tTest: X needs at least 2 values"),
    ("shapiroTest([1.0, 1.0, 1.0])", "shapiroTest: X must not be constant"),
    ("anova([1.0, 2.0], [1, 1])", "anova: X needs at least two groups"),
    ("spearmanr([1.0, 2.0], [1.0])", "spearmanr: X and Y must be numeric vectors of one length"),
    ("chiSquareTest([1.0, 2.0], [1.0, 2.0, 3.0])", "chiSquareTest: X and Y must have the same length"),
    ("tTest([1.0, 2.0, 3.0], NULL, 0.0, 1.5)", "tTest: confLevel must be between 0 and 1"),
])
def test_bad_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv._global_exec(script)
