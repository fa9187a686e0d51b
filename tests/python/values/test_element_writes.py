"""Writes through a name read out of a container: the name holds its own
value, and neither the container nor the engine variable it came from
changes; the container changing afterwards leaves the name as it was."""
import random

import pytest

import _tervanecpp as tv


@pytest.fixture
def s():
    return tv.Session()


def native(value):
    return value.to_list() if hasattr(value, "to_list") else value.to_python()


DICT = 'd = dict(["a","b"], [[1.0,2.0],[3.0]]); d'
TUPLE = "l = [[1.0,2.0],[3.0]]; l"
TABLE = "t = table([1.0,2.0,3.0] as a, [4.0,5.0,6.0] as b); t"
NESTED = 'n = dict(["m"], [dict(["x"], [[1.0,2.0]])]); n'


class Text(str):
    """A str subclass: d[key] takes __getitem__'s general path."""


def first_item_value(d):
    _, v = next(iter(d.items()))
    return v


# (setup, read from the container, the read again from a fresh read of it, engine text of the element)
READS = {
    "dict getitem": (DICT, lambda d: d["a"], "d[`a]"),
    "dict getitem, general path": (DICT, lambda d: d[Text("a")], "d[`a]"),
    "dict values walk": (DICT, lambda d: list(d.values())[0], "d[`a]"),
    "dict values iterator": (DICT, lambda d: next(iter(d.values())), "d[`a]"),
    "dict items walk": (DICT, first_item_value, "d[`a]"),
    "dict item read by index": (DICT, lambda d: list(d.items())[0][1], "d[`a]"),
    "dict keys walk then getitem": (DICT, lambda d: d[next(iter(d))], "d[`a]"),
    "dict to_dict": (DICT, lambda d: d.to_dict()["a"], "d[`a]"),
    "tuple getitem": (TUPLE, lambda l: l[0], "l[0]"),
    "tuple iteration": (TUPLE, lambda l: next(iter(l)), "l[0]"),
    "tuple to_list": (TUPLE, lambda l: l.to_list()[0], "l[0]"),
    "tuple to_numpy": (TUPLE, lambda l: l.to_numpy()[0], "l[0]"),
    "table column by item": (TABLE, lambda t: t["a"], "t[`a]"),
    "table column by attribute": (TABLE, lambda t: t.a, "t[`a]"),
    "nested dictionary of vectors": (NESTED, lambda n: n["m"]["x"], 'n[`m][`x]'),
    "nested, values walks": (NESTED, lambda n: list(list(n.values())[0].values())[0], 'n[`m][`x]'),
}


@pytest.mark.parametrize("case", list(READS))
def test_a_write_through_a_read_element_stays_with_the_name(s, case):
    setup, read, element = READS[case]
    container = s.exec(setup)
    before = native(s.exec(element))
    name = read(container)
    name[0] = 9.0
    assert native(name) == [9.0] + before[1:]
    # The container as Python reads it again, by every path, and as the engine holds it.
    assert native(read(container)) == before
    assert native(read(s.exec(setup.rsplit(";", 1)[1]))) == before
    assert native(s.exec(element)) == before
    # A second write keeps writing the name's own copy.
    name[1] = 8.0
    assert native(name) == [9.0, 8.0] + before[2:]
    assert native(read(container)) == before and native(s.exec(element)) == before


def test_a_read_dictionary_written_keeps_its_own_entries(s):
    n = s.exec(NESTED)
    m = n["m"]
    m["x"] = [5.0]
    m["y"] = [6.0]
    assert native(m["x"]) == [5.0] and native(m["y"]) == [6.0]
    assert native(n["m"]["x"]) == [1.0, 2.0] and native(s.exec('n[`m][`x]')) == [1.0, 2.0]
    assert s.exec('n[`m].keys()').to_list() == ["x"]


def test_a_refused_write_through_a_read_element_changes_nothing(s):
    d = s.exec(DICT)
    x = d["a"]
    with pytest.raises(tv.ProgrammingError, match="^Invalid Index for method __setitem__"):
        x[5, 6, 7] = 1.0
    assert native(x) == [1.0, 2.0] and native(d["a"]) == [1.0, 2.0]
    x[0] = 4.0  # still the container's until a write succeeds
    assert native(x) == [4.0, 2.0] and native(s.exec("d[`a]")) == [1.0, 2.0]


