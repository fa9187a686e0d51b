"""OLTP inserts and point lookups side by side with sqlite3 in WAL mode.
Inserts: 1M rows (id primary key, sym, price, qty, ts) in transactions of
1000, batches prepared before timing; syncOnTxnCommit false against
synchronous=NORMAL, true against synchronous=FULL, with a bare os.write +
os.fdatasync loop of the same record size as the device reference.
Lookups: one query per random primary key at 10,000 and 1M rows (their
ratio shows the index at work), and one batched `in` query.
Lookups inside an open transaction: one query per random key among the
transaction's own 1k, 16k and 64k rows (on 10,000 committed ones), against
sqlite inside its own open transaction, rounds of the sizes interleaved,
best of 3; the ratio 64k/1k shows the cost stays flat. The figures are
reported, never asserted."""
import os
import random
import sqlite3
import tempfile
import time

import numpy as np

import _tervanecpp as tv

ROWS = 1_000_000
BATCH = 1000
LOOKUPS = int(os.environ.get("KRV_BENCH_LOOKUPS", "100000"))
OPTIONS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
           "checkpointThreshold": 100, "checkpointInterval": 31536000}


def batches(n):
    rng = np.random.default_rng(3)
    ids = np.arange(n, dtype=np.int64)
    syms = np.array([f"S{i:03d}" for i in range(100)])[rng.integers(0, 100, n)]
    price = rng.random(n) * 100
    qty = rng.integers(1, 1000, n).astype(np.int32)
    ts = 1_700_000_000_000 + np.arange(n, dtype=np.int64)
    return ids, syms, price, qty, ts


def ours(path, sync, cols, rows):
    conn = tv.OLTPConnectionImpl.connect(path, dict(OPTIONS, syncOnTxnCommit=sync))
    t = conn.create_table("t", types={"id": "LONG", "sym": "SYMBOL", "price": "DOUBLE", "qty": "INT",
                                      "ts": "TIMESTAMP"}, primary="id", secondary=[])
    ids, syms, price, qty, ts = cols
    prepared = []
    for s in range(0, rows, BATCH):
        e = s + BATCH
        prepared.append([tv._eval(ids[s:e]), tv.Vector.from_list(syms[s:e].tolist(), type="SYMBOL"),
                         tv._eval(price[s:e]), tv._eval(qty[s:e]), tv._eval(ts[s:e].astype("datetime64[ms]"))])
    start = time.perf_counter()
    for b in prepared:
        conn.begin_transaction()
        tv._tableInsert(t, *b)
        conn.commit()
    elapsed = time.perf_counter() - start
    return conn, elapsed


def sqlite(path, full, cols, rows):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("pragma journal_mode=wal")
    db.execute("pragma synchronous=" + ("FULL" if full else "NORMAL"))
    db.execute("create table t (id integer primary key, sym text, price real, qty integer, ts integer)")
    ids, syms, price, qty, ts = cols
    prepared = [list(zip(ids[s:s + BATCH].tolist(), syms[s:s + BATCH].tolist(), price[s:s + BATCH].tolist(),
                         qty[s:s + BATCH].tolist(), ts[s:s + BATCH].tolist())) for s in range(0, rows, BATCH)]
    start = time.perf_counter()
    for b in prepared:
        db.execute("begin")
        db.executemany("insert into t values (?,?,?,?,?)", b)
        db.execute("commit")
    return db, time.perf_counter() - start


def device(path, record, count):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    data = b"x" * record
    start = time.perf_counter()
    for _ in range(count):
        os.write(fd, data)
        os.fdatasync(fd)
    os.close(fd)
    return time.perf_counter() - start


PENDING = (1_000, 16_000, 64_000)
PENDING_LOOKUPS = 2_000


