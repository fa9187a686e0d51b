"""CatalogConnectionImpl and SchemaImpl: schemas of a catalog and their
tables from Python, over the engine's catalog store."""
import glob
import os
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.fixture
def catalog(request):
    name = "c_" + request.node.name.replace("[", "_").replace("]", "_").replace("-", "_")
    tv._global_exec('createCatalog("%s")' % name)
    return name


def schema_args(url, **changes):
    args = dict(url=url, engine="OLAP", partition_type="VALUE", partition_scheme=[1, 2, 3], locations=None,
                atomic="TRANS")
    args.update(changes)
    return args


def test_connect_needs_an_existing_catalog(catalog):
    with pytest.raises(tv.OperationalError, match=r"^The catalog \[nope\] does not exist\.$"):
        tv.CatalogConnectionImpl.connect("nope")
    conn = tv.CatalogConnectionImpl.connect(catalog)
    assert isinstance(conn, tv.BaseConnectionImpl)
    assert conn.sql("getCurrentCatalog()") == catalog
    assert conn.list_schema() == []
    assert not conn.exists_schema("s1")
    with pytest.raises(TypeError):
        tv.CatalogConnectionImpl()
    with pytest.raises(TypeError):
        tv.SchemaImpl()


def test_schemas_are_created_listed_opened_and_dropped(catalog, runtime):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    before = int(time.time() * 1000)
    s1 = conn.create_schema(**schema_args("s1"))
    after = int(time.time() * 1000)
    assert not isinstance(s1, tv.BaseConnectionImpl)
    handle = s1.get_handle()
    url = list(conn.sql("exec dbUrl from getSchemaByCatalog(`%s)" % catalog).to_list())
    assert len(url) == 1
    prefix = "dfs://__%s_s1_" % catalog
    assert url[0].startswith(prefix) and url[0].endswith("__")
    assert before <= int(url[0][len(prefix):-2]) <= after
    assert os.path.isdir(os.path.join(str(runtime), "storage", "dfs", url[0][len("dfs://"):]))

    conn.create_schema(**schema_args("s2", partition_type="RANGE", partition_scheme=[0, 10, 20]))
    assert conn.list_schema() == ["s1", "s2"]
    assert conn.exists_schema("s1") and not conn.exists_schema("S1")
    assert conn.get_schema("s2").get_engine_type() == tv.StorageType.OLAP

    with pytest.raises(tv.OperationalError, match=r"^The schema \[x\] does not exist in catalog \[%s\]\.$" % catalog):
        conn.get_schema("x")
    with pytest.raises(tv.OperationalError, match=r"^The schema \[x\] does not exist in catalog \[%s\]\.$" % catalog):
        conn.drop_schema("x")
    conn.drop_schema("s1")
    assert conn.list_schema() == ["s2"]
    assert not os.path.isdir(os.path.join(str(runtime), "storage", "dfs", url[0][len("dfs://"):]))
    assert str(handle) == url[0]


@pytest.mark.parametrize("drop, extra, error, names", [
    (["atomic"], {}, KeyError, "is missing the keyword argument atomic. "),
    (["engine", "partition_type", "partition_scheme", "locations", "atomic"], {}, KeyError,
     "is missing the keyword arguments engine, partition_type, partition_scheme, locations and atomic. "),
    (["partition_type"], {"partiton_type": "VALUE"}, KeyError,
     "is missing the keyword argument partition_type and does not take the keyword argument partiton_type. "),
    ([], {"compress": "LZ4", "chunk": 1}, tv.ProgrammingError, "does not take the keyword arguments compress and chunk. "),
], ids=["one_missing", "five_missing", "misspelt", "unknown"])
def test_create_schema_names_missing_and_unknown_keywords_before_any_engine_call(catalog, drop, extra, error, names):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    args = schema_args("s1", **extra)
    for key in drop:
        del args[key]
    with pytest.raises(error) as raised:
        conn.create_schema(**args)
    message = raised.value.args[0]
    assert message.startswith("create_schema " + names)
    assert "It takes url (the schema's name), engine (" in message
    assert conn.list_schema() == []
    # None takes the engine's default where it has one.
    schema = conn.create_schema(**schema_args("s1", engine=None, atomic=None))
    assert schema.get_engine_type() == tv.StorageType.OLAP


@pytest.mark.parametrize("method", ["create_partitioned_table", "create_dimension_table"])
def test_a_template_gives_columns_only_and_its_rows_are_warned_about(catalog, method):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    schema = conn.create_schema(**schema_args("s", partition_type="HASH", partition_scheme=[4, 3]))
    frame = pd.DataFrame({"id": np.arange(1000, dtype=np.int32), "v": np.arange(1000.0)})
    with pytest.warns(UserWarning) as warned:
        t = getattr(schema, method)(frame, "t", *(["id"] if method == "create_partitioned_table" else []))
    [warning] = warned
    assert str(warning.message) == (
        method + ": the 1000 rows of the template are not stored; the new table takes only its columns and their "
        "types. Append the rows to the table it returns: tableInsert(table, rows) (from Python, "
        "_tervanecpp._tableInsert(table, frame)).")
    assert warning.filename == __file__
    assert conn.sql("exec count(v) from t", vars={"t": schema.get_table("t")}) == 0
    assert tv._tableInsert(t, frame) == 1000
    assert conn.sql("exec count(v) from t", vars={"t": schema.get_table("t")}) == 1000
    # An empty template (a typed engine table as well as a frame) makes no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        getattr(schema, method)(tv.Table.from_pandas(frame.head(0)), "u",
                                *(["id"] if method == "create_partitioned_table" else []))
    assert schema.list_table() == ["t", "u"]


