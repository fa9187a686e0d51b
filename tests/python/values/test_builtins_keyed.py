"""Keyed tables and upserts against pandas: a keyed table holds the last row
of each key (as `drop_duplicates(keep="last")` in order of first arrival),
upsert! is an insert-or-replace by key, sliceByKey is `.loc` on the unique
key; plus the engine's own rows (latest-keyed tables keep the latest time,
ignoreNull, several key columns, refusals, a shared keyed stream table whose
subscriber sees the upserted rows)."""
import time

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

ev = tv._global_exec


def last_by_key(df, keys):
    """Each key's last row, keys in order of first appearance."""
    first = df.drop_duplicates(keys, keep="first")[keys]
    last = df.drop_duplicates(keys, keep="last")
    return first.merge(last, on=keys, how="left")[df.columns]


@pytest.fixture(scope="module")
def batches():
    rng = np.random.default_rng(5)
    n = 3000
    old = pd.DataFrame({"id": rng.integers(0, 1500, n), "s": rng.choice(list("xy"), n), "v": rng.random(n)})
    new = pd.DataFrame({"id": rng.integers(1000, 2500, n), "s": rng.choice(list("xy"), n), "v": rng.random(n)})
    return old, new


@pytest.mark.parametrize("keys", [["id"], ["id", "s"]])
def test_keyed_table_and_upsert_agree_with_pandas(batches, keys):
    old, new = batches
    names = ev("[" + ",".join(f'"{k}"' for k in keys) + "]")
    t = tv._keyedTable(names, tv.Table.from_pandas(old))
    expected = last_by_key(old, keys)
    pd.testing.assert_frame_equal(t.to_pandas(), expected, check_dtype=False)
    count = tv._tableUpsert(t, tv.Table.from_pandas(new))
    combined = last_by_key(pd.concat([expected, new], ignore_index=True), keys)
    pd.testing.assert_frame_equal(t.to_pandas(), combined, check_dtype=False)
    assert count == len(new.drop_duplicates(keys))
    # append! to a keyed table is an upsert too.
    tv._append_(t, tv.Table.from_pandas(new.head(10)))
    assert len(t.to_pandas()) == len(combined)
    # sliceByKey as .loc on the unique key, absent keys giving no row.
    if keys == ["id"]:
        want = [int(combined.id.iloc[5]), 99999, int(combined.id.iloc[0])]
        got = tv._sliceByKey(t, vec_long(want)).to_pandas()
        exp = combined.set_index("id").loc[[want[0], want[2]]].reset_index()
        np.testing.assert_array_equal(got["v"], exp["v"])


def vec_long(values):
    return tv.Vector.from_numpy(np.array(values, dtype=np.int64))


def test_upsert_into_a_plain_table_by_named_keys_and_ignore_null():
    t = ev("t = table([1, 2, 3] as id, [10.0, 20.0, 30.0] as v, [1, 1, 1] as w); t")
    tv._upsert_(t, ev("table([2, 4] as id, [NULL, 40.0] as v, [7, 7] as w)"), True, tv.String("id"))
    got = t.to_pandas()
    assert got["id"].tolist() == [1, 2, 3, 4]
    assert got["v"].tolist() == [10.0, 20.0, 30.0, 40.0]  # the null left the old value
    assert got["w"].tolist() == [1, 7, 1, 7]
    with pytest.raises(RuntimeError, match="upsert!: keyColNames must name the key columns"):
        tv._upsert_(t, ev("table([5] as id, [1.0] as v, [1] as w)"))
    with pytest.raises(RuntimeError, match="upsert!: newData must be a table"):
        tv._upsert_(t, 1)


