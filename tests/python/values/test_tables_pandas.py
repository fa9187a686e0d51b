"""DataFrames, Series and dicts of columns to engine tables and vectors, and
tables back to pandas; the members of Table."""
import datetime
import decimal
import math

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2
# pandas 3 holds texts in its str dtype (missing values NaN), older ones as objects.
TEXT_DTYPE = "str" if int(pd.__version__.split(".")[0]) >= 3 else "object"
D = decimal.Decimal


def frame():
    return pd.DataFrame({
        "i8": np.array([1, -2, 3], dtype="int8"),
        "i16": np.array([1, 2, 3], dtype="int16"),
        "i32": np.array([1, 2, 3], dtype="int32"),
        "i64": np.array([1, 2, 3], dtype="int64"),
        "f32": np.array([1.5, np.nan, np.inf], dtype="float32"),
        "f64": [1.5, np.nan, -np.inf],
        "b": [True, False, True],
        "s": ["x", None, "z"],
        "sym": ["x", "y", None],
        "dec": [D("1.25"), None, D("-3.5")],
        "ns": np.array(["2020-01-01T00:00:00.123456789", "NaT", "2021-06-01"], dtype="datetime64[ns]"),
        "I64": pd.array([1, None, 3], dtype="Int64"),
        "B": pd.array([True, None, False], dtype="boolean"),
        "F64": pd.array([1.5, None, 2.5], dtype="Float64"),
        "S": pd.array(["a", None, "c"], dtype="string"),
        "lst": [[1, 2], [], [3]],
    })  # fmt: skip


def test_frame_round_trip_over_column_kinds():
    df = frame()
    before = df.copy()
    t = tv.Table.from_pandas(df, types={"sym": "SYMBOL", "dec": "DECIMAL32(2)", "i64": "INT", "F64": "FLOAT"})
    assert {k: str(v) for k, v in t.types.items()} == {
        "i8": "CHAR", "i16": "SHORT", "i32": "INT", "i64": "INT", "f32": "FLOAT", "f64": "DOUBLE", "b": "BOOL",
        "s": "STRING", "sym": "SYMBOL", "dec": "DECIMAL32(2)", "ns": "NANOTIMESTAMP", "I64": "LONG", "B": "BOOL",
        "F64": "FLOAT", "S": "STRING", "lst": "LONG[]",
    }  # fmt: skip
    pd.testing.assert_frame_equal(df, before)  # the frame is not changed
    back = t.to_pandas()
    assert list(back.columns) == list(df.columns)
    expected_dtypes = {
        "i8": "int8", "i16": "int16", "i32": "int32", "i64": "int32", "f32": "float32", "f64": "float64",
        "b": "bool", "s": TEXT_DTYPE, "sym": TEXT_DTYPE, "dec": "object", "ns": "datetime64[ns]", "I64": "float64",
        "B": "object", "F64": "float32", "S": TEXT_DTYPE, "lst": "object",
    }  # fmt: skip
    assert {k: str(v) for k, v in back.dtypes.items()} == expected_dtypes
    assert back["i8"].tolist() == [1, -2, 3]
    # NaN and the infinities are nulls of the engine.
    assert back["f32"].tolist()[0] == 1.5 and all(math.isnan(x) for x in back["f32"].tolist()[1:])
    assert back["f64"].isna().tolist() == [False, True, True]
    assert back["s"].tolist() == ["x", "", "z"]
    assert back["sym"].tolist()[:2] == ["x", "y"] and back["sym"].isna().tolist() == [False, False, True]
    assert back["dec"].tolist()[0] == D("1.25") and back["dec"].tolist()[2] == D("-3.50")
    assert back["ns"].isna().tolist() == [False, True, False]
    assert back["ns"][0] == pd.Timestamp("2020-01-01T00:00:00.123456789")
    assert back["I64"].isna().tolist() == [False, True, False]
    assert back["B"].tolist()[0] is True and back["B"].tolist()[1] is None
    assert back["S"].tolist() == ["a", "", "c"]
    assert [list(r) for r in back["lst"]] == [[1, 2], [], [3]]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetime_units(unit):
    a = np.array(["2020-01-01T00:00:01", "NaT"], dtype=f"datetime64[{unit}]")
    t = tv.Table.from_pandas(pd.DataFrame({"t": a}))
    engine_type = {"s": "DATETIME", "ms": "TIMESTAMP"}.get(unit, "NANOTIMESTAMP") if PANDAS_2 else "NANOTIMESTAMP"
    assert str(t.types["t"]) == engine_type
    back = t.to_pandas()["t"]
    pandas_unit = {"s": "s", "ms": "ms"}.get(unit, "ns") if PANDAS_2 else "ns"
    assert str(back.dtype) == f"datetime64[{pandas_unit}]"
    assert back.tolist()[0] == pd.Timestamp("2020-01-01T00:00:01") and back.isna().tolist() == [False, True]


