"""The text built-ins are Unicode: a differential table against Python's own
str methods (and pandas' .str where it has the method) over ASCII, accented
Latin, Greek, CJK, 4-byte emoji, combining marks and invalid UTF-8.

Positions and lengths count characters as Python does. A byte that starts
no well-formed UTF-8 sequence counts as one character and is kept as it is,
which is what Python's "surrogateescape" decoding does: the reference for an
invalid text is the str method applied to bytes.decode("utf-8",
"surrogateescape"), encoded back the same way. Results are compared as their
bytes (hex), so a cut sequence can never pass unseen. Each row runs on the
vector and on each text as a scalar."""
import re
import unicodedata

import pandas as pd
import pytest

import _tervanecpp as tv

TEXTS = [
    "Hello World_42",                 # ASCII
    "Écrit Straße ÜNÏ naï",           # accented Latin, ß
    "ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ ὀδυσσεύς",        # Greek, final sigma
    "中文字符串 テスト",                  # CJK
    "ä😀b🎉c 😀",                      # 4-byte emoji
    "e\u0301cole n\u0303o",           # combining marks
    "ﬁnal ŉ İstanbul",                # full case mappings (ﬁ, ŉ, İ)
]
# A stray byte, a cut sequence, a cut 4-byte sequence and a surrogate, overlong forms and a code past U+10FFFF.
INVALID = [b"ab\xffcd", b"\xc3(\xe2\x82A\xc3\xa9", b"x\xf0\x9f\x98 \xed\xa0\x80",
           b"\xc0\xafa\xe0\x80\x80\xce\xa3 \xf4\x90\x80\x80z"]
ALL = [t.encode() for t in TEXTS] + INVALID


def decoded(b):
    return b.decode("utf-8", "surrogateescape")


def as_bytes(x):
    return x.encode("utf-8", "surrogateescape").hex() if isinstance(x, str) else x


def engine_vector(items):
    return tv._string(tv.Vector.from_list(list(items)))


def engine_result(r, scalar):
    if "STRING" in repr(r.type) or "SYMBOL" in repr(r.type):
        out = tv._hex(r)
        values = [out.to_python()] if scalar else out.to_list()
        return [v or "" for v in values]
    return [r.to_python()] if scalar else r.to_list()


def like_regex(pattern):
    return "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)


def sql_pad(s, n, fill, left):
    if len(s) >= n:
        return s[:n]
    pad = (fill * n)[: n - len(s)]
    return pad + s if left else s + pad


def lower_at(s):
    """Python's lower of each character of s in its context (final sigma)."""
    whole, at, out = s.lower(), 0, []
    for c in s:
        k = len(c.lower())
        out.append(whole[at:at + k])
        at += k
    return out


def sql_initcap(s):
    lowered, out, in_word = lower_at(s), [], False
    for c, low in zip(s, lowered):
        word = unicodedata.category(c)[0] in "LNM"
        out.append(c.title() if word and not in_word else low)
        in_word = word
    return "".join(out)


def regex_find(pattern, offset=0):
    return lambda s: (m.start() if (m := re.compile(pattern).search(s, offset)) else -1)


def i(v):
    return tv.Int(v)


def s(v):
    """A text argument; surrogate escapes stand for the invalid bytes they escape."""
    return tv.String(v.encode("utf-8", "surrogateescape"))


