"""The text built-ins against Python's own: each row a function, its extra
arguments and the Python function that gives the expected text of one
element; then the engine's own rules (null text, SYMBOL kept, errors), the
encodings against base64/hashlib/zlib/codecs, and calls from scripts and
queries."""
import base64
import re
import hashlib
import unicodedata
import zlib

import numpy as np
import pytest

import _tervanecpp as tv

TEXTS = ["abc", "Hello World", "hello world", "ABC1", "  padded\t", "123", "x", "a-b_c d", "Straße", "ÉCOLE",
         "é", "x\u00a0y", "Hello wORLD", "  ", "1.5"]


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def strings(values):
    return tv.Vector.from_list(list(values))


def sql_pad(s, n, fill, left):
    """SQL lpad/rpad: cut to n characters or filled with `fill` repeated."""
    if len(s) >= n or not fill:
        return s[:n]
    pad = (fill * n)[: n - len(s)]
    return pad + s if left else s + pad


def sql_initcap(s):
    """SQL initcap: a word (letters, digits, combining marks) starts in title case, the rest in lower case."""
    out, in_word = [], False
    for c in s:
        word = unicodedata.category(c)[0] in "LNM"
        out.append(c.title() if word and not in_word else c.lower())
        in_word = word
    return "".join(out)


# (function, extra engine arguments, Python reference of one non-empty text)
ROWS = [
    ("isAlpha", [], str.isalpha),
    ("isDigit", [], str.isdigit),
    ("isAlNum", [], str.isalnum),
    ("isSpace", [], str.isspace),
    ("isNumeric", [], str.isnumeric),
    ("isLower", [], str.islower),
    ("isUpper", [], str.isupper),
    ("isTitle", [], str.istitle),
    ("lpad", [tv.Int(8), tv.String("xy")], lambda s: sql_pad(s, 8, "xy", True)),
    ("rpad", [tv.Int(4)], lambda s: sql_pad(s, 4, " ", False)),
    ("lpad", [tv.Int(12), tv.String("é·ß")], lambda s: sql_pad(s, 12, "é·ß", True)),
    ("ltrim", [], str.lstrip),
    ("rtrim", [], str.rstrip),
    ("strip", [], str.strip),
    ("strip", [tv.String("a1 ")], lambda s: s.strip("a1 ")),
    ("repeat", [tv.Int(3)], lambda s: s * 3),
    ("initcap", [], sql_initcap),
    ("wc", [], lambda s: len(s.split())),
    ("strpos", [tv.String("l")], lambda s: s.find("l")),
    ("strlenu", [], len),
    ("substru", [tv.Int(1), tv.Int(3)], lambda s: s[1:4]),
    ("substru", [tv.Int(2)], lambda s: s[2:]),
    ("ilike", [tv.String("%L%O%")], lambda s: "l" in s.lower() and "o" in s.lower()[s.lower().find("l"):]),
    ("md5", [], lambda s: hashlib.md5(s.encode()).hexdigest()),
    ("crc32", [], lambda s: zlib.crc32(s.encode())),
    ("base64Encode", [], lambda s: base64.b64encode(s.encode()).decode()),
]


def expected_elements(ref, texts):
    """The reference per element; the empty text (the null text) gives null
    (None for numbers and flags, the empty str for text)."""
    return [ref(s) if s else None for s in texts]


@pytest.mark.parametrize("name,extra,ref", ROWS, ids=[f"{r[0]}-{i}" for i, r in enumerate(ROWS)])
def test_text_functions_agree_with_python(name, extra, ref):
    texts = TEXTS if name not in ("isSpace", "wc", "strip", "ltrim", "rtrim") else TEXTS + ["\t\n "]
    got = engine(name, strings(texts), *extra).to_list()
    assert got == expected_elements(ref, texts)
    # A scalar gives the same as its element.
    assert engine(name, tv.String(texts[1]), *extra).to_python() == got[1]


@pytest.mark.parametrize("name,extra", [(r[0], r[1]) for r in ROWS if r[0] not in ("strlenu", "ilike")])
def test_the_null_text_gives_null(name, extra):
    got = engine(name, strings(["", "a"]), *extra).to_list()
    assert got[0] in (None, "")


def test_symbols_stay_symbols_and_blocks_are_crossed():
    sym = tv._global_exec('symbol(["ab", "", "cd"])')
    out = engine("lpad", sym, tv.Int(3), tv.String("*"))
    assert out.type == sym.type and out.to_list() == ["*ab", "", "*cd"]
    words = [f"w{i} x" * (i % 3) for i in range(3000)]
    np.testing.assert_array_equal(
        np.array(engine("wc", strings(words)).to_list(), dtype=object),
        np.array([len(w.split()) if w else None for w in words], dtype=object))
    assert engine("rpad", strings(words), tv.Int(5), tv.String("-")).to_list() == \
        [sql_pad(w, 5, "-", False) if w else "" for w in words]


def test_char_at_and_char_arrays():
    got = engine("charAt", strings(["abc", "de", ""]), tv._global_exec("[2, 5, 0]")).to_list()
    assert got == [ord("c"), None, None]
    assert engine("charAt", tv.String("abc"), tv.Int(-1)).is_null()
    assert engine("toCharArray", tv.String("ab")).to_list() == [ord("a"), ord("b")]


