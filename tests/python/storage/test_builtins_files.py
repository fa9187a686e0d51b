"""The files library: CSV text (loadText, ploadText, extractTextSchema,
loadTextEx, saveText, saveTextFile) against pandas, numpy's .npy/.npz files
(loadNpy, loadNpz, saveAsNpy) against numpy, and the names that need a
cluster of nodes."""
import io
import os
import struct

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


# pandas reads floats exactly from 3.1 on, where float_precision is deprecated.
ROUND_TRIP = {} if tuple(map(int, pd.__version__.split(".")[:2])) >= (3, 1) else {"float_precision": "round_trip"}


def write(path, text, mode="w"):
    with open(path, mode, newline="") as f:
        f.write(text)
    return str(path)


def load(path, *args):
    return tv._loadText(str(path), *args)


def types_of(table):
    return [t.to_python() if hasattr(t, "to_python") else t for t in tv._extractTextSchema(table)["type"]]


def schema_types(path):
    return tv._extractTextSchema(str(path)).to_pandas()["type"].tolist()


def same_frames(engine_df, reference):
    assert list(engine_df.columns) == list(reference.columns)
    for c in reference.columns:
        a, b = engine_df[c], reference[c]
        if not pd.api.types.is_numeric_dtype(b):  # texts: object, or the str dtype of pandas 3
            assert [None if pd.isna(x) else x for x in a] == [None if pd.isna(x) else x for x in b], c
        else:
            np.testing.assert_array_equal(a.to_numpy(dtype=np.float64), b.to_numpy(dtype=np.float64), err_msg=c)


# ---- reading CSV ----

def test_read_matches_pandas_with_quoting_nulls_and_line_breaks(tmp_path):
    rng = np.random.default_rng(7)
    n = 3000
    df = pd.DataFrame({
        "id": np.arange(n, dtype=np.int64),
        "x": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
        "big": rng.integers(-2**62, 2**62, size=n),
        "text": [("a,b" if i % 7 == 0 else 'say "hi"' if i % 11 == 0 else "two\nlines" if i % 13 == 0
                  else "" if i % 17 == 0 else "w%d" % i) for i in range(n)],
    })
    path = tmp_path / "frame.csv"
    df.to_csv(path, index=False)
    reference = pd.read_csv(path, keep_default_na=False, na_values=[""], **ROUND_TRIP)
    reference["text"] = reference["text"].where(reference["text"] != "", None)
    got = load(path)
    assert schema_types(path) == ["INT", "DOUBLE", "LONG", "STRING"]
    out = got.to_pandas()
    out["text"] = [None if v == "" else v for v in out["text"]]
    same_frames(out, reference)
    pd.testing.assert_frame_equal(tv._ploadText(str(path)).to_pandas(), got.to_pandas())


@pytest.mark.parametrize("cells, expected_type, first", [
    (["1", "2", ""], "INT", 1),
    (["1", "3000000000"], "LONG", 1),
    (["1", "2.5", "-1e3"], "DOUBLE", 1.0),
    (["true", "FALSE", ""], "BOOL", True),
    (["2024.01.02", "2024-01-03", "2024/01/04"], "DATE", "2024.01.02"),
    (["2024.01M", "2024.02M"], "MONTH", "2024.01M"),
    (["2024.01.02", "2024-01-02 10:00:00"], "DATETIME", "2024.01.02T00:00:00"),
    (["2024-01-02T10:00:00.123", "2024.01.02 10:00:01"], "TIMESTAMP", "2024.01.02T10:00:00.123"),
    (["2024-01-02T10:00:00.123456789"], "NANOTIMESTAMP", "2024.01.02T10:00:00.123456789"),
    (["13:30:10", "09:00:00"], "SECOND", "13:30:10"),
    (["13:30:10.5", "09:00:00"], "TIME", "13:30:10.500"),
    (["13:30:10.000000001"], "NANOTIME", "13:30:10.000000001"),
    (["13:30m"], "MINUTE", "13:30m"),
    (["1", "x"], "STRING", "1"),
    (["2024.02.30"], "STRING", "2024.02.30"),
    (["2024-01-02", "7"], "STRING", "2024-01-02"),
])
def test_column_type_inference(tmp_path, cells, expected_type, first):
    path = write(tmp_path / "c.csv", "v\n" + "\n".join(cells) + "\n")
    assert schema_types(path) == [expected_type]
    column = load(path)["v"]
    assert column.to_list()[0] == first or str(column[0]) == str(first)
    assert tv._ploadText(path)["v"].to_list() == column.to_list()


