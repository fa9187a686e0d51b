"""numpy arrays (and pandas and Arrow columns) the converters must refuse or
read with care: element counts an engine vector cannot hold, values a
narrower type cannot hold, complex and text dtypes, 0-dimensional arrays and
buffers that are not aligned for their element type."""
import math

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2
needs_pandas_2 = pytest.mark.skipif(not PANDAS_2, reason="ArrowDtype columns need pandas 2.0")


def out_of_range(value, type_name):
    return f"{value} cannot be converted because it exceeds the range of {type_name}."


def values_of(v):
    return [None if isinstance(x, float) and math.isnan(x) else x for x in v.to_list()]


# ---- element counts ---------------------------------------------------------------------
# np.zeros is mapped lazily: the arrays cost nothing as long as their pages
# are never touched, which the refusal guarantees.

@pytest.mark.parametrize("n, dtype", [
    (2 ** 32 + 3, "float32"),          # used to give 3 elements
    (2 ** 31, "float32"),              # one past what a vector holds
    (2 ** 31 + 5, "datetime64[us]"),   # counts multiplied on the way
    (2 ** 31 + 5, "datetime64[M]"),    # counts shifted on the way
])
def test_counts_a_vector_cannot_hold_are_refused_before_reading(n, dtype):
    with pytest.raises(tv.DataError) as info:
        tv.convert_vector(np.zeros(n, dtype), 0)
    assert str(info.value) == "A vector cannot hold more than 2147483647 elements."


@pytest.mark.parametrize("shape, dtype", [((2 ** 16, 2 ** 16), "int8"), ((2 ** 31, 1), "float32")])
def test_matrices_beyond_the_cell_limit_are_refused_from_their_shape(shape, dtype):
    with pytest.raises(tv.DataError) as info:
        tv.convert_matrix(np.zeros(shape, dtype), None)
    assert str(info.value) == "A matrix cannot hold more than 2147483647 cells."


# ---- narrowing ----------------------------------------------------------------------------

def _late_offenders():
    a = np.zeros(20000, "int64")
    a[15000], a[17000] = 2 ** 33, 2 ** 34
    return a


NARROWING = [
    (np.array([2 ** 40, 3000000000]), "INT", "1099511627776"),
    (np.array([1, 3000000000]), "INT", "3000000000"),
    (np.array([2 ** 40, 256]), "BOOL", "1099511627776"),
    (np.array([1, 256]), "BOOL", "256"),
    (np.array([-129], dtype="int16"), "CHAR", "-129"),
    (np.array([40000], dtype="int32"), "SHORT", "40000"),
    (np.array([2 ** 63], dtype="uint64"), "LONG", "9223372036854775808"),
    (np.array([2 ** 40], dtype=">i8"), "INT", "1099511627776"),
    (np.array([1.5, 1e20]), "INT", "1e+20"),
    (np.array([np.nan, -2.0 ** 31 - 1]), "INT", "-2147483649.0"),
    (np.array([32768.0]), "SHORT", "32768.0"),
    (np.array([3e9], dtype="float32"), "INT", str(np.float32(3e9))),
    (np.array([np.nan, 1e19]), "LONG", "1e+19"),
    (np.array([1e300]), "FLOAT", "1e+300"),
    (np.array(["2300-01-01"], dtype="datetime64[s]"), "INT", "2300-01-01T00:00:00"),
    (np.array([2 ** 64 - 1], dtype="uint64"), "DATE", "18446744073709551615"),
    (np.array([1e30]), "TIMESTAMP", "1e+30"),
    (np.array(["300"]), "CHAR", "300"),
    (_late_offenders(), "INT", str(2 ** 33)),
]


@pytest.mark.parametrize("array, request_type, value", NARROWING)
def test_values_the_requested_type_cannot_hold_are_refused(array, request_type, value):
    with pytest.raises(tv.DataError) as info:
        tv.convert_vector(array, 0, request_type)
    assert str(info.value) == out_of_range(value, request_type)


