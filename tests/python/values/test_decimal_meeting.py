"""Values made from two decimals of different types or scales, against
Python's `decimal`, on seeded random data: iif, join, append!, ifNull,
nullFill, coalesce, the results of each, union, intersection, difference,
in, asof, ratios and percentChange. A new value keeps every value exactly
in the widest of the two types at the greater scale, or is refused with the
decimal overflow error where a value it keeps does not fit there; append!
keeps its vector's type and scale. A value that has no form at the other
side's scale (a DECIMAL128 value of many whole digits) is simply no member
of the other side."""
import math
import random
import re
from decimal import Decimal, getcontext

import pytest

import _tervanecpp as tv

getcontext().prec = 200

# Largest scale and largest unscaled value of each type.
TYPES = {"DECIMAL32": (9, 2**31 - 1), "DECIMAL64": (18, 2**63 - 1), "DECIMAL128": (38, 2**127 - 1)}
RANK = {"DECIMAL32": 1, "DECIMAL64": 2, "DECIMAL128": 3}
N = 6
ROUNDS = 250
OVERFLOW = re.compile(r"Decimal overflow: the value does not fit (DECIMAL\d+) at scale (\d+)\b")


class Refused(Exception):
    """The expected refusal: a kept value does not fit `kind` at `scale`."""

    def __init__(self, kind, scale):
        super().__init__(kind, scale)
        self.kind, self.scale = kind, scale


@pytest.fixture(scope="module")
def session():
    return tv.Session()