@pytest.mark.parametrize("early, late, expected_type", [
    ("7", "3000000000", "LONG"),
    ("7", "2.5", "DOUBLE"),
    ("7", "x", "STRING"),
    ("true", "1", "STRING"),
    ("2024-01-02", "2024-01-02T10:00:00", "DATETIME"),
    ("2024-01-02T10:00:00", "2024-01-02T10:00:00.5", "TIMESTAMP"),
    ("2024-01-02T10:00:00.123", "2024-01-02T10:00:00.1234", "NANOTIMESTAMP"),
    ("2024-01-02T10:00:00.123", "2024-02-30T10:00:00.123", "STRING"),
    ("", "5", "INT"),
])
def test_a_late_cell_sets_the_column_type(tmp_path, early, late, expected_type):
    # The cell comes long after the first records, as does the one of the
    # second column in the middle of a part read by another thread.
    rows = [f"{early},{i}" for i in range(9000)]
    rows[8000] = f"{late},{8000}"
    rows[4500] = f"{early},x"
    path = write(tmp_path / "late.csv", "v,w\n" + "\n".join(rows) + "\n")
    assert schema_types(path) == [expected_type, "STRING"]
    for table in (load(path), tv._ploadText(path)):
        assert [str(table[c].type) for c in ("v", "w")] == [expected_type, "STRING"]
        values = table["v"].to_list()
        assert len(values) == 9000 and values[8000] is not None
        assert table["w"].to_list()[4500] == "x" and table["w"].to_list()[8999] == "8999"
    assert load(path).to_pandas().equals(tv._ploadText(path).to_pandas())


def test_empty_cells_are_nulls_of_the_column_type(tmp_path):
    path = write(tmp_path / "n.csv", "a,b,c,d,e\n1,,x,2024.01.02,\n,2.5,,,\n")
    assert schema_types(path) == ["INT", "DOUBLE", "STRING", "DATE", "STRING"]
    df = load(path).to_pandas()
    assert np.isnan(df["a"][1]) and np.isnan(df["b"][0]) and pd.isna(df["d"][1])
    assert df["c"].tolist() == ["x", ""] and df["e"].tolist() == ["", ""]


@pytest.mark.parametrize("text, args, names, rows", [
    ("1,2\n3,4\n", (), ["col0", "col1"], [[1, 3], [2, 4]]),                        # numbers: no header
    ("a,b\n1,2\n", (), ["a", "b"], [[1], [2]]),
    ("a;b\r\n1;2\r\n\r\n3;4", (";",), ["a", "b"], [[1, 3], [2, 4]]),              # CRLF, blank line, no final break
    ("\ufeffa\tb\n1\t2\n", ("\t",), ["a", "b"], [[1], [2]]),                      # byte-order mark
    ("junk line\nmore junk\na,b\n1,2\n", (",", None, 2), ["a", "b"], [[1], [2]]),  # skipRows
    ("a,b\nc,d\n", (",", None, 0, None, False), ["col0", "col1"], [["a", "c"], ["b", "d"]]),
    ("a,a,\n1,2,3\n", (), ["a", "a_1", "col2"], [[1], [2], [3]]),                 # repeated and empty names
    ("a,b,c\n1\n2,3\n", (), ["a", "b", "c"], [[1, 2], [None, 3], ["", ""]]),  # short records
    ('a,b\n"x""y",1\n"p\nq",2\n', (), ["a", "b"], [['x"y', "p\nq"], [1, 2]]),
])
def test_headers_delimiters_and_layout(tmp_path, text, args, names, rows):
    path = write(tmp_path / "h.csv", text)
    t = load(path, *args)
    df = t.to_pandas()
    assert list(df.columns) == names
    for name, values in zip(names, rows):
        assert [None if pd.isna(v) else v for v in df[name]] == values


