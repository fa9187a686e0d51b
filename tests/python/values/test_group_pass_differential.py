"""The one-pass aggregates of group by (bare aggregates, the moments and
weighted sums computed for all groups at once, and arithmetic of them) against the same expressions evaluated group by group: wrapped in a
function defined by script code, a column is computed per group from the
group's rows, the path the pass stands in for."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

EXPRESSIONS = [
    "sum(price * qty) / sum(qty)",
    "sum(qty) / count(*)",
    "sum(qty) / count(price)",
    "-sum(qty) + 2 * count(*) - avg(price) / max(price)",
    "(max(price) - min(price)) * 100 / first(price)",
    "last(price) - first(qty)",
    "sum(qty) * sum(qty) - 1",
    "avg(qty) - min(qty)",
    "sum(price) / 0",
    "count(price) / 2.5",
    "sum(price * qty)",
    "avg(price + qty * 2)",
    "max(qty)",
    "last(qty)",
    "std(price)",
    "var(qty)",
    "stdp(price)",
    "varp(qty)",
    "wavg(price, qty)",
    "wsum(price, qty)",
    "wavg(qty, price)",
    "std(price) / avg(price) + wavg(qty, price) - wsum(qty, qty)",
]

# Computed in row order within each group, as the built-in computes them.
EXACT = {"std", "var", "stdp", "varp", "wavg", "wsum", "max", "last", "count"}

KEYS = {
    "one group": "one",
    "few groups": "sym",
    "many groups": "sym, bucket",
}


@pytest.fixture(scope="module")
def session():
    s = tv.Session()
    s.exec("def perGroup(x) { return x }")
    return s


def make_table(rows, seed, nulls):
    g = np.random.default_rng(seed)
    price = 50 + 100 * g.random(rows)
    qty = g.integers(-5, 1000, rows).astype(np.float64)
    if nulls:
        price[g.random(rows) < 0.2] = np.nan
        qty[g.random(rows) < 0.2] = np.nan
    syms = np.array(["S%02d" % k for k in range(12)], dtype=object)
    return pd.DataFrame({
        "sym": syms[g.integers(0, len(syms), rows)],
        "bucket": g.integers(0, rows // 8 + 1, rows).astype(np.int32),
        "one": np.zeros(rows, dtype=np.int32),
        "price": price,
        "qty": pd.array(np.where(np.isnan(qty), None, qty).tolist(), dtype="Int32"),
    })


def values(result, name):
    return np.array([np.nan if v is None else v for v in result[name].to_numpy()], dtype=np.float64)


@pytest.mark.parametrize("rows,nulls", [(1, False), (300, True), (20000, True), (20000, False)])
@pytest.mark.parametrize("keys", list(KEYS))
def test_one_pass_aggregates_agree_with_the_per_group_path(session, rows, nulls, keys):
    frame = make_table(rows, rows * 3 + len(keys) + nulls, nulls)
    session.variable({"t": tv.Table.from_pandas(frame, types={"sym": "SYMBOL"})})
    by = KEYS[keys]
    fast = ", ".join("%s as c%d" % (e, i) for i, e in enumerate(EXPRESSIONS))
    slow = ", ".join("perGroup(%s) as c%d" % (e, i) for i, e in enumerate(EXPRESSIONS))
    got = session.exec("select %s from t group by %s" % (fast, by))
    want = session.exec("select %s from t group by %s" % (slow, by))
    assert list(got.types) == list(want.types)
    for i, e in enumerate(EXPRESSIONS):
        name = "c%d" % i
        assert got.types[name] == want.types[name], e
        if e.split("(")[0] in EXACT:
            np.testing.assert_array_equal(values(got, name), values(want, name), err_msg=e)
        else:
            # The passes' sums of doubles may round otherwise than one sum of
            # a group's rows (in parts, in another order): the last bits.
            np.testing.assert_allclose(values(got, name), values(want, name), rtol=1e-13, atol=0, equal_nan=True,
                                       err_msg=e)
