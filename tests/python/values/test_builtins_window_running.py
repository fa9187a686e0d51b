"""Built-in aggregates over the windows of wj, pwj, twindow and tmoving
against the same built-in called once per window (a script function that
wraps it, which the window built-ins call as they call any function), and a
few against numpy: nulls, empty windows, ties, windows at a group's edges,
left rows out of time order, integral columns and magnitudes near the ends
of the doubles."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

ONE = ["min", "max", "imin", "imax", "imaxLast", "iminLast", "std", "var", "stdp", "varp", "skew", "kurtosis",
       "sum2", "sum3", "sum4", "prod", "med", "sum", "avg", "count", "first", "last"]
TWO = ["covar", "corr", "beta", "wavg", "wsum"]
EXACT = {"min", "max", "imin", "imax", "imaxLast", "iminLast", "count", "first", "last", "med"}


@pytest.fixture(scope="module")
def s():
    rng = np.random.default_rng(115)
    m = 220
    right = pd.DataFrame({
        "k": rng.choice([1, 2, 3], m),
        "t": np.sort(rng.integers(0, 220, m)),  # repeated times
        "y": (rng.normal(size=m) * 3).round(1),  # repeated values: ties
        "z": 100.0 + rng.normal(size=m) * 1e-3,  # a small spread far from zero
        "i": rng.integers(-5, 6, m),
    })
    right["y"] = right["y"].where(np.arange(m) % 7 != 3)  # nulls
    right["i"] = right["i"].astype("Int64").where(np.arange(m) % 5 != 1)
    # Magnitudes the running sums leave to the built-in.
    right["e"] = right["y"].where(np.arange(m) % 53 != 10, 1e200).where(np.arange(m) % 61 != 20, 3e-200)
    right["w"] = rng.random(m).round(2)
    n = 70
    left = pd.DataFrame({"k": rng.choice([1, 2, 3, 4], n),  # key 4 has no right rows
                         "t": rng.integers(-50, 270, n)})     # out of order, some before and after all rows
    sess = tv.Session()
    sess.variable({"r": tv.Table.from_pandas(right), "l": tv.Table.from_pandas(left),
                   "ls": tv.Table.from_pandas(left.sort_values(["k", "t"], kind="mergesort"))})
    sess.exec("; ".join([f"def d_{f}(x){{ return {f}(x) }}" for f in ONE] +
                        [f"def d_{f}(x, y){{ return {f}(x, y) }}" for f in TWO] +
                        ["def d_percentile(x, p){ return percentile(x, p) }",
                         "def d_percentile3(x, p, h){ return percentile(x, p, h) }"]))
    return sess


def agree(got, want, function, what):
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    if function in EXACT:
        np.testing.assert_array_equal(got, want, err_msg=what)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, equal_nan=True, err_msg=what)


def calls(columns):
    out = []
    for col in columns:
        out += [(f, f"{f}({col})", f"d_{f}({col})") for f in ONE]
    # Weights of one sign: a weighted mean over weights that sum to nearly 0 is
    # rounding, as is a correlation with three equal values of 0.1 (the direct
    # form's mean of them is not 0.1; the running sums give null).
    for a, b in [("y", "w"), ("z", "w"), ("e", "w"), ("i", "z"), ("z", "e")]:
        out += [(f, f"{f}({a}, {b})", f"d_{f}({a}, {b})") for f in TWO if b == "w" or f[0] != "w"]
    return out


@pytest.mark.parametrize("func", ["wj", "pwj"])
@pytest.mark.parametrize("left", ["l", "ls"])
@pytest.mark.parametrize("window", ["-30:0", "0:0", "-1000:1000", "40:60", "-3:12"])
def test_window_join_aggregates_match_one_call_per_window(s, func, left, window):
    cases = calls(["y", "z", "i", "e"])
    fast = ", ".join(a for _, a, _ in cases)
    slow = ", ".join(b for _, _, b in cases)
    got = s.exec(f'{func}({left}, r, {window}, <[{fast}]>, ["k", "t"])').to_pandas()
    want = s.exec(f'{func}({left}, r, {window}, <[{slow}]>, ["k", "t"])').to_pandas()
    for name, text, _ in cases:
        column = name + "_" + "_".join(text[text.index("(") + 1:-1].split(", "))
        # The window joins count an empty window 0 where they give other functions' null.
        expected = want["d_" + column].fillna(0) if name == "count" else want["d_" + column]
        agree(got[column], expected, name, f"{func} {window} {text}")


# One percentile per column (the window joins name a result by function and column).
PERCENTILES = [("y", "25", None), ("z", "90", "lower"), ("i", "50", "nearest"), ("e", "100", "midpoint"),
               ("w", "0", "higher"), ("z", "33.3", "linear")]


def percentile_calls(args_of):
    out = []
    for col, p, how in PERCENTILES:
        fast = f"percentile({args_of(col, p, how)})"
        slow = f"d_percentile{'3' if how else ''}({args_of(col, p, how)})"
        out.append((col, fast, slow))
    return out


@pytest.mark.parametrize("func", ["wj", "pwj"])
@pytest.mark.parametrize("window", ["-30:0", "0:0", "-1000:1000", "40:60"])
def test_window_join_percentiles_match_one_call_per_window(s, func, window):
    cases = percentile_calls(lambda c, p, h: f"{c}, {p}" + (f', "{h}"' if h else ""))[:5]
    got = s.exec(f'{func}(l, r, {window}, <[{", ".join(c[1] for c in cases)}]>, ["k", "t"])').to_pandas()
    want = s.exec(f'{func}(l, r, {window}, <[{", ".join(c[2] for c in cases)}]>, ["k", "t"])').to_pandas()
    for (col, fast, slow) in cases:
        agree(got[f"percentile_{col}"], want[f"{slow[:slow.index('(')]}_{col}"], "percentile", f"{func} {fast}")


@pytest.mark.parametrize("window", ["-30:0", "0:0", "-1000:1000", "40:60", "5:9", "-9:-5"])
def test_twindow_and_tmoving_aggregates_match_one_call_per_window(s, window):
    s.exec("rs = select * from r order by t")
    cols = {c: s.exec(f"exec {c} from rs") for c in ["y", "z", "i", "e", "w"]}
    s.variable({f"c{c}": v for c, v in cols.items()})
    for name, text, _ in calls(["y", "z", "i", "e"]):
        args = text[text.index("(") + 1:-1].split(", ")
        fargs = ", ".join(f"c{a}" for a in args)
        fargs = f"[{fargs}]" if len(args) > 1 else fargs
        got = s.exec(f"twindow({name}, {fargs}, exec t from rs, {window})").to_list()
        want = s.exec(f"twindow(d_{name}, {fargs}, exec t from rs, {window})").to_list()
        agree([np.nan if v is None else v for v in got], [np.nan if v is None else v for v in want],
              name, f"twindow {window} {text}")
        if window == "-30:0":
            got = s.exec(f"tmoving({name}, exec t from rs, {fargs}, 31)").to_list()
            want = s.exec(f"tmoving(d_{name}, exec t from rs, {fargs}, 31)").to_list()
            agree([np.nan if v is None else v for v in got], [np.nan if v is None else v for v in want],
                  name, f"tmoving {text}")


def test_window_aggregates_agree_with_numpy_at_the_edges():
    # Windows over the first rows, the last rows, one row, none, and all.
    x = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0])
    t = np.arange(8)
    s = tv.Session()
    s.variable({"x": x, "t": t})
    for lo, hi in [(-2, 0), (0, 2), (0, 0), (-100, 100), (20, 30)]:
        windows = [x[(t >= ti + lo) & (t <= ti + hi)] for ti in t]
        for name, ref in [("max", np.max), ("min", np.min), ("imax", np.argmax), ("imin", np.argmin),
                          ("std", lambda w: np.std(w, ddof=1) if len(w) > 1 else np.nan),
                          ("varp", np.var), ("med", np.median), ("prod", np.prod),
                          ("skew", lambda w: pd.Series(w).skew()), ("kurtosis", lambda w: pd.Series(w).kurt())]:
            got = s.exec(f"twindow({name}, x, t, {lo}:{hi})").to_list()
            want = [ref(w) if len(w) else np.nan for w in windows]
            np.testing.assert_allclose([np.nan if v is None else v for v in got], want, rtol=1e-12,
                                       equal_nan=True, err_msg=f"{name} {lo}:{hi}")


def test_extreme_ties_keep_the_first_or_last_row():
    s = tv.Session()
    got = s.exec("twindow(imax, [1, 5, 5, 2, 5], [1, 2, 3, 4, 5], 0:10)").to_list()
    assert got == [1, 0, 0, 1, 0]
    got = s.exec("twindow(imaxLast, [1, 5, 5, 2, 5], [1, 2, 3, 4, 5], 0:10)").to_list()
    assert got == [4, 3, 2, 1, 0]
    got = s.exec("twindow(imin, [NULL, 2, NULL, 2, 1], [1, 2, 3, 4, 5], -1:0)").to_list()
    assert got == [None, 1, 0, 1, 1]
    # Extremes of big integers compare exactly, not as doubles.
    got = s.exec("twindow(max, [9007199254740993, 9007199254740992], [1, 2], 0:1)").to_list()
    assert got == [9007199254740993, 9007199254740992]


@pytest.mark.parametrize("values", [
    [1e100] * 10 + [0.0] + [-1e100] * 6,  # overflow, then a zero: NaN
    [-1e-100] * 20,                       # underflow to a signed zero
    [1e200, 1e-200] * 16,                 # partial products near the top
    [1e-200, 1e200] * 16,                 # and near the bottom
    [0.0] + [1e300] * 8,                  # a zero before an overflow: zero
    [3.0, -0.5, np.nan, 1e150] * 30,
])
@pytest.mark.parametrize("window", ["-5:0", "0:20", "-100:100", "2:3"])
def test_products_leaving_the_range_match_the_left_to_right_loop(values, window):
    s = tv.Session()
    s.variable({"x": np.array(values), "t": np.arange(len(values))})
    s.exec("def d_prod(x){ return prod(x) }")
    got = s.exec(f"twindow(prod, x, t, {window})").to_list()
    want = s.exec(f"twindow(d_prod, x, t, {window})").to_list()
    got = np.array([np.nan if v is None else v for v in got], dtype=float)
    want = np.array([np.nan if v is None else v for v in want], dtype=float)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-300, equal_nan=True)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


def test_decimal_windows_compare_and_sum_exactly():
    # Values a double cannot tell apart: extremes by their units, sums kept decimal.
    s = tv.Session()
    s.exec('x = decimal128(["1.00000000000000000002", "1.00000000000000000001", "1.00000000000000000003"], 20);'
           't = [1, 2, 3]')
    assert s.exec("twindow(max, x, t, -1:0)").to_list() == s.exec("[x[0], x[0], x[2]]").to_list()
    assert s.exec("twindow(imin, x, t, -2:0)").to_list() == [0, 1, 1]
    assert s.exec("typestr(twindow(sum, x, t, -1:0))") == "DECIMAL128 VECTOR"
    assert s.exec("string(twindow(sum, x, t, -1:0)[2])") == "2.00000000000000000004"


@pytest.mark.parametrize("window", ["-30:0", "0:0", "40:60", "-9:-5"])
def test_twindow_percentiles_match_one_call_per_window(s, window):
    s.exec("rs = select * from r order by t")
    s.variable({f"c{c}": s.exec(f"exec {c} from rs") for c in ["y", "z", "i", "e", "w"]})
    for col, fast, slow in percentile_calls(lambda c, p, h: f"[c{c}, {p}" + (f', "{h}"]' if h else "]")):
        fn, args = fast[:fast.index("(")], fast[fast.index("(") + 1:-1]
        got = s.exec(f"twindow(percentile, {args}, exec t from rs, {window})").to_list()
        want = s.exec(f"twindow({slow[:slow.index('(')]}, {args}, exec t from rs, {window})").to_list()
        agree([np.nan if v is None else v for v in got], [np.nan if v is None else v for v in want],
              "percentile", f"twindow {window} {fast}")


@pytest.mark.parametrize("call", ["window({f}, {x}, -3:0)", "window({f}, {x}, 1:4)", "window({f}, {x}, -2:2)",
                                  "window({f}, {x}, 30:40)", "moving({f}, {x}, 4)", "moving({f}, {x}, 5, 3)"])
def test_moving_and_window_aggregates_match_one_call_per_window(s, call):
    s.exec("rs = select * from r order by t")
    s.variable({f"c{c}": s.exec(f"exec {c} from rs")[:25] for c in ["y", "z", "i", "e", "w"]})
    for name, text, _ in calls(["y", "i", "e"]):
        args = text[text.index("(") + 1:-1].split(", ")
        x = ", ".join(f"c{a}" for a in args)
        x = f"[{x}]" if len(args) > 1 else x
        got = s.exec(call.format(f=name, x=x)).to_list()
        want = s.exec(call.format(f="d_" + name, x=x)).to_list()
        agree([np.nan if v is None else v for v in got], [np.nan if v is None else v for v in want],
              name, f"{call} {text}")
