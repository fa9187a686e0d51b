"""Type arguments of the conversions: None, a DataType, a type name, a list
of a type and a scale, and anything else read as Python's int() reads it
(True is code 1, BOOL; 3.9 is code 3, SHORT). The refusals are the fixed
texts, nothing appended."""
import decimal

import numpy as np
import pytest

import _tervanecpp as tv

VALID = r"^Conversion failed\. Specify a valid type\.$"
FIRST = (r"^Conversion failed\. Specify a valid type, the first element of the list must be of type int, str or "
         r"DataType\.$")
SECOND = r"^Conversion failed\. Specify a valid type, the second element of the list must be of type int or None\.$"


@pytest.mark.parametrize("spec, type_name", [
    (True, "BOOL"),
    (3.9, "SHORT"),
    (4.2, "INT"),
    (np.int64(5), "LONG"),
    (np.bool_(True), "BOOL"),
    (b"16", "DOUBLE"),
    (decimal.Decimal("16.7"), "DOUBLE"),
    ([4.9], "INT"),
    ([True], "BOOL"),
    ([b"16", None], "DOUBLE"),
    (["INT", None], "INT"),
    (tv.LONG, "LONG"),
    ([tv.LONG], "LONG"),
    ("double", "DOUBLE"),
])
def test_a_type_read_as_int_reads_it(spec, type_name):
    v = tv.convert_vector([1, 0], 0, spec)
    assert str(v.type) == type_name


@pytest.mark.parametrize("spec, scale", [
    # None as the scale removes the name's: the value's own scale is taken.
    (["DECIMAL32(2)", None], 1),
    (["DECIMAL32(2)", 4], 4),
    ([37, 3], 3),
    ([37.0, True], 1),
])
def test_the_scale_of_a_list(spec, scale):
    v = tv.convert_vector([decimal.Decimal("1.5")], 0, spec)
    assert str(v.type) == f"DECIMAL32({scale})"


@pytest.mark.parametrize("spec", [99, -1, [255], [-1, 2]])
def test_a_code_of_no_type_fails_where_the_value_is_made(spec):
    with pytest.raises(tv.DataError, match=r"with data type UNKNOWN\.$"):
        tv.convert_vector([1], 0, spec)


@pytest.mark.parametrize("spec, message", [
    (2**31, VALID),
    (-2**31 - 1, VALID),
    (2**40, VALID),
    (("INT", 2), VALID),
    ((), VALID),
    ([], VALID),
    ([4, 2, 1], VALID),
    (object(), VALID),
    ("NOPE", VALID),
    ("nope[]", VALID),
    (b"x", VALID),
    (1.5e300, VALID),
    ([None], FIRST),
    ([2**31], FIRST),
    ([object()], FIRST),
    ([4, 2.0], SECOND),
    ([4, "2"], SECOND),
])
def test_a_type_that_is_none_of_them_is_refused_with_the_fixed_text(spec, message):
    with pytest.raises(tv.DataError, match=message):
        tv.convert_vector([1], 0, spec)
