"""iif against numpy's `where` (a null condition gives null), over the value
types, scalars and NULL on either side, a null or scalar condition; and the
case expression, where a null condition does not hold (its later branches
decide)."""
import numpy as np
import pytest

import _tervanecpp as tv

COND = [True, None, False, True, False, None, True]

# (engine type text, values of a, values of b)
TYPES = [
    ("int", [1, 2, 3, None, 5, 6, 7], [-1, -2, -3, -4, None, -6, -7]),
    ("long", [10 ** 12, 2, 3, 4, 5, 6, None], [-1, -2, -3, -4, -5, -6, -7]),
    ("short", [1, 2, 3, 4, 5, 6, 7], [-1, -2, -3, -4, -5, -6, -7]),
    ("char", [1, 2, 3, 4, 5, 6, 7], [-1, -2, -3, -4, -5, -6, -7]),
    ("double", [1.5, 2.5, None, 4.5, 5.5, 6.5, 7.5], [-1.5, -2.5, -3.5, -4.5, -5.5, -6.5, None]),
    ("float", [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5], [-1.5, -2.5, -3.5, -4.5, -5.5, -6.5, -7.5]),
    ("bool", [True, True, False, True, None, False, False], [False, False, True, None, True, True, True]),
    ("date", [1, 2, 3, 4, 5, 6, 7], [100, 200, 300, 400, 500, 600, 700]),
    ("timestamp", [1, 2, 3, 4, 5, 6, 7], [100, 200, 300, 400, 500, 600, 700]),
    ("string", ["a", "b", "c", None, "e", "f", "g"], ["x", "y", "z", "u", "v", "w", None]),
    ("symbol", ["a", "b", "c", "d", "e", "f", "g"], ["x", "y", "z", "u", "v", "w", "q"]),
    ("decimal64", ["1.5", "2.25", "3", "4", "5", None, "7"], ["-1", "-2", "-3", "-4", "-5", "-6", "-7"]),
    ("uuid", ["5d212a78-cc48-e3b1-4235-b4d91473ee8%d" % i for i in range(7)],
     ["00000000-0000-0000-0000-00000000000%d" % i for i in range(6)] + [None]),
    ("ipaddr", ["10.0.0.%d" % i for i in range(7)], ["192.168.1.%d" % i for i in range(6)] + [None]),
    ("int128", ["e1671797c52e15f763380b45e841ec3%d" % i for i in range(7)],
     ["%032d" % i for i in range(7)]),
]


def text(kind, values):
    items = ", ".join("NULL" if v is None else (f'"{v}"' if isinstance(v, str) else str(v).lower()) for v in values)
    if kind == "decimal64":
        return f"decimal64([{items}], 2)"
    if kind in ("date", "timestamp"):
        return f"{kind}(long([{items}]))"
    return f"{kind}([{items}])"


def where(cond, a, b):
    out = []
    for i, c in enumerate(cond):
        pick = a if c else b
        out.append(None if c is None else pick[i] if isinstance(pick, list) else pick)
    return out


@pytest.fixture(scope="module")
def s():
    return tv.Session()


def cond_text(cond):
    return "bool([" + ", ".join("NULL" if c is None else str(int(c)) for c in cond) + "])"


@pytest.mark.parametrize("kind,a,b", TYPES, ids=[t[0] for t in TYPES])
@pytest.mark.parametrize("shape", ["vv", "vs", "sv", "ss", "nv", "vn"])
def test_iif_chooses_element_by_element_and_a_null_condition_gives_null(s, kind, a, b, shape):
    sa = a[0] if shape[0] == "s" else None if shape[0] == "n" else a
    sb = b[1] if shape[1] == "s" else None if shape[1] == "n" else b
    ta = "NULL" if shape[0] == "n" else f"{text(kind, a)}[0]" if shape[0] == "s" else text(kind, a)
    tb = "NULL" if shape[1] == "n" else f"{text(kind, b)}[1]" if shape[1] == "s" else text(kind, b)
    got = s.exec(f"iif({cond_text(COND)}, {ta}, {tb})")
    want_type = s.exec(f"typestr({text(kind, b if shape[1] != 'n' else a)})")
    assert s.exec(f"typestr(iif({cond_text(COND)}, {ta}, {tb}))") == want_type
    want = s.exec(text(kind, where(COND, sa, sb))).to_list()
    assert got.to_list() == want


