"""Exchange bonds (XSHGBond) through createBacktester with Python callbacks:
books per bond and time, trades to onTransaction, the books' times and last
prices, msgAsPiecesOnSnapshot and the indicator subscription refusals."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

QUOTE_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "msgType": "INT", "symbolName": "STRING",
               "bidId": "INT", "bidTime": "TIMESTAMP", "bidParty": "STRING", "bidClean": "DOUBLE", "bidQty": "LONG",
               "bidDirty": "DOUBLE", "bidYield": "DOUBLE", "askId": "INT", "askTime": "TIMESTAMP",
               "askParty": "STRING", "askClean": "DOUBLE", "askQty": "LONG", "askDirty": "DOUBLE",
               "askYield": "DOUBLE", "accruedInterest": "DOUBLE", "tradeTime": "TIMESTAMP", "tradeClean": "DOUBLE",
               "tradeAccruedInterest": "DOUBLE", "tradeDirty": "DOUBLE", "yield": "DOUBLE", "tradeVolume": "INT",
               "tradeValue": "DOUBLE", "tradeType": "INT"}
REF_TYPES = {"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT", "valueDate": "DATE",
             "maturityDate": "DATE"}
T0 = np.datetime64("2020-01-02T10:00:00.000")
NULL_INT = -2147483648


def num(value):
    """A Python float of an engine scalar."""
    return float(value.to_python() if hasattr(value, "to_python") else value)


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


@pytest.fixture(scope="module")
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def at(minute):
    return T0 + np.timedelta64(minute * 60000, "ms")


def table(rows, types):
    frame = pd.DataFrame(rows or None, columns=list(types))
    for name, t in types.items():
        if t == "TIMESTAMP":
            frame[name] = frame[name].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=types)


def quote(symbol, minute, bid, ask, accrued=0.5):
    """A quote row; bid and ask are (id, clean) or None."""
    t = at(minute)
    bid_id, bid_clean = bid or (NULL_INT, 0.0)
    ask_id, ask_clean = ask or (NULL_INT, 0.0)
    return (symbol, t, 0, symbol, bid_id, t, "pb", bid_clean, 10, bid_clean + 1, 2.0, ask_id, t, "pa", ask_clean,
            10, ask_clean + 1, 2.2, accrued, t, 0.0, 0.0, 0.0, 0.0, 0, 0.0, 0)


def trade(symbol, minute, clean, volume):
    t = at(minute)
    return (symbol, t, 1, symbol, NULL_INT, t, "", 0.0, 0, 0.0, 0.0, NULL_INT, t, "", 0.0, 0, 0.0, 0.0, 0.0, t, clean,
            0.7, clean + 0.7, 2.1, volume, clean * volume, 1)


def end_row():
    row = list(trade("END", 10, 0.0, 0))
    return tuple(row)


def reference():
    rows = [(s, 3.0, 1, np.datetime64("2019-01-01"), np.datetime64("2030-01-01")) for s in ("B1", "B2")]
    return table(rows, REF_TYPES)


def config(extra=""):
    keys = '"startDate","endDate","strategyGroup","dataType","matchingMode","cash"'
    values = '2020.01.01, 2020.12.31, "XSHGBond", 2, 1, 1000000.0'
    if extra:
        k, v = extra.split("|")
        keys += "," + k
        values += "," + v
    return ev("dict([" + keys + "], [" + values + "])")


class Recorder:
    def __init__(self, subscribe=None):
        self.snapshots, self.transactions, self.pieces = [], [], []
        self.subscribe = subscribe

    def callbacks(self, with_transaction=True):
        def initialize(context):
            if self.subscribe:
                fn("subscribeIndicator")(context.to_dict()["engine"], self.subscribe, ev('dict(["m"], [<last(askClean)>])'))

        def on_snapshot(context, msg, indicator):
            ctx = context.to_dict()
            m = msg.to_dict()
            if "symbol" not in m:
                # msgAsPiecesOnSnapshot: symbol -> message
                self.pieces.append({str(k): (list(v.to_dict()["bidClean"]), list(v.to_dict()["askClean"]))
                                    for k, v in msg.items()})
                return
            prices = fn("getLastestPrices")(ctx["engine"]).to_dict()
            symbol = str(m["symbol"])
            self.snapshots.append((symbol, str(m["timestamp"]), str(ctx["tradeTime"]), list(m["bidClean"]),
                                   list(m["askClean"]), list(m["tradePrice"]), prices.get(symbol)))

        def on_transaction(context, msg, indicator):
            m = msg.to_dict()
            self.transactions.append((str(m["symbol"]), num(m["tradeClean"]), int(m["tradeVolume"])))

        def nothing1(context):
            pass

        def nothing2(context, msg):
            pass

        callbacks = {"initialize": initialize, "beforeTrading": nothing1, "onSnapshot": on_snapshot,
                     "onOrder": nothing2, "onTrade": nothing2, "afterTrading": nothing1, "finalize": nothing1}
        if with_transaction:
            callbacks["onTransaction"] = on_transaction
        return {k: tv.FunctionDef(f) for k, f in callbacks.items()}


def create(name, recorder, cfg=None, with_transaction=True):
    return fn("createBacktester")(name, cfg if cfg is not None else config(),
                                  recorder.callbacks(with_transaction), False, reference())


def rows():
    return [quote("B1", 0, (1, 100.1), (2, 100.5)),
            quote("B1", 0, (3, 100.3), (4, 100.4)),
            quote("B2", 1, (5, 99.0), None),      # a later time: the B1 book of minute 0 is ready
            trade("B1", 2, 100.35, 10),           # flushes B2; the trade joins B1's next book
            quote("B2", 3, None, (6, 99.3)),
            trade("B2", 3, 99.1, 4),
            end_row()]


def test_books_transactions_and_times(runtime):
    r = Recorder()
    engine = create("bond_xshg", r)
    try:
        fn("appendQuotationMsg")(engine, table(rows(), QUOTE_TYPES))
        symbols = [(s[0], s[1][-12:-4]) for s in r.snapshots]
        assert symbols == [("B1", "10:00:00"), ("B2", "10:01:00"), ("B2", "10:03:00"), ("B1", "10:02:00")]
        b1 = r.snapshots[0]
        assert b1[3] == [100.3, 100.1] and b1[4] == [100.4, 100.5]  # best first
        assert b1[1] == b1[2]  # the context's time is the book's time during the call
        # B1's book of its trade alone carries the trade's time and price.
        assert r.snapshots[3][3:6] == ([], [], [100.35])
        assert r.snapshots[2][4:6] == ([99.3], [99.1])
        assert r.transactions == [("B1", 100.35, 10), ("B2", 99.1, 4)]
        prices = fn("getLastestPrices")(engine).to_dict()
        # Each trade row prices its own bond, not only the step's last one.
        assert prices["B1"] == 100.35 and prices["B2"] == 99.1
    finally:
        fn("dropBacktestEngine")(engine)


def test_a_book_of_trades_alone_keeps_time_and_price(runtime):
    r = Recorder()
    engine = create("bond_xshg_mid", r)
    try:
        # The trade of minute 2 is read with the end marker: its book (no
        # offers) is delivered before the trade itself prices the bond.
        fn("appendQuotationMsg")(engine, table([quote("B1", 0, (1, 100.2), (2, 100.4)),
                                                quote("B2", 1, (3, 99.0), None),
                                                trade("B1", 2, 100.5, 1), end_row()], QUOTE_TYPES))
        last = r.snapshots[-1]
        assert last[0] == "B1" and last[1][-12:-4] == "10:02:00" and last[1] == last[2]
        assert last[5] == [100.5] and last[6] == pytest.approx(100.3)  # still the mid, not 0
        assert fn("getLastestPrices")(engine).to_dict()["B1"] == 100.5
    finally:
        fn("dropBacktestEngine")(engine)


def test_pieces_are_deep_copies(runtime):
    r = Recorder()
    engine = create("bond_xshg_pieces", r, config('"msgAsPiecesOnSnapshot"|true'))
    try:
        fn("appendQuotationMsg")(engine, table([quote("B1", 0, (1, 100.2), None), quote("B2", 0, (2, 99.5), (3, 99.7)),
                                                quote("B1", 1, None, None)], QUOTE_TYPES))
        assert r.pieces == [{"B1": ([100.2], []), "B2": ([99.5], [99.7])}]
    finally:
        fn("dropBacktestEngine")(engine)


def test_subscription_refusals(runtime):
    cases = [("kline", True, "kline"),
             ("transaction", False,
              "[PLUGIN::BACKTEST] Can't subscribe transaction indicator when not set onTransaction callback."),
             ("tick", True, "tick")]
    for kind, with_transaction, message in cases:
        engine = create("bond_xshg_sub", Recorder(kind), with_transaction=with_transaction)
        try:
            with pytest.raises(Exception) as info:
                fn("appendQuotationMsg")(engine, table([quote("B1", 0, (1, 100.2), None)], QUOTE_TYPES))
            assert message in str(info.value)
        finally:
            fn("dropBacktestEngine")(engine)


def test_an_invalid_message_type_is_refused(runtime):
    engine = create("bond_xshg_bad", Recorder())
    try:
        bad = list(quote("B1", 0, (1, 100.2), None))
        bad[2] = 2
        with pytest.raises(Exception) as info:
            fn("appendQuotationMsg")(engine, table([tuple(bad)], QUOTE_TYPES))
        assert "[PLUGIN::BACKTEST] Invalid msgType 2" in str(info.value)
    finally:
        fn("dropBacktestEngine")(engine)


def test_snapshot_and_transaction_indicators(runtime):
    for kind, metric, expected in [("snapshot", "<double(timestamp)>", 4), ("transaction", "<tradeClean * 2>", 2)]:
        seen = []

        class WithIndicator(Recorder):
            def callbacks(self, with_transaction=True):
                callbacks = super().callbacks(with_transaction)

                def initialize(context):
                    fn("subscribeIndicator")(context.to_dict()["engine"], kind, ev('dict(["m"], [' + metric + '])'))

                def on_snapshot(context, msg, indicator):
                    if kind == "snapshot":
                        row = indicator.to_dict()
                        seen.append((str(row["symbol"]), num(row["m"]), str(msg.to_dict()["symbol"])))

                def on_transaction(context, msg, indicator):
                    if kind == "transaction":
                        m = msg.to_dict()
                        seen.append((str(indicator.to_dict()["symbol"]), num(indicator.to_dict()["m"]),
                                     num(m["tradeClean"]) * 2))

                callbacks["initialize"] = tv.FunctionDef(initialize)
                callbacks["onSnapshot"] = tv.FunctionDef(on_snapshot)
                callbacks["onTransaction"] = tv.FunctionDef(on_transaction)
                return callbacks

        engine = create("bond_xshg_ind_" + kind, WithIndicator())
        try:
            fn("appendQuotationMsg")(engine, table(rows(), QUOTE_TYPES))
            assert len(seen) == expected
            if kind == "snapshot":
                # Each book gets the indicator row of its own symbol.
                assert all(s[0] == s[2] for s in seen)
            else:
                # Row i of the transaction indicator goes with trade i.
                assert [s[0] for s in seen] == ["B1", "B2"] and all(s[1] == pytest.approx(s[2]) for s in seen)
        finally:
            fn("dropBacktestEngine")(engine)


def test_long_party_names_reach_each_book(runtime):
    """Party names too long to live inside a string object reach every book
    with their own offers, also when a bond's depth shrinks and grows again."""
    name = "Industrial and Commercial Bank of China "
    seen = []

    class Parties(Recorder):
        def callbacks(self, with_transaction=True):
            callbacks = super().callbacks(with_transaction)

            def on_snapshot(context, msg, indicator):
                m = msg.to_dict()
                seen.append((str(m["symbol"]), [str(p) for p in m["bidParty"]], [str(p) for p in m["askParty"]]))

            callbacks["onSnapshot"] = tv.FunctionDef(on_snapshot)
            return callbacks

    def offer_row(symbol, minute, i, bid, ask):
        # prices fall with i on the bid side and rise on the ask side: books keep arrival order
        row = list(quote(symbol, minute, (2 * i, 100.0 - i * 0.01) if bid else None,
                         (2 * i + 1, 101.0 + i * 0.01) if ask else None))
        row[6], row[13] = (name + bid) if bid else "", (name + ask) if ask else ""
        return tuple(row)

    books = [(0, [("a", "x"), ("b", "y")]), (1, [("c", None)]), (2, [("d", "z"), ("e", None), ("f", None)]),
             (3, [(None, "w")])]
    data = [offer_row("B1", minute, i, bid, ask) for minute, offers in books for i, (bid, ask) in enumerate(offers)]
    engine = create("bond_xshg_parties", Parties())
    try:
        fn("appendQuotationMsg")(engine, table(data + [quote("B2", 4, (9, 99.0), None), end_row()], QUOTE_TYPES))
        expected = [("B1", [name + b for b, _ in offers if b], [name + a for _, a in offers if a])
                    for _, offers in books]
        assert seen[:4] == expected
        assert seen[4] == ("B2", ["pb"], [])
    finally:
        fn("dropBacktestEngine")(engine)
