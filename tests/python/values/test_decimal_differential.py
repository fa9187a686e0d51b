"""Decimal keys and windows against Python's `decimal`, on seeded random data
of DECIMAL32, DECIMAL64 and DECIMAL128 columns: keys drawn from a few values
one unscaled unit apart (next to amounts a double cannot tell apart), values
with nulls. Grouping (group by, context by, groupby), joins (ej, lj) on keys
of the same and of another scale, dictionary lookups, nunique, sorts and
ranks, and the moving, time-based, cumulative and per-window functions must
give exactly what `decimal` computes, in the input's type and scale
(averages as doubles)."""
import random
from decimal import Decimal, getcontext

import pytest

import _tervanecpp as tv

getcontext().prec = 120

ROWS = 160
ROUNDS = 3
# (type, scale, base of the keys in units, spread of the values in units):
# keys are base + 0..KEYS-1 units, so they differ in the last digit only.
WIDTHS = [
    ("DECIMAL32", 4, 2_000_000_00, 10**6),
    ("DECIMAL64", 2, 9_000_000_000_000_000, 10**15),
    ("DECIMAL128", 18, 10**36 + 7, 10**30),
]
KEYS = 12


def literal(units, scale):
    """The text of an unscaled value at `scale`, or NULL."""
    if units is None:
        return "NULL"
    d = Decimal(units).scaleb(-scale)
    return '"' + format(d, "f") + '"'


def column(name, kind, scale, units):
    ctor = kind.lower()
    return f"{name} = {ctor}([{', '.join(literal(u, scale) for u in units)}], {scale})"


def dec(units, scale):
    return None if units is None else Decimal(units).scaleb(-scale)


def type_of(result):
    return str(result.type)


@pytest.fixture(scope="module")
def session():
    return tv.Session()


def cases():
    return [pytest.param(kind, scale, base, spread, r, id=f"{kind}-{r}")
            for kind, scale, base, spread in WIDTHS for r in range(ROUNDS)]


def draw(rng, base, spread):
    keys = [None if rng.random() < 0.08 else base + rng.randrange(KEYS) for _ in range(ROWS)]
    vals = [None if rng.random() < 0.12 else rng.randrange(-spread, spread) for _ in range(ROWS)]
    return keys, vals