def test_refused_databases_and_failed_schemas_leave_nothing(catalog, runtime):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    dfs = os.path.join(str(runtime), "storage", "dfs")
    before = set(os.listdir(dfs)) if os.path.isdir(dfs) else set()
    cases = [
        (dict(partition_type="COMPO"), "database: a COMPO scheme is a tuple of two database handles"),
        (dict(partition_type="SEQ"), "database: a SEQ scheme is the number of partitions, 1 to 65536"),
        (dict(partition_type="LIST"), "database: a LIST scheme must be a non-empty tuple of value lists"),
        (dict(locations=["node1"]), "database: locations are not used: every partition of a database is kept in "
                                    "the storage of the node that creates it"),
    ]
    for changes, message in cases:
        with pytest.raises(RuntimeError, match="^" + message):
            conn.create_schema(**schema_args("s1", **changes))
    conn.create_schema(**schema_args("s1"))
    made = set(os.listdir(dfs)) - before
    # A second schema of the same name is refused, and the database made for it is dropped.
    with pytest.raises(RuntimeError, match=r"^createSchema: the schema s1 already exists in the catalog %s\." % catalog):
        conn.create_schema(**schema_args("s1"))
    assert set(os.listdir(dfs)) - before == made
    assert conn.list_schema() == ["s1"]


@pytest.mark.parametrize("engine, kind", [("TSDB", tv.StorageType.TSDB), ("PKEY", tv.StorageType.PKEY),
                                          ("OLTP", tv.StorageType.OLTP)])
def test_engine_type_is_recorded(catalog, engine, kind):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    schema = conn.create_schema(**schema_args("s", engine=engine))
    assert schema.get_engine_type() == kind
    assert conn.get_schema("s").get_engine_type() == kind


def test_tables_of_a_schema(catalog):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    schema = conn.create_schema(**schema_args("s", partition_scheme=["a", "b"]))
    assert schema.list_table() == [] and not schema.exists_table("t")
    template = pd.DataFrame({"id": np.array([1, 2], dtype=np.int32), "sym": ["a", "b"], "price": [1.5, 2.5]})
    empty = tv.Table.from_pandas(template.iloc[:0], types={"sym": "STRING"})
    schema.create_partitioned_table(empty, "t", "sym")
    schema.create_dimension_table(empty, "d")
    assert schema.list_table() == ["t", "d"]
    assert schema.exists_table("t") and not schema.exists_table("T")

    t = schema.get_table("t")
    tv._tableInsert(t, [3, 4, 5], ["b", "a", "b"], [3.0, 4.0, 5.0])
    assert list(conn.sql("exec id from t", vars={"t": schema.get_table("t")}).to_list()) == [4, 3, 5]
    with pytest.raises(Exception, match="outside the partition scheme"):
        tv._tableInsert(t, [6], ["zz"], [6.0])
    assert len(conn.sql("exec id from t", vars={"t": t}).to_list()) == 3

    schema.truncate_table("t")
    assert len(conn.sql("exec id from t", vars={"t": schema.get_table("t")}).to_list()) == 0
    schema.drop_table("d")
    assert schema.list_table() == ["t"]
    with pytest.raises(RuntimeError, match="loadTable: the table d does not exist"):
        schema.get_table("d")
    with pytest.raises(tv.DatabaseError, match="^createDimensionTable: argument 4 is not supported by this engine"):
        schema.create_dimension_table(empty, "e", "LZ4")


def test_a_schema_outlives_its_connection(catalog):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    schema = conn.create_schema(**schema_args("s"))
    del conn
    assert schema.list_table() == []


def test_tables_survive_the_process(catalog, runtime):
    script = textwrap.dedent("""
        import numpy as np
        import pandas as pd
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        conn = tv.CatalogConnectionImpl.connect(%r)
        schema = conn.create_schema(url="s", engine="OLAP", partition_type="HASH", partition_scheme=[4, 3],
                                    locations=None, atomic="TRANS")
        t = schema.create_partitioned_table(pd.DataFrame({"id": np.array([], dtype=np.int32), "v": np.array([])}), "t", "id")
        tv._tableInsert(t, list(range(10)), [0.5] * 10)
        print("done")
    """) % (str(runtime), catalog)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "done", out.stderr
    conn = tv.CatalogConnectionImpl.connect(catalog)
    t = conn.get_schema("s").get_table("t")
    assert sorted(conn.sql("exec id from t", vars={"t": t}).to_list()) == list(range(10))


