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


def self_list():
    values = [1, 2]
    values.append(values)
    return values


def self_dict():
    values = {"a": 1}
    values["b"] = values
    return values


def list_through_tuple():
    values = [1]
    values.append((2, values))
    return values


def self_object_array():
    values = np.empty(2, dtype=object)
    values[0], values[1] = 1, values
    return values


def self_series():
    values = pd.Series([1, None], dtype=object)
    values[1] = values
    return values


def nested(depth, wrap):
    value = 1
    for _ in range(depth):
        value = wrap(value)
    return value


# Every way a value reaches the engine: engine function arguments, the
# conversion and creation functions, operators (which answer a value they
# cannot convert with NotImplemented, so Python raises TypeError).
ENTRIES = {
    "function": (lambda v: tv._size(v), tv.DataError),
    "convert_vector": (lambda v: tv.convert_vector([0, v], 0, "ANY"), tv.DataError),
    "convert_dictionary": (lambda v: tv.convert_dictionary({1: v}, None, None, True), tv.DataError),
    "create_any_vector": (lambda v: tv.create_any_vector(1, 0, v), tv.DataError),
    "operator": (lambda v: tv.Int(5) + v, TypeError),
}

HOSTILE = {
    "self list": (self_list, CYCLE),
    "self dict": (self_dict, CYCLE),
    "list through tuple": (list_through_tuple, CYCLE),
    "self object array": (self_object_array, CYCLE),
    "self series": (self_series, CYCLE),
    "deep list": (lambda: nested(30000, lambda v: [v]), TOO_DEEP),
    "deep tuple": (lambda: nested(30000, lambda v: (v,)), TOO_DEEP),
    "deep dict": (lambda: nested(30000, lambda v: {"k": v}), TOO_DEEP),
    "deep mixed": (lambda: nested(30000, lambda v: [{"k": (v,)}]), TOO_DEEP),
}


# An operator refused by the engine value falls back to the other operand's:
# numpy and pandas then recurse through such arrays themselves.
OWN_OPERATORS = {"self object array", "self series"}


@pytest.mark.parametrize("entry, value", [(e, v) for v in HOSTILE for e in ENTRIES
                                          if not (e == "operator" and v in OWN_OPERATORS)])
def test_cycles_and_deep_nesting_are_refused(entry, value):
    make, message = HOSTILE[value]
    call, error = ENTRIES[entry]
    with pytest.raises(error, match=message if error is tv.DataError else None):
        call(make())
    # The process and the session carry on.
    assert tv._size([1, [2, 3]]).to_python() == 2
    assert str(tv.convert_vector([[1, 2], [3]], 0, "ANY")) == "[[1,2],[3]]"


def test_deep_values_on_another_thread():
    outcome = []

    def convert():
        try:
            tv._size(nested(30000, lambda v: [v]))
        except tv.DataError as error:
            outcome.append(str(error))

    worker = threading.Thread(target=convert)
    worker.start()
    worker.join()
    assert len(outcome) == 1 and "nested too deeply" in outcome[0]


def test_shared_and_moderately_deep_values_still_convert():
    # The same container twice is no cycle.
    shared = [1, 2]
    inner = [shared, shared]
    assert str(tv.convert_vector([inner, inner], 0, "ANY")) == "[[[1,2],[1,2]],[[1,2],[1,2]]]"
    shared_dict = {"a": 1}
    made = tv.convert_dictionary({1: shared_dict, 2: [shared_dict]}, None, None, True).to_dict()
    assert str(made[1]) == str(made[2][0])
    deep = nested(200, lambda v: [v])
    assert tv._size(deep).to_python() == 1
    value = tv.convert_vector(deep, 0, "ANY")
    for _ in range(199):
        assert type(value).__name__ == "AnyVector" and len(value) == 1
        value = value.to_list()[0]
    assert value.to_list() == [1]
    # Failures deep inside leave the nesting count where it was.
    for _ in range(300):
        with pytest.raises(tv.DataError, match=CYCLE):
            tv._size([[self_list()]])
    assert tv._size(nested(200, lambda v: [v])).to_python() == 1


# ---- counts the engine cannot hold ----------------------------------------------------

@pytest.mark.parametrize("count", [2**31, 2**32 + 2])
@pytest.mark.parametrize("type_name", [None, "INT", "STRING", "ANY"])
def test_object_arrays_past_the_largest_vector(count, type_name):
    # A broadcast array: 2**31 slots without the memory behind them.
    nones = np.broadcast_to(np.array([None], dtype=object), (count,))
    with pytest.raises(tv.DataError, match=r"^A vector cannot hold more than 2147483647 elements\.$"):
        tv.convert_vector(nones, 0, type_name)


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


# ---- elements that change the array being converted --------------------------------------

class Resizing:
    """An element that, when converted, tries to empty the array it is in."""

    def __init__(self, text, number):
        self.array, self.text, self.number = None, text, number

    def shrink(self):
        try:
            self.array.resize(0, refcheck=False)
        except ValueError:
            pass

    def __str__(self):
        self.shrink()
        return self.text

    def __index__(self):
        self.shrink()
        return self.number


def resizing_array(size):
    array = np.empty(size, dtype=object)
    first = Resizing("7", 7)
    array[0] = first
    for i in range(1, size):
        array[i] = str(i) if i % 2 else i
    first.array = array
    return array


@pytest.mark.parametrize("type_name, expected", [
    ("STRING", lambda n: ["7"] + [str(i) for i in range(1, n)]),
    ("SYMBOL", lambda n: ["7"] + [str(i) for i in range(1, n)]),
    ("BLOB", lambda n: [b"7"] + [str(i).encode() for i in range(1, n)]),
])
def test_elements_that_resize_the_array(type_name, expected):
    size = 50000  # a buffer past the allocator's mapping threshold: freed memory is unmapped
    array = resizing_array(size)
    # The values converted are those of the array at the call.
    assert tv.convert_vector(array, 0, type_name).to_list() == expected(size)
    assert len(array) == size
    # Once the conversion is over the array may be resized again.
    array[0].shrink()
    assert len(array) == 0


def test_index_elements_that_resize_the_array():
    array = np.empty(50000, dtype=object)
    first = Resizing("7", 7)
    array[0] = first
    array[1:] = list(range(1, 50000))
    first.array = array
    assert tv.convert_vector(array, 0, "INT").to_list() == [7] + list(range(1, 50000))


# ---- keys and values ---------------------------------------------------------------------

@pytest.mark.parametrize("keys, values", [([1, 2, 3], [1]), ([1], [1, 2, 3]), ([], [1])])
def test_dictionary_keys_and_values_of_different_lengths(keys, values):
    with pytest.raises(tv.DataError, match=rf"^Cannot create a Dictionary from {len(keys)} keys and "
                                           rf"{len(values)} values: the keys and the values must be of the same "
                                           r"length\.$"):
        tv.create_dictionary_with_key_and_val(keys, values, "INT", "INT", True)


def test_dictionary_keys_and_values_of_equal_lengths():
    made = tv.create_dictionary_with_key_and_val([1, 2, 3], [4, 5, 6], "INT", "INT", True)
    assert made.to_dict() == {1: 4, 2: 5, 3: 6}
