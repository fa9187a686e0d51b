"""A random run of inserts, upserts (with and without ignoreNull), schema
changes (dropColumns!, addColumn, rename!, reorderColumns!, replaceColumn!),
sortBy!, ffill!, deletes and removeHead! on each in-memory keyed kind,
checked after every step against the same operations applied row by row to
a Python model: the table holds one row per key, in the model's order, and
sliceByKey finds each key's row. Changes that would break the key rule
(dropping the key or time column, repeating a key) are refused and change
nothing."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

ev = tv._global_exec

KINDS = ["keyedTable", "indexedTable", "latestKeyedTable", "latestIndexedTable"]


class Model:
    def __init__(self, latest):
        self.latest = latest
        self.names = ["k", "ts", "v"]
        self.rows = []  # dicts, in the table's order

    def where(self, key):
        for i, r in enumerate(self.rows):
            if r["k"] == key:
                return i
        return -1

    def upsert(self, batch, ignore_null):
        # Each row in turn.
        for row in batch:
            i = self.where(row["k"])
            if i < 0:
                self.rows.append(dict(row))
                continue
            held = self.rows[i]
            if self.latest and row["ts"] < held["ts"]:
                continue
            for name, value in row.items():
                if ignore_null and isinstance(value, float) and np.isnan(value):
                    continue
                held[name] = value

    def frame(self):
        return pd.DataFrame([[r[n] for n in self.names] for r in self.rows], columns=self.names)


def key_of(key_type, n):
    return int(n) if key_type == "LONG" else "K%d" % n


def check(t, model, rng, key_type):
    got = t.to_pandas()
    assert list(got.columns) == model.names
    want = model.frame()
    # Both indexes made anew: an empty frame's index type differs between pandas versions.
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True), check_dtype=False)
    assert len(set(got["k"])) == len(got)
    if model.rows:
        probe = [model.rows[int(i)]["k"] for i in rng.integers(0, len(model.rows), 3)] + [key_of(key_type, 10**6)]
        sliced = tv._sliceByKey(t, tv.Vector.from_numpy(np.array(probe, dtype=np.int64 if key_type == "LONG" else object)))
        assert sliced.to_pandas()["k"].tolist() == probe[:3]


@pytest.mark.parametrize("key_type", ["LONG", "STRING"])
@pytest.mark.parametrize("kind", KINDS)
def test_random_operations_keep_one_row_per_key(kind, key_type):
    rng = np.random.default_rng(abs(hash((kind, key_type))) % 2**32)
    latest = kind.startswith("latest")
    time = '"ts", ' if latest else ""
    ev(f'mt = {kind}("k", {time}1:0, ["k", "ts", "v"], ["{key_type}", "LONG", "DOUBLE"])')
    t = ev("mt")
    model = Model(latest)
    extra = 0
    for step in range(300):
        op = rng.choice(["insert", "insert", "insert", "upsertNull", "drop", "add", "rename", "reorder",
                         "replaceKeys", "repeatKeys", "sort", "ffill", "delete", "head", "dropKey"])
        if op in ("insert", "upsertNull"):
            n = int(rng.integers(1, 12))
            batch = []
            for _ in range(n):
                row = {"k": key_of(key_type, rng.integers(0, 40)), "ts": int(rng.integers(0, 20))}
                for name in model.names:
                    if name not in ("k", "ts"):
                        row[name] = float("nan") if rng.random() < 0.3 else float(rng.integers(0, 100))
                batch.append(row)
            frame = pd.DataFrame([[r[c] for c in model.names] for r in batch], columns=model.names)
            if key_type == "STRING":
                frame["k"] = frame["k"].astype(object)
            source = tv.Table.from_pandas(frame)
            if op == "upsertNull":
                tv._upsert_(t, source, True)
            elif step % 2:
                tv._append_(t, source)
            else:
                tv._tableUpsert(t, source)
            model.upsert(batch, op == "upsertNull")
        elif op == "drop":
            others = [c for c in model.names if c not in ("k", "ts")]
            if len(others) > 1:
                name = others[int(rng.integers(0, len(others)))]
                ev(f"dropColumns!(mt, `{name})")
                model.names.remove(name)
                for r in model.rows:
                    del r[name]
        elif op == "dropKey":
            name = "ts" if latest and rng.random() < 0.5 else "k"
            with pytest.raises(RuntimeError, match="can't be dropped"):
                ev(f"dropColumns!(mt, `{name})")
        elif op == "add":
            extra += 1
            name = "x%d" % extra
            ev(f'addColumn(mt, `{name}, "DOUBLE")')
            model.names.append(name)
            for r in model.rows:
                r[name] = float("nan")
        elif op == "rename":
            others = [c for c in model.names if c not in ("k", "ts")]
            old = others[int(rng.integers(0, len(others)))]
            extra += 1
            new = "r%d" % extra
            ev(f"rename!(mt, `{old}, `{new})")
            model.names[model.names.index(old)] = new
            for r in model.rows:
                r[new] = r.pop(old)
        elif op == "reorder":
            order = [model.names[int(i)] for i in rng.permutation(len(model.names))]
            ev("reorderColumns!(mt, [" + ",".join('"%s"' % c for c in order) + "])")
            model.names = order
        elif op == "replaceKeys" and model.rows:
            # New keys, one per row: the rows keep their places under new keys.
            fresh = [key_of(key_type, n) for n in rng.permutation(40)[: len(model.rows)]]
            tv._replaceColumn_(t, "k", tv.Vector.from_numpy(np.array(fresh, dtype=np.int64 if key_type == "LONG" else object)))
            for r, k in zip(model.rows, fresh):
                r["k"] = k
        elif op == "repeatKeys" and len(model.rows) > 1:
            keys = [model.rows[0]["k"]] * len(model.rows)
            with pytest.raises(RuntimeError, match="repeats the key"):
                tv._replaceColumn_(t, "k", tv.Vector.from_numpy(np.array(keys, dtype=np.int64 if key_type == "LONG" else object)))
        elif op == "sort":
            ev("sortBy!(mt, `k, false)")
            model.rows.sort(key=lambda r: r["k"], reverse=True)
        elif op == "ffill":
            ev("ffill!(mt)")
            for name in model.names:
                last = float("nan")
                for r in model.rows:
                    value = r[name]
                    if isinstance(value, float) and np.isnan(value):
                        r[name] = last
                    else:
                        last = value
        elif op == "delete" and model.rows:
            victim = model.rows[int(rng.integers(0, len(model.rows)))]["k"]
            literal = victim if key_type == "LONG" else '"%s"' % victim
            ev(f"delete from mt where k = {literal}")
            model.rows = [r for r in model.rows if r["k"] != victim]
        elif op == "head" and model.rows:
            ev("removeHead!(mt, 1)")
            model.rows = model.rows[1:]
        check(t, model, rng, key_type)