def test_schema_argument_sets_names_and_types(tmp_path):
    path = write(tmp_path / "s.csv", "id,sym,px\n1,A,1.5\n2,B,x\n300,A,3\n")
    schema = tv._extractTextSchema(path).to_pandas()
    schema["type"] = ["SHORT", "SYMBOL", "FLOAT"]
    schema["name"] = ["i", "s", "p"]
    t = load(path, ",", schema)
    assert tv._extractTextSchema(path).to_pandas()["type"].tolist() == ["INT", "STRING", "STRING"]
    df = t.to_pandas()
    assert list(df.columns) == ["i", "s", "p"]
    assert df["i"].tolist() == [1, 2, 300]
    assert df["s"].tolist() == ["A", "B", "A"]
    assert df["i"].dtype == np.int16 and df["p"].dtype == np.float32
    assert np.isnan(df["p"][1]) and df["p"][2] == 3.0   # unreadable text becomes null
    with pytest.raises(Exception, match="has 2 columns but the file"):
        load(path, ",", schema.iloc[:2])
    with pytest.raises(Exception, match="unknown type"):
        load(path, ",", schema.assign(type=["SHORT", "NOPE", "FLOAT"]))


def test_schema_from_script_and_query_over_the_result(tmp_path):
    path = write(tmp_path / "q.csv", "sym,v\nA,1\nB,2\nA,3\n")
    s = tv.Session()
    s.exec('t = loadText("%s")' % path)
    out = s.exec("select sum(v) as s from t group by sym").to_pandas()
    assert sorted(out["s"].tolist()) == [2, 4]


@pytest.mark.parametrize("text, message", [
    ("a,b\n1,2,3\n", "line 2 of"),
    ('a,b\n1,"open\n', "without its closing quote"),
    ("", "has no columns"),
])
def test_malformed_text_raises_naming_file_and_line(tmp_path, text, message):
    path = write(tmp_path / "bad.csv", text)
    for f in (tv._loadText, tv._ploadText):
        with pytest.raises(Exception, match=message) as info:
            f(path)
        assert path in str(info.value)


def test_missing_file_and_bad_arguments(tmp_path):
    missing = str(tmp_path / "nope.csv")
    for f in (tv._loadText, tv._ploadText, tv._extractTextSchema, tv._loadNpy, tv._loadNpz):
        with pytest.raises(Exception, match="nope.csv"):
            f(missing)
    path = write(tmp_path / "ok.csv", "a\n1\n")
    with pytest.raises(Exception, match="delimiter"):
        load(path, '"')
    with pytest.raises(Exception, match="delimiter"):
        load(path, ",,")
    with pytest.raises(Exception, match="directory|not a readable file"):
        load(str(tmp_path))


def test_parallel_read_is_identical_on_a_multi_part_file(tmp_path):
    # More than one part per thread; quoted line breaks and a quote inside an
    # unquoted field make the part boundaries hard to find.
    lines = ["id,name,v,ts"]
    for i in range(220000):
        name = '"multi\nline ""%d"""' % i if i % 977 == 0 else ('odd"quote%d' % i if i == 150000 else "n%d" % (i % 50))
        lines.append("%d,%s,%s,2024.01.%02dT10:00:%02d.%03d" % (i, name, "" if i % 5 == 0 else i * 0.25,
                                                                  1 + i % 28, i % 60, i % 1000))
    path = write(tmp_path / "big.csv", "\n".join(lines) + "\n")
    assert os.path.getsize(path) > 8 << 20
    a = tv._loadText(path).to_pandas()
    b = tv._ploadText(path).to_pandas()
    pd.testing.assert_frame_equal(a, b)
    assert len(a) == 220000 and a["id"].tolist() == list(range(220000))
    assert a["name"][977] == 'multi\nline "977"' and a["name"][150000] == 'odd"quote150000'


