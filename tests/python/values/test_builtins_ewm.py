"""The exponentially weighted built-ins against pandas' `Series.ewm`: every
way of giving the decay, adjust and ignore_na, min_periods and bias, on data
with nulls across the 1024-element block, then the engine's own rows (empty,
one element, all nulls, constant data, matrices), errors and queries."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(5)
X = RNG.normal(50.0, 4.0, 2100)
X[[0, 1, 500, 1023, 1024, 1025]] = np.nan
Y = 0.3 * np.nan_to_num(X, nan=50.0) + RNG.normal(0.0, 1.0, 2100)
Y[[2, 700, 1024]] = np.nan
N = None


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def decay_args(kind, value):
    """The engine's com, span, halflife, alpha arguments for one kind of decay."""
    order = ["com", "span", "halflife", "alpha"]
    return [value if k == kind else N for k in order]


DECAYS = [("com", 4.0), ("span", 10.0), ("halflife", 3.0), ("alpha", 0.3), ("alpha", 1.0), ("com", 0.0)]


@pytest.mark.parametrize("kind,value", DECAYS)
@pytest.mark.parametrize("adjust", [True, False])
@pytest.mark.parametrize("ignore_na", [False, True])
def test_ewm_statistics_agree_with_pandas(kind, value, adjust, ignore_na):
    x, y = pd.Series(X), pd.Series(Y)
    e = x.ewm(**{kind: value}, min_periods=3, adjust=adjust, ignore_na=ignore_na)
    common = decay_args(kind, value) + [3, adjust, ignore_na]
    cases = [
        (tv._ewmMean(vec(X), *common), e.mean()),
        (tv._ewmVar(vec(X), *common), e.var()),
        (tv._ewmStd(vec(X), *common, True), e.std(bias=True)),
        (tv._ewmCov(vec(X), vec(Y), *common), e.cov(y)),
        (tv._ewmCov(vec(X), vec(Y), *common, True), e.cov(y, bias=True)),
    ]
    if value != 1.0 and value != 0.0:  # alpha 1 leaves no spread: pandas divides 0 by 0
        cases.append((tv._ewmCorr(vec(X), vec(Y), *common), e.corr(y)))
    for got, expected in cases:
        np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-9, atol=1e-12, equal_nan=True)


def test_defaults_and_scripts():
    s = pd.Series(X[:50])
    np.testing.assert_allclose(tv._ewmMean(vec(X[:50]), N, 5.0).to_numpy(), s.ewm(span=5).mean().to_numpy(),
                               equal_nan=True)
    got = tv._global_exec("ewmStd([1.0, 2.0, NULL, 4.0, 8.0], NULL, NULL, 2.0)").to_numpy()
    expected = pd.Series([1.0, 2.0, np.nan, 4.0, 8.0]).ewm(halflife=2.0).std().to_numpy()
    np.testing.assert_allclose(got, expected, equal_nan=True)
    ints = tv._global_exec("ewmMean([1, 2, 3], 1)").to_numpy()
    np.testing.assert_allclose(ints, pd.Series([1, 2, 3]).ewm(com=1).mean().to_numpy())


def test_degenerate_inputs():
    for f, n in [(tv._ewmMean, 1), (tv._ewmVar, 1), (tv._ewmStd, 1), (tv._ewmCov, 2), (tv._ewmCorr, 2)]:
        assert f(*[vec(np.array([], dtype=float))] * n, 0.5).to_list() == []
        assert f(*[vec(np.full(4, np.nan))] * n, 0.5).to_list() == [None] * 4
    assert tv._ewmMean(vec(np.array([3.0])), 0.5).to_list() == [3.0]
    assert tv._ewmVar(vec(np.array([3.0])), 0.5).to_list() == [None]
    assert tv._ewmVar(vec(np.array([3.0])), 0.5, N, N, N, 0, True, False, True).to_list() == [0.0]
    flat = vec(np.full(1500, 1e8 + 0.3))
    assert set(tv._ewmStd(flat, 2.0).to_list()[1:]) == {0.0}
    assert set(tv._ewmMean(flat, 2.0).to_list()) == {1e8 + 0.3}
    assert all(v is None for v in tv._ewmCorr(flat, vec(np.arange(1500.0)), 2.0).to_list())


def test_matrix_column_by_column():
    a = RNG.normal(size=(30, 3))
    got = tv._ewmMean(tv.Matrix.from_numpy(a), N, 4.0)
    assert str(tv._typestr(got)) == "DOUBLE MATRIX"
    np.testing.assert_allclose(got.to_numpy(), pd.DataFrame(a).ewm(span=4.0).mean().to_numpy())
    b = RNG.normal(size=(30, 3))
    got = tv._ewmCorr(tv.Matrix.from_numpy(a), tv.Matrix.from_numpy(b), N, 4.0).to_numpy()
    expected = np.column_stack([pd.Series(a[:, c]).ewm(span=4.0).corr(pd.Series(b[:, c])) for c in range(3)])
    np.testing.assert_allclose(got, expected, equal_nan=True)
    got = tv._ewmCov(tv.Matrix.from_numpy(a), vec(b[:, 0]), N, 4.0).to_numpy()
    expected = np.column_stack([pd.Series(a[:, c]).ewm(span=4.0).cov(pd.Series(b[:, 0])) for c in range(3)])
    np.testing.assert_allclose(got, expected, equal_nan=True)


