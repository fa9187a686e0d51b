"""One side of bench_query_peers.py in a process of its own: loads the data
into the side's own tables (timed apart), then times every workload, each call
running the query and fetching its result as numpy columns
(query_peers_common). Run by bench_query_peers.py:

    query_peers_sides.py SIDE DATA RUNS [save|check|time] REFERENCE

(without arguments, as `make bench` runs every file of the folder, it does
nothing).

SIDE is engine (its query workers from TERVANE_WORKER_NUM, set by the
caller), polars, polars1, duckdb, duckdb1, numpy or pandas. With `save` it
writes its results to REFERENCE; with `check` it compares them with those
there. Prints one JSON line: times (ms), the 1-minute load average before each
workload, verdicts, the loading time and the side's version and threads.
"""

import json
import os
import sys
import time

import numpy as np

from query_peers_common import (
    IN_SYMBOLS,
    MINUTE_MS,
    ONLY,
    WORKLOADS,
    arrow_columns,
    check,
    load_data,
    pandas_columns,
    save_reference,
    symbols,
    texts200k,
    time_workload,
)

# Each *_side function returns (workloads {name: call}, the names whose row
# order the side does not fix, {"version", "threads"}).


def engine_side(d):
    import pandas as pd
    import _tervanecpp as tv

    tv.tv_init([])
    session = tv.Session()

    def table(n):
        frame = pd.DataFrame({
            "sym": symbols(n)[d["sym%d" % n]],
            "date": d["date"].astype("datetime64[D]"),
            "price": d["price"],
            "qty": d["qty"],
            "k": d["k"],
        })
        return tv.Table.from_pandas(frame, types={"sym": "SYMBOL", "date": "DATE"})

    trades = tv.Table.from_pandas(pd.DataFrame({
        "sym": symbols(100)[d["sym100"]],
        "time": d["time"].astype("datetime64[ms]"),
        "price": d["price"],
        "qty": d["qty"],
    }), types={"sym": "SYMBOL", "time": "TIMESTAMP"})
    strs = tv.Table.from_pandas(pd.DataFrame({"s": texts200k(d["str200k"])}), types={"s": "STRING"})
    session.variable({
        "a": d["a"], "b": d["b"], "price": d["price"], "t100": table(100), "t5000": table(5000),
        "rt": tv.Table.from_pandas(pd.DataFrame({"k": d["rk"], "w": d["rw"]})), "tq": trades,
        "strs": strs["s"],
    })

    def fetch(r):
        if isinstance(r, tv.Table):
            return [r[c].to_numpy() for c in r.types]
        if isinstance(r, tv.Vector):
            return [r.to_numpy()]
        return [np.array([r.to_python()])]

    def q(script):
        return lambda: fetch(session.exec(script))

    scripts = {
        "arith": "a + b * 2",
        "sum": "sum(price)",
        "avg": "avg(price)",
        "max": "max(price)",
        "sum_mul_100": "exec sum(price * qty) from t100",
        "mavg": "mavg(price, 20)",
        "ctx_mavg_100": "select sym, mavg(price, 20) from t100 context by sym",
        "ctx_mavg_5000": "select sym, mavg(price, 20) from t5000 context by sym",
        "grp_sum_avg_100": "select sum(qty), avg(price) from t100 group by sym",
        "grp_sum_avg_5000": "select sum(qty), avg(price) from t5000 group by sym",
        "filter": "select sym, price, qty from t100 where price > 109.0",
        "grp_count_100": "select count(sym) from t100 group by sym",
        "grp_two_keys_100": "select sum(qty) from t100 group by sym, date",
        "grp_last_100": "select last(price) from t100 group by sym",
        "ctx_cumsum_100": "select sym, cumsum(qty) from t100 context by sym",
        "ctx_ratios_100": "select sym, ratios(price) from t100 context by sym",
        "where_100": "select * from t100 where price > 105.0",
        "order_by_100": "select sym, price, qty from t100 order by price",
        "order_limit_10": "select price from t100 order by price desc limit 10",
        "sort": "sort(price)",
        "isort": "isort(price)",
        "join_100": "ej(t100, rt, `k)",
        "grp_vwap_bar": "select sum(price * qty) / sum(qty) from tq group by sym, bar(time, 1m)",
        "grp_nine_bar": "select count(*), sum(qty), avg(price), first(price), last(price), max(price), min(price), "
                        "wavg(price, qty), std(price) from tq group by sym, bar(time, 1m)",
        "order_sym": "select sym, price, qty from tq order by sym",
        "order_sym_price": "select sym, price, qty from tq order by sym, price desc",
        "where_in_50": "select * from tq where price > 100 and qty > 500 and sym in [%s]"
                       % ", ".join("`" + x for x in IN_SYMBOLS),
        "sort_str": "sort(strs)",
        "distinct_str": "distinct(strs)",
        "iif_trades": "exec iif(price > 105, price * qty, -price) from tq",
    }
    workers = os.environ.get("TERVANE_WORKER_NUM") or str(os.cpu_count())
    return {n: q(s) for n, s in scripts.items()}, set(), {"version": tv.get_server_version(), "threads": workers}


