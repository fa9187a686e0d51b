"""distinct and nunique of texts (STRING, SYMBOL, BLOB) against pure Python:
each text once in the order of its first occurrence, the null ("") one value
where it occurs; nunique counting the present texts (and the null with
ignoreNull false); in a group by. Cases: nulls, empty, one row, all the same,
all different, long texts, texts that differ in one byte, and enough texts
that the table outgrows the caches."""
import random

import pytest

import _tervanecpp as tv

rng = random.Random(1380)
SIMILAR = ["q" * n for n in range(1, 18)] + ["q" * 12 + "r" + "q" * 3, "r" + "q" * 15, "q" * 15 + "r", "q" * 8 + "r"]
CASES = {
    "nulls": ["b", "", "a", "b", "", "c", "a"],
    "empty": [],
    "one": ["only"],
    "one null": [""],
    "all same": ["same"] * 50,
    "all different": ["t%d" % i for i in range(300)],
    "long": ["L" * 300, "L" * 301, "L" * 300, "M" * 70000, "", "L" * 301],
    "one byte apart": [rng.choice(SIMILAR) for _ in range(2000)],
    "many": ["T%05d" % rng.randrange(20000) for _ in range(60000)] + [""],
}


def first_seen(values):
    out = []
    seen = set()
    for v in values:
        if v not in seen:
            seen.add(v)
            out.append(v)
    return out


@pytest.fixture(scope="module")
def s():
    return tv.Session()


def texts(result):
    return [v.decode() if isinstance(v, bytes) else v for v in result.to_list()]


@pytest.mark.parametrize("kind", ["string", "symbol", "blob"])
@pytest.mark.parametrize("case", list(CASES))
def test_distinct_and_nunique_of_texts(s, kind, case):
    values = CASES[case]
    s.variable({"v": values})
    s.exec(f"v = {kind}(v)")
    want = first_seen(values)
    assert texts(s.exec("distinct(v)")) == want
    assert s.exec("typestr(distinct(v))") == kind.upper() + " VECTOR"
    present = len([v for v in want if v != ""])
    assert s.exec("nunique(v)") == present
    assert s.exec("nunique(v, false)") == len(want)


def test_nunique_of_texts_by_group(s):
    keys = [rng.randrange(4) for _ in range(5000)]
    vals = ["x%d" % rng.randrange(300) if rng.random() > 0.1 else "" for _ in range(5000)]
    s.variable({"k": keys, "x": vals})
    s.exec("t = table(k, x, symbol(x) as y)")
    got = s.exec("select nunique(x) as nx, nunique(y) as ny from t group by k").to_pandas()
    for key, nx, ny in zip(got["k"], got["nx"], got["ny"]):
        want = len({v for k, v in zip(keys, vals) if k == key and v != ""})
        assert nx == want and ny == want
