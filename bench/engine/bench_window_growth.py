"""Growth of the window families' built-in aggregates with their window: every
aggregate the docs give a running form (and `percentile`) over every numeric
type, in moving, window, twindow, tmoving, rolling, wj and pwj, at a small
and a large window over the same rows.

A running form costs each window a constant or logarithmic amount, so the
two figures are about equal; one call per window costs the window's rows,
and its large-window figure is many times its small one. Each figure is the
CPU time of one session `exec` of the call (best of RUNS) on values loaded
before; the ratio large / small is printed beside it and rows past LIMIT are
marked "GROWS". Asserts nothing (tests/python/values/test_window_growth.py
holds the test).

    PYTHONPATH=build/python python3 bench/engine/bench_window_growth.py [family ...]

KRV_BENCH_WINDOW_ROWS sets the rows (default 40000), KRV_BENCH_WINDOW_RUNS
RUNS (default 2)."""
import os
import sys
import time

import numpy as np

import _tervanecpp as tv

ROWS = int(os.environ.get("KRV_BENCH_WINDOW_ROWS", 40_000))
RUNS = int(os.environ.get("KRV_BENCH_WINDOW_RUNS", 2))
SMALL, LARGE = 16, 4096
LIMIT = 4.0

ONE = ["sum", "avg", "count", "first", "last", "min", "max", "imin", "imax", "imaxLast", "iminLast", "std", "var",
       "stdp", "varp", "skew", "kurtosis", "sum2", "sum3", "sum4", "prod", "med"]
TWO = ["covar", "corr", "beta", "wavg", "wsum"]
TYPES = ["char", "short", "int", "long", "float", "double", "decimal32", "decimal64", "decimal128"]
FAMILIES = ["moving", "window", "twindow", "tmoving", "rolling", "wj", "pwj"]


def values(kind):
    """A column of kind over ROWS rows with a few nulls, as engine text."""
    if kind in ("char", "short", "int", "long"):
        return f"{kind}(rand(100, {ROWS}) - 50)"
    if kind in ("float", "double"):
        return f"{kind}(rand(10.0, {ROWS}) + 0.5)"
    scale = 2 if kind != "decimal128" else 6
    return f"{kind}(rand(10.0, {ROWS}) + 0.5, {scale})"


def call(family, f, args, w):
    """The engine text of family over the windows of w rows (the columns x,
    y of table r; t their times)."""
    vec = {"x": "x", "y": "y"}
    inner = ", ".join(vec[a] if a in vec else a for a in args)
    packed = inner if len(args) == 1 else f"[{inner}]"
    if family == "moving":
        return f"moving({f}, {packed}, {w})"
    if family == "window":
        return f"window({f}, {packed}, -{w - 1}:0)"
    if family == "twindow":
        return f"twindow({f}, {packed}, t, -{w - 1}:0)"
    if family == "tmoving":
        return f"tmoving({f}, t, {packed}, {w})"
    if family == "rolling":
        return f"rolling({f}, {packed}, {w})"
    return f"{family}(r, r, -{w - 1}:0, <{f}({inner})>, [\"t\"])"


def cases():
    for kind in TYPES:
        for f in ONE:
            yield kind, f, ["x"]
        for f in TWO:
            yield kind, f, ["x", "y"]
        yield kind, "percentile", ["x", "25"]


def timed(s, text):
    best = None
    for _ in range(RUNS):
        start = time.process_time()
        s.exec(text)
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    return best


def main(families):
    tv.tv_init([])
    s = tv.Session()
    print(f"rows {ROWS}, windows {SMALL} and {LARGE} rows, CPU seconds (best of {RUNS})")
    print(f"{'family':8} {'aggregate':11} {'type':10} {'small':>8} {'large':>8} {'ratio':>6}")
    grows = 0
    current = None
    for family in families:
        for kind, f, args in cases():
            if kind != current:
                s.exec(f"x = {values(kind)}; y = rand(1.0, {ROWS}) + 0.1; x[7 * til({ROWS} / 97)] = NULL; "
                       f"t = til({ROWS}); r = table(t, x, y)")
                current = kind
            small = timed(s, call(family, f, args, SMALL))
            large = timed(s, call(family, f, args, LARGE))
            ratio = large / max(small, 1e-3)
            mark = "  GROWS" if ratio > LIMIT and large > 0.02 else ""
            grows += bool(mark)
            print(f"{family:8} {f:11} {kind:10} {small:8.4f} {large:8.4f} {ratio:6.1f}{mark}", flush=True)
        current = None
    print(f"{grows} rows grow with their window")


if __name__ == "__main__":
    main(sys.argv[1:] or FAMILIES)