# ---- writing CSV ----

def test_save_text_round_trips_through_pandas_and_load_text(tmp_path):
    df = pd.DataFrame({
        "i": np.array([1, -2, 3], dtype=np.int32),
        "x": [0.1, np.nan, 1e300],
        "s": ['a,b', 'q"uote', "line\nbreak"],
        "b": [True, False, True],
    })
    path = str(tmp_path / "out.csv")
    tv._saveText(df, path)
    back = pd.read_csv(path)
    np.testing.assert_array_equal(back["i"], df["i"])
    np.testing.assert_array_equal(back["x"], df["x"])   # shortest text that reads back exactly
    assert back["s"].tolist() == df["s"].tolist()
    assert back["b"].tolist() == df["b"].tolist()
    pd.testing.assert_frame_equal(tv._loadText(path).to_pandas()[["i", "s"]], df[["i", "s"]])


def test_save_text_temporal_append_header_and_delimiter(tmp_path):
    s = tv.Session()
    path = str(tmp_path / "t.csv")
    s.exec('t = table([2024.01.02, 2024.01.03] as d, [10:00:00.001, NULL] as tm, ["a", "b"] as s)')
    s.exec('saveText(t, "%s", ";")' % path)
    s.exec('saveText(t, "%s", ";", true)' % path)
    assert open(path).read() == "d;tm;s\n2024.01.02;10:00:00.001;a\n2024.01.03;;b\n" * 1 + \
        "2024.01.02;10:00:00.001;a\n2024.01.03;;b\n"
    back = tv._loadText(path, ";").to_pandas()
    assert back["s"].tolist() == ["a", "b", "a", "b"] and back["tm"].isna().tolist() == [False, True] * 2
    s.exec('saveText([1, 2, 3], "%s")' % path)
    assert open(path).read() == "1\n2\n3\n"


def test_failed_save_leaves_nothing_behind(tmp_path):
    os.mkdir(tmp_path / "adir")
    with pytest.raises(Exception, match="adir"):
        tv._saveText(tv._global_exec("[1, 2]"), str(tmp_path / "adir"))
    assert os.listdir(tmp_path) == ["adir"]
    with pytest.raises(Exception, match="nodir"):
        tv._saveText(tv._global_exec("[1, 2]"), str(tmp_path / "nodir" / "x.csv"))
    with pytest.raises(Exception, match="saveText"):
        tv._saveText(tv._global_exec('dict(["a"], [1])'), str(tmp_path / "x.csv"))
    assert os.listdir(tmp_path) == ["adir"]


def test_save_text_file(tmp_path):
    path = str(tmp_path / "f.txt")
    tv._saveTextFile("hello", path)
    tv._saveTextFile(tv._global_exec('["a", "b"]'), path, True)
    assert open(path).read() == "helloa\nb\n"
    with pytest.raises(Exception, match="saveTextFile"):
        tv._saveTextFile(tv._global_exec("[1, 2]"), path)


def test_load_text_ex_creates_then_appends_to_a_stored_table(tmp_path):
    path = write(tmp_path / "x.csv", "sym,v\nA,1\nB,2\nA,3\n")
    s = tv.Session()
    s.exec('db = database("dfs://files_ex", "VALUE", ["A", "B"])')
    t = s.exec('loadTextEx(db, "t", "sym", "%s")' % path)
    s.exec('loadTextEx(db, "t", "sym", "%s")' % path)
    out = s.exec('select * from loadTable("dfs://files_ex", "t")').to_pandas()
    assert sorted(zip(out["sym"], out["v"])) == sorted([("A", 1), ("B", 2), ("A", 3)] * 2)
    s.exec('loadTextEx(db, "dim", "", "%s")' % path)
    assert s.exec('size(loadTable("dfs://files_ex", "dim"))').to_python() == 3
    bad = write(tmp_path / "y.csv", "a\n1\n")
    with pytest.raises(Exception, match="columns"):
        s.exec('loadTextEx(db, "t", "sym", "%s")' % bad)


