"""Arrow-backed pandas columns (pandas.ArrowDtype) to engine vectors and array
vectors; with pandas older than 2.0 they are refused as extension dtypes."""
import decimal
import re

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

pa = pytest.importorskip("pyarrow")
PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2
needs_pandas_2 = pytest.mark.skipif(not PANDAS_2, reason="ArrowDtype columns need pandas 2.0")
D = decimal.Decimal


def col(values, arrow_type):
    return pd.Series(values, dtype=pd.ArrowDtype(arrow_type))


def convert(series, request=None):
    t = tv.Table.from_pandas(pd.DataFrame({"c": series}), types={"c": request} if request else {})
    return str(t.types["c"]), t.c


def dictionary_column(values):
    return pd.Series(pa.array(values).dictionary_encode(), dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.utf8())))


@needs_pandas_2
@pytest.mark.parametrize(
    "make, request_, type_, text",
    [
        (lambda: col([1, None], pa.int64()), None, "LONG", "[1,]"),
        (lambda: col([True, None], pa.bool_()), None, "BOOL", "[true,]"),
        (lambda: col([1, None], pa.int8()), "INT", "INT", "[1,]"),
        (lambda: col(["a", None, "bc"], pa.utf8()), None, "STRING", '["a",,"bc"]'),
        (lambda: col(["a", None, "bc"], pa.utf8()), "SYMBOL", "SYMBOL", '["a",,"bc"]'),
        (lambda: dictionary_column(["a", None, "a", "b"]), None, "SYMBOL", '["a",,"a","b"]'),
        (lambda: dictionary_column(["a", None, "b"]), "STRING", "STRING", '["a",,"b"]'),
        (lambda: col([b"\x00" * 15 + b"\x01", None], pa.binary(16)), None, "INT128",
         "[00000000000000000000000000000001,]"),
        (lambda: col([b"xy", None], pa.large_binary()), None, "BLOB", '["xy",]'),
        (lambda: col([D("1.25"), None], pa.decimal128(10, 2)), None, "DECIMAL128(2)", "[1.25,]"),
        (lambda: col([D("1.25"), None], pa.decimal128(10, 2)), "DECIMAL64", "DECIMAL64(2)", "[1.25,]"),
        # Digits below the vector's scale are dropped.
        (lambda: col([D("1.257"), D("-1.257")], pa.decimal128(10, 3)), "DECIMAL32(2)", "DECIMAL32(2)", "[1.25,-1.25]"),
        (lambda: col([31, None], pa.date32()), "MONTH", "MONTH", "[1970.02M,]"),
        (lambda: col([[1, 2], [], [3]], pa.list_(pa.int64())), None, "LONG[]", "[[1,2],[],[3]]"),
        (lambda: col([[1, None]], pa.list_(pa.int64())), None, "LONG[]", "[[1,]]"),
        (lambda: col([[D("1.5")]], pa.list_(pa.decimal128(10, 3))), None, "DECIMAL128(3)[]", "[[1.500]]"),
    ],
)
def test_arrow_columns(make, request_, type_, text):
    engine_type, vector = convert(make(), request_)
    assert (engine_type, str(vector)) == (type_, text)


@needs_pandas_2
def test_float_columns_null_nan_and_the_arrow_nulls():
    _, vector = convert(col([1.5, None, float("nan")], pa.float64()))
    assert vector.to_list() == [1.5, None, None]
    assert [vector[i].is_null() for i in range(3)] == [False, True, True]


def nan_and_null(arrow_type, values=(1.5, float("nan"), None)):
    # from_pandas=False keeps NaN a value of the Arrow column; pandas' own
    # constructor makes it the Arrow null.
    return pd.Series(pa.array(list(values), type=arrow_type, from_pandas=False), dtype=pd.ArrowDtype(arrow_type))


