"""Decimal products whose scales add past DECIMAL128's 38 digits, and the
remainder `%` of two decimals, against Python's `decimal` and `fractions`.

A product is exact or refused: it is held at the largest scale (at most 38)
where every product of the operands is exact and fits 128 bits, and one that
has no exact DECIMAL128 form fails with the decimal overflow error, never
rounded. A remainder is given wherever it fits the result's type and scale,
also when one operand cannot be held at the other's scale."""
import random
from decimal import Decimal, getcontext
from fractions import Fraction

import pytest

import _tervanecpp as tv

getcontext().prec = 200

TYPES = {"DECIMAL32": (9, 2**31 - 1), "DECIMAL64": (18, 2**63 - 1), "DECIMAL128": (38, 2**127 - 1)}
WIDTH = {"DECIMAL32": 0, "DECIMAL64": 1, "DECIMAL128": 2}
LIMIT = 2**127 - 1


@pytest.fixture(scope="module")
def session():
    return tv.Session()


def run(session, script):
    try:
        return session.exec(script).to_list()
    except Exception as e:  # noqa: BLE001 - the caller checks the message
        return e


def exact_form(products):
    """The largest scale <= 38 holding every product exactly in 128 bits, or None."""
    for scale in range(38, -1, -1):
        units = [p.scaleb(scale) for p in products if p is not None]
        if all(u == u.to_integral_value() and abs(u) <= LIMIT for u in units):
            return scale
        if not all(u == u.to_integral_value() for u in units):
            return None  # a smaller scale holds fewer digits still
    return None


def check_product(got, products, what):
    scale = exact_form(products)
    if scale is None:
        assert isinstance(got, Exception) and "Decimal overflow" in str(got), f"{what}: {got!r}"
        return
    assert not isinstance(got, Exception), f"{what}: {got}"
    assert got == products, what
    for g in got:
        if g is not None:
            assert g.as_tuple().exponent == -scale, f"{what}: scale of {g}"


PRODUCTS = [
    # (left, left scale, right, right scale): the true product is the reference.
    ("0.000000000000000001", 18, "0.000000000000000000001", 21),  # 1e-39: no exact form
    ("0.00000000000000000000013", 23, "-0.00000000000000004", 17),  # -5.2e-39: no exact form
    ("2", 18, "3", 21),  # 6: held at scale 37
    ("0.5", 20, "0.5", 20),  # 0.25 at scale 38
    ("-123456789.123456789", 20, "0.00000000000000000001", 20),
    ("170141183460469231.7", 20, "1", 19),  # the integer digits decide the scale
    ("0.1", 38, "0.1", 38),  # 0.01 at scale 38
    ("0.00000000000000000000000000000000000001", 38, "1", 1),  # 1e-38, exact
    ("0.00000000000000000000000000000000000001", 38, "0.1", 1),  # 1e-39: refused
]


@pytest.mark.parametrize("left, ls, right, rs", PRODUCTS)
def test_high_scale_products_are_exact_or_refused(session, left, ls, right, rs):
    got = run(session, f'decimal128(["{left}"], {ls}) * decimal128(["{right}"], {rs})')
    check_product(got, [Decimal(left) * Decimal(right)], f"{left} * {right}")
    # The scalar form gives the same.
    got = run(session, f'[decimal128("{left}", {ls}) * decimal128("{right}", {rs})]')
    check_product(got, [Decimal(left) * Decimal(right)], f"scalar {left} * {right}")


@pytest.mark.parametrize("left, right, want", [
    # One scale for the vector: the largest that holds every product.
    (["2", "0.5"], ["3", "0.5"], [Decimal(6), Decimal("0.25")]),
    (["0.000000000000000001", "2"], ["0.000000000000000000001", "3"], None),  # 1e-39 has no exact form
    (["2", None], ["3", "1"], [Decimal(6), None]),
])
def test_high_scale_product_vectors_share_one_exact_scale(session, left, right, want):
    def vec(xs, scale):
        return "decimal128([" + ", ".join("NULL" if x is None else f'"{x}"' for x in xs) + f"], {scale})"

    got = run(session, f"{vec(left, 18)} * {vec(right, 21)}")
    products = want if want is not None else [Decimal(a) * Decimal(b) for a, b in zip(left, right)]
    check_product(got, products, f"{left} * {right}")


def operand(rng, kind=None):
    kind = kind or rng.choice(list(TYPES))
    max_scale, limit = TYPES[kind]
    scale = rng.randint(0, max_scale)
    digits = rng.randint(1, len(str(limit)) - 1)
    units = rng.randrange(1, 10**digits) * rng.choice([1, -1])
    return kind, scale, units


def literal(kind, scale, units):
    return f'{kind.lower()}(["{format(Decimal(units).scaleb(-scale), "f")}"], {scale})'


