"""Keyed stores filled over many batches and single rows, so that each grows
through many reservations: every kind of keyed table keeps its key rule
(the last row, the latest time, the first row, a later time) and
dictionaries keep each key once with its last value, in order of first
arrival, checked against the same rule applied row by row in Python."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

ev = tv._global_exec


def replace_always(old_ts, new_ts):
    return True


def replace_unless_earlier(old_ts, new_ts):
    return new_ts >= old_ts


# kind -> (whether a row of a present key replaces that key's row (False: it
# is appended or dropped), the rule that lets it in)
KINDS = {
    "keyedTable": (True, replace_always),
    "indexedTable": (True, replace_always),
    "latestKeyedTable": (True, replace_unless_earlier),
    "latestIndexedTable": (True, replace_unless_earlier),
    "keyedStreamTable": (False, lambda old, new: False),
    "latestKeyedStreamTable": (False, lambda old, new: new > old),
}


def make(kind, key_type):
    time = '"ts", ' if kind.startswith("latest") else ""
    return ev(f'{kind}("k", {time}1:0, ["k", "ts", "v"], ["{key_type}", "LONG", "DOUBLE"])')


def key_values(key_type, numbers):
    if key_type == "LONG":
        return numbers.astype(np.int64)
    return np.array(["K%d" % n for n in numbers], dtype=object)


def expected_rows(kind, rows):
    """The rows a table of `kind` holds after `rows` (k, ts, v) went in one by one."""
    replaces, admits = KINDS[kind]
    if replaces:
        held = {}
        for k, ts, v in rows:
            if k not in held or admits(held[k][1], ts):
                held[k] = (k, ts, v)
        return list(held.values())
    latest, kept = {}, []
    for k, ts, v in rows:
        if k not in latest or admits(latest[k], ts):
            latest[k] = ts
            kept.append((k, ts, v))
    return kept


@pytest.mark.parametrize("key_type", ["LONG", "STRING", "SYMBOL"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_many_batches_and_single_rows_keep_the_key_rule(kind, key_type):
    rng = np.random.default_rng([sorted(KINDS).index(kind), len(key_type)])
    t = make(kind, key_type)
    rows = []
    # Batches of 1..800 rows whose keys come from a range that grows with
    # each batch: mostly new keys, some of earlier batches, some repeated
    # within the batch; times from a small range, so later rows are both
    # earlier and later than the row they meet.
    for b in range(300):
        n = int(rng.integers(1, 800))
        numbers = rng.integers(0, 400 * (b + 1), n)
        ts = rng.integers(0, 50, n).astype(np.int64)
        v = rng.random(n)
        keys = key_values(key_type, numbers)
        tv._tableInsert(t, keys, ts, v)
        rows.extend(zip(keys.tolist(), ts.tolist(), v.tolist()))
    # Single rows, from Python and from a script.
    for i in range(1500):
        number = int(rng.integers(0, 200_000))
        key = number if key_type == "LONG" else "K%d" % number
        ts, v = int(rng.integers(0, 50)), float(i)
        if i % 2:
            tv._tableInsert(t, key, ts, v)
        else:
            ev("tableInsert(t, k, ts, v); 0", {"t": t, "k": key, "ts": ts, "v": v})
        rows.append((key, ts, v))
    want = pd.DataFrame(expected_rows(kind, rows), columns=["k", "ts", "v"])
    got = t.to_pandas()
    assert len(got) == len(want)
    assert got["k"].astype(object).tolist() == want["k"].tolist()
    assert got["ts"].tolist() == want["ts"].tolist()
    assert got["v"].tolist() == want["v"].tolist()


def test_upsert_and_append_into_a_growing_keyed_table_with_updates_and_ignore_null():
    rng = np.random.default_rng(11)
    t = make("keyedTable", "LONG")
    held = {}
    for b in range(200):
        n = int(rng.integers(1, 600))
        k = rng.integers(0, 300 * (b + 1), n).astype(np.int64)
        ts = rng.integers(0, 50, n).astype(np.int64)
        v = rng.random(n)
        v[rng.random(n) < 0.2] = np.nan
        batch = tv.Table.from_pandas(pd.DataFrame({"k": k, "ts": ts, "v": v}))
        if b % 3 == 0:
            # A key's last row of the batch replaces its row; its null
            # value keeps the value the table held.
            tv._upsert_(t, batch, True)
            last = dict(zip(k.tolist(), zip(k.tolist(), ts.tolist(), v.tolist())))
            for key, row in last.items():
                old = held.get(key)
                held[key] = (key, row[1], old[2] if old is not None and np.isnan(row[2]) else row[2])
        else:
            tv._append_(t, batch) if b % 3 == 1 else tv._tableUpsert(t, batch)
            for row in zip(k.tolist(), ts.tolist(), v.tolist()):
                held[row[0]] = row
    got = t.to_pandas()
    want = pd.DataFrame(list(held.values()), columns=["k", "ts", "v"])
    assert got["k"].tolist() == want["k"].tolist()
    assert got["ts"].tolist() == want["ts"].tolist()
    np.testing.assert_array_equal(got["v"].to_numpy(), want["v"].to_numpy())
    # The keys still find their rows.
    probe = tv.Vector.from_numpy(np.array([int(want.k.iloc[-1]), -5, int(want.k.iloc[0])], dtype=np.int64))
    assert tv._sliceByKey(t, probe).to_pandas()["k"].tolist() == [int(want.k.iloc[-1]), int(want.k.iloc[0])]


@pytest.mark.parametrize("key_type", ["LONG", "STRING"])
def test_dictionary_bulk_and_single_sets_across_many_growths(key_type):
    rng = np.random.default_rng(3)
    ev(f"growD = dict(`{key_type}, `DOUBLE); 0")
    held = {}
    for b in range(300):
        n = int(rng.integers(1, 900))
        keys = key_values(key_type, rng.integers(0, 500 * (b + 1), n))
        v = rng.random(n)
        ev("growD[k] = v; 0", {"k": keys if key_type == "LONG" else tv.Vector.from_numpy(keys, type="STRING"),
                               "v": v})
        held.update(zip(keys.tolist(), v.tolist()))
        number = int(rng.integers(0, 200_000))
        key = number if key_type == "LONG" else "K%d" % number
        ev("growD[k] = v; 0", {"k": key, "v": float(b)})
        held[key] = float(b)
    d = ev("growD")
    assert int(ev("size(growD)")) == len(held)
    assert ev("keys(growD)").to_list() == list(held.keys())
    assert ev("values(growD)").to_list() == list(held.values())
    ev("growD = 0; 0")
    del d

