"""Sets and dictionaries both ways: Python sets and dicts to engine values,
the members of Set, Dictionary and the item views, and back to Python."""
import decimal

import pytest

import _tervanecpp as tv

D = decimal.Decimal


def test_sets_from_python_infer_or_take_the_member_type():
    s = tv.Set.from_set({1, 2, 2.5})
    assert (str(s.type), s.to_set()) == ("DOUBLE", {1.0, 2.0, 2.5})
    typed = tv.Set.from_set({1, 2}, type="INT")
    assert str(typed.type) == "INT" and typed.to_set() == {1, 2}
    assert sorted(m.to_python() for m in typed) == [1, 2]
    with pytest.raises(tv.DataError, match=r"^need convert from python set\.$"):
        tv.Set.from_set([1, 2])
    assert tv.convert_set(set(), "INT").to_set() == set()


@pytest.mark.parametrize("make", [
    lambda: tv.convert_set({D("1.25"), D("2.5")}, ["DECIMAL32", 2]),
    lambda: tv.Set.from_set({D("1.25"), D("2.5")}, type=["DECIMAL64", 2]),
    lambda: tv._set(tv.Vector.from_list([D("1.25"), D("2.50"), D("1.25")], type=["DECIMAL128", 2])),
])
def test_decimal_sets_keep_their_scale(make):
    s = make()
    assert str(s.type).endswith("(2)")
    assert s.to_set() == {D("1.25"), D("2.50")}
    assert all(str(m.to_python()) in ("1.25", "2.50") for m in s)


def test_created_decimal_sets_take_the_scale():
    s = tv.create_set(["DECIMAL32", 2], 4)
    assert str(s.type) == "DECIMAL32(2)" and len(s) == 0
    assert str(tv.create_set("DECIMAL64", 4).type) == "DECIMAL64(0)"


def test_dicts_keep_order_and_wrap_any_values():
    d = tv.Dictionary.from_dict({"a": 1, "b": [1, 2]})
    assert repr(d).endswith("key_type=STRING, val_type=ANY)")
    assert [k.to_python() for k in d] == ["a", "b"]
    values = d.to_dict()
    assert list(values) == ["a", "b"]
    assert isinstance(values["a"], tv.Long) and isinstance(values["b"], tv.Vector)
    assert values["b"].to_list() == [1, 2]
    typed = tv.Dictionary.from_dict({1: 5, 2: None}, key_type="INT", val_type="INT")
    assert typed.to_dict() == {1: 5, 2: None}
    assert tv.Dictionary.from_dict({1: "x", 2.5: "y"}).to_dict() == {1.0: "x", 2.5: "y"}
    assert typed[1].to_python() == 5
    typed[3] = 7
    assert typed.to_dict()[3] == 7


@pytest.mark.parametrize(
    "data, kwargs, message",
    [
        ({}, {}, r"^Empty Dictionary creation requires a specific type\.$"),
        ([1], {}, r"^need convert from python dict\.$"),
        ({1: 1, "a": 2}, {}, None),
    ],
)
def test_dict_refusals(data, kwargs, message):
    with pytest.raises(tv.DataError, match=message):
        tv.Dictionary.from_dict(data, **kwargs)


def test_items_yield_pairs_and_iterators_are_independent():
    d = tv.Dictionary.from_dict({"a": 1, "b": 2})
    items = d.items()
    first, second = iter(items), iter(items)
    pair = next(first)
    assert type(pair) is tv.AnyVector and len(pair) == 2
    assert (pair[0].to_python(), pair[1].to_python()) == ("a", 1)
    assert pair.to_list() == ["a", 1]
    assert [(k.to_python(), v.to_python()) for k, v in items] == [("a", 1), ("b", 2)]
    assert next(second)[0].to_python() == "a"
    assert next(first)[0].to_python() == "b"
    with pytest.raises(StopIteration):
        next(first)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        tv.DictionaryItems()


def test_walks_of_a_dictionary_are_an_iterator_and_an_items_iterator():
    d = tv.Dictionary.from_dict({"a": 1, "b": 2})
    keys = iter(d)
    assert type(keys) is tv.Iterator and iter(keys) is keys
    assert [k.to_python() for k in keys] == ["a", "b"]
    with pytest.raises(StopIteration):
        next(keys)
    assert all(type(iter(view)) is tv.Iterator for view in (d.keys(), d.values()))
    # Its engine value is an engine iterator, as an Iterator over a vector holds.
    over_vector = iter(tv.Vector.from_list([1]))
    assert (str(iter(d)), repr(iter(d))) == (str(over_vector), repr(over_vector))
    assert (iter(d).type, iter(d).form) == (over_vector.type, over_vector.form)
    # The items' iterator steps with __next__ only; iter() of it is refused.
    items = iter(d.items())
    assert type(items) is tv.DictionaryItemsIterator and not hasattr(items, "__iter__")
    with pytest.raises(TypeError, match="not iterable"):
        iter(items)
    assert [items.__next__().to_list(), next(items).to_list()] == [["a", 1], ["b", 2]]
    with pytest.raises(StopIteration):
        next(items)
    with pytest.raises(TypeError):
        type(items)()


@pytest.mark.parametrize(
    "call",
    [
        lambda: tv.Set().to_set(),
        lambda: iter(tv.Set()),
        lambda: tv.Dictionary().to_dict(),
        lambda: tv.Dictionary().items(),
        lambda: iter(tv.Dictionary()),
    ],
)
def test_empty_wrappers_raise_invalid_reference(call):
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        call()


def test_engine_dictionaries_convert_to_the_requested_types(ev):
    source = ev("dict([1, 2], [3, 4])")
    same = tv.convert_dictionary(source, None, None, False)
    assert same.to_dict() == {1: 3, 2: 4}
    longer = tv.convert_dictionary(source, "LONG", None, True)
    assert repr(longer).endswith("key_type=LONG, val_type=INT)")
    with pytest.raises(tv.DataError, match=r"^Cannot convert <class 'list'> to Dictionary as it is an unsupported python type\.$"):
        tv.convert_dictionary([1], None, None, True)


def test_containers_to_python_nest():
    d = tv.Dictionary.from_dict({"x": {1, 2}}, val_type=None)
    assert isinstance(d.to_dict()["x"], tv.Set)
    assert tv.convert_scalar(1).to_python() == 1


def test_items_are_read_only_pairs_that_later_walks_hand_out_unchanged():
    d = tv.Dictionary.from_dict({"a": 1, "b": 2})
    first = next(iter(d.items()))
    with pytest.raises(tv.ProgrammingError, match="read-only"):
        first[1] = 99
    again = next(iter(d.items()))
    assert again.to_list() == ["a", 1]
    k, v = again
    assert (k.to_python(), v.to_python()) == ("a", 1)
    # A changed dictionary gives pairs of its current values.
    d["a"] = 10
    assert [pair.to_list() for pair in d.items()] == [["a", 10], ["b", 2]]
    assert [(k.to_python(), v.to_python()) for k, v in d.items()] == [("a", 10), ("b", 2)]
