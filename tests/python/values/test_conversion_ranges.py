"""Values outside a type's range: Python dates and numpy datetime64 values
refused with the range error, never read as the null; Arrow integer columns
with nulls read into wider types; the largest engine counts back to Python;
scalar conversion of objects that hold many values."""
import datetime

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

D, DT = datetime.date, datetime.datetime
PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2


def range_error(what, type_):
    return "^" + what.replace("[", r"\[").replace("]", r"\]") + " cannot be converted because it exceeds the range of " + type_ + r"\.$"


def frame_column(values, type_):
    return tv.Table.from_pandas(pd.DataFrame({"c": pd.Series(values, dtype=object)}), types={"c": type_}).c


# Python dates and datetimes a type cannot hold: through each entry point.
PYTHON_OUT_OF_RANGE = [
    (D(9999, 12, 31), "NANOTIMESTAMP", "date"),
    (D(1600, 1, 1), "NANOTIMESTAMP", "date"),
    (D(2100, 1, 1), "DATETIME", "date"),
    (DT(2100, 1, 1), "DATETIME", "datetime"),
    (DT(1900, 1, 1), "DATETIME", "datetime"),
    (DT(2262, 4, 12), "NANOTIMESTAMP", "datetime"),
    (pd.Timestamp("2100-01-01"), "DATETIME", "datetime"),
]


@pytest.mark.parametrize("value, type_, what", PYTHON_OUT_OF_RANGE)
@pytest.mark.parametrize(
    "convert",
    [
        lambda v, t: tv.convert_scalar(v, t),
        lambda v, t: tv.convert_vector([v], 0, t),
        lambda v, t: tv.convert_vector([D(2000, 1, 1), None, v], 0, t),
        lambda v, t: tv.convert_table({"c": [v]}, {"c": t}),
    ],
    ids=["convert_scalar", "convert_vector", "later element", "convert_table"],
)
def test_python_dates_beyond_a_type_are_refused(convert, value, type_, what):
    with pytest.raises(tv.DataError, match=range_error(what, type_)):
        convert(value, type_)


@pytest.mark.parametrize("value, type_, what", PYTHON_OUT_OF_RANGE)
def test_python_dates_beyond_a_type_in_a_frame_column_give_the_range_error(value, type_, what):
    with pytest.raises(tv.DataError, match=range_error(what, type_)):
        frame_column([None, value], type_)


@pytest.mark.parametrize(
    "values, type_, message",
    [
        # A value of a kind the type does not take keeps the element error.
        ([None, "abc"], "DATETIME", r'^The value abc \(column "c", row 1\) must be of DATETIME type\.$'),
        ([D(2000, 1, 1), b"x"], "NANOTIMESTAMP", r'^The value b\'x\' \(column "c", row 1\) must be of NANOTIMESTAMP type\.$'),
        # A numpy datetime64 element beyond the type: the range error with its dtype.
        ([None, np.datetime64("2100-01-01", "ns")], "DATETIME", range_error("datetime64[ns]", "DATETIME")),
    ],
)
def test_frame_columns_tell_a_range_problem_from_a_wrong_kind(values, type_, message):
    with pytest.raises(tv.DataError, match=message):
        frame_column(values, type_)


@pytest.mark.parametrize(
    "edge, expected, past, type_, what",
    [
        (D(2262, 4, 11), 9223286400000000000, D(2262, 4, 12), "NANOTIMESTAMP", "date"),
        (D(1677, 9, 22), -9223286400000000000, D(1677, 9, 21), "NANOTIMESTAMP", "date"),
        (DT(2038, 1, 19, 3, 14, 7), DT(2038, 1, 19, 3, 14, 7), DT(2038, 1, 19, 3, 14, 8), "DATETIME", "datetime"),
        (DT(1901, 12, 13, 20, 45, 53), DT(1901, 12, 13, 20, 45, 53), DT(1901, 12, 13, 20, 45, 52), "DATETIME",
         "datetime"),
    ],
)
def test_python_dates_at_the_edge_of_a_type_convert_and_one_past_is_refused(edge, expected, past, type_, what):
    assert tv.convert_scalar(edge, type_).to_python() == expected
    assert tv.convert_vector([edge, None], 0, type_).to_list() == [expected, None]
    with pytest.raises(tv.DataError, match=range_error(what, type_)):
        tv.convert_vector([edge, past], 0, type_)


# numpy datetime64 values a narrower temporal type cannot hold: named by their
# datetime64 text in arrays and columns, by the dtype for a scalar.
NUMPY_OUT_OF_RANGE = [
    ("2100-01-01", "ns", "DATETIME", "2100-01-01T00:00:00.000000000"),
    ("1600-01-01", "ms", "NANOTIMESTAMP", "1600-01-01T00:00:00.000"),
    ("2100-01-01", "us", "DATETIME", "2100-01-01T00:00:00.000000"),
    ("9999-12-31T23:59:59.999999", "us", "DATETIME", "9999-12-31T23:59:59.999999"),
    ("3000-01-01", "s", "NANOTIMESTAMP", "3000-01-01T00:00:00"),
    ("2100-01-01", "h", "DATETIME", "2100-01-01T00"),
]


