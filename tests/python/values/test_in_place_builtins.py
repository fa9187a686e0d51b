"""Built-ins that change their first argument in place (append!, sort!,
erase!, ...) in scripts, as a user runs them: a table's column follows the
rule for writes into columns and keeps its table's length, and a name a
script function or a lambda was given changes a copy of its own."""
import re

import pytest

import _tervanecpp as tv

TABLES = """
t = table([0, 1, 2] as a, [10, 11, 12] as b)
kt = keyedTable("k", table([1, 2, 3] as k, [3, 4, 5] as v))
st = streamTable(10:0, ["a"], ["INT"]); tableInsert(st, [2, 0, 1])
"""


def length_refused(function, column, table):
    return (f"{function}: cannot change the length of column '{column}' of table '{table}' in place; "
            "a column has as many rows as its table")


KEY_REFUSED = "Cannot assign into key column 'k' of a keyed table in place; use update"
STREAM_REFUSED = "Cannot assign into column 'a' of a shared or stored table in place; use update"


@pytest.mark.parametrize("statement, error", [
    ("append!(t[`a], take(1, 1000))", length_refused("append!", "a", "t")),
    ("t[`a].append!(5)", length_refused("append!", "a", "t")),
    ("pop!(t[`b])", length_refused("pop!", "b", "t")),
    ("removeHead!(t[`a], 1)", length_refused("removeHead!", "a", "t")),
    ("t[`a].removeTail!(1)", length_refused("removeTail!", "a", "t")),
    ("clear!(t[`b])", length_refused("clear!", "b", "t")),
    ("x = [t]; append!(x[0][`a], 5)", length_refused("append!", "a", "x[0]")),
    ("def grow(tb) { append!(tb[`a], 5) }; grow(t)", length_refused("append!", "a", "tb")),
    ("append!(st[`a], 5)", STREAM_REFUSED),
    ("sort!(kt[`k], false)", KEY_REFUSED),
    ("replace!(kt[`k], 1, 2)", KEY_REFUSED),
    # Built-ins that write a table's columns by the table.
    ('fill!(kt, "k", [7, 8, 9])', KEY_REFUSED),
    ('fill!(st, "a", 7)', STREAM_REFUSED),
    ('n = keyedTable("k", table([1, NULL] as k, [1, 2] as v)); nullFill!(n, 0)', "nullFill!: " + KEY_REFUSED),
])
def test_a_column_change_that_breaks_its_table_is_refused(statement, error):
    s = tv.Session()
    s.exec(TABLES)
    with pytest.raises(RuntimeError) as raised:
        s.exec(statement)
    assert str(raised.value).startswith(error)
    # Nothing changed: queries read every column over the table's rows.
    assert s.exec("exec sum(b) from t where a >= 0").to_python() == 33
    assert s.exec("select b from t order by a")["b"].to_list() == [10, 11, 12]
    assert s.exec("st[`a]").to_list() == [2, 0, 1]
    s.exec("tableInsert(kt, 2, 100)")
    assert s.exec("exec v from kt where k = 1").to_list() == [3]
    assert s.exec("select * from kt where k = 2")["v"].to_list() == [100] and len(s.exec("kt")) == 3


def test_a_function_object_given_a_column_or_a_table_from_python():
    s = tv.Session()
    s.exec(TABLES)
    grow = tv.FunctionDef("def (x) { append!(x, 5); return size(x) }")
    assert grow(s.exec("t[`a]")).to_python() == 4  # the function's own copy
    assert grow(s.exec("t")["a"]).to_python() == 4
    assert s.exec("size(t[`a])").to_python() == 3
    grow_column = tv.FunctionDef("def (tb) { tb[`a].append!(5) }")
    with pytest.raises(RuntimeError, match="^" + re.escape(length_refused("append!", "a", "tb"))):
        grow_column(s.exec("t"))
    assert s.exec("exec sum(b) from t where a >= 0").to_python() == 33
    # A change that keeps the length goes into the table, shared by design.
    tv.FunctionDef("def (tb, kt) { sort!(tb[`a], false); tb[`b].replace!(11, 99); sort!(kt[`v], false) }")(
        s.exec("t"), s.exec("kt"))
    assert s.exec("t[`a]").to_list() == [2, 1, 0] and s.exec("t[`b]").to_list() == [10, 99, 12]
    assert s.exec("exec v from kt where k = 1").to_list() == [5]


@pytest.mark.parametrize("script, expected", [
    ("v = [1, 2]; def f(x) { append!(x, 3); return 0 }; f(v); v", "[1,2]"),
    ("v = [3, 1, 2]; def f(x) { x.sort!(); return x }; [f(v), v]", "[[1,2,3],[3,1,2]]"),
    ("v = [3, NULL, 2]; def f(x) { nullFill!(x, 0); return x }; [f(v), v]", "[[3,0,2],[3,,2]]"),
    ("v = [3, 1, 2]; def f(x) { removeHead!(x, 1); pop!(x); return x }; [f(v), v]", "[[1],[3,1,2]]"),
    ('d = dict(["a", "b"], [1, 2]); def f(x) { erase!(x, "a"); return size(x) }; [f(d), size(d)]', "[1,2]"),
    ("y = [[1, 2], [3, 4]]; each(x -> append!(x, 0), y); y", "[[1,2],[3,4]]"),
    ("y = [[1, 2], [3, 4]]; def f(a) { clear!(a[1]); return a }; [f(y), y]", "[[[1,2],[]],[[1,2],[3,4]]]"),
])
def test_a_parameter_or_a_lambdas_argument_changes_a_copy(script, expected):
    assert str(tv._global_exec(script)) == expected


@pytest.fixture
def tables():
    s = tv.Session()
    s.exec(TABLES)
    return s


@pytest.mark.parametrize("call, error, after", [
    (lambda t, kt, st: tv._append_(t["a"], tv.Int(5)), length_refused("append!", "a", "the table"), None),
    (lambda t, kt, st: tv._pop_(t.b), length_refused("pop!", "b", "the table"), None),
    (lambda t, kt, st: tv._sort_(kt["k"], False), KEY_REFUSED, None),
    (lambda t, kt, st: tv._append_(st["a"], tv.Int(5)), STREAM_REFUSED, None),
    (lambda t, kt, st: tv._sort_(t["a"], False), None, [2, 1, 0]),
    (lambda t, kt, st: tv._replace_(t["b"], 11, 99), None, [0, 1, 2]),
])
def test_python_calls_of_in_place_builtins_on_a_column_keep_the_table_whole(tables, call, error, after):
    # A column read by name from Python is the table's own: an in-place
    # built-in called on it follows the table's rules, as in a script.
    t, kt, st = (tables.exec(name) for name in ("t", "kt", "st"))
    if error is not None:
        with pytest.raises(Exception, match=re.escape(error)):
            call(t, kt, st)
    else:
        call(t, kt, st)
    assert tables.exec("exec count(*) from t") == 3
    assert tables.exec("size(t[`a]) == 3 and size(t[`b]) == 3")
    assert tables.exec("exec v from kt where k = 1").to_list() == [3]
    if after is not None:
        assert tables.exec("t[`a]").to_list() == after
