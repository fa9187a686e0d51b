"""One-way MANOVA against the within/between scatter matrices computed here
with numpy: the four statistics from the eigenvalues of E^-1 H; with two
groups every F approximation is the exact Hotelling F, and with one column
the F is scipy's one-way ANOVA F."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

st = pytest.importorskip("scipy.stats")

NAMES = ["Wilks' lambda", "Pillai's trace", "Hotelling-Lawley trace", "Roy's greatest root"]


def data(groups, p, seed):
    rng = np.random.default_rng(seed)
    g = np.repeat(np.array([f"g{i}" for i in range(groups)]), 25)
    x = rng.normal(size=(len(g), p)) + 0.3 * (np.searchsorted(np.unique(g), g)[:, None]) * np.arange(1, p + 1)
    return x, g


def scatter(x, g):
    E = np.zeros((x.shape[1],) * 2)
    H = np.zeros_like(E)
    for k in np.unique(g):
        xk = x[g == k]
        d = xk - xk.mean(axis=0)
        E += d.T @ d
        m = (xk.mean(axis=0) - x.mean(axis=0))[:, None]
        H += len(xk) * m @ m.T
    return E, H


@pytest.mark.parametrize("groups,p", [(3, 2), (4, 3), (5, 4), (3, 5)])
def test_statistics_from_the_eigenvalues(groups, p):
    x, g = data(groups, p, groups * 10 + p)
    E, H = scatter(x, g)
    lam = np.clip(np.real(np.linalg.eigvals(np.linalg.solve(E, H))), 0, None)
    r = tv._manova(x, tv.Vector.from_list(list(g))).to_pandas().set_index("statistic")
    assert list(r.index) == NAMES
    expected = [np.prod(1 / (1 + lam)), np.sum(lam / (1 + lam)), lam.sum(), lam.max()]
    np.testing.assert_allclose(r["value"].to_numpy(), expected, rtol=1e-9)
    np.testing.assert_allclose(r["pValue"].to_numpy(),
                               st.f.sf(r["fValue"].to_numpy(), r["numDF"].to_numpy(), r["denDF"].to_numpy()), rtol=1e-9)


def test_two_groups_give_the_exact_hotelling_f_and_one_column_the_anova_f():
    x, g = data(2, 3, 1)
    E, H = scatter(x, g)
    lam = np.trace(np.linalg.solve(E, H))
    n = len(g)
    r = tv._manova(x, tv.Vector.from_list(list(g))).to_pandas()
    np.testing.assert_allclose(r["fValue"], (n - 3 - 1) / 3 * lam, rtol=1e-9)
    np.testing.assert_allclose(r["numDF"], 3)
    np.testing.assert_allclose(r["denDF"], n - 3 - 1)
    x1, g1 = data(4, 1, 2)
    r1 = tv._manova(tv.Table.from_pandas(pd.DataFrame({"a": x1[:, 0]})), tv.Vector.from_list(list(g1))).to_pandas()
    ref = st.f_oneway(*[x1[g1 == k, 0] for k in np.unique(g1)])
    np.testing.assert_allclose(r1["fValue"], ref.statistic, rtol=1e-9)
    np.testing.assert_allclose(r1["pValue"], ref.pvalue, rtol=1e-8)


@pytest.mark.parametrize("script,message", [
    ("manova(matrix([1.0, 2.0, 3.0], [2.0, 1.0, 0.0]), [1, 1, 1])", "manova: X needs at least two groups."),
    ("manova(matrix([1.0, 2.0, 3.0], [2.0, 1.0, 0.0]), [1, 2])", "manova: group must be a vector with one element"),
    ("manova(matrix([1.0, 2.0, 3.0, 4.0], [2.0, 4.0, 6.0, 8.0]), [1, 1, 2, 2])",
     "manova: the within-group scatter is singular."),
])
def test_bad_arguments(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv._global_exec(script)