def test_int64_series_requested_as_date():
    s = pd.Series([86400 * 10**9 * 2, 0])
    if PANDAS_2:
        with pytest.raises(tv.DataError, match=r"^Cannot convert pandas dtype int64 to DATE$"):
            tv.convert_vector(s, 0, "DATE")
    else:
        assert str(tv.convert_vector(s, 0, "DATE")) == "[1970.01.03,1970.01.01]"


@pytest.mark.parametrize(
    "make, types, message",
    [
        (lambda: pd.DataFrame({"a": np.array([1], dtype="uint8")}), {}, r"^Cannot convert from numpy dtype uint8\.$"),
        (lambda: pd.DataFrame({"a": pd.Categorical(["x"])}), {},
         r"^Cannot convert from pandas extension dtype category\.$"),
        (lambda: pd.DataFrame({0: [1]}), {}, r"^DataFrame column names must be strings\.$"),
        (lambda: pd.DataFrame({("a", "b"): [1]}), {}, r"^DataFrame column names must be strings\.$"),
        (lambda: pd.DataFrame([[1, 2]], columns=["a", "a"]), {},
         r"^Table columns must be vectors \(numpy\.ndarray, pandas\.Series, tuple, or list\)\.$"),
        # The unknown key is found before the bad column is converted.
        (lambda: pd.DataFrame({"a": np.array([1], dtype="uint8")}), {"zz": "INT"},
         r"^Cannot convert Table with unknown key: zz$"),
        (lambda: pd.DataFrame({"": [1]}), {}, r"^Cannot convert Table with empty column name\.$"),
        (lambda: pd.DataFrame({"a": pd.array([1], dtype="Int64")}), {"a": "STRING"},
         r"^Cannot convert pandas dtype Int64 to STRING\.$"),
        (lambda: pd.DataFrame({"a": [1]}), {"a": "INT[]"}, r"^Cannot convert pandas dtype int64 to INT\[\]$"),
        # A type is read as int() reads it; one that is no 32-bit integer, and a
        # name of no type, fail with the fixed text.
        (lambda: pd.DataFrame({"a": [1]}), {"a": [None]},
         r"^Conversion failed\. Specify a valid type, the first element of the list must be of type int, str or "
         r"DataType\.$"),
        (lambda: pd.DataFrame({"a": [1]}), {"a": 2**40}, r"^Conversion failed\. Specify a valid type\.$"),
        (lambda: pd.DataFrame({"a": [1]}), {"a": ("INT", 2)}, r"^Conversion failed\. Specify a valid type\.$"),
        (lambda: pd.DataFrame({"a": [1]}), {"a": "NOPE"}, r"^Conversion failed\. Specify a valid type\.$"),
        (lambda: pd.DataFrame({"a": [1]}), {"a": "nope[]"}, r"^Conversion failed\. Specify a valid type\.$"),
    ],
)
def test_frame_refusals(make, types, message):
    with pytest.raises(tv.DataError, match=message):
        tv.Table.from_pandas(make(), types=types)