def test_walks_after_a_write_give_the_dictionarys_values(s):
    d = s.exec(DICT)
    walked = list(d.values())
    for v in d.values():
        v[0] = 0.0
    # The walk before handed out the same first object; after the write the
    # walk went on with new ones.
    assert [native(v) for v in walked] == [[0.0, 2.0], [3.0]]
    assert [native(v) for v in d.values()] == [[1.0, 2.0], [3.0]]
    assert [native(v) for _, v in d.items()] == [[1.0, 2.0], [3.0]]
    assert native(d["a"]) == [1.0, 2.0] and native(d["b"]) == [3.0]
    # A write during a walk: the rest of the walk gives the dictionary's values.
    it = iter(d.values())
    first = next(it)
    first[0] = 7.0
    rest = next(it)
    assert native(rest) == [3.0]
    rest[0] = 6.0
    assert native(s.exec("d")["b"]) == [3.0]


def test_wrappers_of_an_engine_variable_still_share_it(s):
    v = s.exec("v = [1.0, 2.0]; v")
    again = s.exec("v")
    v[0] = 5.0
    assert native(s.exec("v")) == [5.0, 2.0] and native(again) == [5.0, 2.0]
    d = s.exec(DICT)
    d["c"] = [4.0]  # the dictionary is the variable itself
    assert native(s.exec("d[`c]")) == [4.0]
    t = s.exec(TABLE)
    t["a"] = [7.0, 8.0, 9.0]  # a table is a shared object
    assert native(s.exec("t[`a]")) == [7.0, 8.0, 9.0]
    own = tv.Vector.from_list([1.0, 2.0])
    own[1] = 3.0
    assert native(own) == [1.0, 3.0]


# Changes to the table after a Python read of a column: the column read keeps its value.
TABLE_CHANGES = {
    "update": ("update t set a = a * 10", [10.0, 20.0, 30.0]),
    "update where": ("update t set a = 0.0 where b > 4", [1.0, 0.0, 0.0]),
    "update!": ('update!(t, "a", <a + 1>)', [2.0, 3.0, 4.0]),
    "nested assignment": ("t[`a][0] = 50.0", [50.0, 2.0, 3.0]),
    "column assignment": ('t["a"] = 0.5', [0.5, 0.5, 0.5]),
    "append!": ("t.append!(table([4.0] as a, [7.0] as b))", [1.0, 2.0, 3.0, 4.0]),
    "tableInsert": ("tableInsert(t, 4.0, 7.0)", [1.0, 2.0, 3.0, 4.0]),
    "delete where": ("delete from t where a > 1", [1.0]),
    "delete all": ("delete from t", []),
    "sortBy!": ('sortBy!(t, "a", false)', [3.0, 2.0, 1.0]),
    "removeHead!": ("removeHead!(t, 1)", [2.0, 3.0]),
    "removeTail!": ("removeTail!(t, 1)", [1.0, 2.0]),
    "nullFill!": ("t[`a][1] = NULL; nullFill!(t, 0.0)", [1.0, 0.0, 3.0]),
}


@pytest.mark.parametrize("read", ["item", "attribute"])
@pytest.mark.parametrize("change", list(TABLE_CHANGES))
def test_a_column_read_keeps_its_value_when_the_table_changes(s, change, read):
    t = s.exec(TABLE)
    column = t["a"] if read == "item" else t.a
    script, after = TABLE_CHANGES[change]
    s.exec(script)
    assert native(column) == [1.0, 2.0, 3.0]
    assert native(s.exec("t[`a]")) == after and native(t["a"]) == after


def test_python_writes_into_the_table_leave_a_column_read_as_it_was(s):
    t = s.exec(TABLE)
    column = t["a"]
    t["a"] = [7.0, 8.0, 9.0]
    t[1, "a"] = 0.0
    assert native(column) == [1.0, 2.0, 3.0]
    assert native(s.exec("t[`a]")) == [7.0, 0.0, 9.0]


