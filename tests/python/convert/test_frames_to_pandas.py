"""Tables to pandas: the columns of each numeric or temporal dtype filled
into one block of the frame, and STRING and SYMBOL columns read into Arrow
arrays, both in parts on the engine's workers for long tables. Each frame
must equal the one made column by column from the columns' numpy arrays."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3
TEXT_TYPES = ("STRING", "SYMBOL", "UUID", "IPADDR", "INT128")
# Rows from which a column is filled in parts (2^18) and its texts read into
# chunks of 2^17: three parts, the last a short one.
LONG = (1 << 18) + 5


def column_by_column(t):
    """The frame pandas makes of the columns' numpy arrays, texts in the str
    dtype under pandas 3."""
    columns = {}
    for name, type_ in t.types.items():
        values = t[name].to_numpy()
        text = PANDAS_3 and str(type_) in TEXT_TYPES
        columns[name] = pd.Series(values, dtype="str" if text else None)
    return pd.DataFrame(columns)


def every_type(n):
    """A table of n rows with a column of each type, most with a null every
    seventh row; times within the years pandas before 2.0 holds."""
    return tv.Session().exec(f"""
        x = til({n})
        k = iif(x % 7 == 3, NULL, x)
        table(bool(k % 2) as b, bool(x % 2) as bb, char(k % 100) as c, short(k % 30000) as h, int(k) as i,
              int(x) as ii, long(k) as l, long(x) as ll, float(k) as f, double(k) / 4 as d, double(x) as dd,
              date(k % 90000) as dt, month(date(k % 3000 * 31)) as mo, time(k % 86400000) as tm,
              minute(time((k % 1440) * 60000)) as mi, second(time((k % 86400) * 1000)) as se,
              datetime(long(k) * 3600) as dtm, timestamp(long(k) * 1000) as ts,
              nanotime(long(k % 86400) * 1000000000) as nt, nanotimestamp(long(k) * 1000000000) as nts,
              datehour(datetime(long(k) * 3600)) as dh, string(k) as s, symbol(string(k % 1000)) as y,
              blob(string(k)) as bl, decimal64(k % 1000, 3) as d64)
    """)


@pytest.mark.parametrize("n", [0, 20, LONG])
def test_frames_agree_with_column_by_column_conversion(n):
    t = every_type(n)
    got = t.to_pandas()
    pd.testing.assert_frame_equal(got, column_by_column(t), check_exact=True)
    assert isinstance(got.index, pd.RangeIndex) and len(got) == n


@pytest.mark.skipif(not PANDAS_3, reason="pandas takes a frame's blocks as they are from 3.0 on")
def test_columns_of_one_dtype_share_one_block():
    # DOUBLE columns, and an INT column with a null (float64 as well), are one
    # block: pandas hands out their values without a copy.
    t = tv.Session().exec("x = til(10); table(double(x) as a, int(iif(x == 2, NULL, x)) as b, double(x) * 2 as c, "
                          "int(x) as i, date(x) as d, timestamp(x) as ts)")
    df = t.to_pandas()
    floats = df[["a", "b", "c"]].to_numpy()
    assert np.shares_memory(floats, df["a"].to_numpy()) and np.shares_memory(floats, df["c"].to_numpy())
    assert np.isnan(df["b"][2]) and df["c"].tolist() == [2.0 * v for v in range(10)]
    pd.testing.assert_frame_equal(df, column_by_column(t), check_exact=True)


def objects(values):
    return pd.Series(np.array(values, dtype=object), dtype=object)


def varied_texts(n, seed):
    """Texts of 0 to 4 pieces: ASCII, two- and three-byte UTF-8, a NUL, and
    pieces longer than the engine's one-byte lengths."""
    rng = np.random.default_rng(seed)
    pieces = np.array(["a", "Zz", "é", "日本", "\x00", " ", "x" * 300, "0123456789"], dtype=object)
    counts = rng.integers(0, 5, n)
    picks = rng.integers(0, len(pieces), counts.sum())
    out, at = [], 0
    for c in counts:
        out.append("".join(pieces[picks[at:at + c]]))
        at += c
    return np.array(out, dtype=object)