# (function, extra engine arguments, Python reference of one text)
ROWS = [
    ("strlen", [], len),
    ("strlenu", [], len),
    ("upper", [], str.upper),
    ("lower", [], str.lower),
    ("initcap", [], sql_initcap),
    ("left", [i(3)], lambda t: t[:3]),
    ("right", [i(3)], lambda t: t[-3:]),
    ("substr", [i(2), i(4)], lambda t: t[2:6]),
    ("substr", [i(5)], lambda t: t[5:]),
    ("substru", [i(1), i(2)], lambda t: t[1:3]),
    ("lpad", [i(18), s("·é")], lambda t: sql_pad(t, 18, "·é", True)),
    ("rpad", [i(9), s("😀")], lambda t: sql_pad(t, 9, "😀", False)),
    ("strpos", [s("o")], lambda t: t.find("o")),
    ("strpos", [s("Σ")], lambda t: t.find("Σ")),
    ("strpos", [s("😀")], lambda t: t.find("😀")),
    ("like", [s("_b%")], lambda t: re.fullmatch(like_regex("_b%"), t, re.S) is not None),
    ("like", [s("%🎉_ %")], lambda t: re.fullmatch(like_regex("%🎉_ %"), t, re.S) is not None),
    ("like", [s("%Σ_Κ%")], lambda t: re.fullmatch(like_regex("%Σ_Κ%"), t, re.S) is not None),
    ("like", [s("_c%")], lambda t: re.fullmatch(like_regex("_c%"), t, re.S) is not None),
    ("ilike", [s("%ü%")], lambda t: re.fullmatch(like_regex("%ü%"), t, re.S | re.I) is not None),
    ("ilike", [s("οδοσ%")], lambda t: re.fullmatch(like_regex("οδοσ%"), t, re.S | re.I) is not None),
    ("ilike", [s("_😀%")], lambda t: re.fullmatch(like_regex("_😀%"), t, re.S | re.I) is not None),
    ("ilike", [s("%NAÏ")], lambda t: re.fullmatch(like_regex("%NAÏ"), t, re.S | re.I) is not None),
    ("regexFind", [s("[0-9]|Σ|😀|[dc]")], regex_find("[0-9]|Σ|😀|[dc]")),
    ("regexFind", [s("[a-zé]"), i(3)], regex_find("[a-zé]", 3)),
    ("regexCount", [s("[a-z]"), i(2)], lambda t: len(re.compile("[a-z]").findall(t, 2))),
    ("regexFindStr", [s("[A-Za-zéΣ中][a-zé文]"), tv.Bool(True), i(4)],
     lambda t: (m.group() if (m := re.compile("[A-Za-zéΣ中][a-zé文]").search(t, 4)) else "")),
    ("regexReplace", [s("[aeéoΟ]"), s("·"), i(3)], lambda t: t[:3] + re.sub("[aeéoΟ]", "·", t[3:])),
    ("strip", [s("é😀 aΣ")], lambda t: t.strip("é😀 aΣ")),
    ("ltrim", [s("ΟΔ中a\udcff")], lambda t: t.lstrip("ΟΔ中a\udcff")),
    ("rtrim", [s("c😀d\udcc3")], lambda t: t.rstrip("c😀d\udcc3")),
    ("strReplace", [s("\udcc3"), s("?")], lambda t: t.replace("\udcc3", "?")),
    ("startsWith", [s("\udcc3")], lambda t: t.startswith("\udcc3")),
    ("endsWith", [s("\udcaf")], lambda t: t.endswith("\udcaf")),
    ("stringFormat", None, lambda t: "[%-6.3s|%8s]" % (t, t[:2])),
]
def call(name, extra, texts):
    if name == "stringFormat":
        return tv._stringFormat(s("[%-6.3s|%8s]"), texts, tv._left(texts, i(2)))
    return getattr(tv, "_" + name)(texts, *extra)


@pytest.mark.parametrize("name,extra,ref", ROWS, ids=[f"{r[0]}-{n}" for n, r in enumerate(ROWS)])
def test_text_functions_agree_with_python_on_unicode(name, extra, ref):
    expected = [as_bytes(ref(decoded(b))) for b in ALL]
    assert engine_result(call(name, extra, engine_vector(ALL)), False) == expected
    for b, e in zip(ALL, expected):
        assert engine_result(call(name, extra, tv.String(b)), True) == [e], b


