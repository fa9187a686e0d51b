"""Typed scalar classes: constructors, text forms, int and truth values,
and their Python values."""
import datetime
import decimal
import math

import pytest

import _tervanecpp as tv


@pytest.mark.parametrize(
    "make,cls,python",
    [
        (lambda: tv.Int(), tv.Int, None),
        (lambda: tv.Long(), tv.Long, None),
        (lambda: tv.Short(), tv.Short, None),
        (lambda: tv.Char(), tv.Char, None),
        (lambda: tv.Double(), tv.Double, None),
        (lambda: tv.Float(), tv.Float, None),
        (lambda: tv.Date(), tv.Date, None),
        (lambda: tv.Timestamp(), tv.Timestamp, None),
        (lambda: tv.DateHour(), tv.DateHour, None),
        (lambda: tv.Bool(), tv.Bool, None),
        (lambda: tv.String(), tv.String, ""),
        (lambda: tv.Blob(), tv.Blob, b""),
        (lambda: tv.Duration(None), tv.Duration, "refused"),
    ],
)
def test_defaults_are_nulls(make, cls, python):
    value = make()
    assert type(value) is cls and value.is_null()
    if python == "refused":
        with pytest.raises(tv.NotSupportedError):
            value.to_python()
    else:
        assert value.to_python() == python


def test_integral_constructors():
    assert int(tv.Short(70000)) == 4464
    assert int(tv.Long(2**31)) == 2**31
    assert int(tv.Char(65)) == 65 == int(tv.Char("A"))
    assert int(tv.Char(321)) == 65
    assert tv.Char("\u00e9").to_python() == -23
    assert tv.Bool(True).to_python() is True and tv.Bool(1).to_python() is True
    assert tv.Bool(None).to_python() is False  # None is false in the converting pass
    for refused in [lambda: tv.Int(2**31), lambda: tv.Long(2**63), lambda: tv.Int(1.5), lambda: tv.Blob("abc"),
                    lambda: tv.Point(), lambda: tv.Duration()]:
        with pytest.raises(TypeError):
            refused()
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        tv.Char(2**40)


@pytest.mark.parametrize(
    "text,message",
    [
        ("", "Cannot convert empty string to a character"),
        ("ab", "Expected a character, but multi-character string found"),
        ("\u20ac", "Character code point not in range(0x100)"),
        (None, "Cannot convert None to a character"),
    ],
)
def test_character_reader_messages(text, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        tv.Char(text)


def test_floating_constructors():
    assert tv.Float(1).to_python() == 1.0
    assert tv.Float(1.5).to_python() == 1.5
    assert tv.Double(float("nan")).is_null() and tv.Double(float("inf")).is_null()
    assert tv.Double(-float("inf")).to_python() is None
    assert tv.Double(2.5).to_python() == 2.5
    with pytest.raises(tv.NotSupportedError, match=r"^Conversion to python int is not supported\.$"):
        int(tv.Float(1.5))


def test_text_constructors():
    assert tv.String(b"abc").to_python() == "abc"
    assert repr(tv.String("abc")) == "String(abc)" and repr(tv.String()) == "String()"
    assert tv.Blob(b"a\x00b").to_python() == b"a\x00b"
    with pytest.raises(tv.DataError, match=r"^Cannot convert str to INT128\.$"):
        tv.Int128("xyz")
    assert tv.Int128().is_null()
    value = tv.Int128("e1671797c52e15f763380b45e841ec32")
    assert str(value) == "e1671797c52e15f763380b45e841ec32"
    with pytest.raises(tv.NotSupportedError, match=r"^Cannot convert a Int128 to python object\.$"):
        value.to_python()


def test_duration_constructors():
    assert str(tv.Duration("5ms")) == "5ms"
    assert str(tv.Duration(5)) == "5ns"
    assert str(tv.Duration(5, "m")) == "5m"
    assert tv.Duration(None, "ms").is_null()
    with pytest.raises(ValueError, match=r"^Value must be an int\.$"):
        tv.Duration(1.5)
    with pytest.raises(tv.DataError, match=r"^Cannot convert str to DURATION\.$"):
        tv.Duration("five")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        tv.Duration(2**40)
    with pytest.raises(tv.NotSupportedError, match=r"^Cannot convert a Duration to python object\.$"):
        tv.Duration(5).to_python()


def test_point():
    p = tv.Point(1, 2)
    assert type(p) is tv.Point and str(p.type) == "POINT"
    with pytest.raises(tv.NotSupportedError, match=r"^Cannot convert a Point to python object\.$"):
        p.to_python()


def test_temporal_constructors():
    assert str(tv.Month(2024, 3)) == "2024.03M"
    assert tv.Month(2024, 3).to_python() == datetime.date(2024, 3, 1)
    assert tv.Minute(1, 30).to_python() == datetime.time(1, 30)
    assert tv.Second(1, 0, 1).to_python() == datetime.time(1, 0, 1)
    assert tv.Time(0, 0, 1, 5).to_python() == datetime.time(0, 0, 1, 5000)
    assert tv.NanoTime(0, 0, 1, 5).to_python() == 1000000005
    assert tv.NanoTime(1, 0, 0, 7).to_python() == 3600000000007
    assert tv.Date(2024, 1, 2).to_python() == datetime.date(2024, 1, 2)
    assert tv.Date(year=2024, month=1, day=2).to_python() == datetime.date(2024, 1, 2)
    assert tv.DateTime(2024, 1, 2, 3, 4, 5).to_python() == datetime.datetime(2024, 1, 2, 3, 4, 5)
    assert tv.Timestamp(2024, 1, 2, 3, 4, 5, 6).to_python() == datetime.datetime(2024, 1, 2, 3, 4, 5, 6000)
    assert tv.NanoTimestamp(1970, 1, 1, 0, 0, 1, 5).to_python() == 1000000005
    assert tv.DateHour(2**32 + 5).to_python() == datetime.datetime(1970, 1, 1, 5)
    assert tv.Timestamp(2**40).to_python() == datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=2**40)
    with pytest.raises(TypeError):
        tv.Date(2**40)


