"""Wrappers share engine values: a result, an element read out of a
container, a table's column, an item, an argument the engine hands a Python
callable are each the engine's own object, and a value Python hands to the
engine is given as it is. A write through any of them, by index or by an
in-place built-in, is seen through every wrapper of the value, by the
container it lives in and by the engine; a write by the engine (a script's
nested assignment, an in-place built-in on a variable) is seen by Python.
"""
import re

import pytest

import _tervanecpp as tv


@pytest.fixture
def s():
    return tv.Session()


def native(value):
    return value.to_list() if hasattr(value, "to_list") else value.to_python()


class Text(str):
    """A str subclass: d[key] takes __getitem__'s general path."""


DICT = 'd = dict(`STRING, `ANY); d["a"] = [1.0, 2.0]; d["b"] = [5.0]; d'
NESTED = 'n = dict(`STRING, `ANY); n["m"] = dict(`STRING, `ANY); n["m"]["a"] = [1.0, 2.0]; n'
TUPLE = "l = [[1.0, 2.0], [5.0]]; l"
TABLE = "t = table([1.0, 2.0, 3.0] as a, [4.0, 5.0, 6.0] as b); t"


def callable_argument(s):
    """The wrapper of the argument the engine hands a Python callable."""
    s.exec(DICT)
    got = []
    f = tv.FunctionDef(lambda x: got.append(x) or 0)
    s.exec("f(d[`a])", vars={"f": f})
    return got[0]


def first_item(d):
    return next(iter(d.items()))


# name: (setup, the wrapper, the engine text of its value, other reads of it)
# Every wrapper holds [1.0, 2.0] at first.
WRAPPERS = {
    "script result": (DICT, lambda s, c: s.exec("d[`a]"), "d[`a]", [lambda s: s.exec("d")["a"]]),
    "dictionary element": (DICT, lambda s, c: c["a"], "d[`a]", [lambda s: s.exec("d[`a]")]),
    "dictionary element, general path": (DICT, lambda s, c: c[Text("a")], "d[`a]", [lambda s: s.exec("d")["a"]]),
    "values() walk": (DICT, lambda s, c: next(iter(c.values())), "d[`a]", [lambda s: s.exec("d")["a"]]),
    "items() value": (DICT, lambda s, c: first_item(c)[1], "d[`a]", [lambda s: list(s.exec("d").values())[0]]),
    "items() unpacked": (DICT, lambda s, c: [v for _, v in c.items()][0], "d[`a]", [lambda s: s.exec("d")["a"]]),
    "to_dict value": (DICT, lambda s, c: c.to_dict()["a"], "d[`a]", [lambda s: s.exec("d")["a"]]),
    "nested element": (NESTED, lambda s, c: c["m"]["a"], "n[`m][`a]", [lambda s: s.exec("n[`m]")["a"]]),
    "tuple element": (TUPLE, lambda s, c: c[0], "l[0]", [lambda s: next(iter(s.exec("l")))]),
    "tuple to_list element": (TUPLE, lambda s, c: c.to_list()[0], "l[0]", [lambda s: s.exec("l")[0]]),
    "callable argument": (None, lambda s, c: callable_argument(s), "d[`a]", [lambda s: s.exec("d")["a"]]),
}


@pytest.mark.parametrize("name", list(WRAPPERS))
def test_writes_through_a_wrapper_are_seen_through_every_wrapper_of_the_value(s, name):
    setup, read, where, others = WRAPPERS[name]
    container = s.exec(setup) if setup else None
    w = read(s, container)
    before = [other(s) for other in others]
    w[0] = 9.0
    tv._append_(w, 3.0)
    expected = [9.0, 2.0, 3.0]
    assert native(w) == expected
    assert native(s.exec(where)) == expected
    if container is not None:
        assert native(read(s, container)) == expected  # read again the same way
    for wrapper in before + [other(s) for other in others]:
        assert native(wrapper) == expected
    # The engine's own nested write into the container reaches the wrapper too.
    s.exec(where + "[1] = 7.0")
    assert native(w) == [9.0, 7.0, 3.0]


def test_a_nested_index_write_goes_into_the_container(s):
    """d['a'][0] = x writes into d, as into a Python dict of lists."""
    d = s.exec(DICT)
    kept = d["a"]
    d["a"][0] = 9.0
    s.exec("d")["a"][1] = 8.0
    assert native(d["a"]) == native(kept) == native(s.exec("d[`a]")) == [9.0, 8.0]
    n = s.exec(NESTED)
    n["m"]["a"][0] = 4.0
    assert native(s.exec("n[`m][`a]")) == [4.0, 2.0]
    l = s.exec(TUPLE)
    l[1][0] = 6.0
    assert native(s.exec("l[1]")) == [6.0]
    # A refused write leaves the value as it was.
    with pytest.raises(tv.ProgrammingError, match="^Invalid Index for method __setitem__"):
        d["a"][5, 6, 7] = 1.0
    assert native(d["a"]) == [9.0, 8.0]


