"""Vector, AnyVector, ArrayVector, Matrix and Pair: factories, item access,
iteration, conversions to lists, and wrappers without a value."""
import numpy as np
import pytest

import _tervanecpp as tv


def test_factories_check_their_input():
    cases = [
        (tv.Vector.from_list, (1, 2), "need convert from python list."),
        (tv.Vector.from_tuple, [1, 2], "need convert from python tuple."),
        (tv.Vector.from_numpy, [1, 2], "need convert from numpy ndarray."),
        (tv.ArrayVector.from_list, (1,), "need convert from python list."),
        (tv.AnyVector.from_numpy, [1], "need convert from numpy ndarray."),
        (tv.Matrix.from_numpy, [[1]], "need convert from numpy ndarray."),
    ]
    for factory, data, message in cases:
        with pytest.raises(tv.DataError) as info:
            factory(data)
        assert str(info.value) == message
    with pytest.raises(tv.DataError, match=r"^need convert from python list\.$"):
        tv.Vector.from_list(tv.Vector.from_list([1]))  # an engine vector is no list
    with pytest.raises(TypeError):
        tv.Vector.from_list([1], "INT")  # type is keyword-only
    with pytest.raises(TypeError):
        tv.AnyVector.from_list([1], type="INT")  # AnyVector takes no type
    assert str(tv.Vector.from_list([1], type="INT").type) == "INT"


@pytest.mark.parametrize(
    "factory,data,message",
    [
        (tv.Vector.from_list, (1,), "need convert from python list."),
        (tv.Vector.from_tuple, [1], "need convert from python tuple."),
        (tv.Vector.from_numpy, [1], "need convert from numpy ndarray."),
        (tv.ArrayVector.from_list, (1,), "need convert from python list."),
        (tv.ArrayVector.from_tuple, [1], "need convert from python tuple."),
        (tv.ArrayVector.from_numpy, [1], "need convert from numpy ndarray."),
        (tv.Matrix.from_numpy, [[1]], "need convert from numpy ndarray."),
    ],
)
def test_wrong_data_is_named_before_a_bad_type(factory, data, message):
    for bad_type in ([], "NOSUCHTYPE"):
        with pytest.raises(tv.DataError) as info:
            factory(data, type=bad_type)
        assert str(info.value) == message


def test_the_class_follows_the_result():
    assert type(tv.Vector.from_list([[1], [2]], type="INT[]")) is tv.ArrayVector
    assert type(tv.ArrayVector.from_list([1, 2])) is tv.Vector
    any_vector = tv.AnyVector.from_list([1, "a", [2]])
    assert type(any_vector) is tv.AnyVector and repr(any_vector) == "AnyVector([1,a,[2]])"
    elements = any_vector.to_list()
    assert [type(e) for e in elements] == [tv.Long, tv.String, tv.Vector]
    assert any_vector.to_numpy().dtype == object and type(any_vector.to_numpy()[0]) is tv.Long


def test_item_access():
    v = tv.Vector.from_list([1, 2, 3, 4, 5])
    assert type(v[1]) is tv.Long and v[1].to_python() == 2
    assert v[0:4].to_list() == [1, 2, 3, 4]
    assert v[0:4:2].to_list() == v[0:4].to_list()  # the step is ignored
    assert v[:].to_list() == [1, 2, 3, 4, 5] and v[2:].to_list() == [3, 4, 5]
    with pytest.raises(tv.ProgrammingError, match=r"^Invalid Index for method __getitem__\. .+"):
        v[10]
    v[v > 3] = 0
    v[0] = 9
    assert v.to_list() == [9, 2, 3, 0, 0]
    with pytest.raises(tv.ProgrammingError, match=r"^Invalid Index for method __setitem__\. .+"):
        v[10] = 1
    shared = tv._eval(v)
    shared[1] = 7
    assert v.to_list()[1] == 7  # wrappers share the engine value

    m = tv.Matrix.from_numpy(np.arange(6).reshape(2, 3))
    assert m[1, 2].to_python() == 5 and m[0:2, 1].to_list() == [1, 4]
    mask = tv.Vector.from_list([False, False, False, True, True, True])  # cells column after column
    m[mask] = -1
    assert m.to_list() == [[0, 1, -1], [3, -1, -1]] and str(m.form) == "MATRIX" and type(m) is tv.Matrix
    with pytest.raises(tv.ProgrammingError, match=r"^Invalid Index for method __setitem__\. "):
        m[mask] = "x"
    assert str(m.form) == "MATRIX" and m.to_numpy().shape == (2, 3)