@needs_pandas_2
@pytest.mark.parametrize("arrow_type", [pa.float32(), pa.float64()], ids=["float32", "float64"])
@pytest.mark.parametrize(
    "make, request_, type_, text",
    [
        # NaN and the infinities are the null, as from every other source.
        (nan_and_null, "FLOAT", "FLOAT", "[1.5,,]"),
        (nan_and_null, "DOUBLE", "DOUBLE", "[1.5,,]"),
        (lambda t: nan_and_null(t, (float("inf"), None, float("-inf"))), "DOUBLE", "DOUBLE", "[,,]"),
        (nan_and_null, "DECIMAL64(2)", "DECIMAL64(2)", "[1.50,,]"),
        (lambda t: nan_and_null(t, (1.0, None)), "CHAR", "CHAR", "[1,]"),
        (lambda t: nan_and_null(t, (1.0, None)), "SHORT", "SHORT", "[1,]"),
        (lambda t: nan_and_null(t, (1.0, None)), "INT", "INT", "[1,]"),
        (lambda t: nan_and_null(t, (1.0, None)), "LONG", "LONG", "[1,]"),
        (lambda t: pd.Series(pa.array([[1.5, float("nan"), None]], type=pa.list_(t), from_pandas=False),
                             dtype=pd.ArrowDtype(pa.list_(t))), None, None, "[[1.5,,]]"),
    ],
)
def test_float_columns_make_nan_the_null(arrow_type, make, request_, type_, text):
    engine_type, vector = convert(make(arrow_type), request_)
    assert str(vector) == text
    if type_:
        assert engine_type == type_


@needs_pandas_2
@pytest.mark.parametrize("request_", ["CHAR", "LONG"])
def test_float_nan_is_no_integer(request_):
    with pytest.raises(pa.ArrowInvalid, match="nan"):
        convert(nan_and_null(pa.float64(), (1.0, float("nan"))), request_)


@needs_pandas_2
@pytest.mark.parametrize(
    "make, request_",
    [
        (lambda: col(["a", None], pa.utf8()), "LONG"),
        (lambda: col(["a", None], pa.utf8()), "DOUBLE"),
        (lambda: col(["a", None], pa.utf8()), "DATE"),
        (lambda: col(["a", "b"], pa.utf8()), "FLOAT"),
        # A dictionary column's codes are no values of it.
        (lambda: dictionary_column(["a", "b"]), "INT"),
        (lambda: col([b"xy"], pa.large_binary()), "NANOTIMESTAMP"),
        (lambda: col([b"\x00" * 16], pa.binary(16)), "SHORT"),
    ],
)
def test_texts_requested_as_numbers_are_refused(make, request_):
    column = make()
    message = r"^Cannot convert pandas arrow extension type %s to %s\.$" % (re.escape(str(column.dtype)), request_)
    with pytest.raises(tv.DataError, match=message):
        convert(column, request_)


@needs_pandas_2
@pytest.mark.parametrize("call", [
    lambda c: tv.Table.from_pandas(pd.DataFrame({"c": c}), types={"c": "TIMESTAMP[]"}),
    lambda c: tv.convert_vector(c, 2, "INT"),
])
def test_array_requests_on_columns_without_rows_are_refused(call):
    with pytest.raises(tv.DataError, match=r"^Cannot convert pandas arrow extension type double\[pyarrow\] to "):
        call(col([1.0], pa.float64()))


@needs_pandas_2
def test_texts_of_numbers_still_convert():
    assert convert(col(["2", None], pa.utf8()), "INT")[1].to_list() == [2, None]


@needs_pandas_2
@pytest.mark.parametrize(
    "make, request_, message",
    [
        (lambda: col([1], pa.timestamp("us")), "TIMESTAMP", r"^Cannot convert from pandas pyarrow dtype timestamp\[us\]\.$"),
        (lambda: col(["a"], pa.dictionary(pa.int8(), pa.utf8())), None,
         r"^Cannot convert from pandas pyarrow dtype dictionary<values=string, indices=int8, ordered=0>\.$"),
        (lambda: col([["a"]], pa.list_(pa.utf8())), None,
         r"^Cannot convert pandas arrow extension type list<item: string>\[pyarrow\] to STRING\.$"),
        (lambda: col([D("99999999.99")], pa.decimal128(10, 2)), "DECIMAL32(4)", r"^Decimal math overflow\.$"),
    ],
)
def test_arrow_refusals(make, request_, message):
    with pytest.raises(tv.DataError, match=message):
        convert(make(), request_)


@needs_pandas_2
def test_list_series_through_the_entry_is_refused():
    with pytest.raises(tv.DataError, match=r"^Vector types cannot be specified as arrays"):
        tv.convert_vector(col([[1]], pa.list_(pa.int64())), 1)


@needs_pandas_2
def test_sliced_list_column_takes_only_its_own_elements():
    df = pd.DataFrame({"l": col([[1, 2], [], [3], [4, 5]], pa.list_(pa.int64()))})
    t = tv.Table.from_pandas(df.iloc[2:])
    assert str(t.l) == "[[3],[4,5]]"
    assert str(tv.Table.from_pandas(df.iloc[1:3]).l) == "[[],[3]]"