def polars_side(d):
    import polars as pl

    def table(n):
        sym = pl.Series("sym", symbols(n)[d["sym%d" % n]]).cast(pl.Enum(list(symbols(n))))
        return pl.DataFrame({"sym": sym, "date": d["date"], "price": d["price"], "qty": d["qty"], "k": d["k"]})

    t100, t5000 = table(100), table(5000)
    tq = pl.DataFrame({"sym": pl.Series("sym", symbols(100)[d["sym100"]]).cast(pl.Enum(list(symbols(100)))),
                       "time": d["time"], "price": d["price"], "qty": d["qty"]})
    strs = pl.DataFrame({"s": pl.Series("s", texts200k(d["str200k"]), dtype=pl.Utf8)})
    right = pl.DataFrame({"k": d["rk"], "w": d["rw"]})
    vec = pl.DataFrame({"a": d["a"], "b": d["b"], "price": d["price"]})
    c = pl.col

    def q(query):
        return lambda: arrow_columns(query().to_arrow())

    def bar():
        return (c("time") // MINUTE_MS * MINUTE_MS).alias("bar")

    def grp(t, *aggs, keys=("sym",)):
        return q(lambda: t.group_by(list(keys)).agg(*aggs))

    w = {
        "arith": q(lambda: vec.select(c("a") + c("b") * 2)),
        "sum": q(lambda: vec.select(c("price").sum())),
        "avg": q(lambda: vec.select(c("price").mean())),
        "max": q(lambda: vec.select(c("price").max())),
        "sum_mul_100": q(lambda: t100.select((c("price") * c("qty")).sum())),
        "mavg": q(lambda: vec.select(c("price").rolling_mean(20))),
        "ctx_mavg_100": q(lambda: t100.select("sym", c("price").rolling_mean(20).over("sym"))),
        "ctx_mavg_5000": q(lambda: t5000.select("sym", c("price").rolling_mean(20).over("sym"))),
        "grp_sum_avg_100": grp(t100, c("qty").sum(), c("price").mean()),
        "grp_sum_avg_5000": grp(t5000, c("qty").sum(), c("price").mean()),
        "filter": q(lambda: t100.select("sym", "price", "qty").filter(c("price") > 109.0)),
        "grp_count_100": grp(t100, c("sym").count().alias("n")),
        "grp_two_keys_100": grp(t100, c("qty").sum(), keys=("sym", "date")),
        "grp_last_100": grp(t100, c("price").last()),
        "ctx_cumsum_100": q(lambda: t100.select("sym", c("qty").cum_sum().over("sym"))),
        "ctx_ratios_100": q(lambda: t100.select("sym", (c("price") / c("price").shift(1)).over("sym"))),
        "where_100": q(lambda: t100.filter(c("price") > 105.0)),
        "order_by_100": q(lambda: t100.select("sym", "price", "qty").sort("price", maintain_order=True)),
        "order_limit_10": q(lambda: t100.lazy().select("price").sort("price", descending=True, maintain_order=True)
                            .head(10).collect()),
        "sort": q(lambda: vec.select(c("price").sort())),
        "isort": q(lambda: vec.select(c("price").arg_sort())),
        "join_100": q(lambda: t100.join(right, on="k", how="inner", maintain_order="left")),
        "grp_vwap_bar": q(lambda: tq.group_by("sym", bar()).agg((c("price") * c("qty")).sum() / c("qty").sum())),
        "grp_nine_bar": q(lambda: tq.group_by("sym", bar()).agg(
            pl.len(), c("qty").sum(), c("price").mean().alias("a"), c("price").first().alias("f"), c("price").last().alias("l"),
            c("price").max().alias("mx"), c("price").min().alias("mn"),
            ((c("price") * c("qty")).sum() / c("qty").sum()).alias("w"), c("price").std().alias("sd"))),
        "order_sym": q(lambda: tq.select("sym", "price", "qty").sort("sym", maintain_order=True)),
        "order_sym_price": q(lambda: tq.select("sym", "price", "qty").sort(
            ["sym", "price"], descending=[False, True], maintain_order=True)),
        "where_in_50": q(lambda: tq.filter((c("price") > 100) & (c("qty") > 500) & c("sym").is_in(IN_SYMBOLS))),
        "sort_str": q(lambda: strs.select(c("s").sort())),
        "distinct_str": q(lambda: strs.select(c("s").unique(maintain_order=True))),
        "iif_trades": q(lambda: tq.select(pl.when(c("price") > 105).then(c("price") * c("qty")).otherwise(-c("price")))),
    }
    return w, set(), {"version": pl.__version__, "threads": str(pl.thread_pool_size())}


def duckdb_side(d, threads):
    import duckdb
    import pandas as pd

    con = duckdb.connect()
    if threads:
        con.execute("SET threads=%d" % threads)
    rows = len(d["price"])
    for n in (100, 5000):
        con.execute("CREATE TYPE sym%d AS ENUM (%s)" % (n, ",".join("'%s'" % x for x in symbols(n))))
        con.register("df", pd.DataFrame({
            "i": np.arange(rows, dtype=np.int64),
            "sym": pd.Categorical.from_codes(d["sym%d" % n], categories=symbols(n)),
            "date": d["date"], "price": d["price"], "qty": d["qty"], "k": d["k"],
        }))
        con.execute("CREATE TABLE t%d AS SELECT i, sym::sym%d AS sym, date, price, qty, k FROM df" % (n, n))
        con.unregister("df")
    con.register("df", pd.DataFrame({
        "i": np.arange(rows, dtype=np.int64),
        "sym": pd.Categorical.from_codes(d["sym100"], categories=symbols(100)),
        "time": d["time"], "price": d["price"], "qty": d["qty"],
    }))
    con.execute("CREATE TABLE tq AS SELECT i, sym::sym100 AS sym, time, price, qty FROM df")
    con.unregister("df")
    con.register("sdf", pd.DataFrame({"i": np.arange(rows, dtype=np.int64), "s": texts200k(d["str200k"])}))
    con.execute("CREATE TABLE strs AS SELECT i, s::VARCHAR AS s FROM sdf")
    con.unregister("sdf")
    con.register("rdf", pd.DataFrame({"k": d["rk"], "w": d["rw"]}))
    con.execute("CREATE TABLE rt AS SELECT * FROM rdf")
    con.unregister("rdf")
    con.register("vdf", pd.DataFrame({"i": np.arange(rows, dtype=np.int64), "a": d["a"], "b": d["b"],
                                      "price": d["price"]}))
    con.execute("CREATE TABLE v AS SELECT * FROM vdf")
    con.unregister("vdf")

    def q(sql):
        return lambda: arrow_columns(con.sql(sql).to_arrow_table())

    bar = "time // %d * %d" % (MINUTE_MS, MINUTE_MS)
    # `i` is the row's place in the input: the order of a window and of ties.
    mavg = "CASE WHEN count(price) OVER w = 20 THEN avg(price) OVER w END"
    win = "WINDOW w AS (%s ORDER BY i ROWS BETWEEN 19 PRECEDING AND CURRENT ROW)"
    sqls = {
        "arith": "SELECT a + b * 2 FROM v",
        "sum": "SELECT sum(price) FROM v",
        "avg": "SELECT avg(price) FROM v",
        "max": "SELECT max(price) FROM v",
        "sum_mul_100": "SELECT sum(price * qty) FROM t100",
        "mavg": "SELECT %s FROM v %s" % (mavg, win % ""),
        "ctx_mavg_100": "SELECT sym, %s FROM t100 %s" % (mavg, win % "PARTITION BY sym"),
        "ctx_mavg_5000": "SELECT sym, %s FROM t5000 %s" % (mavg, win % "PARTITION BY sym"),
        "grp_sum_avg_100": "SELECT sym, sum(qty), avg(price) FROM t100 GROUP BY sym",
        "grp_sum_avg_5000": "SELECT sym, sum(qty), avg(price) FROM t5000 GROUP BY sym",
        "filter": "SELECT sym, price, qty FROM t100 WHERE price > 109.0",
        "grp_count_100": "SELECT sym, count(sym) FROM t100 GROUP BY sym",
        "grp_two_keys_100": "SELECT sym, date, sum(qty) FROM t100 GROUP BY sym, date",
        "grp_last_100": "SELECT sym, last(price ORDER BY i) FROM t100 GROUP BY sym",
        "ctx_cumsum_100": "SELECT sym, sum(qty) OVER (PARTITION BY sym ORDER BY i ROWS UNBOUNDED PRECEDING) FROM t100",
        "ctx_ratios_100": "SELECT sym, price / lag(price) OVER (PARTITION BY sym ORDER BY i) FROM t100",
        "where_100": "SELECT sym, date, price, qty, k FROM t100 WHERE price > 105.0",
        "order_by_100": "SELECT sym, price, qty FROM t100 ORDER BY price, i",
        "order_limit_10": "SELECT price FROM t100 ORDER BY price DESC, i LIMIT 10",
        "sort": "SELECT price FROM v ORDER BY price",
        "isort": "SELECT i FROM v ORDER BY price, i",
        "join_100": "SELECT sym, date, price, qty, t100.k, w FROM t100 JOIN rt ON t100.k = rt.k",
        "grp_vwap_bar": "SELECT sym, %s AS bar, sum(price * qty) / sum(qty) FROM tq GROUP BY sym, bar" % bar,
        "grp_nine_bar": "SELECT sym, %s AS bar, count(*), sum(qty), avg(price), first(price ORDER BY i), "
                        "last(price ORDER BY i), max(price), min(price), sum(price * qty) / sum(qty), "
                        "stddev_samp(price) FROM tq GROUP BY sym, bar" % bar,
        "order_sym": "SELECT sym, price, qty FROM tq ORDER BY sym, i",
        "order_sym_price": "SELECT sym, price, qty FROM tq ORDER BY sym, price DESC, i",
        "where_in_50": "SELECT sym, time, price, qty FROM tq WHERE price > 100 AND qty > 500 AND sym IN (%s)"
                       % ",".join("'%s'" % x for x in IN_SYMBOLS),
        "sort_str": "SELECT s FROM strs ORDER BY s",
        "distinct_str": "SELECT DISTINCT s FROM strs",
        "iif_trades": "SELECT CASE WHEN price > 105 THEN price * qty ELSE -price END FROM tq",
    }
    # Without an ORDER BY of the query, SQL fixes no row order (a window's
    # rows come in partition order): those results are compared as sets of rows.
    unordered = set(sqls) - {"order_by_100", "order_limit_10", "sort", "isort", "order_sym", "order_sym_price", "sort_str"}
    count = con.execute("SELECT current_setting('threads')").fetchall()[0][0]
    return {n: q(s) for n, s in sqls.items()}, unordered, {"version": duckdb.__version__, "threads": str(count)}


def numpy_side(d):
    a, b, price, qty = d["a"], d["b"], d["price"], d["qty"]
    texts = symbols(100)

    def mavg():
        c = np.cumsum(price)
        out = np.empty_like(price)
        out[:19] = np.nan
        out[19] = c[19] / 20
        out[20:] = (c[20:] - c[:-20]) / 20
        return [out]

    def filt():
        keep = price > 109.0
        return [texts[d["sym100"][keep]], price[keep], qty[keep]]

    w = {
        "arith": lambda: [a + b * 2],
        "sum": lambda: [np.array([price.sum()])],
        "avg": lambda: [np.array([price.mean()])],
        "max": lambda: [np.array([price.max()])],
        "sum_mul_100": lambda: [np.array([(price * qty).sum()])],
        "mavg": mavg,
        "filter": filt,
        "sort": lambda: [np.sort(price, kind="stable")],
        "isort": lambda: [np.argsort(price, kind="stable")],
        "iif_trades": lambda: [np.where(price > 105, price * qty, -price)],
    }
    return w, set(), {"version": np.__version__, "threads": "1"}


def pandas_side(d):
    import pandas as pd

    def table(n):
        return pd.DataFrame({
            "sym": pd.Categorical.from_codes(d["sym%d" % n], categories=symbols(n)),
            "date": d["date"], "price": d["price"], "qty": d["qty"],
        })

    t100, t5000 = table(100), table(5000)
    vec = pd.DataFrame({"a": d["a"], "b": d["b"], "price": d["price"]})
    tq = pd.DataFrame({"sym": pd.Categorical.from_codes(d["sym100"], categories=symbols(100)),
                       "time": d["time"], "price": d["price"], "qty": d["qty"]})

    def q(query):
        return lambda: pandas_columns(query())

    def by_bar(**aggs):
        t = tq.assign(bar=tq["time"] // MINUTE_MS * MINUTE_MS, pq=tq["price"] * tq["qty"])
        return t.groupby(["sym", "bar"], observed=True, as_index=False).agg(**aggs)

    def vwap():
        g = by_bar(pq=("pq", "sum"), q=("qty", "sum"))
        return pd.DataFrame({"sym": g["sym"], "bar": g["bar"], "v": g["pq"] / g["q"]})

    def nine():
        g = by_bar(n=("price", "size"), q=("qty", "sum"), a=("price", "mean"), f=("price", "first"),
                   l=("price", "last"), mx=("price", "max"), mn=("price", "min"), pq=("pq", "sum"), sd=("price", "std"))
        g["w"] = g["pq"] / g["q"]
        return g[["sym", "bar", "n", "q", "a", "f", "l", "mx", "mn", "w", "sd"]]

    def by_sym(t, values):
        return pd.DataFrame({"sym": t["sym"], "v": values})

    def roll(t):
        g = t.groupby("sym", observed=True, sort=False)["price"]
        return by_sym(t, g.transform(lambda s: s.rolling(20).mean()))

    def grp(t, keys=("sym",)):
        return t.groupby(list(keys), observed=True, as_index=False)

    w = {
        "arith": q(lambda: vec["a"] + vec["b"] * 2),
        "sum": q(lambda: pd.Series([vec["price"].sum()])),
        "avg": q(lambda: pd.Series([vec["price"].mean()])),
        "max": q(lambda: pd.Series([vec["price"].max()])),
        "sum_mul_100": q(lambda: pd.Series([(t100["price"] * t100["qty"]).sum()])),
        "mavg": q(lambda: vec["price"].rolling(20).mean()),
        "ctx_mavg_100": q(lambda: roll(t100)),
        "ctx_mavg_5000": q(lambda: roll(t5000)),
        "grp_sum_avg_100": q(lambda: grp(t100).agg(q=("qty", "sum"), p=("price", "mean"))),
        "grp_sum_avg_5000": q(lambda: grp(t5000).agg(q=("qty", "sum"), p=("price", "mean"))),
        "filter": q(lambda: t100.loc[t100["price"] > 109.0, ["sym", "price", "qty"]]),
        "grp_count_100": q(lambda: grp(t100).agg(n=("sym", "count"))),
        "grp_two_keys_100": q(lambda: grp(t100, ("sym", "date")).agg(q=("qty", "sum"))),
        "grp_last_100": q(lambda: grp(t100).agg(p=("price", "last"))),
        "ctx_cumsum_100": q(lambda: by_sym(t100, t100.groupby("sym", observed=True)["qty"].cumsum())),
        "ctx_ratios_100": q(lambda: by_sym(
            t100, t100["price"] / t100.groupby("sym", observed=True)["price"].shift(1))),
        "grp_vwap_bar": q(vwap),
        "grp_nine_bar": q(nine),
        "order_sym": q(lambda: tq[["sym", "price", "qty"]].sort_values("sym", kind="stable")),
        "order_sym_price": q(lambda: tq[["sym", "price", "qty"]].sort_values(
            ["sym", "price"], ascending=[True, False], kind="stable")),
        "where_in_50": q(lambda: tq[(tq["price"] > 100) & (tq["qty"] > 500) & tq["sym"].isin(IN_SYMBOLS)]),
        "iif_trades": q(lambda: (tq["price"] * tq["qty"]).where(tq["price"] > 105, -tq["price"])),
    }
    return w, set(), {"version": pd.__version__, "threads": "1"}


def side_workloads(side, d):
    if side == "engine":
        return engine_side(d)
    if side.startswith("polars"):
        return polars_side(d)
    if side.startswith("duckdb"):
        return duckdb_side(d, 1 if side == "duckdb1" else 0)
    return numpy_side(d) if side == "numpy" else pandas_side(d)


def main(side, data, runs, mode, reference):
    start = time.perf_counter()
    d = load_data(data)
    w, unordered, info = side_workloads(side, d)
    info["load_s"] = time.perf_counter() - start
    times, loads, verdicts = {}, {}, {}
    for name, _ in WORKLOADS:
        if name not in w or (ONLY and name not in ONLY):
            continue
        loads[name] = os.getloadavg()[0]
        times[name], out = time_workload(w[name], runs)
        if mode == "save":
            save_reference(reference, name, out)
        elif mode == "check":
            verdicts[name] = check(reference, name, out, name in unordered)
        out = None
    print(json.dumps({"times": times, "loads": loads, "checks": verdicts, "info": info}))


if __name__ == "__main__" and len(sys.argv) > 1:
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
