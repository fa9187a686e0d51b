"""The cost of a Python strategy callback on the exchange bond engine.

The exchange bond day of bench_bond_exchange, shortened to 200,000 quote and
trade rows (200 bonds, one trade per 20 rows, 20 rows a millisecond), runs
through createBacktester ("XSHGBond") twice: once with an engine-script
onSnapshot that does nothing, once with a Python onSnapshot that does
nothing; every other callback is an engine-script no-op in both. The rows
give one book, so one onSnapshot call, per row. The difference of the two
runs is what the Python callback costs on top of the engine's own work; it
is reported per call and per event (row). Tables are built outside the
clock; best of KRV_BENCH_RUNS runs (default 3).
"""
import os
import sys
import time

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
ROWS = 200000
CHUNK = 100000
BONDS = 200
T0_MS = 1704189600000  # 2024.01.02T10:00:00

QUOTE_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "msgType": "INT", "symbolName": "STRING",
               "bidId": "INT", "bidTime": "TIMESTAMP", "bidParty": "STRING", "bidClean": "DOUBLE", "bidQty": "LONG",
               "bidDirty": "DOUBLE", "bidYield": "DOUBLE", "askId": "INT", "askTime": "TIMESTAMP",
               "askParty": "STRING", "askClean": "DOUBLE", "askQty": "LONG", "askDirty": "DOUBLE",
               "askYield": "DOUBLE", "accruedInterest": "DOUBLE", "tradeTime": "TIMESTAMP", "tradeClean": "DOUBLE",
               "tradeAccruedInterest": "DOUBLE", "tradeDirty": "DOUBLE", "yield": "DOUBLE", "tradeVolume": "INT",
               "tradeValue": "DOUBLE", "tradeType": "INT"}


def exchange_table(tv, first, n):
    """Rows [first, first + n) of the day, as bench_bond_exchange makes them."""
    import numpy as np
    import pandas as pd
    r = np.arange(first, first + n)
    symbols = np.array(["B%d" % (100000 + i) for i in range(BONDS)], dtype=object)[r % BONDS]
    times = (T0_MS + r // 20).astype("datetime64[ms]")
    bid = 99.9 - 0.001 * (r % 7)
    ask = 100.1 + 0.001 * (r % 5)
    ids = r.astype(np.int32)
    frame = pd.DataFrame({
        "symbol": symbols, "timestamp": times, "msgType": (r % 20 == 19).astype(np.int32), "symbolName": symbols,
        "bidId": ids, "bidTime": times, "bidParty": np.full(n, "p", dtype=object), "bidClean": bid,
        "bidQty": np.full(n, 100, dtype=np.int64), "bidDirty": bid, "bidYield": np.full(n, 2.5),
        "askId": ids, "askTime": times, "askParty": np.full(n, "p", dtype=object), "askClean": ask,
        "askQty": np.full(n, 100, dtype=np.int64), "askDirty": ask, "askYield": np.full(n, 2.5),
        "accruedInterest": np.zeros(n), "tradeTime": times, "tradeClean": np.full(n, 100.0),
        "tradeAccruedInterest": np.zeros(n), "tradeDirty": np.full(n, 100.0), "yield": np.full(n, 2.5),
        "tradeVolume": np.full(n, 100, dtype=np.int32), "tradeValue": np.full(n, 100.0),
        "tradeType": np.ones(n, dtype=np.int32)})
    return tv.Table.from_pandas(frame, types=QUOTE_TYPES)


def reference(tv):
    import numpy as np
    import pandas as pd
    frame = pd.DataFrame({
        "symbol": ["B%d" % (100000 + i) for i in range(BONDS)], "couponRate": np.full(BONDS, 3.0),
        "frequency": np.ones(BONDS, dtype=np.int32),
        "valueDate": np.full(BONDS, np.datetime64("2022-01-01")).astype("datetime64[D]"),
        "maturityDate": np.full(BONDS, np.datetime64("2030-01-01")).astype("datetime64[D]")})
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT",
                                              "valueDate": "DATE", "maturityDate": "DATE"})


def run(tv, ev, tables, ref, on_snapshot, serial):
    """Seconds of one backtest over the tables, engine creation outside the clock."""
    noop1, noop2, noop3 = ev("def (a){}"), ev("def (a, b){}"), ev("def (a, b, c){}")
    callbacks = {"initialize": noop1, "beforeTrading": noop1, "onSnapshot": on_snapshot, "onOrder": noop2,
                 "onTrade": noop2, "afterTrading": noop1, "finalize": noop1, "onTransaction": noop3}
    config = ev('dict(["startDate","endDate","strategyGroup","dataType","matchingMode","cash"], '
                '[2024.01.01, 2024.12.31, "XSHGBond", 2, 1, 1000000000.0])')
    fn = lambda name: getattr(tv, "plugin_backtest_" + name)  # noqa: E731
    engine = fn("createBacktester")("bench_bond_py%d" % serial, config, callbacks, False, ref)
    try:
        t0 = time.perf_counter()
        for table in tables:
            fn("appendQuotationMsg")(engine, table)
        return time.perf_counter() - t0
    finally:
        fn("dropBacktestEngine")(engine)


def main():
    try:
        import _tervanecpp as tv
    except ImportError as error:
        print("bond python callbacks: skipped (%s)" % error)
        return
    tv.tv_init([])
    ev = lambda text: tv._eval(tv._parseExpr(tv.String(text)))  # noqa: E731
    tables = [exchange_table(tv, first, CHUNK) for first in range(0, ROWS, CHUNK)]
    ref = reference(tv)

    calls = [0]

    def counting(context, msg, indicator):
        calls[0] += 1

    def nothing(context, msg, indicator):
        pass

    serial = 0
    run(tv, ev, tables, ref, tv.FunctionDef(counting, name="onSnapshot"), serial)
    callbacks = calls[0]
    best = {}
    for label, make in (("engine-script onSnapshot", lambda: ev("def (context, msg, indicator){}")),
                        ("Python onSnapshot", lambda: tv.FunctionDef(nothing, name="onSnapshot"))):
        seconds = []
        for _ in range(RUNS):
            serial += 1
            seconds.append(run(tv, ev, tables, ref, make(), serial))
        best[label] = min(seconds)
        print("%-28s %10.0f events/s  (%.3f s, %d rows)" % (label, ROWS / best[label], best[label], ROWS))
    extra = best["Python onSnapshot"] - best["engine-script onSnapshot"]
    print("onSnapshot calls per run      %10d" % callbacks)
    print("Python callback overhead      %10.3f us per call, %.3f us per event; ratio %.2f" % (
        extra / max(callbacks, 1) * 1e6, extra / ROWS * 1e6,
        best["engine-script onSnapshot"] / best["Python onSnapshot"]))
    tv.tv_uninit()


if __name__ == "__main__":
    sys.exit(main())