@pytest.mark.parametrize("code", [4, np.int32(4), np.int64(4), tv.INT, 4.9, [4.0], "INT"])
def test_a_type_given_by_an_integer_code(code):
    t = tv.Table.from_pandas(pd.DataFrame({"a": [1, 2]}), types={"a": code})
    assert t["a"].type == tv.INT and t["a"].to_list() == [1, 2]


def test_an_int128_null_comes_back_from_pandas_as_the_null():
    t = tv._global_exec('table([int128("0123456789abcdef0123456789abcdef"), int128("")] as a)')
    frame = t.to_pandas()
    assert frame["a"].tolist() == ["0123456789abcdef0123456789abcdef", "0" * 32]
    back = tv.Table.from_pandas(frame, types={"a": "INT128"})
    assert [v.is_null() for v in back["a"]] == [False, True]
    assert back.to_pandas()["a"].tolist() == frame["a"].tolist()


def test_a_column_set_from_a_value_of_another_length_names_both_lengths():
    t = tv.Table.from_pandas(pd.DataFrame({"a": [1, 2, 3]}))
    with pytest.raises(tv.ProgrammingError,
                       match=r"^Cannot set column a of a table of 3 rows to a value of length 1\.$"):
        t["a"] = [1]
    assert t.to_pandas()["a"].tolist() == [1, 2, 3]
    t["a"] = [4, 5, 6]
    assert t.to_pandas()["a"].tolist() == [4, 5, 6]


def test_series_and_index_paths():
    v = tv.convert_vector(pd.Series([1.0, np.nan, np.inf, -np.inf]), 0)
    assert str(v.type) == "DOUBLE" and v.to_list()[0] == 1.0 and v.to_numpy()[1:].tolist() != [1.0] * 3
    assert str(tv.convert_vector(pd.Index([1, 2]), 0).type) == "LONG"
    with pytest.raises(tv.DataError, match=r"^Vector types cannot be specified as arrays \(e\.g\., BOOL\[\], INT\[\]\)\.$"):
        tv.convert_vector(pd.Series([1]), 0, "INT[]")
    dates = tv.convert_vector(pd.Series(["2020.01.02", None], dtype="string"), 0, "DATE")
    assert str(dates) == "[2020.01.02,]"
    with pytest.raises(tv.DataError, match=r"^Unsupported to be specificed as OBJECT type\.$"):
        tv.convert_vector(pd.Series([1]), 0, "OBJECT")
    big = pd.Series(np.arange(20000, dtype="float64"))
    big[10000] = np.nan
    vec = tv.convert_vector(big, 0)
    assert vec.to_numpy()[9999] == 9999.0 and math.isnan(vec.to_numpy()[10000]) and big[10001] == 10001.0


def test_dicts_of_columns():
    t = tv.convert_table({"a": [1, 2], b"b": [[1], [2, 3]]}, {})
    assert {k: str(v) for k, v in t.types.items()} == {"a": "LONG", "b": "LONG[]"}
    with pytest.raises(tv.DataError, match=r"^The dict keys must be strings indicating columns names\.$"):
        tv.convert_table({1: [1]}, {})
    with pytest.raises(tv.DataError, match=r"^Cannot convert Table with empty column name\.$"):
        tv.convert_table({"": [1]}, {})
    with pytest.raises(tv.DataError, match=r"^Cannot convert Table with unknown key: c$"):
        tv.convert_table({"a": [1]}, {"c": "INT"})
    with pytest.raises(tv.DataError, match=r"^Cannot create an ArrayVector .*with mixing incompatible types\.$"):
        tv.convert_table({"a": [[1], ["x"]]}, {})
    with pytest.raises(tv.DataError, match=r"^Cannot convert <class 'list'> to Table as it is an unsupported python type\.$"):
        tv.convert_table([1], {})


