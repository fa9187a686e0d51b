"""Keyed stores filled with new keys, and `find`, on one thread: the cost of a
new key must not grow with the keys already held.

Fills (each of keyedTable, indexedTable, latestKeyedTable, latestIndexedTable
and keyedStreamTable, with LONG, STRING and SYMBOL keys):
- `tableInsert` of 1,000-row batches of new keys up to KEYS keys (4M);
- 200,000 single-row `tableInsert`s of new keys (SINGLE).
Each fill is one script loop run by the engine over columns made before (the
batch or row is a slice of them); its clocks hold the loop alone, split at
100,000 keys and at KEYS - 1M keys, so the per-key cost of the first 100,000
and of the last million are read from the same fill. Peer: the same loop of
appends into a plain `table` of new empty columns of the same types
(`array(type, 0, 1)`), made fresh as the keyed tables are: its SYMBOL column
has a symbol base of its own, so both sides map the same texts into a base of
their own (a peer sharing the keys' base would only copy positions). Figures:
the whole fill
(engine / peer, want <= 5), and last-million per key / first-100,000 per key
(want <= 1.5).

`dict` bulk sets: `d[keys[s:e]] = values[s:e]` of 1,000 new keys at a time up
to KEYS keys (LONG and STRING keys), clocks as above; peer: its own first
100,000 (the ratio is last / first per key).

`find(x, y)` of 1M values (half present, some repeated) in 10M (LONG, STRING),
its clock holding the call alone; peer: `y in x` on the same data, the same
way. Want find / in <= 2.

One query worker (TERVANE_WORKER_NUM=1, set here). Each figure is the best of
RUNS runs; a fill's runs take turns with its peer's. Prints the machine's load average before and after, and a table;
asserts nothing.

    PYTHONPATH=build/python python3 bench/engine/bench_keyed_growth.py [word ...]

Words pick the rows whose name holds them ("keyedTable", "SYMBOL", "find").
KRV_BENCH_KEYED_KEYS (default 4000000) and KRV_BENCH_KEYED_SINGLE (default
200000) scale a quick run down; KRV_BENCH_KEYED_RUNS sets RUNS (default 3)."""
import gc
import os
import sys
import time

os.environ["TERVANE_WORKER_NUM"] = "1"

import _tervanecpp as tv  # noqa: E402

KEYS = int(os.environ.get("KRV_BENCH_KEYED_KEYS", 4_000_000))
SINGLE = int(os.environ.get("KRV_BENCH_KEYED_SINGLE", 200_000))
RUNS = int(os.environ.get("KRV_BENCH_KEYED_RUNS", 3))
BATCH = 1000
FIRST = 100_000
LAST = 1_000_000
KINDS = ["keyedTable", "indexedTable", "latestKeyedTable", "latestIndexedTable", "keyedStreamTable"]
KEY_TYPES = ["LONG", "STRING", "SYMBOL"]

SETUP = """
def bkMake(kind, keyType) {
    names = ["k", "ts", "v"]
    types = [keyType, "LONG", "DOUBLE"]
    if (kind == "table") return table(array(keyType, 0, 1) as k, array("LONG", 0, 1) as ts, array("DOUBLE", 0, 1) as v)
    if (kind == "keyedTable") return keyedTable("k", 1:0, names, types)
    if (kind == "indexedTable") return indexedTable("k", 1:0, names, types)
    if (kind == "latestKeyedTable") return latestKeyedTable("k", "ts", 1:0, names, types)
    if (kind == "latestIndexedTable") return latestIndexedTable("k", "ts", 1:0, names, types)
    return keyedStreamTable("k", 1:0, names, types)
}
def bkKeys(keyType, n) {
    k = til(n)
    if (keyType == "LONG") return k
    if (keyType == "STRING") return string(k)
    return symbol(string(k))
}
"""
# The loops run at the top level: a script function's parameter would be a
# copy of its own, not the store.
BATCHES_LOOP = """for (b in 0:{count}) {{ s = {lo} + b * {bs}; e = s + {bs};
    tableInsert(bkT, bkK[s:e], bkTs[s:e], bkV[s:e]) }}; 0"""
ROWS_LOOP = "for (i in {lo}:{hi}) tableInsert(bkT, bkK[i], bkTs[i], bkV[i]); 0"
DICT_LOOP = """for (b in 0:{count}) {{ s = {lo} + b * {bs}; e = s + {bs}; bkD[bkK[s:e]] = bkV[s:e] }}; 0"""


def timed(script):
    start = time.perf_counter()
    tv._global_exec(script)
    return time.perf_counter() - start


def splits(total):
    """Where a fill of `total` keys is split: the first 100,000, the middle, the last million."""
    first = min(FIRST, total)
    last_from = max(first, total - LAST)
    return [(0, first), (first, last_from), (last_from, total)]


