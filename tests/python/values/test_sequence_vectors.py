"""Lists, tuples and numpy object arrays into engine vectors: inference and
the decision by creation kind, typed builds, object arrays by requested
type, and the fast paths for exact Python values."""
import decimal

import numpy as np
import pytest

import _tervanecpp as tv

D = decimal.Decimal
# Kind AnyVector is what the conversion entry uses (an engine function argument).
FACTORIES = {0: tv.Vector.from_list, 1: tv._eval, 2: tv.ArrayVector.from_list}
TUPLE_FACTORIES = {0: tv.Vector.from_tuple, 1: tv._eval, 2: tv.ArrayVector.from_tuple}

# data -> result by kind (Vector, AnyVector, ArrayVector): (class, type, text)
# or the error text.
KIND_CASES = [
    ([], [("Vector", "VOID", "[]")] * 3),
    ([None, None], [("Vector", "VOID", "[,]")] * 3),
    ([None, float("nan")], [("Vector", "DOUBLE", "[,]")] * 3),
    ([1, "a"], ["Cannot create a Vector with mixing incompatible types.", ("AnyVector", "ANY", "[1,a]"),
                "Cannot create an ArrayVector with mixing incompatible types."]),
    ([1, [2, 3]], ["Cannot convert the specified object to a 1D Vector as it contains array-like elements.",
                   ("AnyVector", "ANY", "[1,[2,3]]"), "The value 1 (at index 0) must be of unknown type."]),
    ([[1, 2], [3]], ["Cannot convert the specified object to a 1D Vector as it contains array-like elements.",
                     ("AnyVector", "ANY", "[[1,2],[3]]"), ("ArrayVector", "LONG[]", "[[1,2],[3]]")]),
    ([1, 2.5], [("Vector", "DOUBLE", "[1,2.5]")] * 3),
    ([True, None, False], [("Vector", "BOOL", "[true,,false]")] * 3),
]


@pytest.mark.parametrize("data, results", KIND_CASES)
@pytest.mark.parametrize("kind", [0, 1, 2])
def test_inference_by_kind(data, results, kind):
    expected = results[kind]
    if isinstance(expected, str):
        with pytest.raises(tv.DataError) as info:
            FACTORIES[kind](data)
        assert str(info.value) == expected
        return
    v = FACTORIES[kind](data)
    cls, type_name, text = expected
    assert type(v).__name__ == cls and str(v.type) == type_name and str(v) == text
    assert str(TUPLE_FACTORIES[kind](tuple(data))) == text


def test_typed_builds():
    assert str(tv.Vector.from_list([None, D("1.25"), D("3")], type="DECIMAL64").type) == "DECIMAL64(2)"
    assert tv.Vector.from_list([None, D("1.25"), D("3")], type="DECIMAL64").to_list() == [None, D("1.25"), D("3.00")]
    nulls = tv.Vector.from_list([None, D("nan")], type="DECIMAL64")
    assert nulls.to_list() == [None, None]
    with pytest.raises(tv.DataError, match=r"^The value x \(at index 1\) must be of DECIMAL32 type\.$"):
        tv.Vector.from_list([None, "x"], type="DECIMAL32")
    assert tv.Vector.from_list(list(range(65536)), type="INT").to_numpy().tolist() == list(range(65536))
    assert tv.Vector.from_tuple((1, None), type="SHORT").to_list() == [1, None]


