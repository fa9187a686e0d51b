"""`in` on SYMBOL items and where clauses that are chains of `and`: the
SYMBOL items found through their dictionary against the same texts as
STRING items, and a chain of row conditions against the same chain joined
to a condition that reads no column (evaluated as whole masks)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

WORDS = ["a", "b", "é", "日本", "S01", "S02", "S03", "S04", "zz"]


@pytest.fixture(scope="module")
def session():
    s = tv.Session()
    g = np.random.default_rng(5)
    rows = 30000
    pool = np.array(WORDS + [None], dtype=object)
    price = 100 + 10 * g.random(rows)
    price[g.random(rows) < 0.1] = np.nan
    qty = g.integers(0, 1000, rows).astype(np.float64)
    qty[g.random(rows) < 0.1] = np.nan
    frame = pd.DataFrame({
        "sym": pool[g.integers(0, len(pool), rows)],
        "price": price,
        "qty": pd.array(np.where(np.isnan(qty), None, qty).tolist(), dtype="Int32"),
    })
    s.variable({"t": tv.Table.from_pandas(frame, types={"sym": "SYMBOL"})})
    # A SYMBOL vector whose dictionary holds the texts in another order.
    s.exec('other = symbol(["zz", "S04", "nothere", "é", "S01"])')
    return s


LISTS = [
    "[`S01, `S03, `absent]",
    "[`absent, `missing]",
    "`S02",
    '["a", "é", "日本"]',
    "other",
    "string(other)",
    '["S01", ""]',
    'symbol(["", "b"])',
    "set([`S02, `zz])",
]


def as_list(v):
    return [bool(x) for x in v.to_numpy()]


@pytest.mark.parametrize("elements", LISTS)
def test_symbol_items_in_texts_as_the_same_texts_as_strings(session, elements):
    got = session.exec("exec sym in %s from t" % elements)
    want = session.exec("exec string(sym) in %s from t" % elements)
    assert as_list(got) == as_list(want)
    got = session.exec("exec sym[0:40] in %s from t" % elements)
    want = session.exec("exec string(sym)[0:40] in %s from t" % elements)
    assert as_list(got) == as_list(want)


CHAINS = [
    'price > 100 and qty > 500 and sym in ["S01", "S02", "é"]',
    "qty > 990 and price > 109 and sym in [`S01, `S02]",
    "sym in [`S01] and qty < 10 and price >= 100",
    "sym in [`absent] and qty > 5",
    "price < 103 and price > 101",
    "qty = 7 and sym != `S01",
    "qty > 0 and qty < 1000 and price > 0 and sym in [`a, `b, `S03, `S04] and price != 105",
    "price <= 100 and qty > 500",
]


@pytest.mark.parametrize("chain", CHAINS)
def test_where_chains_keep_the_rows_the_whole_masks_keep(session, chain):
    got = session.exec("select * from t where " + chain)
    want = session.exec("select * from t where (%s) and true" % chain)
    assert got.types == want.types
    for name in got.types:
        a, b = got[name].to_numpy(), want[name].to_numpy()
        assert len(a) == len(b) and all(x == y or (x != x and y != y) for x, y in zip(a, b)), name


def test_where_chain_errors_as_the_whole_masks_do(session):
    for where in ["price > 100 and sym in 5", "qty > 1 and nothere > 2"]:
        with pytest.raises(RuntimeError) as a:
            session.exec("select * from t where " + where)
        with pytest.raises(RuntimeError) as b:
            session.exec("select * from t where (%s) and true" % where)
        assert str(a.value).split(" at line")[0] == str(b.value).split(" at line")[0]
