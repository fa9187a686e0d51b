"""Stream tables from Python: registration, factories, the type codes and the
pair, the property and persistence members and their refusals, and shared
names in scripts."""
import decimal
import threading

import pytest

import _tervanecpp as tv

CLASSES = ["StreamTableInfo", "PersistenceMetaInfo", "StreamTable", "SubscriptionHelper", "TopicInfo",
           "SubscriptionStat", "Topic"]


def test_registration_order():
    names = list(vars(tv))
    order = ["convert_stream_table", "create_stream_table", "subscribe_impl_with_conn",
             "subscribe_impl_with_table"] + CLASSES
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert tv.StreamTable.__bases__ == (tv.Table,)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(tv, name)()


def test_column_types_from_the_dict_and_the_pair():
    st = tv.create_stream_table({"a": "INT", "p": "DECIMAL64(4)", "arr": "DOUBLE[]", "s": "SYMBOL"}, 2, 100)
    assert type(st) is tv.StreamTable
    assert list(tv._columnNames(st)) == ["a", "p", "arr", "s"]
    assert [tv._typestr(tv._at(st, c)) for c in ["a", "p", "arr", "s"]] == [
        "INT VECTOR", "DECIMAL64 VECTOR", "DOUBLE[] VECTOR", "SYMBOL VECTOR"]
    # The second argument is the initial size (rows of nulls), the third the capacity.
    assert tv._rows(st) == 2
    assert tv._rows(tv.create_stream_table({"a": "INT"}, 0, 100)) == 0
    # The scale travels with the code: 3.25 lands with 4 decimal places.
    tv._tableInsert(st, [1], [decimal.Decimal("3.25")], [[1.5]], ["x"])
    assert "3.2500" in str(st)
    assert str(st) == repr(st)


def test_create_refusals():
    with pytest.raises(tv.ProgrammingError, match=r"^create_stream_table: size and capacity must not exceed 2147483647\.$"):
        tv.create_stream_table({"a": "INT"}, 0, 2147483648)
    with pytest.raises(TypeError):
        tv.create_stream_table({"a": "INT"}, -1, 10)
    with pytest.raises(TypeError):
        tv.create_stream_table({"a": "INT"}, 0, 1.5)
    with pytest.raises(TypeError):
        tv.create_stream_table({"a": "INT"}, second=0, third=1)
    with pytest.raises(RuntimeError, match="a stream table needs at least one column"):
        tv.create_stream_table({}, 0, 10)
    with pytest.raises(RuntimeError, match=r"^streamTable: column b has no type\.$"):
        tv.create_stream_table({"a": "INT", "b": None}, 0, 10)


def test_convert_stream_table_copies_rows():
    src = tv.create_stream_table({"a": "INT", "b": "DOUBLE"}, 0, 10)
    tv._tableInsert(src, [1, 2], [0.5, 1.5])
    st = tv.convert_stream_table(src, {})
    assert type(st) is tv.StreamTable
    assert tv._rows(st) == 2
    st2 = tv.convert_stream_table({"a": [1, 2, 3]}, {"a": "LONG"})
    assert tv._typestr(tv._at(st2, "a")) == "LONG VECTOR"
    assert tv._rows(st2) == 3


def test_appends_are_all_or_nothing():
    st = tv.create_stream_table({"id": "INT", "v": "DOUBLE"}, 0, 10)
    assert tv._tableInsert(st, [1, 2], [1.0, 2.0]) == 2
    with pytest.raises(RuntimeError):
        tv._tableInsert(st, [3], ["text"])
    assert tv._rows(st) == 2
    assert st.info.total_rows == 2


def test_properties_and_fluent_setters():
    st = tv.create_stream_table({"id": "INT", "ts": "TIMESTAMP"}, 0, 10)
    assert st.filter_column is None and st.timestamp_column is None
    assert st.set_filter_column("id") is st
    assert st.set_timestamp_column("ts") is st
    assert (st.filter_column, st.timestamp_column) == ("id", "ts")
    assert st.is_persisted is False and st.is_cache_purge is False
    info = st.info
    assert info is not st.info
    assert (info.cache_size, info.cache_purge_time_column, info.rows_in_memory, info.total_rows) == (0, None, 0, 0)
    assert type(info.cache_purge_interval).__name__ == "Duration"
    assert st.enable_cache_purge(cache_size=2) is st
    for i in range(5):
        tv._tableInsert(st, [i], [None])
    assert st.is_cache_purge is True
    assert (info.total_rows, st.info.rows_in_memory, st.info.total_rows, st.info.cache_size) == (0, 2, 5, 2)


