"""Distribution functions against scipy.stats, and random draws: the
session's stream (reproducible with setRandomSeed, one per session), the
draws' distributions checked with Kolmogorov-Smirnov tests against scipy,
sampling and shuffling, and argument errors."""
import numpy as np
import pytest

import _tervanecpp as tv

st = pytest.importorskip("scipy.stats")

XS = np.array([-3.0, -0.5, 0.0, 0.3, 1.0, 2.5, 7.0, 40.0])
PS = np.array([1e-9, 0.01, 0.25, 0.5, 0.9, 0.999])
COUNTS = np.array([-1.0, 0.0, 1.0, 2.5, 3.0, 7.9, 12.0])

# (name, engine parameters, scipy distribution, inputs of the cdf)
DISTRIBUTIONS = [
    ("Normal", [1.5, 2.0], st.norm(1.5, 2.0), XS),
    ("Student", [4.5], st.t(4.5), XS),
    ("ChiSquare", [3.0], st.chi2(3.0), XS),
    ("F", [5.0, 7.0], st.f(5.0, 7.0), XS),
    ("Exp", [2.0], st.expon(scale=2.0), XS),
    ("Gamma", [2.5, 1.5], st.gamma(2.5, scale=1.5), XS),
    ("Beta", [2.0, 5.0], st.beta(2.0, 5.0), np.array([0.0, 0.1, 0.35, 0.8, 1.0])),
    ("Uniform", [-1.0, 3.0], st.uniform(-1.0, 4.0), XS),
    ("Weibull", [1.7, 2.0], st.weibull_min(1.7, scale=2.0), XS),
    ("Logistic", [0.5, 1.2], st.logistic(0.5, 1.2), XS),
    ("Binomial", [12, 0.3], st.binom(12, 0.3), COUNTS),
    ("Poisson", [3.5], st.poisson(3.5), COUNTS),
]


def call(name, params, values):
    args = [tv.Double(p) if isinstance(p, float) else tv.Int(p) for p in params]
    return getattr(tv, "_" + name)(*args, tv.Vector.from_numpy(np.asarray(values, dtype=float)))


@pytest.mark.parametrize("name,params,dist,xs", DISTRIBUTIONS, ids=[d[0] for d in DISTRIBUTIONS])
def test_cdf_and_quantile_agree_with_scipy(name, params, dist, xs):
    got = np.array(call("cdf" + name, params, xs).to_list(), dtype=float)
    np.testing.assert_allclose(got, dist.cdf(xs), rtol=1e-12, atol=1e-15)
    q = np.array(call("inv" + name, params, PS).to_list(), dtype=float)
    np.testing.assert_allclose(q, dist.ppf(PS), rtol=1e-9, atol=1e-12)


def test_zipf_kolmogorov_nulls_and_domain():
    np.testing.assert_allclose(np.array(call("cdfZipf", [10, 1.2], [0.5, 1, 3.5, 9, 20]).to_list(), dtype=float),
                               st.zipfian(1.2, 10).cdf([0.5, 1, 3.5, 9, 20]), rtol=1e-12)
    np.testing.assert_allclose(np.array(tv._cdfKolmogorov(tv.Vector.from_numpy(np.array([0.2, 0.5, 1.0, 1.5, 3.0])))
                                        .to_list(), dtype=float),
                               st.kstwobign.cdf([0.2, 0.5, 1.0, 1.5, 3.0]), rtol=1e-10)
    assert tv._global_exec("cdfNormal(0, 1, [NULL, 0.0])").to_list() == [None, 0.5]
    assert tv._global_exec("invNormal(0, 1, [1.5, -0.1])").to_list() == [None, None]
    assert tv._global_exec("cdfNormal(0, 1, 0)").to_python() == 0.5
    with pytest.raises(Exception, match="^cdfNormal: stdev must be a number"):
        tv._global_exec('cdfNormal(0, "a", 1.0)')


def draws(script, seed=None):
    s = tv.Session()
    if seed is not None:
        s.exec(f"setRandomSeed({seed})")
    return np.array(s.exec(script).to_list(), dtype=float)


# (engine draw, scipy distribution the draws follow)
DRAWS = [
    ("randNormal(1.0, 2.0, 20000)", st.norm(1.0, 2.0)),
    ("normal(0.0, 1.0, 20000)", st.norm(0, 1)),
    ("randUniform(-1.0, 3.0, 20000)", st.uniform(-1.0, 4.0)),
    ("randExp(2.0, 20000)", st.expon(scale=2.0)),
    ("randGamma(2.5, 1.5, 20000)", st.gamma(2.5, scale=1.5)),
    ("randChiSquare(3.0, 20000)", st.chi2(3.0)),
    ("randStudent(4.5, 20000)", st.t(4.5)),
    ("randF(5.0, 7.0, 20000)", st.f(5.0, 7.0)),
    ("randWeibull(1.7, 2.0, 20000)", st.weibull_min(1.7, scale=2.0)),
    ("randBeta(2.0, 5.0, 20000)", st.beta(2.0, 5.0)),
    ("randLogistic(0.5, 1.2, 20000)", st.logistic(0.5, 1.2)),
    ("rand(1.0, 20000)", st.uniform(0, 1)),
]


