"""A crypto strategy's messages are keyed by the symbol column wherever it
stands: with the documented layout (contractType first), two symbols of one
minute reach onBar as two entries, and interpreted snapshots as a dictionary
by symbol, in Python, script and JIT mode alike."""
import pandas as pd
import pytest

import _tervanecpp as tv

from crypto_frames import BAR_TYPES, DAY1, SNAP_TYPES, at, config, fn, security_info

INFO = [("BTC", 0, 1.0, 0.0, 1.0, 0.002, 0.001, 2), ("ETH", 0, 1.0, 0.0, 1.0, 0.002, 0.001, 2)]
PRICES = {"BTC": 100.0, "ETH": 10.0}


def bar_table():
    """Two minutes of BTC and ETH bars, contractType first as documented."""
    rows = []
    for minute in range(2):
        for symbol, price in PRICES.items():
            rows.append({"contractType": 0, "symbol": symbol, "tradeTime": at(DAY1, 10, minute), "tradingDay": DAY1,
                         "close": price, "open": price, "low": price, "high": price, "volume": 10.0,
                         "upLimitPrice": 0.0, "downLimitPrice": 0.0, "amount": 10.0 * price})
    rows.append(dict(rows[-1], symbol="END", tradeTime=at(DAY1, 23, 59)))
    return tv.Table.from_pandas(pd.DataFrame(rows), types=BAR_TYPES)


def snapshot_table():
    """Two times of BTC and ETH snapshots, contractType first."""
    rows = []
    for second in range(2):
        for symbol, price in PRICES.items():
            rows.append({"contractType": 0, "symbol": symbol, "timestamp": at(DAY1, 10, 0, second),
                         "tradingDay": DAY1, "lastPrice": price, "upLimitPrice": 0.0, "downLimitPrice": 0.0,
                         "totalBidQty": 5.0, "totalOfferQty": 5.0, "bidPrice": [price - 1], "bidQty": [5.0],
                         "offerPrice": [price + 1], "offerQty": [5.0], "highPrice": price, "lowPrice": price})
    rows.append(dict(rows[-1], symbol="END", timestamp=at(DAY1, 23, 59)))
    types = {k: v for k, v in SNAP_TYPES.items() if not k.startswith("trade")}
    return tv.Table.from_pandas(pd.DataFrame(rows), types=types)


# Each entry of a dictionary message logged as "key symbol-of-its-row".
SCRIPT_KEYED = """def (context, msg, indicator) {
    for (s in msg.keys()) {
        q = msg[s]
        tableInsert(context.out, stringFormat("%s %s", s, string(q.symbol)))
    }
}"""
# A compiled snapshot call gets one snapshot, not a dictionary.
SCRIPT_ONE = """def (context, msg, indicator) {
    tableInsert(context.out, stringFormat("%s %s", string(msg.symbol), string(msg.symbol)))
}"""


def run(mode, bars, pieces=False):
    """The log lines of one run."""
    log = []
    cfg = config(3 if bars else 1, msgAsPiecesOnSnapshot=pieces)
    if mode == "python":
        def on_quote(context, msg, indicator):
            log.extend("%s %s" % (key, msg[key]["symbol"]) for key in msg.to_dict())
        callback = tv.FunctionDef(on_quote)
    else:
        session = tv.Session()
        context = {"out": session.exec('streamTable(1:0, ["line"], ["STRING"])')}
        cfg["context"] = tv.convert_dictionary(context, "STRING", "ANY", False)
        callback = tv.FunctionDef(SCRIPT_ONE if mode == "jit" and not bars else SCRIPT_KEYED)
    engine = fn("createBacktester")("crypto_keys_%s_%d_%d" % (mode, bars, pieces), cfg,
                                    {"onBar" if bars else "onSnapshot": callback}, mode == "jit",
                                    security_info(INFO))
    try:
        fn("appendQuotationMsg")(engine, bar_table() if bars else snapshot_table())
    finally:
        fn("dropBacktestEngine")(engine)
    return log if mode == "python" else list(context["out"].to_pandas()["line"])


@pytest.mark.parametrize("mode", ["python", "script", "jit"])
@pytest.mark.parametrize("bars, pieces", [(True, False), (False, False), (False, True)],
                         ids=["bars", "snapshots", "snapshot pieces"])
def test_each_symbol_reaches_the_strategy_under_its_own_name(mode, bars, pieces):
    log = run(mode, bars, pieces)
    # Both minutes (or times) hold both symbols, each under its own name.
    assert sorted(log) == sorted(["BTC BTC", "ETH ETH"] * 2)
