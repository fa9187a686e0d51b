"""Python values that fight the conversion: containers that hold themselves
or nest without end, counts past the engine's largest vector, type names the
engine does not know, elements that change the array being converted, and
keys and values of different lengths."""
import threading

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

CYCLE = r"^The value contains itself and cannot be converted\.$"
TOO_DEEP = r"^The value is nested too deeply to convert \(more than 256 levels\)\.$"
INVALID_TYPE = r"^Conversion failed\. Specify a valid type\.$"


# ---- type names -------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: tv.create_vector("INTT", 3, 0, None),
    lambda: tv.create_vector("INTT[]", 3, 0, None),
    lambda: tv.convert_vector([1.5], 0, "DOUBEL"),
    lambda: tv.convert_scalar(1, "LONGG"),
    lambda: tv.convert_scalar(1, ["INTT", 2]),
    lambda: tv.convert_scalar(1, ""),
    lambda: tv.Vector.from_list([1], type="nope"),
    lambda: tv.convert_table({"x": [1.0]}, {"x": "DOUBEL"}),
    lambda: tv.Table.from_pandas(pd.DataFrame({"x": [1.0]}), types={"x": "DOUBEL"}),
    lambda: tv.create_table({"x": "DOUBEL"}, 0, 0),
    lambda: tv.create_dictionary("STRNG", "INT", True),
], ids=["create_vector", "array name", "convert_vector", "convert_scalar", "list spec", "empty name", "from_list",
        "convert_table", "from_pandas", "create_table", "create_dictionary"])
def test_unknown_type_names_are_refused(call):
    with pytest.raises(tv.DataError, match=INVALID_TYPE):
        call()


def test_void_is_still_a_type_name():
    assert str(tv.create_vector("VOID", 2, 0, None).type) == "VOID"
    assert str(tv.create_vector("void", 2, 0, None).type) == "VOID"
    assert str(tv.convert_vector([1.5], 0, "double").type) == "DOUBLE"