@pytest.mark.parametrize("script,dist", DRAWS, ids=[d[0].split("(")[0] for d in DRAWS])
def test_draws_follow_their_distribution(script, dist):
    values = draws(script, seed=7)
    assert st.kstest(values, dist.cdf).pvalue > 1e-4


def test_discrete_draws_and_sampling():
    b = draws("randBinomial(12, 0.3, 20000)", seed=3)
    assert abs(b.mean() - 3.6) < 0.1 and b.min() >= 0 and b.max() <= 12
    p = draws("randPoisson(3.5, 20000)", seed=3)
    assert abs(p.mean() - 3.5) < 0.1 and abs(p.var() - 3.5) < 0.2
    big = draws("randPoisson(2000000000, 1000)", seed=3)
    assert abs(big.mean() - 2e9) < 1e4 and big.max() < 2**31 - 1
    ints = draws("rand(10, 20000)", seed=3)
    assert set(np.unique(ints)) == set(range(10))
    chosen = draws("randDiscrete([1, 2, 3], [0.2, 0.0, 0.8], 20000)", seed=3)
    assert set(np.unique(chosen)) == {1, 3} and abs((chosen == 3).mean() - 0.8) < 0.02
    s = tv.Session()
    sample = s.exec("sample(til(100), 30)").to_list()
    assert len(sample) == 30 and len(set(sample)) == 30 and set(sample) <= set(range(100))
    assert sorted(s.exec("shuffle(til(50))").to_list()) == list(range(50))
    s.exec("x = til(50); shuffle!(x)")
    x = s.exec("x").to_list()
    assert sorted(x) == list(range(50)) and x != list(range(50))
    m = np.array(s.exec("randMultivariateNormal([0.0, 10.0], matrix([1.0, 0.6], [0.6, 2.0]), 20000)").to_numpy())
    assert m.shape == (20000, 2)
    np.testing.assert_allclose(np.cov(m.T), [[1.0, 0.6], [0.6, 2.0]], atol=0.08)
    np.testing.assert_allclose(m.mean(axis=0), [0.0, 10.0], atol=0.05)


def test_seeds_make_a_session_reproducible_and_sessions_independent():
    a = draws("randNormal(0.0, 1.0, 100)", seed=42)
    b = draws("randNormal(0.0, 1.0, 100)", seed=42)
    assert (a == b).all()
    assert not (draws("randNormal(0.0, 1.0, 100)", seed=43) == a).all()
    # Two sessions without a seed draw different streams; one session's seed does not reach another.
    s1, s2 = tv.Session(), tv.Session()
    s1.exec("setRandomSeed(5)")
    first = s1.exec("rand(1000000, 10)").to_list()
    s2.exec("rand(1000000, 10)")
    s1.exec("setRandomSeed(5)")
    assert s1.exec("rand(1000000, 10)").to_list() == first


@pytest.mark.parametrize("script,message", [
    ("randNormal(0.0, -1.0, 3)", "randNormal: stdev must be positive"),
    ("randNormal(0.0, 1.0, -3)", "randNormal: count must be a non-negative integer"),
    ("randBinomial(10, 1.5, 3)", "randBinomial: p must be between 0 and 1"),
    ("sample([1, 2], 3)", "sample: size must not exceed the number of elements"),
    ("randMultivariateNormal([0.0, 0.0], matrix([1.0, 2.0], [2.0, 1.0]), 3)",
     "randMultivariateNormal: covar is not positive definite"),
    ("randDiscrete([1, 2], [0.5], 3)", "randDiscrete: p must have one probability per element of v"),
    ("setRandomSeed(1.5)", "setRandomSeed: the seed must be an integer"),
    # A mean whose draws cannot be INTs (it used to hang).
    ("randPoisson(1e12, 1)", "randPoisson: mean must be at most 2000000000"),
    ("randPoisson(9223372036854775807, 1)", "randPoisson: mean must be at most 2000000000"),
])
def test_bad_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv.Session().exec(script)


def _student_tail_quantile(df, p):
    """t(df).ppf(p) for p so small that z = df / (df + t^2) is tiny: the lower
    tail I_z(df/2, 1/2) / 2 is z^a / (a B(a, 1/2)) / 2 to within z (scipy's
    own ppf stops at about -5.6e153 or gives +inf there)."""
    a = df / 2
    log_z = (np.log(2 * p) + np.log(a) + sps.betaln(a, 0.5)) / a
    return -np.sqrt(df) * np.exp(-log_z / 2)


def _beta_tail_quantile(a, b, p):
    """beta(a, b).ppf(p) for tiny p: I_x(a, b) = x^a / (a B(a, b)) to within x
    (scipy's ppf stops near 4e-51)."""
    return np.exp((np.log(p) + np.log(a) + sps.betaln(a, b)) / a)


sps = pytest.importorskip("scipy.special")
F_TAIL = np.array([1e-94, 1e-100, 1e-300])
_F_BETA = _beta_tail_quantile(2.5, 6.0, F_TAIL)

