"""+, -, * and / of DECIMAL32 and DECIMAL64 columns whose result stays in
their width, against Python's `decimal`: in the wider type, the exact value
at the common scale (+, -) or at the sum of the scales (*), the quotient at
the common scale rounded half away from zero (/); the null where either side
is null or the divisor is zero; the decimal overflow error where the value
does not fit the type or lands on its null (the type's smallest unit).
Vectors, scalars on either side and matrices; the same answers as the
operands widened to DECIMAL128 give."""
import random
from decimal import ROUND_HALF_UP, Context, Decimal

import pytest

import _tervanecpp as tv

CTX = Context(prec=80)  # exact for every value here, without changing other tests' context
LIMITS = {"DECIMAL32": (9, 2**31 - 1), "DECIMAL64": (18, 2**63 - 1)}
WIDER = {("DECIMAL32", "DECIMAL32"): "DECIMAL32"}
OPS = {
    "+": CTX.add,
    "-": CTX.subtract,
    "*": CTX.multiply,
    # Python's ROUND_HALF_UP rounds half away from zero.
    "/": lambda x, y: CTX.divide(x, y).quantize(Decimal(1).scaleb(x.as_tuple().exponent), rounding=ROUND_HALF_UP),
}


@pytest.fixture(scope="module")
def session():
    return tv.Session()


def literal(units, scale):
    return "NULL" if units is None else '"' + format(CTX.scaleb(Decimal(units), -scale), "f") + '"'


def vector(kind, scale, units):
    return f"{kind.lower()}([{', '.join(literal(u, scale) for u in units)}], {scale})"


def scalar(kind, scale, units):
    return f"{kind.lower()}({literal(units, scale)}, {scale})"


def run(session, script):
    try:
        return session.exec(script)
    except Exception as e:  # noqa: BLE001 - the caller checks the message
        return e


def expected(op, ka, sa, xs, kb, sb, ys):
    """(type, scale, values) or (type, scale, None) when a value overflows."""
    kind = WIDER.get((ka, kb), "DECIMAL64")
    scale = sa + sb if op == "*" else sa
    top = LIMITS[kind][1]
    out = []
    for x, y in zip(xs, ys):
        if x is None or y is None or (op == "/" and y == 0):
            out.append(None)
            continue
        v = OPS[op](CTX.scaleb(Decimal(x), -sa), CTX.scaleb(Decimal(y), -sb))
        if abs(CTX.scaleb(v, scale)) > top:  # past the largest unit, or on the null
            return kind, scale, None
        out.append(v)
    return kind, scale, out


def check(got, want, what):
    kind, scale, values = want
    if values is None:
        assert isinstance(got, Exception) and "Decimal overflow" in str(got), f"{what}: {got!r}"
        return
    assert not isinstance(got, Exception), f"{what}: {got}"
    assert str(got.type) == f"{kind}({scale})", what
    assert got.to_list() == values, what


def units_near(rng, kind, scale, n, edge):
    """n unscaled values with nulls; with `edge`, near the type's limits."""
    top = LIMITS[kind][1]
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.1:
            out.append(None)
        elif edge and r < 0.4:
            out.append(rng.choice([top, -top, top - rng.randrange(100), -top + rng.randrange(100), 0, 1, -1]))
        else:
            bound = 10 ** min(LIMITS[kind][0] - 1, 6 + scale)
            out.append(rng.randrange(-bound, bound))
    if all(u is None for u in out):
        out[0] = 0  # a list of nulls alone makes no decimal vector
    return out


PAIRS = [("DECIMAL32", "DECIMAL32"), ("DECIMAL32", "DECIMAL64"), ("DECIMAL64", "DECIMAL32"), ("DECIMAL64", "DECIMAL64")]


@pytest.mark.parametrize("ka,kb", PAIRS)
@pytest.mark.parametrize("op", ["+", "-", "*", "/"])
def test_random_columns_match_decimal_and_the_wide_path(session, op, ka, kb):
    rng = random.Random(f"{op}{ka}{kb}")
    for round_ in range(24):
        edge = round_ % 3 == 0
        sa = rng.randrange(0, 4)
        sb = rng.randrange(0, 4) if op == "*" else sa
        n = rng.choice([1, 7, 300, 1100])  # within a block and across blocks
        xs, ys = units_near(rng, ka, sa, n, edge), units_near(rng, kb, sb, n, edge)
        if op in "*/" and edge:
            # Products near the limits and past them; quotients of small
            # divisors (zero among them) past them.
            ys = [None if y is None else y % 1000 - 500 for y in ys]
        session.exec(f"x = {vector(ka, sa, xs)}; y = {vector(kb, sb, ys)}")
        want = expected(op, ka, sa, xs, kb, sb, ys)
        what = f"x {op} y, {ka}({sa}) and {kb}({sb}), round {round_}"
        check(run(session, f"x {op} y"), want, what)
        # The same operands widened to DECIMAL128 take the general path.
        wide = run(session, f"decimal128(x, {sa}) {op} decimal128(y, {sb})")
        if want[2] is not None:
            assert wide.to_list() == want[2], what


