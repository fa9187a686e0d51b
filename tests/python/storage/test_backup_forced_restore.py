"""A forced restore replaces the live table whole or leaves it as it is:
every refusal (a database partitioned otherwise, a backup without the table,
a damaged backup, a partition other than "%") comes before anything
changes, and the table, its rows and the database's table list are then
those it had before the call."""
import os

import pytest

import _tervanecpp as tv

LIVE_ROWS = 40


def first_file(folder, prefix):
    return sorted(os.path.join(r, f) for r, _, fs in os.walk(folder) for f in fs if f.startswith(prefix))[0]


def backed_up(s, name, out, tables=("pt", "d")):
    """A backup of dfs://<name> (VALUE [1, 2, 3]) holding `tables`, taken
    before the database is dropped."""
    s.exec('db = database("dfs://%s", "VALUE", [1, 2, 3])' % name)
    s.exec('pt = createPartitionedTable(db, table([1] as id, [0.0] as v), "pt", "id")')
    s.exec('d = createDimensionTable(db, table(["x"] as k), "d")')
    s.exec("tableInsert(pt, table([1, 2, 3] as id, [1.0, 2.0, 3.0] as v))")
    s.exec('tableInsert(d, table(["p"] as k))')
    for t in tables:
        s.exec('backupTable("%s", "dfs://%s", "%s")' % (out, name, t))
    s.exec('dropDatabase("dfs://%s")' % name)


def live(s, name, kind, scheme):
    """dfs://<name> made again, partitioned by `kind` `scheme`, with pt
    holding LIVE_ROWS rows."""
    s.exec('db = database("dfs://%s", %s, %s)' % (name, kind, scheme))
    s.exec('pt = createPartitionedTable(db, table([1] as id, [0.0] as v), "pt", "id")')
    s.exec('d = createDimensionTable(db, table(["x"] as k), "d")')
    s.exec("tableInsert(pt, table(1 + til(%d) %% 3 as id, double(til(%d)) as v))" % (LIVE_ROWS, LIVE_ROWS))


def state(s, name):
    return (sorted(s.exec('getTables(database("dfs://%s"))' % name).to_list()),
            s.exec('select * from loadTable("dfs://%s", "pt") order by v' % name).to_pandas().to_dict("list"))


def damage_a_segment(out, name):
    seg = first_file(os.path.join(out, name, "pt"), "data.")
    data = bytearray(open(seg, "rb").read())
    data[len(data) // 2] ^= 0x02
    open(seg, "wb").write(bytes(data))


def extra_file(out, name):
    open(os.path.join(out, name, "pt", "stray"), "w").write("x")


# (the live database's partitioning, what is done to the backup, the call's
# partition argument, the refusal)
CASES = {
    "value_more": ('"VALUE"', "[1, 2, 3, 4]", None, '"%"', "is partitioned differently from the backup"),
    "range": ('"RANGE"', "[0, 2, 5]", None, '"%"', "is partitioned differently from the backup"),
    "hash": ('"HASH"', "[4, 3]", None, '"%"', "is partitioned differently from the backup"),
    "list": ('"LIST"', "[[1, 2], [3, 4]]", None, '"%"', "is partitioned differently from the backup"),
    "no_table": ('"VALUE"', "[1, 2, 3]", "no_table", '"%"', "has no table pt"),
    "damaged_segment": ('"VALUE"', "[1, 2, 3]", damage_a_segment, '"%"', "is damaged: The file .*data"),
    "extra_file": ('"VALUE"', "[1, 2, 3]", extra_file, '"%"', "is damaged: The folder .*/pt holds [0-9]+ files; the backup recorded [0-9]+"),
    "other_database_file": ('"VALUE"', "[1, 2, 3]", "other_database_file", '"%"', "is damaged: The file .*/database is not the database file of this backup"),
    "partition": ('"VALUE"', "[1, 2, 3]", None, '"/1"', "only whole tables are restored"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_refused_forced_restore_keeps_the_live_table(runtime, tmp_path, case):
    kind, scheme, spoil, partition, refusal = CASES[case]
    name = "rf_" + case
    out = str(tmp_path / "bk")
    s = tv.Session()
    backed_up(s, name, out, tables=("d",) if spoil == "no_table" else ("pt", "d"))
    if callable(spoil):
        spoil(out, name)
    elif spoil == "other_database_file":
        # The database file of a backup of a RANGE database in its place.
        s.exec('database("dfs://%s_range", "RANGE", [0, 2, 5])' % name)
        s.exec('backupDB("%s", "dfs://%s_range")' % (out, name))
        os.replace(os.path.join(out, name + "_range", "database"), os.path.join(out, name, "database"))
    live(s, name, kind, scheme)
    before = state(s, name)
    assert len(before[1]["v"]) == LIVE_ROWS
    with pytest.raises(RuntimeError, match="restore: .*(%s)" % refusal):
        s.exec('restore("%s", "dfs://%s", "pt", %s, true)' % (out, name, partition))
    assert state(s, name) == before
    # A handle taken before the call still reads the table.
    assert s.exec('exec count(*) from loadTable("dfs://%s", "pt")' % name).to_python() == LIVE_ROWS


def test_a_forced_restore_replaces_the_table_whole(runtime, tmp_path):
    s = tv.Session()
    out = str(tmp_path / "bk")
    backed_up(s, "rf_whole", out)
    live(s, "rf_whole", '"VALUE"', "[1, 2, 3]")
    s.exec('held = loadTable("dfs://rf_whole", "pt")')
    assert s.exec('restore("%s", "dfs://rf_whole", "pt", "%%", true)' % out).to_python() == 1
    tables, rows = state(s, "rf_whole")
    assert tables == ["d", "pt"] and rows["v"] == [1.0, 2.0, 3.0]
    # The database folder holds the table once, and nothing the swap left.
    folder = os.path.join(str(runtime), "storage", "dfs", "rf_whole")
    assert not [n for n in os.listdir(folder) if n.startswith(".")], os.listdir(folder)
    # Without force an existing table is refused, and kept.
    with pytest.raises(RuntimeError, match="the table pt already exists"):
        s.exec('restore("%s", "dfs://rf_whole", "pt")' % out)
    assert state(s, "rf_whole")[1]["v"] == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("call", [
    'restoreDB("{out}", "dfs://{name}")',
    'migrate("{out}", "dfs://{name}")',
], ids=["restoreDB", "migrate"])
def test_a_restore_of_several_tables_refused_for_one_adds_none(runtime, tmp_path, call):
    """One table of the backup exists in the target: refused before any other
    table is restored."""
    s = tv.Session()
    out = str(tmp_path / "bk")
    name = "rf_some_" + call[:call.index("(")]
    backed_up(s, name, out)
    live(s, name, '"VALUE"', "[1, 2, 3]")
    s.exec('dropTable(database("dfs://%s"), "d")' % name)
    before = state(s, name)
    try:
        result = s.exec(call.format(out=out, name=name)).to_pandas()
    except RuntimeError as e:
        assert "the table pt already exists" in str(e)
    else:
        assert not result["success"].any() and result["errorMsg"].str.contains("the table pt already exists").all()
    assert state(s, name) == before