@pytest.mark.parametrize("script,message", [
    ("ewmMean([1.0, 2.0], NULL)", "ewmMean: exactly one of com, span, halflife and alpha"),
    ("ewmMean([1.0, 2.0], 1.0, 2.0)", "ewmMean: exactly one of"),
    ("ewmMean([1.0, 2.0], -1.0)", "ewmMean: com must be at least 0"),
    ("ewmVar([1.0, 2.0], NULL, 0.5)", "ewmVar: span must be at least 1"),
    ("ewmStd([1.0, 2.0], NULL, NULL, 0)", "ewmStd: halflife must be positive"),
    ("ewmMean([1.0, 2.0], NULL, NULL, NULL, 1.5)", "ewmMean: alpha must be in"),
    ("ewmMean([1.0, 2.0], 1, NULL, NULL, NULL, -2)", "ewmMean: minPeriods must be"),
    ("ewmCov([1.0, 2.0], [1.0], 1)", "ewmCov: the two vectors must have the same length"),
    ("ewmCorr(['a'], ['b'], 1)", "ewmCorr: the first argument must be"),
])
def test_errors_name_the_function(script, message):
    with pytest.raises(Exception, match=message):
        tv._global_exec(script)


def test_from_context_by_queries():
    df = pd.DataFrame({"sym": list("aabbabab"), "x": [1.0, 2.0, 4.0, 8.0, 9.0, np.nan, 3.0, 7.0]})
    s = tv.Session()
    s.variable({"t": df})
    got = s.exec("select ewmMean(x, NULL, 3) as m, ewmVar(x, 1) as v from t context by sym").to_pandas()
    g = df.groupby("sym")["x"]
    np.testing.assert_allclose(got["m"], g.transform(lambda v: v.ewm(span=3).mean()), equal_nan=True)
    np.testing.assert_allclose(got["v"], g.transform(lambda v: v.ewm(com=1).var()), equal_nan=True)


def _exact_weighted_corr(xs, ys, alpha, upto):
    """The correlation at row `upto` with weights (1 - alpha)^age of the rows
    where both values are present (pandas' adjust=True, ignore_na=False), in
    exact rational arithmetic: weights far below the smallest double still count."""
    from fractions import Fraction
    decay = 1 - Fraction(alpha)
    rows = [(decay ** (upto - j), Fraction(x), Fraction(y))
            for j, (x, y) in enumerate(zip(xs[:upto + 1], ys[:upto + 1])) if not (np.isnan(x) or np.isnan(y))]
    total = sum(w for w, _, _ in rows)
    mx = sum(w * x for w, x, _ in rows) / total
    my = sum(w * y for w, _, y in rows) / total
    sxy = sum(w * (x - mx) * (y - my) for w, x, y in rows)
    sxx = sum(w * (x - mx) ** 2 for w, x, _ in rows)
    syy = sum(w * (y - my) ** 2 for w, _, y in rows)
    if sxx == 0 or syy == 0:
        return None
    return float(np.sign(sxy)) * float(sxy * sxy / (sxx * syy)) ** 0.5


# (alpha, null gap, values after the gap): the earlier rows' weight falls to
# 1e-180, 1e-300, below the smallest double; pandas gives inf or NaN there.
GAPS = [(0.999, 60, [0.4, -1.3, 2.2]), (0.999, 100, [0.4, -1.3, 2.2]), (0.999, 400, [0.4, -1.3, 2.2]),
        (0.999, 150, [0.7, 0.7, 0.7]), (0.5, 1200, [1.5, 0.2])]


@pytest.mark.parametrize("alpha,gap,after", GAPS)
def test_ewm_corr_after_a_long_null_gap_is_the_exact_weighted_correlation(alpha, gap, after):
    rng = np.random.default_rng(gap)
    x = rng.normal(size=12)
    y = x + rng.normal(size=12)
    xs = np.concatenate([x, np.full(gap, np.nan), after])
    ys = np.concatenate([y, np.full(gap, np.nan), np.array(after) * 0.5 + 1.0])
    got = tv._ewmCorr(vec(xs), vec(ys), N, N, N, alpha).to_list()
    for row in range(len(xs) - len(after), len(xs)):
        expected = _exact_weighted_corr(xs, ys, alpha, row)
        assert got[row] == pytest.approx(expected, rel=1e-10, abs=1e-12), row
    # the bias-free covariance and variance keep their true (tiny) size
    cov = tv._ewmCov(vec(xs), vec(ys), N, N, N, alpha, 1, True, False, True).to_list()
    assert cov[len(xs) - len(after)] is None or abs(cov[len(xs) - len(after)]) < 1e-170
