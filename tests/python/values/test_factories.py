"""The module's convert_* and create_* functions and fast_convert."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def shape(matrix):
    return matrix.to_numpy().shape


@pytest.mark.parametrize(
    "call, check",
    [
        (lambda: tv.convert_vector([[1], [2, 3]], 2, "INT"), lambda r: str(r.type) == "INT[]"),
        (lambda: tv.convert_vector([[1], [2, 3]], 2), lambda r: str(r.type) == "LONG[]"),
        (lambda: tv.convert_vector([1, [2]], 0, "ANY"), lambda r: isinstance(r, tv.AnyVector)),
        (lambda: tv.convert_vector(data=[1, 2], option=0, type="SHORT"), lambda r: str(r.type) == "SHORT"),
        (lambda: tv.convert_matrix([[1, 2, 3], [4, 5, 6]], None), lambda r: shape(r) == (3, 2)),
        (lambda: tv.convert_matrix([1, 2, 3], None), lambda r: shape(r) == (3, 1)),
        # A typed flat sequence is one row of as many columns as elements.
        (lambda: tv.convert_matrix([1, 2, 3], "DOUBLE"),
         lambda r: shape(r) == (1, 3) and r.to_numpy().tolist() == [[1.0, 2.0, 3.0]]),
        (lambda: tv.convert_matrix((1, 2), "INT"), lambda r: r.to_list() == [[1, 2]] and str(r.type) == "INT"),
        (lambda: tv.convert_matrix(np.array([1, 2, 3]), None), lambda r: shape(r) == (3, 1)),
        (lambda: tv.convert_matrix(np.array([[1, 2], [3, 4]]), "DOUBLE"), lambda r: str(r.type) == "DOUBLE"),
        (lambda: tv.convert_set({1, 2}, "INT"), lambda r: str(r.type) == "INT" and r.to_set() == {1, 2}),
        (lambda: tv.convert_set(set(), "STRING"), lambda r: r.to_set() == set()),
        (lambda: tv.create_vector("INT", 3, 10, 7), lambda r: r.to_list() == [7, 7, 7]),
        (lambda: tv.create_vector("INT", 3, 10, None), lambda r: r.to_list() == [None, None, None]),
        (lambda: tv.create_any_vector(2, 2, [1, 2]), lambda r: [x.to_list() for x in r.to_list()] == [[1, 2]] * 2),
        (lambda: tv.create_any_vector(-1, 0, 1), lambda r: len(r) == 0),
        (lambda: tv.create_array_vector([1, 3], [1, 2, 3], "INT"), lambda r: r.to_list() == [[1], [2, 3]]),
        (lambda: tv.create_pair(tv.convert_scalar(1), tv.convert_scalar(2)), lambda r: r.to_list() == [1, 2]),
        (lambda: tv.create_matrix("INT", 2, 3, 0, None), lambda r: r.to_list() == [[None] * 3] * 2),
        (lambda: tv.create_matrix("INT", 2, 3, 0, 5), lambda r: r.to_list() == [[5] * 3] * 2),
        (lambda: tv.create_set("INT", 4), lambda r: r.to_set() == set() and str(r.type) == "INT"),
        (lambda: tv.create_dictionary_with_key_and_val([1, 2], ["a", "b"], "INT", None, True),
         lambda r: r.to_dict() == {1: "a", 2: "b"}),
        (lambda: tv.create_dictionary("INT", "STRING", None), lambda r: r.to_dict() == {}),
        (lambda: tv.create_dictionary("INT", "STRING", np.bool_(True)), lambda r: r.to_dict() == {}),
        (lambda: tv.create_table({"a": "INT", "b": "STRING"}, 2, 10),
         lambda r: list(r.types) == ["a", "b"] and r.to_pandas()["a"].isna().tolist() == [True, True]),
        (lambda: tv.create_table({"a": "INT[]"}, 0, 10), lambda r: str(r.types["a"]) == "INT[]"),
    ],
)
def test_factory_results(call, check):
    assert check(call())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: tv.create_vector("INT", 3.0, 10, None), TypeError, None),
        (lambda: tv.create_vector("INT", 2**31, 10, None), TypeError, None),
        (lambda: tv.create_vector(type="INT", size=3, capacity=10, fill=None), TypeError, None),
        (lambda: tv.create_table({"a": "INT"}, -1, 0), TypeError, None),
        (lambda: tv.create_table([("a", "INT")], 1, 0), TypeError, None),
        (lambda: tv.create_dictionary("INT", "STRING", "x"), TypeError, None),
        (lambda: tv.create_pair(1, 2), RuntimeError, r"^Unable to cast Python instance"),
        (lambda: tv.convert_matrix([], None), tv.DataError, r"^Cannot create a Matrix with 0 rows or 0 columns\.$"),
        (lambda: tv.convert_matrix([1], "INT[]"), tv.DataError, r"^Cannot create a Matrix with INT\[\] type\.$"),
        (lambda: tv.convert_matrix({1}, None), tv.DataError,
         r"^Cannot convert <class 'set'> to Matrix as it is an unsupported python type\.$"),
        (lambda: tv.convert_set({1}, "ANY"), tv.DataError, r"^Set keyType can't be ANY\.$"),
        (lambda: tv.convert_set(set(), None), tv.DataError, r"^Set keyType can't be ANY\.$"),
        (lambda: tv.convert_set([1], None), tv.DataError, r"^only support create Set from set\.$"),
        (lambda: tv.create_table({"a": "INT[]"}, 2, 10), tv.DataError,
         r"^When a table contains an ArrayVector column, the initial size must be 0\.$"),
        # Sizes are 64-bit: 2**32 + 1 is not 1, and 2**31 is no negative capacity.
        (lambda: tv.create_table({"a": "INT"}, 2**32 + 1, 0), tv.DataError, r"2147483647"),
        (lambda: tv.create_table({"a": "INT"}, 0, 2**31), tv.DataError, r"2147483647"),
        (lambda: tv.fast_convert(1), RuntimeError, r"^Unable to cast Python instance"),
        (lambda: tv.fast_convert(tv.create_table({"a": "INT"}, 1, 1)), RuntimeError, r"^only support long\.$"),
        (lambda: tv.fast_convert(tv.Table()), tv.InterfaceError, r"^Invalid Reference of Object\.$"),
    ],
)
def test_factory_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_ordered_flags():
    from_dict = tv.Dictionary.from_dict({2: "b", 1: "a"})
    assert [k.to_python() for k in from_dict] == [2, 1]
    ordered = tv.convert_dictionary({2: "b", 1: "a"}, None, None, True)
    assert [k.to_python() for k in ordered] == [2, 1]
    unordered = tv.convert_dictionary({2: "b", 1: "a"}, None, None, False)
    assert unordered.to_dict() == {1: "a", 2: "b"}


def test_signatures():
    assert tv.convert_scalar.__doc__.startswith("convert_scalar(data: object, type: object = None) -> object")
    assert tv.convert_vector.__doc__.startswith("convert_vector(data: object, option: ")
    assert tv.convert_matrix.__doc__.startswith("convert_matrix(arg0: object, arg1: object) -> object")
    assert tv.convert_table.__doc__.startswith("convert_table(arg0: object, arg1: dict) -> object")
    assert tv.create_table.__doc__.startswith("create_table(arg0: dict, arg1: ")
    names = [n for n in vars(tv) if n.startswith(("convert_", "create_")) and n != "create_partial"]
    assert names[:15] == [
        "convert_scalar", "convert_vector", "convert_matrix", "convert_set", "convert_dictionary", "convert_table",
        "create_vector", "create_any_vector", "create_array_vector", "create_pair", "create_matrix", "create_set",
        "create_dictionary_with_key_and_val", "create_dictionary", "create_table",
    ]  # fmt: skip


def test_fast_convert_views_the_columns_read_only():
    t = tv.convert_table({"a": np.arange(5, dtype="int64"), "b": np.arange(5, dtype="int64") * 2}, {})
    first, second = tv.fast_convert(t), tv.fast_convert(t)
    assert first["b"].tolist() == [0, 2, 4, 6, 8]
    for name in ("a", "b"):
        a, b = first[name].to_numpy(), second[name].to_numpy()
        assert np.shares_memory(a, b)
        assert not a.flags.writeable
        with pytest.raises(ValueError):
            a[0] = 1
    empty = tv.fast_convert(tv.create_table({}, 0, 0))
    assert isinstance(empty, pd.DataFrame) and empty.shape == (0, 0)
    assert tv.fast_convert(tv.create_table({"a": "LONG"}, 0, 0))["a"].tolist() == []


def test_fast_convert_arrays_outlive_the_table():
    t = tv.convert_table({"a": np.arange(3, dtype="int64")}, {})
    frame = tv.fast_convert(t)
    del t
    assert frame["a"].tolist() == [0, 1, 2]