def pending_lookups(d):
    """Seconds per key lookup among a transaction's own rows, ours and sqlite's, per size in PENDING."""
    committed = 10_000
    cols = batches(committed + max(PENDING))
    conn, _ = ours(os.path.join(d, "pending"), False, cols, committed)
    db, _ = sqlite(os.path.join(d, "pending.db"), False, cols, committed)
    t = conn.get_table("t")
    ids, syms, price, qty, ts = cols
    rng = random.Random(7)
    best = {n: [float("inf"), float("inf")] for n in PENDING}
    for _ in range(3):
        for n in PENDING:
            rows = slice(committed, committed + n)
            keys = [rng.randrange(committed, committed + n) for _ in range(PENDING_LOOKUPS)]
            conn.begin_transaction()
            tv._tableInsert(t, tv._eval(ids[rows]), tv.Vector.from_list(syms[rows].tolist(), type="SYMBOL"),
                            tv._eval(price[rows]), tv._eval(qty[rows]), tv._eval(ts[rows].astype("datetime64[ms]")))
            start = time.perf_counter()
            for k in keys:
                found = conn.sql("select * from objByName(`t) where id = k", vars={"k": k})
            mine = (time.perf_counter() - start) / len(keys)
            assert len(found) == 1
            conn.rollback()
            db.execute("begin")
            db.executemany("insert into t values (?,?,?,?,?)",
                           list(zip(ids[rows].tolist(), syms[rows].tolist(), price[rows].tolist(),
                                    qty[rows].tolist(), ts[rows].tolist())))
            start = time.perf_counter()
            for k in keys:
                got = db.execute("select * from t where id = ?", (k,)).fetchone()
            theirs = (time.perf_counter() - start) / len(keys)
            assert got is not None
            db.execute("rollback")
            best[n] = [min(best[n][0], mine), min(best[n][1], theirs)]
    for n in PENDING:
        mine, theirs = best[n]
        print(f"lookup among {n:>6} rows of an open transaction   {mine * 1e6:8.1f} us   sqlite "
              f"{theirs * 1e6:8.1f} us   ratio {mine / theirs:5.2f}   load {os.getloadavg()[0]:.1f}", flush=True)
    print(f"lookup cost at {max(PENDING)} own rows over at {min(PENDING)}: "
          f"{best[max(PENDING)][0] / best[min(PENDING)][0]:5.2f}", flush=True)
    del conn


def main():
    tv.tv_init([])
    with tempfile.TemporaryDirectory(dir=os.environ.get("KRV_BENCH_DIR")) as d:
        pending_lookups(d)
    for sync in (False, True):
        rows = ROWS if not sync else ROWS // 10
        cols = batches(rows)
        with tempfile.TemporaryDirectory(dir=os.environ.get("KRV_BENCH_DIR")) as d:
            conn, t_ours = ours(os.path.join(d, "oltp"), sync, cols, rows)
            log = os.path.getsize(os.path.join(d, "oltp", "wal"))
            del conn
            _, t_sqlite = sqlite(os.path.join(d, "lite.db"), sync, cols, rows)
            line = (f"inserts sync={sync!s:<5} {rows / t_ours / 1e3:8.1f} k rows/s   sqlite "
                    f"{rows / t_sqlite / 1e3:8.1f} k rows/s   ratio {t_sqlite / t_ours:5.2f}")
            if sync:
                commits = rows // BATCH
                t_dev = device(os.path.join(d, "raw"), max(1, log // max(1, commits)), commits)
                line += f"   commits/s {commits / t_ours:8.1f} vs bare write+fdatasync {commits / t_dev:8.1f}"
            print(line, flush=True)
    lookups = {}
    for rows in (10_000, ROWS):
        cols = batches(rows)
        with tempfile.TemporaryDirectory(dir=os.environ.get("KRV_BENCH_DIR")) as d:
            conn, _ = ours(os.path.join(d, "oltp"), False, cols, rows)
            db, _ = sqlite(os.path.join(d, "lite.db"), False, cols, rows)
            rng = random.Random(5)
            keys = [rng.randrange(rows) for _ in range(LOOKUPS)]
            start = time.perf_counter()
            for k in keys:
                conn.sql("select * from objByName(`t) where id = k", vars={"k": k})
            t_ours = time.perf_counter() - start
            start = time.perf_counter()
            for k in keys:
                db.execute("select * from t where id = ?", (k,)).fetchone()
            t_sqlite = time.perf_counter() - start
            lookups[rows] = len(keys) / t_ours
            batch = np.array(keys[:10_000], dtype=np.int64)
            start = time.perf_counter()
            found = conn.sql("select * from objByName(`t) where id in k", vars={"k": batch})
            t_in = time.perf_counter() - start
            start = time.perf_counter()
            marks = ",".join("?" * len(batch))
            db.execute(f"select * from t where id in ({marks})", batch.tolist()).fetchall()
            t_lite_in = time.perf_counter() - start
            print(f"lookups at {rows:>7} rows   {len(keys) / t_ours:9.0f}/s   sqlite {len(keys) / t_sqlite:9.0f}/s"
                  f"   ratio {t_sqlite / t_ours:5.2f}   batched in({len(batch)}) {len(found)} rows "
                  f"{len(batch) / t_in:9.0f} keys/s   sqlite {len(batch) / t_lite_in:9.0f} keys/s", flush=True)
            del conn
    print(f"lookups/s at {ROWS} rows over lookups/s at 10000 rows: {lookups[ROWS] / lookups[10_000]:5.2f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
