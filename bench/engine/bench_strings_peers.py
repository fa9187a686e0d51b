"""Text built-ins over 1M strings, each timed against pandas' `.str` methods
(and polars' `.str` namespace where polars is installed) on the same data in
the same run.

Engine side: `tv._<name>(v, ...)` on an engine STRING vector made once from
the Python list: the engine reads the vector in blocks of 1024 as views and
writes a new STRING, BOOL or INT vector.
Peer side: the same operation on a pandas Series of Python str made once
(`s.str.isalpha()`, `s.str.pad(...)`, `s.str.strip()`, `s.str.len()`,
`s.str.find(...)`, `s.str.repeat(...)`), and on a polars Series
(`str.len_chars`, `str.pad_start`, `str.strip_chars`, `str.find`), each
giving a new Series.

Best of RUNS on both sides; ratio = engine / best peer (at or below 1.00:
the engine is as fast or faster). Prints a table and asserts nothing."""

import numpy as np
import pandas as pd

import _tervanecpp as tv
from peer_timing import best_of

try:
    import polars as pl
except ImportError:  # polars is a bench-only peer
    pl = None

RUNS = 5
N = 1_000_000


def best(call):
    return best_of(call, RUNS)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    alphabet = np.array(list("abcdefghijklmnopqrstuvwxyzABCDEF0123456789  "))
    lengths = rng.integers(1, 24, N)
    texts = ["".join(rng.choice(alphabet, n)) for n in lengths[:1000]] * (N // 1000)
    vector = tv.Vector.from_list(texts)
    series = pd.Series(texts, dtype=object)
    pseries = pl.Series(texts) if pl is not None else None
    s = tv.String
    rows = [
        ("isAlpha", lambda: tv._isAlpha(vector), lambda: series.str.isalpha(), None),
        ("strlenu", lambda: tv._strlenu(vector), lambda: series.str.len(), lambda: pseries.str.len_chars()),
        ("lpad", lambda: tv._lpad(vector, tv.Int(30), s("*")), lambda: series.str.pad(30, "left", "*"),
         lambda: pseries.str.pad_start(30, "*")),
        ("strip", lambda: tv._strip(vector), lambda: series.str.strip(), lambda: pseries.str.strip_chars()),
        ("strpos", lambda: tv._strpos(vector, s("ab")), lambda: series.str.find("ab"),
         lambda: pseries.str.find("ab", literal=True)),
        ("repeat", lambda: tv._repeat(vector, tv.Int(3)), lambda: series.str.repeat(3), None),
        ("initcap", lambda: tv._initcap(vector), lambda: series.str.title(), lambda: pseries.str.to_titlecase()),
    ]
    print(f"{N:,} strings, best of {RUNS}")
    print(f"{'function':<10} {'engine':>10} {'pandas':>10} {'polars':>10}   ratio (best peer)")
    for name, ours, pandas_call, polars_call in rows:
        engine = best(ours)
        pandas_time = best(pandas_call)
        polars_time = best(polars_call) if polars_call is not None and pseries is not None else float("nan")
        peer = min(pandas_time, polars_time) if polars_time == polars_time else pandas_time
        print(f"{name:<10} {engine * 1e3:8.1f} ms {pandas_time * 1e3:8.1f} ms {polars_time * 1e3:8.1f} ms"
              f"   {engine / peer:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
