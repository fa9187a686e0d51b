"""Text columns of every pandas kind into tables: numpy object strs, pandas'
"string" dtype (python- and pyarrow-backed, missing values NA), its "str"
dtype (missing values NaN; the default for texts from pandas 3) and Arrow
strings (plain, large, chunked, sliced). The texts, nulls and types are the
same whatever the path; object strs and Arrow texts are read in bulk into a
text store reserved once."""
import inspect

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

pa = pytest.importorskip("pyarrow")
PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2
needs_pandas_2 = pytest.mark.skipif(not PANDAS_2, reason="ArrowDtype columns need pandas 2.0")

TEXTS = ["a", None, "", "é-ü", "日本", "b\x00c", "x" * 300]
# The engine's null text is the empty text.
EXPECTED = ["a", "", "", "é-ü", "日本", "b\x00c", "x" * 300]


def chunked(values, arrow_type, cut):
    return pa.chunked_array([pa.array(values[:cut], arrow_type), pa.array(values[cut:], arrow_type)])


def arrow_series(array):
    return pd.Series(pd.arrays.ArrowExtensionArray(array))


def objects(values):
    """Python objects in an object column (pandas 3 would infer its str dtype
    for texts)."""
    return pd.Series(np.array(values, dtype=object), dtype=object)


KINDS = {
    "object": objects,
    "string[python]": lambda v: pd.Series(v, dtype="string[python]"),
    "string[pyarrow]": lambda v: pd.Series(v, dtype="string[pyarrow]"),
    "arrow string": lambda v: arrow_series(pa.array(v, pa.string())),
    "arrow large_string": lambda v: arrow_series(pa.array(v, pa.large_string())),
    "arrow chunked": lambda v: arrow_series(chunked(v, pa.string(), 3)),
    "arrow chunked sliced": lambda v: arrow_series(chunked(["z", "z"] + v, pa.large_string(), 4).slice(2)),
    "arrow chunk without texts": lambda v: arrow_series(pa.chunked_array([pa.array([], pa.string()),
                                                                          pa.array(v, pa.string())])),
}
# pandas' str dtype, NaN for missing values (pandas 2.3 on).
if "na_value" in inspect.signature(pd.StringDtype).parameters:
    for storage in ("python", "pyarrow"):
        KINDS[f"str[{storage}]"] = lambda v, storage=storage: pd.Series(v, dtype=pd.StringDtype(storage, np.nan))


def texts_of(table, name="s"):
    """The column's values back from pandas, a missing one as None (a null
    symbol is None in an object column, NaN in pandas 3's str column)."""
    return [None if pd.isna(v) else v for v in table.to_pandas()[name].tolist()]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("request_, type_, expected", [
    (None, "STRING", EXPECTED),
    ("STRING", "STRING", EXPECTED),
    ("SYMBOL", "SYMBOL", [t or None for t in EXPECTED]),
    ("BLOB", "BLOB", [t.encode() for t in EXPECTED]),
])  # fmt: skip
def test_text_columns_of_every_kind(kind, request_, type_, expected):
    if kind.startswith("arrow") and not PANDAS_2:
        pytest.skip("ArrowDtype columns need pandas 2.0")
    if request_ == "SYMBOL":
        # A symbol holds no zero byte.
        values, expected = TEXTS[:5] + TEXTS[6:], expected[:5] + expected[6:]
    else:
        values = TEXTS
    frame = pd.DataFrame({"s": KINDS[kind](values), "i": np.arange(len(values))})
    t = tv.Table.from_pandas(frame, types={"s": request_} if request_ else {})
    assert str(t.types["s"]) == type_
    assert texts_of(t) == expected


