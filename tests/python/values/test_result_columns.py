"""A table's column that Python reaches as a script's result (st[`a],
kt[`k]) is the table's own vector, shared as every wrapper is. A write
through it, by index, by an in-place built-in called from Python, or by a
script it is handed back to, follows the table's rules as t[`a][i] = v
does: refused where the table changes only through its own operations, and
on a plain table refused when it would change the column's length."""
import re

import pytest

import _tervanecpp as tv

TABLES = """
t = table([0, 1, 2] as a, [10, 11, 12] as b)
kt = keyedTable("k", table([1, 2, 3] as k, [3, 4, 5] as v))
st = streamTable(10:0, ["a"], ["INT"]); tableInsert(st, [2, 0, 1])
"""

STREAM = "Cannot assign into column 'a' of a shared or stored table in place; use update"
KEY = "Cannot assign into key column 'k' of a keyed table in place; use update"
READ_ONLY = "Cannot assign into column 'a': the table is read-only"


def length_refused(function):
    return (f"{function}: cannot change the length of column 'a' of table 'the table' in place; "
            "a column has as many rows as its table")


SHARED_NAME = "resultColumnsReadOnly"


@pytest.fixture
def s():
    session = tv.Session()
    session.exec(TABLES)
    yield session
    tv._undef(SHARED_NAME, tv.SHARED)


def read_only_column(s):
    s.exec("table([2, 0, 1] as a)").share(SHARED_NAME, readonly=True)
    return s.exec(f"{SHARED_NAME}[`a]")


# The columns whose table refuses every write into them: (the column, the
# refusal, the engine text reading the table's column now).
HELD = {
    "stream table": (lambda s: s.exec("st[`a]"), STREAM, "st[`a]"),
    "key column": (lambda s: s.exec("kt[`k]"), KEY, "kt[`k]"),
    "read-only table": (read_only_column, READ_ONLY, SHARED_NAME + "[`a]"),
}

# Every way a write through the wrapper c reaches the engine; each keeps the
# column's length.
WRITES = {
    "item": lambda s, c: c.__setitem__(0, 7),
    "slice": lambda s, c: c.__setitem__(slice(0, 2), 7),
    "mask": lambda s, c: c.__setitem__(tv.Vector.from_list([True, False, True]), 7),
    "built-in from Python": lambda s, c: tv._fill_(c, 0, 7),
    "built-in, partial": lambda s, c: tv.create_partial(tv._nullFill_, c)(7),
    "built-in, session call": lambda s, c: s.call("sort!", c, False),
    "exec vars, index": lambda s, c: s.exec("c[0] = 7", vars={"c": c}),
    "exec vars, nested": lambda s, c: s.exec("d[`x][1] = 7", vars={"d": {"x": c}}),
    "exec vars, built-in": lambda s, c: s.exec("replace!(c, c[0], 7)", vars={"c": c}),
    "Session.variable": lambda s, c: (s.variable({"c": c}), s.exec("c.fill!(1, 7)")),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("held", list(HELD))
def test_a_write_the_table_refuses_is_refused_whatever_reaches_the_column(s, held, write):
    column, refusal, where = HELD[held]
    c = column(s)
    before = s.exec(where).to_list()
    with pytest.raises(Exception, match=re.escape(refusal)):
        WRITES[write](s, c)
    assert s.exec(where).to_list() == before == c.to_list()
    # The key index still finds every row.
    assert s.exec("exec v from kt where k = 1").to_list() == [3]
    assert s.exec("tableInsert(kt, 2, 100); exec v from kt where k = 2").to_list() == [100]
    assert s.exec("size(kt)") == 3


# In-place built-ins that change a length, as Python reaches them.
LENGTHS = {
    "append! from Python": ("append!", lambda s, c: tv._append_(c, 5)),
    "pop! from Python": ("pop!", lambda s, c: tv._pop_(c)),
    "removeHead!, partial": ("removeHead!", lambda s, c: tv.create_partial(tv._removeHead_, c)(1)),
    "clear!, session call": ("clear!", lambda s, c: s.call("clear!", c)),
    "append!, exec vars": ("append!", lambda s, c: s.exec("append!(c, 5)", vars={"c": c})),
    "removeTail!, Session.variable": ("removeTail!", lambda s, c: (s.variable({"c": c}), s.exec("c.removeTail!(1)"))),
}


@pytest.mark.parametrize("change", list(LENGTHS))
def test_a_plain_tables_column_keeps_its_length_and_takes_other_changes(s, change):
    function, call = LENGTHS[change]
    c = s.exec("t[`a]")
    other = s.exec("t")["a"]
    with pytest.raises(Exception, match="^" + re.escape(length_refused(function))):
        call(s, c)
    assert c.to_list() == s.exec("t[`a]").to_list() == [0, 1, 2]
    assert s.exec("exec sum(b) from t where a >= 0") == 33
    assert s.exec("select b from t order by a")["b"].to_list() == [10, 11, 12]
    # A change that keeps the length goes into the table's own column, seen
    # through every wrapper of it.
    tv._sort_(c, False)
    c[1] = 9
    s.exec("replace!(c, 0, 8)", vars={"c": c})
    assert c.to_list() == other.to_list() == s.exec("t[`a]").to_list() == [2, 9, 8]
    assert s.exec("exec b from t where a = 9").to_list() == [11]


def test_a_column_whose_table_is_gone_is_its_holders_own(s):
    c = s.exec("st[`a]")
    with pytest.raises(tv.ProgrammingError, match=re.escape(STREAM)):
        c[0] = 7
    s.undef("st")
    c[0] = 7
    tv._append_(c, 5)
    assert c.to_list() == [7, 0, 1, 5]