def test_pandas_str_methods_agree():
    # Python strs in an object column: pandas' .str there is Python's full
    # case mapping (pandas 3's str dtype maps ß to ẞ through Arrow instead).
    series = pd.Series(TEXTS, dtype=object)
    v = engine_vector(t.encode() for t in TEXTS)
    assert tv._strlen(v).to_list() == series.str.len().tolist()
    assert tv._upper(v).to_list() == series.str.upper().tolist()
    assert tv._lower(v).to_list() == series.str.lower().tolist()
    assert tv._substr(v, i(1), i(3)).to_list() == series.str.slice(1, 4).tolist()
    assert tv._lpad(v, i(30), s("é")).to_list() == series.str.pad(30, "left", "é").tolist()
    assert tv._strpos(v, s("S")).to_list() == series.str.find("S").tolist()


def test_split_counts_delimiters_as_characters():
    assert tv._split(s("a→b→c"), s("→")).to_list() == ["a", "b", "c"]
    # A delimiter of invalid bytes never splits a well-formed character.
    parts = tv._split(s("é€x"), s("\udc82"))
    assert tv._hex(parts).to_list() == ["é€x".encode().hex()]
    parts = tv._split(tv.String(b"a\x82b\xe2\x82\xacc"), tv.String(b"\x82"))
    assert tv._hex(parts).to_list() == ["61", "62e282ac63"]


def test_no_result_is_a_cut_sequence():
    """Every text result of a valid text is valid UTF-8: scalars reach Python
    without a decoding error, vectors without dropped bytes."""
    text = "é😀中ΣΟ"
    for n in range(0, 7):
        for name, extra in [("left", [i(n)]), ("right", [i(n)]), ("substr", [i(n), i(2)]), ("lpad", [i(n)]),
                            ("rpad", [i(n), s("é")])]:
            scalar = getattr(tv, "_" + name)(s(text), *extra).to_python()
            vector = getattr(tv, "_" + name)(tv.Vector.from_list([text]), *extra).to_list()[0] or ""
            assert scalar == vector
            assert scalar.encode().decode("utf-8") == scalar
    assert tv._stringFormat(s("%.2s|%-3s|"), s("é😀中"), s("é")).to_python() == "é😀|é  |"
    # Precision and width hold for texts of any length.
    assert tv._stringFormat(s("%.3s|%-602s|"), s("é" * 600), s("x" * 600)).to_python() == "ééé|" + "x" * 600 + "  |"


def test_case_mapping_against_python_for_every_letter():
    """upper and lower agree with Python for every assigned letter of the
    Basic Multilingual Plane taken alone; initcap with str.title for every
    letter except the nine Greek letters with an accent and ypogegrammeni,
    whose title case Python writes with the combining ypogegrammeni."""
    letters = [chr(c) for c in range(0x80, 0x10000)
               if unicodedata.category(chr(c)) in ("Lu", "Ll", "Lt")]
    v = tv.Vector.from_list(letters)
    for name, ref in [("upper", str.upper), ("lower", str.lower), ("initcap", str.title)]:
        got = getattr(tv, "_" + name)(v).to_list()
        bad = [c for c, g in zip(letters, got) if g != ref(c)]
        if name == "initcap":
            assert all(0x1FB2 <= ord(c) <= 0x1FF7 and unicodedata.decomposition(c).endswith("0345") for c in bad)
        else:
            assert bad == []


def test_ascii_blocks_and_mixed_blocks():
    """The ASCII path and the character path meet inside one vector and one text."""
    texts = [("x" * (k % 13)) + ("é" if k % 3 == 0 else "") + "AbΣ" * (k % 2) for k in range(2500)]
    v = tv.Vector.from_list(texts)
    assert tv._strlen(v).to_list() == [len(t) for t in texts]
    assert tv._upper(v).to_list() == [t.upper() for t in texts]
    assert tv._lower(v).to_list() == [t.lower() for t in texts]
    assert tv._right(v, i(4)).to_list() == [t[-4:] for t in texts]
    assert tv._like(v, s("%x_A%")).to_list() == [re.fullmatch(".*x.A.*", t, re.S) is not None for t in texts]
    long = "abcdefgh" * 5 + "é" + "ABCDEFGH" * 5 + "Σ"
    assert tv._lower(s(long)).to_python() == long.lower()
    assert tv._substr(s(long), i(38), i(5)).to_python() == long[38:43]
