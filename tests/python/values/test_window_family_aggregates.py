"""The window families' built-in aggregates (moving, window, twindow, tmoving,
rolling, wj, pwj) against the same built-in called once per window (a
script function wrapping it) and Python's decimal: exact decimal sums in
their type and scale, the decimal overflow refusal, percentile in moving
and window, rolling's aggregates; and a test that a window's cost does not
grow with its rows."""
import time
from decimal import Decimal

import numpy as np
import pytest

import _tervanecpp as tv

DECIMALS = [("decimal32", 2), ("decimal64", 4), ("decimal128", 18)]


def family_call(family, f, args, w):
    """family over windows of w rows of the columns named in args (t: the times, r: the table of x and y)."""
    packed = args[0] if len(args) == 1 else "[" + ", ".join(args) + "]"
    return {
        "moving": f"moving({f}, {packed}, {w})",
        "window": f"window({f}, {packed}, -{w - 1}:0)",
        "window_ahead": f"window({f}, {packed}, 1:{w})",
        "twindow": f"twindow({f}, {packed}, t, -{w - 1}:0)",
        "tmoving": f"tmoving({f}, t, {packed}, {w})",
        "rolling": f"rolling({f}, {packed}, {w})",
        "rolling_step": f"rolling({f}, {packed}, {w}, 3)",
    }[family]


FAMILIES = ["moving", "window", "window_ahead", "twindow", "tmoving", "rolling", "rolling_step"]


@pytest.fixture(scope="module")
def s():
    sess = tv.Session()
    sess.exec("def d_sum(x){ return sum(x) }; def d_percentile(x, p){ return percentile(x, p) };"
              "def d_percentile3(x, p, h){ return percentile(x, p, h) }")
    return sess


