"""Python operators on engine values: the engine computes, results are
wrapped, and refusals follow Python's NotImplemented protocol."""
import pytest

import _tervanecpp as tv

INVALID = r"^Invalid Reference of Object\.$"


@pytest.mark.parametrize(
    "operation,cls,value",
    [
        (lambda a, b: a + b, tv.Int, 10),
        (lambda a, b: a - b, tv.Int, 4),
        (lambda a, b: a * b, tv.Int, 21),
        (lambda a, b: a / b, tv.Double, 7 / 3),
        (lambda a, b: a // b, tv.Int, 2),
        (lambda a, b: a % b, tv.Int, 1),
        (lambda a, b: a**b, tv.Double, 343.0),
        (lambda a, b: a & b, tv.Int, 3),
        (lambda a, b: a | b, tv.Int, 7),
        (lambda a, b: a ^ b, tv.Int, 4),
    ],
)
def test_binary_operators(operation, cls, value):
    result = operation(tv.Int(7), tv.Int(3))
    assert type(result) is cls
    assert result.to_python() == pytest.approx(value)


def test_reflected_operators_keep_the_other_operand_first():

    # The reflected member computes (other, self): 1 - x, not x - 1.
    x = tv.Int(10)
    assert int(x.__rsub__(tv.Int(1))) == -9
    assert int(x.__rfloordiv__(tv.Int(25))) == 2
    assert int(x.__rmod__(tv.Int(25))) == 5
    assert x.__rtruediv__(tv.Int(5)).to_python() == 0.5
    assert x.__rpow__(tv.Int(2)).to_python() == 1024.0
    assert int(x.__radd__(tv.Int(1))) == 11 and int(x.__rand__(tv.Int(3))) == 2


def test_comparisons_give_bool_objects(ev):
    lt = tv.Int(1) < tv.Int(2)
    assert type(lt) is tv.Bool and bool(lt) is True
    assert bool(tv.Int(1) == tv.Int(1)) and not bool(tv.Int(1) != tv.Int(1))
    assert bool(tv.Int(2) >= tv.Int(2)) and not bool(tv.Int(2) > tv.Int(2)) and bool(tv.Int(2) <= tv.Int(3))
    # Vectors compared give a vector, whose truth value is refused.
    compared = ev("[1,2]") == ev("[1,3]")
    assert type(compared) is tv.Vector and str(compared) == "[true,false]"
    with pytest.raises(tv.NotSupportedError, match=r"^The truth value of a Constant is ambigous\.$"):
        bool(compared)
    assert tv.Int(1) in ev("[1,2]")
    assert tv.Int(3) not in ev("[1,2]")


def test_operands_the_converter_refuses():
    v = tv.Int(1)
    assert (v == object()) is False
    assert (v != object()) is True
    with pytest.raises(TypeError):
        v < object()
    with pytest.raises(TypeError):
        v + object()
    with pytest.raises(TypeError):
        object() - v
    with pytest.raises(tv.DataError):
        object() in tv.Int(1)


def test_engine_type_refusals_are_not_implemented_errors():
    cases = [
        (lambda: tv.String("a") + tv.Int(1), "add: incompatible operand types STRING and INT."),
        (lambda: tv.String("a") < tv.Int(1), "lt: incompatible operand types STRING and INT."),
        (lambda: tv.Int(1) & tv.Double(1.5), "bitAnd: incompatible operand types INT and DOUBLE."),
        (lambda: -tv.String("a"), "neg: an operand of type STRING is not supported."),
        (lambda: abs(tv.String("a")), "abs: an operand of type STRING is not supported."),
    ]
    for operation, message in cases:
        with pytest.raises(NotImplementedError) as info:
            operation()
        assert str(info.value) == message


def test_unary_operators():
    assert int(-tv.Int(5)) == -5 and int(abs(tv.Int(-5))) == 5
    assert type(-tv.Double(1.5)) is tv.Double


def test_truth_int_len_hash(ev):
    assert bool(tv.Bool(False)) is False and bool(tv.Bool(True)) is True
    assert bool(tv.Bool.NULL_VALUE) is True  # the byte, with no null test
    assert int(tv.Long(7)) == 7 and int(tv.Char(65)) == 65 and int(tv.Bool(True)) == 1
    for value in [tv.Int(1), tv.Double(1.5), tv.String("a"), ev("[1,2]")]:
        with pytest.raises(tv.NotSupportedError, match=r"^The truth value of a Constant is ambigous\.$"):
            bool(value)
    for value in [tv.Double(1.5), tv.Float(1.5), tv.String("1"), tv.Date(1), ev("[1,2]")]:
        with pytest.raises(tv.NotSupportedError, match=r"^Conversion to python int is not supported\.$"):
            int(value)
    assert len(tv.Int(5)) == 1 and len(tv.String("abc")) == 1 and len(ev("[1,2,3]")) == 3
    assert hash(tv.Int(5)) == hash(tv.Int(5)) and isinstance(hash(tv.Int(5)), int)
    assert {tv.INT: 1}[tv.INT] == 1
    with pytest.raises(TypeError):
        pow(tv.Int(2), tv.Int(3), tv.Int(5))


def test_empty_references_are_refused_before_the_engine():
    for empty in [tv.Scalar(), tv.Vector(), tv.Table(), tv.Set()]:
        for operation in [lambda x: x + tv.Int(1), lambda x: tv.Int(1) - x, lambda x: -x, abs,
                          lambda x: x.__copy__(), lambda x: x.__deepcopy__({}), len, hash]:
            with pytest.raises(tv.InterfaceError, match=INVALID):
                operation(empty)
    with pytest.raises(TypeError):
        tv.Int(1).__deepcopy__([])  # memo must be a dict


@pytest.mark.parametrize(
    "a,b",
    [
        (7.0, 2), (-7.5, 2), (7.0, 0.1), (-7.0, 0.1), (1.0, 3), (7, 2), (-7, 2), (7, -2), (-0.5, 3), (0.5, -3),
    ],
)
def test_true_and_floor_division_follow_python(a, b):
    # `/` is the true quotient and `//` floors, a floating quotient too, as
    # Python's own operators give them.
    wrap = tv.Double if isinstance(a, float) else tv.Int
    x = wrap(a)
    assert (x / b).to_python() == pytest.approx(a / b)
    floored = x // b
    assert floored.to_python() == a // b
    assert (type(floored) is tv.Double) == (isinstance(a, float) or isinstance(b, float))
    assert (b // x).to_python() == b // a


def test_floor_division_of_vectors_and_decimals(ev):
    assert (ev("[7.0, -7.5, 1.0]") // 2).to_list() == [3.0, -4.0, 0.0]
    assert (ev("[7.0, -7.5]") / 2).to_list() == [3.5, -3.75]
    assert str(ev("decimal32(-7.5, 2)") // 2) == "-4.00"
    assert str(ev("decimal32(1, 2)") / 3) == "0.33"


def test_the_script_slash_gives_the_true_quotient_of_floating_operands(ev):
    assert ev("1.0 / 3").to_python() == pytest.approx(1 / 3)
    assert ev("7 / 2").to_python() == 3
    assert ev("-7 / 2").to_python() == -4
    assert str(ev("decimal32(1, 2) / 3")) == "0.33"
    x = ev("[1.0, 3.0]")
    assert tv.FunctionDef("x -> x / sum(x)")(x).to_list() == [0.25, 0.75]
    assert tv.FunctionDef("x -> x / 2")(5.0).to_python() == 2.5
    assert tv.FunctionDef("x -> x / 2")(5).to_python() == 2
    # MetaCode's // builds the script's `/`: the true quotient of a DOUBLE.
    tv._global_exec("mdouble = 7.0")
    try:
        m = tv.MetaCodeContextImpl.create()
        assert float(str((m.var("mdouble") // 2).eval())) == 3.5
    finally:
        tv._global_undef("mdouble")


@pytest.mark.parametrize(
    "script,op,type_name",
    [
        ("100000 * 100000", "multiply", "INT"),
        ("9223372036854775807 + 1", "add", "LONG"),
        ("-2147483647 - 1", "subtract", "INT"),
        ("[1, 2147483647] + 1", "add", "INT"),
    ],
)
def test_integer_overflow_raises(ev, script, op, type_name):
    with pytest.raises(Exception, match=rf"^Integer overflow in {op} of {type_name} values: "):
        ev(script)
    # The same through Python's operators.
    with pytest.raises(Exception, match=r"^Integer overflow in multiply of INT values: "):
        tv.Int(100000) * tv.Int(100000)



@pytest.mark.parametrize("last, first, type_name, late, early", [
    ("23:59:59.999", "00:00:00.000", "TIME", "23:59:59.998", "00:00:00.001"),
    ("23:59m", "00:00m", "MINUTE", "23:58m", "00:01m"),
    ("23:59:59", "00:00:00", "SECOND", "23:59:58", "00:00:01"),
    ("23:59:59.999999999", "00:00:00.000000000", "NANOTIME", "23:59:59.999999998", "00:00:00.000000001"),
])
def test_a_time_of_day_shifted_out_of_its_day_is_refused(ev, last, first, type_name, late, early):
    """Through Python's operators as in scripts: the last and the first
    value of a day are as far as a shift goes."""
    last, first = ev(last), ev(first)
    for shift, op in ((lambda: last + 1, "add"), (lambda: 1 + last, "add"), (lambda: first - 1, "sub"),
                      (lambda: ev("[%s, NULL]" % last) + 1, "add")):
        with pytest.raises(RuntimeError, match=r"^%s: the result is out of the range of %s\." % (op, type_name)):
            shift()
    assert (str(last - 1), str(first + 1)) == (late, early)
