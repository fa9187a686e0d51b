"""numpy arrays into engine vectors and back: the typed appenders, the
datetime64 units, nulls and the outbound dtype rules."""
import decimal
import math

import numpy as np
import pytest

import _tervanecpp as tv

NAT = np.datetime64("NaT")

# (array, requested type) -> (engine type, null flag of the vector, dtype back,
# values back; NaN and NaT compare as missing).
ROUND_TRIPS = [
    (np.array([True, False]), None, "BOOL", False, "bool", [True, False]),
    (np.array([1, -2], dtype="int8"), None, "CHAR", False, "int8", [1, -2]),
    (np.array([1, -2], dtype="int16"), None, "SHORT", False, "int16", [1, -2]),
    (np.array([1, -2], dtype="int32"), None, "INT", False, "int32", [1, -2]),
    (np.array([1, -2], dtype="int64"), None, "LONG", False, "int64", [1, -2]),
    (np.array([1.5, np.nan, np.inf], dtype="float32"), None, "FLOAT", True, "float32", [1.5, None, None]),
    (np.array([1.5, np.nan, -np.inf]), None, "DOUBLE", True, "float64", [1.5, None, None]),
    (np.array(["2024-03-01", "NaT"], dtype="datetime64[D]"), None, "DATE", True, "datetime64[D]", None),
    (np.array(["2024-03", "NaT"], dtype="datetime64[M]"), None, "MONTH", True, "datetime64[M]", None),
    (np.array(["2024-03-01T10:01", "NaT"], dtype="datetime64[m]"), None, "DATETIME", True, "datetime64[s]", None),
    (np.array(["2024-03-01T10:01:02", "NaT"], dtype="datetime64[s]"), None, "DATETIME", True, "datetime64[s]", None),
    (np.array(["2024-03-01T10", "NaT"], dtype="datetime64[h]"), None, "DATEHOUR", True, "datetime64[h]", None),
    (np.array(["2024-03-01T10:01:02.123", "NaT"], dtype="datetime64[ms]"), None, "TIMESTAMP", True,
     "datetime64[ms]", None),
    (np.array(["2024-03-01T10:01:02.123456", "NaT"], dtype="datetime64[us]"), None, "NANOTIMESTAMP", True,
     "datetime64[ns]", None),
    (np.array(["2024-03-01T10:01:02.123456789", "NaT"], dtype="datetime64[ns]"), None, "NANOTIMESTAMP", True,
     "datetime64[ns]", None),
    # Requests: numpy's casts decide.
    (np.array([1.5, 2.9, -1.9]), "INT", "INT", False, "int32", [1, 2, -1]),
    (np.array([19000, 0]), "DATE", "DATE", False, "datetime64[D]", ["2022-01-08", "1970-01-01"]),
    (np.array(["2024-03-01T10:01:02.123456", "NaT"], dtype="datetime64[us]"), "TIMESTAMP", "TIMESTAMP", True,
     "datetime64[ms]", ["2024-03-01T10:01:02.123", NAT]),
    (np.array(["ab", "c"]), None, "STRING", False, "object", ["ab", "c"]),
    (np.array([b"a\x00b", b"c"]), None, "BLOB", False, "object", [b"a\x00b", b"c"]),
    (np.array([], dtype="int32"), None, "INT", False, "int32", []),
]


def same(a, b):
    """Equal values, or a missing value (NaN, NaT) where one is expected (None)."""
    if isinstance(a, (float, np.floating)) and math.isnan(a):
        return b is None or (isinstance(b, float) and math.isnan(b))
    if isinstance(a, np.datetime64) and np.isnat(a):
        return b is None or (isinstance(b, np.datetime64) and np.isnat(b))
    return a == b


@pytest.mark.parametrize("array, request_type, engine_type, flag, dtype, values", ROUND_TRIPS)
def test_arrays_both_ways(array, request_type, engine_type, flag, dtype, values):
    before = array.copy()
    v = tv.Vector.from_numpy(array, type=request_type)
    assert str(v.type) == engine_type
    assert any(tv._isNull(v).to_list()) is flag
    back = v.to_numpy()
    assert back.dtype == np.dtype(dtype)
    expected = array.astype(dtype) if values is None else np.array(values, dtype=object)
    assert len(back) == len(expected)
    for got, want in zip(back.tolist() if dtype == "object" else list(back), list(expected)):
        if isinstance(want, str) and dtype.startswith("datetime64"):
            want = np.datetime64(want)
        assert same(got, want), (got, want)
    np.testing.assert_array_equal(array, before)  # the source is never changed