def test_persistence_meta_defaults_and_refusals():
    st = tv.create_stream_table({"id": "INT"}, 0, 10)
    meta = st.persistence_meta
    assert (meta.asyn_write, meta.compress, meta.persistence_dir, meta.disk_offset) == (False, False, "", 0)
    assert not hasattr(meta, "size_on_disk")
    with pytest.raises(tv.ProgrammingError, match=r"^The flush mode must be 'async' or 'sync'\.$"):
        st.enable_persistence(flush_mode="never")
    with pytest.raises(tv.ProgrammingError, match=r"^pre_cache must be None or an int\.$"):
        st.enable_persistence(pre_cache="10")
    with pytest.raises(tv.DataError, match="must be specified at the same time"):
        st.enable_persistence(cache_purge_interval="10s")
    with pytest.raises(TypeError):
        st.enable_persistence(True)
    assert st.is_persisted is False


def test_persistence_defaults_and_recovery(run_python, tmp_path):
    script = """
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        st = tv.create_stream_table({"id": "LONG", "s": "STRING"}, 0, 100)
        tv._share(st, "persisted")
        assert st.enable_persistence(**%s) is st
        m = st.persistence_meta
        print(m.asyn_write, m.compress, m.retention_minutes, m.persistence_dir, st.is_persisted)
        tv._tableInsert(st, [1, 2, 3], ["a", "b", "c"])
        print(m.total_size, st.persistence_meta.total_size, tv._rows(st))
    """
    home = str(tmp_path)
    first = run_python(script % (home, "{}"))
    assert first.returncode == 0, first.stderr
    lines = first.stdout.split("\n")
    assert lines[0] == "True True 1440 %s/streaming/persistence/persisted True" % home
    assert lines[1] == "0 3 3"
    again = run_python(script % (home, "dict(asyn_write=False, flush_mode='sync', pre_cache=2)"))
    assert again.returncode == 0, again.stderr
    lines = again.stdout.split("\n")
    assert lines[0].startswith("False True 1440")
    # Two rows come back into memory, offsets go on from the log.
    assert lines[1] == "3 6 5"


def test_runtime_left_running_is_finalized_while_the_interpreter_runs(run_python, tmp_path):
    # A runtime still running at exit is finalized by the interpreter's exit
    # hook, while every thread's state is alive (a hook registered before the
    # import runs after it), and its persisted table's queue is written out.
    script = """
        import atexit, sys
        atexit.register(lambda: print("running at exit:", sys.modules["_tervanecpp"].tv_check()))
        import _tervanecpp as tv
        tv.tv_init(["-home", %r])
        st = tv.create_stream_table({"id": "LONG"}, 0, 100)
        tv._share(st, "left_running")
        st.enable_persistence()
        tv._tableInsert(st, list(range(1000)))
        print(tv._rows(st))
    """
    first = run_python(script % str(tmp_path))
    assert first.returncode == 0, first.stderr
    assert first.stdout.split("\n")[:2] == ["1000", "running at exit: False"]
    again = run_python(script % str(tmp_path))
    assert again.returncode == 0, again.stderr
    assert again.stdout.split("\n")[0] == "2000"  # the 1000 logged rows come back, then 1000 more


def test_undef_of_a_shared_name_unshares_the_table():
    first = tv.create_stream_table({"a": "INT"}, 0, 10)
    tv._share(first, "undef_zz")
    assert first.is_shared
    tv._undef("undef_zz", tv.SHARED)
    assert not first.is_shared
    other = tv.create_stream_table({"a": "INT"}, 0, 10)
    tv._share(other, "undef_zz")  # the name is free again
    assert other.is_shared
    with pytest.raises(tv.ProgrammingError, match=r"^Must subscribe shared streaming table\.$"):
        first.subscribe("undef_action", lambda *_: None)
    tv._undef("undef_zz", tv.SHARED)
    tv._undef("undef_zz", tv.SHARED)  # an unknown name is no error


def test_uninit_releases_the_shares(run_python):
    done = run_python(
        """
        import _tervanecpp as tv
        tv.tv_init([])
        first = tv.create_stream_table({"a": "INT"}, 0, 10)
        tv._share(first, "zz")
        tv.tv_uninit()
        print(first.is_shared)
        tv.tv_init([])
        second = tv.create_stream_table({"a": "INT"}, 0, 10)
        tv._share(second, "zz")
        print(second.is_shared)
        tv.tv_uninit()
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True"]


def test_a_shared_name_is_read_by_scripts_of_every_session(shared_table):
    st, name = shared_table()
    tv._tableInsert(st, [1, 2], [1.5, 2.5])
    from_thread = []
    thread = threading.Thread(target=lambda: from_thread.append(tv._global_exec("exec sum(v) from " + name)))
    thread.start()
    thread.join(60)
    assert from_thread == [4.0]
    assert len(tv.Session().exec("select * from " + name)) == 2
    assert tv.Session().exec("def f() { return exec count(*) from %s }\nf()" % name) == 2
    # An in-place built-in through the name writes to the shared table itself.
    tv.Session().exec("%s.append!(table([3] as id, [3.5] as v))" % name)
    assert st.info.total_rows == 3
    # A variable of that name holds over the shared table.
    assert tv.Session().exec("%s = 7\n%s" % (name, name)) == 7
    tv._undef(name, tv.SHARED)
    with pytest.raises(RuntimeError, match="Variable '%s' is not defined" % name):
        tv.Session().exec("select * from " + name)