# (op, left kind, left scale, left units, right kind, right scale, right units)
EDGES = [
    ("+", "DECIMAL32", 2, [2**31 - 2, None], "DECIMAL32", 2, [1, 5]),  # the largest unit exactly
    ("+", "DECIMAL32", 2, [2**31 - 1], "DECIMAL32", 2, [1]),  # one past it
    ("-", "DECIMAL32", 2, [-(2**31) + 2], "DECIMAL32", 2, [1]),  # the smallest value that is not the null
    ("-", "DECIMAL32", 2, [-(2**31) + 1], "DECIMAL32", 2, [1]),  # onto the null
    ("+", "DECIMAL64", 4, [2**63 - 1, -5], "DECIMAL64", 4, [None, 5]),
    ("-", "DECIMAL64", 0, [-(2**63) + 1], "DECIMAL64", 0, [1]),
    ("-", "DECIMAL64", 0, [2**63 - 1], "DECIMAL64", 0, [-1]),
    ("+", "DECIMAL32", 3, [2**31 - 1], "DECIMAL64", 3, [2**40]),  # fits the wider type
    ("*", "DECIMAL64", 2, [3037000499], "DECIMAL64", 2, [3037000499]),  # the largest square below 2^63
    ("*", "DECIMAL64", 2, [3037000500], "DECIMAL64", 2, [3037000500]),
    ("*", "DECIMAL32", 1, [46340, -46341], "DECIMAL32", 3, [46340, 46340]),
    ("*", "DECIMAL32", 1, [46341], "DECIMAL32", 3, [46341]),
    ("*", "DECIMAL64", 9, [-(2**62)], "DECIMAL32", 0, [2]),  # onto the null
    ("*", "DECIMAL64", 9, [-(2**62) + 1, 0, None], "DECIMAL32", 0, [2, -7, 3]),
    # Quotients: halves away from zero, a zero divisor, numerators past 64 bits.
    ("/", "DECIMAL64", 2, [5, -5, 15, -25, 100, 7], "DECIMAL64", 2, [1000, 1000, 1000, 1000, 0, -300]),
    ("/", "DECIMAL32", 4, [2**31 - 1, -(2**31) + 1, 1], "DECIMAL32", 4, [10**4, 3, 2 * 10**4]),
    ("/", "DECIMAL64", 18, [2**63 - 1, -(2**63) + 1], "DECIMAL64", 18, [3 * 10**18, 7 * 10**17]),
    ("/", "DECIMAL64", 2, [2**63 - 1], "DECIMAL64", 2, [99]),  # past the type
    ("/", "DECIMAL32", 2, [2**31 - 1], "DECIMAL64", 2, [1]),
]


@pytest.mark.parametrize("case", EDGES, ids=lambda c: f"{c[0]}{c[1]}{c[3]}")
def test_limits_of_the_type(session, case):
    op, ka, sa, xs, kb, sb, ys = case
    want = expected(op, ka, sa, xs, kb, sb, ys)
    what = f"{ka}({sa}) {op} {kb}({sb})"
    check(run(session, f"{vector(ka, sa, xs)} {op} {vector(kb, sb, ys)}"), want, what)
    if len(xs) == 1:
        # A scalar on either side.
        check(run(session, f"{scalar(ka, sa, xs[0])} {op} {vector(kb, sb, ys)}"), want, what + ", scalar left")
        check(run(session, f"{vector(ka, sa, xs)} {op} {scalar(kb, sb, ys[0])}"), want, what + ", scalar right")


def test_scalars_matrices_and_nulls(session):
    a = session.exec('decimal64(["1.25", NULL, "-3.50", "2.00"], 2)')
    for script, want in [
        ('x = decimal64(["1.25", NULL, "-3.50", "2.00"], 2); x + decimal64("0.75", 2)',
         [Decimal("2.00"), None, Decimal("-2.75"), Decimal("2.75")]),
        ('x = decimal64(["1.25", NULL, "-3.50", "2.00"], 2); decimal32("10.00", 2) - x',
         [Decimal("8.75"), None, Decimal("13.50"), Decimal("8.00")]),
        ('x = decimal64(["1.25", NULL, "-3.50", "2.00"], 2); x * decimal32("0.1", 1)',
         [Decimal("0.125"), None, Decimal("-0.350"), Decimal("0.200")]),
        ('x = decimal64(["1.25", "1.00", "-3.50", "2.00"], 2); x + decimal64(NULL, 2)', [None] * 4),
    ]:
        assert session.exec(script).to_list() == want, script
    m = session.exec('m = matrix(decimal64(["1.5", "2.5"], 1), decimal64(["3.5", NULL], 1)); m * m')
    assert str(m.form) == "MATRIX" and str(m.type) == "DECIMAL64(2)"
    assert m.to_list() == [[Decimal("2.25"), Decimal("12.25")], [Decimal("6.25"), None]]
    # The operands are left as they were.
    assert a.to_list() == [Decimal("1.25"), None, Decimal("-3.50"), Decimal("2.00")]
