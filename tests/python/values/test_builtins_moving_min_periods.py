"""The first members of the moving family (mavg, msum, mcount, mstd, mvar,
mmax, mmin, mimax, mimin, mfirst, mlast, mmed, mprod) take minPeriods as the
later ones do: without it a window needs its n rows; with it the first
windows hold the rows seen so far and a result needs minPeriods non-null
values, as pandas' rolling(w, min_periods) decides. Checked against pandas
on data with nulls and a run of nulls, across a 1024-row block."""
import re

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

N = 1100
RNG = np.random.default_rng(5901)
X = np.round(RNG.normal(10.0, 3.0, N), 1)  # rounded: equal values meet in the extremes
X[RNG.random(N) < 0.1] = np.nan
X[500:530] = np.nan


def rolled(x, w, mp):
    return pd.Series(x).rolling(w, min_periods=mp if mp else 1)


def applied(f):
    return lambda x, w, mp: rolled(x, w, mp).apply(f, raw=True)


def counted(x, w, mp):
    # pandas' count checks min_periods against the rows; the family checks the non-null values
    c = pd.Series(~np.isnan(x)).astype(float).rolling(w, min_periods=1).sum()
    return c.where(c >= (mp or 0))


# (function, reference over (x, w, mp))
CASES = [
    ("mavg", lambda x, w, mp: rolled(x, w, mp).mean()),
    ("msum", lambda x, w, mp: rolled(x, w, mp).sum()),
    ("mcount", counted),
    ("mstd", lambda x, w, mp: rolled(x, w, mp).std()),
    ("mvar", lambda x, w, mp: rolled(x, w, mp).var()),
    ("mmax", lambda x, w, mp: rolled(x, w, mp).max()),
    ("mmin", lambda x, w, mp: rolled(x, w, mp).min()),
    ("mimax", applied(np.nanargmax)),
    ("mimin", applied(np.nanargmin)),
    ("mfirst", applied(lambda a: a[0])),
    ("mlast", applied(lambda a: a[-1])),
    ("mmed", lambda x, w, mp: rolled(x, w, mp).median()),
    ("mprod", applied(np.nanprod)),
]


def as_floats(result):
    return np.array([np.nan if v is None else v for v in result.to_list()], dtype=float)


@pytest.mark.parametrize("w,mp", [(1, None), (4, None), (40, None), (1, 1), (4, 1), (4, 3), (40, 2), (40, 40)])
@pytest.mark.parametrize("name,ref", CASES, ids=[c[0] for c in CASES])
def test_windows_agree_with_pandas(name, ref, w, mp):
    args = (tv.Int(w),) if mp is None else (tv.Int(w), tv.Int(mp))
    got = as_floats(getattr(tv, "_" + name)(tv.Vector.from_numpy(X), *args))
    with np.errstate(all="ignore"):
        expected = np.array(ref(X, w, mp), dtype=float)
    if mp is None:
        expected[: w - 1] = np.nan
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12, equal_nan=True)


def test_scalars_queries_and_errors():
    g = tv._global_exec
    assert g("mavg(2.5, 3, 1)").to_python() == 2.5
    assert g("mavg(2.5, 3)").is_null()
    assert g("mcount([1.0, NULL, 3.0, 4.0], 3, 2)").to_list() == [None, None, 2, 2]
    assert str(tv._typestr(g("mimax([1.0, 5.0, 2.0], 2, 1)"))) == "INT VECTOR"
    s = tv.Session()
    s.exec('t = table(["a", "b", "a", "a", "b"] as sym, [1.0, 10.0, 3.0, NULL, 30.0] as x)')
    got = s.exec("select sym, mavg(x, 2, 1) as m, msum(x, 2) as s from t context by sym").to_pandas()
    a = got[got["sym"] == "a"]
    np.testing.assert_allclose(a["m"].to_numpy(), [1.0, 2.0, 3.0], equal_nan=True)
    np.testing.assert_allclose(a["s"].to_numpy(), [np.nan, 4.0, 3.0], equal_nan=True)
    for script in ("mavg([1.0, 2.0], 2, 3)", "mstd([1.0, 2.0], 2, 0)", "mmed([1.0, 2.0], 2, 1.5)"):
        name = script.split("(")[0]
        with pytest.raises(RuntimeError, match=re.escape(f"{name}: minPeriods must be a positive integer no larger "
                                                         "than the window")):
            g(script)