@pytest.mark.parametrize("kind,scale,base,spread,r", cases())
def test_keys_group_join_and_look_up_by_exact_value(session, kind, scale, base, spread, r):
    rng = random.Random(f"keys-{kind}-{r}")
    keys, vals = draw(rng, base, spread)
    session.exec(column("k", kind, scale, keys) + "; " + column("x", kind, scale, vals) + "; t = table(k, x)")
    K = [dec(u, scale) for u in keys]
    X = [dec(u, scale) for u in vals]

    # group by: one row per distinct key (the null first, then ascending)
    distinct = sorted(set(K), key=lambda d: (d is not None, d or 0))
    got = session.exec("select count(*) as n, sum(x) as s from t group by k")
    assert got["k"].to_list() == distinct
    assert type_of(got["k"]) == type_of(got["s"]) == f"{kind}({scale})"
    assert got["n"].to_list() == [sum(1 for k in K if k == d) for d in distinct]
    sums = []
    for d in distinct:
        present = [x for k, x in zip(K, X) if k == d and x is not None]
        sums.append(sum(present) if present else None)
    assert got["s"].to_list() == sums

    # context by: each row's group size
    assert session.exec("exec count(*) from t context by k").to_list() == [K.count(k) for k in K]
    # groupby leaves the null key out
    got = session.exec("groupby(count, x, k)")
    assert got["key"].to_list() == [d for d in distinct if d is not None]
    assert int(session.exec("nunique(k)")) == len({k for k in K if k is not None})

    # sorts and ranks (nulls first; average ranks of ties, nulls unranked)
    order = sorted(range(ROWS), key=lambda i: (K[i] is not None, K[i] or 0))
    assert session.exec("isort(k)").to_list() == order
    ranks = [None if k is None else sum(1 for o in K if o is not None and o < k) + (K.count(k) + 1) / 2 for k in K]
    assert session.exec("rank(k)").to_list() == ranks

    # joins: right keys at one more digit of scale (when the type allows),
    # half of them the left keys exactly, half one unit past them
    wide = {"DECIMAL32": 9, "DECIMAL64": 18, "DECIMAL128": 38}[kind]
    rscale = min(scale + 1, wide)
    step = 10 ** (rscale - scale)
    right = []
    for j in range(KEYS + 4):
        u = (base + j) * step + (0 if j % 2 == 0 or step == 1 else 1)
        right.append(None if j == KEYS + 3 else u)
    session.exec(column("rk", kind, rscale, right) + f"; r = table(rk as k, til({len(right)}) as w)")
    R = [dec(u, rscale) for u in right]
    pairs = [(i, j) for i, k in enumerate(K) for j, rk in enumerate(R) if k == rk or (k is None and rk is None)]
    got = session.exec("ej(table(k, til(%d) as i), r, `k)" % ROWS)
    assert list(zip(got["i"].to_list(), got["w"].to_list())) == pairs
    got = session.exec("lj(table(k, til(%d) as i), r, `k)" % ROWS)
    expected = []
    for i, k in enumerate(K):
        hits = [j for j, rk in enumerate(R) if k == rk or (k is None and rk is None)]
        expected += [(i, j) for j in hits] or [(i, None)]
    assert list(zip(got["i"].to_list(), got["w"].to_list())) == expected

    # a dictionary of the left keys, looked up with the right ones
    session.exec("dk = exec k from t where !isNull(k) group by k; d = dict(dk, til(size(dk)))")
    present = sorted({k for k in K if k is not None})
    lookups = session.exec("each(x -> d[x], rk[0:%d])" % (len(right) - 1)).to_list()
    assert lookups == [present.index(rk) if rk in present else None for rk in R[:-1]]


def moving_reference(X, w, mp, fn, edge=False):
    """fn over each window of the last w rows (None when the rule gives none)."""
    out = []
    for i in range(len(X)):
        win = X[max(0, i - w + 1): i + 1]
        present = [v for v in win if v is not None]
        if edge:
            ok = len(present) >= mp if mp else i >= w - 1
        else:
            ok = (len(present) >= mp if mp else i >= w - 1) and len(present) >= 1
        out.append(fn(win, present) if ok else None)
    return out


def time_reference(T, X, w, fn):
    out = []
    for i in range(len(X)):
        rows = [j for j in range(i + 1) if T[i] - w < T[j] <= T[i]]
        win = [X[j] for j in rows]
        out.append(fn(win, [v for v in win if v is not None]))
    return out


def running(X, fn):
    out, seen = [], []
    for v in X:
        if v is not None:
            seen.append(v)
        out.append(fn(seen) if seen else None)
    return out


