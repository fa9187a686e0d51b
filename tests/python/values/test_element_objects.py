"""The element objects the module makes from engine values (the steps of
`for x in v`, a dictionary's keys, values and items) are wrappers like any
other: of the class of their type, each its own value, alive as long as
Python holds them, and gone without a trace once it lets them go."""
import gc
import sys
import weakref

import numpy as np
import pytest

import _tervanecpp as tv

VECTORS = [
    ([True, False, None], "BOOL", tv.Bool),
    ([1, -2, None], "CHAR", tv.Char),
    ([1, -2, None], "SHORT", tv.Short),
    ([1, -2, None], "INT", tv.Int),
    ([1, -2**40, None], "LONG", tv.Long),
    ([1.5, -2.0, None], "FLOAT", tv.Float),
    ([1.5, -2.25, None], "DOUBLE", tv.Double),
    (["a", "\u00e9t\u00e9", None], "STRING", tv.String),
    ([np.datetime64("2024-01-02", "D"), None], "DATE", tv.Date),
    ([np.datetime64("2024-01-02T09:30:00.250", "ms"), None], "TIMESTAMP", tv.Timestamp),
]


@pytest.mark.parametrize("data,type_name,cls", VECTORS, ids=[v[1] for v in VECTORS])
def test_vector_steps_are_wrappers_of_the_elements_type_equal_to_indexing(data, type_name, cls):
    v = tv.Vector.from_list(data, type=type_name)
    steps = list(v)
    assert [type(x) for x in steps] == [cls] * len(data)
    assert [x.is_null() for x in steps] == [e is None for e in data]
    by_index = [v[i] for i in range(len(data))]
    assert [x.to_python() for x in steps if not x.is_null()] == [x.to_python() for x in by_index if not x.is_null()]
    assert [repr(x) for x in steps] == [repr(x) for x in by_index]


def test_a_step_is_its_own_value_and_outlives_its_vector():
    v = tv.Vector.from_numpy(np.array([1.5, 2.5, 3.5]))
    first, second, third = v
    v[0] = 9.0
    assert first.to_python() == 1.5 and v[0].to_python() == 9.0
    ref = weakref.ref(v)
    del v
    gc.collect()
    assert ref() is None and (second.to_python(), third.to_python()) == (2.5, 3.5)
    # Put into another engine value, it stays there after Python lets it go.
    kept = tv.AnyVector.from_list([first, "x"])
    del first
    gc.collect()
    assert kept[0].to_python() == 1.5


def test_steps_of_an_any_vector_and_dictionary_values_keep_their_classes():
    inner = tv.Dictionary.from_dict({"x": 1})
    v = tv.AnyVector.from_list([inner, tv.Vector.from_list([1, 2], type="INT"), 2.5, "s", None])
    assert [type(x) for x in v] == [tv.Dictionary, tv.Vector, tv.Double, tv.String, tv.Void]
    d = tv.Dictionary.from_dict({"a": inner, "b": 1.5})
    assert [type(x) for x in d.values()] == [tv.Dictionary, tv.Double]
    assert [type(p) for p in d.items()] == [tv.AnyVector, tv.AnyVector]


def test_element_objects_take_weak_references_and_end_with_their_holders():
    v = tv.Vector.from_list([1.5, 2.5], type="DOUBLE")
    x = next(iter(v))
    ended = []
    ref = weakref.ref(x, lambda r: ended.append(True))
    assert ref() is x
    del x
    assert ended == [True] and ref() is None
    d = tv.Dictionary.from_dict({"a": 1.5})
    value = next(iter(d.values()))
    ref = weakref.ref(value)
    del d
    gc.collect()
    assert ref() is value  # held by Python: the dictionary's end leaves it
    del value
    assert ref() is None


def test_an_error_raised_while_a_step_is_dropped_stays_the_error():
    v = tv.Vector.from_list([1.5, 2.5], type="DOUBLE")

    def stop_at_first():
        for x in v:
            raise KeyError("first")  # x is let go while the error unwinds

    with pytest.raises(KeyError, match="first"):
        stop_at_first()


def test_subclass_objects_and_objects_made_by_constructors_end_as_before():
    class MyDouble(tv.Double):
        pass

    objects = [MyDouble(1.5), tv.Double(2.5), tv.String("s"), tv.Dictionary.from_dict({"a": 1})]
    refs = [weakref.ref(o) for o in objects]
    objects[0].note = "attribute of a subclass object"
    assert [o.to_python() if isinstance(o, tv.Scalar) else len(o) for o in objects] == [1.5, 2.5, "s", 1]
    del objects
    gc.collect()
    assert [r() for r in refs] == [None] * 4


def test_making_and_dropping_element_objects_leaves_no_python_memory_behind():
    v = tv.Vector.from_numpy(np.arange(10_000, dtype=np.float64))
    d = tv.Dictionary.from_dict({"k%d" % i: float(i) for i in range(1_000)})

    def churn():
        for _ in range(5):
            for x in v:
                pass
            fresh = d.__copy__()
            for k, value in fresh.items():
                pass
            del fresh

    churn()
    gc.collect()
    before = sys.getallocatedblocks()
    churn()
    gc.collect()
    assert sys.getallocatedblocks() - before < 100


def test_a_dropped_element_object_lets_its_engine_value_go():
    # The value read from `inner` is kept with the engine dictionary: it ends
    # only when the engine dictionary does, which needs every wrapper of it,
    # those made by the steps below too, to have let it go.
    inner = tv.Dictionary.from_dict({"x": 1.5})
    ref = weakref.ref(inner["x"])
    outer = tv.AnyVector.from_list([inner, 1])
    holder = tv.Dictionary.from_dict({"a": inner})
    del inner
    for _ in range(3):
        for element in outer:
            pass
        for key, value in holder.items():
            pass
    del element, key, value
    gc.collect()
    assert ref() is not None
    del outer, holder
    gc.collect()
    assert ref() is None


def test_calling_init_again_on_an_element_object_leaves_it_as_it_is():
    # As on an object its class's constructor made: the second __init__ is ignored.
    x = next(iter(tv.Vector.from_list([1.5], type="DOUBLE")))
    d = next(iter(tv.Dictionary.from_dict({"a": tv.Dictionary.from_dict({"b": 1})}).values()))
    for obj, cls, args in ((x, tv.Double, (7.0,)), (tv.Double(1.5), tv.Double, (7.0,)), (d, tv.Dictionary, ())):
        assert cls.__init__(obj, *args) is None
    assert x.to_python() == 1.5 and d.to_dict() == {"b": 1}
    del x, d
    gc.collect()