@pytest.mark.parametrize("values, request_, expected", [
    # Missing values of every kind are the null text.
    (["a", None, np.nan, pd.NA, float("inf"), np.float64("nan")], None, ["a", "", "", "", "", ""]),
    (["a", None, np.nan, pd.NA, float("inf"), np.float64("nan")], "STRING", ["a", "", "", "", "", ""]),
    # Objects other than strs keep their rules: str() under a request,
    # bytes as they are, a str subclass as its text.
    (["a", 1, 2.5, b"by"], "STRING", ["a", "1", "2.5", "by"]),
    (["a", type("Name", (str,), {})("sub")], None, ["a", "sub"]),
    # A lone surrogate has no UTF-8 form: the empty text under a request.
    (["a", "\ud800"], "STRING", ["a", ""]),
])  # fmt: skip
def test_object_text_rules(values, request_, expected):
    frame = pd.DataFrame({"s": objects(values)})
    t = tv.Table.from_pandas(frame, types={"s": request_} if request_ else {})
    assert str(t.types["s"]) == "STRING"
    assert texts_of(t) == expected


def test_object_texts_mixed_with_numbers_are_refused_without_a_request():
    frame = pd.DataFrame({"s": pd.Series(np.array(["a", 1], dtype=object))})
    with pytest.raises(tv.DataError, match="mixing incompatible types"):
        tv.Table.from_pandas(frame)


def test_object_columns_of_missing_values_only_keep_their_type():
    frame = pd.DataFrame({"s": pd.Series(np.array([None, None], dtype=object))})
    assert str(tv.Table.from_pandas(frame).types["s"]) != "STRING"


def test_strided_object_arrays_read_their_own_elements():
    values = np.array(["a", "x", None, "x", "é", "x"], dtype=object)
    v = tv.convert_vector(values[::2], 0)
    assert str(v) == '["a",,"é"]'


@needs_pandas_2
@pytest.mark.parametrize("kind", ["string[pyarrow]", "str[pyarrow]", "arrow chunked", "arrow large_string"])
def test_arrow_texts_make_no_python_object_per_element(kind, from_pandas_peak):
    if kind not in KINDS:
        pytest.skip("pandas before 2.3 has no str dtype")
    values = [f"text{i % 1000}" if i % 100 else None for i in range(1_000_000)]
    frame = pd.DataFrame({"s": KINDS[kind](values)})
    del values
    t, peak = from_pandas_peak(frame)
    assert len(t.s) == 1_000_000
    assert peak < 1_000_000


@pytest.mark.parametrize("request_", [None, "STRING"])
def test_object_texts_take_their_store_once(run_python, request_):
    # The peak while converting stays near the vector's own size (4 bytes of
    # offset and a record of the text, a 1-byte length and a NUL, per row):
    # no text store is copied into a larger one as it fills.
    done = run_python(
        f"""
        import numpy as np, pandas as pd, _tervanecpp as tv
        tv.tv_init([])
        n = 2_000_000
        texts = pd.Series(np.arange(n) + 10**8).astype(str).to_numpy(dtype=object)
        frame = pd.DataFrame({{"s": pd.Series(texts, dtype=object)}})
        tv.Table.from_pandas(frame.iloc[:1000], types={{"s": {request_!r}}} if {request_!r} else {{}})
        def status(field):
            for line in open("/proc/self/status"):
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        before = status("VmRSS")
        open("/proc/self/clear_refs", "w").write("5")
        t = tv.Table.from_pandas(frame, types={{"s": {request_!r}}} if {request_!r} else {{}})
        print(status("VmHWM") - before, n * (4 + 9 + 2))
        """
    )
    assert done.returncode == 0, done.stderr
    rise, size = map(int, done.stdout.split())
    assert rise < size * 1.2 + (8 << 20), (rise, size)


@needs_pandas_2
def test_a_frame_takes_the_memory_of_its_columns(run_python):
    # The peak while converting a frame of numbers and Arrow texts is the
    # table's own columns: the numbers (4 + 8 bytes a row) and the text
    # store (8 leading bytes, a record of the text with a 1-byte length and
    # a NUL, and 4 bytes of offset per row). No transient copy, and no huge
    # page resident past the end of a column.
    done = run_python(
        """
        import numpy as np, pandas as pd, pyarrow as pa, _tervanecpp as tv
        tv.tv_init([])
        n = 3_000_000
        texts = [None if i % 100 == 0 else f"{i:09d}" for i in range(n)]
        frame = pd.DataFrame({"a": np.arange(n, dtype="int32"), "b": np.ones(n),
                              "s": pd.Series(pd.arrays.ArrowExtensionArray(pa.array(texts, pa.large_string())))})
        size = 12 * n + 8 + sum(len(t) + 2 for t in texts if t) + 4 * n
        del texts
        tv.Table.from_pandas(frame.iloc[:1000])
        def status(field):
            for line in open("/proc/self/status"):
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        before = status("VmRSS")
        open("/proc/self/clear_refs", "w").write("5")
        t = tv.Table.from_pandas(frame)
        print(status("VmHWM") - before, size)
        """
    )
    assert done.returncode == 0, done.stderr
    rise, size = map(int, done.stdout.split())
    assert rise < size + (1 << 20), (rise, size)


PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3


@pytest.mark.skipif(not PANDAS_3, reason="text columns come back with the str dtype from pandas 3")
def test_to_pandas_texts_agree_with_the_element_path():
    # STRING and SYMBOL columns come back through one Arrow array; the
    # element-by-element path (the column's numpy objects into the str dtype)
    # must give the same Series: texts, missing values and dtype.
    rng = np.random.default_rng(5)
    pieces = np.array(["a", "Zz", "é", "日本", "\x00", " ", "x" * 300], dtype=object)
    n = 5000
    texts = ["".join(rng.choice(pieces, rng.integers(0, 4))) for _ in range(n)]
    values = np.array(texts, dtype=object)
    values[rng.choice(n, n // 20, replace=False)] = None
    symbols = np.array([t.replace("\x00", "") for t in texts], dtype=object)[rng.integers(0, n, n)]
    symbols[rng.choice(n, n // 20, replace=False)] = None
    frames = {
        "random": pd.DataFrame({"s": objects(values), "y": objects(symbols)}),
        "empty": pd.DataFrame({"s": objects([]), "y": objects([])}),
        "missing only": pd.DataFrame({"s": objects(["", ""]), "y": objects([None, None])}),
        # Bytes that are no UTF-8: the element path's lenient decoding.
        "no UTF-8": pd.DataFrame({"s": objects(["a", b"\xc3(", b"\xed\xa0\x80"]),
                                  "y": objects(["a", b"\xc3(", None])}),
    }  # fmt: skip
    for name, frame in frames.items():
        t = tv.Table.from_pandas(frame, types={"s": "STRING", "y": "SYMBOL"})
        got = t.to_pandas()
        for column in ("s", "y"):
            expected = pd.Series(t[column].to_numpy(), dtype="str", name=column)
            pd.testing.assert_series_equal(got[column], expected, obj=f"{name} {column}")


@pytest.mark.skipif(not PANDAS_3, reason="text columns come back with the str dtype from pandas 3")
def test_symbol_columns_to_pandas_across_the_ranges_of_their_base(ev):
    # A SYMBOL column's texts are read from its base in ranges of 4,096: many
    # ranges, texts that are not ASCII or not UTF-8 in a later range only,
    # rows enough to be read in parts on the workers, and a column whose
    # base holds more texts than it does.
    rng = np.random.default_rng(8)
    distinct = [f"s{i}" for i in range(10_000)]
    distinct[9_000] = "é日本"
    many = np.array(distinct, dtype=object)[rng.integers(0, 10_000, 300_000)]
    many[rng.choice(300_000, 3_000, replace=False)] = None
    no_utf8 = np.array(distinct[:5_000] + [b"\xc3(", "z"], dtype=object)
    frames = {
        "many ranges": pd.DataFrame({"y": objects(many)}),
        "no UTF-8 in the second range": pd.DataFrame({"y": objects(no_utf8)}),
    }
    for name, frame in frames.items():
        t = tv.Table.from_pandas(frame, types={"y": "SYMBOL"})
        expected = pd.Series(t["y"].to_numpy(), dtype="str", name="y")
        pd.testing.assert_series_equal(t.to_pandas()["y"], expected, obj=name)
    shared = ev('table(symbol(string(1 + til(9000)))[8990:9000] as y)')
    assert shared.to_pandas()["y"].tolist() == [str(i) for i in range(8991, 9001)]
