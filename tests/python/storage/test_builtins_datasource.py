"""Data sources on one node: sqlDS over the partitions of a stored table,
repartitionDS, replayDS, textChunkDS, transDS!, the cache functions, mr and
imr over data sources and pcall/ploop on the worker threads (against pandas
and the plain each/loop results), and replay into stream tables."""
import time

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


# The runtime (conftest.py) starts with a pool of four workers.
RUNTIME_ARGUMENTS = ["-workerNum", "4"]


@pytest.fixture
def s():
    return tv.Session()


def frame(s, script):
    return s.exec(script).to_pandas()


@pytest.fixture(scope="module")
def stored():
    """dfs://dsq: a table t VALUE-partitioned on sym over a..e (e has no
    rows), filled by several appends; its rows as a DataFrame."""
    s = tv.Session()
    s.exec('db = database("dfs://dsq", "VALUE", ["a", "b", "c", "d", "e"])')
    s.exec('t = createPartitionedTable(db, table(["a"] as sym, [0] as id, [0.0] as x), "t", "sym")')
    rng = np.random.default_rng(5)
    parts = []
    for k in range(3):
        df = pd.DataFrame({"sym": rng.choice(list("abcd"), 700), "id": np.arange(700) + 700 * k,
                           "x": rng.normal(size=700)})
        s.exec('tableInsert(loadTable("dfs://dsq", "t"), chunk)', {"chunk": df})
        parts.append(df)
    return pd.concat(parts, ignore_index=True)


def test_sqlds_gives_one_source_per_stored_partition_and_mr_agrees_with_pandas(s, stored):
    s.exec('ds = sqlDS(<select id, x from loadTable("dfs://dsq", "t") where x > 0>)')
    assert s.exec("size(ds)").to_python() == 4  # partition e holds no rows
    assert s.exec("typestr(ds[0])").to_python() == "DATASOURCE"
    per = s.exec("mr(ds, def(t){ return size(t) })").to_list()
    expected = stored[stored.x > 0].groupby("sym").size()
    assert per == expected.tolist()
    total = s.exec("mr(ds, def(t){ return exec sum(x) from t }, add)").to_python()
    assert total == pytest.approx(stored.x[stored.x > 0].sum())
    # rows appended after sqlDS are read when the source runs
    s.exec('tableInsert(loadTable("dfs://dsq", "t"), table(["a"] as sym, [-1] as id, [5.0] as x))')
    try:
        assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == expected.sum() + 1
    finally:
        s.exec('dropPartition("dfs://dsq", "a", "t")')
        s.exec('tableInsert(loadTable("dfs://dsq", "t"), chunk)', {"chunk": stored[stored.sym == "a"]})


def test_sqlds_over_a_stored_table_without_rows_is_one_empty_source(s):
    s.exec('db = database("dfs://dse", "RANGE", [0, 10, 20]); createPartitionedTable(db, table([0] as k), "e", "k")')
    s.exec('ds = sqlDS(<select * from loadTable("dfs://dse", "e")>)')
    assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == 0


def test_sqlds_over_an_in_memory_table_is_one_source(s):
    s.exec("m = table(seq(1, 10) as a, take([1.0, 2.0], 10) as b)")
    s.exec("ds = sqlDS(<select a, b * 2 as c from m where a > 3>)")
    assert s.exec("size(ds)").to_python() == 1
    got = frame(s, "mr(ds, def(t){ return t })[0]")
    assert got.a.tolist() == list(range(4, 11)) and got.c.tolist() == [4.0, 2.0] * 3 + [4.0]


@pytest.mark.parametrize("kind,scheme,expected", [
    ("VALUE", "[3, 1, 7]", lambda a: [(a == 3).sum(), (a == 1).sum(), (a == 7).sum()]),
    ("RANGE", "[0, 4, 9]", lambda a: [((a >= 0) & (a < 4)).sum(), ((a >= 4) & (a < 9)).sum()]),
])
def test_repartitionds_splits_by_value_and_range(s, kind, scheme, expected):
    a = np.arange(40) % 10
    s.exec("m = table(%s as a, seq(0, 39) as i)" % ("[" + ",".join(map(str, a)) + "]"))
    s.exec('ds = repartitionDS(<select * from m where i < 30>, "a", "%s", %s)' % (kind, scheme))
    got = s.exec("mr(ds, def(t){ return size(t) })").to_list()
    assert got == [int(v) for v in expected(a[:30])]