def test_matrix_masks_of_the_same_shape_read_and_assign_cells():
    m = tv.Matrix.from_numpy(np.arange(6).reshape(2, 3))
    # The cells where the mask is true, column after column.
    assert m[m > 2].to_list() == [3, 4, 5]
    m[m > 2] = 0
    assert m.to_list() == [[0, 1, 2], [0, 0, 0]] and type(m) is tv.Matrix and str(m.form) == "MATRIX"
    m[m == 1] = tv.Vector.from_list([7])
    assert m.to_numpy().tolist() == [[0, 7, 2], [0, 0, 0]]
    other = tv.Matrix.from_numpy(np.ones((3, 3), dtype=bool))
    with pytest.raises(tv.ProgrammingError, match=r"^Invalid Index for method __getitem__\. .*BOOL mask"):
        m[other]
    with pytest.raises(tv.ProgrammingError, match=r"^Invalid Index for method __setitem__\. "):
        m[other] = 1
    assert m.to_numpy().tolist() == [[0, 7, 2], [0, 0, 0]] and str(m.form) == "MATRIX"


def test_long_vectors_print_a_preview():
    whole = tv.Vector.from_numpy(np.arange(1_000_000))
    assert str(whole).endswith(",999998,999999]") and "..." not in str(whole)
    longer = tv.Vector.from_numpy(np.arange(1_000_001))
    assert str(longer) == ("[0,1,2,3,4,5,6,7,8,9,...,999991,999992,999993,999994,999995,"
                           "999996,999997,999998,999999,1000000]")
    assert repr(longer) == "Vector(" + str(longer) + ", type=LONG)"


def test_iteration(ev):
    v = tv.Vector.from_list([1, 2, 3], type="INT")
    it = iter(v)
    assert iter(it) is it
    assert [type(e) for e in it] == [tv.Int] * 3
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(iter(tv.Vector.from_list([], type="INT")))
    rows = list(tv.ArrayVector.from_list([[1], [2, 3]]))
    assert [type(r) for r in rows] == [tv.Vector, tv.Vector]
    pair = ev("1:3")
    assert type(pair) is tv.Pair and pair.to_list() == [1, 3]
    assert [e.to_python() for e in pair] == [1, 3] and pair[1].to_python() == 3


@pytest.mark.parametrize("make", [tv.Vector, tv.AnyVector, tv.ArrayVector, tv.Matrix, tv.Pair])
def test_wrappers_without_a_value(make):
    empty = make()
    calls = [lambda: empty.to_list(), lambda: empty[0], lambda: iter(empty)]
    if hasattr(empty, "to_numpy"):
        calls.append(lambda: empty.to_numpy())
    for call in calls:
        with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
            call()


def test_python_subclasses_of_vector():
    class Listed(tv.Vector):
        def toList(self):
            return ["mine"]

        def OperatorRepr(self):
            return "Listed"

    assert Listed().to_list() == ["mine"] and repr(Listed()) == "Listed"

    class Bare(tv.Vector):
        pass

    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "TervaneVector::OperatorRepr"'):
        repr(Bare())


def test_to_list_gives_each_element_as_its_scalar_would():
    # Lengths across the block size of the bulk reads; nulls become None.
    for n in (0, 1, 1023, 1025, 2500):
        cases = [
            ("STRING", ["s%d" % i if i % 7 else "" for i in range(n)], lambda i: "s%d" % i if i % 7 else ""),
            ("DOUBLE", [i / 4 if i % 5 else None for i in range(n)], lambda i: i / 4 if i % 5 else None),
            ("INT", [i if i % 3 else None for i in range(n)], lambda i: i if i % 3 else None),
            ("LONG", [i * 10**12 if i % 4 else None for i in range(n)], lambda i: i * 10**12 if i % 4 else None),
        ]
        for type_, data, expected in cases:
            vector = tv.Vector.from_list(data, type=type_)
            values = vector.to_list()
            assert values == [expected(i) for i in range(n)], (type_, n)
            assert values == [vector[i].to_python() if n else None for i in range(n)], (type_, n)
    assert tv.Vector.from_list(["é", "\u4e2d"], type="STRING").to_list() == ["é", "\u4e2d"]
