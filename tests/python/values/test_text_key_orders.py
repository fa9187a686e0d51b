"""Orders on text keys: `order by` and `group by` on SYMBOL and STRING
columns, and sort/isort of text vectors, against a stable sort of the texts
in Python (byte order of UTF-8 is the order of code points; the null is the
empty text, the least)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

WORDS = ["b", "a", "é", "ab", "Z", "日本", "a\u0301", "zz", "aa", "b"]


@pytest.fixture(scope="module")
def session():
    return tv.Session()


def texts(values):
    return [v if isinstance(v, str) else "" for v in values]


def frame(rows, symbols, seed):
    g = np.random.default_rng(seed)
    pool = np.array(symbols + [None], dtype=object)
    return pd.DataFrame({
        "sym": pool[g.integers(0, len(pool), rows)],
        "other": pool[g.integers(0, len(pool), rows)][::-1].copy(),
        "s": pool[g.integers(0, len(pool), rows)],
        "price": g.integers(0, 4, rows).astype(np.float64),
        "i": np.arange(rows, dtype=np.int32),
    })


def table(session, f, name="t"):
    # `other` holds its symbols in a dictionary of another insertion order.
    t = tv.Table.from_pandas(f, types={"sym": "SYMBOL", "other": "SYMBOL", "s": "STRING"})
    session.variable({name: t})
    return t


def column(result, name):
    return list(result[name].to_numpy())


ORDERS = ["sym", "sym desc", "s", "sym, price desc", "price, sym desc", "other, sym", "s desc, other"]


@pytest.mark.parametrize("rows,symbols", [(40, WORDS), (30000, WORDS), (30000, ["S%04d" % k for k in range(3000)]),
                                          (500, ["only"])])
@pytest.mark.parametrize("order", ORDERS)
def test_order_by_text_keys_is_stable_in_text_order(session, rows, symbols, order):
    f = frame(rows, symbols, rows + len(symbols))
    table(session, f)
    got = session.exec("select i from t order by " + order)
    recs = [dict(sym=a, other=b, s=c, price=p, i=i) for a, b, c, p, i in
            zip(texts(f.sym), texts(f.other), texts(f.s), f.price, f.i)]
    # A stable multi-key sort: sorted by each key from the last, stably.
    want = recs
    for key in reversed([k.strip() for k in order.split(",")]):
        name, _, direction = key.partition(" ")
        # sorted(reverse=True) keeps equal keys in input order too.
        want = sorted(want, key=lambda r: r[name], reverse=direction == "desc")
    assert column(got, "i") == [r["i"] for r in want]


@pytest.mark.parametrize("rows,symbols", [(60, WORDS), (20000, ["S%04d" % k for k in range(2000)]), (100, ["one"])])
def test_group_by_text_keys_orders_groups_by_text(session, rows, symbols):
    f = frame(rows, symbols, 7 + rows)
    table(session, f)
    got = session.exec("select count(*), sum(price), first(i) from t group by sym, other")
    keys = pd.DataFrame({"sym": texts(f.sym), "other": texts(f.other), "price": f.price, "i": f.i})
    want = keys.groupby(["sym", "other"], sort=True).agg(n=("i", "size"), p=("price", "sum"), first=("i", "first"))
    assert column(got, "sym") == [None if k == "" else k for k, _ in want.index]
    assert column(got, "other") == [None if k == "" else k for _, k in want.index]
    assert column(got, "count") == list(want.n)
    assert column(got, "first_i") == list(want["first"])
    got = session.exec("select count(*) from t group by s")
    want_s = sorted(set(texts(f.s)))
    assert [("" if v is None else v) for v in column(got, "s")] == want_s


@pytest.mark.parametrize("kind", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("rows,distinct", [(50, 10), (200000, 40000), (3000, 3000)])
def test_sort_and_isort_of_text_vectors(session, kind, rows, distinct):
    g = np.random.default_rng(rows + distinct)
    pool = np.array(["t%06d" % k for k in g.permutation(distinct)] + WORDS + [None], dtype=object)
    values = pool[g.integers(0, len(pool), rows)]
    t = tv.Table.from_pandas(pd.DataFrame({"x": values}), types={"x": kind})
    session.variable({"tx": t})
    plain = texts(values)
    up = sorted(range(rows), key=lambda k: plain[k])
    down = sorted(range(rows), key=lambda k: plain[k], reverse=True)
    assert list(session.exec("exec isort(x) from tx").to_numpy()) == up
    assert list(session.exec("exec isort(x, false) from tx").to_numpy()) == down
    got = [("" if v is None else v) for v in session.exec("exec sort(x) from tx").to_numpy()]
    assert got == [plain[k] for k in up]
    got = [("" if v is None else v) for v in session.exec("exec sort(x, false) from tx").to_numpy()]
    assert got == [plain[k] for k in down]


def test_few_rows_of_a_large_dictionary_order_by_their_texts(session):
    # The rows use a handful of a dictionary's 50000 symbols.
    session.exec("x = symbol(string(til(50000) + 1)); t2 = table(x[[4, 49998, 9, 4, 122]] as s, til(5) + 1 as i)")
    got = session.exec("select i from t2 order by s")
    # Texts "5", "49999", "10", "5", "123".
    assert column(got, "i") == [3, 5, 2, 1, 4]
    got = session.exec("select count(*) from t2 group by s")
    assert column(got, "s") == ["10", "123", "49999", "5"]
    assert list(session.exec("exec isort(s, false) from t2").to_numpy()) == [0, 3, 1, 4, 2]


@pytest.mark.parametrize("kind", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("rows,distinct", [(30, 8), (100000, 20000)])
def test_distinct_of_text_vectors_keeps_first_occurrences(session, kind, rows, distinct):
    g = np.random.default_rng(rows * 3 + distinct)
    pool = np.array(["t%06d" % k for k in g.permutation(distinct)] + WORDS + ["a" * 300, None], dtype=object)
    values = pool[g.integers(0, len(pool), rows)]
    session.variable({"tx": tv.Table.from_pandas(pd.DataFrame({"x": values}), types={"x": kind})})
    got = session.exec("exec distinct(x) from tx")
    want = list(dict.fromkeys(texts(values)))
    assert [v if isinstance(v, str) else "" for v in got.to_numpy()] == want
    assert session.exec("exec typestr(distinct(x)) from tx").to_python() == kind + " VECTOR"
