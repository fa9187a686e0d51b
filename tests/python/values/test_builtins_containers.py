"""The container built-ins against numpy, pandas and Python: drops, lists,
transposes, reshapes (column-major, numpy's order="F"), tiling, stacking,
diagonals, shapes, rows, columns, cells and ranges; then the constructors,
sets, duplicates and hashes, each checked against the reference computed here,
with empty inputs, nulls and bad arguments."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def mat(a):
    return tv.Matrix.from_numpy(np.ascontiguousarray(a))


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


A = np.arange(12.0).reshape(3, 4) * 1.5 - 4.0
B = np.arange(6, dtype=np.int64).reshape(2, 3)


@pytest.mark.parametrize("name,args,expected", [
    ("flip", (mat(A),), A.T),
    ("transpose", (mat(B),), B.T),
    ("repmat", (mat(A), tv.Int(2), tv.Int(3)), np.tile(A, (2, 3))),
    ("repmat", (mat(B), tv.Int(0), tv.Int(2)), np.tile(B, (0, 2))),
    ("diag", (vec(np.array([1.0, -2.0, 3.5])),), np.diag([1.0, -2.0, 3.5])),
    ("reshape", (vec(np.arange(12.0)), tv._global_exec("3:4")), np.arange(12.0).reshape((3, 4), order="F")),
    ("reshape", (vec(np.arange(12.0)), tv._global_exec("NULL:6")), np.arange(12.0).reshape((2, 6), order="F")),
])
def test_matrix_results_agree_with_numpy(name, args, expected):
    got = engine(name, *args).to_numpy()
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_matrix_parts_agree_with_numpy():
    m = mat(A)
    np.testing.assert_array_equal(engine("diag", m).to_numpy(), np.diag(A))
    np.testing.assert_array_equal(engine("reshape", m).to_numpy(), A.reshape(-1, order="F"))
    assert engine("shape", m).to_list() == list(A.shape)
    np.testing.assert_array_equal(engine("row", m, tv.Int(1)).to_numpy(), A[1, :])
    np.testing.assert_array_equal(engine("col", m, tv.Int(2)).to_numpy(), A[:, 2])
    assert engine("cell", m, tv.Int(2), tv.Int(3)).to_python() == A[2, 3]
    rows, cols = np.array([0, 2, 1, 2]), np.array([3, 0, 1, 1])
    np.testing.assert_array_equal(engine("cells", m, vec(rows), vec(cols)).to_numpy(), A[rows, cols])
    np.testing.assert_array_equal(engine("slice", m, tv._global_exec("1:3"), vec(np.array([0, 3]))).to_numpy(),
                                  A[1:3][:, [0, 3]])
    np.testing.assert_array_equal(engine("slice", m, tv.Int(2)).to_numpy(), A[2])
    assert engine("slice", m, tv.Int(2), tv.Int(1)).to_python() == A[2, 1]
    h = engine("concatMatrix", tv._global_exec("[matrix([1.0, 2.0], [3.0, 4.0]), matrix([5.0, 6.0])]"))
    np.testing.assert_array_equal(h.to_numpy(), np.hstack([np.array([[1.0, 3.0], [2.0, 4.0]]), [[5.0], [6.0]]]))
    v = engine("concatMatrix", tv._global_exec("[matrix([1, 2], [3, 4]), matrix([5], [6])]"), tv.Bool(False))
    np.testing.assert_array_equal(v.to_numpy(), np.vstack([[[1, 3], [2, 4]], [[5, 6]]]))
    with pytest.raises(Exception, match="concatMatrix"):
        engine("concatMatrix", tv._global_exec("[matrix([1, 2]), matrix([5, 6, 7])]"))
    with pytest.raises(Exception, match="reshape"):
        engine("reshape", vec(np.arange(5.0)), tv._global_exec("2:2"))
    with pytest.raises(Exception, match="cells"):
        engine("cells", m, vec(np.array([5])), vec(np.array([0])))


@pytest.mark.parametrize("data", [np.arange(10), np.array([], dtype=np.int64), np.arange(2000.0)])
@pytest.mark.parametrize("n", [0, 3, -3, 20, -20])
def test_drop_and_ranges_agree_with_python(data, n):
    expected = data[n:] if n >= 0 else data[:n]
    np.testing.assert_array_equal(engine("drop", vec(data), tv.Int(n)).to_numpy(), expected)
    lo, hi = min(abs(n), len(data)), len(data)
    np.testing.assert_array_equal(engine("subarray", vec(data), tv._global_exec(f"{lo}:{hi}")).to_numpy(), data[lo:hi])


def test_tables_rows_columns_and_flip():
    s = tv.Session()
    s.exec("t = table([1, 2, 3] as a, [4.5, NULL, 6.5] as b, [\"x\", \"y\", \"z\"] as c)")
    assert s.exec("drop(t, 1)").to_pandas()["a"].tolist() == [2, 3]
    assert s.exec("drop(t, -2)").to_pandas()["c"].tolist() == ["x"]
    assert s.exec("keys(flip(t))").to_list() == ["a", "b", "c"]
    assert s.exec("flip(t)['b']").to_list() == [4.5, None, 6.5]
    back = s.exec("flip(flip(t))").to_pandas()
    pd.testing.assert_frame_equal(back, s.exec("t").to_pandas())
    assert s.exec("row(t, 2)['c']").to_python() == "z"
    assert s.exec("cell(t, 0, 'b')").to_python() == 4.5
    assert s.exec("col(t, 0)").to_list() == [1, 2, 3]
    got = s.exec("slice(t, [2, 0], ['c', 'a'])").to_pandas()
    assert list(got.columns) == ["c", "a"] and got["a"].tolist() == [3, 1]
    assert s.exec("shape(t)").to_list() == [3, 3]
    with pytest.raises(Exception, match="col"):
        s.exec("col(t, 'nope')")
    with pytest.raises(Exception, match="row"):
        s.exec("row(t, 3)")


def test_lists_copies_and_tuples():
    assert str(tv._global_exec("typestr(enlist(3))")) == "INT VECTOR"
    assert str(tv._global_exec("enlist([1, 2])")) == "[[1,2]]"
    assert str(tv._global_exec("flip([[1, 2, 3], [4, 5, 6]])")) == "[[1,4],[2,5],[3,6]]"
    assert str(tv._global_exec("subtuple([[1, 2, 3], [4, 5, 6]], 1:3)")) == "[[2,3],[5,6]]"
    s = tv.Session()
    s.exec("x = [[1, 2], [3]]; y = deepCopy(x); z = copy(x); v = [1, 2]; w = copy(v); w[0] = 9")
    assert str(s.exec("y")) == "[[1,2],[3]]" and str(s.exec("z")) == "[[1,2],[3]]"
    assert s.exec("v").to_list() == [1, 2]
    with pytest.raises(Exception, match="subarray"):
        tv._global_exec("subarray([1, 2, 3], 2:5)")
    with pytest.raises(Exception, match="drop"):
        tv._global_exec("drop(1, 1)")


# ---- constructors and descriptions ----------------------------------------------------------

def test_array_and_array_vectors():
    s = tv.Session()
    assert str(s.exec("typestr(array('INT', 3))")) == "INT VECTOR"
    assert s.exec("array('DOUBLE', 3, 10, 1.5)").to_list() == [1.5, 1.5, 1.5]
    assert s.exec("size(array(4, 0, 100))").to_python() == 0
    assert s.exec("bigarray('LONG', 2)").to_list() == [0, 0]
    assert str(s.exec("typestr(array('DECIMAL32(2)', 1))")) == "DECIMAL32 VECTOR"
    av = s.exec("arrayVector([2, 3, 5], [1, 2, 3, 4, 5])")
    assert str(av) == "[[1,2],[3],[4,5]]"
    fixed = s.exec("fixedLengthArrayVector([1, 2, 3], [4, 5, 6])")
    assert str(fixed) == "[[1,4],[2,5],[3,6]]"
    assert str(s.exec("fixedLengthArrayVector([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])")) == "[[1,3,5],[2,4,6]]"
    for bad in ("array('NOPE', 1)", "array('INT', -1)", "fixedLengthArrayVector([1, 2], [3])",
                "arrayVector([2, 4], [1, 2, 3])"):
        with pytest.raises(Exception):
            s.exec(bad)


def test_pairs_points_and_decimals():
    assert tv._global_exec("pair(1, 5)").to_list() == [1, 5]
    assert str(tv._global_exec("typestr(point(1.5, 2.0))")) == "POINT"
    assert str(tv._global_exec("point(1.5, 2)")) == "(1.5, 2)"
    assert str(tv._global_exec("typestr(point([1.0, 2.0], [3.0, 4.0]))")) == "POINT VECTOR"
    from decimal import Decimal, ROUND_HALF_UP
    assert str(tv._global_exec("decimal32(3.14159, 2)")) == "3.14"
    assert str(tv._global_exec("typestr(decimal64([1, 2], 4))")) == "DECIMAL64 VECTOR"
    assert str(tv._global_exec("decimal128('1.5', 10)")) == "1.5000000000"
    a, b = Decimal("12.345"), Decimal("-0.0671")
    for scale in (0, 2, 5, 7):
        expected = (a * b).quantize(Decimal(1).scaleb(-scale), rounding=ROUND_HALF_UP)
        got = tv._global_exec(f"decimalMultiply(decimal64(12.345, 3), decimal64(-0.0671, 4), {scale})")
        assert Decimal(str(got)) == expected
    got = tv._global_exec("decimalMultiply(decimal32([1.25, NULL, 3.5], 2), 3, 1)")
    assert [None if v is None else Decimal(str(v)) for v in got.to_list()] == [Decimal("3.8"), None, Decimal("10.5")]
    with pytest.raises(Exception, match="decimalMultiply"):
        tv._global_exec("decimalMultiply(decimal32(99999.0, 4), decimal32(99999.0, 4), 8)")
    with pytest.raises(Exception, match="decimal32"):
        tv._global_exec("decimal32(1.0, 12)")


def test_add_column_schema_and_descriptions():
    s = tv.Session()
    s.exec("t = table([1, 2] as a)")
    s.exec("addColumn(t, ['b', 'c'], ['DOUBLE', 'STRING'])")
    df = s.exec("t").to_pandas()
    assert list(df.columns) == ["a", "b", "c"]
    assert df["b"].isna().all()
    sch = s.exec("schema(t)['colDefs']").to_pandas()
    assert sch["name"].tolist() == ["a", "b", "c"]
    assert sch["typeString"].tolist() == ["INT", "DOUBLE", "STRING"]
    with pytest.raises(Exception, match="addColumn"):
        s.exec("addColumn(t, 'a', 'INT')")
    assert s.exec("constantDesc([1, 2, NULL])['hasNull']").to_python() is True
    assert str(s.exec("constantDesc(matrix([1, 2], [3, 4]))['form']")) == "MATRIX"
    assert s.exec("constantDesc(matrix([1, 2], [3, 4]))['columns']").to_python() == 2


# ---- sets, duplicates, hashes --------------------------------------------------------------

SET_A = np.array([5, 1, 3, 3, 9, -2, 7, 1], dtype=np.int64)
SET_B = np.array([3, 4, 9, 9, 10, 1], dtype=np.int64)


@pytest.mark.parametrize("name,ref", [
    ("union", lambda a, b: a | b), ("intersection", lambda a, b: a & b),
    ("difference", lambda a, b: a - b), ("symmetricDifference", lambda a, b: a ^ b),
])
def test_set_operations_agree_with_python(name, ref):
    got = engine(name, vec(SET_A), vec(SET_B))
    assert set(engine("keys", got).to_list()) == ref(set(SET_A.tolist()), set(SET_B.tolist()))
    texts = tv._global_exec(f"{name}(['a', 'b', 'c'], ['c', 'd'])")
    assert set(engine("keys", texts).to_list()) == ref({"a", "b", "c"}, {"c", "d"})
    # Sets in, and numbers of two types meet by value.
    mixed = tv._global_exec(f"{name}(set([1, 2, 3]), [2.0, 4.0])")
    assert set(engine("keys", mixed).to_list()) == ref({1, 2, 3}, {2, 4})
    big_a, big_b = np.arange(0, 3000, 2), np.arange(0, 3000, 3)
    got = engine(name, vec(big_a), vec(big_b))
    assert set(engine("keys", got).to_list()) == ref(set(big_a.tolist()), set(big_b.tolist()))


def ordered_set_operation(name, a, b):
    """The members an operation keeps, in the order of their first occurrence (a's, then b's)."""
    in_a, in_b = dict.fromkeys(a), dict.fromkeys(b)
    if name == "union":
        return list(dict.fromkeys(a + b))
    if name == "intersection":
        return [v for v in in_a if v in in_b]
    if name == "difference":
        return [v for v in in_a if v not in in_b]
    return [v for v in in_a if v not in in_b] + [v for v in in_b if v not in in_a]


@pytest.mark.parametrize("name", ["union", "intersection", "difference", "symmetricDifference"])
@pytest.mark.parametrize("dtype", ["float64", "int64", "int32"])
def test_set_operations_of_many_numbers_keep_each_member_once_in_order(name, dtype):
    rng = np.random.default_rng(11)
    a = rng.integers(-300, 300, 20_000).astype(dtype)
    b = rng.integers(-200, 400, 15_000).astype(dtype)
    if dtype == "float64":
        a[::97], b[::89] = -0.0, 0.0  # one member
        a[::50], b[::71] = np.nan, np.nan  # nulls: one member
    s = tv.Session()
    s.variable({"a": a, "b": b})
    got = s.exec(f"keys({name}(a, b))").to_list()
    as_list = lambda v: [None if x != x else x for x in v.tolist()]
    assert got == ordered_set_operation(name, as_list(a), as_list(b))


@pytest.mark.parametrize("keep,engine_keep", [("first", "first"), ("last", "last"), (False, "none")])
def test_is_duplicated_agrees_with_pandas(keep, engine_keep):
    data = np.where(RNG_DUP.random(2500) < 0.1, np.nan, RNG_DUP.integers(0, 300, 2500).astype(float))
    expected = pd.Series(data).duplicated(keep=keep).to_numpy()
    got = engine("isDuplicated", vec(data), tv.String(engine_keep)).to_numpy()
    np.testing.assert_array_equal(got, expected)
    df = pd.DataFrame({"a": [1, 1, 2, 1, 2], "b": ["x", "x", "x", "y", "x"]})
    got_rows = engine("isDuplicated", tv.Table.from_pandas(df), tv.String(engine_keep)).to_numpy()
    np.testing.assert_array_equal(got_rows, df.duplicated(keep=keep).to_numpy())


RNG_DUP = np.random.default_rng(3)


def test_hash_bucket_symbol_code_and_one_hot():
    ints = np.array([0, 7, -3, 12, 1 << 40], dtype=np.int64)
    np.testing.assert_array_equal(engine("hashBucket", vec(ints), tv.Int(5)).to_numpy(), ints % 5)
    texts = tv._global_exec("hashBucket(['a', 'b', 'a', ''], 7)").to_list()
    assert texts[0] == texts[2] and texts[3] is None and all(0 <= v < 7 for v in texts[:3])
    # Stable across calls and sessions.
    assert tv.Session().exec("hashBucket('abc', 1000)").to_python() == tv._global_exec("hashBucket('abc', 1000)").to_python()
    codes = tv._global_exec("symbolCode(symbol(['x', 'y', 'x', 'z']))").to_list()
    assert codes[0] == codes[2] and len(set(codes)) == 3
    df = pd.DataFrame({"id": [1, 2, 3, 4], "c": ["b", "a", "b", "c"], "k": [3, 1, 3, 3]})
    got = engine("oneHot", tv.Table.from_pandas(df), tv._global_exec("['c', 'k']")).to_pandas()
    exp = pd.get_dummies(df, columns=["c", "k"])
    assert list(got.columns) == list(exp.columns)
    np.testing.assert_array_equal(got.to_numpy().astype(int), exp.to_numpy().astype(int))
    with pytest.raises(Exception, match="hashBucket"):
        tv._global_exec("hashBucket(1, 0)")


@pytest.mark.parametrize("n,parts", [(10, 3), (0, 2), (5, 5), (2, 4), (2500, 7)])
def test_partition_agrees_with_numpy_array_split(n, parts):
    data = np.arange(n, dtype=np.int64)
    got = engine("partition", vec(data), tv.Int(parts))
    expected = np.array_split(data, parts)
    assert engine("size", got).to_python() == parts
    for k in range(parts):
        np.testing.assert_array_equal(engine("at", got, tv.Int(k)).to_numpy(), expected[k])


def test_eq_obj_checksum_and_ordered_dict():
    s = tv.Session()
    cases = [
        ("[1, 2, NULL]", "[1, 2, NULL]", True), ("[1, 2, 3]", "[1.0, 2.0, 3.0]", True),
        ("[1, 2, 3]", "[1, 2]", False), ("matrix([1, 2], [3, 4])", "matrix([1, 2, 3, 4])", False),
        ("table([1, 2] as a)", "table([1, 2] as a)", True), ("table([1, 2] as a)", "table([1, 2] as b)", False),
        ("dict(['a', 'b'], [1, 2])", "dict(['b', 'a'], [2, 1])", True), ("'x'", "'x'", True), ("1", "[1]", False),
    ]
    for a, b, expected in cases:
        assert s.exec(f"eqObj({a}, {b})").to_python() is expected, (a, b)
    import zlib
    s.exec("t = table([1.5, 2.5] as x)")
    for script in ("[1, 2, 3]", "'hello'", "t"):
        value = s.exec(script)
        assert s.exec(f"objectChecksum({script})").to_python() == zlib.crc32(tv.dumps(value))
    assert s.exec("isOrderedDict(dict(['a'], [1]))").to_python() in (True, False)
    assert s.exec("isOrderedDict([1])").to_python() is False


# ---- session and engine --------------------------------------------------------------------

def test_session_listings_and_syntax():
    s = tv.Session()
    s.exec("alpha = [1, 2, 3]; beta = table([1] as a); def myf(a, b = 2) { return a + b }")
    objs = s.exec("objs()").to_pandas()
    row = objs[objs["name"] == "alpha"].iloc[0]
    assert (row["type"], row["form"], row["rows"]) == ("INT", "VECTOR", 3)
    assert "beta" in objs["name"].tolist() and "myf" not in objs["name"].tolist()
    defs = s.exec("defs('coal%')").to_pandas()
    assert defs["name"].tolist() == ["coalesce"] and not defs["userDefined"].iloc[0]
    assert "myf" in s.exec("defs()").to_pandas()["name"].tolist()
    assert str(s.exec("syntax(myf)")) == "myf(a, [b])"
    assert str(s.exec("syntax('lfill')")) == "lfill(arg1)"
    assert s.exec("refCount('alpha')").to_python() == 1
    with pytest.raises(Exception, match="refCount"):
        s.exec("refCount('nope')")


def test_sleep_and_log(caplog):
    import logging
    import time
    t0 = time.perf_counter()
    tv._global_exec("sleep(30)")
    assert time.perf_counter() - t0 >= 0.029
    with pytest.raises(Exception, match="sleep"):
        tv._global_exec("sleep(-1)")
    # The engine's log is the module's logger in Python's logging.
    with caplog.at_level(logging.INFO, logger="_tervanecpp"):
        tv._global_exec("writeLog('hello', 42)")
        tv._global_exec("writeLogLevel('ERROR', 'bad thing')")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("_tervanecpp", "INFO", "hello 42"), ("_tervanecpp", "ERROR", "bad thing")]
    with pytest.raises(Exception, match="writeLogLevel"):
        tv._global_exec("writeLogLevel('LOUD', 1)")


# ---- pack / unpack -----------------------------------------------------------------------

@pytest.mark.parametrize("fmt,values", [
    ("<iHd", (-7, 65535, 2.5)), (">q?b", (-(1 << 40), True, -128)), ("@bi", (1, 2)),
    ("=hxl", (300, 123456)), ("!3sf", (b"abc", 1.5)), ("<2I", (1, 4000000000)), ("@cQ", (b"z", 1 << 62)),
])
def test_pack_and_unpack_match_python_struct(fmt, values):
    import struct
    def lit(v):
        if isinstance(v, bytes):
            return "'" + v.decode() + "'"
        if isinstance(v, bool):
            return "true" if v else "false"
        return repr(v)
    script = f"pack('{fmt}', " + ", ".join(lit(v) for v in values) + ")"
    expected = struct.pack(fmt, *values)
    s = tv.Session()
    s.exec(f"b = {script}")
    assert s.exec("b").to_python() == expected
    got = [v.to_python() for v in s.exec("unpack('" + fmt + "', b)").to_list()]
    assert got == [v.decode() if isinstance(v, bytes) else v for v in struct.unpack(fmt, expected)]


def test_pack_errors():
    for bad in ("pack('<b', 200)", "pack('<i', 1, 2)", "pack('<k', 1)", "unpack('<i', pack('<h', 1))"):
        with pytest.raises(Exception, match="pack"):
            tv._global_exec(bad)


# ---- compress / decompress ---------------------------------------------------------------

@pytest.mark.parametrize("script", [
    "take([1, NULL, 3], 3000)",                      # across blocks, nulls kept
    "[1.5, NULL, -2.25]",
    '["a", "", "ccc"]',
    "2024.01.02T09:30:00.000 + [0, 1000, NULL]",
    "take(1, 0)",                                    # empty
    "matrix([1, 2], [3, 4])",
    'table([1, 2] as id, ["x", NULL] as s, [0.5, NULL] as v)',
    'dict(["a", "b"], [1, 2])',
    "[1, [2.0, 3.0], \"z\"]",                      # a tuple
    "42",
])
def test_compress_round_trips_keeping_type_shape_and_nulls(script):
    s = tv.Session()
    s.exec("x = %s; z = compress(x)" % script)
    assert s.exec("typestr(z)").to_python() == "BLOB"
    assert s.exec("eqObj(decompress(z), x)").to_python() is True
    assert s.exec("typestr(decompress(z)) == typestr(x) and form(decompress(z)) == form(x)").to_python() is True


def test_compress_shrinks_repetitive_data_and_refuses_bad_input():
    s = tv.Session()
    s.exec("x = take(til(10), 1000000); z = compress(x, 'lz4')")
    assert len(s.exec("z").to_python()) < 400_000 / 10  # 4 MB of INT in well under 1%
    np.testing.assert_array_equal(s.exec("decompress(z)").to_numpy(), np.tile(np.arange(10), 100000))
    for script, message in [("compress([1, 2], 'zip')", 'compress: the method must be "lz4"'),
                            ("compress(add)", "compress: a value of this kind"),
                            ("decompress([1, 2])", "decompress: the argument must be a BLOB made by compress"),
                            ("decompress(blob('not compressed'))", "decompress: the argument must be a BLOB made by compress"),
                            ("decompress(blob(substr(string(compress(til(100))), 0, 20)))",
                             "decompress: the compressed bytes are damaged")]:
        with pytest.raises(RuntimeError, match=message):
            s.exec(script)