@pytest.mark.parametrize("kind,scale,base,spread,r", cases())
def test_windows_are_exact_in_the_input_type(session, kind, scale, base, spread, r):
    rng = random.Random(f"windows-{kind}-{r}")
    _, vals = draw(rng, base, spread)
    times = sorted(rng.sample(range(4 * ROWS), ROWS))
    w = rng.choice([1, 2, 5, 17])
    mp = rng.choice([None, 1, min(2, w)])
    span = rng.choice([3, 10, 40])
    session.exec(column("x", kind, scale, vals) + "; tt = [" + ", ".join(map(str, times)) + "]")
    X = [dec(u, scale) for u in vals]
    wargs = f"{w}" + (f", {mp}" if mp else "")
    typed = f"{kind}({scale})"

    def check(expr, expected):
        got = session.exec(expr)
        assert got.to_list() == expected, expr
        assert type_of(got) == typed, expr

    def total(win, present):
        return sum(present)

    check(f"msum(x, {wargs})", moving_reference(X, w, mp, total))
    check(f"mmax(x, {wargs})", moving_reference(X, w, mp, lambda win, p: max(p)))
    check(f"mmin(x, {wargs})", moving_reference(X, w, mp, lambda win, p: min(p)))
    check(f"mfirst(x, {wargs})", moving_reference(X, w, mp, lambda win, p: win[0], edge=True))
    check(f"mlast(x, {wargs})", moving_reference(X, w, mp, lambda win, p: win[-1], edge=True))
    check(f"mfirstNot(x, {wargs})", moving_reference(X, w, mp, lambda win, p: p[0]))
    check(f"mlastNot(x, {wargs})", moving_reference(X, w, mp, lambda win, p: p[-1]))
    check(f"moving(sum, x, {wargs})", moving_reference(X, w, mp, total))
    check(f"moving(max, x, {wargs})", moving_reference(X, w, mp, lambda win, p: max(p)))
    avg = session.exec(f"mavg(x, {wargs})").to_list()
    for got, want in zip(avg, moving_reference(X, w, mp, lambda win, p: sum(p) / len(p))):
        assert (got is None) == (want is None) and (got is None or got == pytest.approx(float(want), rel=1e-9))

    check(f"tmsum(tt, x, {span})", time_reference(times, X, span, lambda win, p: sum(p) if p else None))
    check(f"tmmax(tt, x, {span})", time_reference(times, X, span, lambda win, p: max(p) if p else None))
    check(f"tmmin(tt, x, {span})", time_reference(times, X, span, lambda win, p: min(p) if p else None))
    check(f"tmfirst(tt, x, {span})", time_reference(times, X, span, lambda win, p: win[0]))
    check(f"tmlast(tt, x, {span})", time_reference(times, X, span, lambda win, p: win[-1]))
    check(f"twindow(max, x, tt, -{span - 1}:0)",
          time_reference(times, X, span, lambda win, p: max(p) if p else None))

    lo, hi = -rng.randrange(3), rng.randrange(3)
    expected = []
    for i in range(ROWS):
        p = [v for v in X[max(0, i + lo): i + hi + 1] if v is not None]
        expected.append(sum(p) if p else None)
    check(f"window(sum, x, {lo}:{hi})", expected)

    check("cumsum(x)", running(X, sum))
    check("cummax(x)", running(X, max))
    check("cummin(x)", running(X, min))
    streak, run = [], Decimal(0)
    for v in X:
        if v is None:
            run = Decimal(0)
            streak.append(None)
            continue
        run = run + v if v > 0 else Decimal(0)
        streak.append(run.quantize(Decimal(1).scaleb(-scale)))
    check("cumPositiveStreak(x)", streak)

    # the same windows per group of a context by
    groups = [rng.randrange(3) for _ in range(ROWS)]
    session.exec("q = table(x, tt, [" + ", ".join(map(str, groups)) + "] as g)")
    got = session.exec(f"select msum(x, {wargs}) as m, tmsum(tt, x, {span}) as s, mlast(x, {wargs}) as l "
                       f"from q context by g")
    m, s, l = [None] * ROWS, [None] * ROWS, [None] * ROWS
    for gid in range(3):
        rows = [i for i in range(ROWS) if groups[i] == gid]
        gx = [X[i] for i in rows]
        gt = [times[i] for i in rows]
        for i, a, b, c in zip(rows, moving_reference(gx, w, mp, total),
                              time_reference(gt, gx, span, lambda win, p: sum(p) if p else None),
                              moving_reference(gx, w, mp, lambda win, p: win[-1], edge=True)):
            m[i], s[i], l[i] = a, b, c
    assert got["m"].to_list() == m
    assert got["s"].to_list() == s
    assert got["l"].to_list() == l
