"""The engine's own math leaves no NaN or infinity in a DOUBLE or FLOAT vector:
where a built-in's arithmetic leaves the DOUBLE range (a running sum past
1e308, a product, a square, a difference of two infinities) its result holds
the null, which every function takes for the null it is: isNull, sort, max,
set and Python's to_list agree. A window whose own values overflow is null;
the windows after it hold their values again."""
import math

import pytest

import _tervanecpp as tv

# Overflowing values first, then a tail of small ones.
X = "[1e308, 1e308, -1e308, 0.0, 1e308, 1e308, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]"
Y = "[1e308, -1e308, 1e308, 1e308, 2.0, 1e308, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0]"
TIMES = "(2024.01.01T00:00:00 + til(12))"
TAIL = 6  # X[6:] and Y[6:] hold only small values

# Each built-in of the kind, with `{x}`, `{y}` and `{t}` standing for the values and their times.
WINDOWS = {
    "msum": "msum({x}, 2)",
    "msum2": "msum2({x}, 2)",
    "mavg": "mavg({x}, 2)",
    "mprod": "mprod({x}, 2)",
    "mvar": "mvar({x}, 2)",
    "mvarp": "mvarp({x}, 2)",
    "mmed": "mmed({x}, 2)",
    "mcovar": "mcovar({x}, {y}, 2)",
    "mwsum": "mwsum({x}, {y}, 2)",
    "mwavg": "mwavg({x}, {y}, 2)",
    "mmaxPositiveStreak": "mmaxPositiveStreak({x}, 2)",
    "tmsum": "tmsum({t}, {x}, 2s)",
    "tmsum2": "tmsum2({t}, {x}, 2s)",
    "tmavg": "tmavg({t}, {x}, 2s)",
    "tmvar": "tmvar({t}, {x}, 2s)",
    "tmvarp": "tmvarp({t}, {x}, 2s)",
    "tmprod": "tmprod({t}, {x}, 2s)",
    "ma": "ma({x}, 2, 0)",
    "sma": "sma({x}, 2)",
    "wma": "wma({x}, 2)",
    "trima": "trima({x}, 3)",
}
# Running folds and recursive averages: every later value depends on the overflow.
RUNNING = {
    "cumsum": "cumsum({x})",
    "cumprod": "cumprod({x})",
    "cumavg": "cumavg({x})",
    "cumpercentile": "cumpercentile({x}, 30)",
    "dema": "dema({x}, 2)",
    "tema": "tema({x}, 2)",
    "t3": "t3({x}, 2)",
    "gema": "gema({x}, 2, 0.5)",
    "kama": "kama({x}, 2)",
    "wilder": "wilder({x}, 2)",
    "demean": "demean({x})",
    "acf": "acf({x}, 3)",
}


def run(template, x=X, y=Y, t=TIMES):
    return tv._global_exec(template.format(x=x, y=y, t=t))


def assert_holds_only_nulls_and_numbers(value, what):
    got = value.to_list()
    assert all(v is None or math.isfinite(v) for v in got), f"{what}: {got}"
    nulls = tv._global_call("isNull", value).to_list()
    assert nulls == [v is None for v in got], f"{what}: isNull {nulls} for {got}"


@pytest.mark.parametrize("name", sorted({**WINDOWS, **RUNNING}))
def test_overflow_gives_the_null_never_nan_or_infinity(name):
    template = {**WINDOWS, **RUNNING}[name]
    value = run(template)
    assert str(value.type) == "DOUBLE"
    assert_holds_only_nulls_and_numbers(value, template)
    # As FLOAT values, where the squares and products of 3e38 overflow.
    small = run(template, x="float(" + X.replace("1e308", "3e38") + ")", y="float(" + Y.replace("1e308", "3e38") + ")")
    assert_holds_only_nulls_and_numbers(small, template + " over FLOAT")


@pytest.mark.parametrize("name", sorted(WINDOWS))
def test_windows_after_an_overflow_hold_their_values(name):
    template = WINDOWS[name]
    whole = run(template).to_list()
    tail = [v.strip() for v in X.strip("[]").split(",")][TAIL:]
    tail_y = [v.strip() for v in Y.strip("[]").split(",")][TAIL:]
    alone = run(template, x="[" + ", ".join(tail) + "]", y="[" + ", ".join(tail_y) + "]",
                t=f"(2024.01.01T00:00:{TAIL:02d} + til({len(tail)}))").to_list()
    # From the third row of the tail on, every window holds tail rows only.
    assert whole[TAIL + 2:] == pytest.approx(alone[2:], rel=1e-12), template
    # A sum or product of the first two values lies past the DOUBLE range.
    if name in ("msum", "msum2", "mprod", "mwsum", "tmsum", "tmsum2", "tmprod"):
        assert whole[1] is None, template


