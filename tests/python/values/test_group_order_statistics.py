"""The order statistics of group by (med, percentile, quantile, nunique,
mode), computed for all groups at once, against the same calls evaluated
group by group (wrapped in a function defined by script code, a column is
computed per group from the group's rows): the same type and the same
values bit for bit, over every numeric and temporal type they take, with
nulls, ties and zeros of both signs."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

NUMERIC = ["i", "s", "l", "c", "b", "f", "d", "m"]
TEMPORAL = ["dt", "ts"]
CALLS = {
    "numeric": ["med(%s)", "percentile(%s, 90)", "percentile(%s, 37.5, 'lower')", "percentile(%s, 37.5, 'higher')",
                "percentile(%s, 50, 'nearest')", "percentile(%s, 62.5, 'midpoint')", "quantile(%s, 0.5)",
                "quantile(%s, 0)", "quantile(%s, 1)", "nunique(%s)", "nunique(%s, false)", "mode(%s)"],
    "temporal": ["nunique(%s)", "nunique(%s, false)", "mode(%s)"],
}
EXPRESSIONS = [c % x for x in NUMERIC for c in CALLS["numeric"]] + [c % x for x in TEMPORAL for c in CALLS["temporal"]]

KEYS = {
    "one group": "one",
    "few groups": "sym",
    "one key, many groups": "bucket",
    "many groups": "sym, bucket",
}

# Columns of each type from two base columns: x integers with nulls, y
# doubles with nulls, many ties and zeros of both signs.
TYPED = ("t = select sym, bucket, one, x as i, short(x) as s, long(x) as l, char(x % 100) as c, bool(x % 2) as b, "
         "float(y) as f, y as d, decimal64(y, 2) as m, date(x) as dt, timestamp(x) as ts from base")


def make_base(rows, seed):
    g = np.random.default_rng(seed)
    x = g.integers(-20, 20, rows).astype(np.float64)
    x[g.random(rows) < 0.15] = np.nan
    y = np.round(g.normal(0, 2, rows) * 4) / 4
    y[g.random(rows) < 0.1] = -0.0
    y[g.random(rows) < 0.15] = np.nan
    syms = np.array(["S%02d" % k for k in range(12)], dtype=object)
    return pd.DataFrame({
        "sym": syms[g.integers(0, len(syms), rows)],
        "bucket": g.integers(0, rows // 6 + 1, rows).astype(np.int32),
        "one": np.zeros(rows, dtype=np.int32),
        "x": pd.array(np.where(np.isnan(x), None, x).tolist(), dtype="Int32"),
        "y": y,
    })


def exact(table, name):
    # repr tells -0.0 from 0.0 and gives every bit of a double.
    return [repr(v) for v in table[name].to_numpy().tolist()]


@pytest.fixture(scope="module")
def session():
    s = tv.Session()
    s.exec("def perGroup(x) { return x }")
    return s


def both(session, by, expressions, per_group=True):
    """The query's result, then (when per_group) the per-group path's."""
    forms = ["%s as c%d", "perGroup(%s) as c%d"][:2 if per_group else 1]
    return [session.exec("select %s from t group by %s" % (", ".join(f % (e, i) for i, e in enumerate(expressions)), by))
            for f in forms]


@pytest.mark.parametrize("rows", [1, 7, 300, 4000])
@pytest.mark.parametrize("keys", list(KEYS))
def test_order_statistics_agree_with_the_per_group_path(session, rows, keys):
    session.variable({"base": tv.Table.from_pandas(make_base(rows, rows + len(keys)), types={"sym": "SYMBOL"})})
    session.exec(TYPED)
    got, want = both(session, KEYS[keys], EXPRESSIONS)
    assert list(got.types) == list(want.types)
    for i, e in enumerate(EXPRESSIONS):
        name = "c%d" % i
        assert got.types[name] == want.types[name], e
        assert exact(got, name) == exact(want, name), e


@pytest.mark.parametrize("tail", ["context by sym", "context by sym, bucket", "context by bucket limit 2",
                                  "context by sym having nunique(i) > 3"])
def test_context_by_gives_each_row_its_groups_value(session, tail):
    session.variable({"base": tv.Table.from_pandas(make_base(3000, 9), types={"sym": "SYMBOL"})})
    session.exec(TYPED)
    e = ["med(d)", "percentile(i, 90)", "quantile(m, 0.25, 'nearest')", "nunique(f)", "nunique(b, false)", "mode(ts)"]
    got, want = [session.exec("select %s from t %s" % (", ".join(f % (x, k) for k, x in enumerate(e)), tail))
                 for f in ["%s as c%d", "perGroup(%s) as c%d"]]
    assert len(got["c0"].to_numpy()) > 0
    for k, x in enumerate(e):
        assert got.types["c%d" % k] == want.types["c%d" % k], x
        assert exact(got, "c%d" % k) == exact(want, "c%d" % k), x


def test_order_statistics_of_known_groups(session):
    # Ties, an even count's midpoint, zeros of both signs, a group of nulls only.
    session.exec("t = table(['a','a','a','a','b','b','c','c','c'] as k, [1.0, 3.0, 3.0, 2.0, -0.0, 0.0, NULL, NULL, NULL] as v, "
                 "[5, 5, 1, 1, 7, NULL, NULL, NULL, NULL] as n)")
    r = session.exec("select med(v) as md, percentile(v, 25) as p25, quantile(v, 0.5, 'lower') as lo, "
                     "nunique(n) as nu, nunique(n, false) as nn, mode(n) as mn, mode(v) as mv from t group by k")
    assert {c: str(r.types[c]) for c in ["md", "nu", "mn", "mv"]} == {
        "md": "DOUBLE", "nu": "LONG", "mn": "INT", "mv": "DOUBLE"}
    got = {c: [repr(v) for v in r[c].to_numpy().tolist()] for c in r.types if c != "k"}
    assert got == {
        "md": ["2.5", "0.0", "nan"], "p25": ["1.75", "0.0", "nan"], "lo": ["2.0", "-0.0", "nan"],
        "nu": ["2", "1", "0"], "nn": ["2", "2", "1"], "mn": ["1.0", "7.0", "nan"], "mv": ["3.0", "-0.0", "nan"],
    }


@pytest.mark.parametrize("expression,message", [
    ("percentile(d, 120)", "percentile: the percent must be between 0 and 100."),
    ("quantile(d, 0.5, 'cubic')", "quantile"),
    ("med(dt)", "med: the argument must be a numeric scalar or vector"),
])
def test_bad_arguments_fail_as_the_built_in_fails(session, expression, message):
    session.variable({"base": tv.Table.from_pandas(make_base(50, 5), types={"sym": "SYMBOL"})})
    session.exec(TYPED)
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        session.exec("select %s from t group by sym" % expression)


def test_a_script_function_of_the_same_name_runs_per_group(session):
    session.exec("t = table([1, 1, 2] as k, [1.0, 2.0, 4.0] as v)")
    session.exec("def med(x) { return sum(x) * 10 }")
    try:
        r = session.exec("select med(v) from t group by k")
        assert r["med_v"].to_numpy().tolist() == [30.0, 40.0]
    finally:
        session.exec("undef(`med)")


def test_two_workers_give_the_one_worker_values():
    # Past the rows where the groups are split over the worker pool.
    script = textwrap.dedent("""
        import json, sys
        sys.path.insert(0, %r)
        import _tervanecpp as tv
        from test_group_order_statistics import TYPED, both, exact, make_base
        s = tv.Session()
        s.exec("def perGroup(x) { return x }")
        s.variable({"base": tv.Table.from_pandas(make_base(300000, 11), types={"sym": "SYMBOL"})})
        s.exec(TYPED)
        e = ["med(d)", "percentile(i, 90)", "quantile(m, 0.25, 'nearest')", "nunique(i)", "mode(f)"]
        results = both(s, "bucket", e, per_group=sys.argv[1] == "1")
        print(json.dumps([[exact(r, "c%%d" %% k) for k in range(len(e))] for r in results]))
    """ % os.path.dirname(os.path.abspath(__file__)))
    results = {}
    for workers in ("1", "2"):
        done = subprocess.run([sys.executable, "-c", script, workers], capture_output=True, text=True, timeout=600,
                              env=dict(os.environ, TERVANE_WORKER_NUM=workers))
        assert done.returncode == 0, done.stderr
        results[workers] = json.loads(done.stdout.strip().splitlines()[-1])
    # One worker: the per-group path's values; two: the same.
    assert results["1"][0] == results["1"][1]
    assert results["2"][0] == results["1"][1]