def test_object_arrays_by_requested_type():
    bools = tv.Vector.from_numpy(np.array([True, 5, -128, None], dtype=object), type="BOOL")
    assert bools.to_list() == [True, True, None, None]
    numpy_values = np.array([np.True_, np.False_, np.int8(3), None], dtype=object)
    assert tv.Vector.from_numpy(numpy_values, type="BOOL").to_list() == [True, False, True, None]
    assert tv.Vector.from_numpy(numpy_values, type="INT").to_list() == [1, 0, 3, None]
    ints = tv.Vector.from_numpy(np.arange(65536).astype(object), type="INT")
    assert ints.to_numpy().tolist() == list(range(65536))
    with pytest.raises(tv.DataError, match=r"^The value 1\.5 \(at index 0\) must be of INT type\.$"):
        tv.Vector.from_numpy(np.array([1.5], dtype=object), type="INT")
    with pytest.raises(tv.DataError, match=r"^Cannot convert to data type DURATION\.$"):
        tv.Vector.from_numpy(np.array([1], dtype=object), type="DURATION")
    assert tv.Vector.from_numpy(np.array([1, 2], dtype=object), type="STRING").to_list() == ["1", "2"]
    texts = ["t%d" % i for i in range(2500)]
    assert tv.Vector.from_numpy(np.array(texts, dtype=object), type="SYMBOL").to_list() == texts
    decimals = tv.Vector.from_numpy(np.array([None, float("nan"), D("1.25"), "1.5"], dtype=object),
                                    type=["DECIMAL32", 2])
    assert decimals.to_list() == [None, None, D("1.25"), D("1.50")]
    discovered = tv.Vector.from_numpy(np.array([None, None, None, D("1.5"), None], dtype=object), type="DECIMAL32")
    assert str(discovered.type) == "DECIMAL32(1)" and discovered.to_list() == [None, None, None, D("1.5"), None]
    with pytest.raises(tv.DataError, match=r"^The value x \(at index 4\) must be of DECIMAL32 type\.$"):
        tv.Vector.from_numpy(np.array([None, None, None, D("1.5"), "x"], dtype=object), type="DECIMAL32")
    big = tv.Vector.from_numpy(np.array([D("1.5")] * 100000, dtype=object), type=["DECIMAL64", 1])
    assert len(big) == 100000 and big.to_list()[-1] == D("1.5")


def test_literal_batches():
    uuid = "5d212a78-cc48-e3b1-4235-b4d91473ee87"
    with pytest.raises(tv.DataError, match=r"^The value bad \(at index 1499\) must be of UUID type\.$"):
        tv.Vector.from_numpy(np.array([uuid] * 1499 + ["bad", uuid], dtype=object), type="UUID")
    assert tv.Vector.from_numpy(np.array([uuid, "", None], dtype=object), type="UUID").to_list()[0] == uuid
    # A lone surrogate cannot be encoded: a null text, and the conversion goes on.
    v = tv.Vector.from_numpy(np.array(["a", "\ud800", "b"], dtype=object), type="STRING")
    assert v.to_list() == ["a", "", "b"] and v[1].is_null()


class F(float):
    pass


class I(int):
    pass


class S(str):
    pass


EQUIVALENT = [
    ([1.5, None, float("inf"), -2.0], "DOUBLE", F, np.float64),
    ([1.5, None, float("nan"), 3e38], "FLOAT", F, np.float64),
    ([1, None, 2 ** 40, -5], "LONG", I, np.int64),
    ([1, None, -32768, 32767], "SHORT", I, np.int64),
    ([1, None, 7], "DOUBLE", I, np.int64),
    (["a", None, "", "bc"], "STRING", S, np.str_),
    (["a", None, "bc", "a"], "SYMBOL", S, np.str_),
]


@pytest.mark.parametrize("values, type_name, subclass, numpy_type", EQUIVALENT)
def test_fast_paths_give_what_the_scalar_rule_gives(values, type_name, subclass, numpy_type):
    exact = tv.Vector.from_list(values, type=type_name)
    wrapped = [None if x is None else subclass(x) for x in values]
    assert str(tv.Vector.from_list(wrapped, type=type_name)) == str(exact)
    as_numpy = [None if x is None else numpy_type(x) for x in values]
    assert str(tv.Vector.from_list(as_numpy, type=type_name)) == str(exact)
    engine = [None if x is None else tv.convert_scalar(x, type=type_name) for x in values]
    assert str(tv.Vector.from_list(engine, type=type_name)) == str(exact)


@pytest.mark.parametrize("values, type_name", [
    ([1, 2 ** 40], "INT"), ([1, -129], "CHAR"), ([1, 1.5], "INT"), ([True, 2.5], "DOUBLE"),
    ([1.5, 1e300], "FLOAT"), ([1, True], "LONG"),
])
def test_fast_paths_report_what_the_scalar_rule_reports(values, type_name):
    with pytest.raises(Exception) as exact:
        tv.Vector.from_list(values, type=type_name)
    subclassed = [F(x) if type(x) is float else I(x) if type(x) is int else x for x in values]
    with pytest.raises(type(exact.value)) as other:
        tv.Vector.from_list(subclassed, type=type_name)
    assert str(other.value) == str(exact.value)