@pytest.mark.parametrize("array, request_type, values", [
    (np.array([-2 ** 31 + 1, 2 ** 31 - 1]), "INT", [-2 ** 31 + 1, 2 ** 31 - 1]),
    (np.array([-127, 127]), "CHAR", [-127, 127]),
    (np.array([2 ** 63 - 1], dtype="uint64"), "LONG", [2 ** 63 - 1]),
    (np.array([2147483647.9, -2147483647.9]), "INT", [2147483647, -2147483647]),
    (np.array([32767.9, -32767.9, 127.5], dtype="float32"), "SHORT", [32767, -32767, 127]),
    (np.array([9.2e18, np.nan, -9.2e18]), "LONG", [9200000000000000000, None, -9200000000000000000]),
    # NaN and the infinities are the null, as they are in lists.
    (np.array([np.nan, np.inf, -np.inf, 2.9]), "SHORT", [None, None, None, 2]),
    (np.array([np.nan, 1.5], dtype="float32"), "CHAR", [None, 1]),
    (np.array(["1970-01-02", "NaT"], dtype="datetime64[D]"), "CHAR", [1, None]),
    (np.array([3.4028234e38, np.inf]), "FLOAT", [float(np.float32(3.4028234e38)), None]),
    (np.array(["1", "2"]), "LONG", [1, 2]),
])
def test_values_that_fit_are_kept(array, request_type, values):
    assert values_of(tv.convert_vector(array, 0, request_type)) == values


def test_missing_floats_become_the_null_as_in_lists():
    missing = [float("nan"), float("inf"), float("-inf")]
    for type_name in ["BOOL", "CHAR", "SHORT", "INT", "LONG"]:
        assert values_of(tv.convert_vector(np.array(missing), 0, type_name)) == \
            values_of(tv.convert_vector(missing, 0, type_name)) == [None, None, None]


def _frame_column(column, type_name):
    return values_of(tv.Table.from_pandas(pd.DataFrame({"a": column}), types={"a": type_name})["a"])


@pytest.mark.parametrize("column, type_name, value", [
    (np.array([2 ** 40]), "INT", "1099511627776"),
    (pd.array([2 ** 40, None], dtype="Int64"), "INT", "1099511627776"),
    (pd.array([300, None], dtype="Int64"), "CHAR", "300"),
    (pd.array([None, 256], dtype="Int16"), "BOOL", "256"),
])
def test_narrowing_frame_columns_is_refused(column, type_name, value):
    with pytest.raises(tv.DataError) as info:
        _frame_column(column, type_name)
    assert str(info.value) == out_of_range(value, type_name)


def test_frame_columns_that_fit_keep_their_nulls():
    assert _frame_column(pd.array([1, None, -5], dtype="Int64"), "CHAR") == [1, None, -5]
    assert _frame_column(pd.array([1, None, -5], dtype="Int8"), "SHORT") == [1, None, -5]
    assert _frame_column(pd.array([True, None], dtype="boolean"), "INT") == [1, None]


@needs_pandas_2
def test_narrowing_arrow_columns_is_refused():
    pa = pytest.importorskip("pyarrow")

    def arrow(values, arrow_type):
        return pd.Series(values, dtype=pd.ArrowDtype(arrow_type))

    for column, type_name, value in [
        (arrow([1, None, 2 ** 40], pa.int64()), "INT", "1099511627776"),
        (arrow([300], pa.int16()), "CHAR", "300"),
        (arrow([2 ** 40], pa.int64()), "BOOL", "1099511627776"),
    ]:
        with pytest.raises(tv.DataError) as info:
            _frame_column(column, type_name)
        assert str(info.value) == out_of_range(value, type_name)
    assert _frame_column(arrow([1, None, -5], pa.int64()), "SHORT") == [1, None, -5]
    assert _frame_column(arrow([1, None], pa.int8()), "INT") == [1, None]


# ---- dtypes numpy's cast would misread ------------------------------------------------------

@pytest.mark.parametrize("dtype", ["complex64", "complex128"])
@pytest.mark.parametrize("request_type", ["BOOL", "INT", "LONG", "FLOAT", "DOUBLE", "DATE", "TIMESTAMP"])
def test_complex_arrays_are_refused(dtype, request_type):
    with pytest.raises(tv.DataError) as info:
        tv.convert_vector(np.array([1 + 2j], dtype=dtype), 0, request_type)
    assert str(info.value) == f"Cannot convert {dtype} to {request_type}."