# datetime64[us] (pandas 3's default unit) requested as a coarser type is read
# as milliseconds, not through NANOTIMESTAMP: dates before 1677 and after 2262
# convert too, rounded down as the engine's casts round.
@pytest.mark.parametrize("type_", ["TIMESTAMP", "DATE", "MONTH", "DATEHOUR", "TIME", "SECOND", "MINUTE"])
def test_microseconds_requested_as_a_coarser_type(type_):
    inside = np.array(["1969-12-31T23:59:59.999999", "1969-12-31T00:00:00.000001", "1900-03-04T05:06:07.891234",
                       "2200-12-31T23:59:59.999999", "NaT"], dtype="datetime64[us]")
    # In the nanosecond range: the values of the nanosecond reading.
    assert tv.convert_vector(inside, 0, type_).to_list() == tv.convert_vector(inside.astype("datetime64[ns]"), 0,
                                                                              type_).to_list()
    beyond = np.array(["1500-06-01T12:34:56.789999", "9999-12-31T23:59:59.999999", "NaT"], dtype="datetime64[us]")
    expected = tv.convert_vector(beyond.astype("datetime64[ms]"), 0, type_).to_list()
    assert expected[2] is None and tv.convert_vector(beyond, 0, type_).to_list() == expected
    if PANDAS_2:  # older pandas holds nanoseconds only
        assert tv.convert_vector(pd.Series(beyond), 0, type_).to_list() == expected
    assert [tv.convert_scalar(x, type_).to_python() for x in beyond] == expected
    if type_ == "TIMESTAMP":
        assert str(tv.convert_vector(beyond, 0, type_)) == "[1500.06.01T12:34:56.789,9999.12.31T23:59:59.999,]"


@pytest.mark.parametrize("text, unit, type_, shown", NUMPY_OUT_OF_RANGE)
def test_numpy_datetimes_beyond_a_narrower_type_are_refused(text, unit, type_, shown):
    array = np.array(["2000-01-01", "NaT", text], dtype="datetime64[%s]" % unit)
    with pytest.raises(tv.DataError, match=range_error(shown, type_)):
        tv.convert_vector(array, 0, type_)
    with pytest.raises(tv.DataError, match=range_error("datetime64[%s]" % unit, type_)):
        tv.convert_scalar(array[2], type_)


def test_datetime_columns_beyond_a_narrower_type_are_refused():
    frame = pd.DataFrame({"c": pd.Series([DT(2000, 1, 1), DT(2100, 1, 1)], dtype="datetime64[ns]")})
    with pytest.raises(tv.DataError, match=range_error("2100-01-01T00:00:00.000000000", "DATETIME")):
        tv.Table.from_pandas(frame, types={"c": "DATETIME"})


@pytest.mark.parametrize(
    "unit, type_, expected",
    [
        ("s", "TIMESTAMP", DT(2100, 1, 1, 0, 1, 1)),
        ("m", "TIMESTAMP", DT(2100, 1, 1, 0, 1)),
        ("s", "NANOTIMESTAMP", 4102444861000000000),
        ("m", "NANOTIMESTAMP", 4102444860000000000),
    ],
)
def test_seconds_and_minutes_past_2038_reach_64_bit_types(unit, type_, expected):
    value = np.datetime64("2100-01-01T00:01:01", unit)
    assert tv.convert_vector(np.array([value, "NaT"], dtype=value.dtype), 0, type_).to_list() == [expected, None]
    assert tv.convert_scalar(value, type_).to_python() == expected


# Arrow integer and boolean columns with a null, read into a type at least as
# wide: values kept, the null stays the null.
needs_pandas_2 = pytest.mark.skipif(not PANDAS_2, reason="ArrowDtype columns need pandas 2.0")


@needs_pandas_2
@pytest.mark.parametrize(
    "arrow_type, values, type_, expected",
    [
        ("int64", [1, None, -(2**40)], "DOUBLE", [1.0, None, -(2.0**40)]),
        ("int64", [1, None, 3], "FLOAT", [1.0, None, 3.0]),
        ("int32", [-(2**31), None, 7], "LONG", [-(2**31), None, 7]),
        ("int16", [-5, None, 7], "INT", [-5, None, 7]),
        ("int8", [-128 + 1, None, 127], "SHORT", [-127, None, 127]),
        ("int8", [1, None, 3], "LONG", [1, None, 3]),
        ("int8", [1, None, 3], "DOUBLE", [1.0, None, 3.0]),
        ("bool_", [True, None, False], "DOUBLE", [1.0, None, 0.0]),
        ("bool_", [True, None, False], "CHAR", [1, None, 0]),
    ],
)
def test_arrow_integer_columns_with_nulls_widen(arrow_type, values, type_, expected):
    import pyarrow as pa

    series = pd.Series(values, dtype=pd.ArrowDtype(getattr(pa, arrow_type)()))
    table = tv.Table.from_pandas(pd.DataFrame({"c": series}), types={"c": type_})
    assert str(table.types["c"]) == type_
    assert table.c.to_list() == expected
    # A sliced column reads from its own offset.
    sliced = tv.Table.from_pandas(pd.DataFrame({"c": series.iloc[1:].reset_index(drop=True)}), types={"c": type_})
    assert sliced.c.to_list() == expected[1:]


