"""Joins on SYMBOL keys give what the same joins give on the keys as STRING:
the same rows in the same order, null keys matching null keys, keys only one
side has, duplicate keys; with both sides on one symbol dictionary or on two
of different sizes, alone or beside other key columns, and SYMBOL keys
against STRING keys. Inner and left joins are checked against pandas' merge
too, row for row (it keeps the left order and each left row's matches in
right order, as the engine does)."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

FUNCS = ["ej", "lj", "fj", "lsj", "sej"]
KEYS = [["s"], ["s", "k"], ["k", "s"]]


def side(rng, rows, lo, hi, value):
    """rows of s (texts lo .. hi-1 with duplicates and a twentieth null), k (0 .. 3), t (ascending) and value."""
    texts = np.array([f"t{i:06d}" for i in range(lo, hi)], dtype=object)
    s = texts[rng.integers(0, hi - lo, rows)]
    s[rng.random(rows) < 0.05] = None
    return pd.DataFrame({"s": s, "k": rng.integers(0, 3, rows), "t": np.sort(rng.integers(0, 10 * rows, rows)),
                         value: rng.random(rows)})


def session(left, right, shared):
    """l and r with SYMBOL keys (one dictionary when shared), ls and rs with the keys as STRING."""
    s = tv.Session()
    if shared:
        both = pd.concat([left.rename(columns={"x": "v"}).assign(part=0),
                          right.rename(columns={"y": "v"}).assign(part=1)], ignore_index=True)
        s.exec("l = select s, k, t, v as x from u where part = 0; r = select s, k, t, v as y from u where part = 1",
               {"u": tv.Table.from_pandas(both, types={"s": "SYMBOL"})})
    else:
        s.exec("l = 0; r = 0", {})
        s.variable({"l": tv.Table.from_pandas(left, types={"s": "SYMBOL"}),
                    "r": tv.Table.from_pandas(right, types={"s": "SYMBOL"})})
    s.exec("ls = select string(s) as s, k, t, x from l; rs = select string(s) as s, k, t, y from r")
    return s


def frame(result):
    got = result.to_pandas()
    if "s" in got:
        got["s"] = got["s"].astype(object).where(got["s"].notna(), "").astype(str)
    return got


# (left rows, left texts, right rows, right texts): few and many distinct
# texts, the left or the right dictionary the larger, sides that share few texts.
SHAPES = [(600, (0, 6), 400, (3, 9)),
          (3000, (0, 2500), 1000, (1500, 4000)),
          (800, (0, 700), 3000, (200, 3000)),
          (1500, (0, 1000), 1500, (990, 2000))]


@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("shape", range(len(SHAPES)))
def test_symbol_joins_match_the_same_joins_on_strings(shape, shared):
    nl, (llo, lhi), nr, (rlo, rhi) = SHAPES[shape]
    rng = np.random.default_rng(100 + shape)
    s = session(side(rng, nl, llo, lhi, "x"), side(rng, nr, rlo, rhi, "y"), shared)
    for keys in KEYS + [["s", "t"]]:
        columns = ", ".join(keys + ["y"])
        s.exec(f"rk = select {columns} from r; rsk = select {columns} from rs")
        for func in FUNCS if keys != ["s", "t"] else ["aj"]:
            call = f"{func}(%s, %s, {keys})".replace("'", '"')
            expected = frame(s.exec(call % ("ls", "rsk")))
            for left, right in [("l", "rk"), ("l", "rsk"), ("ls", "rk")]:
                got = frame(s.exec(call % (left, right)))
                pd.testing.assert_frame_equal(got, expected, check_dtype=False, obj=call % (left, right))


@pytest.mark.parametrize("shared", [False, True])
def test_symbol_joins_of_many_rows_agree_with_pandas_merge(shared):
    # Rows enough for the join's parallel passes; every left text once, the
    # right's drawn with repeats from a range a fifth wider.
    n = 300_000
    rng = np.random.default_rng(3)
    texts = np.array([f"s{i:07d}" for i in range(n * 6 // 5)], dtype=object)
    left = pd.DataFrame({"s": texts[rng.permutation(n)], "k": 0, "t": 0, "x": rng.random(n)})
    right = pd.DataFrame({"s": texts[rng.integers(0, n * 6 // 5, n)], "k": 0, "t": 0, "y": rng.random(n)})
    right.loc[rng.random(n) < 0.01, "s"] = None
    s = session(left, right, shared)
    s.exec("l = select s, x from l; r = select s, y from r")
    # The rows as a set: the order of pandas' merge differs between its
    # versions (the order itself is checked against the joins on STRING keys).
    def rows(df):
        return df.sort_values(["s", "x", "y"], ignore_index=True)

    for func, how in [("ej", "inner"), ("lj", "left")]:
        got = frame(s.exec(f'select s, x, y from {func}(l, r, "s")'))
        expected = left.merge(right[["s", "y"]], on="s", how=how)[["s", "x", "y"]]
        expected["s"] = expected["s"].astype(str)
        pd.testing.assert_frame_equal(rows(got), rows(expected), check_dtype=False)
        reverse = frame(s.exec(f'select s, x, y from {func}(r, l, "s")'))
        expected = right[["s", "y"]].merge(left[["s", "x"]], on="s", how=how)[["s", "x", "y"]]
        expected["s"] = expected["s"].astype(object).where(expected["s"].notna(), "").astype(str)
        pd.testing.assert_frame_equal(rows(reverse), rows(expected), check_dtype=False)


def test_null_and_absent_symbols():
    s = tv.Session()
    s.exec('l = table(symbol(["a", "", "b", "a", "q"]) as s, [1, 2, 3, 4, 5] as x);'
           'r = table(symbol(["", "a", "c", "a"]) as s, [10, 20, 30, 40] as y);'
           'e = select * from r where y > 100')
    assert s.exec('exec x, y from ej(l, r, "s")').to_pandas().to_dict("list") == {
        "x": [1, 1, 2, 4, 4], "y": [20, 40, 10, 20, 40]}
    got = s.exec('exec x, y from lj(l, r, "s")').to_pandas()
    assert got["x"].tolist() == [1, 1, 2, 3, 4, 4, 5] and got["y"].isna().tolist() == [False] * 3 + [True] + [False] * 2 + [True]
    assert s.exec('exec x from lsj(l, r, "s")').to_list() == [1, 2, 4]
    assert s.exec('exec count(*) from ej(l, e, "s")').to_python() == 0
    assert s.exec('exec count(*) from lj(l, e, "s")').to_python() == 5
