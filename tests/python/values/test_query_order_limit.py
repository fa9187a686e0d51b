"""`order by` with a `limit`: the rows kept are the first rows of
the whole order, in that order (ties in row order, nulls first ascending),
for every key type that orders in place, with or without a where, few or
many rows."""
import numpy as np
import pytest

import _tervanecpp as tv


def table(n, seed):
    rng = np.random.default_rng(seed)
    k = np.round(rng.standard_normal(n), 1)  # many ties
    k[rng.random(n) < 0.05] = np.nan  # nulls
    k[rng.random(n) < 0.01] = -0.0
    k[rng.random(n) < 0.01] = np.inf
    k[rng.random(n) < 0.01] = -np.inf
    i = rng.integers(-50, 50, n).astype(np.float64)
    i[rng.random(n) < 0.05] = np.nan
    return {"id": np.arange(n, dtype=np.int64), "k": k, "i": i,
            "ts": np.datetime64("2024-01-02T09:30:00", "ms") + rng.integers(0, 1000, n).astype("timedelta64[ms]")}


@pytest.fixture(scope="module")
def s():
    return tv.Session()


@pytest.mark.parametrize("n", [1000, 20000])
@pytest.mark.parametrize("key", ["k", "int(i)", "ts", "date(ts) + int(i)", "long(i)"])
def test_the_first_rows_of_the_whole_order(s, n, key):
    cols = table(n, n)
    s.variable({"t": __import__("pandas").DataFrame(cols)})
    for where in ("", "where id % 3 != 1"):
        for direction in ("", " desc"):
            whole = s.exec(f"exec id from t {where} order by {key}{direction}").to_list()
            for m in (1, 7, 100, 4096, 4097, n + 5):
                got = s.exec(f"exec id from t {where} order by {key}{direction} limit {m}").to_list()
                assert got == whole[:m], (where, direction, m)
            assert s.exec(f"exec id from t {where} order by {key}{direction} limit -5").to_list() == whole[-5:]
            rows = s.exec(f"select id, {key} as v from t {where} order by {key}{direction} limit 3")
            assert rows.to_pandas()["id"].tolist() == whole[:3]