def fill(kind, key_type, total, rows):
    """The clocks of one fill's parts (seconds), on a fresh store."""
    tv._global_exec(f'bkT = bkMake("{kind}", "{key_type}"); 0')
    parts = []
    for lo, hi in splits(total):
        if hi <= lo:
            parts.append(0.0)
            continue
        gc.collect()
        if rows:
            parts.append(timed(ROWS_LOOP.format(lo=lo, hi=hi)))
        else:
            parts.append(timed(BATCHES_LOOP.format(lo=lo, count=(hi - lo) // BATCH, bs=BATCH)))
    size = tv._global_exec("size(bkT)")
    if int(size) != total:
        raise SystemExit(f"{kind} {key_type}: {int(size)} rows after {total} new keys")
    tv._global_exec("bkT = 0; 0")
    return parts


def dict_fill(key_type, total):
    tv._global_exec(f'bkD = dict(`{key_type}, `DOUBLE); 0')
    parts = []
    for lo, hi in splits(total):
        gc.collect()
        parts.append(timed(DICT_LOOP.format(lo=lo, count=(hi - lo) // BATCH, bs=BATCH)) if hi > lo else 0.0)
    if int(tv._global_exec("size(bkD)")) != total:
        raise SystemExit(f"dict {key_type}: wrong size")
    tv._global_exec("bkD = 0; 0")
    return parts


def best_parts_interleaved(call, peer):
    """best_parts of both, their runs taken in turn (the peer's first in odd rounds)."""
    ours, theirs = [], []
    for r in range(RUNS):
        if r % 2:
            theirs.append(peer())
            ours.append(call())
        else:
            ours.append(call())
            theirs.append(peer())
    return ([min(x[i] for x in ours) for i in range(3)], [min(x[i] for x in theirs) for i in range(3)])


def best_parts(call):
    runs = [call() for _ in range(RUNS)]
    return [min(r[i] for r in runs) for i in range(3)]


def per_key(parts, total):
    (a, b), _, (c, d) = splits(total)
    return parts[0] / max(b - a, 1), parts[2] / max(d - c, 1)


def wanted(only, name):
    return not only or any(word in name.split() or word == name for word in only)


def main():
    only = sys.argv[1:]
    tv.tv_init([])
    tv._global_exec(SETUP + "0")
    print(f"one query worker; best of {RUNS}; fills to {KEYS:,} keys in batches of {BATCH}, "
          f"{SINGLE:,} single rows")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'case':<44} {'engine s':>9} {'peer s':>8} {'ratio':>6} {'first us/key':>13} "
          f"{'last us/key':>12} {'last/first':>10}")

    def row(name, engine, peer, first, last):
        ratio = f"{engine / peer:6.2f}" if peer else "     -"
        peer_text = f"{peer:8.3f}" if peer else "       -"
        print(f"{name:<44} {engine:9.3f} {peer_text} {ratio} {first * 1e6:13.3f} {last * 1e6:12.3f} "
              f"{last / first:10.2f}", flush=True)

    for key_type in KEY_TYPES:
        names = [f"{kind} {key_type} batches" for kind in KINDS] + [f"{kind} {key_type} rows" for kind in KINDS]
        names += [f"dict {key_type} batches"]
        if not any(wanted(only, n) for n in names):
            continue
        tv._global_exec(f'bkK = bkKeys("{key_type}", {KEYS}); bkTs = til({KEYS}); '
                        f"bkV = double(til({KEYS})); 0")
        for rows, total, label in ((False, KEYS, "batches"), (True, SINGLE, "rows")):
            if not any(wanted(only, f"{kind} {key_type} {label}") for kind in KINDS):
                continue
            for kind in KINDS:
                name = f"{kind} {key_type} {label}"
                if not wanted(only, name):
                    continue
                # Rounds interleaved with the peer's: the machine's state
                # drifts between rounds, and both sides of a ratio see it.
                parts, peer_parts = best_parts_interleaved(lambda: fill(kind, key_type, total, rows),
                                                           lambda: fill("table", key_type, total, rows))
                peer = sum(peer_parts)
                first, last = per_key(parts, total)
                row(f"{name} ({total:,} keys)", sum(parts), peer, first, last)
        name = f"dict {key_type} batches"
        if key_type != "SYMBOL" and wanted(only, name):
            parts = best_parts(lambda: dict_fill(key_type, KEYS))
            first, last = per_key(parts, KEYS)
            row(f"{name} ({KEYS:,} keys)", sum(parts), None, first, last)
        tv._global_exec("bkK = 0; bkTs = 0; bkV = 0; 0")

    for key_type in ("LONG", "STRING"):
        name = f"find {key_type}"
        if not wanted(only, name) and not wanted(only, "find"):
            continue
        n, m = 10 * LAST, LAST
        make = "x = rand(1000000000, {n}); y = join(x[rand({n}, {h})], rand(1000000000, {h}) + 1000000000); "
        if key_type == "STRING":
            make += "x = string(x); y = string(y); "
        tv._global_exec(("bfX = 0; bfY = 0; " + make + "bfX = x; bfY = y; 0").format(n=n, h=m // 2))
        ours, theirs = [], []
        for _ in range(RUNS):  # interleaved
            gc.collect()
            ours.append(timed("r = find(bfX, bfY); 0"))
            gc.collect()
            theirs.append(timed("r = bfY in bfX; 0"))
        check = tv._global_exec("f = find(bfX, bfY); and(all((f >= 0) == (bfY in bfX)), all(bfX[f[f >= 0]] == bfY[f >= 0]))")
        if not bool(check):
            raise SystemExit("find disagrees with in")
        e, p = min(ours), min(theirs)
        print(f"{'find ' + key_type + ' 1M in 10M (peer: in)':<44} {e:9.3f} {p:8.3f} {e / p:6.2f}", flush=True)
        tv._global_exec("bfX = 0; bfY = 0; r = 0; f = 0; x = 0; y = 0; 0")

    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    tv.tv_uninit()


if __name__ == "__main__":
    main()