def test_multi_table_repartitionds_gives_the_matching_parts_of_every_table(s):
    # Each source's rows: a tuple of each query's rows of one value or range,
    # which a map function can join: mr of a join per part equals the join.
    rng = np.random.default_rng(3)
    left = pd.DataFrame({"k": rng.integers(0, 10, 300), "x": rng.normal(size=300)})
    right = pd.DataFrame({"k": np.arange(10), "w": rng.normal(size=10)})
    s.variable({"l": left, "r": right})
    s.exec('ds = multiTableRepartitionDS([<select * from l>, <select * from r where k > 1>], "k", "RANGE", [0, 4, 7, 10])')
    assert s.exec("size(ds)").to_python() == 3
    sizes = s.exec("mr(ds, def(t){ return [size(t[0]), size(t[1])] })").to_list()
    assert [list(v.to_list()) for v in sizes] == [
        [int(((left.k >= lo) & (left.k < hi)).sum()), int(((right.k >= lo) & (right.k < hi) & (right.k > 1)).sum())]
        for lo, hi in [(0, 4), (4, 7), (7, 10)]]
    got = s.exec("mr(ds, def(t){ return exec sum(x * w) from ej(t[0], t[1], `k) }, add)").to_python()
    want = left.merge(right[right.k > 1], on="k").eval("x * w").sum()
    assert got == pytest.approx(want, rel=1e-12)
    # The cache functions and transformations take the tuple.
    assert s.exec("cacheDSNow(ds)").to_python() == int(len(left) + (right.k > 1).sum())
    s.exec('ds2 = multiTableRepartitionDS(<select * from l>, "k", "VALUE", [3, 5])')
    s.exec("transDS!(ds2, def(t){ return [select * from t[0] where x > 0] })")
    assert s.exec("mr(ds2, def(t){ return size(t[0]) }, add)").to_python() == int(
        (left.k.isin([3, 5]) & (left.x > 0)).sum())


def test_transds_and_the_cache_functions(s):
    s.exec("m = table(seq(1, 5) as a)")
    s.exec("ds = sqlDS(<select * from m>)")
    s.exec("transDS!(ds, def(t){ return select a, a * 10 as b from t })")
    assert s.exec("mr(ds, def(t){ return exec sum(b) from t }, add)").to_python() == 150
    # cached rows stay until the cache is cleared
    assert s.exec("cacheDSNow(ds)").to_python() == 5
    s.exec("tableInsert(m, 6)")
    assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == 5
    s.exec("clearDSCache!(ds)")
    assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == 6
    s.exec("cacheDS!(ds)")
    assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == 6  # kept at this run
    s.exec("tableInsert(m, 7)")
    assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == 6
    s.exec("clearDSCacheNow(ds)")
    assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == 7


def test_textchunkds_chunks_read_as_loadtext_reads_the_file(s, tmp_path):
    rows = ['%d,"note %d, with comma",%s' % (i, i, "1.5" if i % 3 else "") for i in range(3000)]
    rows[10] = '10,"two\nlines",2.5'  # a line break inside a quoted field
    path = tmp_path / "big.csv"
    path.write_text("id,note,v\n" + "\n".join(rows) + "\n")
    whole = frame(s, 'loadText("%s")' % path)
    s.exec('ds = textChunkDS("%s", 0.01)' % path)
    n = s.exec("size(ds)").to_python()
    assert n > 3
    chunks = [frame(s, "mr(ds, def(t){ return t })[%d]" % k) for k in range(n)]
    assert all(list(c.columns) == ["id", "note", "v"] for c in chunks)
    pd.testing.assert_frame_equal(pd.concat(chunks, ignore_index=True), whole)
    assert s.exec("mr(ds, def(t){ return size(t) }, add)").to_python() == 3000


@pytest.mark.parametrize("text,extra", [
    ("junk line\nmore junk\na,b\n1,x\n2,y\n3,z\n", ", NULL, NULL, 2"),  # skipped lines longer than a chunk
    ("a,b\n", ""),  # a header and no rows
    ("1,x\n2,y\n", ""),  # no header
])
def test_textchunkds_edges_match_loadtext(s, tmp_path, text, extra):
    path = tmp_path / "edge.csv"
    path.write_text(text)
    whole = frame(s, 'loadText("%s"%s)' % (path, extra.replace(", NULL, NULL, 2", ", NULL, NULL, 2")))
    s.exec('ds = textChunkDS("%s", 0.000001%s)' % (path, extra))
    n = s.exec("size(ds)").to_python()
    chunks = [frame(s, "mr(ds, def(t){ return t })[%d]" % k) for k in range(n)]
    pd.testing.assert_frame_equal(pd.concat(chunks, ignore_index=True), whole, check_dtype=False)


def test_pcall_ploop_and_mr_on_workers_match_each_and_loop(s):
    s.exec("def f(x){ return sum(seq(1, x)) + rand(1, 1)[0] * 0 }")
    each = s.exec("each(f, seq(1, 400))").to_list()
    assert s.exec("pcall(f, seq(1, 400))").to_list() == each
    assert [v.to_python() if hasattr(v, "to_python") else v for v in s.exec("ploop(f, seq(1, 400))").to_list()] == each
    s.exec("parts = loop(def(k){ return table(k * 100 + seq(0, 99) as v) }, seq(0, 19))")
    assert s.exec("mr(parts, def(t){ return exec sum(v) from t }, add)").to_python() == sum(range(2000))
    got = s.exec("imr(parts, 0, def(t, st){ return st + 1 }, add, NULL, def(a, b){ return b > 100 })").to_python()
    assert got == 420  # 0 -> 20 -> 420: twenty sources each give state + 1


