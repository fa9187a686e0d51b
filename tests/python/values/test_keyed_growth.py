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
            # Each row of the batch in turn replaces its key's row; a null
            # value keeps the value the key held (a row before it in the
            # batch may have given that value).
            tv._upsert_(t, batch, True)
            for row in zip(k.tolist(), ts.tolist(), v.tolist()):
                old = held.get(row[0])
                held[row[0]] = (row[0], row[1], old[2] if old is not None and np.isnan(row[2]) else row[2])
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



# Keys of several columns and of awkward values: (key column types, batches
# of key tuples). Texts hold the bytes a joined key would be cut at (the
# unit separator, NUL), empty texts (nulls) and prefixes of one another;
# SYMBOL batches come from vectors of their own symbol base each, and from
# STRING vectors.
KEY_CASES = {
    "separator bytes across two text columns": (
        ["STRING", "STRING"],
        [[("a\x1fb", "c"), ("a", "b\x1fc"), ("a\x1f", "b"), ("a", "\x1fb"), ("", "")],
         [("a", "b\x1fc"), ("a\x1fb", "c"), ("a\x1f", ""), ("", "")]],
    ),
    "NUL bytes, empty texts and prefixes": (
        ["STRING"],
        [[("x\x00y",), ("x\x00z",), ("x",), ("",), ("x\x00",)],
         [("",), ("x\x00y",), ("x\x00",), ("x\x00yy",)]],
    ),
    "SYMBOL from different symbol bases, with LONG": (
        ["SYMBOL", "LONG"],
        [[("p", 1), ("q", 1), ("p", 2), ("", 1)],
         [("q", 1), ("r", 1), ("p", 2)],
         [("r", 1), ("", 1), ("s", 0)]],
    ),
}


def key_vector(values, key_type, source):
    if key_type == "LONG":
        return tv.Vector.from_numpy(np.array(values, dtype=np.int64))
    return tv.Vector.from_numpy(np.array(values, dtype=object), type=source)


@pytest.mark.parametrize("case", sorted(KEY_CASES))
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_keys_of_several_columns_and_awkward_values(kind, case):
    types, batches = KEY_CASES[case]
    names = [f"k{i}" for i in range(len(types))]
    time = '"ts", ' if kind.startswith("latest") else ""
    t = ev(f"{kind}({names}, {time}1:0, {names + ['ts', 'v']}, {types + ['LONG', 'DOUBLE']})")
    rows, n = [], 0
    for b, batch in enumerate(batches):
        ts = [(3 * b + i) % 4 for i in range(len(batch))]
        v = [float(n + i) for i in range(len(batch))]
        n += len(batch)
        # SYMBOL keys alternate between SYMBOL vectors (a base of their own) and STRING vectors.
        source = lambda kt: "SYMBOL" if kt == "SYMBOL" and b % 2 == 0 else "STRING"
        cols = [key_vector([key[c] for key in batch], kt, source(kt)) for c, kt in enumerate(types)]
        tv._tableInsert(t, *cols, np.array(ts, dtype=np.int64), np.array(v))
        rows.extend(zip(batch, ts, v))
    # A single row from a script, its SYMBOL key a scalar text.
    last = tuple(batches[0][0])
    ev("tableInsert(t, " + ", ".join(f"a{c}" for c in range(len(types))) + ", 9, 99.0); 0",
       {"t": t, **{f"a{c}": last[c] for c in range(len(types))}})
    rows.append((last, 9, 99.0))
    want = expected_rows(kind, rows)
    got = t.to_pandas()
    # A null SYMBOL reads back as NaN (None with older pandas): it is the empty text.
    text = lambda x: "" if x is None or (isinstance(x, float) and np.isnan(x)) else x
    assert list(zip(*[map(text, got[name].astype(object).tolist()) for name in names])) == [r[0] for r in want]
    assert got["ts"].tolist() == [r[1] for r in want]
    assert got["v"].tolist() == [r[2] for r in want]


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_decimal_uuid_and_date_keys_over_many_batches(kind):
    # Decimals and UUIDs are keys compared by their text, dates by their
    # value; each batch has keys of earlier batches and keys repeated within
    # itself, over enough batches to grow the index many times.
    rng = np.random.default_rng([sorted(KINDS).index(kind), 7])
    time = '"ts", ' if kind.startswith("latest") else ""
    t = ev(f'{kind}(["d", "u", "day"], {time}1:0, ["d", "u", "day", "ts", "v"], '
           '["DECIMAL64(2)", "UUID", "DATE", "LONG", "DOUBLE"])')
    rows = []
    for b in range(40):
        numbers = rng.integers(0, 300 * (b + 1), int(rng.integers(1, 600)))
        ts = rng.integers(0, 20, len(numbers)).astype(np.int64)
        v = rng.random(len(numbers))
        u = np.array(["00000000-0000-0000-0000-%012d" % (m % 97) for m in numbers], dtype=object)
        ev("tableInsert(t, decimal64(m * 0.25, 2), uuid(u), 2024.01.01 + m % 11, ts, v); 0",
           {"t": t, "m": numbers.astype(np.int64), "u": u, "ts": ts, "v": v})
        rows.extend(zip(numbers.tolist(), ts.tolist(), v.tolist()))
    want = expected_rows(kind, rows)
    got = t.to_pandas()
    assert ev("string(exec d from t)", {"t": t}).to_list() == ["%.2f" % (r[0] * 0.25) for r in want]
    assert got["u"].astype(str).str[-12:].astype(int).tolist() == [r[0] % 97 for r in want]
    assert got["ts"].tolist() == [r[1] for r in want]
    assert got["v"].tolist() == [r[2] for r in want]


