"""Decimals of different widths and scales against Python's `decimal`, on
seeded random operands: comparisons never overflow; a quotient or a product
whose middle step leaves 128 bits is still given where the result fits its
type and scale (and "Decimal overflow" only where it does not); rowMin and
rowMax keep one value, so the others need not fit the result's scale; a null
inside a vector gives null whatever the other side holds. Also the DECIMAL128
results that land on the null value (item of its own below)."""
import operator
import random
from decimal import ROUND_HALF_UP, Decimal, getcontext

import pytest

import _tervanecpp as tv

getcontext().prec = 200

ROUNDS = 150
TYPES = {"DECIMAL32": (9, 2**31 - 1), "DECIMAL64": (18, 2**63 - 1), "DECIMAL128": (38, 2**127 - 1)}
WIDTH = {"DECIMAL32": 0, "DECIMAL64": 1, "DECIMAL128": 2}


@pytest.fixture(scope="module")
def session():
    return tv.Session()


def operand(rng):
    kind = rng.choice(list(TYPES))
    max_scale, limit = TYPES[kind]
    scale = rng.randint(0, max_scale)
    digits = rng.randint(1, len(str(limit)) - 1)
    units = rng.randrange(1, 10**digits) * rng.choice([1, -1])
    return kind, scale, units


def text(kind, scale, units):
    return f'{kind.lower()}(["{format(Decimal(units).scaleb(-scale), "f")}"], {scale})'


def value(scale, units):
    return Decimal(units).scaleb(-scale)


def fits(kind, scale, v):
    units = v.scaleb(scale)
    return abs(units) <= TYPES[kind][1]


def wider(a, b):
    return a if WIDTH[a] >= WIDTH[b] else b


def run(session, script):
    try:
        return session.exec(script).to_list()[0]
    except Exception as e:  # noqa: BLE001 - the message is checked by the caller
        return e


@pytest.mark.parametrize("seed", range(3))
def test_mixed_scales_against_decimal(session, seed):
    rng = random.Random(f"mixed-{seed}")
    for _ in range(ROUNDS):
        ka, sa, ua = operand(rng)
        kb, sb, ub = operand(rng)
        a, b = value(sa, ua), value(sb, ub)
        A, B = text(ka, sa, ua), text(kb, sb, ub)
        where = f"{A} ? {B}"
        # Comparisons: exact, never an overflow.
        for op, f in [("<", operator.lt), ("==", operator.eq), ("!=", operator.ne), (">=", operator.ge)]:
            assert run(session, f"{A} {op} {B}") == f(a, b), where.replace("?", op)
        # Quotient: the wider type at the larger scale, rounded half away from zero.
        kind, scale = wider(ka, kb), max(sa, sb)
        want = (a / b).quantize(Decimal(1).scaleb(-scale), rounding=ROUND_HALF_UP)
        got = run(session, f"{A} / {B}")
        if fits(kind, scale, want):
            assert got == want, where.replace("?", "/")
        else:
            assert "Decimal overflow" in str(got), where.replace("?", "/")
        # Product: the scales add (DECIMAL128 past the type's own); past 38
        # the exact product or the overflow (test_decimal_exact_products.py).
        scale = sa + sb
        kind = wider(ka, kb)
        if scale > TYPES[kind][0]:
            kind = "DECIMAL128"
        got = run(session, f"{A} * {B}")
        if scale > 38:
            assert got == a * b or "Decimal overflow" in str(got), where.replace("?", "*")
        elif fits(kind, scale, a * b):
            assert got == a * b, where.replace("?", "*")
        else:
            assert "Decimal overflow" in str(got), where.replace("?", "*")
        # Row extremes keep one value; a null beside it is skipped.
        kind, scale = wider(ka, kb), max(sa, sb)
        for name, f in [("rowMin", min), ("rowMax", max)]:
            want = f(a, b)
            got = run(session, f"{name}({A}, {B})")
            if fits(kind, scale, want):
                assert got == want, f"{name}({A}, {B})"
            else:
                assert "Decimal overflow" in str(got), f"{name}({A}, {B})"
        # A null inside a vector gives null; the other row is the exact sum.
        nulls = f'{ka.lower()}([NULL, "{format(a, "f")}"], {sa}) + {kb.lower()}(["{format(b, "f")}", "{format(b, "f")}"], {sb})'
        want = a + b
        try:
            got = session.exec(nulls).to_list()
        except Exception as e:  # noqa: BLE001
            got = e
        if fits(kind, scale, want):
            assert got == [None, want], nulls
        else:
            assert "Decimal overflow" in str(got), nulls


def test_issue_cases(session):
    assert run(session, 'decimal128(["1000000000000000000000000000000"], 0) < decimal32([1.5], 9)') is False
    assert run(session, 'decimal32([6338368.3], 1) / decimal128(["1885.8514352423878364"], 16)') == \
        Decimal("3361.0114675790098504")
    assert run(session, 'rowMin(decimal128(["93222079551748780726727499192932919.3"], 1), decimal32([0.0045], 4))') \
        == Decimal("0.0045")
    assert session.exec('decimal128([NULL, "1.0"], 33) + decimal32([738703.0, 1.0], 1)').to_list() == \
        [None, Decimal("2.0").quantize(Decimal(1).scaleb(-33))]
    assert run(session, 'decimal128(["0.5"], 20) * decimal128(["0.5"], 20)') == Decimal("0.25")


LOW = "-170141183460469231731687303715884105727"  # the smallest DECIMAL128 value at scale 0


@pytest.mark.parametrize("script", [
    f'decimal128("{LOW}", 0) - decimal128("1", 0)',
    f'decimal128(["{LOW}"], 0) - 1',
    f'decimal128(["{LOW}", "-1"], 0) + decimal128(["-1", "{LOW}"], 0)',
    'decimal128("-85070591730234615865843651857942052864", 0) * 2',
    'decimal128("-170141183460469231731687303715884105728", 0)',
    'decimal128(["-170141183460469231731687303715884105728"], 0)',
    'decimal128("-17014118346046923173168730371588410572.8", 1)',
    f'sum(decimal128(["{LOW}", "-1"], 0))',
    f'cumsum(decimal128(["{LOW}", "-1"], 0))',
    f'msum(decimal128(["{LOW}", "-1"], 0), 2)',
    f'decimal128("{LOW}", 0) - decimal32("1", 0)',
])
def test_decimal128_results_on_the_null_value_raise(session, script):
    with pytest.raises(Exception, match="Decimal overflow|cannot convert"):
        session.exec(script)