def draw_side(rng):
    kind = rng.choice(list(TYPES))
    most, limit = TYPES[kind]
    scale = rng.randint(0, min(most, 12) if rng.random() < 0.8 else most)
    units = []
    for _ in range(N):
        r = rng.random()
        if r < 0.1:
            units.append(None)
        elif r < 0.55:
            units.append(rng.randint(-10**4, 10**4))
        elif r < 0.85:
            digits = len(str(limit))
            units.append(rng.randint(-limit, limit) // 10 ** rng.randint(0, digits - 1))
        else:
            units.append(rng.choice([1, -1]) * (limit - rng.randrange(1000)))
    return kind, scale, [None if u is None else Decimal(u).scaleb(-scale) for u in units]


def literal(kind, scale, values):
    items = ", ".join("NULL" if v is None else '"' + format(v, "f") + '"' for v in values)
    return f"{kind.lower()}([{items}], {scale})"


def meet(a, b):
    kind = a[0] if RANK[a[0]] >= RANK[b[0]] else b[0]
    return kind, max(a[1], b[1])


def fits(value, kind, scale):
    if value is None:
        return True
    units = value.scaleb(scale)
    return units == units.to_integral_value() and abs(units) <= TYPES[kind][1]


def kept(values, kind, scale):
    """`values` as a result of `kind` at `scale` would hold them, or Refused."""
    for v in values:
        if not fits(v, kind, scale):
            raise Refused(kind, scale)
    return values


def expect(session, script, want):
    """Runs `script`; `want` is (kind, scale, values), a Refused, or a plain check."""
    if isinstance(want, Refused):
        with pytest.raises(Exception) as info:
            session.exec(script)
        m = OVERFLOW.search(str(info.value))
        assert m and (m.group(1), int(m.group(2))) == (want.kind, want.scale), (script, str(info.value))
        return None
    got = session.exec(script)
    if isinstance(want, tuple):
        kind, scale, values = want
        assert str(got.type) == f"{kind}({scale})", script
        assert got.to_list() == values, script
    return got


def run(expected, *args):
    try:
        return expected(*args)
    except Refused as refused:
        return refused


def cases():
    return [pytest.param(r, id=str(r)) for r in range(ROUNDS)]


@pytest.mark.parametrize("r", cases())
def test_two_decimals_meet_exactly(session, r):
    rng = random.Random(f"meet-{r}")
    A, B = draw_side(rng), draw_side(rng)
    (ka, sa, a), (kb, sb, b) = A, B
    kind, scale = meet(A, B)
    cond = [rng.random() < 0.5 for _ in range(N)]
    session.exec(f"a = {literal(*A)}; b = {literal(*B)}; "
                 f"c = [{', '.join('true' if c else 'false' for c in cond)}]")

    expect(session, "iif(c, a, b)",
           run(lambda: (kind, scale, kept([x if c else y for c, x, y in zip(cond, a, b)], kind, scale))))
    expect(session, "join(a, b)", run(lambda: (kind, scale, kept(a + b, kind, scale))))
    first_valid = run(lambda: (kind, scale, kept([y if x is None else x for x, y in zip(a, b)], kind, scale)))
    for f in ("ifNull(a, b)", "nullFill(a, b)", "coalesce(a, b)"):
        expect(session, f, first_valid)
    # each: its results, a's elements then b's, in one vector
    expect(session, "each(i -> iif(i < size(a), a[i % size(a)], b[i % size(b)]), til(size(a) + size(b)))",
           run(lambda: (kind, scale, kept(a + b, kind, scale))))
    # append! keeps the vector's own type and scale
    expect(session, "x = copy(a); append!(x, b); x", run(lambda: (ka, sa, a + kept(b, ka, sa))))


def set_of(got):
    return set(got.to_set()) if hasattr(got, "to_set") else set(got.to_list())


@pytest.mark.parametrize("r", cases())
def test_sets_membership_and_positions_by_exact_value(session, r):
    rng = random.Random(f"sets-{r}")
    A, B = draw_side(rng), draw_side(rng)
    (ka, sa, a), (kb, sb, b) = A, B
    # Shared members: some of b's values taken into a where a can hold them.
    a = [y if (y is not None and rng.random() < 0.4 and fits(y, ka, sa)) else x for x, y in zip(a, b)]
    a = [x for x in a if x is not None] or [Decimal(0)]
    b = [y for y in b if y is not None] or [Decimal(0)]
    A, B = (ka, sa, a), (kb, sb, b)
    kind, scale = meet(A, B)
    session.exec(f"a = {literal(*A)}; b = {literal(*B)}")

    want = run(lambda: kept(sorted(set(a) | set(b)), kind, scale))
    if isinstance(want, Refused):
        expect(session, "union(a, b)", want)
    else:
        got = session.exec("union(a, b)")
        assert set_of(got) == set(want)
    assert set_of(session.exec("intersection(a, b)")) == set(a) & set(b)
    assert set_of(session.exec("difference(a, b)")) == set(a) - set(b)
    assert session.exec("a in b").to_list() == [x in set(b) for x in a]
    ordered = sorted(b)
    session.exec(f"s = {literal(kb, sb, ordered)}")
    assert session.exec("asof(s, a)").to_list() == [sum(1 for y in ordered if y <= x) - 1 for x in a]


@pytest.mark.parametrize("r", range(40))
def test_ratios_and_percent_change_of_decimals_are_doubles(session, r):
    rng = random.Random(f"ratios-{r}")
    kind, scale, x = draw_side(rng)
    session.exec(f"x = {literal(kind, scale, x)}")
    ratios = session.exec("ratios(x)")
    change = session.exec("percentChange(x)")
    assert str(ratios.type) == str(change.type) == "DOUBLE"
    for i, (q, p) in enumerate(zip(ratios.to_list(), change.to_list())):
        prev, cur = (x[i - 1] if i else None), x[i]
        if prev is None or cur is None or prev == 0:
            assert q is None and p is None
        else:
            want = float(cur / prev)
            assert math.isclose(q, want, rel_tol=1e-12)
            assert math.isclose(p, float(cur / prev - 1), rel_tol=1e-9, abs_tol=1e-12)


@pytest.mark.parametrize("script, want", [
    # The examples a user met: each value exact in the wider type and scale.
    ("iif([true, false], decimal64([2.25, 0], 2), decimal32([0, 1.5], 1))", ("DECIMAL64", 2, ["2.25", "1.50"])),
    ('iif([true, false], decimal128(["1.23456", "0"], 5), decimal64([0, 7], 0))', ("DECIMAL128", 5, ["1.23456", "7.00000"])),
    ('1.234 in union(set(decimal64([1.0], 1)), set(decimal64(["1.234"], 3)))', True),
    ('decimal64("1.234", 3) in union(set(decimal64([1.0], 1)), set(decimal64(["1.234"], 3)))', True),
    # A DECIMAL128 value that no scale-3 value can equal.
    ('intersection(set(decimal128(["3.0", "17000000000000000000000000000000000000", "2.0", "5.0"], 1)), '
     'set(decimal128(["3.000", "5.000"], 3)))', {"3.0", "5.0"}),
    ('difference(set(decimal128(["3.0", "17000000000000000000000000000000000000", "2.0", "5.0"], 1)), '
     'set(decimal128(["3.000", "5.000"], 3)))', {"2.0", "17000000000000000000000000000000000000.0"}),
    ('decimal128("17000000000000000000000000000000000000", 0) in decimal128(["3.000"], 3)', False),
    ('decimal128(["17000000000000000000000000000000000000", "3"], 0) in decimal128(["3.000"], 3)', [False, True]),
    ('asof(decimal128(["1.000", "3.000"], 3), decimal128(["17000000000000000000000000000000000000", "2", "-17000000000000000000000000000000000000"], 0))',
     [1, 0, -1]),
    # A null gives null, whatever the other operand holds.
    ('decimal32(NULL, 3) + decimal128("170000000000000000000000000000000000", 0)', None),
    ('take(decimal32(NULL, 3), 2) + decimal128("170000000000000000000000000000000000", 0)', [None, None]),
    ('decimal128("170000000000000000000000000000000000", 0) * decimal64(NULL, 5)', None),
    ("ratios(decimal32([3, 2], 0))", [None, 2 / 3]),
    ("percentChange(decimal32([4, 2], 0))", [None, -0.5]),
])
def test_decimal_examples(session, script, want):
    got = session.exec(script)
    if isinstance(want, tuple):
        kind, scale, values = want
        assert str(got.type) == f"{kind}({scale})"
        assert got.to_list() == [Decimal(v) for v in values]
    elif isinstance(want, set):
        assert set_of(got) == {Decimal(v) for v in want}
    elif isinstance(want, list):
        assert got.to_list() == pytest.approx(want) if any(isinstance(w, float) for w in want) else got.to_list() == want
    else:
        value = got.to_python() if hasattr(got, "to_python") else got
        assert value == want


@pytest.mark.parametrize("script", [
    # A value kept that does not fit the meeting type at its scale is refused.
    'join(decimal64(["9000000000000000000"], 0), decimal64(["1.5"], 1))',
    'iif([true], decimal64(["9000000000000000000"], 0), decimal64(["1.5"], 1))',
    'coalesce(take(decimal64(NULL, 2), 1), decimal64(["9000000000000000000"], 0))',
    'x = decimal32([1.5], 1); append!(x, decimal32([1.25], 2))',
    'union(set(decimal128(["100000000000000000000000000000000000000"], 0)), set(decimal128(["1.5"], 1)))',
])
def test_a_value_that_does_not_fit_is_refused(session, script):
    with pytest.raises(Exception, match=OVERFLOW.pattern):
        session.exec(script)


def test_a_value_not_kept_does_not_matter(session):
    # Only the chosen values are kept: the large one of the other side is not.
    got = session.exec('iif([false], decimal64(["9000000000000000000"], 0), decimal64(["1.5"], 1))')
    assert str(got.type) == "DECIMAL64(1)" and got.to_list() == [Decimal("1.5")]
    got = session.exec('coalesce(decimal64(["1.25"], 2), decimal64(["9000000000000000000"], 0))')
    assert str(got.type) == "DECIMAL64(2)" and got.to_list() == [Decimal("1.25")]
