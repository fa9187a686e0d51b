"""The steps of `for x in v` over a vector of a fixed-width type (BOOL ...
DOUBLE and the temporal types) hold the element as the vector stores it
until something needs the engine value. Whatever reads it first, each step
must behave as the element `v[i]` made by indexing: the same class, texts,
Python value, hash, comparisons and arithmetic, and the same value when
handed back into engine calls."""
import copy
import pickle

import pytest

import _tervanecpp as tv

# Random engine vectors of each type, about a tenth null (and the last element
# always null), made by engine code from random integers.
MAKERS = {
    "BOOL": "bool(x % 3)",
    "CHAR": "char(x % 100)",
    "SHORT": "short(x)",
    "INT": "int(x) * 2000003",
    "LONG": "long(x) * 1000000000007",
    "DATE": "date(x * 17)",
    "MONTH": "month(date(x * 17))",
    "TIME": "time(abs(x) * 86399)",
    "MINUTE": "minute(time(abs(x) * 86399))",
    "SECOND": "second(datetime(x * 77777))",
    "DATETIME": "datetime(x * 1000003)",
    "DATEHOUR": "datehour(x * 13)",
    "TIMESTAMP": "timestamp(long(x) * 1000000007)",
    "NANOTIME": "nanotime(abs(long(x)) * 86399999)",
    "NANOTIMESTAMP": "nanotimestamp(long(x) * 1000000000007)",
    "FLOAT": "float(double(x) / 7)",
    "DOUBLE": "double(x) / 7",
}
SIZE = 300


def random_vector(type_name):
    v = tv._global_exec(
        f"x = rand(2000, {SIZE}) - 1000; x[rand({SIZE}, {SIZE // 10})] = NULL; x[{SIZE - 1}] = NULL; "
        + MAKERS[type_name])
    assert tv._typestr(v).to_python() == type_name + " VECTOR"
    return v


def outcome(operation):
    """The result's class and text, or the error's class and message."""
    try:
        result = operation()
    except Exception as e:  # the two forms must fail alike
        return ("raises", type(e), str(e))
    return (type(result), str(result), repr(result))


def observed(x):
    """Everything a user can see of one element, read in this order."""
    return (
        type(x), str(x), repr(x), x.is_null(), outcome(x.to_python), hash(x), str(x.type),
        outcome(lambda: int(x)), outcome(lambda: bool(x)), outcome(lambda: x + 1), outcome(lambda: -x),
        outcome(lambda: x == x), outcome(lambda: x < 1), str(copy.copy(x)), str(copy.deepcopy(x)),
        outcome(lambda: pickle.dumps(x)),
    )


@pytest.mark.parametrize("type_name", sorted(MAKERS))
def test_steps_read_as_the_indexed_elements(type_name):
    v = random_vector(type_name)
    indexed = [v[i] for i in range(SIZE)]
    assert [observed(x) for x in v] == [observed(y) for y in indexed]
    # Handed to engine functions before anything else reads them.
    assert [tv._string(x).to_python() for x in v] == [tv._string(y).to_python() for y in indexed]
    assert [tv._isNull(x).to_python() for x in v] == [y.is_null() for y in indexed]
    assert all(tv._eqObj(x, y).to_python() for x, y in zip(v, indexed))
    # The steps compare and hash as the indexed elements, both ways round.
    for x, y in zip(v, indexed):
        assert outcome(lambda: x == y) == outcome(lambda: y == x) == outcome(lambda: y == y)
        assert hash(x) == hash(y)
    # Back into engine values: a vector of the steps is the vector again.
    assert str(tv.AnyVector.from_list(list(v))) == str(tv.AnyVector.from_list(indexed)) == str(v)
    assert tv._eqObj(tv.Vector.from_list(list(v), type=type_name), v).to_python()


@pytest.mark.parametrize("type_name", ["BOOL", "INT", "DATE", "TIMESTAMP", "FLOAT", "DOUBLE"])
def test_a_step_is_its_own_value(type_name):
    v = random_vector(type_name)
    steps = list(v)
    texts = [str(x) for x in v]
    # Changing the vector afterwards changes no step, read or not read yet.
    for i in range(SIZE):
        v[i] = v[(i + 1) % SIZE]
    assert [str(x) for x in steps] == texts
    # An engine value holding a step keeps it as it was.
    held = tv.AnyVector.from_list(steps[:3])
    assert [str(x) for x in held] == texts[:3]
