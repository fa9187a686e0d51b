"""A table shared under a name is written by that name, in every session,
as through a variable that holds it: index writes and in-place built-ins
go into the shared table, and the table's own rules (read-only, a stream
table's columns, a keyed table's keys) refuse with their own texts."""
import itertools

import pytest

import _tervanecpp as tv

_names = itertools.count()

READ_ONLY = "Cannot assign into column 'a': the table is read-only"
STREAM = "Cannot assign into column 'a' of a shared or stored table in place; use update"
KEY = "Cannot assign into key column 'a' of a keyed table in place; use update"


def share(kind):
    """A new table of columns a = [1, 2], b = [3, 4] shared under a new name."""
    name = "shared_names_%d" % next(_names)
    s = tv.Session()
    if kind == "stream":
        s.exec('st = streamTable(10:0, ["a", "b"], ["INT", "INT"]); tableInsert(st, [1, 2], [3, 4]); '
               'share(st, "%s")' % name)
    elif kind == "keyed":
        s.exec('share(keyedTable("a", table([1, 2] as a, [3, 4] as b)), "%s")' % name)
    else:
        s.exec("table([1, 2] as a, [3, 4] as b)").share(name, readonly=kind == "read-only")
    return name


@pytest.fixture
def shared():
    made = []

    def make(kind):
        made.append(share(kind))
        return made[-1]

    yield make
    for name in made:
        tv._undef(name, tv.SHARED)


@pytest.mark.parametrize("kind, statement, expected", [
    ("plain", "T[`a][0] = 100", ([100, 2], [3, 4])),
    ("plain", "T[`b] = [7, 8]", ([1, 2], [7, 8])),
    ("plain", "T[`a][T[`a] > 1] = 0", ([1, 0], [3, 4])),
    ("plain", "sort!(T[`a], false)", ([2, 1], [3, 4])),
    ("plain", "T[`b].replace!(4, 9)", ([1, 2], [3, 9])),
    ("plain", "append!(T[`a], 5)", "append!: cannot change the length of column 'a' of table"),
    ("keyed", "T[`b][1] = 0", ([1, 2], [3, 0])),
    ("keyed", "T[`a][0] = 5", KEY),
    ("read-only", "T[`a][0] = 100", READ_ONLY),
    ("read-only", "T[`a] = [7, 8]", READ_ONLY),
    ("read-only", "sort!(T[`a], false)", READ_ONLY),
    ("stream", "T[`a][0] = 100", STREAM),
    ("stream", "fill!(T[`a], 0, 9)", STREAM),
])
def test_writes_by_the_shared_name_are_writes_through_a_variable(shared, kind, statement, expected):
    outcomes = []
    for by_name in (True, False):
        name = shared(kind)
        written = name if by_name else "x"
        # Another session than the one that shared the table.
        s = tv.Session()
        try:
            s.exec(("" if by_name else "x = %s; " % name) + statement.replace("T", written))
            outcomes.append((s.exec(name + "[`a]").to_list(), s.exec(name + "[`b]").to_list()))
        except RuntimeError as e:
            text = str(e).split(" at line")[0]
            outcomes.append(text.replace("'%s'" % name, "'T'").replace("'x'", "'T'"))
            assert s.exec(name + "[`a]").to_list() == [1, 2]
    assert outcomes[0] == outcomes[1]
    if isinstance(expected, str):
        assert outcomes[0].startswith(expected)
    else:
        assert outcomes[0] == expected


def test_defined_finds_a_shared_table_in_every_session(shared):
    name = shared("plain")
    assert [tv.Session().exec('defined("%s")' % name).to_python() for _ in range(2)] == [True, True]
    tv._undef(name, tv.SHARED)
    assert tv.Session().exec('defined("%s")' % name).to_python() is False
    # A name that is neither a variable nor a shared table is still undefined for writes.
    with pytest.raises(RuntimeError, match="^Variable '%s' is not defined" % name):
        tv.Session().exec(name + "[`a][0] = 1")