APPENDER = textwrap.dedent("""
    import sys
    import numpy as np
    import _tervanecpp as tv
    tv.tv_init(["-home", sys.argv[1]])
    conn = tv.CatalogConnectionImpl.connect(sys.argv[2])
    t = conn.get_schema("s").get_table("t")
    block, start = int(sys.argv[3]), int(sys.argv[4])
    for k in range(start, start + int(sys.argv[5])):
        ids = np.arange(k * block, (k + 1) * block, dtype=np.int32)
        tv._tableInsert(t, tv._eval(ids), tv._eval(ids * 0.5))
        print(k + 1, flush=True)
""")


def read_ids_in_new_process(home, catalog):
    script = textwrap.dedent("""
        import sys
        import _tervanecpp as tv
        tv.tv_init(["-home", sys.argv[1]])
        conn = tv.CatalogConnectionImpl.connect(sys.argv[2])
        t = conn.get_schema("s").get_table("t")
        print(" ".join(str(int(i)) for i in conn.sql("exec id from t", vars={"t": t}).to_list()))
    """)
    out = subprocess.run([sys.executable, "-c", script, str(home), catalog], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return [int(x) for x in out.stdout.split()]


def test_many_small_appends_read_back_in_order(catalog, runtime):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    schema = conn.create_schema(**schema_args("s", partition_type="RANGE", partition_scheme=[0, 1000, 2000]))
    t = schema.create_partitioned_table(pd.DataFrame({"id": np.array([], dtype=np.int32), "v": np.array([])}), "t", "id")
    # Single rows, alternating partitions, then a larger append over both.
    for i in range(40):
        tv._tableInsert(t, [i * 50 % 2000], [i * 0.5])
    tv._tableInsert(t, list(range(1, 2000, 7)), [0.0] * len(range(1, 2000, 7)))
    small = [i * 50 % 2000 for i in range(40)]
    expected = [x for x in small if x < 1000] + [x for x in range(1, 1000, 7)]
    expected += [x for x in small if x >= 1000] + [x for x in range(1, 2000, 7) if x >= 1000]
    assert read_ids_in_new_process(runtime, catalog) == expected
    # Small appends stay in few files: the partition folders do not grow with them.
    [table_dir] = glob.glob(os.path.join(str(runtime), "storage", "dfs", "__%s_s_*__" % catalog, "t"))
    assert sorted(os.listdir(table_dir)) == ["manifest", "p0", "p1"]
    assert all(len(os.listdir(os.path.join(table_dir, p))) <= 2 for p in ("p0", "p1"))


@pytest.mark.parametrize("kind", ["partitioned", "dimension"])
@pytest.mark.parametrize("delay", [0.05, 0.2], ids=["early", "later"])
def test_killed_appender_keeps_whole_appends_only(catalog, runtime, delay, kind):
    conn = tv.CatalogConnectionImpl.connect(catalog)
    schema = conn.create_schema(**schema_args("s", partition_type="HASH", partition_scheme=[4, 3]))
    template = pd.DataFrame({"id": np.array([], dtype=np.int32), "v": np.array([])})
    if kind == "partitioned":
        schema.create_partitioned_table(template, "t", "id")
    else:
        # Every row to one partition: the file is written from the appender's own vectors.
        schema.create_dimension_table(template, "t")
    block = 20000
    proc = subprocess.Popen([sys.executable, "-c", APPENDER, str(runtime), catalog, str(block), "0", "100000"],
                            stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    time.sleep(delay)
    proc.kill()
    done = [first] + proc.stdout.readlines()
    proc.wait()
    committed = max(int(x) for x in done if x.strip())
    ids = read_ids_in_new_process(runtime, catalog)
    assert len(ids) % block == 0 and len(ids) >= committed * block
    assert sorted(ids) == list(range(len(ids)))


def test_a_catalog_file_damaged_under_a_valid_checksum_is_refused_naming_it(tmp_path):
    """The registry read back holds a schema name that is no text (its
    checksum made to match): the module's error names the file, where the name
    would have reached Python as undecodable bytes."""
    script = textwrap.dedent("""
        import os, struct, sys, zlib
        import _tervanecpp as tv
        tv.tv_init(["-home", sys.argv[1]])
        tv._global_exec('createCatalog("cd")')
        conn = tv.CatalogConnectionImpl.connect("cd")
        conn.create_schema(url="sq", engine="OLAP", partition_type="VALUE", partition_scheme=[1, 2], locations=None,
                           atomic="TRANS")
        path = os.path.join(sys.argv[1], "storage", "catalogs")
        body = open(path, "rb").read()[:-4].replace(b"sq", b"\\xffq", 1)
        open(path, "wb").write(body + struct.pack("<I", zlib.crc32(body)))
        for reopen in (lambda: tv.CatalogConnectionImpl.connect("cd").list_schema(),
                       lambda: conn.exists_schema("sq")):
            try:
                reopen()
            except Exception as error:
                print(type(error).__name__, error)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    damaged = "RuntimeError The file %s is damaged" % os.path.join(str(tmp_path), "storage", "catalogs")
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith(damaged) for line in lines), lines
