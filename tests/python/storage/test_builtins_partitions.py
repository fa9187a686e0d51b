"""Partitions of local databases: addValuePartitions, addRangePartitions
(tables already open take the new partitions), dropPartition, and
setColumnComment (kept in the table's manifest, read back by a new process)."""
import pytest

import _tervanecpp as tv


@pytest.fixture
def db(request):
    """dfs://<test>: VALUE over a, b, c or RANGE over [0, 10, 20], with a
    table t of a few rows in every partition, opened before any change."""
    name = "p_%s_%d" % (request.node.originalname, abs(hash(request.node.name)))
    s = tv.Session()
    if "range" in request.node.originalname:
        s.exec('db = database("dfs://%s", "RANGE", [0, 10, 20])' % name)
        s.exec('t = createPartitionedTable(db, table([0] as k, [0.0] as v), "t", "k")')
        s.exec("tableInsert(t, table([1, 5, 12, 19] as k, [1.0, 2.0, 3.0, 4.0] as v))")
    else:
        s.exec('db = database("dfs://%s", "VALUE", ["a", "b", "c"])' % name)
        s.exec('t = createPartitionedTable(db, table(["a"] as k, [0.0] as v), "t", "k")')
        s.exec('tableInsert(t, table(["a", "b", "c", "a"] as k, [1.0, 2.0, 3.0, 4.0] as v))')
    return "dfs://" + name, s


def keys(s):
    return sorted(s.exec("exec k from t").to_list())


def test_add_value_partitions_reach_open_tables(db):
    path, s = db
    assert s.exec('addValuePartitions("%s", ["d", "a", "e", "d"])' % path).to_python() == 2
    s.exec('tableInsert(t, table(["d", "e"] as k, [5.0, 6.0] as v))')  # t was opened before
    assert keys(s) == ["a", "a", "b", "c", "d", "e"]
    assert s.exec('addValuePartitions(database("%s"), "b")' % path).to_python() == 0
    with pytest.raises(RuntimeError, match="outside the partition scheme"):
        s.exec('tableInsert(t, table(["z"] as k, [1.0] as v))')


def test_add_range_partitions_reach_open_tables(db):
    path, s = db
    assert s.exec('addRangePartitions("%s", [20, 30, 40])' % path).to_python() == 2
    s.exec("tableInsert(t, table([25, 39] as k, [5.0, 6.0] as v))")
    assert sorted(s.exec("exec k from t").to_list()) == [1, 5, 12, 19, 25, 39]
    with pytest.raises(RuntimeError, match="must increase from the last boundary 40"):
        s.exec('addRangePartitions("%s", [35, 50])' % path)


def test_drop_partition_removes_only_its_rows(db):
    path, s = db
    assert s.exec('dropPartition("%s", ["a", "c"], "t")' % path).to_python() == 2
    assert keys(s) == ["b"]
    assert s.exec('dropPartition("%s", "a", "t")' % path).to_python() == 0  # no rows left there
    s.exec('tableInsert(t, table(["a"] as k, [9.0] as v))')
    assert keys(s) == ["a", "b"]


def test_drop_partition_of_a_range(db):
    path, s = db
    assert s.exec('dropPartition("%s", 3, "t")' % path).to_python() == 1  # the range [0, 10)
    assert sorted(s.exec("exec k from t").to_list()) == [12, 19]


@pytest.mark.parametrize("script,message", [
    ('dropPartition("{p}", "z", "t")', "dropPartition: the value z is outside the partition scheme"),
    ('dropPartition("{p}", 1, "t")', "dropPartition: the values of type INT do not match"),
    ('dropPartition("{p}", "a", "nope")', "dropPartition: the table nope does not exist"),
    ('dropPartition("{p}", "a", "t", false, true)', "dropPartition: deleteSchema is not supported"),
    ('addValuePartitions("{p}", [1, 2])', "addValuePartitions: the new values of type INT do not match"),
    ('addRangePartitions("{p}", [30])', "addRangePartitions: the database dfs://.* is not RANGE-partitioned"),
    ('addValuePartitions("dfs://missing_db", "x")', "addValuePartitions: the database dfs://missing_db does not exist"),
    ('setColumnComment(table(1 as a), dict(["a"], ["x"]))', "setColumnComment: the table must be a stored table"),
    ('setColumnComment(t, dict(["zz"], ["x"]))', "setColumnComment: the table t has no column zz"),
])
def test_partition_errors(db, script, message):
    path, s = db
    with pytest.raises(RuntimeError, match=message):
        s.exec(script.format(p=path))


def test_column_comments_are_kept_in_the_manifest(db, run_python, runtime):
    path, s = db
    s.exec('setColumnComment(t, dict(["v", "k"], ["price in USD", "symbol"]))')
    s.exec('tableInsert(t, table(["b"] as k, [7.0] as v))')  # an append keeps them
    s.exec('setColumnComment(t, dict(["k"], [""]))')  # an empty text removes one
    colDefs = s.exec("schema(t)").to_dict()["colDefs"].to_pandas()
    assert list(colDefs["comment"]) == ["", "price in USD"]
    out = run_python("""
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        s = tv.Session()
        d = s.exec('schema(loadTable("%s", "t"))').to_dict()["colDefs"].to_pandas()
        print(list(d["comment"]), s.exec('size(exec v from loadTable("%s", "t"))').to_python())
        tv.tv_uninit()
    """ % (str(runtime), path, path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['', 'price in USD'] 5"


def test_update_and_delete_on_a_stored_table(db, run_python, runtime):
    path, s = db
    s.exec('update t set v = v * 10 where k == "a"')
    s.exec("delete from t where v > 30")
    assert sorted(zip(s.exec("exec k from t").to_list(), s.exec("exec v from t").to_list())) == [
        ("a", 10.0), ("b", 2.0), ("c", 3.0)]
    out = run_python("""
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        print(sorted(tv.Session().exec('exec v from loadTable("%s", "t")').to_list()))
        tv.tv_uninit()
    """ % (str(runtime), path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[2.0, 3.0, 10.0]"
    with pytest.raises(RuntimeError, match="update: the partitioning column k of a stored table cannot be updated"):
        s.exec('update t set k = "b"')
    with pytest.raises(RuntimeError, match="update: the stored table t has no column zz"):
        s.exec("update t set zz = 1")
    s.exec("delete from t")
    assert s.exec("exec v from t").to_list() == []