def test_iif_meets_numbers_in_the_wider_type_as_numpy(s):
    rng = np.random.default_rng(3)
    n = 5000  # past the library's blocks of 1024
    c = rng.random(n) > 0.4
    x, y = rng.integers(-100, 100, n), rng.random(n)
    s.variable({"c": c, "x": x.astype(np.int32), "y": y})
    np.testing.assert_array_equal(s.exec("iif(c, x, y)").to_numpy(), np.where(c, x, y))
    np.testing.assert_array_equal(s.exec("iif(c, 7, y)").to_numpy(), np.where(c, 7.0, y))
    np.testing.assert_array_equal(s.exec("iif(c, x, 2.5)").to_numpy(), np.where(c, x, 2.5))
    assert str(s.exec("typestr(iif(c, x, 7))")).endswith("INT VECTOR")


@pytest.mark.parametrize("a,b,want", [("1", "2", None), ("1", "2.5", None), ("[1, 2]", "3", [None, None]),
                                      ("`x", "`y", None)])
def test_a_null_scalar_condition_gives_null(s, a, b, want):
    got = s.exec(f"iif(bool(NULL), {a}, {b})")
    assert (got.to_list() if want is not None else s.exec(f"isNull(iif(bool(NULL), {a}, {b}))")) == (want or True)
    assert s.exec("typestr(iif(bool(NULL), 1, 2.5))") == "DOUBLE"


def test_case_expression_lets_a_null_condition_fall_through():
    m = tv.MetaCodeContextImpl.create()
    tv._global_exec("cwn = table(bool([1, NULL, 0, NULL]) as c, bool([0, 1, 1, NULL]) as d)")
    cw = m.casewhen([m.parse("c"), m.parse("d")], [m.const(100), m.const(10)], m.const(0))
    q = tv._sql([tv._sqlColAlias(cw, "z")], tv._global_exec("cwn"))
    # A null condition holds for no row: the next branch, then the default, as SQL's CASE.
    assert tv._eval(q).to_pandas()["z"].tolist() == [100, 10, 10, 0]
    tv._global_undef("cwn")


# Branches of two types, in both orders: the type they meet in (the same
# whatever the order) and every value of both kept; or refused.
PAIRS = [
    ("2024.01.02T10:00:00.123 + [0, 1]", "2024.01.05", "TIMESTAMP",
     "[2024.01.02T10:00:00.123, 2024.01.05T00:00:00.000]"),
    ("2024.01.02T10:00:01 + [0, 1]", "2024.01.02T10:00:00.500 + [0, 1]", "TIMESTAMP",
     "[2024.01.02T10:00:01.000, 2024.01.02T10:00:00.501]"),
    ("09:00:00.123 + [0, 1]", "10:00:00", "TIME", "[09:00:00.123, 10:00:00.000]"),
    ("10:00m + [0, 1]", "10:00:01", "SECOND", "[10:00:00, 10:00:01]"),
    ("2024.01.02T10:00:00.000000001 + [0, 1]", "2024.01.02T10:00:00.000 + [0, 1]", "NANOTIMESTAMP",
     "[2024.01.02T10:00:00.000000001, 2024.01.02T10:00:00.001000000]"),
    ("2024.02M + [0, 1]", "2024.01.05", "DATE", "[2024.02.01, 2024.01.05]"),
    ("1 + [0, 1]", "2.5", "DOUBLE", "[1.0, 2.5]"),
    ("symbol([\"a\", \"b\"])", "[\"x\", \"y\"]", "STRING", "[\"a\", \"y\"]"),
]
REFUSED = [("1.0", "\"x\""), ("1 + [0, 1]", "`a"), ("2024.01.02 + [0, 1]", "10:00:01"),
           ("2024.01.02T10:00:00 + [0, 1]", "5"), ("09:00:00 + [0, 1]", "\"x\"")]


@pytest.mark.parametrize("a,b,kind,values", PAIRS)
def test_branches_of_two_types_meet_whatever_their_order(s, a, b, kind, values):
    # iif([true, false], a, b) and iif([false, true], b, a) choose the same values.
    want = s.exec(f"{kind.lower()}({values})").to_list()
    for cond, x, y in (("[true, false]", a, b), ("[false, true]", b, a)):
        assert s.exec(f"typestr(iif({cond}, {x}, {y}))") == kind + " VECTOR", (x, y)
        assert s.exec(f"iif({cond}, {x}, {y})").to_list() == want, (x, y)


@pytest.mark.parametrize("a,b", REFUSED)
def test_branches_with_no_type_in_common_are_refused(s, a, b):
    for x, y in ((a, b), (b, a)):
        with pytest.raises(RuntimeError, match="have no type in common"):
            s.exec(f"iif([true, false], {x}, {y})")
