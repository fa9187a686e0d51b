"""Lists and tuples of exact floats, ints, bools and strs are inferred and
built in one pass; anything that pass does not take inline goes the general
way. These check the edges where the two meet: subclasses, bool against int,
ints past 64 bits, NaN, None runs across the append blocks, texts that are
not ASCII or do not encode, a type that changes late in the list."""
import numpy as np
import pytest

import _tervanecpp as tv

NAN = float("nan")
BLOCK = 8192  # elements per append


class F(float):
    pass


class I(int):
    pass


class S(str):
    pass


def outcome(make):
    try:
        v = make()
    except Exception as error:  # the same failure, whatever its class
        return type(error).__name__, str(error)
    return type(v).__name__, str(v.type), str(v), len(v)


def general(data):
    """The same elements through the general path (an object array is never
    read in one pass)."""
    array = np.empty(len(data), dtype=object)
    array[:] = data
    return tv.Vector.from_numpy(array)


SAME_AS_GENERAL = {
    "floats nan inf none": [1.5, NAN, None, float("inf"), -0.0, -float("inf"), 2.0],
    "float subclass inside": [1.5, F(2.5), None, 3.5],
    "float subclass first": [F(1.5), 2.5],
    "int subclass inside": [1, I(2), None],
    "str subclass inside": ["a", S("b"), None],
    "numpy scalars inside": [1.5, np.float64(2.5), 3, np.int64(4)],
    "ints then float": [1, None, 2, 2.5, 3],
    "long null then float": [-2**63, None, 2.5],
    "long null alone": [-2**63, 1],
    "ints past 64 bits": [1, 2**63],
    "int past 64 bits among floats": [1.5, 2**70],
    "negative past 64 bits": [None, -2**63 - 1],
    "bool then int": [True, 1],
    "int then bool": [1, True],
    "bools and none": [None, True, False, None],
    "nan then int": [NAN, 1],
    "int then nan": [1, NAN],
    "bool then nan": [True, NAN],
    "nan then str": [NAN, "a"],
    "nan and none only": [NAN, None, float("inf")],
    "none only": [None, None],
    "empty": [],
    "str then int": ["a", 1],
    "bytes then str": [b"x", "a"],
    "non ascii": ["é", "日本", None, "", "a" * 20],
    "zero byte": ["a\x00b", "c"],
    "lone surrogate": ["a", "\ud800", "b"],
    "late float": [1] * (BLOCK + 10) + [2.5],
    "late str": [1.5] * (BLOCK + 10) + ["x"],
    "late subclass": ["t"] * (BLOCK + 1) + [S("u")],
    "leading none runs": [None] * (BLOCK + 1) + [1.5] + [None] * BLOCK + [2, NAN],
    "leading none then ints": [None] * BLOCK + [7] + [None] * (BLOCK - 1) + [8],
    "leading none then strs": [None] * (2 * BLOCK) + ["x", None, "y"],
    "leading none then bools": [None] * (BLOCK - 1) + [True] + [None] * 3,
}


@pytest.mark.parametrize("data", SAME_AS_GENERAL.values(), ids=SAME_AS_GENERAL.keys())
def test_one_pass_gives_what_the_general_path_gives(data):
    expected = outcome(lambda: general(data))
    assert outcome(lambda: tv.Vector.from_list(data)) == expected
    assert outcome(lambda: tv.Vector.from_tuple(tuple(data))) == expected
    assert outcome(lambda: tv.convert_vector(data, 0)) == expected


def test_values_at_the_edges():
    nones = [None] * (BLOCK + 1) + [1.5] + [None] * BLOCK + [2, NAN]
    v = tv.Vector.from_list(nones)
    assert str(v.type) == "DOUBLE" and v.to_list() == [None] * (BLOCK + 1) + [1.5] + [None] * BLOCK + [2.0, None]
    # Ints turn DOUBLE at the first float; the LONG null is a plain number there.
    promoted = tv.Vector.from_list([1] * (BLOCK + 3) + [None, 2.5])
    assert str(promoted.type) == "DOUBLE" and promoted.to_list() == [1.0] * (BLOCK + 3) + [None, 2.5]
    assert tv.Vector.from_list([-2**63, None, 2.5]).to_list() == [-9223372036854775808.0, None, 2.5]
    assert tv.Vector.from_list([2**63 - 1, None]).to_list() == [2**63 - 1, None]
    assert str(tv.Vector.from_list([F(1.5), 2, None]).type) == "DOUBLE"
    texts = ["é", "日本", None, "x" * 20] * (BLOCK // 2)
    assert tv.Vector.from_list(texts).to_list() == ["" if t is None else t for t in texts]
    assert tv.Vector.from_list([True, None, False]).to_list() == [True, None, False]
    with pytest.raises(tv.DataError, match=r"^Cannot create a Vector with mixing incompatible types\.$"):
        tv.Vector.from_list([True] * BLOCK + [1])
    # An engine function argument takes the same path.
    assert str(tv._eval([1, None, 2.5])) == "[1,,2.5]"
    assert str(tv._eval([1] * 3 + ["x"])) == "[1,1,1,x]"
    assert tv._size([None] * BLOCK + [1.5]).to_python() == BLOCK + 1


@pytest.mark.parametrize("type_name, data, expected", [
    ("DOUBLE", [None] * (BLOCK - 1) + [1, F(2.5), None, 3.5], [None] * (BLOCK - 1) + [1.0, 2.5, None, 3.5]),
    ("LONG", [I(1), None, 2**62, -5], [1, None, 2**62, -5]),
    ("BOOL", [True, None, False, 1], [True, None, False, True]),
    ("STRING", [S("a"), None, "é", "日本"] * BLOCK, ["a", "", "é", "日本"] * BLOCK),
    ("SYMBOL", ["é", None, S("b"), "a" * 20] * 3, ["é", "", "b", "a" * 20] * 3),
])
def test_typed_lists(type_name, data, expected):
    assert tv.Vector.from_list(data, type=type_name).to_list() == expected
    assert tv.Vector.from_tuple(tuple(data), type=type_name).to_list() == expected


def test_typed_lists_refuse_as_before_and_texts_take_str():
    with pytest.raises(tv.DataError, match=r"^Cannot convert bool to DOUBLE\.$"):
        tv.Vector.from_list([1.5] * BLOCK + [True], type="DOUBLE")
    with pytest.raises(tv.DataError, match=r"^Cannot convert float to LONG\.$"):
        tv.Vector.from_list([1] * BLOCK + [NAN, 2.5], type="LONG")
    assert tv.Vector.from_list([1, NAN], type="LONG").to_list() == [1, None]
    # A number past the first block still becomes its text in a STRING vector.
    assert tv.Vector.from_list(["a"] * BLOCK + [1], type="STRING").to_list()[-2:] == ["a", "1"]


def test_element_that_shrinks_the_list_during_a_typed_build():
    data = []

    class Shrinks:
        @property
        def __tn_constant__(self):
            del data[5:]
            return tv.Double(1.0)

    data[:] = [2.5] * 10 + [Shrinks()] + [2.5] * 10
    assert tv.Vector.from_list(data, type="DOUBLE").to_list() == [2.5] * 10 + [1.0]
    # Inference reads the element first; the build then sees the shorter list.
    data[:] = [2.5] * 10 + [Shrinks()] + [2.5] * 10
    assert tv.Vector.from_list(data).to_list() == [2.5] * 5