# ---- numpy files ----

NPY_DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64",
              ">i4", ">f8", "datetime64[D]", "datetime64[ms]", "datetime64[ns]", "datetime64[s]", "timedelta64[ms]"]


def sample(dtype, shape):
    n = int(np.prod(shape))
    a = (np.arange(n) * 3 + 1) % 120
    return a.astype(dtype).reshape(shape)


def as_numpy(value):
    return np.asarray(value.to_numpy() if hasattr(value, "to_numpy") else value.to_python())


@pytest.mark.parametrize("dtype", NPY_DTYPES)
@pytest.mark.parametrize("shape, order", [((1030,), "C"), ((4, 3), "C"), ((4, 3), "F"), ((0,), "C"), ((1, 5), "C")])
def test_load_npy_matches_numpy(tmp_path, dtype, shape, order):
    a = np.asarray(sample(dtype, shape), order=order)
    path = str(tmp_path / "a.npy")
    np.save(path, a)
    got = tv._loadNpy(path)
    expected = a.astype(a.dtype.newbyteorder("=")) if a.dtype.byteorder == ">" else a
    arr = as_numpy(got)
    assert arr.shape == expected.shape
    if expected.dtype.kind in "Mm":
        np.testing.assert_array_equal(arr.astype(expected.dtype).astype(np.int64), expected.astype(np.int64))
    else:
        np.testing.assert_array_equal(arr.astype(np.float64), expected.astype(np.float64))
    # and back: saveAsNpy writes what numpy reads as the same array
    out = str(tmp_path / "b.npy")
    tv._saveAsNpy(got, out)
    back = np.load(out)
    assert back.shape == expected.shape
    np.testing.assert_array_equal(back.astype(np.float64) if back.dtype.kind not in "Mm" else back.astype(np.int64),
                                  expected.astype(np.float64) if expected.dtype.kind not in "Mm"
                                  else expected.astype(np.int64))


def test_npy_nulls_scalars_and_matrices(tmp_path):
    path = str(tmp_path / "n.npy")
    tv._saveAsNpy(tv._global_exec("[1.5, NULL, 2.5]"), path)
    np.testing.assert_array_equal(np.load(path), [1.5, np.nan, 2.5])
    tv._saveAsNpy(tv._global_exec("[2024.01.02, NULL]"), path)
    assert np.load(path).tolist()[1] is None or np.isnat(np.load(path)[1])
    tv._saveAsNpy(tv._global_exec("matrix([1, 2], [3, 4], [5, 6])"), path)
    np.testing.assert_array_equal(np.load(path), [[1, 3, 5], [2, 4, 6]])
    np.save(path, np.float64(2.5))
    assert tv._loadNpy(path).to_python() == 2.5
    np.save(path, np.array([np.nan, 1.0]))
    assert tv._loadNpy(path)[0].is_null()


@pytest.mark.parametrize("make, message", [
    (lambda p: np.save(p, np.zeros((2, 2, 2))), "3-dimensional"),
    (lambda p: np.save(p, np.array(["a", "b"], dtype=object), allow_pickle=True), "not supported"),
    (lambda p: np.save(p, np.array([1 + 2j])), "not supported"),
    (lambda p: np.save(p, np.array([2**63], dtype=np.uint64)), "range of LONG"),
    (lambda p: open(p, "wb").write(b"\x93NUMPY\x01\x00\x40\x00{'descr': '<f8', 'fortran_order': False, "
                                    b"'shape': (100,), }" + b" " * 20 + b"\n" + b"\0" * 16), "cut short"),
    (lambda p: open(p, "wb").write(b"not numpy at all"), "magic"),
])
def test_bad_npy_files_raise(tmp_path, make, message):
    path = str(tmp_path / "bad.npy")
    make(path)
    with pytest.raises(Exception, match=message):
        tv._loadNpy(path)


