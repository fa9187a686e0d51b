"""Text built-ins over N (10M) strings, each timed against pandas' `.str`
methods and polars' `.str` namespace on the same data in the same run.

Engine side: `tv._<name>(v, ...)` on an engine STRING vector made once from
the Python list: the engine reads the vector in blocks of 1024 as views and
writes a new STRING, BOOL, INT or LONG vector (RE2 for the regular
expressions, compiled once per call; nlohmann-json for JSON; OpenSSL MD5,
zlib crc32).
pandas side: the same operation on a Series of Python str made once, through
its `.str` method where it has one (`str.isalpha`, `str.len`, `str.pad`,
`str.strip/lstrip/rstrip`, `str.find`, `str.repeat`, `str.title`,
`str.upper/lower`, `str.slice`, `str.replace(regex=True)`, `str.contains`
(regexFind: the first match's position, pandas: whether there is one),
`str.extract`, `str.count`, `str.contains(case=False)` for ilike,
`str.cat`), `pd.to_numeric` for parseInt, and otherwise the Python standard
library mapped over the Series (`Series.map` with `base64.b64encode`,
`bytes.hex`, `hashlib.md5(...).hexdigest()`, `zlib.crc32`, `json.loads` of
each text for jsonExtract, `format(x, ".2f")`), since pandas has no vector
form of those. JSON of a whole vector: `Series.to_json(orient="values")` and
`json.loads` (toStdJson/fromStdJson, toJson/fromJson: the engine's typed
form, the same numbers plus a type header).
polars side: `str.len_chars`, `str.pad_start`, `str.strip_chars(_start/_end)`,
`str.find`, `str.to_titlecase/uppercase/lowercase`, `str.slice/head`,
`str.replace_all`, `str.find` (regex), `str.extract`, `str.count_matches`,
`str.contains("(?i)...")`, `str.encode/decode("base64"/"hex")`,
`str.to_integer`, `str.json_path_match`, `pl.format`, `write_json`/`pl.read_json`;
none for isAlpha, repeat, md5 and crc32 (polars' `hash` is a 64-bit
non-cryptographic hash, not comparable work) and decimal formatting.

Every row first runs both sides on a sample and checks they give the same
values. Best of RUNS on each side; ratio = engine / pandas and engine / best
peer (at or below 1.00: the engine is as fast or faster). Prints a table and
asserts nothing beyond the sample checks. N and RUNS can be set through the
environment (STRINGS_BENCH_N, STRINGS_BENCH_RUNS; STRINGS_BENCH_ONLY, a comma-separated
list of rows)."""

import base64
import gc
import hashlib
import io
import json
import os
import zlib

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

try:
    import polars as pl
except ImportError:  # polars is a bench-only peer
    pl = None

RUNS = int(os.environ.get("STRINGS_BENCH_RUNS", 3))
N = int(os.environ.get("STRINGS_BENCH_N", 10_000_000))
ONLY = set(filter(None, os.environ.get("STRINGS_BENCH_ONLY", "").split(",")))  # rows to run; empty: all
SAMPLE = 2000
DISTINCT = 1000  # distinct texts, repeated to N (the peers keep one Python object per distinct text)


def best(call):
    return best_of(call, RUNS)


def _plain(x):
    if x is None:
        return None
    if isinstance(x, float) and x != x:
        return None
    if isinstance(x, (np.integer,)):
        return int(x)
    if isinstance(x, (np.bool_,)):
        return bool(x)
    if isinstance(x, bytes):
        return x.decode()
    if x == "":
        return None
    return x


def as_list(result):
    if isinstance(result, tv.Vector):
        return [_plain(x) for x in result.to_list()]
    if isinstance(result, pd.DataFrame):
        result = result.iloc[:, 0]
    if isinstance(result, pd.Series):
        return [_plain(x) for x in result.tolist()]
    if pl is not None and isinstance(result, pl.Series):
        return [_plain(x) for x in result.to_list()]
    return [_plain(x) for x in result]


def same(ours, peer):
    return as_list(ours) == as_list(peer)


def found_same(ours, peer):  # regexFind's position against str.contains' yes/no
    return [x is not None and x >= 0 for x in as_list(ours)] == [bool(x) for x in as_list(peer)]


def json_same(ours, peer):
    return json.loads(ours.to_python()) == json.loads(peer)


def values_same(ours, peer):
    return list(ours.to_list()) == list(peer)


class Data:
    """The inputs of one group of rows on both sides (engine vector, pandas
    Series, polars Series), made once."""

    def __init__(self, texts):
        self.v = tv.Vector.from_list(texts)
        self.s = pd.Series(texts, dtype=object)
        self.p = pl.Series(texts) if pl is not None else None