@pytest.mark.parametrize("data", [
    {"a": list(range(1000)), "b": [10]},
    {"a": [], "b": [1]},
    {"a": [1, 2], "b": np.arange(3), "c": [[1], [2]]},
])
def test_columns_of_unequal_lengths_make_no_table(data):
    # Rows would read past the end of the shorter columns.
    with pytest.raises(tv.DataError, match=r"^Failed to create a Table\.$"):
        tv.convert_table(data, {})


WIDE = {"c%d" % i: [i] for i in range(40)}


@pytest.mark.parametrize(
    "data, types, missing",
    [
        # A bytes key names a column, but a typed name must be a str key.
        ({b"b": [1]}, {"b": "INT"}, "b"),
        ({"a": [1], b"b": [2]}, {"a": "INT", "b": "INT"}, "b"),
        # A dict of many keys.
        (WIDE, {"c0": "INT", "zz": "INT", "c39": "INT"}, "zz"),
        ({**WIDE, "é": [1]}, {"é": "INT", "e": "INT"}, "e"),
    ],
)
def test_typed_names_are_str_keys(data, types, missing):
    with pytest.raises(tv.DataError, match=r"^Cannot convert Table with unknown key: %s$" % missing):
        tv.convert_table(data, types)


def test_typed_names_found_among_many_keys():
    t = tv.convert_table({**WIDE, "é": [7]}, {"c39": "INT", "é": "DOUBLE", "c0": "SHORT"})
    assert [str(t.types[k]) for k in ("c0", "c39", "é", "c1")] == ["SHORT", "INT", "DOUBLE", "LONG"]
    assert t["é"].to_list() == [7.0] and len(t.types) == 41


def engine_table():
    return tv.convert_table({"a": np.array([1, 2], dtype="int32"), "b": np.array([3, 4], dtype="int32")}, {})


def test_engine_tables_are_kept_or_rebuilt():
    source = engine_table()
    assert str(source.types["a"]) == "INT"
    same = tv.convert_table(source, {})
    rebuilt = tv.convert_table(source, {"a": "INT", "b": "DOUBLE"})
    # An INT request without a scale never matches: the table is rebuilt.
    only_int = tv.convert_table(source, {"a": "INT"})
    only_int.share("t14_rebuilt")
    assert not source.is_shared
    same.share("t14_same")  # the same engine object
    assert source.is_shared
    assert {k: str(v) for k, v in rebuilt.types.items()} == {"a": "INT", "b": "DOUBLE"}
    assert rebuilt.to_pandas()["b"].tolist() == [3.0, 4.0]
    with pytest.raises(tv.DataError, match=r"^Cannot convert Table with unknown keys: c$"):
        tv.convert_table(source, {"c": "INT"})


def test_table_members():
    t = engine_table()
    assert t.a.to_list() == [1, 2]
    with pytest.raises(AttributeError, match=r"^Attribute 'zz' was not found\.$"):
        t.zz  # noqa: B018
    assert [str(row) for row in t][0] != ""
    assert t.name is None  # nobody named it
    assert t.is_shared is False
    assert t.share("shared_t14") is t and t.is_shared is True
    assert t.name == "shared_t14"
    assert t["a"].to_list() == [1, 2]
    assert tv.Table.from_pandas(pd.DataFrame({"a": [1]}), types={}).to_pandas()["a"].tolist() == [1]
    with pytest.raises(tv.DataError, match=r"^need convert from pandas DataFrame\.$"):
        tv.Table.from_pandas({"a": [1]})


@pytest.mark.parametrize(
    "make",
    [
        engine_table,
        lambda: tv.Table.from_pandas(pd.DataFrame({"a": [1]})),
        lambda: tv._global_exec("table([1, 2] as a)"),
        lambda: tv.create_stream_table({"a": "INT"}, 0, 10),
    ],
)
def test_a_table_nobody_named_has_no_name(make):
    t = make()
    assert t.name is None
    again = tv.convert_table(t, {}) if type(t) is tv.Table else t
    assert again.name is None  # wrapping it again names it no more
    # Column references of meta code still carry a usable name.
    with tv.MetaCodeContextImpl.create():
        column = str(t.a)
    assert column.endswith(".a") and len(column) > 2
    t.share("named_t30")
    assert t.name == "named_t30"
    tv._undef("named_t30", tv.SHARED)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.to_pandas(),
        lambda t: t.types,
        lambda t: t.name,
        lambda t: t.is_shared,
        lambda t: t.share("x"),
        lambda t: iter(t),
    ],
)
def test_empty_table_raises_invalid_reference(call):
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        call(tv.Table())