@pytest.mark.parametrize("save", [np.savez, np.savez_compressed])
def test_load_npz_gives_a_dictionary_of_arrays(tmp_path, save):
    path = str(tmp_path / "a.npz")
    x = np.linspace(0, 1, 2000)
    m = np.arange(12, dtype=np.int32).reshape(3, 4)
    save(path, x=x, m=m, flags=np.array([True, False]))
    s = tv.Session()
    s.exec('d = loadNpz("%s")' % path)
    assert sorted(s.exec("keys(d)").to_list()) == ["flags", "m", "x"]
    np.testing.assert_array_equal(s.exec('d["x"]').to_numpy(), x)
    np.testing.assert_array_equal(s.exec('d["m"]').to_numpy(), m)
    np.testing.assert_array_equal(s.exec('d["flags"]').to_numpy(), [True, False])


def test_damaged_npz_raises(tmp_path):
    path = str(tmp_path / "a.npz")
    np.savez_compressed(path, x=np.arange(1000.0))
    data = bytearray(open(path, "rb").read())
    for cut in (len(data) // 2, 30):
        open(path, "wb").write(bytes(data[:cut]))
        with pytest.raises(Exception, match="npz"):
            tv._loadNpz(path)
    data[60:70] = b"\xff" * 10   # inside the deflated member
    open(path, "wb").write(bytes(data))
    with pytest.raises(Exception, match="npz"):
        tv._loadNpz(path)
    # a central directory naming one member twice (each copy would be read in full)
    np.savez(path, x=np.arange(3))
    data = bytearray(open(path, "rb").read())
    eocd = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[eocd + 12:eocd + 20])
    tail = bytearray(data[eocd:])
    struct.pack_into("<HHI", tail, 8, 2, 2, size * 2)
    open(path, "wb").write(bytes(data[:offset + size] + data[offset:offset + size] + tail))
    with pytest.raises(Exception, match="overlaps"):
        tv._loadNpz(path)


# ---- names that need a cluster ----

@pytest.mark.parametrize("name", ["addVolumes", "getChunkPath", "getTabletsMeta", "triggerTSDBCompaction",
                                  "flushOLAPCache", "getTSDBMetaData", "enableActivePartition"])
def test_cluster_names_raise_the_one_node_error(name):
    with pytest.raises(Exception) as info:
        getattr(tv, "_" + name)()
    assert "%s needs a cluster of nodes; this engine runs as one node." % name in str(info.value)


# ---- fixed-length records ----

def test_load_record_matches_numpy_structured_arrays(tmp_path):
    dtype = np.dtype([("id", "<i4"), ("px", "<f8"), ("sym", "S6"), ("flag", "u1"), ("ts", "<i8")])
    a = np.zeros(1500, dtype=dtype)
    a["id"] = np.arange(1500)
    a["px"] = np.linspace(0, 1, 1500)
    a["sym"] = [b"AB", b"ABCDEF"] * 750
    a["flag"] = np.arange(1500) % 2
    a["ts"] = 1704067200000 + np.arange(1500)
    path = str(tmp_path / "r.bin")
    with open(path, "wb") as f:
        f.write(b"HEADER")
        a.tofile(f)
    schema = pd.DataFrame({"name": ["id", "px", "sym", "flag", "ts"],
                           "type": ["INT", "DOUBLE", "SYMBOL", "BOOL", "TIMESTAMP"], "length": [0, 0, 6, 0, 0]})
    df = tv._loadRecord(path, schema, 6).to_pandas()
    np.testing.assert_array_equal(df["id"], a["id"])
    np.testing.assert_array_equal(df["px"], a["px"])
    assert df["sym"].tolist() == [s.decode() for s in a["sym"]]
    assert df["flag"].tolist() == [bool(x) for x in a["flag"]]
    assert (df["ts"].astype("int64") // 10**6 == a["ts"]).all() or (df["ts"].astype("int64") == a["ts"]).all()
    assert len(tv._loadRecord(path, schema, 6, 10).to_pandas()) == 10
    with pytest.raises(Exception, match="partial record"):
        tv._loadRecord(path, schema)
    with pytest.raises(Exception, match="length"):
        tv._loadRecord(path, schema.assign(length=0), 6)
