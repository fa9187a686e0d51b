"""Moving and time windows over integers: a window that selects a value
(mmax, mmin, mfirst, mlast) gives it in the input's type, msum and tmsum give
the exact LONG sum or fail as the integer sums do, and means and medians are
rounded once from the exact values. Each function against Python's own integers over LONG values beyond 2^53
(where a DOUBLE loses the last digits), INT and SHORT over their whole range,
with nulls, windows around the 1024-row block and minPeriods."""
from fractions import Fraction

import numpy as np
import pytest

import _tervanecpp as tv

N = 2600
TYPES = {"LONG": np.int64, "INT": np.int32, "SHORT": np.int16, "CHAR": np.int8}


def data(kind, seed=3):
    """Values of the type with 8 % nulls (None); LONG values of about 2^54,
    so that a window of 1100 still sums inside LONG."""
    rng = np.random.default_rng(seed)
    info = np.iinfo(TYPES[kind])
    high = 2 ** 54 if kind == "LONG" else info.max
    values = [int(v) for v in rng.integers(-high, high, N, endpoint=True)]
    return [None if rng.random() < 0.08 else v for v in values]


def vec(values, kind):
    null = np.iinfo(TYPES[kind]).min  # the type's null
    return tv.Vector.from_numpy(np.array([null if v is None else v for v in values], dtype=TYPES[kind]))


def median(p):
    s = sorted(p)
    m = len(s) // 2
    return s[m] if len(s) % 2 else Fraction(s[m - 1] + s[m], 2)


def moving_reference(values, w, mp):
    """name -> expected values of the row windows, by the engine's window rule."""
    out = {k: [] for k in ("msum", "mavg", "mcount", "mmax", "mmin", "mimax", "mimin", "mfirst", "mlast", "mmed")}
    for i in range(len(values)):
        start = max(0, i - w + 1)
        win = values[start:i + 1]
        p = [v for v in win if v is not None]
        full = len(p) >= mp if mp else i >= w - 1
        has = full and bool(p)
        out["msum"].append(sum(p) if has else None)
        out["mavg"].append(Fraction(sum(p), len(p)) if has else None)
        out["mcount"].append(len(p) if full else None)
        out["mmax"].append(max(p) if has else None)
        out["mmin"].append(min(p) if has else None)
        out["mimax"].append(win.index(max(p)) if has else None)
        out["mimin"].append(win.index(min(p)) if has else None)
        out["mfirst"].append(win[0] if full else None)
        out["mlast"].append(win[-1] if full else None)
        out["mmed"].append(median(p) if has else None)
    return out


def result_type(name, kind, expected):
    if name == "msum":
        return "LONG"
    if name in ("mcount", "mimax", "mimin"):
        return "INT"
    if name in ("mavg", "mmed"):
        return "DOUBLE"
    return kind


def check(name, got, expected, kind):
    base = name[1:] if name.startswith("tm") else name  # tmsum follows msum's rule, ...
    typed = result_type(base, kind, expected)
    assert str(tv._typestr(got)) == typed + " VECTOR", name
    got = got.to_list()
    assert [v is None for v in got] == [v is None for v in expected], name
    for i, (g, e) in enumerate(zip(got, expected)):
        if e is None:
            continue
        if base == "mavg":  # from the exact sum: within a rounding of the exact mean
            assert g == pytest.approx(float(e), rel=2 ** -52, abs=0), f"{name} row {i}"
        else:  # the value itself, or (a median) the DOUBLE nearest it
            assert g == (float(e) if typed == "DOUBLE" else e), f"{name} row {i}: {g} != {e}"


CONFIGS = [("LONG", 1, None), ("LONG", 3, None), ("LONG", 20, 2), ("LONG", 1030, None), ("LONG", 1100, 1),
           ("INT", 3, None), ("INT", 20, 2), ("SHORT", 20, None), ("SHORT", 1030, 3)]


@pytest.mark.parametrize("kind,w,mp", CONFIGS)
def test_moving_windows_of_integers_are_exact_and_keep_the_type(kind, w, mp):
    values = data(kind)
    expected = moving_reference(values, w, mp)
    window = (tv.Int(w),) if mp is None else (tv.Int(w), tv.Int(mp))
    for name, want in expected.items():
        check(name, getattr(tv, "_" + name)(vec(values, kind), *window), want, kind)