def test_empty_table_attribute_is_attribute_error():
    with pytest.raises(AttributeError, match=r"^Attribute 'a' was not found\.$"):
        tv.Table().a  # noqa: B018


def test_repeated_texts_come_back_equal():
    words = [f"w{i % 5000}" if i % 7 else "" for i in range(20000)]
    t = tv.convert_table({"s": words, "b": [w.encode() for w in words]}, {"b": "BLOB"})
    back = t.to_pandas()
    assert back["s"].tolist() == words
    assert back["b"].tolist() == [w.encode() for w in words]


@pytest.mark.parametrize("where", ["", " where i > 9"], ids=["rows", "no rows"])
def test_text_valued_columns_come_back_in_the_text_dtype(where):
    """Every column whose values reach Python as texts has pandas' text dtype,
    with rows or without, and a null symbol is pandas' missing value (an all-null
    column would make pandas 3 infer object)."""
    t = tv.Session().exec(
        'select * from table(["a", ""] as s, symbol(["", ""]) as y, uuid(["5d212a78-cc48-e3b1-4235-b4d91473ee87", ""]) as u,'
        ' ipaddr(["192.168.1.13", ""]) as p, int128(["e1671797c52e15f763380b45e841ec32", ""]) as n, [1, 2] as i)' + where)
    back = t.to_pandas()
    assert {c: str(back[c].dtype) for c in "syupn"} == dict.fromkeys("syupn", TEXT_DTYPE)
    rows = 0 if where else 2
    assert back["s"].tolist() == ["a", ""][:rows] and back["y"].isna().tolist() == [True] * rows
    assert back["u"].tolist() == ["5d212a78-cc48-e3b1-4235-b4d91473ee87", "00000000-0000-0000-0000-000000000000"][:rows]
    assert back["p"].tolist() == ["192.168.1.13", "0.0.0.0"][:rows]
    assert back["n"].tolist() == ["e1671797c52e15f763380b45e841ec32", "0" * 32][:rows]
    # Back into the engine, the texts keep their values.
    kept = back.drop(columns="n")
    assert tv.Table.from_pandas(kept, types={"y": "SYMBOL", "u": "UUID", "p": "IPADDR"}).to_pandas().equals(kept)


def test_checker_keeps_the_first_of_two_keys_of_one_text():
    df = pd.DataFrame({"a": [1, 2]})
    assert str(tv.Table.from_pandas(df, types={"a": "INT", b"a": "DOUBLE"}).types["a"]) == "INT"
    assert str(tv.Table.from_pandas(df, types={b"a": "SHORT", "a": "DOUBLE"}).types["a"]) == "SHORT"
    with pytest.raises(tv.DataError):
        tv.Table.from_pandas(df, types={1: [1, 2, 3]})  # the value is parsed before the key is read
    with pytest.raises(RuntimeError):
        tv.Table.from_pandas(df, types={1: "INT"})


def test_frame_without_columns_and_with_an_index():
    assert tv.Table.from_pandas(pd.DataFrame()).types == {}
    with pytest.raises(tv.DataError, match=r"^Cannot convert Table with unknown key: a$"):
        tv.Table.from_pandas(pd.DataFrame(), types={"a": "INT"})
    indexed = tv.Table.from_pandas(pd.DataFrame({"v": [1, 2]}, index=["x", "y"]))
    assert list(indexed.types) == ["v"]


