"""randBinomial with many trials draws in a time that does not grow with
them, from the binomial distribution itself: seeded samples binned around
the mean are checked with a chi-square test against scipy's pmf, for the
inversion branch (trials * p at most 30), the rejection branch and p past
one half; small trial counts keep their seeded draws."""
import numpy as np
import pytest

import _tervanecpp as tv

st = pytest.importorskip("scipy.stats")


def draws(script, seed):
    s = tv.Session()
    s.exec(f"setRandomSeed({seed})")
    return np.array(s.exec(script).to_list(), dtype=np.int64)


@pytest.mark.parametrize("n,p", [
    (2000000000, 0.5),
    (2000000000, 0.999),
    (5000000, 0.3),
    (30000000, 1e-6),
    (2000000, 0.00001),
    (1500000, 0.9999),
])
def test_many_trials_follow_the_binomial(n, p):
    x = draws(f"randBinomial({n}, {p}, 200000)", seed=11)
    assert x.min() >= 0 and x.max() <= n
    dist = st.binom(n, p)
    mean, sd = dist.mean(), dist.std()
    assert abs(x.mean() - mean) < 5 * sd / np.sqrt(len(x)) + 1e-9
    # Bins of whole values around the mean, the tails merged, each expecting
    # at least 50 draws.
    lo, hi = max(int(np.floor(mean - 5 * sd)), 0), min(int(np.ceil(mean + 5 * sd)), n)
    edges = np.unique(np.linspace(lo, hi, 41).astype(np.int64))
    cdf = dist.cdf(edges - 1)
    probs = np.diff(np.concatenate([[0.0], cdf, [1.0]]))
    counts = np.histogram(x, bins=np.concatenate([[-1], edges, [n + 1]]) - 0.5)[0]
    expected = probs * len(x)
    keep = expected >= 50
    observed = np.append(counts[keep], counts[~keep].sum())
    wanted = np.append(expected[keep], expected[~keep].sum())
    if wanted[-1] == 0:
        observed, wanted = observed[:-1], wanted[:-1]
    stat, pvalue = st.chisquare(observed, wanted * observed.sum() / wanted.sum())
    assert pvalue > 1e-4, (n, p, stat)


def test_few_trials_keep_their_seeded_draws():
    assert draws("randBinomial(1000, 0.4, 8)", seed=5).tolist() == [390, 395, 426, 405, 409, 405, 390, 403]
    big = draws("randBinomial(2000000000, 0.5, 2000000)", seed=5)
    assert len(big) == 2000000 and abs(big.mean() - 1e9) < 100
