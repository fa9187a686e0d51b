"""iif over texts (STRING, SYMBOL, BLOB) against a pure Python choice: a
vector or scalar or NULL on either side, nulls in the condition and in the
values, empty, one row, all of one value, long texts; SYMBOL vectors of other
dictionaries than the result's; and the functions built on the choice
(ifNull, ifValid, nullIf, case when)."""
import random

import pytest

import _tervanecpp as tv

LONG = "L" * 300  # a record of its own length form
MIDDLE = "m" * 20  # past the short copies

rng = random.Random(138)
MANY = 3000  # past the library's blocks of 1024
MANY_COND = [rng.choice([True, False, None]) for _ in range(MANY)]
MANY_A = [rng.choice(["big", "", LONG, "x", MIDDLE]) for _ in range(MANY)]
MANY_B = [rng.choice(["small", "", "yy", MIDDLE + "!"]) for _ in range(MANY)]

# (condition, true values, false values)
SHAPES = [
    ([True, None, False, True, False, None, True], ["a", "b", "", "d", LONG, "f", "g"],
     ["x", "", "z", "u", "v", MIDDLE, "w"]),
    ([], [], []),
    ([True], ["one"], ["two"]),
    ([False], ["one"], [LONG]),
    ([None], ["one"], ["two"]),
    ([True] * 5, ["same"] * 5, ["other"] * 5),
    ([False] * 5, ["same"] * 5, [""] * 5),
    ([None] * 4, ["a", "b", "c", "d"], ["e", "f", "g", "h"]),
    ([True, False, None, True], ["h" * 5000] * 4, ["y"] * 4),
    (MANY_COND, MANY_A, MANY_B),
]


def choice(cond, a, b):
    """iif in Python: a where cond is true, b where false, a null ("") where cond is null."""
    out = []
    for i, c in enumerate(cond):
        pick = a if c else b
        out.append("" if c is None else pick[i] if isinstance(pick, list) else pick)
    return out


@pytest.fixture(scope="module")
def s():
    return tv.Session()


def put(s, **values):
    for name, v in values.items():
        s.variable({name: v})


@pytest.mark.parametrize("kind", ["string", "symbol", "blob"])
@pytest.mark.parametrize("shape", ["vv", "vs", "sv", "ss", "nv", "vn"])
@pytest.mark.parametrize("case", range(len(SHAPES)))
def test_iif_over_texts_chooses_element_by_element(s, kind, shape, case):
    cond, a, b = SHAPES[case]
    put(s, k=[2 if v is None else int(v) for v in cond], a=a, b=b)
    s.exec("c = bool(k); c[k == 2] = NULL")
    s.exec(f"a = {kind}(a); b = {kind}(b)")
    # A scalar side takes a value of the same kind (the last row's, or a long text).
    sa = a[-1] if a and shape[0] == "s" else LONG if shape[0] == "s" else None
    sb = (b[0] if b else "tail") if shape[1] == "s" else None
    ta = {"v": "a", "s": f"{kind}('{sa}')", "n": "NULL"}[shape[0]]
    tb = {"v": "b", "s": f"{kind}('{sb}')", "n": "NULL"}[shape[1]]
    pa = a if shape[0] == "v" else sa if shape[0] == "s" else ""
    pb = b if shape[1] == "v" else sb if shape[1] == "s" else ""
    got = [v.decode() if isinstance(v, bytes) else v for v in s.exec(f"x = iif(c, {ta}, {tb}); x").to_list()]
    assert got == choice(cond, pa, pb)
    assert s.exec("typestr(x)") == kind.upper() + " VECTOR"
    want_nulls = [v == "" for v in choice(cond, pa, pb)]
    assert s.exec("isNull(x)").to_list() == want_nulls


