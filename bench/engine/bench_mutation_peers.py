"""Whole-column in-place built-ins, each timed against pandas on the same
data in the same run.

replace: engine `tv._replace(v, 3.0, -1.0)` on an engine DOUBLE vector of
10M elements (a new vector) against pandas `Series.replace(3.0, -1.0)`.
sortBy!: engine `sortBy!(t, ["sym", "px"])` on a copy of a 1M-row table
(SYMBOL-like strings, doubles, integers) against pandas
`sort_values(["sym", "px"], kind="stable")` on the same frame.
upsert!: engine `upsert!` of 1M rows (half of them new keys) into a keyed
table of 1M rows, against pandas `set_index("id")` + `combine_first` on the
new rows (the pandas way to insert or replace by a unique key).

The copies the in-place forms need are made outside the timed calls on both
sides. Best of RUNS; ratio = engine / pandas. Prints a table, asserts nothing."""
import gc
import time

import numpy as np
import pandas as pd

import _tervanecpp as tv

RUNS = 5


def best(prepare, call):
    times = []
    for _ in range(RUNS):
        state = prepare()
        gc.collect()
        start = time.perf_counter()
        call(state)
        times.append(time.perf_counter() - start)
        del state
    return min(times)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    rows = []

    data = rng.integers(0, 10, 10_000_000).astype(float)
    vector = tv.Vector.from_numpy(data)
    series = pd.Series(data)
    rows.append(("replace 10M", best(lambda: None, lambda _: tv._replace(vector, 3.0, -1.0)),
                 best(lambda: None, lambda _: series.replace(3.0, -1.0))))

    n = 1_000_000
    frame = pd.DataFrame({"sym": rng.choice([f"s{i:03d}" for i in range(500)], n), "px": rng.random(n),
                          "qty": rng.integers(0, 1000, n)})
    table = tv.Table.from_pandas(frame)
    keys = tv._global_exec('["sym", "px"]')
    rows.append(("sortBy! 1M", best(lambda: tv._global_exec("def(t) { return select * from t }")(table),
                                    lambda t: tv._sortBy_(t, keys)),
                 best(lambda: frame.copy(), lambda f: f.sort_values(["sym", "px"], kind="stable"))))

    old = pd.DataFrame({"id": rng.permutation(n).astype(np.int64), "v": rng.random(n)})
    new = pd.DataFrame({"id": rng.integers(n // 2, n + n // 2, n).astype(np.int64), "v": rng.random(n)})
    new = new.drop_duplicates("id", keep="last")
    old_t, new_t = tv.Table.from_pandas(old), tv.Table.from_pandas(new)
    idname = tv.String("id")
    rows.append(("upsert! 1M", best(lambda: tv._keyedTable(idname, old_t), lambda t: tv._upsert_(t, new_t)),
                 best(lambda: old.set_index("id"), lambda o: new.set_index("id").combine_first(o))))

    print(f"best of {RUNS}")
    print(f"{'function':<14} {'engine':>10} {'pandas':>10}   ratio")
    for name, engine, peer in rows:
        print(f"{name:<14} {engine * 1e3:8.2f} ms {peer * 1e3:8.2f} ms   {engine / peer:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