@pytest.mark.parametrize("seed", range(3))
def test_products_of_every_width_against_decimal(session, seed):
    """Random products of the three widths (and integers) whose scales add
    past 38, and a sample of those that do not, against the exact product."""
    rng = random.Random(f"products-{seed}")
    for _ in range(120):
        ka, sa, ua = operand(rng)
        kb, sb, ub = operand(rng, "DECIMAL128")
        if rng.random() < 0.7 and sa > 0:
            sb = rng.randint(39 - sa, 38)  # past 38
        # Trailing zeros often enough that exact forms exist.
        ua *= 10 ** rng.randint(0, 3)
        ub = ub * 10 ** rng.randint(0, 3)
        if abs(ua) > TYPES[ka][1]:
            ua //= 1000
        if abs(ub) > TYPES[kb][1]:
            ub //= 1000
        a, b = Decimal(ua).scaleb(-sa), Decimal(ub).scaleb(-sb)
        got = run(session, f"{literal(ka, sa, ua)} * {literal(kb, sb, ub)}")
        if sa + sb > 38:
            check_product(got, [a * b], f"{a} * {b}")
            continue
        kind = ka if WIDTH[ka] >= WIDTH[kb] else kb
        if sa + sb > TYPES[kind][0]:
            kind = "DECIMAL128"
        if abs((a * b).scaleb(sa + sb)) <= TYPES[kind][1]:
            assert got == [a * b], f"{a} * {b}"
        else:
            assert "Decimal overflow" in str(got), f"{a} * {b}"
    # An integer beside a high-scale decimal keeps the decimal's scale.
    assert run(session, 'decimal128(["0.1"], 38) * 3') == [Decimal("0.3")]


@pytest.mark.parametrize("script, want", [
    ('decimal128("1.5", 18) % decimal128("1000000000000000000000", 0)', Decimal("1.5")),
    ('decimal32("0.000008602", 9) % decimal128("3314841619200128595058697494553350.091", 3)', Decimal("0.000008602")),
    ('decimal128("-1.5", 18) % decimal128("1000000000000000000000", 0)', None),  # 1e21 - 1.5 needs 40 digits
    ('decimal128("100000000000000000000", 0) % decimal128("0.7", 18)', None),  # computed below
    ('decimal128("-100000000000000000000", 0) % decimal128("0.7", 18)', None),
    ('decimal128("100000000000000000000", 0) % decimal128("-0.7", 18)', None),
])
def test_remainder_without_rescaling_the_other_operand(session, script, want):
    got = run(session, f"[{script}]")
    left, right = script.split(" % ")
    a, b = Decimal(left.split('"')[1]), Decimal(right.split('"')[1])
    r = Fraction(a) % Fraction(b)
    scale = max(int(left.split(",")[-1].rstrip(") ")), int(right.split(",")[-1].rstrip(") ")))
    if abs(r * 10**scale) > LIMIT:
        assert "Decimal overflow" in str(got), script
    else:
        assert not isinstance(got, Exception), f"{script}: {got}"
        assert Fraction(got[0]) == r, script
        if want is not None:
            assert got == [want]


@pytest.mark.parametrize("seed", range(3))
def test_remainders_against_fractions(session, seed):
    rng = random.Random(f"remainders-{seed}")
    for _ in range(150):
        ka, sa, ua = operand(rng)
        kb, sb, ub = operand(rng)
        a, b = Decimal(ua).scaleb(-sa), Decimal(ub).scaleb(-sb)
        got = run(session, f"{literal(ka, sa, ua)} % {literal(kb, sb, ub)}")
        want = Fraction(a) % Fraction(b)
        kind = ka if WIDTH[ka] >= WIDTH[kb] else kb
        scale = max(sa, sb)
        if abs(want * 10**scale) <= TYPES[kind][1]:
            assert not isinstance(got, Exception), f"{a} % {b}: {got}"
            assert Fraction(got[0]) == want, f"{a} % {b}"
        else:
            assert "Decimal overflow" in str(got), f"{a} % {b}"


@pytest.mark.parametrize("left, right", [
    (["1.5", "-1.5", "0"], ["1000000000000000000000", "1000000000000000000000", "1000000000000000000000"]),
    (["100000000000000000000", "-100000000000000000000"], ["0.7", "0.7"]),
])
def test_floor_division_without_rescaling_the_other_operand(session, left, right):
    """Python's `//` of two decimal vectors (the engine's floorDivide), where
    one operand cannot be held at the other's scale: the floored quotient."""
    a = session.exec("decimal128([" + ", ".join(f'"{x}"' for x in left) + "], 18)")
    b = session.exec("decimal128([" + ", ".join(f'"{x}"' for x in right) + "], 0)") if "." not in right[0] else \
        session.exec("decimal128([" + ", ".join(f'"{x}"' for x in right) + "], 18)")
    if "." not in left[0]:
        a = session.exec("decimal128([" + ", ".join(f'"{x}"' for x in left) + "], 0)")
    want = [Fraction(x) // Fraction(y) for x, y in zip(left, right)]
    assert [Fraction(g) for g in (a // b).to_list()] == want