# 300,000 keys: an index keeps 32 bits of a key's hash beside its position,
# and among this many keys some pairs share them (about ten), so a key is
# told from another by its value there too.
@pytest.mark.parametrize("keys", ["LONG", "STRING", "DECIMAL64 and UUID"])
@pytest.mark.parametrize("kind", ["keyedTable", "keyedStreamTable"])
def test_enough_keys_to_share_hash_bits_stay_apart(kind, keys):
    n = 300_000
    m = np.arange(n, dtype=np.int64)
    data = {"m": m, "v": m}
    if keys == "DECIMAL64 and UUID":
        # The UUIDs repeat every 1,000 keys: the decimals tell them apart.
        names, types, key_args = ["k", "u"], ["DECIMAL64(2)", "UUID"], "decimal64(m[s:e] * 0.5, 2), uuid(u[s:e])"
        data["u"] = np.array(["00000000-0000-0000-0000-%012d" % (i % 1000) for i in range(n)], dtype=object)
    else:
        names, types, key_args = ["k"], [keys], "m[s:e]" if keys == "LONG" else "string(m[s:e])"
    t = ev(f"{kind}({names}, 1:0, {names + ['v']}, {types + ['LONG']})")
    data["t"] = t

    def fill(batch):
        ev(f"for (b in 0:{n // batch}) {{ s = b * {batch}; e = s + {batch}; tableInsert(t, {key_args}, v[s:e]) }}; 0", data)

    fill(100_000)
    assert int(ev("size(t)", {"t": t})) == n
    # The same keys again, reversed, in one batch: each meets its own row.
    data.update({name: data[name][::-1].copy() for name in ("m", "u") if name in data})
    data["v"] = data["m"] + n
    fill(n)
    got = t.to_pandas()["v"].to_numpy()
    # A keyed table takes the new values in place; a keyed stream table keeps a key's first row.
    assert (got == (m + n if kind == "keyedTable" else m)).all()


@pytest.mark.parametrize("key_type", ["LONG", "STRING", "SYMBOL"])
@pytest.mark.parametrize("kind", ["keyedStreamTable", "latestKeyedStreamTable"])
def test_keyed_stream_tables_know_the_keys_of_purged_rows(kind, key_type):
    # The cache keeps 500 rows: most rows go from memory while keys keep
    # coming back, from rows purged long ago and from the same batch.
    rng = np.random.default_rng([len(kind), len(key_type)])
    t = make(kind, key_type)
    t.enable_cache_purge(cache_size=500)
    rows, total = [], 0
    for b in range(60):
        numbers = rng.integers(0, 100 * (b + 1), int(rng.integers(1, 300)))
        ts = rng.integers(0, 50, len(numbers)).astype(np.int64)
        v = rng.random(len(numbers))
        keys = key_values(key_type, numbers)
        tv._tableInsert(t, keys, ts, v)
        rows.extend(zip(keys.tolist(), ts.tolist(), v.tolist()))
    want = expected_rows(kind, rows)
    assert t.info.total_rows == len(want)
    got = t.to_pandas()
    assert len(got) == min(500, len(want)) and len(want) > 2000
    tail = want[len(want) - len(got):]
    assert got["k"].astype(object).tolist() == [r[0] for r in tail]
    assert got["v"].tolist() == [r[2] for r in tail]


