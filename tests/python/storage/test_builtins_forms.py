"""Partitionings and their one-node functions: SEQ (a text file split by row
order), setRetentionPolicy (old partitions dropped), migrate (backups
restored into the local storage), and what database says of locations."""
import pytest

import _tervanecpp as tv


@pytest.fixture
def s():
    return tv.Session()


def name_of(request):
    return "f_" + "".join(c if c.isalnum() else "_" for c in request.node.name)


def test_seq_splits_a_text_file_into_consecutive_runs(s, request, tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("id,v\n" + "".join("%d,%d.5\n" % (i, i) for i in range(10)))
    s.exec('db = database("dfs://%s", "SEQ", 3)' % name_of(request))
    s.exec('t = loadTextEx(db, "t", "", "%s")' % path)
    assert sorted(s.exec('exec id from loadTable(db, "t")').to_list()) == list(range(10))
    # One data source per partition: runs of 4, 3 and 3 rows, in file order.
    s.exec("ds = sqlDS(<select * from t>)")
    assert s.exec("size(ds)").to_python() == 3
    parts = [s.exec("mr(ds, def(t){ return exec id from t })[%d]" % i).to_list() for i in range(3)]
    assert parts == [[0, 1, 2, 3], [4, 5, 6], [7, 8, 9]]
    with pytest.raises(RuntimeError, match="partitioned by row order \\(SEQ\\): no value names a partition"):
        s.exec('dropPartition(db, 1, "t")')


@pytest.mark.parametrize("scheme", [0, 70000, "[1, 2]"])
def test_seq_scheme_is_a_partition_count(s, request, scheme):
    with pytest.raises(RuntimeError, match="a SEQ scheme is the number of partitions, 1 to 65536"):
        s.exec('database("dfs://%s", "SEQ", %s)' % (name_of(request), scheme))


def test_locations_are_answered_with_where_partitions_live(s, request):
    with pytest.raises(RuntimeError, match="locations are not used: every partition of a database is kept in the "
                                           "storage of the node that creates it"):
        s.exec('database("dfs://%s", "VALUE", [1, 2], ["node1"])' % name_of(request))


def test_retention_drops_only_partitions_wholly_older(s, request):
    path = "dfs://" + name_of(request)
    s.exec('db = database("%s", "VALUE", today() + seq(-10, 1))' % path)
    s.exec('t = createPartitionedTable(db, table([today()] as d, [0] as x), "t", "d")')
    s.exec("tableInsert(t, table(today() + seq(-10, 1) as d, seq(-10, 1) as x))")
    s.exec('u = createPartitionedTable(db, table([today()] as d, [0] as x), "u", "d")')
    s.exec("tableInsert(u, table([today() - 9, today()] as d, [-9, 0] as x))")
    s.exec("setRetentionPolicy(db, 120)")  # five days
    assert sorted(s.exec('exec x from loadTable("%s", "t")' % path).to_list()) == list(range(-5, 2))
    assert s.exec('exec x from loadTable("%s", "u")' % path).to_list() == [0]
    s.exec("setRetentionPolicy(db, 120)")  # nothing more to drop
    assert len(s.exec('exec x from loadTable("%s", "t")' % path).to_list()) == 7


def test_retention_of_a_compo_level_and_its_refusals(s, request):
    path = "dfs://" + name_of(request)
    s.exec('db1 = database("", "VALUE", ["a", "b"]); db2 = database("", "RANGE", today() + [-30, -20, 0, 2])')
    s.exec('db = database("%s", "COMPO", [db1, db2])' % path)
    s.exec('t = createPartitionedTable(db, table(["a"] as k, [today()] as d), "t", ["k", "d"])')
    s.exec('tableInsert(t, table(["a", "b", "a", "b"] as k, today() + [-25, -25, -10, 1] as d))')
    with pytest.raises(RuntimeError, match="retentionDimension must be 0 or 1"):
        s.exec("setRetentionPolicy(db, 24, 2)")
    with pytest.raises(RuntimeError, match="is not partitioned by dates or times"):
        s.exec("setRetentionPolicy(db, 24, 0)")
    with pytest.raises(RuntimeError, match="hoursToColdVolume moves data to cold volumes, which need a cluster"):
        s.exec("setRetentionPolicy(db, 24, 1, 12)")
    s.exec("setRetentionPolicy(db, 24 * 15, 1)")  # [-30, -20) ends 20 days ago
    assert sorted(s.exec('exec d - today() from loadTable("%s", "t")' % path).to_list()) == [-10, 1]


def test_migrate_restores_every_backup_one_database_or_one_table(s, request, tmp_path):
    base = name_of(request)
    for i in range(2):
        s.exec('db = database("dfs://%s_%d", "LIST", [[1, 2], [3]])' % (base, i))
        s.exec('t = createPartitionedTable(db, table([1] as k), "t", "k")')
        s.exec("tableInsert(t, table([1, 2, 3] as k))")
        s.exec('backup("%s", "dfs://%s_%d")' % (tmp_path, base, i))
        s.exec('dropDatabase("dfs://%s_%d")' % (base, i))
    out = s.exec('migrate("%s")' % tmp_path).to_pandas()
    assert out.columns.tolist() == ["dbName", "tableName", "success", "errorMsg"]
    assert out["dbName"].tolist() == ["dfs://%s_0" % base, "dfs://%s_1" % base]
    assert out["success"].tolist() == [True, True]
    assert sorted(s.exec('exec k from loadTable("dfs://%s_1", "t")' % base).to_list()) == [1, 2, 3]
    # Restoring again fails per database, and says why.
    again = s.exec('migrate("%s", "dfs://%s_0")' % (tmp_path, base)).to_pandas()
    assert again["success"].tolist() == [False]
    assert "already exists" in again["errorMsg"][0]
    one = s.exec('migrate("%s", "dfs://%s_0", "t", "dfs://%s_new", "t2")' % (tmp_path, base, base)).to_pandas()
    assert one[["dbName", "tableName", "success"]].values.tolist() == [["dfs://%s_new" % base, "t2", True]]
    assert sorted(s.exec('exec k from loadTable("dfs://%s_new", "t2")' % base).to_list()) == [1, 2, 3]


def test_load_text_ex_into_two_levels(s, request, tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("d,sym,v\n2024.01.01,a,1\n2024.01.02,c,2\n2024.01.01,c,3\n")
    s.exec('db1 = database("", "VALUE", [2024.01.01, 2024.01.02]); db2 = database("", "LIST", [["a", "b"], ["c"]])')
    s.exec('db = database("dfs://%s", "COMPO", [db1, db2])' % name_of(request))
    s.exec('t = loadTextEx(db, "t", ["d", "sym"], "%s")' % path)
    assert s.exec('exec v from loadTable(db, "t") where d = 2024.01.01 and sym = "c"').to_list() == [3]
    assert sorted(s.exec('exec v from loadTable(db, "t")').to_list()) == [1, 2, 3]
