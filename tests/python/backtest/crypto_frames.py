"""Tables and engines of the cryptocurrency backtest tests: BTC spot and the
BTC-PERP perpetual, snapshot and bar frames, and a run that records its
callbacks."""
import itertools

import pandas as pd

import _tervanecpp as tv

DAY1 = pd.Timestamp("2024-01-02")
DAY2 = pd.Timestamp("2024-01-03")
SPOT, PERP = 0, 2

SNAP_TYPES = {"contractType": "INT", "symbol": "SYMBOL", "timestamp": "TIMESTAMP", "tradingDay": "DATE",
              "bidPrice": "DOUBLE[]", "bidQty": "DOUBLE[]", "offerPrice": "DOUBLE[]", "offerQty": "DOUBLE[]",
              "tradePrice": "DOUBLE[]", "tradeQty": "DOUBLE[]"}
BAR_TYPES = {"contractType": "INT", "symbol": "SYMBOL", "tradeTime": "TIMESTAMP", "tradingDay": "DATE"}

_names = itertools.count()


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def at(day, hour, minute=0, second=0):
    return day + pd.Timedelta(hours=hour, minutes=minute, seconds=second)


def security_info(rows=None):
    rows = rows or [("BTC", 0, 1.0, 0.0, 1.0, 0.002, 0.001, 2), ("BTC-PERP", 2, 1.0, 0.1, 1.0, 0.0005, 0.0002, 2)]
    frame = pd.DataFrame(rows, columns=["symbol", "contractType", "contractSize", "marginRatio", "tradeUnit",
                                        "takerRate", "makerRate", "deliveryCommissionMode"])
    return tv.Table.from_pandas(frame, types={"symbol": "SYMBOL", "contractType": "INT",
                                              "deliveryCommissionMode": "INT"})


def funding(rows=()):
    frame = pd.DataFrame(list(rows) or None, columns=["symbol", "settlementTime", "lastFundingRate"])
    frame["settlementTime"] = frame["settlementTime"].astype("datetime64[ms]")
    frame["lastFundingRate"] = frame["lastFundingRate"].astype(float)
    return tv.Table.from_pandas(frame, types={"symbol": "SYMBOL", "settlementTime": "TIMESTAMP"})


def config(data_type=1, **extra):
    out = {"startDate": ev("2024.01.01"), "endDate": ev("2024.01.31"), "strategyGroup": "cryptocurrency",
           "dataType": tv.Int(data_type), "cash": {"spot": 10000.0, "futures": 10000.0, "option": 10000.0},
           "fundingRate": funding()}
    out.update(extra)
    return out


def snaps(rows, trades=False):
    """Snapshot rows (contractType, symbol, time, day, last, bid, ask), five of each side's quantity;
    symbol first, so the strategy's messages are keyed by it."""
    data = []
    for ct, symbol, time, day, last, bid, ask in rows:
        row = {"symbol": symbol, "contractType": ct, "timestamp": time, "tradingDay": day, "lastPrice": last,
               "upLimitPrice": 0.0, "downLimitPrice": 0.0, "totalBidQty": 5.0, "totalOfferQty": 5.0,
               "bidPrice": [bid], "bidQty": [5.0], "offerPrice": [ask], "offerQty": [5.0], "highPrice": ask,
               "lowPrice": bid}
        if trades:
            row.update(tradePrice=[last], tradeQty=[1.0])
        data.append(row)
    frame = pd.DataFrame(data)
    types = {k: v for k, v in SNAP_TYPES.items() if trades or not k.startswith("trade")}
    return tv.Table.from_pandas(frame, types=types)


def bars(rows):
    """Bar rows (contractType, symbol, time, day, close)."""
    frame = pd.DataFrame([{"symbol": s, "contractType": ct, "tradeTime": t, "tradingDay": d, "close": c, "open": c,
                           "low": c, "high": c, "volume": 10.0, "upLimitPrice": 0.0, "downLimitPrice": 0.0,
                           "amount": 10.0 * c} for ct, s, t, d, c in rows])
    return tv.Table.from_pandas(frame, types=BAR_TYPES)


def order(symbol, price, qty, direction, order_type=5):
    return (symbol, "", 0, tv.Int(order_type), price, 0.0, 0.0, qty, tv.Int(direction), 0.0, tv.Int(0), 0)


class Run:
    """A backtester whose callbacks log what they see; `hooks` may hold
    extra per-callback functions (called with the run and the message)."""

    def __init__(self, cfg=None, info=None, hooks=None, bar=False, name=None):
        self.log = []
        self.orders = []
        self.hooks = hooks or {}
        self.name = name or "crypto_%d" % next(_names)
        cbs = {"initialize": tv.FunctionDef(self._initialize), "beforeTrading": tv.FunctionDef(self._before),
               "onOrder": tv.FunctionDef(self._order), "onTrade": tv.FunctionDef(self._trade),
               "finalize": tv.FunctionDef(self._finalize)}
        cbs["onBar" if bar else "onSnapshot"] = tv.FunctionDef(self._bar if bar else self._snapshot)
        self.engine = fn("createBacktester")(self.name, cfg or config(), cbs, False, info or security_info())

    def _initialize(self, context):
        self.log.append("initialize")
        if "initialize" in self.hooks:
            self.hooks["initialize"](self, context)

    def _before(self, context):
        self.log.append("before %s" % context["tradeDate"])

    def _snapshot(self, context, msg, indicator):
        self.log.append("snapshot " + ",".join(sorted(msg.to_dict())))
        if "snapshot" in self.hooks:
            self.hooks["snapshot"](self, msg)

    def _bar(self, context, msg, indicator):
        self.log.append("bar " + ",".join(sorted(msg.to_dict())))

    def _order(self, context, msg):
        d = msg[0]
        self.orders.append((d["orderId"].to_python(), d["status"].to_python()))
        if "order" in self.hooks:
            self.hooks["order"](self, d)

    def _trade(self, context, msg):
        d = msg[0]
        self.log.append("trade %s %s %s" % tuple(d[k].to_python() for k in ("orderId", "tradeQty", "totalFee")))

    def _finalize(self, context):
        self.log.append("finalize")

    def append(self, table):
        fn("appendQuotationMsg")(self.engine, table)

    def submit(self, o, account="spot", label=""):
        return [x.to_python() for x in fn("submitOrder")(self.engine, o, label, 0, account)]

    def cash(self, account):
        return fn("getAvailableCash")(self.engine, account)

    def equity(self, account):
        return fn("getTotalPortfolios")(self.engine, account).to_pandas().iloc[0]

    def details(self, account=""):
        return fn("getTradeDetails")(self.engine, account).to_pandas()

    def drop(self):
        fn("dropBacktestEngine")(self.engine)
