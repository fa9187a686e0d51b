"""Saving in-memory tables into local databases: saveTable (a stored table
made on the first save, appended to after), savePartition (the partitions
written get exactly the rows saved, the others stay) and saveDatabase; each
read back by loadTable here and in a new process; refusals change nothing."""
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.fixture
def db(request):
    """dfs://<test>: VALUE over a, b, c with a partitioned table pt holding a
    few rows in every partition."""
    name = "s_%s_%d" % (request.node.originalname, abs(hash(request.node.name)))
    s = tv.Session()
    s.exec('db = database("dfs://%s", "VALUE", ["a", "b", "c"])' % name)
    s.exec('pt = createPartitionedTable(db, table(["a"] as k, [0.0] as v), "pt", "k")')
    s.exec('tableInsert(pt, table(["a", "b", "c", "a"] as k, [1.0, 2.0, 3.0, 4.0] as v))')
    return "dfs://" + name, s


def rows(s, script):
    frame = s.exec(script).to_pandas()
    return sorted(map(tuple, frame.itertuples(index=False)))


def read_in_new_process(run_python, home, path, table):
    out = run_python("""
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        print(sorted(map(tuple, tv.Session().exec('select * from loadTable("%s", "%s")').to_pandas()
                         .itertuples(index=False))))
        tv.tv_uninit()
    """ % (str(home), path, table))
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_save_table_creates_then_appends(db, run_python, runtime):
    path, s = db
    frame = pd.DataFrame({"id": [1, 2, 3], "px": [1.5, None, 3.25], "sym": ["x", "y", "z"]})
    s.variable({"mem": frame})
    s.exec('saveTable(db, mem, "quotes")')
    assert "quotes" in s.exec("getTables(db)").to_list()
    s.exec('saveTable("%s", table([4] as id, [4.5] as px, ["w"] as sym), "quotes")' % path)  # a path works too
    want = [(1, 1.5, "x"), (3, 3.25, "z"), (4, 4.5, "w")]
    got = rows(s, 'select * from loadTable(db, "quotes")')
    assert [r for r in got if r[0] != 2] == want and pd.isna(got[1][1])
    assert read_in_new_process(run_python, runtime, path, "quotes").count("(") == 4
    # Into a partitioned table the rows go to their partitions.
    s.exec('saveTable(db, table(["b"] as k, [9.0] as v), "pt")')
    assert rows(s, 'select * from loadTable(db, "pt") where k == "b"') == [("b", 2.0), ("b", 9.0)]


def test_save_partition_replaces_only_the_partitions_written(db, run_python, runtime):
    path, s = db
    s.exec('savePartition(db, table(["a", "a", "c"] as k, [7.0, 8.0, 9.0] as v), "pt")')
    want = [("a", 7.0), ("a", 8.0), ("b", 2.0), ("c", 9.0)]
    assert rows(s, 'select * from loadTable(db, "pt")') == want
    assert rows(s, "select * from pt") == want  # a table opened before sees it
    assert read_in_new_process(run_python, runtime, path, "pt") == str(want)
    s.exec('savePartition(db, table(["a"] as k, [1.0] as v), "pt")')  # saved again: replaced again
    assert rows(s, 'select * from loadTable(db, "pt") where k == "a"') == [("a", 1.0)]
    s.exec('savePartition(db, table(take("a", 0) as k, take(1.0, 0) as v), "pt")')  # no rows: nothing changes
    assert len(rows(s, 'select * from loadTable(db, "pt")')) == 3


def test_save_database_writes_the_description_again(db, run_python, runtime):
    path, s = db
    s.exec("saveDatabase(db)")
    out = run_python("""
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        print(tv.Session().exec('getTables(database("%s"))').to_list())
        tv.tv_uninit()
    """ % (str(runtime), path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['pt']"


@pytest.mark.parametrize("script,message", [
    ('saveTable(db, table(["x"] as k, [1.0] as v), "pt")', "outside the partition scheme"),
    ('saveTable(db, table([1] as k, [1.0] as v, [2] as w), "pt")', "has 2 columns but 3 values"),
    ('saveTable(db, [1, 2], "m")', "saveTable: the table argument must be a table"),
    ('saveTable(db, table([1] as k), "1bad")', "saveTable: the table name 1bad must be made of letters"),
    ('saveTable("dfs://nowhere", table([1] as k), "m")', "saveTable: the database dfs://nowhere does not exist"),
    ('savePartition(db, table(["a", "zz"] as k, [1.0, 2.0] as v), "pt")', "outside the partition scheme"),
    ('savePartition(db, table(["a"] as k, [1.0] as v), "missing")', "savePartition: the table missing does not exist"),
    ('saveDatabase("dfs://nowhere")', "saveDatabase: the database dfs://nowhere does not exist"),
])
def test_refusals_change_nothing(db, script, message):
    path, s = db
    before = rows(s, 'select * from loadTable(db, "pt")')
    tables = s.exec("getTables(db)").to_list()
    with pytest.raises(RuntimeError, match=message):
        s.exec(script)
    assert rows(s, 'select * from loadTable(db, "pt")') == before
    assert s.exec("getTables(db)").to_list() == tables


def test_save_partition_refuses_a_dimension_table_and_nothing_half_made(db):
    path, s = db
    s.exec('saveTable(db, table([1, 2] as id), "dim")')
    with pytest.raises(RuntimeError, match="savePartition: the table dim is not partitioned"):
        s.exec('savePartition(db, table([3] as id), "dim")')
    assert rows(s, 'select * from loadTable(db, "dim")') == [(1,), (2,)]
    # A table whose column has no storable type is refused before anything is made.
    with pytest.raises(RuntimeError, match="saveTable"):
        s.exec('saveTable(db, table([1] as id, [[1, 2]] as nested), "odd")')
    assert "odd" not in s.exec("getTables(db)").to_list()


def test_clear_all_cache_keeps_every_row(db):
    path, s = db
    whole = rows(s, "select * from pt")  # the whole-table copy is built
    s.exec("clearAllCache()")
    assert rows(s, "select * from pt") == whole
    assert rows(s, 'select * from loadTable("%s", "pt")' % path) == whole
    s.exec('tableInsert(pt, table(["c"] as k, [5.0] as v))')
    s.exec("clearAllCache()")
    assert rows(s, "select * from pt") == sorted(whole + [("c", 5.0)])