@pytest.mark.parametrize("read", [lambda t: t["a"], lambda t: t.a], ids=["item", "attribute"])
def test_writes_through_a_column_are_writes_into_the_table(s, read):
    t = s.exec(TABLE)
    c = read(t)
    other = t["b"]
    c[0] = 9.0
    tv._sort_(c, False)
    expected = [9.0, 3.0, 2.0]
    assert native(c) == native(t["a"]) == native(t.a) == native(s.exec("t[`a]")) == expected
    t["a"][1] = 8.0
    assert native(c) == native(s.exec("t[`a]")) == [9.0, 8.0, 2.0]
    assert native(other) == [4.0, 5.0, 6.0]
    # The table's own changes reach the column wrappers as well.
    s.exec("t[`a][2] = 1.0")
    assert native(c) == [9.0, 8.0, 1.0]


# Tables whose columns change through their own operations only: (setup,
# the table's name, the column written, the refusal).
REFUSED = {
    "stream table": ('st = streamTable(10:0, ["a"], ["DOUBLE"]); tableInsert(st, 1.0); st', "st", "a",
                     "Cannot assign into column 'a' of a shared or stored table in place; use update"),
    "key column": ('kt = keyedTable("k", table([1, 2] as k, [3.0, 4.0] as v)); kt', "kt", "k",
                   "Cannot assign into key column 'k' of a keyed table in place; use update"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_column_write_the_table_refuses_is_refused_from_python(s, case):
    setup, name, column, message = REFUSED[case]
    t = s.exec(setup)
    where = "%s[`%s]" % (name, column)
    before = native(s.exec(where))
    for write in (lambda: t[column].__setitem__(0, 9), lambda: getattr(t, column).__setitem__(0, 9)):
        with pytest.raises(tv.ProgrammingError) as refused:
            write()
        assert str(refused.value) == "Invalid Index for method __setitem__. " + message
    # The script refuses the same write in the same words.
    with pytest.raises(RuntimeError, match=re.escape(message)):
        s.exec(where + "[0] = 9")
    # So is a new whole column, by name or by position.
    position = native(s.exec("columnNames(%s)" % name)).index(column)
    for key in (column, position):
        with pytest.raises(RuntimeError, match=re.escape(message)):
            t[key] = [9] * len(before)
    assert native(s.exec(where)) == before and native(t[column]) == before


def test_a_column_of_a_keyed_table_that_is_no_key_is_written(s):
    kt = s.exec('kt = keyedTable("k", table([1, 2] as k, [3.0, 4.0] as v)); kt')
    kt["v"][0] = 9.0
    kt.v[1] = 8.0
    assert native(s.exec("kt[`v]")) == [9.0, 8.0]


def test_items_share_the_dictionarys_values_and_refuse_writes_of_their_own(s):
    d = s.exec(DICT)
    item = first_item(d)
    item[1][0] = 9.0
    assert native(d["a"]) == [9.0, 2.0]
    with pytest.raises(tv.ProgrammingError):
        item[1] = [0.0]  # the [key, value] pair is read-only, not the dictionary
    assert native(d["a"]) == [9.0, 2.0]


def read_element(s):
    return s.exec(DICT)["a"]


# Ways Python hands a wrapper's value to the engine, with the engine's writes
# through it: an index write (x[0] = 9.0, or fill!) and an in-place append!.
HANDED = {
    "exec vars": lambda s, x: s.exec("x[0] = 9.0; append!(x, 3.0); 0", vars={"x": x}),
    "module exec vars": lambda s, x: tv._global_exec("x[0] = 9.0; append!(x, 3.0); 0", {"x": x}),
    "sql vars": lambda s, x: tv._global_sql("x[0] = 9.0; append!(x, 3.0); 0", {"x": x}),
    "Session.variable": lambda s, x: (s.variable({"x": x}), s.exec("x[0] = 9.0"), s.exec("append!(x, 3.0)")),
    "session call": lambda s, x: (s.call("fill!", x, 0, 9.0), s.call("append!", x, 3.0)),
    "FunctionDef call": lambda s, x: (tv._fill_(x, 0, 9.0), tv._append_(x, 3.0)),
    "partial": lambda s, x: (tv.create_partial(tv._fill_, x)(0, 9.0), tv.create_partial(tv._append_, x)(3.0)),
}


@pytest.mark.parametrize("given", list(HANDED))
@pytest.mark.parametrize("origin", ["element", "own vector"])
def test_the_engines_writes_through_a_value_python_handed_over_are_seen_by_python(s, given, origin):
    if origin == "element":
        container = s.exec(DICT)
        x = container["a"]
    else:
        container = None
        x = tv.Vector.from_list([1.0, 2.0])
    other = x
    HANDED[given](s, x)
    expected = [9.0, 2.0, 3.0]
    assert native(x) == native(other) == expected
    if container is not None:
        assert native(container["a"]) == native(s.exec("d[`a]")) == expected