# The largest and smallest non-null count of each temporal type back to
# Python: a value, the raw int the type gives below year 1, or Python's own
# range error past year 9999 (never a wrapped date).
INT_MAX, LONG_MAX = 2**31 - 1, 2**63 - 1
EXTREMES = [
    ("Date", INT_MAX, OverflowError),
    ("Date", -INT_MAX, -INT_MAX),
    ("Date", 2932896, D(9999, 12, 31)),
    ("Month", INT_MAX, ValueError),
    ("Month", -INT_MAX, -INT_MAX),
    ("Time", 86399999, datetime.time(23, 59, 59, 999000)),
    ("Time", INT_MAX, ValueError),
    ("Minute", INT_MAX, ValueError),
    ("Second", INT_MAX, ValueError),
    ("DateTime", INT_MAX, DT(2038, 1, 19, 3, 14, 7)),
    ("DateTime", -INT_MAX, DT(1901, 12, 13, 20, 45, 53)),
    ("Timestamp", LONG_MAX, OverflowError),
    ("Timestamp", -LONG_MAX, OverflowError),
    ("Timestamp", 253402300799999, DT(9999, 12, 31, 23, 59, 59, 999000)),
    ("Timestamp", 253402300800000, OverflowError),
    ("Timestamp", -62135596800000, DT(1, 1, 1)),
    ("Timestamp", -62135596800001, OverflowError),
    ("Timestamp", -1, DT(1969, 12, 31, 23, 59, 59, 999000)),
    ("NanoTime", LONG_MAX, LONG_MAX),
    ("NanoTimestamp", LONG_MAX, LONG_MAX),
    ("NanoTimestamp", -LONG_MAX, -LONG_MAX),
    ("DateHour", INT_MAX, OverflowError),
    ("DateHour", -INT_MAX, -INT_MAX),
]


@pytest.mark.parametrize("cls, count, expected", EXTREMES, ids=["%s(%d)" % e[:2] for e in EXTREMES])
def test_temporal_extremes_to_python(cls, count, expected):
    value = getattr(tv, cls)(count)
    if isinstance(expected, type):
        with pytest.raises(expected):
            value.to_python()
    else:
        assert value.to_python() == expected


# convert_scalar of an object that holds many values: the module's DataError
# naming what was passed, for every dtype rule.
@pytest.mark.parametrize(
    "data, type_, shown",
    [
        (np.array([1, 2], "int32"), "LONG", "<class 'numpy.ndarray'> of shape (2,)"),
        (np.array([1.0, 2.0]), "MINUTE", "<class 'numpy.ndarray'> of shape (2,)"),
        (np.array(["a", "b"]), None, "<class 'numpy.ndarray'> of shape (2,)"),
        (np.array([True, False]), None, "<class 'numpy.ndarray'> of shape (2,)"),
        (np.array([5], "int64"), None, "<class 'numpy.ndarray'> of shape (1,)"),
        (np.zeros((1, 2)), "DOUBLE", "<class 'numpy.ndarray'> of shape (1, 2)"),
        (np.array(["2000-01-01"], "datetime64[D]"), None, "<class 'numpy.ndarray'> of shape (1,)"),
        # pandas 3 names the class pandas.Series, older ones pandas.core.series.Series.
        (pd.Series([1, 2]), "INT", f"{pd.Series} of length 2"),
    ],
)
def test_convert_scalar_refuses_objects_of_many_values(data, type_, shown):
    message = "^Cannot convert " + shown.replace("(", r"\(").replace(")", r"\)") + r" to Scalar as it is not a single value\.$"
    with pytest.raises(tv.DataError, match=message):
        tv.convert_scalar(data, type_)


def test_convert_scalar_takes_zero_dimensional_arrays_and_keeps_the_library_errors():
    assert tv.convert_scalar(np.array(5, "int32"), "LONG").to_python() == 5
    assert tv.convert_scalar(np.array(2.5), "DOUBLE").to_python() == 2.5
    with pytest.raises(tv.DataError, match="not a single value"):
        tv.convert_scalar(np.array([2.5]), "DOUBLE")
    # The standard library's and pybind11's own errors stay theirs.
    with pytest.raises(IndexError, match="stoi"):
        tv.convert_scalar(1, "DECIMAL32(99999999999999999999)")
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        tv.Table.from_pandas(pd.DataFrame({"a": [1]}), types={1: "INT"})