@needs_pandas_2
@pytest.mark.parametrize(
    "arrow_type, values, numpy_values, request_",
    [
        (pa.timestamp("s"), [1000, None], np.array([1000, "NaT"], dtype="datetime64[s]"), "TIMESTAMP"),
        (pa.date32(), [3, None], np.array([3, "NaT"], dtype="datetime64[D]"), "DATETIME"),
        (pa.timestamp("ms"), [1500, None], np.array([1500, "NaT"], dtype="datetime64[ms]"), "NANOTIMESTAMP"),
    ],
)
def test_other_units_are_cast_like_numpy_columns(arrow_type, values, numpy_values, request_):
    _, arrow = convert(col(values, arrow_type), request_)
    _, plain = convert(pd.Series(numpy_values), request_)
    assert str(arrow) == str(plain)
    assert str(arrow.type) == request_


@needs_pandas_2
@pytest.mark.parametrize(
    "make",
    [
        lambda n: col([f"text{i % 1000}" if i % 100 else None for i in range(n)], pa.utf8()),
        lambda n: dictionary_column([f"text{i % 1000}" for i in range(n)]),
        lambda n: pd.Series(pa.array(np.arange(n, dtype="int64"), pa.int64()).cast(pa.decimal128(24, 2)),
                            dtype=pd.ArrowDtype(pa.decimal128(24, 2))),
    ],
)
def test_no_python_object_per_element(make, from_pandas_peak):
    series = make(1_000_000)
    frame = pd.DataFrame({"c": series})
    t, peak = from_pandas_peak(frame)
    assert len(t.c) == 1_000_000
    assert peak < 1_000_000


@needs_pandas_2
def test_arrow_columns_longer_than_a_vector_are_refused_before_any_copy(run_python):
    # The column's buffer is mapped, never touched; the address space left is
    # far below one copy of it.
    done = run_python(
        """
        import resource
        import numpy as np
        import pandas as pd
        import pyarrow as pa
        import _tervanecpp as tv
        tv.tv_init([])
        n = 2**31
        values = pa.Array.from_buffers(pa.int8(), n, [None, pa.py_buffer(np.zeros(n, "int8"))])
        column = pd.Series(values, dtype=pd.ArrowDtype(pa.int8()), copy=False)
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
        for request in [None, "BOOL", "DOUBLE", "STRING"]:
            try:
                tv.convert_vector(column, 0, request)
                print("converted")
            except Exception as e:
                print(type(e).__name__, e)
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["DataError A vector cannot hold more than 2147483647 elements."] * 4


@pytest.mark.skipif(PANDAS_2, reason="pandas older than 2.0 does not detect ArrowDtype")
def test_arrow_dtype_is_an_unknown_extension_dtype_before_pandas_2():
    with pytest.raises(tv.DataError, match=r"^Cannot convert from pandas extension dtype int64\[pyarrow\]\.$"):
        convert(col([1, 2], pa.int64()))


def test_numpy_frames_convert_without_pyarrow(run_python):
    done = run_python(
        """
        import sys
        sys.modules["pyarrow"] = None
        import pandas as pd
        import _tervanecpp as tv
        tv.tv_init([])
        t = tv.Table.from_pandas(pd.DataFrame({"a": [1, 2], "b": ["x", None]}))
        print(t.to_pandas()["a"].tolist(), t.to_pandas()["b"].tolist())
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[1, 2] ['x', '']"


@needs_pandas_2
def test_sliced_columns_read_from_their_offset():
    df = pd.DataFrame({
        "s": col(["a", None, "bc", "d"], pa.utf8()),
        "y": col(["a", None, "bc", "a"], pa.utf8()),
        "d": col([1.5, None, 2.5, 3.5], pa.float64()),
        "i": col([1, 2, None, 4], pa.int32()),
        "k": dictionary_column(["a", "b", None, "a"]),
        "m": col([D("1.5"), None, D("2.5"), D("3")], pa.decimal128(5, 1)),
    })  # fmt: skip
    t = tv.Table.from_pandas(df.iloc[1:], types={"y": "SYMBOL"})
    assert [str(t[c]) for c in ["s", "y", "d", "i", "k", "m"]] == [
        '[,"bc","d"]', '[,"bc","a"]', "[,2.5,3.5]", "[2,,4]", '["b",,"a"]', "[,2.5,3.0]"]