@pytest.mark.parametrize("array, request_type", [
    (np.array(["x"]), "LONG"),
    (np.array(["x"]), "INT"),
    (np.array(["x"]), "DOUBLE"),
    (np.array(["x"]), "FLOAT"),
    (np.array(["2024-01-01"]), "DATE"),
    (np.array([b"x"]), "LONG"),
])
def test_texts_numpy_cannot_read_as_numbers_are_refused(array, request_type):
    with pytest.raises(tv.DataError) as info:
        tv.convert_vector(array, 0, request_type)
    assert str(info.value) == f"Cannot convert {array.dtype} to {request_type}."


@pytest.mark.parametrize("value, request_type, type_name", [
    (2 ** 63, "LONG", "LONG"),
    (2 ** 63, None, "LONG"),
    (-2 ** 63 - 1, "INT", "INT"),
    (2 ** 64, "DATE", "DATE"),
])
def test_ints_beyond_64_bits_are_out_of_range(value, request_type, type_name):
    with pytest.raises(tv.DataError) as info:
        tv.convert_scalar(value, request_type)
    assert str(info.value) == out_of_range("int", type_name)
    with pytest.raises(tv.DataError) as info:
        tv.convert_vector([1, value], 0, type_name)
    assert str(info.value) == out_of_range("int", type_name)


def test_ints_beyond_64_bits_are_floats_for_float_types():
    assert tv.convert_scalar(2 ** 64, "DOUBLE").to_python() == float(2 ** 64)
    assert tv.convert_scalar(-2 ** 70, "FLOAT").to_python() == float(np.float32(-2.0 ** 70))
    assert tv.convert_vector([2 ** 64, 1], 0, "DOUBLE").to_list() == [float(2 ** 64), 1.0]


# ---- 0-dimensional arrays -------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: tv.convert_matrix(np.array(5), None),
    lambda: tv.convert_vector(np.array(1.5, "f4"), 0),
    lambda: tv.Vector.from_numpy(np.array(5)),
    lambda: tv._size(np.array(5)),
    lambda: tv.convert_vector([1, 2], 0)[np.array(1)],
])
def test_zero_dimensional_arrays_are_refused(call):
    with pytest.raises(tv.DataError) as info:
        call()
    assert str(info.value) == "invalid axis"


# ---- unaligned buffers ------------------------------------------------------------------------

def _unaligned(array):
    buffer = bytearray(array.nbytes + 1)
    view = np.frombuffer(buffer, dtype=array.dtype, offset=1, count=len(array))
    view[:] = array
    assert not view.flags.aligned
    return view


def _numbers(dtype):
    a = np.arange(20000).astype(dtype)
    if a.dtype.kind == "f":
        a[7] = np.nan
    return a


@pytest.mark.parametrize("array, request_type", [
    (_numbers("int64"), None),
    (_numbers("int64"), "INT"),
    (_numbers("int64"), "DATE"),
    (_numbers("int32"), "SHORT"),
    (_numbers("float64"), None),
    (_numbers("float64"), "FLOAT"),
    (_numbers("float64"), "LONG"),
    (_numbers("float32"), None),
    (_numbers("datetime64[us]"), None),
    (_numbers("datetime64[m]"), None),
    (_numbers("datetime64[D]"), "DATE"),
])
def test_unaligned_buffers_read_like_aligned_ones(array, request_type):
    expected = values_of(tv.convert_vector(array, 0, request_type))
    assert values_of(tv.convert_vector(_unaligned(array), 0, request_type)) == expected


@pytest.mark.parametrize("dtype", ["int64", "float64", "datetime64[ns]", "datetime64[us]"])
def test_unaligned_series_read_like_aligned_ones(dtype):
    array = _numbers(dtype)
    expected = values_of(tv.convert_vector(pd.Series(array), 0))
    assert values_of(tv.convert_vector(pd.Series(_unaligned(array)), 0)) == expected