@pytest.mark.parametrize("n", [8191, 8192, 8193, 65535, 65536, 100000])
def test_sizes_across_the_runs(n):
    doubles = np.arange(n, dtype="float64")
    doubles[-1] = np.nan
    v = tv.Vector.from_numpy(doubles)
    back = v.to_numpy()
    np.testing.assert_array_equal(back[:-1], doubles[:-1])
    assert math.isnan(back[-1])
    floats = doubles.astype("float32")
    f = tv.Vector.from_numpy(floats).to_numpy()
    np.testing.assert_array_equal(f[:-1], floats[:-1])
    assert math.isnan(f[-1])
    minutes = np.arange(n, dtype="int64").astype("datetime64[m]")
    np.testing.assert_array_equal(tv.Vector.from_numpy(minutes).to_numpy(), minutes.astype("datetime64[s]"))


def test_refusals():
    with pytest.raises(tv.DataError, match=r"^Cannot convert from numpy dtype uint8\.$"):
        tv.Vector.from_numpy(np.array([1], dtype="uint8"))
    # With a request numpy's cast decides.
    assert tv.Vector.from_numpy(np.array([255], dtype="uint8"), type="INT").to_list() == [255]
    with pytest.raises(tv.DataError, match=r"^Vector types cannot be specified as arrays \(e\.g\., BOOL\[\], INT\[\]\)\.$"):
        tv.Vector.from_numpy(np.array([1, 2]), type="INT[]")
    with pytest.raises(tv.DataError, match=r"^To create an ArrayVector from numpy\.ndarray, dtype must be 'object'\.$"):
        tv.ArrayVector.from_numpy(np.array([1, 2]), type="INT[]")
    with pytest.raises(tv.DataError, match=r"^Cannot convert int64 to DURATION$"):
        tv.Vector.from_numpy(np.array([1, 2]), type="DURATION")


@pytest.mark.parametrize("array, request_type, message", [
    (np.array(["2300-01-01"], dtype="datetime64[us]"), None,
     "2300-01-01T00:00:00.000000 cannot be converted because it exceeds the range of NANOTIMESTAMP."),
    (np.array(["2300-01-01"], dtype="datetime64[us]"), "NANOTIMESTAMP",
     "2300-01-01T00:00:00.000000 cannot be converted because it exceeds the range of NANOTIMESTAMP."),
    (np.array(["1970-01-01T00:00:00", "2040-01-01T00:00:00"], dtype="datetime64[s]"), "DATETIME",
     "2040-01-01T00:00:00 cannot be converted because it exceeds the range of DATETIME."),
    (np.array([2 ** 31 - 23640 + 5], dtype="datetime64[M]"), None,
     str(np.datetime64(2 ** 31 - 23640 + 5, "M")) + " cannot be converted because it exceeds the range of MONTH."),
    (np.array([2 ** 40]), "DATE", "1099511627776 cannot be converted because it exceeds the range of DATE."),
])
def test_counts_that_do_not_fit_are_refused(array, request_type, message):
    with pytest.raises(tv.DataError) as info:
        tv.Vector.from_numpy(array, type=request_type)
    assert str(info.value) == message


def test_float_vectors_hold_nan_as_the_null():
    # NaN from numpy and Python is missing; a FLOAT scalar's NaN value stays a
    # value, and is the null in a vector, as every NaN is.
    v = tv.Vector.from_numpy(np.array([np.nan, 2.0], dtype="float32"))
    assert v[0].is_null() and not v[1].is_null()
    assert tv.Vector.from_list([float("nan")], type="FLOAT")[0].is_null()
    assert not tv.Float(float("nan")).is_null()
    held = tv.Vector.from_list([tv.Float(float("nan")), None, 1.0], type="FLOAT")
    assert held[0].is_null() and held[1].is_null()
    assert held.to_list() == [None, None, 1.0]
    assert math.isnan(held.to_numpy()[0]) and math.isnan(held.to_numpy()[1])