def random_texts(rng, n, alphabet="abcdefghijklmnopqrstuvwxyzABCDEF0123456789  "):
    letters = np.array(list(alphabet))
    lengths = rng.integers(1, 24, DISTINCT)
    distinct = ["".join(rng.choice(letters, k)) for k in lengths]
    return (distinct * (n // DISTINCT + 1))[:n]


def groups(rng, n):
    """(inputs, rows) pairs; rows are (name, engine(d), pandas(d), polars(d) or None, check)."""
    s, i = tv.String, tv.Int
    texts = random_texts(rng, n)
    yield Data(texts), [
        ("isAlpha", lambda d: tv._isAlpha(d.v), lambda d: d.s.str.isalpha(), None, same),
        ("strlenu", lambda d: tv._strlenu(d.v), lambda d: d.s.str.len(), lambda d: d.p.str.len_chars(), same),
        ("lpad", lambda d: tv._lpad(d.v, i(30), s("*")), lambda d: d.s.str.pad(30, "left", "*"),
         lambda d: d.p.str.pad_start(30, "*"), same),
        ("strip", lambda d: tv._strip(d.v), lambda d: d.s.str.strip(), lambda d: d.p.str.strip_chars(), same),
        ("ltrim", lambda d: tv._ltrim(d.v), lambda d: d.s.str.lstrip(), lambda d: d.p.str.strip_chars_start(), same),
        ("rtrim", lambda d: tv._rtrim(d.v), lambda d: d.s.str.rstrip(), lambda d: d.p.str.strip_chars_end(), same),
        ("strpos", lambda d: tv._strpos(d.v, s("ab")), lambda d: d.s.str.find("ab"),
         lambda d: d.p.str.find("ab", literal=True).fill_null(-1), same),
        ("repeat", lambda d: tv._repeat(d.v, i(3)), lambda d: d.s.str.repeat(3), None, same),
        ("upper", lambda d: tv._upper(d.v), lambda d: d.s.str.upper(), lambda d: d.p.str.to_uppercase(), same),
        ("lower", lambda d: tv._lower(d.v), lambda d: d.s.str.lower(), lambda d: d.p.str.to_lowercase(), same),
        ("substru", lambda d: tv._substru(d.v, i(2), i(5)), lambda d: d.s.str.slice(2, 7),
         lambda d: d.p.str.slice(2, 5), same),
        ("left", lambda d: tv._left(d.v, i(5)), lambda d: d.s.str.slice(0, 5), lambda d: d.p.str.head(5), same),
        ("regexReplace", lambda d: tv._regexReplace(d.v, s("[0-9]+"), s("#")),
         lambda d: d.s.str.replace("[0-9]+", "#", regex=True), lambda d: d.p.str.replace_all("[0-9]+", "#"), same),
        ("regexFind", lambda d: tv._regexFind(d.v, s("[0-9][a-z]")), lambda d: d.s.str.contains("[0-9][a-z]"),
         lambda d: d.p.str.contains("[0-9][a-z]"), found_same),
        ("regexFindStr", lambda d: tv._regexFindStr(d.v, s("[0-9]+")),
         lambda d: d.s.str.extract("([0-9]+)", expand=False), lambda d: d.p.str.extract("([0-9]+)"), same),
        ("regexCount", lambda d: tv._regexCount(d.v, s("[a-z][0-9]")), lambda d: d.s.str.count("[a-z][0-9]"),
         lambda d: d.p.str.count_matches("[a-z][0-9]"), same),
        ("ilike", lambda d: tv._ilike(d.v, s("%ab%")), lambda d: d.s.str.contains("ab", case=False, regex=False),
         lambda d: d.p.str.contains("(?i)ab"), same),
        ("base64Encode", lambda d: tv._base64Encode(d.v),
         lambda d: d.s.map(lambda t: base64.b64encode(t.encode()).decode()),
         lambda d: d.p.str.encode("base64"), same),
        ("hex", lambda d: tv._hex(d.v), lambda d: d.s.map(lambda t: t.encode().hex()),
         lambda d: d.p.str.encode("hex"), same),
        ("md5", lambda d: tv._md5(d.v), lambda d: d.s.map(lambda t: hashlib.md5(t.encode()).hexdigest()), None, same),
        ("crc32", lambda d: tv._crc32(d.v), lambda d: d.s.map(lambda t: zlib.crc32(t.encode())), None, same),
    ]
    # Words of letters only: SQL's initcap and Python's title differ after a digit.
    yield Data(random_texts(rng, n, "abcdefghijklmnopqrstuvwxyzABCDEF   ")), [
        ("initcap", lambda d: tv._initcap(d.v), lambda d: d.s.str.title(), lambda d: d.p.str.to_titlecase(), same),
    ]
    encoded = [base64.b64encode(t.encode()).decode() for t in texts[:DISTINCT]]
    yield Data((encoded * (n // DISTINCT + 1))[:n]), [
        ("base64Decode", lambda d: tv._base64Decode(d.v), lambda d: d.s.map(lambda t: base64.b64decode(t).decode()),
         lambda d: d.p.str.decode("base64").cast(pl.String), same),
    ]
    numbers = [str(x) for x in rng.integers(-10**9, 10**9, DISTINCT)]
    yield Data((numbers * (n // DISTINCT + 1))[:n]), [
        ("parseInt", lambda d: tv._parseInt(d.v), lambda d: pd.to_numeric(d.s), lambda d: d.p.str.to_integer(), same),
        ("parseInteger", lambda d: tv._parseInteger(d.v, s("LONG")), lambda d: pd.to_numeric(d.s),
         lambda d: d.p.str.to_integer(), same),
    ]
    records = [json.dumps({"id": int(k), "name": t, "tags": {"k": f"v{k}"}}, separators=(",", ":"))
               for k, t in zip(rng.integers(0, 10**6, DISTINCT), texts[:DISTINCT])]
    yield Data((records * (n // DISTINCT + 1))[:n]), [
        ("jsonExtract", lambda d: tv._jsonExtract(d.v, s("$.tags.k")),
         lambda d: d.s.map(lambda t: json.loads(t)["tags"]["k"]), lambda d: d.p.str.json_path_match("$.tags.k"),
         same),
    ]
    # Two columns: a text and an integer, formatted together.
    data = Data(texts)
    counts = rng.integers(0, 1000, n)
    data.iv, data.ic, data.ip = tv.Vector.from_numpy(counts), pd.Series(counts), pl.Series(counts) if pl else None
    prices = rng.random(n) * 1000
    data.dv, data.ds = tv.Vector.from_numpy(prices), pd.Series(prices)
    yield data, [
        ("stringFormat", lambda d: tv._stringFormat(s("%s-%d"), d.v, d.iv),
         lambda d: d.s.str.cat(d.ic.astype(str), sep="-"),
         lambda d: pl.select(pl.format("{}-{}", pl.lit(d.p), pl.lit(d.ip))).to_series(), same),
        ("format 0.00", lambda d: tv._format(d.dv, s("0.00")), lambda d: d.ds.map(lambda x: format(x, ".2f")),
         None, same),
    ]


def whole_value_rows(rng, n):
    """JSON of one whole vector of n LONGs: (name, engine, pandas, polars, check)."""
    values = rng.integers(-10**12, 10**12, n)
    v, series = tv.Vector.from_numpy(values), pd.Series(values)
    frame = pl.DataFrame({"x": values}) if pl is not None else None
    std_text = series.to_json(orient="values")
    engine_std, engine_typed = tv.String(std_text), tv._toJson(v)
    polars_text = frame.write_json() if frame is not None else None
    return [
        ("toStdJson", lambda: tv._toStdJson(v), lambda: series.to_json(orient="values"),
         (lambda: frame.write_json()) if frame is not None else None,
         lambda: json_same(tv._toStdJson(v), std_text)),
        ("toJson", lambda: tv._toJson(v), lambda: series.to_json(orient="values"), None,
         lambda: json.loads(engine_typed.to_python())["value"] == json.loads(std_text)),
        ("fromStdJson", lambda: tv._fromStdJson(engine_std), lambda: json.loads(std_text),
         (lambda: pl.read_json(io.StringIO(polars_text))) if frame is not None else None,
         lambda: values_same(tv._fromStdJson(engine_std), values)),
        ("fromJson", lambda: tv._fromJson(engine_typed), lambda: json.loads(std_text), None,
         lambda: values_same(tv._fromJson(engine_typed), values)),
    ]


def report(name, engine, pandas_time, polars_time):
    peer = min(pandas_time, polars_time) if polars_time == polars_time else pandas_time
    print(f"{name:<13} {engine * 1e3:9.1f} ms {pandas_time * 1e3:9.1f} ms {polars_time * 1e3:9.1f} ms"
          f"   {engine / pandas_time:6.3f}   {engine / peer:6.3f}", flush=True)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    print(f"{N:,} strings ({DISTINCT} distinct), best of {RUNS}")
    print(f"{'function':<13} {'engine':>12} {'pandas':>12} {'polars':>12}   /pandas  /best peer")
    sample_rng = np.random.default_rng(7)
    for (data, rows), (sample, _) in zip(groups(rng, N), groups(sample_rng, SAMPLE)):
        for name, ours, pandas_call, polars_call, check in rows:
            if ONLY and name not in ONLY:
                continue
            if not check(ours(sample), pandas_call(sample)):
                raise AssertionError(f"{name}: the engine and pandas disagree on the sample")
            if polars_call is not None and pl is not None and not check(ours(sample), polars_call(sample)):
                raise AssertionError(f"{name}: the engine and polars disagree on the sample")
            engine = best(lambda: ours(data))
            pandas_time = best(lambda: pandas_call(data))
            polars_time = best(lambda: polars_call(data)) if polars_call is not None and pl is not None else float("nan")
            report(name, engine, pandas_time, polars_time)
        del data
        gc.collect()
    for name, ours, pandas_call, polars_call, check in whole_value_rows(rng, N):
        if ONLY and name not in ONLY:
            continue
        if not check():
            raise AssertionError(f"{name}: the engine and the peer disagree")
        engine = best(ours)
        pandas_time = best(pandas_call)
        polars_time = best(polars_call) if polars_call is not None else float("nan")
        report(name, engine, pandas_time, polars_time)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