@pytest.mark.parametrize(
    "value,python",
    [
        (tv.Date(-719162), datetime.date(1, 1, 1)),
        (tv.Date(-719163), -719163),
        (tv.Month(12), datetime.date(1, 1, 1)),
        (tv.Month(11), 11),
        (tv.Month(24241), datetime.date(2020, 2, 1)),
        (tv.DateHour(-17259887), datetime.datetime(1, 1, 1, 1, 0)),
        (tv.DateHour(-17259888), -17259888),
        (tv.Time(45296789), datetime.time(12, 34, 56, 789000)),
        (tv.DateTime(-1), datetime.datetime(1969, 12, 31, 23, 59, 59)),
        (tv.Timestamp(1), datetime.datetime(1970, 1, 1, 0, 0, 0, 1000)),
        (tv.Timestamp(-1), datetime.datetime(1969, 12, 31, 23, 59, 59, 999000)),
        (tv.NanoTimestamp(1), 1),
    ],
)
def test_temporal_thresholds(value, python):
    result = value.to_python()
    assert type(result) is type(python) and result == python


def test_temporal_values_beyond_python_raise_its_errors():
    with pytest.raises(OverflowError):
        tv.Date(2**31 - 1).to_python()
    with pytest.raises(ValueError):
        tv.Time(-1).to_python()


def test_text_grid():
    assert repr(tv.Int(5)) == "Int(5)" and repr(tv.Int.NULL_VALUE) == "Int(null)"
    assert repr(tv.Bool(True)) == "Bool(true)" and repr(tv.Bool(False)) == "Bool(false)"
    assert repr(tv.Bool()) == "Bool(null)"
    assert repr(tv.Long(7)) == "Long(7)" and str(tv.Long(7)) == "7"
    assert repr(tv.Date(1)) == "Date(1970.01.02)"
    assert repr(tv.Decimal32(12345, 2)) == "Decimal32(123.45, scale=2)"
    assert str(tv.Decimal32(12345, 2).type) == "DECIMAL32(2)" and str(tv.Int(1).type) == "INT"
    assert [str(tv.Int(1).form), int(tv.Int(1).form)] == ["SCALAR", 0]
    assert tv.Int(1).form is not tv.Int(1).form


def test_decimal_int_forms():
    assert tv.Decimal32(5, 2).to_python() == decimal.Decimal("0.05")
    assert tv.Decimal64(12345, 2).to_python() == decimal.Decimal("123.45")
    assert str(tv.Decimal32(12345, -(2**31)).type) == "DECIMAL32(0)"
    assert tv.Decimal128(2**127 - 1, 0).to_python() == decimal.Decimal(2**127 - 1)
    assert tv.Decimal128(-1, 0).to_python() == decimal.Decimal("-1")
    assert tv.Decimal32(0, 3).to_python().as_tuple() == decimal.Decimal("0.000").as_tuple()
    with pytest.raises(OverflowError):
        tv.Decimal128(2**127, 0)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        tv.Decimal32(2**40, 2)
    with pytest.raises(tv.DataError, match=r"^Invalid decimal scale 10 for DECIMAL32\.$"):
        tv.Decimal32(1, 10)
    with pytest.raises(tv.DataError, match=r"^Invalid decimal scale 39 for DECIMAL128\.$"):
        tv.Decimal128(1, 39)
    assert tv.Decimal64().is_null() and tv.Decimal32().is_null() and tv.Decimal128().is_null()
    assert math.isclose(float(str(tv.Decimal64(12345, 2))), 123.45)