def test_a_null_from_overflow_is_the_null_to_every_function():
    s = tv.Session()
    s.exec(f"x = {X}; w = wma(x, 2); c = cumsum([1e308, 1e308, -1e308, 0.0])")
    assert s.exec("c").to_list() == [1e308, None, None, None]
    assert s.exec("isNull(c)").to_list() == [False, True, True, True]
    w = s.exec("w").to_list()
    finite = [v for v in w if v is not None]
    assert finite, w
    joined = s.exec("sort(join(w, [5.0, NULL, -3.0]))").to_list()
    nulls = [v for v in joined if v is None]
    assert joined == nulls + sorted(v for v in joined if v is not None)
    assert s.exec("max(w)") == max(finite)
    assert s.exec("size(set(w))") == len(set(w))
    assert s.exec("count(w)") == len(finite)
    assert tv._global_call("isNull", s.exec("w")).to_list() == [v is None for v in w]


def test_stream_engine_states_give_the_null_as_the_built_ins_do():
    metrics = {"s": "msum(x, 2)", "c": "cumsum(x)", "a": "mavg(x, 2)", "w": "mwsum(x, x, 2)"}
    dummy = tv.create_stream_table({"k": "SYMBOL", "x": "DOUBLE"}, 0, 100)
    out = tv.create_stream_table({"k": "SYMBOL", **{name: "DOUBLE" for name in metrics}}, 0, 100)
    engine = tv._create_engine(tv.EngineType.ReactiveStateEngine, "py_overflow_states",
                               [tv._parseExpr(tv.String(m)) for m in metrics.values()], dummy, out, "k")
    try:
        x = run("{x}")
        tv._tableInsert(engine, ["a"] * len(x.to_list()), x)
        got = out
        s = tv.Session()
        s.variable({"x": x})
        for name, metric in metrics.items():
            values = got[name].to_list()
            assert all(v is None or math.isfinite(v) for v in values), (name, values)
            assert values == s.exec(metric).to_list(), name
    finally:
        tv._global_call("dropStreamEngine", "py_overflow_states")


@pytest.mark.parametrize("query, expected", [
    ("select sum(x) as v from t group by g", [None, 3.0]),
    ("select avg(x) as v from t group by g", [None, 1.5]),
    ("select sum2(x) as v from t group by g", [None, 5.0]),
    ("select prod(x) as v from t group by g", [None, 2.0]),
    ("select msum(x, 2) as v from t context by g", None),
    ("select cumsum(x) as v from t context by g", [1e308, None, None, 1.0, 3.0, 3.0]),
])
def test_query_results_hold_the_null(query, expected):
    s = tv.Session()
    s.exec("t = table([\"a\", \"a\", \"a\", \"b\", \"b\", \"b\"] as g, [1e308, 1e308, 1e308, 1.0, 2.0, NULL] as x)")
    got = s.exec(query)["v"].to_list()
    assert all(v is None or math.isfinite(v) for v in got), got
    if expected is not None:
        assert got == expected


@pytest.mark.parametrize("script, expected", [
    # Points between two values whose difference or sum overflows lie between them.
    ("mmed([1e308, 1e308, -1e308, 1e308], 2)", [None, 1e308, 0.0, 0.0]),
    ("med([1e308, 1e308])", 1e308),
    ("percentile([-1e308, 1e308], 50)", 0.0),
    ("percentile([-1e308, 1e308], 75)", 5e307),
    ("cumpercentile([1e308, -1e308, 1e308], 50)", [1e308, 0.0, 1e308]),
    ("mpercentile([-1e308, 1e308, 1e308], 50, 2)", [None, 0.0, 1e308]),
    ("lfill([1e308, NULL, -1e308])", [1e308, 0.0, -1e308]),
])
def test_points_between_far_apart_values_are_numbers(script, expected):
    got = tv._global_exec(script)
    got = got.to_list() if hasattr(got, "to_list") else got
    assert got == (pytest.approx(expected) if not isinstance(expected, list) else
                   [None if e is None else pytest.approx(e) for e in expected])


def test_extreme_values_in_histogram2d_and_bar():
    # Edges between -1e308 and 1e308 stay finite and ascending; every point has its bin.
    assert tv._global_exec("h = histogram2d([-1e308, 1e308, 0.0], [0.0, 1.0, 0.5], 2); "
                           "[sum(rowSum(h[0])), h[1][0], h[1][1], h[1][2]]").to_list() == [3.0, -1e308, 0.0, 1e308]
    # A bar that would start below the smallest LONG is refused, never wrapped.
    with pytest.raises(RuntimeError, match="bar: the bar of -9223372036854775807 starts outside the range of its type"):
        tv._global_exec("bar([-9223372036854775807, 5], 3)")
    assert tv._global_exec("bar([-9, 5], 3)").to_list() == [-9, 3]