def time_reference(times, values, window):
    out = {k: [] for k in ("tmsum", "tmavg", "tmmax", "tmmin", "tmfirst", "tmlast", "tmmed")}
    first = 0
    for i in range(len(values)):
        while times[i] - times[first] >= window:
            first += 1
        p = [v for v in values[first:i + 1] if v is not None]
        out["tmsum"].append(sum(p) if p else None)
        out["tmavg"].append(Fraction(sum(p), len(p)) if p else None)
        out["tmmax"].append(max(p) if p else None)
        out["tmmin"].append(min(p) if p else None)
        out["tmfirst"].append(values[first])
        out["tmlast"].append(values[i])
        out["tmmed"].append(median(p) if p else None)
    return out


@pytest.mark.parametrize("kind,window", [("LONG", 7), ("LONG", 3000), ("INT", 7), ("SHORT", 50)])
def test_time_windows_of_integers_are_exact_and_keep_the_type(kind, window):
    values = data(kind, seed=5)
    times = np.cumsum(np.random.default_rng(5).integers(0, 4, N)).astype(np.int64)  # repeated times too
    t = tv.Vector.from_numpy(times)
    for name, want in time_reference(times.tolist(), values, window).items():
        check(name, getattr(tv, "_" + name)(t, vec(values, kind), tv.Int(window)), want, kind)


BIG = 9007199254740993  # 2^53 + 1: no DOUBLE holds it


@pytest.mark.parametrize("script,want", [
    (f"msum([{BIG}, 0], 1)", [BIG, 0]),
    (f"mmax([{BIG}, 1, {BIG + 2}], 2)", [None, BIG, BIG + 2]),
    (f"mmin([{BIG}, {BIG + 2}, {BIG + 4}], 2)", [None, BIG, BIG + 2]),
    (f"mfirst([{BIG}, 1, {BIG + 2}], 2)", [None, BIG, 1]),
    (f"mlast([{BIG}, 1, {BIG + 2}], 2)", [None, 1, BIG + 2]),
    (f"tmmax([1, 2, 3], [{BIG}, 1, {BIG + 2}], 2)", [BIG, BIG, BIG + 2]),
    (f"tmsum([1, 2, 3], [{BIG}, 2, -2], 2)", [BIG, BIG + 2, 0]),
    # A window short of its rows gives no result, so its sum cannot overflow.
    ("msum([9223372036854775807, 1, -2], 3)", [None, None, 9223372036854775806]),
])
def test_issue_rows(script, want):
    assert tv._global_exec(script).to_list() == want