def test_outbound_rules(ev):
    with_null = ev("[1, NULL, 3]").to_numpy()
    assert with_null.dtype == np.float64 and math.isnan(with_null[1]) and with_null[2] == 3.0
    bools = ev("[true, NULL, false]").to_numpy()
    assert bools.dtype == object and bools.tolist() == [True, None, False]
    rows = tv.ArrayVector.from_list([[1, 2], [None]], type="INT[]").to_numpy()
    assert [r.dtype for r in rows] == [np.float64, np.float64]
    assert rows[0].tolist() == [1.0, 2.0] and math.isnan(rows[1][0])
    assert ev("[2024.03M, NULL]").to_numpy().tolist()[0] == np.datetime64("2024-03").item()
    assert ev("[13:30:00.000]").to_numpy()[0] == np.datetime64("1970-01-01T13:30:00.000")
    decimals = tv.Vector.from_list([decimal.Decimal("-123.45"), decimal.Decimal("0"), None],
                                   type=["DECIMAL32", 2]).to_numpy()
    assert decimals.tolist() == [decimal.Decimal("-123.45"), decimal.Decimal("0.00"), None]
    assert str(decimals[1]) == "0.00"
    symbols = tv.Vector.from_list(["a", "b", None, "a"], type="SYMBOL").to_numpy()
    assert symbols.tolist() == ["a", "b", None, "a"] and symbols[0] is symbols[3]
    assert ev("take(NULL, 3)").to_numpy().tolist() == [None, None, None]


def test_texts_keep_their_zero_bytes_on_every_path():
    # Scalars, lists and untyped object arrays go through the scalar converter.
    assert tv.convert_scalar("a\x00b").to_python() == "a\x00b"
    assert tv.convert_scalar(b"a\x00b").to_python() == b"a\x00b"
    assert tv.Vector.from_list(["a\x00b", "c"]).to_list() == ["a\x00b", "c"]
    assert tv.Vector.from_numpy(np.array(["a\x00b", None], dtype=object)).to_list() == ["a\x00b", ""]


def test_texts_keep_their_zero_bytes():
    texts = np.array(["a\x00b", "c"], dtype=object)
    assert tv.Vector.from_numpy(texts, type="STRING").to_list() == ["a\x00b", "c"]
    blobs = np.array([b"a\x00b", None], dtype=object)
    assert tv.Vector.from_numpy(blobs, type="BLOB").to_numpy().tolist() == [b"a\x00b", b""]


def test_to_numpy_owns_its_memory(ev):
    v = ev("[1.5, 2.5]")
    a = v.to_numpy()
    assert a.flags.owndata and a.flags.writeable
    a[0] = 9.0
    assert v.to_list() == [1.5, 2.5]


# Arrays read in place or through numpy's cast: the values are the same
# whatever the memory layout (strides, byte order, read-only, the integer
# spelling of the dtype), and the source array is left as it was.
def _read_only(a):
    a.setflags(write=False)
    return a


LAYOUTS = [
    (np.arange(10.0)[::3], "DOUBLE", [0.0, 3.0, 6.0, 9.0]),
    (np.arange(4.0)[::-1], "DOUBLE", [3.0, 2.0, 1.0, 0.0]),
    (np.array([1.5, 2.5], dtype=">f8"), "DOUBLE", [1.5, 2.5]),
    (np.array([7, -8], dtype=">i4"), "INT", [7, -8]),
    (_read_only(np.array([1.0, np.nan])), "DOUBLE", [1.0, None]),
    (np.array([1, 2], dtype="q"), "LONG", [1, 2]),
    (np.array([1, 2], dtype="l"), "LONG", [1, 2]),
    (np.array([3, 4], dtype="uint32"), "INT", [3, 4]),
    (np.array([True, False]), "CHAR", [1, 0]),
    (np.array([5, 6], dtype="int64"), "INT", [5, 6]),
    (np.array(["1970-01-01T00:00:00.002"], dtype="datetime64[ms]"), "LONG", [2]),
    (np.array([3], dtype="timedelta64[s]"), "LONG", [3]),
    (np.array([1, 2], dtype="int64"), "TIMESTAMP", [np.datetime64(1, "ms"), np.datetime64(2, "ms")]),
    (np.arange(12, dtype="int32").reshape(3, 4)[:, 1], "INT", [1, 5, 9]),
]


@pytest.mark.parametrize("array, request_type, values", LAYOUTS)
def test_array_layouts_convert_alike(array, request_type, values):
    before = array.copy()
    v = tv.Vector.from_numpy(array, type=request_type)
    assert str(v.type) == request_type
    back = v.to_list()
    assert len(back) == len(values)
    assert all(same(a, b) for a, b in zip(back, values)), back
    np.testing.assert_array_equal(array, before)
