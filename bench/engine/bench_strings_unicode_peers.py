"""The text built-ins that count characters or map case, over ASCII and over
non-ASCII text (accented Latin, Greek, Cyrillic, CJK, emoji), each timed
against pandas' `.str` methods and pyarrow.compute on the same data in the
same run.

Engine side: `tv._<name>(v, ...)` on an engine STRING vector made once (the
engine reads the vector in blocks of 1024 as views; an ASCII run of a text
takes the byte path, other characters go through the UTF-8 decoder and
utf8proc's case tables).
pandas side: a Series of Python str made once, through its `.str` method
(`str.len`, `str.upper`, `str.lower`, `str.title`, `str.slice`,
`str.pad`, `str.find`, `str.contains` (regexFind: whether a digit is
found), `str.strip`).
pyarrow side: a `pa.array` of the texts made once, through pyarrow.compute
(`utf8_length`, `utf8_upper`, `utf8_lower`, `utf8_title`,
`utf8_slice_codeunits`, `utf8_lpad`, `find_substring`, `match_like`,
`match_substring_regex`, `utf8_trim`).

Each row first compares the engine with pandas on a sample and prints
"same" or "DIFFERS" (initcap follows SQL and differs from str.title after a
digit; the ASCII rows of a build from before the Unicode work differ on the
non-ASCII data). Best of RUNS; ratio = engine / pandas and engine / best
peer (at or below 1.00: the engine is as fast or faster). N and RUNS come
from UNICODE_BENCH_N (default 2,000,000) and UNICODE_BENCH_RUNS (3)."""

import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

import _tervanecpp as tv
from peer_timing import best_of

RUNS = int(os.environ.get("UNICODE_BENCH_RUNS", 3))
N = int(os.environ.get("UNICODE_BENCH_N", 2_000_000))
SAMPLE = 2000
DISTINCT = 1000

ASCII = "abcdefghijklmnopqrstuvwxyzABCDEF0123456789  "
MIXED = "abcdeféèàüößçÉÜΣσςωΩжЖ中文字😀🎉  "


def texts(rng, n, alphabet):
    letters = np.array(list(alphabet))
    lengths = rng.integers(1, 24, DISTINCT)
    distinct = ["".join(rng.choice(letters, k)) for k in lengths]
    return (distinct * (n // DISTINCT + 1))[:n]


def plain(values):
    return [None if v is None or v == "" or (isinstance(v, float) and v != v) else
            (int(v) if isinstance(v, (np.integer, np.bool_)) and not isinstance(v, np.bool_) else
             bool(v) if isinstance(v, np.bool_) else v) for v in values]


def rows():
    s, i = tv.String, tv.Int
    return [
        ("strlen", lambda v: tv._strlen(v), lambda x: x.str.len(), lambda a: pc.utf8_length(a)),
        ("upper", lambda v: tv._upper(v), lambda x: x.str.upper(), lambda a: pc.utf8_upper(a)),
        ("lower", lambda v: tv._lower(v), lambda x: x.str.lower(), lambda a: pc.utf8_lower(a)),
        ("initcap", lambda v: tv._initcap(v), lambda x: x.str.title(), lambda a: pc.utf8_title(a)),
        ("left", lambda v: tv._left(v, i(5)), lambda x: x.str.slice(0, 5),
         lambda a: pc.utf8_slice_codeunits(a, 0, 5)),
        ("right", lambda v: tv._right(v, i(5)), lambda x: x.str.slice(-5), lambda a: pc.utf8_slice_codeunits(a, -5)),
        ("substr", lambda v: tv._substr(v, i(2), i(5)), lambda x: x.str.slice(2, 7),
         lambda a: pc.utf8_slice_codeunits(a, 2, 7)),
        ("lpad", lambda v: tv._lpad(v, i(30), s("*")), lambda x: x.str.pad(30, "left", "*"),
         lambda a: pc.utf8_lpad(a, 30, "*")),
        ("strpos", lambda v: tv._strpos(v, s("a")), lambda x: x.str.find("a"), lambda a: pc.find_substring(a, "a")),
        ("like", lambda v: tv._like(v, s("%a_b%")), lambda x: x.str.contains("a.b"),
         lambda a: pc.match_like(a, "%a_b%")),
        ("ilike", lambda v: tv._ilike(v, s("%ab%")), lambda x: x.str.contains("ab", case=False, regex=False),
         lambda a: pc.match_like(a, "%ab%", ignore_case=True)),
        ("regexFind", lambda v: tv._regexFind(v, s("[0-9]")), lambda x: x.str.contains("[0-9]"),
         lambda a: pc.match_substring_regex(a, "[0-9]")),
        ("strip", lambda v: tv._strip(v, s("a ")), lambda x: x.str.strip("a "), lambda a: pc.utf8_trim(a, "a ")),
    ]


def report(label, name, agrees, engine, pandas_time, arrow_time):
    peer = min(pandas_time, arrow_time)
    print(f"{label:<6} {name:<10} {agrees:<8} {engine * 1e3:9.1f} ms {pandas_time * 1e3:9.1f} ms "
          f"{arrow_time * 1e3:9.1f} ms   {engine / pandas_time:6.3f}   {engine / peer:6.3f}", flush=True)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    print(f"{N:,} strings ({DISTINCT} distinct), best of {RUNS}")
    print(f"{'data':<6} {'function':<10} {'sample':<8} {'engine':>12} {'pandas':>12} {'pyarrow':>12}   /pandas  /best peer")
    for label, alphabet in [("ascii", ASCII), ("mixed", MIXED)]:
        data = texts(rng, N, alphabet)
        sample = texts(np.random.default_rng(1), SAMPLE, alphabet)
        v, series, arrow = tv.Vector.from_list(data), pd.Series(data, dtype=object), pa.array(data)
        sv, ss = tv.Vector.from_list(sample), pd.Series(sample, dtype=object)
        for name, ours, pandas_call, arrow_call in rows():
            got, want = plain(ours(sv).to_list()), plain(pandas_call(ss).tolist())
            if name == "regexFind":  # the first digit's position against whether there is one
                got, want = [g is not None and g >= 0 for g in got], [bool(w) for w in want]
            agrees = "same" if got == want else "DIFFERS"
            engine = best_of(lambda: ours(v), RUNS)
            pandas_time = best_of(lambda: pandas_call(series), RUNS)
            arrow_time = best_of(lambda: arrow_call(arrow), RUNS)
            report(label, name, agrees, engine, pandas_time, arrow_time)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
