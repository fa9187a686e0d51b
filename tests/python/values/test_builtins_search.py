"""The search and comparison built-ins against numpy and pandas, then the
engine's own rows (nulls, empty, one element, the 1024-element block) and
calls from scripts and queries."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(3)


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


def g(script):
    return tv._global_exec(script)


def test_binsrch_finds_positions_in_a_sorted_vector():
    x = np.unique(RNG.integers(0, 5000, 3000))
    y = RNG.integers(-10, 5010, 500)
    pos = np.searchsorted(x, y)
    expected = [int(p) if p < x.size and x[p] == v else -1 for p, v in zip(pos, y)]
    assert engine("binsrch", vec(x), vec(y)).to_list() == expected
    assert g('binsrch(["a", "c", "e"], "c")').to_python() == 1
    assert g("binsrch([1.5, 2.5], [2.5, NULL])").to_list() == [1, -1]


@pytest.mark.parametrize("script,expected", [
    ("firstNot([NULL, 1, 1, 2])", 1),
    ("firstNot([NULL, 1, 1, 2], 1)", 2),
    ("ifirstNot([NULL, 1, 1, 2], 1)", 3),
    ("lastNot([1, 2, 2, NULL], 2)", 1),
    ("ilastNot([1, 2, 2, NULL])", 2),
    ('firstNot(["", "a", "b"], "a")', "b"),
    ("ifirstNot([1, 1], 1)", -1),
    ("firstHit(gt, [1.0, 5.0, 3.0, 7.0], 4)", 5.0),
    ("ifirstHit(gt, [1, 5, 3, 7], 4)", 1),
    ("ifirstHit(gt, [1, 5, 3, 7], 10)", -1),
    ("ifirstHit(eq, [NULL, 2, 2], 2)", 1),
])
def test_first_and_last_elements(script, expected):
    assert g(script).to_python() == expected


def test_first_not_and_first_hit_of_nothing_are_null():
    assert g("firstNot([1, 1], 1)").is_null()
    assert g("firstHit(lt, [5, 6], 1)").is_null()
    with pytest.raises(Exception, match="firstHit: the first argument must be a function"):
        g("firstHit(1, [1, 2], 1)")


@pytest.mark.parametrize("data", [[1.0, 2.0, 2.0, 3.0], [3.0, 2.0, 2.0, 1.0], [1.0, 3.0, 2.0], [1.0, np.nan, 2.0],
                                  [5.0], []])
def test_monotonic_as_pandas(data):
    s = pd.Series(data, dtype=float)
    v = tv.Vector.from_list([None if np.isnan(x) else x for x in data], type="DOUBLE")
    assert engine("isMonotonicIncreasing", v).to_python() == s.is_monotonic_increasing
    assert engine("isMonotonicDecreasing", v).to_python() == s.is_monotonic_decreasing
    assert engine("isMonotonic", v).to_python() == (s.is_monotonic_increasing or s.is_monotonic_decreasing)


def test_is_sorted_puts_nulls_first():
    assert g("isSorted([NULL, 1, 2, 2])").to_python() is True
    assert g("isSorted([1, NULL, 2])").to_python() is False
    assert g("isSorted([3, 2, NULL], false)").to_python() is True
    assert g('isSorted(["a", "b", "b"])').to_python() is True
    x = np.sort(RNG.normal(size=3000))
    assert engine("isSorted", vec(x)).to_python() is True
    x[2000], x[2001] = x[2001], x[2000]
    assert engine("isSorted", vec(x)).to_python() is False


def test_peaks_and_valleys_as_argrelextrema():
    x = RNG.normal(size=2100)
    peaks = np.zeros(x.size, dtype=bool)
    peaks[1:-1] = (x[1:-1] > x[:-2]) & (x[1:-1] > x[2:])
    valleys = np.zeros(x.size, dtype=bool)
    valleys[1:-1] = (x[1:-1] < x[:-2]) & (x[1:-1] < x[2:])
    assert engine("isPeak", vec(x)).to_list() == peaks.tolist()
    assert engine("isValley", vec(x)).to_list() == valleys.tolist()
    # A plateau counts when not strict; nulls and the ends never do.
    assert g("isPeak([1, 3, 2, 2, 5, 5, 1], false)").to_list() == [False, True, False, False, True, True, False]
    assert g("isPeak([1, 3, 2, 2, 5, 5, 1])").to_list() == [False, True, False, False, False, False, False]
    assert g("isValley([3, NULL, 0, 1])").to_list() == [False, False, False, False]
    assert g("isPeak([1.0][0:0])").to_list() == []


@pytest.mark.parametrize("mode", ["prev", "next", "either", "both"])
def test_value_changed_as_shift_comparisons(mode):
    x = pd.Series(RNG.integers(0, 3, 2050)).astype(float)
    x[::7] = np.nan
    key = x.fillna(-1)
    prev = (key != key.shift()) & key.shift().notna()
    nxt = (key != key.shift(-1)) & key.shift(-1).notna()
    expected = {"prev": prev, "next": nxt, "either": prev | nxt, "both": prev & nxt}[mode]
    got = engine("valueChanged", vec(x.to_numpy()), tv.String(mode)).to_list()
    assert got == expected.tolist()


def test_mask_as_pandas():
    x = pd.Series([1.0, 2.0, 3.0, np.nan])
    cond = [True, False, True, False]
    got = engine("mask", vec(x.to_numpy()), tv.Vector.from_list(cond, type="BOOL")).to_numpy()
    np.testing.assert_array_equal(got, x.mask(cond).to_numpy())
    assert g("mask([1, 2, 3], [false, true, false])").to_list() == [1, None, 3]
    with pytest.raises(Exception, match="mask: the second argument must be booleans"):
        g("mask([1, 2, 3], [true])")


def test_products_and_distances_of_two_vectors():
    x, y = RNG.normal(size=1500), RNG.normal(size=1500)
    assert engine("dot", vec(x), vec(y)).to_python() == pytest.approx(np.dot(x, y), rel=1e-12)
    assert engine("euclidean", vec(x), vec(y)).to_python() == pytest.approx(np.linalg.norm(x - y), rel=1e-12)
    xy = np.dot(x, y)
    assert engine("tanimoto", vec(x), vec(y)).to_python() == pytest.approx(xy / (x @ x + y @ y - xy), rel=1e-12)
    stat = g("crossStat([1.0, 2.0, NULL, 4.0], [3.0, 4.0, 5.0, NULL])")
    assert [v.to_python() for v in stat] == [2, 3.0, 7.0, 5.0, 25.0, 11.0]
    assert g("dot([1.0][0:0], [1.0][0:0])").is_null()
    with pytest.raises(Exception, match="euclidean: the arguments have different sizes"):
        g("euclidean([1.0, 2.0], [1.0])")


def test_cross_applies_a_function_to_every_pair():
    m = g("cross(add, [1, 2], [10, 20, 30])").to_numpy()
    np.testing.assert_array_equal(np.asarray(m, dtype=float), np.add.outer([1, 2], [10, 20, 30]))
    m = g("pcross(pow, [2.0, 3.0], [1, 2])").to_numpy()
    np.testing.assert_array_equal(np.asarray(m, dtype=float), np.power.outer([2.0, 3.0], [1, 2]))
    assert g("cross(add, 1, 2)").to_python() == 3
    s = tv.Session()
    # Results that are not numbers: a tuple of them, row by row.
    pairs = s.exec("def f(a, b) { return [a, b] }; cross(f, [1, 2], [10, 20])")
    assert [p.to_list() for p in pairs] == [[1, 10], [1, 20], [2, 10], [2, 20]]


def test_from_queries():
    df = pd.DataFrame({"k": [1, 1, 1, 2, 2], "x": [1.0, 3.0, 2.0, 5.0, 4.0], "y": [1.0, 1.0, 2.0, 2.0, 3.0]})
    s = tv.Session()
    s.variable({"t": df})
    got = s.exec("select dot(x, y) as d, firstNot(x, 1.0) as f, isMonotonicIncreasing(x) as m from t group by k")
    got = got.to_pandas()
    assert list(got["d"]) == [1.0 + 3.0 + 4.0, 10.0 + 12.0]
    assert list(got["f"]) == [3.0, 5.0] and list(got["m"]) == [False, False]
    got = s.exec("select valueChanged(y) as c from t context by k").to_pandas()
    assert list(got["c"]) == [False, False, True, False, True]


def test_matrix_from_columns_and_from_a_type():
    m = g("matrix([1, 2], [3, 4], [5, 6])")
    assert str(engine("typestr", m)) == "INT MATRIX"
    np.testing.assert_array_equal(np.asarray(m.to_numpy()), np.column_stack([[1, 2], [3, 4], [5, 6]]))
    m = g("matrix(matrix([1, 2], [3, 4]), [5.5, 6.0])")  # numbers of two types meet in DOUBLE
    assert str(engine("typestr", m)) == "DOUBLE MATRIX"
    np.testing.assert_array_equal(np.asarray(m.to_numpy()), [[1, 3, 5.5], [2, 4, 6.0]])
    filled = g('matrix("DOUBLE", 2, 3, 3, 1.5)').to_numpy()
    np.testing.assert_array_equal(np.asarray(filled), np.full((2, 3), 1.5))
    assert np.asarray(g('matrix("INT", 0, 2)').to_numpy()).shape in ((0, 2), (0,))
    with pytest.raises(Exception, match="matrix: the columns must have the same length"):
        g("matrix([1, 2], [3])")
    with pytest.raises(Exception, match='matrix: "FOO" is not a type'):
        g('matrix("FOO", 1, 1)')


def test_member_of_tables_and_dictionaries():
    assert g('member(table([1, 2] as a, [3.5, 4.5] as b), "b")').to_list() == [3.5, 4.5]
    assert g('member(dict(["x", "y"], [5, 6]), "y")').to_python() == 6
    with pytest.raises(Exception, match='member: the table has no column named "c"'):
        g('member(table([1, 2] as a), "c")')
    with pytest.raises(Exception, match="member: the first argument must be a table or a dictionary"):
        g('member([1, 2], "a")')


def test_halves_of_sixteen_byte_values():
    text = "5d212a78-cc48-e3b1-4235-b4d91473ee87"
    u = tv.Vector.from_list([text, None], type="UUID")
    value = int(text.replace("-", ""), 16)
    signed = lambda v: v - (1 << 64) if v >= 1 << 63 else v  # noqa: E731
    high, low = engine("highLong", u).to_list(), engine("lowLong", u).to_list()
    assert high == [signed(value >> 64), None] and low == [signed(value & ((1 << 64) - 1)), None]
    assert engine("highLong", u[0]).to_python() == high[0]
    as_double = np.array([value & ((1 << 64) - 1)], dtype=np.uint64).view(np.float64)[0]
    got = engine("lowDouble", u[0])
    assert got.is_null() if not np.isfinite(as_double) else got.to_python() == as_double
    with pytest.raises(Exception, match="highLong: the argument must be of a 16-byte type"):
        g("highLong(5)")


def test_tuple_sum_and_unified_calls():
    assert g("tupleSum([[1, 2.0], [3, 4.0]])").to_list() == [4.0, 6.0]
    parts = g("tupleSum([[[1, 2], 5], [[3, 4], 6]])")
    assert parts[0].to_list() == [4, 6] and parts[1].to_python() == 11
    call = g("makeUnifiedCall(add, [1, 2])")
    assert g("eval(makeUnifiedCall(add, [1, 2]))").to_python() == 3 and "add" in str(call)


def test_coevent_counts_pairs_within_the_window():
    events = ["a", "b", "a", "c", "b"]
    times = [1, 2, 3, 10, 11]
    s = tv.Session()
    s.variable({"e": tv.Vector.from_list(events, type="STRING"), "t": tv.Vector.from_list(times, type="INT")})
    got = s.exec("coevent(e, t, 2)").to_pandas()
    expected = {}
    for i in range(len(events)):
        for j in range(i + 1, len(events)):
            if times[j] - times[i] <= 2:
                key = tuple(sorted((events[i], events[j])))
                expected[key] = expected.get(key, 0) + 1
    assert dict(zip(zip(got["event1"], got["event2"]), got["hits"])) == expected
    got = s.exec("coevent(e, t, 2, true)").to_pandas()
    assert ("b", "a") in set(zip(got["event1"], got["event2"]))
    with pytest.raises(Exception, match="coevent: the event times must be ascending"):
        g('coevent(["a", "b"], [2, 1], 5)')


def test_sorted_keys_order_rows_as_their_values():
    n = 2000
    a = RNG.integers(-3, 3, n)
    b = np.round(RNG.normal(size=n), 1)
    b[::50] = np.nan
    c = RNG.choice(["", "a", "ab", "b", "a\x00"], n)
    s = tv.Session()
    s.variable({"a": vec(a), "b": vec(b), "c": tv.Vector.from_list(list(c), type="STRING")})
    order = s.exec("isort(makeSortedKey(a, b, c))").to_list()
    # Nulls first, then values; ties keep their positions.
    b_key = np.where(np.isnan(b), -np.inf, b)
    c_rank = np.searchsorted(np.array(sorted(set(c))), c)
    assert order == list(np.lexsort((np.arange(n), c_rank, b_key, a)))
    keys = s.exec("makeKey(a, b, c)")
    assert str(engine("typestr", keys)) == "BLOB VECTOR"
    # Equal rows and only equal rows share a key.
    rows = list(zip(a.tolist(), [None if np.isnan(v) else v for v in b], c.tolist()))
    assert s.exec("nunique(makeKey(a, b, c))").to_python() == len(set(rows))
    assert str(engine("typestr", g('makeKey(1, "x")'))) == "BLOB"
    with pytest.raises(Exception, match="makeKey: the vectors must have the same length"):
        g("makeKey([1, 2], [1])")


@pytest.mark.parametrize("script,message", [
    ('binsrch([1, 2, 3], "a")', "binsrch: the second argument must be of the same kind"),
    ('firstNot([1, 2], "a")', "firstNot: the second argument must be of the same kind"),
    ('ilastNot(["a", "b"], 1)', "ilastNot: the second argument must be of the same kind"),
    ('makeUnifiedCall("add", [1, 2])', "makeUnifiedCall: the first argument must be a function"),
    ('member(dict(["a"], [1]), ["a"])', "member: the member must be named by a scalar"),
    ("isPeak([\"a\", \"b\"])", "isPeak: the argument must be a numeric vector"),
    ("valueChanged([1, 2], \"sideways\")", "valueChanged: the mode must be"),
])
def test_wrong_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        g(script)