# (function, parameters, inputs, expected): degenerate parameters, p at 0 and 1,
# and tails down to 1e-300. Infinite quantiles and parameters scipy calls
# invalid give null.
TAILS = [
    ("invBinomial", [10, 1.0], [0.0, 1e-300, 0.5, 1.0], [-1.0, 10.0, 10.0, 10.0]),
    ("invBinomial", [10, 0.0], [0.0, 0.5, 1.0], [-1.0, 0.0, 0.0]),
    ("invBinomial", [0, 0.5], [0.3, 1.0], [0.0, 0.0]),
    ("invBinomial", [12, 0.3], [0.0, 1e-300, 1.0 - 1e-12, 1.0], st.binom(12, 0.3).ppf([0.0, 1e-300, 1 - 1e-12, 1.0])),
    ("invBinomial", [10.5, 0.3], [0.5], [None]),
    ("cdfBinomial", [10, 0.0], [-1.0, 0.0, 10.0], [0.0, 1.0, 1.0]),
    ("invPoisson", [0.0], [0.0, 0.5, 1.0], [-1.0, 0.0, 0.0]),
    ("cdfPoisson", [0.0], [-0.5, 0.0, 3.0], [0.0, 1.0, 1.0]),
    ("invPoisson", [1e6], [1e-300, 1.0 - 1e-12, 1.0], [963182.0, 1007043.0, None]),
    ("invF", [5.0, 12.0], F_TAIL, 12.0 / 5.0 * _F_BETA / (1 - _F_BETA)),
    ("invF", [5.0, 12.0], [0.0, 1e-20, 1.0], [0.0, st.f(5, 12).ppf(1e-20), None]),
    ("invBeta", [2.0, 5.0], [1e-100, 1e-300], _beta_tail_quantile(2.0, 5.0, np.array([1e-100, 1e-300]))),
    ("invBeta", [2.0, 5.0], [0.0, 1.0], [0.0, 1.0]),
    ("invStudent", [0.7], [1e-300, 1.0 - 1e-16], [None, st.t(0.7).ppf(1 - 1e-16)]),
    ("invStudent", [0.7, ], [1e-200], [_student_tail_quantile(0.7, 1e-200)]),
    ("invStudent", [4.5], [1e-300, 1e-100], _student_tail_quantile(4.5, np.array([1e-300, 1e-100]))),
    ("invStudent", [4.5], [0.0, 0.5, 1.0], [None, 0.0, None]),
    # t(0.7) at -1e300: the tail is z^a / (a B(a, 1/2)) / 2, z = 0.7 / 1e600 (scipy gives 0)
    ("cdfStudent", [0.7], [-1e300, 1e300],
     [0.5 * np.exp(0.35 * (np.log(0.7) - 600 * np.log(10)) - np.log(0.35) - sps.betaln(0.35, 0.5)),
      1 - 0.5 * np.exp(0.35 * (np.log(0.7) - 600 * np.log(10)) - np.log(0.35) - sps.betaln(0.35, 0.5))]),
    ("invNormal", [0.0, 1.0], [0.0, 1e-300, 1.0], [None, st.norm.ppf(1e-300), None]),
    ("invChiSquare", [1e6], [1e-300, 1.0], [st.chi2(1e6).ppf(1e-300), None]),
    ("invGamma", [0.01, 1.0], [1e-100, 0.5, 1.0], [0.0, st.gamma(0.01).ppf(0.5), None]),
    ("cdfGamma", [0.01, 1.0], [5e-324, 1e-300], st.gamma(0.01).cdf([5e-324, 1e-300])),
    ("cdfWeibull", [0.1, 1.0], [5e-324], st.weibull_min(0.1).cdf([5e-324])),
    ("invUniform", [-1.0, 3.0], [0.0, 1e-10, 1.0], [-1.0, st.uniform(-1, 4).ppf(1e-10), 3.0]),
    ("cdfUniform", [2.0, 2.0], [1.0, 2.0, 3.0], [None, None, None]),
    ("invLogistic", [0.5, 1.2], [1e-300, 1.0 - 1e-16], st.logistic(0.5, 1.2).ppf([1e-300, 1 - 1e-16])),
    # exp(z) / (1 + exp(z)) in the subnormal range (scipy gives 0)
    ("cdfLogistic", [0.5, 1.2], [-880.0], [np.exp(-880.5 / 1.2)]),
]


@pytest.mark.parametrize("name,params,xs,expected", TAILS, ids=[f"{t[0]}{t[1]}" for t in TAILS])
def test_degenerate_parameters_and_tails_scalar_and_vector(name, params, xs, expected):
    expected = [None if e is None else float(e) for e in expected]
    vector = call(name, params, xs).to_list()
    args = [tv.Double(p) if isinstance(p, float) else tv.Int(p) for p in params]
    scalars = [getattr(tv, "_" + name)(*args, tv.Double(float(x))).to_python() for x in xs]
    for got in (vector, scalars):
        assert [g is None for g in got] == [e is None for e in expected], (got, expected)
        pairs = [(g, e) for g, e in zip(got, expected) if e is not None]
        np.testing.assert_allclose([g for g, _ in pairs], [e for _, e in pairs], rtol=1e-9, atol=0)
