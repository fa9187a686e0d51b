"""sum and rowSum of integers against Python's own integers: the exact LONG
result (above 2^53 too), or the overflow error when it leaves LONG or lands
on its null, nulls skipped; over vectors read in several blocks of 1024 rows
and spans of 4096, with and without nulls, where partial totals wrap and
where they do not. rowSum of DOUBLE columns against the same sums in column
order."""
import numpy as np
import pytest

import _tervanecpp as tv

LONG_MIN, LONG_MAX = -2 ** 63, 2 ** 63 - 1
TYPES = {"LONG": np.int64, "INT": np.int32, "SHORT": np.int16, "CHAR": np.int8}


def vec(values, kind="LONG"):
    null = np.iinfo(TYPES[kind]).min  # the type's null
    return tv.Vector.from_numpy(np.array([null if v is None else v for v in values], dtype=TYPES[kind]))


def exact_sum(values):
    p = [v for v in values if v is not None]
    return sum(p) if p else None


def fits(total):
    return total is None or LONG_MIN < total <= LONG_MAX


def cancelling(n, high, seed, nulls=0.0):
    """n values in [-high, high) that nearly cancel out: running totals wrap
    where high is large, the sum stays small. A share of nulls."""
    rng = np.random.default_rng(seed)
    half = [int(v) for v in rng.integers(-high, high, n // 2)]
    values = half + [-v + int(rng.integers(-9, 9)) for v in half]
    values = [values[i] for i in rng.permutation(len(values))]
    return [None if rng.random() < nulls else v for v in values]


def small(n, at=None, nulls=0.0, seed=1):
    rng = np.random.default_rng(seed)
    values = [None if rng.random() < nulls else int(v) for v in rng.integers(-1000, 1000, n)]
    for i, v in (at or {}).items():
        values[i] = v
    return values


SUMS = [
    ("wrapping, no nulls", cancelling(10_001, 2 ** 62, 1)),
    ("wrapping, nulls", cancelling(10_001, 2 ** 62, 2, nulls=0.05)),
    ("beyond 2^53, nulls", cancelling(9_000, 2 ** 55, 3, nulls=0.3)),
    # One span of large values among small ones, a null in each span.
    ("one large span", small(12_300, {100: None, 5000: None, 5001: 2 ** 60 + 1, 9000: None})),
    ("all null", [None] * 5000),
    # A span's sum leaves LONG; each span's sum fits, their total does not; the total lands on the null.
    ("overflow in a span", small(9000, {10: None, 4100: 2 ** 62, 4101: 2 ** 62, 4102: 2 ** 62})),
    ("overflow across spans", small(9000, {10: None, 100: LONG_MAX - 5000, 5000: LONG_MAX - 5000})),
    ("on the null", small(5000, {10: None, 1: LONG_MIN + 1}) + [-exact_sum(small(5000, {10: None, 1: 0})) - 1]),
]


@pytest.mark.parametrize("values", [v for _, v in SUMS], ids=[k for k, _ in SUMS])
def test_sum_of_long_is_exact_or_fails(values):
    total = exact_sum(values)
    if fits(total):
        got = tv._sum(vec(values))
        assert (None if got.is_null() else int(str(got))) == total
    else:
        with pytest.raises(RuntimeError, match="Integer overflow in sum of LONG"):
            tv._sum(vec(values))


@pytest.mark.parametrize("kind", ["INT", "SHORT", "CHAR"])
def test_sum_of_narrow_types_at_their_limits(kind):
    info = np.iinfo(TYPES[kind])
    for nulls in (False, True):
        values = [info.max] * 9000
        if nulls:
            values[::7] = [None] * len(values[::7])
        assert int(str(tv._sum(vec(values, kind)))) == exact_sum(values)
    bools = tv.Vector.from_list([True, None, True, False] * 3000, type="BOOL")
    assert int(str(tv._sum(bools))) == 6000


def row_sums(columns):
    """Each row's exact sum of its non-null values (None for none)."""
    return [exact_sum(row) for row in zip(*columns)]


def spread(n, seed, nulls=0.0, high=2 ** 61):
    rng = np.random.default_rng(seed)
    return [None if rng.random() < nulls else int(v) for v in rng.integers(-high, high, n)]


ROWS = [
    ("three, no nulls", [spread(2500, 1), spread(2500, 2), spread(2500, 3)]),
    ("three, nulls", [spread(2500, 4, 0.2), spread(2500, 5, 0.2), spread(2500, 6, 0.2)]),
    ("six, nulls", [spread(2100, k, 0.1, 2 ** 60) for k in range(7, 13)]),
    ("nine, no nulls", [spread(2100, k, 0.0, 2 ** 59) for k in range(13, 22)]),
    # Totals that wrap within the first four columns and come back in the later ones.
    ("wrap and back", [[2 ** 62] * 2000, [2 ** 62] * 2000, [1] * 2000, [None] * 2000, [-2 ** 62] * 2000]),
    ("wrap and back, nulls", [[2 ** 62, None] * 1000, [2 ** 62] * 2000, [-2 ** 62] * 2000]),
    # One row past the first block leaves LONG, or lands on its null.
    ("overflow", [small(3000, {2000: LONG_MAX}), small(3000, {2000: 5000}), small(3000)]),
    ("overflow, nulls", [small(3000, {2000: LONG_MAX}, 0.1, 2), small(3000, {2000: 5000}), small(3000, None, 0.1)]),
    ("on the null", [small(3000, {1500: LONG_MIN + 1}), small(3000, {1500: -1}), small(3000, {1500: None})]),
    ("on the null, five", [[0] * 1099 + [-1], [0] * 1100, [0] * 1100, [0] * 1100, [-LONG_MAX] * 1100]),
]


@pytest.mark.parametrize("columns", [c for _, c in ROWS], ids=[k for k, _ in ROWS])
def test_row_sums_of_long_columns_are_exact_or_fail(columns):
    expected = row_sums(columns)
    args = [vec(c) for c in columns]
    if all(fits(t) for t in expected):
        got = tv._rowSum(*args)
        assert str(tv._typestr(got)) == "LONG VECTOR"
        assert got.to_list() == expected
    else:
        with pytest.raises(RuntimeError, match="Integer overflow in rowSum of LONG"):
            tv._rowSum(*args)


def test_row_sums_of_mixed_integer_columns_and_scalars():
    a, b = spread(1500, 30, 0.1, 2 ** 30), spread(1500, 31, 0.1, 2 ** 62)
    got = tv._rowSum(vec([None if v is None else v // 4 for v in a], "INT"), vec(b), tv.Long(2 ** 61))
    assert got.to_list() == row_sums([[None if v is None else v // 4 for v in a], b, [2 ** 61] * 1500])
    assert tv._rowSum(vec([None] * 1500), tv.Long(7)).to_list() == [7] * 1500


def column_order_sums(columns):
    """Each row's non-null values added in column order from 0.0; null for a
    row without one or whose sum is not finite."""
    out = []
    for row in zip(*columns):
        p = [v for v in row if not np.isnan(v)]
        s = 0.0
        for v in p:
            s += float(v)  # a Python float: inf past DOUBLE's range
        out.append(s if p and np.isfinite(s) else None)
    return out


@pytest.mark.parametrize("count,nulls", [(1, 0.0), (3, 0.0), (3, 0.2), (6, 0.1), (9, 0.0)])
def test_row_sums_of_double_columns_add_in_column_order(count, nulls):
    rng = np.random.default_rng(count)
    columns = [rng.normal(0.0, 1e6, 2500) * 10.0 ** rng.integers(-5, 5, 2500) for _ in range(count)]
    columns[0][5] = 1e308
    columns[-1][5] = 1e308  # not finite
    for c in columns:
        c[rng.random(2500) < nulls] = np.nan
    got = tv._rowSum(*[tv.Vector.from_numpy(c) for c in columns]).to_list()
    assert got == column_order_sums(columns)