@pytest.mark.parametrize("n", [5000, LONG])
def test_long_text_columns_agree_with_the_element_path(n):
    texts = varied_texts(n, 3)
    texts[::97] = None
    symbols = np.array([t.replace("\x00", "") if t else t for t in texts], dtype=object)
    # Texts far longer than the first ones; many distinct symbols (a base of
    # about as many texts as rows) and a few.
    growing = np.where(np.arange(n) < 1000, "a", "é" * 40).astype(object)
    frame = pd.DataFrame({"s": objects(texts), "g": objects(growing), "y": objects(symbols),
                          "z": objects(symbols[np.arange(n) % 50])})
    t = tv.Table.from_pandas(frame, types={"s": "STRING", "g": "STRING", "y": "SYMBOL", "z": "SYMBOL"})
    pd.testing.assert_frame_equal(t.to_pandas(), column_by_column(t), check_exact=True)


@pytest.mark.parametrize("where", ["first", "last"])
def test_texts_that_are_no_utf8_anywhere_in_a_long_column_take_the_element_path(where):
    n = LONG
    texts = np.array(["é-%d" % i for i in range(n)], dtype=object)
    at = 1 if where == "first" else n - 2
    texts[at] = b"\xc3("  # a two-byte lead with no continuation
    symbols = texts.copy()
    frame = pd.DataFrame({"s": objects(texts), "y": objects(symbols)})
    t = tv.Table.from_pandas(frame, types={"s": "STRING", "y": "SYMBOL"})
    got = t.to_pandas()
    pd.testing.assert_frame_equal(got, column_by_column(t), check_exact=True)
    assert got["s"][at] == "(" and got["y"][at] == "("


def test_symbols_of_a_base_larger_than_the_column():
    t = tv.Session().exec('y = symbol(string(til(1000))); y[3] = NULL; select * from table(y[0:8] as y)')
    got = t.to_pandas()
    pd.testing.assert_frame_equal(got, column_by_column(t), check_exact=True)
    assert got["y"].isna().tolist() == [False, False, False, True, False, False, False, False]
    assert got["y"][7] == "7"


def string_table(texts):
    return tv.Table.from_pandas(pd.DataFrame({"s": objects(texts)}), types={"s": "STRING"})


def changed_in_place(n):
    """A column with rows deleted, then texts rewritten in place (their old
    records left in the text store), with what it then holds."""
    t = tv.Session().exec(f"t = table(string(til({n}) * 7919) as s, til({n}) as x); delete from t where x % 5 == 1; "
                          'update t set s = concat("u", s) where x % 3 == 0; update t set s = "" where x % 7 == 2; t')
    texts = ["" if x % 7 == 2 else ("u" if x % 3 == 0 else "") + str(x * 7919) for x in range(n) if x % 5 != 1]
    return t, texts


def given(texts):
    """A STRING column of the texts, with what pandas should give: the
    engine's null text is the empty text."""
    return lambda: (string_table(texts()), ["" if v is None else v for v in texts()])


STRING_SHAPES = {
    "around the short moves": given(lambda: ["".join(chr(97 + (i + k) % 26) for k in range(i % 41))
                                             for i in range(3000)]),
    "up to 70 bytes": given(lambda: [str(i).rjust(i % 71, "m") for i in range(3000)]),
    # Lengths of 128 and more, one byte with its top bit set, right after
    # short texts.
    "long after short": given(lambda: [("y" * (128 + i % 127)) if i % 2 else str(i) for i in range(2000)]),
    "utf-8": given(lambda: ["é" * (i % 9) if i % 4 == 0 else "日本" + str(i) if i % 4 == 1 else str(i)
                            for i in range(3000)]),
    "long length forms": given(lambda: ["x" * 300, "ab", "z" * 255, "", "w" * 254, "c", "é" * 200]),
    "nulls and empty texts": given(lambda: [None, "", "a", None, "", "bc", None]),
    "past one part": given(lambda: [None if i % 13 == 0 else str(i * 7919 % 1000003) for i in range(LONG)]),
    "changed in place": lambda: changed_in_place(3000),
    "changed in place, past one part": lambda: changed_in_place(LONG),
}


@pytest.mark.skipif(not PANDAS_3, reason="STRING columns are read into Arrow texts under pandas 3")
@pytest.mark.parametrize("shape", list(STRING_SHAPES))
def test_string_columns_give_their_texts(shape):
    t, expected = STRING_SHAPES[shape]()
    got = t.to_pandas()["s"]
    assert str(got.dtype) == "str" and got.tolist() == expected