def test_an_element_read_keeps_its_value_when_the_script_writes_into_its_container(s):
    d = s.exec(DICT)
    x = d["a"]
    s.exec('d[`a][0] = 5.0')
    assert native(x) == [1.0, 2.0] and native(d["a"]) == [5.0, 2.0]


def test_reads_writes_and_walks_agree_with_a_model_on_random_steps(s):
    rng = random.Random(20261214)
    d = s.exec('d = dict(`STRING, `ANY); d["k0"] = [0.0, 0.0]; d["k1"] = [1.0, 1.0]; d["k2"] = [2.0, 2.0]; d')
    model = {"k0": [0.0, 0.0], "k1": [1.0, 1.0], "k2": [2.0, 2.0]}
    held = []  # (wrapper, its expected value)
    readers = [
        lambda k: d[k],
        lambda k: d["".join(list(k))],
        lambda k: d[Text(k)],
        lambda k: dict(zip([x.to_python() for x in d.keys()], d.values()))[k],
        lambda k: {kk.to_python(): v for kk, v in d.items()}[k],
    ]
    for step in range(300):
        key = "k%d" % rng.randrange(3)
        op = rng.randrange(4)
        if op == 0:
            name = rng.choice(readers)(key)
            assert native(name) == model[key]
            # A read may hand out an object read before (the dictionary keeps them).
            if all(name is not other for other, _ in held):
                held.append((name, list(model[key])))
        elif op == 1 and held:
            name, value = rng.choice(held)
            position, number = rng.randrange(2), float(step)
            name[position] = number
            value[position] = number
        elif op == 2:
            model[key] = [float(step), -float(step)]
            s.exec('d["%s"] = [%s, %s]' % (key, float(step), -float(step)))
        else:
            number = float(step)
            model[key][0] = number
            s.exec('d["%s"][0] = %s' % (key, number))
        for name, value in held:
            assert native(name) == value
        for k, value in model.items():
            assert native(d[k]) == value
        assert {k.to_python(): native(v) for k, v in d.items()} == model
        assert [native(v) for v in d.values()] == [model[k.to_python()] for k in d.keys()]


def test_a_table_read_out_of_a_dictionary_is_written_as_the_shared_table(s):
    d = s.exec('t = table([1.0, 2.0] as a); d = dict(`STRING, `ANY); d["t"] = t; d')
    table = d["t"]
    table["a"] = [5.0, 6.0]
    assert native(s.exec("t[`a]")) == [5.0, 6.0] and native(d["t"]["a"]) == [5.0, 6.0]


@pytest.mark.parametrize("setup, read, element", [(DICT, lambda d: d["a"], "d[`a]"), (TABLE, lambda t: t["a"], "t[`a]")])
def test_a_read_element_given_to_a_variable_becomes_a_value_of_its_own(s, setup, read, element):
    name = read(s.exec(setup))
    before = native(name)
    s.variable({"x": name})
    s.exec("x[0] = 5.0")
    assert native(s.exec("x"))[0] == 5.0
    assert native(s.exec(element)) == before and native(name) == before


# Every way Python hands the engine a value it may keep or write in place.
APPEND = "def (x) { append!(x, 9.0); return x }"
GIVEN = {
    "exec vars": lambda s, x: s.exec("append!(x, 9.0); x", vars={"x": x}),
    "function argument": lambda s, x: s.exec(APPEND)(x),
    "session call": lambda s, x: s.call("append!", x, 9.0),
    "partial": lambda s, x: tv.create_partial(s.exec(APPEND), x)(),
}


@pytest.mark.parametrize("given", list(GIVEN))
@pytest.mark.parametrize("setup, read, element", [(DICT, lambda d: d["a"], "d[`a]"), (TABLE, lambda t: t["a"], "t[`a]")],
                         ids=["dictionary value", "table column"])
def test_a_read_element_given_to_the_engine_is_a_value_of_its_own(s, given, setup, read, element):
    name = read(s.exec(setup))
    before = native(name)
    result = GIVEN[given](s, name)
    assert native(result) == before + [9.0]
    assert native(s.exec(element)) == before and native(name) == before