def test_symbol_values_of_other_dictionaries_meet_in_one(s):
    # u takes a slice of a dictionary far larger than it; v and w dictionaries of their own.
    put(s, names=["s%d" % i for i in range(5000)])
    s.exec("big = symbol(names); u = big[10:16]; v = symbol(['p', 'q', '', 'r', 'p', 'q']);"
           "w = symbol(['s12', 'z', 's10', '', 's11', 'z'])")
    cond = [True, False, None, False, True, False]
    s.exec("c = bool([1, 0, NULL, 0, 1, 0])")
    u = ["s%d" % i for i in range(10, 16)]
    v = ["p", "q", "", "r", "p", "q"]
    w = ["s12", "z", "s10", "", "s11", "z"]
    for expr, want in [("iif(c, u, v)", choice(cond, u, v)), ("iif(c, v, u)", choice(cond, v, u)),
                       ("iif(c, v, w)", choice(cond, v, w)), ("iif(c, `k, u)", choice(cond, "k", u)),
                       ("iif(c, u, `s11)", choice(cond, u, "s11"))]:
        assert s.exec(expr).to_list() == want, expr
        assert s.exec(f"typestr({expr})") == "SYMBOL VECTOR", expr
    # The sources keep their values, and the result compares as texts.
    assert s.exec("v").to_list() == v and s.exec("u").to_list() == u
    assert s.exec("iif(c, u, v) == iif(c, string(u), string(v))").to_list() == [True] * 6


def test_text_and_symbol_values_meet_in_text(s):
    s.exec("c = bool([1, 0, NULL, 1])")
    for expr in ["iif(c, symbol(['a', 'b', 'c', '']), ['x', 'y', 'z', 'w'])",
                 "iif(c, ['a', 'b', 'c', ''], symbol(['x', 'y', 'z', 'w']))"]:
        assert s.exec(f"typestr({expr})") == "STRING VECTOR"
    assert s.exec("iif(c, symbol(['a', 'b', 'c', '']), ['x', 'y', 'z', 'w'])").to_list() == ["a", "y", "", ""]
    assert s.exec("iif(c, `k, 'q')").to_list() == ["k", "q", "", "k"]


def test_a_query_chooses_texts_by_a_column(s):
    qty = [rng.randrange(1, 1000) for _ in range(MANY)]
    put(s, qty=qty)
    s.exec("t = table(qty)")
    want = ["big" if q > 500 else "small" for q in qty]
    assert s.exec("exec iif(qty > 500, 'big', 'small') from t").to_list() == want
    assert s.exec("exec iif(qty > 500, `big, `small) from t").to_list() == want
    got = s.exec("select iif(qty > 500, 'big', 'small') as size from t where qty > 900")
    assert got.to_pandas()["size"].tolist() == ["big"] * sum(q > 900 for q in qty)


def test_functions_built_on_the_choice_keep_texts(s):
    s.exec("x = ['a', '', 'c', '', LONG_]".replace("LONG_", f"'{LONG}'") + "; y = ['p', 'q', '', 'r', 's']")
    assert s.exec("ifNull(x, y)").to_list() == ["a", "q", "c", "r", LONG]
    assert s.exec("ifValid(x, 'z')").to_list() == ["a", "z", "c", "z", LONG]
    assert s.exec("ifNull(symbol(x), `z)").to_list() == ["a", "z", "c", "z", LONG]
    assert s.exec("nullIf(x, 'c')").to_list() == ["a", "", "", "", LONG]
    assert s.exec("coalesce(x, y, 'w')").to_list() == ["a", "q", "c", "r", LONG]
    m = tv.MetaCodeContextImpl.create()
    tv._global_exec("cwt = table(seq(1, 5) as k)")
    cw = m.casewhen([m.parse("k < 2"), m.parse("k < 4")], [m.const("low"), m.const("mid")], m.const("high"))
    q = tv._sql([tv._sqlColAlias(cw, "z")], tv._global_exec("cwt"))
    assert tv._eval(q).to_pandas()["z"].tolist() == ["low", "mid", "mid", "high", "high"]
    tv._global_undef("cwt")