def test_replayds_and_replay_merge_inputs_in_time_order(s):
    s.exec("t1 = table(2024.01.02T09:00:00.000 + [0, 30, 10, 20] * 1000 as ts, seq(1, 4) as v)")
    s.exec("t2 = table(2024.01.02T09:00:00.000 + [5, 25] * 1000 as ts, [10, 20] as v)")
    s.exec('out = streamTable(10:0, ["ts", "v"], ["TIMESTAMP", "INT"])')
    s.exec('replay([t1, t2], out, "ts", "ts")')
    assert frame(s, "select v from out").v.tolist() == [1, 10, 3, 4, 20, 2]
    # one output per input
    s.exec('o1 = streamTable(10:0, ["ts", "v"], ["TIMESTAMP", "INT"]); o2 = streamTable(10:0, ["ts", "v"], ["TIMESTAMP", "INT"])')
    s.exec('replay([t1, t2], [o1, o2], "ts")')
    assert frame(s, "o1").v.tolist() == [1, 3, 4, 2] and frame(s, "o2").v.tolist() == [10, 20]
    # replayDS: one source per date, replayed in order
    s.exec("d = table([2024.01.03, 2024.01.01, 2024.01.02, 2024.01.01] as day, [09:00:00.000, 08:00:00.000, 10:00:00.000, 07:00:00.000] as tm, seq(1, 4) as v)")
    s.exec('ds = replayDS(<select * from d>, "day", "tm")')
    assert s.exec("size(ds)").to_python() == 3
    s.exec('o3 = streamTable(10:0, ["day", "tm", "v"], ["DATE", "TIME", "INT"])')
    s.exec('replay(ds, o3, "day", "tm")')
    assert frame(s, "o3").v.tolist() == [4, 2, 3, 1]


def test_replay_at_a_rate_takes_its_time(s):
    s.exec("r = table(2024.01.02T09:00:00.000 + seq(0, 39) as ts, seq(0, 39) as v)")
    s.exec('ro = streamTable(100:0, ["ts", "v"], ["TIMESTAMP", "INT"])')
    start = time.monotonic()
    s.exec('replay(r, ro, "ts", "ts", 200)')  # 40 rows at 200 rows a second
    assert time.monotonic() - start >= 0.15
    assert frame(s, "ro").v.tolist() == list(range(40))
    s.exec('ro2 = streamTable(100:0, ["ts", "v"], ["TIMESTAMP", "INT"])')
    start = time.monotonic()
    s.exec('replay(r, ro2, "ts", "ts", 0.2, false)')  # 39 ms of data at a fifth of its speed
    assert time.monotonic() - start >= 0.15
    assert frame(s, "ro2").v.tolist() == list(range(40))


@pytest.mark.parametrize("script,message", [
    ("sqlDS(1)", "sqlDS: the first argument must be a query"),
    ('textChunkDS("/no/such/file.csv", 1)', "no/such/file.csv"),
    ('textChunkDS("x.csv", 0)', "textChunkDS: the chunk size must be a positive number of MB"),
    ("transDS!(1, add)", "transDS!: the first argument must be a data source"),
    ("cacheDSNow(table(1 as a))", "cacheDSNow: the first argument must be a data source"),
    ('m1 = table(1 as a); repartitionDS(<select * from m1>, "a", "HASH", [1, 2])', "repartitionDS: the partition type must be VALUE or RANGE"),
    ('m1 = table(1 as a); repartitionDS(<select * from m1>, "b", "VALUE", [1, 2])', "repartitionDS: the table has no column b"),
    ('m1 = table(1 as a); m2 = table(1 as b); multiTableRepartitionDS([<select * from m1>, <select * from m2>], "a", "VALUE", [1])',
     "multiTableRepartitionDS: the table has no column a"),
    ('m1 = table(1 as a); multiTableRepartitionDS([<select * from m1>, 1], "a", "VALUE", [1])',
     "multiTableRepartitionDS: the first argument must be a query"),
    ('m1 = table(1 as a); multiTableRepartitionDS(<select * from m1>, "a", "RANGE", [2, 1])',
     "multiTableRepartitionDS: the RANGE boundaries must increase"),
    ('replay(table(1 as a), [table(1 as a), table(1 as a)])', "replay: give one output for every input"),
    ('replay(table(1 as a), table(1 as a), "a")', "replay: the column a must hold dates or times"),
    ('replay(table(1 as a), table(1 as a), NULL, NULL, -1)', "replay: the replay rate must be a positive number"),
])
def test_data_source_errors(s, script, message):
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        s.exec(script)