def test_a_median_of_integers_is_the_double_nearest_the_exact_one():
    # (2^53 + 1 + 2^53 + 5) / 2 = 2^53 + 3, a tie between two doubles: the even one.
    got = tv._global_exec(f"mmed([{BIG}, {BIG + 4}, 5], 2)")
    assert str(tv._typestr(got)) == "DOUBLE VECTOR"
    assert got.to_list() == [None, float(BIG + 3), float((BIG + 9) // 2)]
    assert tv._global_exec(f"tmmed([1, 2], [{BIG}, {BIG + 4}], 5)").to_list() == [float(BIG), float(BIG + 3)]
    assert tv._global_exec("mmed([4, NULL, 7, 1, 2], 3)").to_list() == [None, None, 5.5, 4.0, 2.0]


@pytest.mark.parametrize("script,op,kind", [
    ("msum([9223372036854775800, 8, 1], 2)", "msum", "LONG"),
    ("msum([-9223372036854775807, -1], 2)", "msum", "LONG"),  # would be LONG's null
    ("tmsum([1, 1], [9223372036854775807, 1], 5)", "tmsum", "LONG"),
])
def test_an_integer_window_sum_that_does_not_fit_fails_as_sum_does(script, op, kind):
    with pytest.raises(RuntimeError) as sum_error:
        tv._global_exec("sum([9223372036854775807, 1])")
    expected = str(sum_error.value).split(" at line")[0].replace("in sum of", f"in {op} of")
    with pytest.raises(RuntimeError) as error:
        tv._global_exec(script)
    assert str(error.value).startswith(expected)


def stretches(seed=11):
    """LONG values read a block of 1024 rows at a time in different ways in
    one vector: small values, a stretch of values about +-2^61 (alternating,
    so every window still sums inside LONG), a stretch with nulls, a stretch
    of values about +-2^55 (beyond what long windows may hold without a
    test) with a null inside, and small values again."""
    rng = np.random.default_rng(seed)
    values = [int(v) for v in rng.integers(-1000, 1000, 6000)]
    for i in range(1500, 1600):
        values[i] = (1 if i % 2 else -1) * (2 ** 61 + int(rng.integers(0, 2 ** 40)))
    for i in range(2000, 2100):
        if rng.random() < 0.3:
            values[i] = None
    for i in range(3000, 4200):
        values[i] = (1 if i % 2 else -1) * int(rng.integers(2 ** 55, 2 ** 56))
    values[3500] = None
    return values


@pytest.mark.parametrize("w,mp", [(1, None), (4, None), (20, 1), (300, None), (1030, None), (1030, 7)])
def test_moving_sums_over_stretches_read_in_different_ways(w, mp):
    values = stretches()
    expected = moving_reference(values, w, mp)
    window = (tv.Int(w),) if mp is None else (tv.Int(w), tv.Int(mp))
    for name in ("msum", "mavg", "mcount"):
        check(name, getattr(tv, "_" + name)(vec(values, "LONG"), *window), expected[name], "LONG")


LONG_MAX = 2 ** 63 - 1


def placed(n, at):
    """n small values with the given values placed at their rows."""
    values = [i % 7 - 3 for i in range(n)]
    for i, v in at.items():
        values[i] = v
    return values


@pytest.mark.parametrize("values,w,fits", [
    # A window across the first block's edge whose sum leaves LONG, or lands on its null.
    (placed(3000, {1023: 2 ** 62 + 2 ** 61, 1024: 2 ** 62 + 2 ** 61}), 2, False),
    (placed(3000, {2047: LONG_MAX, 2048: 5}), 2, False),
    (placed(3000, {1023: -LONG_MAX, 1024: -1}), 2, False),
    (placed(3000, {1023: -LONG_MAX, 1024: -1, 1025: None}), 3, False),
    # Windows of three values of LONG's greatest / 3 fit; one more each do not.
    (placed(2000, {1500: LONG_MAX // 3, 1501: LONG_MAX // 3, 1502: LONG_MAX // 3 + 1}), 3, True),
    (placed(2000, {1500: LONG_MAX // 3 + 1, 1501: LONG_MAX // 3 + 1, 1502: LONG_MAX // 3 + 1}), 3, False),
    # The only null leaves the window on a block's first row.
    (placed(3000, {1020: None}), 4, True),
    # Large values whose windows fit, in a vector with nulls.
    (placed(3000, {1019: -3, 1020: LONG_MAX, 1021: None, 1022: -LONG_MAX, 1023: LONG_MAX, 1024: -5}), 2, True),
])
def test_a_moving_sum_is_exact_or_fails_in_any_block(values, w, fits):
    expected = moving_reference(values, w, None)
    if fits:
        check("msum", tv._msum(vec(values, "LONG"), tv.Int(w)), expected["msum"], "LONG")
        check("mavg", tv._mavg(vec(values, "LONG"), tv.Int(w)), expected["mavg"], "LONG")
    else:
        with pytest.raises(RuntimeError, match="msum"):
            tv._msum(vec(values, "LONG"), tv.Int(w))


@pytest.mark.parametrize("kind", ["INT", "SHORT", "CHAR"])
def test_moving_sums_of_narrow_types_at_their_limits(kind):
    info = np.iinfo(TYPES[kind])
    values = [info.max if i % 3 else -info.max for i in range(2600)]
    for i in range(1020, 1030):
        values[i] = None
    values[2043] = None  # leaves the window of 5 on the third block's first row
    for w, mp in ((5, None), (1100, 2)):
        expected = moving_reference(values, w, mp)
        window = (tv.Int(w),) if mp is None else (tv.Int(w), tv.Int(mp))
        for name in ("msum", "mavg", "mcount"):
            check(name, getattr(tv, "_" + name)(vec(values, kind), *window), expected[name], kind)