def test_floating_keys_equal_by_value_with_zero_signs_and_nulls_alike():
    keys = [-0.0, 0.0, 0.1 + 0.2, 0.3, None, None, 1e300, 0.0]
    ks = ev('keyedStreamTable("k", 1:0, ["k", "v"], ["DOUBLE", "LONG"])')
    ev("tableInsert(t, k, v); 0", {"t": ks, "k": np.array(keys, dtype=float), "v": np.arange(len(keys))})
    assert ks.to_pandas()["v"].tolist() == [0, 2, 3, 4, 6]
    # upsert! by a DOUBLE key column of a plain table: the last row of a key wins.
    plain = ev('table(array("DOUBLE", 0, 1) as k, array("LONG", 0, 1) as v)')
    ev('upsert!(t, table(k as k, v as v), false, "k"); 0',
       {"t": plain, "k": np.array(keys, dtype=float), "v": np.arange(len(keys))})
    assert plain.to_pandas()["v"].tolist() == [7, 2, 3, 5, 6]


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_refused_batch_leaves_the_table_and_later_inserts_right(kind):
    t = make(kind, "SYMBOL")
    rows = []

    def insert(keys, ts, v):
        tv._tableInsert(t, tv.Vector.from_numpy(np.array(keys, dtype=object), type="SYMBOL"),
                        np.array(ts, dtype=np.int64), np.array(v))
        rows.extend(zip(keys, ts, v))

    insert(["a", "b"], [1, 1], [1.0, 2.0])
    before = t.to_pandas()
    # The v column cannot take texts: nothing of the batch goes in.
    with pytest.raises(RuntimeError):
        ev('tableInsert(t, symbol(["c", "a", "d"]), [2, 2, 2], ["x", "y", "z"]); 0', {"t": t})
    pd.testing.assert_frame_equal(t.to_pandas(), before)
    # Its keys then go in (or replace) as if it never came.
    insert(["c", "a", "d"], [2, 2, 2], [3.0, 4.0, 5.0])
    insert(["d", "e"], [3, 3], [6.0, 7.0])
    want = expected_rows(kind, rows)
    got = t.to_pandas()
    assert got["k"].astype(object).tolist() == [r[0] for r in want]
    assert got["v"].tolist() == [r[2] for r in want]


def test_slice_by_symbol_keys_from_another_base_and_texts():
    t = make("keyedTable", "SYMBOL")
    tv._tableInsert(t, tv.Vector.from_numpy(np.array(["p", "q", "r"], dtype=object), type="SYMBOL"),
                    np.array([1, 2, 3], dtype=np.int64), np.array([1.0, 2.0, 3.0]))
    for source in ("SYMBOL", "STRING"):
        probe = tv.Vector.from_numpy(np.array(["r", "nope", "p", ""], dtype=object), type=source)
        assert tv._sliceByKey(t, probe).to_pandas()["v"].tolist() == [3.0, 1.0]
    # A lookup adds no key: the text looked for is still absent.
    assert tv._sliceByKey(t, tv.Vector.from_numpy(np.array(["nope"], dtype=object), type="STRING")).to_pandas().empty


@pytest.mark.parametrize("key_type", ["LONG", "STRING", "SYMBOL"])
def test_rows_moved_in_place_are_found_by_key_again(key_type):
    t = make("keyedTable", key_type)
    keys = key_values(key_type, np.arange(10))
    tv._tableInsert(t, keys, np.arange(10, dtype=np.int64), np.arange(10.0))
    ev('sortBy!(t, "v", false); 0', {"t": t})
    # Present keys replace their rows where the sort put them; new ones follow.
    more = key_values(key_type, np.array([3, 12, 7, 12]))
    tv._tableInsert(t, more, np.array([0, 1, 2, 3], dtype=np.int64), np.array([30.0, 120.0, 70.0, 121.0]))
    got = t.to_pandas()
    want_keys = key_values(key_type, np.array([9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 12])).tolist()
    assert got["k"].astype(object).tolist() == want_keys
    assert got["v"].tolist() == [9.0, 8.0, 70.0, 6.0, 5.0, 4.0, 30.0, 2.0, 1.0, 0.0, 121.0]