def test_latest_keyed_table_keeps_the_latest_time():
    got = ev("""t = latestKeyedTable("k", "ts", table([1, 2] as k, [5, 5] as ts, [1.0, 2.0] as v));
        tableInsert(t, table([1, 2, 3, 3] as k, [4, 6, 1, 2] as ts, [9.0, 8.0, 7.0, 6.0] as v)); t""").to_pandas()
    assert got["k"].tolist() == [1, 2, 3]
    assert got["ts"].tolist() == [5, 6, 2]
    assert got["v"].tolist() == [1.0, 8.0, 6.0]
    assert ev('t = indexedTable("k", 10:0, ["k", "v"], ["INT", "DOUBLE"]); tableInsert(t, [1, 1], [1.0, 2.0]); size(t)') == 1
    assert ev('t = latestIndexedTable("k", "ts", 10:0, ["k", "ts", "v"], ["INT", "INT", "DOUBLE"]); size(t)') == 0


def test_keyed_table_follows_in_place_changes():
    # Sorting and removing rows move rows: later upserts still find each key.
    got = ev("""t = keyedTable("k", table([3, 1, 2] as k, [0.3, 0.1, 0.2] as v));
        sortBy!(t, "k"); removeHead!(t, 1); upsert!(t, table([3, 1] as k, [3.0, 1.0] as v)); t""").to_pandas()
    assert got["k"].tolist() == [2, 3, 1] and got["v"].tolist() == [0.2, 3.0, 1.0]
    got = ev('t = keyedTable("k", table([1, 2] as k, [1, 2] as v)); reorderColumns!(t, "v"); '
             'upsert!(t, table([20] as v, [2] as k)); t').to_pandas()
    assert got["v"].tolist() == [1, 20]
    with pytest.raises(RuntimeError, match="update!: the key column k of a keyed table cannot be updated"):
        ev('t = keyedTable("k", table([1] as k, [1] as v)); update!(t, "k", 2)')
    with pytest.raises(RuntimeError, match="keyedTable: the table has no column z"):
        ev('keyedTable("z", table([1] as k))')
    with pytest.raises(RuntimeError, match="sliceByKey: the first argument must be a keyed or indexed table"):
        ev("sliceByKey(table([1] as k), 1)")
    assert ev('t = keyedTable(["a", "b"], table([1, 1] as a, [1, 2] as b, [5, 6] as v)); '
              'exec v from sliceByKey(t, [[1, 1], [2, 3]])').to_list() == [6]



@pytest.mark.parametrize("maker", ['keyedTable("k", table([1, 3] as k, [0, 0] as v))',
                                   'indexedTable("k", table([1, 3] as k, [0, 0] as v))',
                                   'latestKeyedTable("k", "v", table([1, 3] as k, [0, 0] as v))'])
def test_a_copy_of_a_keyed_table_is_keyed_by_the_same_keys(maker):
    s = tv.Session()
    s.exec("t = " + maker + "; c = copy(t); tableInsert(c, [1, 5], [100, 100])")
    assert s.exec("c").to_pandas().values.tolist() == [[1, 100], [3, 0], [5, 100]]
    assert s.exec("t").to_pandas().values.tolist() == [[1, 0], [3, 0]]
    with pytest.raises(RuntimeError, match="^Cannot assign into key column 'k' of a keyed table in place"):
        s.exec("c[`k][0] = 2")

def test_upsert_on_a_shared_keyed_stream_table_reaches_subscribers():
    name = "mut_kst_%d" % int(time.time() * 1000)
    st = ev('keyedStreamTable("id", 100:0, ["id", "v"], ["LONG", "DOUBLE"])')
    tv._share(st, name)
    seen = []
    topic = st.subscribe("mut", lambda msg: seen.extend(msg[0].to_list() if hasattr(msg[0], "to_list") else list(msg[0]))).submit()
    try:
        assert tv._tableUpsert(st, ev("table([1, 2] as id, [1.0, 2.0] as v)")) == 2
        tv._upsert_(st, ev("table([2, 3] as id, [5.0, 3.0] as v)"))
        end = time.time() + 60  # a bound on a hang
        while len(seen) < 3 and time.time() < end:
            time.sleep(0.01)
        assert sorted(int(x) for x in seen) == [1, 2, 3]  # the stream table's own key rule drops the second 2
    finally:
        topic.unsubscribe()