def decimal_column(s, kind, scale, n, seed):
    rng = np.random.default_rng(seed)
    units = rng.integers(-10 ** 6, 10 ** 6, n)
    units[::11] = 0
    texts = [str(Decimal(int(u)).scaleb(-scale)) for u in units]
    s.variable({"t": np.arange(n) * 2})
    s.exec(f"x = {kind}({texts!r}, {scale}); x[5 * til({n} / 7)] = NULL".replace("'", '"'))
    return [None if i % 5 == 0 and i // 5 < n // 7 else Decimal(int(u)).scaleb(-scale) for i, u in enumerate(units)]


@pytest.mark.parametrize("kind,scale", DECIMALS)
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("w", [1, 4, 37])
def test_decimal_sums_are_exact_in_their_type(s, kind, scale, family, w):
    decimal_column(s, kind, scale, 160, w)
    got = s.exec(family_call(family, "sum", ["x"], w))
    want = s.exec(family_call(family, "d_sum", ["x"], w))
    assert s.exec(f"typestr({family_call(family, 'sum', ['x'], w)})") == f"{kind.upper()} VECTOR"
    assert got.to_list() == want.to_list()
    assert [str(v) for v in got.to_list()] == [str(v) for v in want.to_list()]  # the scale too


@pytest.mark.parametrize("kind,scale", DECIMALS)
def test_moving_decimal_sums_agree_with_python_decimal(s, kind, scale):
    values = decimal_column(s, kind, scale, 300, 7)
    w = 25
    got = s.exec(f"moving(sum, x, {w}, 1)").to_list()
    for i, g in enumerate(got):
        window = [v for v in values[max(0, i - w + 1):i + 1] if v is not None]
        assert g == (sum(window) if window else None), i


@pytest.mark.parametrize("kind,scale,big", [("decimal32", 2, "21474836.00"), ("decimal64", 2, "92233720368547758.00"),
                                            ("decimal128", 0, str(2 ** 126))])
@pytest.mark.parametrize("family", FAMILIES + ["wj"])
def test_a_window_sum_the_type_cannot_hold_is_refused(s, kind, scale, big, family):
    # Two values that fit, whose sum does not; a window holding one of them is fine.
    s.exec(f'x = {kind}(["{big}", "{big}", "{big}", "2"], {scale}); t = [0, 1, 2, 3]; r = table(t, x)')
    call = ('wj(r, r, -2:0, <sum(x)>, ["t"])' if family == "wj" else family_call(family, "sum", ["x"], 2))
    with pytest.raises(RuntimeError, match=f"Decimal overflow: the value does not fit {kind.upper()}"):
        s.exec(call)
    one = 'wj(r, r, 0:0, <sum(x)>, ["t"])' if family == "wj" else family_call(family, "sum", ["x"], 1)
    s.exec(one)


def test_window_joins_sum_decimals_in_their_type(s):
    decimal_column(s, "decimal64", 3, 200, 3)
    s.exec('r = table(t, x, t % 3 as k); l = table(t, t % 3 as k)')
    for func in ("wj", "pwj"):
        got = s.exec(f'exec sum_x from {func}(l, r, -40:4, <sum(x)>, ["k", "t"])')
        want = s.exec(f'exec d_sum_x from {func}(l, r, -40:4, <d_sum(x)>, ["k", "t"])')
        assert s.exec(f'typestr(exec sum_x from {func}(l, r, -40:4, <sum(x)>, ["k", "t"]))') == "DECIMAL64 VECTOR"
        assert got.to_list() == want.to_list()


def nan_list(v):
    return np.array([np.nan if e is None else float(e) for e in v.to_list()])


@pytest.mark.parametrize("family", ["moving", "window", "window_ahead"])
@pytest.mark.parametrize("percent,how", [("25", None), ("0", "lower"), ("100", "higher"), ("50", "nearest"),
                                         ("33.3", "midpoint"), ("90", "linear")])
def test_percentile_in_moving_and_window_matches_one_call_per_window(s, family, percent, how):
    rng = np.random.default_rng(17)
    x = rng.normal(size=400).round(1)  # ties
    x[::9] = np.nan
    s.variable({"y": x})
    args = ["y", percent] + ([f'"{how}"'] if how else [])
    slow = "d_percentile3" if how else "d_percentile"
    for w in (1, 5, 60):
        got = nan_list(s.exec(family_call(family, "percentile", args, w)))
        want = nan_list(s.exec(family_call(family, slow, args, w)))
        np.testing.assert_allclose(got, want, rtol=1e-12, equal_nan=True, err_msg=f"{family} {w} {args}")


def test_moving_takes_scalars_in_its_arguments_only_beside_a_vector(s):
    assert s.exec("moving(percentile, [[1.0, 2.0, 3.0, 4.0], 50], 2)").to_list() == [None, 1.5, 2.5, 3.5]
    for bad in ("moving(percentile, [50, \"lower\"], 2)", "moving(percentile, 25, 2)",
                "window(percentile, [[1.0, 2.0], [1.0], 50], 0:1)"):
        with pytest.raises(RuntimeError, match="funcArgs must be a vector or a tuple of vectors of one length"):
            s.exec(bad)


ONE = ["sum", "avg", "count", "first", "last", "min", "max", "imin", "imax", "imaxLast", "iminLast", "std", "var",
       "stdp", "varp", "skew", "kurtosis", "sum2", "sum3", "sum4", "prod", "med"]
TWO = ["covar", "corr", "beta", "wavg", "wsum"]
EXACT = {"count", "first", "last", "min", "max", "imin", "imax", "imaxLast", "iminLast", "med"}


@pytest.mark.parametrize("column", ["int(x)", "double(x)", "decimal64(x, 2)"])
@pytest.mark.parametrize("step", [1, 4])
def test_rolling_aggregates_match_one_call_per_window(s, column, step):
    rng = np.random.default_rng(5)
    x = (rng.normal(size=300) * 20).round(2)
    x[::13] = np.nan
    s.variable({"x": x, "wt": rng.random(300) + 0.1})
    s.exec(f"c = {column}")
    for f in ONE + TWO + ["percentile"]:
        args = "c" if f in ONE else "[c, wt]" if f in TWO else "[c, 30]"
        s.exec(f"def d_{f}(a, b){{ return {f}(a, b) }}" if f in TWO else
               "def d_pct(a, b){ return percentile(a, b) }" if f == "percentile" else f"def d_{f}(a){{ return {f}(a) }}")
        slow = "d_pct" if f == "percentile" else f"d_{f}"
        for w in (1, 7, 50):
            got = s.exec(f"rolling({f}, {args}, {w}, {step})")
            want = s.exec(f"rolling({slow}, {args}, {w}, {step})")
            if f in EXACT or (f == "sum" and column != "double(x)"):
                assert got.to_list() == want.to_list(), (f, w)
            else:
                np.testing.assert_allclose(nan_list(got), nan_list(want), rtol=1e-9, atol=1e-12, equal_nan=True,
                                           err_msg=f"{f} {w} {column}")


# ---- growth with the window ----------------------------------------------------------

# Calls whose cost per window once grew with the window's rows, and a sample
# of the other aggregates x types. Each is timed at a window of 8 rows and
# of half its rows, repeated until the smaller costs at least 0.25 s of CPU:
# a call per window costs there about a thousand times its small figure, a
# running form about the same.
GROWTH = [(family, "sum", ["x"], kind) for family in ("moving", "window", "twindow", "tmoving", "rolling", "wj")
          for kind in ("decimal32", "decimal64", "decimal128")] + [
    ("moving", "percentile", ["x", "25"], "double"), ("window", "percentile", ["x", "75"], "decimal64"),
    ("rolling", "std", ["x"], "int"), ("rolling", "med", ["x"], "double"), ("rolling", "min", ["x"], "decimal128"),
    ("rolling", "wavg", ["x", "y"], "double"), ("rolling", "percentile", ["x", "10"], "long"),
    ("moving", "med", ["x"], "decimal32"), ("tmoving", "skew", ["x"], "float"), ("pwj", "max", ["x"], "decimal64"),
]


def cpu(s, text, repeat):
    start = time.process_time()
    for _ in range(repeat):
        s.exec(text)
    return time.process_time() - start


def growth_call(family, f, args, w):
    if family in ("wj", "pwj"):
        return f'{family}(r, r, -{w - 1}:0, <{f}({", ".join(args)})>, ["t"])'
    return family_call(family, f, args, w)


@pytest.mark.parametrize("family,f,args,kind", GROWTH, ids=lambda v: str(v) if not isinstance(v, list) else "")
def test_a_window_costs_the_same_whatever_its_rows(s, family, f, args, kind):
    n = 16_000
    col = (f"{kind}(rand(100.0, {n}), 2)" if kind.startswith("decimal") else
           f"{kind}(rand(100, {n}))" if kind in ("int", "long") else f"{kind}(rand(100.0, {n}))")
    s.exec(f"x = {col}; y = rand(1.0, {n}) + 0.1; t = til({n}); r = table(t, x, y)")
    small, large = growth_call(family, f, args, 8), growth_call(family, f, args, n // 2)
    repeat, spent = 1, cpu(s, small, 1)
    while spent < 0.25:
        repeat *= 2
        spent = cpu(s, small, repeat)
    # A call per window of n / 2 rows would cost about n / 16 times a call per window of 8.
    assert cpu(s, large, repeat) < 6 * spent, (small, large, repeat)
