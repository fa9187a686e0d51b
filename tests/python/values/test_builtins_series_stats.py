"""Autocorrelation and mutual information against their references computed
in the test: statsmodels' acf formula (numpy), pandas' Series.autocorr and
scikit-learn's mutual_info_score formula (Python), with nulls and edges."""
import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

X = np.random.default_rng(2).normal(size=3000).cumsum()


def acf_reference(x, nlags):
    xm = x - x.mean()
    d = (xm * xm).sum()
    return [(xm[: len(x) - k] * xm[k:]).sum() / d for k in range(nlags + 1)]


def test_acf_and_autocorr_agree_with_references():
    np.testing.assert_allclose(tv._acf(tv.Vector.from_numpy(X), tv.Int(20)).to_list(), acf_reference(X, 20), rtol=1e-10)
    for lag in (0, 1, 5, 1500):
        assert tv._autocorr(tv.Vector.from_numpy(X), tv.Int(lag)).to_python() == \
            pytest.approx(pd.Series(X).autocorr(lag), rel=1e-10)
    with_null = X.copy()
    with_null[7] = np.nan
    assert tv._autocorr(tv.Vector.from_numpy(with_null), tv.Int(1)).to_python() == \
        pytest.approx(pd.Series(with_null).autocorr(1), rel=1e-10)
    # Constant series and lags past the end give null.
    assert tv._acf(tv.Vector.from_numpy(np.ones(5)), tv.Int(2)).to_list() == [None, None, None]
    assert tv._autocorr(tv.Vector.from_numpy(X[:3]), tv.Int(3)).is_null()


def acf_direct(x, nlags):
    """The sums over the pairs with both values present, as a loop would."""
    present = ~np.isnan(x)
    xm = np.where(present, x - x[present].mean(), 0.0)
    d = (xm * xm).sum()
    return [(xm[: len(x) - k] * xm[k:]).sum() / d if k < len(x) else np.nan for k in range(nlags + 1)]


@pytest.mark.parametrize("n,lags,nulls", [
    (3000, 20, False),     # few lags: the direct sums
    (3000, 1200, False),   # many lags: the FFT
    (3000, 1200, True),
    (700, 2000, True),     # lags past the end are null
    (1, 3, False),
    (4097, 4096, False),   # sizes at a power of two
    (20000, 3000, True),   # a transform past one cache block
])
def test_acf_agrees_with_the_direct_sums_at_every_lag(n, lags, nulls):
    rng = np.random.default_rng(n + lags)
    x = rng.normal(size=n).cumsum() + 50.0 * np.sin(np.arange(n) / 30.0)
    if nulls:
        x[rng.choice(n, n // 10, replace=False)] = np.nan
    got = np.array([np.nan if v is None else v for v in tv._acf(tv.Vector.from_numpy(x), tv.Int(lags)).to_list()])
    want = np.array(acf_direct(x, lags)) if n > 1 else np.full(lags + 1, np.nan)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("a,b", [([1, 1, 2, 2, 3, 3, 1, 2], ["x", "x", "y", "y", "y", "x", "x", "y"]),
                                 (list(range(50)), [i % 7 for i in range(50)]), ([1, 1, 1], [2, 2, 2])])
def test_mutual_info_as_scikit_learn(a, b):
    n = len(a)
    pa, pb, pab = Counter(a), Counter(b), Counter(zip(a, b))
    expected = sum(c / n * math.log(c * n / (pa[i] * pb[j])) for (i, j), c in pab.items())
    got = tv._mutualInfo(tv.Vector.from_list(a), tv.Vector.from_list(b)).to_python()
    assert got == pytest.approx(expected, abs=1e-12)


def test_errors_name_the_function():
    with pytest.raises(Exception, match="^acf: maxLag must be a non-negative integer"):
        tv._acf(tv.Vector.from_numpy(X), tv.Int(-1))
    with pytest.raises(Exception, match="^mutualInfo: X and Y must be vectors of one length"):
        tv._mutualInfo(tv.Vector.from_list([1, 2]), tv.Vector.from_list([1]))
