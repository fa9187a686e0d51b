"""iif over long vectors whose condition compares arithmetic and whose values
are arithmetic is evaluated a block at a time; every such call must give
what the same choice gives when its condition and values are made first and
passed to iif as names: the same type, values, nulls and null flag. Shapes
the blocks do not take (integral values on both sides, two FLOAT values,
LONG against an integer, a NULL literal) are checked the same way."""
import numpy as np
import pytest

import _tervanecpp as tv

SHAPES = [
    # condition, true value, false value
    ("p > 100", "p * q", "-p"),
    ("p >= q", "p", "q"),
    ("q < 500", "p / 2", "0"),
    ("p != d", "p - d", "d"),
    ("p == d", "p", "d * 2"),
    ("p <= 100.5", "1.5", "-2"),
    ("s16 > 3", "p", "1.5"),
    ("f <= 1.5", "f", "f * 2"),
    ("p > 0", "p * 1e308", "-p"),  # overflow: the null
    ("100 < p", "p * q + d", "p \\ q"),
    ("q > 3", "q", "q * 2"),  # integral values: not taken by the blocks
    ("f < 0.5", "f", "f"),  # two FLOAT values stay FLOAT
    ("l > 5", "p", "-p"),  # LONG against an integer compares exactly
    ("p > 100", "p * q", "NULL"),
]

ROWS = [8191, 8192, 20001]


@pytest.fixture(scope="module")
def s():
    return tv.Session()


def load(s, n):
    rng = np.random.default_rng(n)
    s.variable({
        "p": rng.random(n) * 200,
        "d": np.round(rng.random(n) * 200),
        "q": rng.integers(0, 1000, n).astype(np.int32),
        "l": rng.integers(0, 10, n).astype(np.int64) + 2 ** 60,
        "s16": rng.integers(0, 8, n).astype(np.int16),
        "f": (rng.random(n) * 3).astype(np.float32),
    })
    # Nulls on every column, on both sides of a block's edge and at the ends.
    where = sorted({0, 1, 1023, 1024, 5000, n // 2, n - 1})
    every, some = "[" + ", ".join(map(str, where)) + "]", "[" + ", ".join(map(str, where[:-1])) + "]"
    s.exec(f"p[{every}] = NULL; q[{some}] = NULL; f[{every}] = NULL; d[{n - 1}] = NULL; d[[3, 4]] = p[[3, 4]]")


@pytest.mark.parametrize("n", ROWS)
def test_blocks_choose_as_iif_of_the_values_made_first(s, n):
    load(s, n)
    for cond, a, b in SHAPES:
        s.exec(f"block_ = iif({cond}, {a}, {b}); c_ = {cond}; a_ = {a}; b_ = {b}; made_ = iif(c_, a_, b_)")
        shape = f"iif({cond}, {a}, {b}) over {n}"
        assert s.exec("typestr(block_)") == s.exec("typestr(made_)"), shape
        assert s.exec("eqObj(isNull(block_), isNull(made_))"), shape
        assert s.exec("hasNull(block_)") == s.exec("hasNull(made_)"), shape
        got, want = s.exec("block_").to_numpy(), s.exec("made_").to_numpy()
        np.testing.assert_array_equal(got, want, err_msg=shape)


def test_query_columns_and_a_function_of_the_same_name(s):
    load(s, 20001)
    s.exec("t = table(p, q, d); c_ = p > 100; a_ = p * q; b_ = -p; ref_ = iif(c_, a_, b_)")
    assert s.exec("eqObj(exec iif(p > 100, p * q, -p) from t, ref_)")
    assert s.exec("eqObj((select iif(p > 100, p * q, -p) as v from t)[`v], ref_)")
    # The rows a where clause keeps, and groups of a context by.
    assert s.exec("eqObj(exec iif(p > 100, p * q, -p) from t where q > 10, ref_[q > 10])")
    s.exec("g_ = take([0, 1], 20001); tg = table(g_, p, q); made = table(g_, c_, a_, b_)")
    s.exec("got_ = exec iif(p > 100, p * q, -p) from tg context by g_; "
           "want_ = exec iif(c_, a_, b_) from made context by g_")
    assert s.exec("eqObj(got_, want_)")
    # A script function named iif is called, not the built-in.
    other = tv.Session()
    load(other, 20001)
    other.exec("def iif(x, y, z) { return 42 }")
    assert other.exec("iif(p > 100, p * q, -p)") == 42


def test_values_of_other_lengths_are_refused_as_iif_refuses_them(s):
    load(s, 20001)
    s.exec("short_ = p[0:100]")
    with pytest.raises(RuntimeError, match="as long as the condition"):
        s.exec("iif(p > 100, short_ * 2, -p)")
