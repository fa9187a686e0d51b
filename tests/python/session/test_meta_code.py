"""Meta code: the operators building expressions, and every builder of a
meta-code context evaluated with eval."""
import pytest

import _tervanecpp as tv


@pytest.fixture
def m():
    tv._global_exec("mx = 6")
    yield tv.MetaCodeContextImpl.create()
    tv._global_undef("mx")


@pytest.mark.parametrize(
    "build,value",
    [
        (lambda x: x + 1, 7),
        (lambda x: 1 + x, 7),
        (lambda x: x - 1, 5),
        (lambda x: 10 - x, 4),
        (lambda x: x * 2, 12),
        (lambda x: 2 * x, 12),
        (lambda x: x / 4, 1.5),  # ratio
        (lambda x: 3 / x, 0.5),
        (lambda x: x // 4, 1),  # the engine's division of integers
        (lambda x: 13 // x, 2),
        (lambda x: x % 4, 2),
        (lambda x: 15 % x, 3),
        (lambda x: x ** 2, 36),
        (lambda x: 2 ** x, 64),
        (lambda x: x & 3, 2),
        (lambda x: 3 & x, 2),
        (lambda x: x | 1, 7),
        (lambda x: 1 | x, 7),
        (lambda x: x ^ 3, 5),
        (lambda x: 3 ^ x, 5),
        (lambda x: -x, -6),
        (lambda x: abs(-x), 6),
    ],
)
def test_operators_build_expressions(m, build, value):
    code = build(m.var("mx"))
    assert type(code) is tv.MetaCode
    result = code.eval()
    assert float(str(result)) == value


@pytest.mark.parametrize(
    "build,value",
    [
        (lambda x: x < 7, "true"),
        (lambda x: x <= 5, "false"),
        (lambda x: x == 6, "true"),
        (lambda x: x != 6, "false"),
        (lambda x: x > 7, "false"),
        (lambda x: x >= 6, "true"),
    ],
)
def test_comparisons_build_expressions(m, build, value):
    code = build(m.var("mx"))
    assert type(code) is tv.MetaCode
    assert str(code.eval()).lower() in (value, "1" if value == "true" else "0")


def test_operands_are_kept_in_their_order(m):
    assert str(m.var("mx") - 1) != str(1 - m.var("mx"))
    assert str(m.var("mx") / 2) != str(m.var("mx") // 2)


def test_unconvertible_operand_raises_data_error(m):
    with pytest.raises(tv.DataError):
        m.var("mx") + object()
    with pytest.raises(tv.NotSupportedError, match=r"^Cannot convert a MetaCode to python object\.$"):
        m.const(1).to_python()


def test_var_defines_a_void_variable(m):
    code = m.var("brandNewName")
    assert isinstance(tv._global_exec("brandNewName"), tv.Void)
    assert isinstance(code.eval(), tv.Void)
    tv._global_undef("brandNewName")


def test_col_const_alias_parse_and_call(m):
    tv._global_exec("ct = table([1, 2, 3] as a, [4, 5, 6] as b)")
    sel = tv.MetaCodeContextImpl.create().parse("select a from ct")
    assert str(sel.eval()) == str(tv._global_exec("select a from ct"))
    assert "a" in str(m.col("a"))
    assert "ct" in str(m.col("a", qualifier="ct"))
    assert "ct" in str(m.col(name="a", qualifier=b"ct"))
    with pytest.raises(TypeError):
        m.col("a", "ct")  # the qualifier is keyword-only
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        m.col("a", qualifier=1)
    c = m.const(1)
    assert str(c) == "< 1 >" and int(c.eval()) == 1
    assert "x" in str(m.col_alias(m.col("a"), "x"))
    assert int(m.parse("1 + 2").eval()) == 3
    assert int(m.call(tv._add, 1, 2).eval()) == 3
    assert int(m.call(tv.FunctionDef(lambda: 4)).eval()) == 4
    assert int(m.call(m.parse("add"), 1, 2).eval()) == 3
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        m.call(lambda: 1)
    tv._global_undef("ct")


def test_tablejoiner_over_ej(m):
    tv._global_exec("jl = table([1, 2, 3] as id, [10, 20, 30] as a); jr = table([2, 3, 4] as id, [7, 8, 9] as b)")
    joined = m.tablejoiner("ej", m.var("jl"), m.var("jr"), "id").eval()
    assert type(joined) is tv.Table
    assert str(joined) == str(tv._global_exec('ej(jl, jr, "id")'))
    left = m.tablejoiner(b"lj", m.var("jl"), m.var("jr"), "id").eval()
    assert int(tv._size(left)) == 3
    with pytest.raises(TypeError):
        m.tablejoiner(1, m.var("jl"))
    tv._global_undef("jl")
    tv._global_undef("jr")


def test_casewhen(m):
    code = m.casewhen([m.var("mx") > 5, m.var("mx") > 1], [m.const(100), m.const(10)], m.const(0))
    assert int(code.eval()) == 100
    assert int(m.casewhen([], [], m.const(3)).eval()) == 3
    with pytest.raises(tv.ProgrammingError, match=r"^casewhen: element 2 of the first list is not a MetaCode\.$"):
        m.casewhen([m.const(1), tv.Int(1)], [m.const(1), m.const(2)], m.const(0))
    with pytest.raises(tv.ProgrammingError, match=r"^casewhen: element 1 of the second list is not a MetaCode\.$"):
        m.casewhen([m.const(1)], [5], m.const(0))
    with pytest.raises(tv.ProgrammingError, match=r"^casewhen: the default is not a MetaCode\.$"):
        m.casewhen([], [], 0)
    with pytest.raises(TypeError):
        m.casewhen((m.const(1),), [m.const(1)], m.const(0))


def test_casewhen_among_query_columns_reads_the_rows(m):
    tv._global_exec("cwt = table([0, 1, 2, 3] as x, [5, 6, 7, 8] as y)")
    cw = m.casewhen([m.parse("x > 2"), m.parse("x > 1")], [m.const(100), m.parse("y")], m.const(0))
    table = tv._global_exec("cwt")
    for session_x in (None, 50):  # a session variable x must not stand in for the column
        if session_x is not None:
            tv._global_exec("x = %d" % session_x)
        q = tv._sql([tv._sqlCol("x"), tv._sqlColAlias(cw, "z")], table)
        assert tv._eval(q).to_pandas()["z"].tolist() == [0, 0, 7, 100]
    tv._global_undef("x")
    tv._global_undef("cwt")