def test_encodings_round_trip():
    texts = ["hello", "héllo wörld", "", "a" * 1000]
    enc = engine("base64Encode", strings(texts))
    assert enc.to_list() == [base64.b64encode(t.encode()).decode() for t in texts]
    assert engine("base64Decode", enc).to_list() == texts
    latin = engine("fromUTF8", strings(texts[:2]), tv.String("latin1"))
    assert engine("toUTF8", latin, tv.String("latin1")).to_list() == texts[:2]
    gbk = engine("convertEncode", tv.String("中文"), tv.String("utf-8"), tv.String("gbk"))
    assert engine("convertEncode", gbk, tv.String("gbk"), tv.String("utf-8")).to_python() == "中文"


@pytest.mark.parametrize("call,message", [
    (lambda: engine("base64Decode", tv.String("abc")), "base64Decode: the text is not valid base64"),
    (lambda: engine("base64Decode", tv.String("ab!=")), "base64Decode: the text is not valid base64"),
    (lambda: engine("fromUTF8", tv.String("中"), tv.String("latin1")), "fromUTF8: the text has a byte sequence"),
    (lambda: engine("toUTF8", tv.String("a"), tv.String("no-such-set")), "toUTF8: cannot convert from no-such-set"),
    (lambda: engine("lpad", tv.String("a"), tv.Int(-1)), "lpad: the length must not be negative"),
    (lambda: engine("repeat", tv.String("a"), tv.Double(2.0)), "repeat: the count must be an integer"),
    (lambda: engine("isAlpha", tv.Int(3)), "isAlpha: the argument must be a string"),
    (lambda: engine("repeat", tv.String("ab"), tv.Long(2**31)), "repeat: the result is too long"),
])
def test_bad_arguments_name_the_function(call, message):
    with pytest.raises(Exception, match="^" + message):
        call()


def test_type_named_conversions():
    assert str(tv._global_exec('uuid("5d8f7c2a-1b3e-4f5a-9c7d-2e1f0a9b8c7d")')) == "5d8f7c2a-1b3e-4f5a-9c7d-2e1f0a9b8c7d"
    assert str(tv._global_exec('ipaddr("192.168.1.1")')) == "192.168.1.1"
    assert str(tv._global_exec("time(2024.01.02T10:11:12.123)")) == "10:11:12.123"
    assert str(tv._global_exec("datehour(2024.01.02T10:11:12)")) == "2024.01.02T10"
    assert str(tv._global_exec("nanotime(2024.01.02T10:11:12.123456789)")) == "10:11:12.123456789"
    with pytest.raises(Exception, match='cannot convert "bad" to UUID'):
        tv._global_exec('uuid("bad")')


def test_from_scripts_and_queries():
    pd = pytest.importorskip("pandas")
    s = tv.Session()
    s.variable({"t": pd.DataFrame({"name": ["alpha", "Beta", "gamma ray"], "n": [1, 2, 3]})})
    got = s.exec("select lpad(name, 6, \".\") as p, initcap(name) as c, isLower(name) as l from t where "
                 "ilike(name, \"%A%\")").to_pandas()
    assert list(got["p"]) == [".alpha", "..Beta", "gamma "]
    assert list(got["c"]) == ["Alpha", "Beta", "Gamma Ray"]
    assert list(got["l"]) == [True, False, True]
    assert s.exec('md5("abc")').to_python() == hashlib.md5(b"abc").hexdigest()


REGEX_TEXTS = ["axxb", "abc123def45", "John Smith", "no digits", "x", "ééx"]


# (function, pattern, extra arguments, Python reference of one non-empty text)
REGEX_ROWS = [
    ("regexCount", r"x*", [], lambda s: len(re.findall(r"x*", s))),
    ("regexCount", r"[0-9]+", [], lambda s: len(re.findall(r"[0-9]+", s))),
    ("regexFind", r"[0-9]+", [], lambda s: (m.start() if (m := re.search(r"[0-9]+", s)) else -1)),
    ("regexFind", r"b", [tv.Int(2)], lambda s: s.find("b", 2)),
    ("regexFindStr", r"[0-9]+", [], lambda s: (m.group() if (m := re.search(r"[0-9]+", s)) else "")),
    ("regexReplace", r"x*", [tv.String("-")], lambda s: re.sub(r"x*", "-", s)),
    ("regexReplace", r"(\w+) (\w+)", [tv.String(r"\2, \1")], lambda s: re.sub(r"(\w+) (\w+)", r"\2, \1", s)),
]


@pytest.mark.parametrize("name,pattern,extra,ref", REGEX_ROWS, ids=[f"{r[0]}-{i}" for i, r in enumerate(REGEX_ROWS)])
def test_regular_expressions_agree_with_python_re(name, pattern, extra, ref):
    got = engine(name, strings(REGEX_TEXTS + [""]), tv.String(pattern), *extra).to_list()
    assert got[:-1] == [ref(s) for s in REGEX_TEXTS]
    assert got[-1] in (None, "")


def test_regular_expressions_all_matches_and_errors():
    assert engine("regexFindStr", tv.String("a1b22c333"), tv.String("[0-9]+"), tv.Bool(False)).to_list() == \
        ["1", "22", "333"]
    with pytest.raises(Exception, match=r"^regexFind: invalid pattern: missing \)"):
        engine("regexFind", tv.String("a"), tv.String("("))
    with pytest.raises(Exception, match="^regexReplace: invalid replacement"):
        engine("regexReplace", tv.String("a"), tv.String("a"), tv.String(r"\3"))
    # Catastrophic patterns for backtracking engines finish at once.
    text = "a" * 20000 + "b"
    assert engine("regexCount", tv.String(text), tv.String("(a+)+$")).to_python() == 0