def test_frames_over_shared_and_strided_blocks():
    # Columns of one 2-D block are strided views; the values come over alike,
    # typed or not, and the frame is left as it was.
    df = pd.DataFrame(np.arange(12.0).reshape(4, 3), columns=["a", "b", "c"])
    df["t"] = np.arange(0, 8, 2).astype("datetime64[ms]")
    df["n"] = np.arange(8, dtype="int32")[::2]
    before = df.copy()
    t = tv.Table.from_pandas(df, types={"b": "INT", "t": "TIMESTAMP", "n": "LONG"})
    assert {k: str(v) for k, v in t.types.items()} == {"a": "DOUBLE", "b": "INT", "c": "DOUBLE", "t": "TIMESTAMP",
                                                        "n": "LONG"}
    back = t.to_pandas()
    assert back["a"].tolist() == [0.0, 3.0, 6.0, 9.0]
    assert back["b"].tolist() == [1, 4, 7, 10]
    assert back["c"].tolist() == [2.0, 5.0, 8.0, 11.0]
    assert back["t"].tolist() == [pd.Timestamp(v, unit="ms") for v in (0, 2, 4, 6)]
    assert back["n"].tolist() == [0, 2, 4, 6]
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.skipif(not PANDAS_2, reason="older pandas holds datetime columns in nanoseconds")
@pytest.mark.parametrize(
    "unit, message",
    [
        # Microseconds are scaled to nanoseconds: 2300 does not fit and must not wrap.
        ("us", r"^2300-01-01T00:00:00\.000000 cannot be converted because it exceeds the range of NANOTIMESTAMP\.$"),
        ("s", r"^2300-01-01T00:00:00 cannot be converted because it exceeds the range of DATETIME\.$"),
    ],
)
def test_datetime_columns_beyond_the_engine_range_are_refused(unit, message):
    a = np.array(["2000-01-01", "NaT", "2300-01-01"], dtype=f"datetime64[{unit}]")
    with pytest.raises(tv.DataError, match=message):
        tv.Table.from_pandas(pd.DataFrame({"t": a}))
    with pytest.raises(tv.DataError, match=message):
        tv.convert_vector(pd.Series(a), 0)
    # In range, the same unit converts.
    inside = str(tv.convert_vector(pd.Series(a[:2]), 0))
    assert inside.startswith("[2000.01.01T00:00:00") and inside.endswith(",]")


def test_datetimes_beyond_the_nanosecond_range_convert_as_a_coarser_type():
    # datetime objects: a datetime64[us] column from pandas 3 on, objects before.
    df = pd.DataFrame({"t": [datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), None,
                             datetime.datetime(1500, 6, 1, 12, 0, 0, 1000)]})
    t = tv.Table.from_pandas(df, types={"t": "TIMESTAMP"})
    assert str(t.t) == "[9999.12.31T23:59:59.999,,1500.06.01T12:00:00.001]"
    assert str(tv.Table.from_pandas(df, types={"t": "DATE"}).t) == "[9999.12.31,,1500.06.01]"


def test_columns_longer_than_a_vector_are_refused_before_any_copy(run_python):
    # The columns are mapped, never touched; the address space left is far
    # below one copy of any of them, so a copy would fail otherwise.
    done = run_python(
        """
        import resource
        import numpy as np
        import pandas as pd
        import _tervanecpp as tv
        tv.tv_init([])
        n = 2**31
        columns = [
            pd.Series(np.zeros(n, "int8"), copy=False),
            pd.Series(pd.arrays.IntegerArray(np.zeros(n, "int8"), np.zeros(n, "bool")), copy=False),
        ]
        # pandas before 2.0 copies a datetime64[us] column into nanoseconds
        # itself, so only later ones hand it over untouched.
        if int(pd.__version__.split(".")[0]) >= 2:
            columns.append(pd.Series(np.zeros(n, "datetime64[us]"), copy=False))
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
        for column in columns:
            try:
                tv.convert_vector(column, 0)
                print("converted")
            except Exception as e:
                print(type(e).__name__, e)
        """
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) >= 2 and set(lines) == {"DataError A vector cannot hold more than 2147483647 elements."}
