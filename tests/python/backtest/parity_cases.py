"""One small strategy written three ways (Python callbacks, interpreted script,
compiled script) and the small quotation tables it runs on, for every account
kind, data type and matching mode a backtester takes in JIT mode.

The strategy buys at a price that trades and rests a second buy far below the
market on its first quotation, keeps the resting order's id from onOrder and
cancels by that id on the second, sells what the position query says is held
on the third, and writes every field of every onOrder and onTrade message
and each position read to a log; with level-2 ticks, the deal records are
its quotations. `run(case, form)` gives the run's log and
its outputs; the forms must agree."""
import datetime
import itertools
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

import _tervanecpp as tv

FORMS = ("python", "interpreted", "jit")
OUTPUTS = ("getTradeDetails", "getDailyPosition", "getDailyTotalPortfolios", "getReturnSummary")
SYM = "S1"
# Level-2 ticks name their exchange: orders of a symbol go to that exchange's
# simulator, which its symbolSource 0 feeds.
TICK_SYM = "600000.XSHG"
TICK_TYPES = (0, 5, 6)
_names = itertools.count()


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def date(day):
    return tv.convert_scalar(day.date(), "DATE")


# ---- quotation tables ----------------------------------------------------------------------------

DAYS = pd.bdate_range("2024-01-02", periods=4)

STOCK_BAR = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
FUTURES_BAR = {"symbol": "STRING", "symbolSource": "STRING", "tradeTime": "TIMESTAMP", "tradingDay": "DATE",
               "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE", "close": "DOUBLE", "volume": "LONG",
               "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
OPTION_EXTRA = {"signal": "DOUBLE[]", "prevClosePrice": "DOUBLE", "settlementPrice": "DOUBLE",
                "prevSettlementPrice": "DOUBLE", "underlyingPrice": "DOUBLE", "Theta": "DOUBLE", "Vega": "DOUBLE",
                "Gamma": "DOUBLE", "Delta": "DOUBLE", "IV": "DOUBLE"}
OPTION_BAR = dict(list(FUTURES_BAR.items())[:9] + [("amount", "DOUBLE")] + list(FUTURES_BAR.items())[9:],
                  **OPTION_EXTRA)
STOCK_SNAPSHOT = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
                  "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG",
                  "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]",
                  "offerQty": "LONG[]"}
STOCK_TRADE_SNAPSHOT = dict(STOCK_SNAPSHOT, tradePrice="DOUBLE[]", tradeQty="LONG[]")
FUTURES_SNAPSHOT = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "tradingDay": "DATE",
                    "lastPrice": "DOUBLE", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE",
                    "totalBidQty": "LONG", "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
                    "offerPrice": "DOUBLE[]", "offerQty": "LONG[]", "highPrice": "DOUBLE", "lowPrice": "DOUBLE"}
OPTION_SNAPSHOT = dict(FUTURES_SNAPSHOT, **OPTION_EXTRA)
BOND_SNAPSHOT = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "bidSettlType": "INT[]",
                 "bidQty": "LONG[]", "bidPrice": "DOUBLE[]", "bidYield": "DOUBLE[]", "askSettlType": "INT[]",
                 "askQty": "LONG[]", "askPrice": "DOUBLE[]", "askYield": "DOUBLE[]", "tradePrice": "DOUBLE[]",
                 "tradeQty": "LONG[]", "settlType": "INT[]", "yield": "DOUBLE[]"}
STOCK_TICK = {"symbol": "STRING", "symbolSource": "INT", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "channelNo": "INT", "seqNum": "LONG"}
STOCK_TICK_SNAPSHOT = dict(STOCK_TICK, lastPrice="DOUBLE", upLimitPrice="DOUBLE", downLimitPrice="DOUBLE",
                           totalBidQty="LONG", totalOfferQty="LONG", bidPrice="DOUBLE[]", bidQty="LONG[]",
                           offerPrice="DOUBLE[]", offerQty="LONG[]")
TICK_FREQUENCY = 3000  # data type 5: the simulator's snapshots every three seconds
BOND_LOT = 10_000_000  # an interbank order's quantities are whole lots of face value
BOND_BAR = {"symbol": "STRING", "symbolName": "STRING", "tradeDate": "TIMESTAMP", "tradeClean": "DOUBLE",
            "tradeDirty": "DOUBLE", "tradeAccruedInterest": "DOUBLE", "yield": "DOUBLE", "tradeVolume": "DOUBLE"}


def quote_times(data_type):
    """The quotation times: one a day at the close for day bars, three
    minutes of two days for minute bars, six snapshots three seconds apart
    on each of two days (ticks half a second into each three-second period,
    so that each quotation time has a snapshot period of its own)."""
    if data_type in TICK_TYPES:
        return [t + pd.Timedelta(milliseconds=500) for t in quote_times(1)]
    if data_type == 4:
        return [d + pd.Timedelta(hours=15) for d in DAYS]
    if data_type == 3:
        return [d + pd.Timedelta(hours=9, minutes=30 + m) for d in DAYS[:2] for m in range(3)]
    return [d + pd.Timedelta(hours=9, minutes=30, seconds=3 * k) for d in DAYS[:2] for k in range(6)]


def price_at(k):
    return round(10.0 + 0.1 * (k % 3), 2)


def table(rows, types):
    frame = pd.DataFrame(rows, columns=list(types))
    for name, t in types.items():
        if t == "TIMESTAMP":
            frame[name] = frame[name].astype("datetime64[ms]")
    return tv.Table.from_pandas(frame, types=types)


def bar_row(kind, t, p, end=False):
    sym = "END" if end else SYM
    low, high, up, down = (0.0,) * 4 if end else (p - 0.05, p + 0.05, round(p * 1.1, 2), round(p * 0.9, 2))
    volume = 0 if end else 1_000_000
    day = t.normalize()
    if kind in ("stock", "securityCreditAccount"):
        return (sym, t, p, low, high, p, volume, up, down)
    if kind == "futures":
        return (sym, "CFFEX", t, day, p, low, high, p, volume, up, down)
    if kind == "option":
        return (sym, "XSHG", t, day, p, low, high, p, volume, p * volume, up, down, [0.0], p, p, p, 10.0, 0.1, 0.2,
                0.3, 0.4, 0.5)
    if kind == "CFETSBond":
        return (sym, sym, t, 100.0 + p, 101.0 + p, 1.0, 0.03, 0.0 if end else 1000.0)
    raise ValueError(kind)


def snapshot_row(kind, t, p, end=False):
    sym = "END" if end else SYM
    bid, ask = ([], []) if end else ([round(p - 0.01, 2), round(p - 0.02, 2)], [round(p + 0.01, 2), round(p + 0.02, 2)])
    qty = [] if end else [50_000, 50_000]
    up, down = (0.0, 0.0) if end else (round(p * 1.1, 2), round(p * 0.9, 2))
    total = 0 if end else 100_000
    if kind in ("stock", "securityCreditAccount"):
        return (sym, "XSHG", t, p, up, down, total, total, bid, qty, ask, qty)
    if kind == "CFETSBond":
        bid, ask = ([], []) if end else ([100.0 + b for b in bid], [100.0 + a for a in ask])
        lots = [] if end else [5 * BOND_LOT, 5 * BOND_LOT]
        ones = [1] * len(lots)
        yields = [0.02] * len(lots)
        trades = [] if end else [100.0 + p]
        return (sym, "X_BOND", t, ones, lots, bid, yields, ones, lots, ask, yields, trades, [10] * len(trades),
                [1] * len(trades), [0.02] * len(trades))
    base = (sym, "CFFEX" if kind == "futures" else "XSHG", t, t.normalize(), p, up, down, total, total, bid, qty,
            ask, qty, p + 0.05, p - 0.05)
    if kind == "futures":
        return base
    return base + ([0.0], p, p, p, 10.0, 0.1, 0.2, 0.3, 0.4, 0.5)


def tick_rows(times, with_snapshots):
    """At each time a bid and an ask entrust a tick either side of the price
    and a deal at the price between them; with data type 6 also a snapshot of
    that book."""
    rows, seq = [], 0
    blank = (None,) * 5 + ([], [], [], [])
    for k, t in enumerate(times):
        p = price_at(k)
        bid, ask = round(p - 0.01, 2), round(p + 0.01, 2)
        rows.append((TICK_SYM, 0, t, 0, 2, bid, 50_000, seq + 1, 0, 1, 1, seq + 1))
        rows.append((TICK_SYM, 0, t, 0, 2, ask, 50_000, 0, seq + 2, 2, 1, seq + 2))
        rows.append((TICK_SYM, 0, t, 1, 0, p, 1_000, seq + 1, seq + 2, 1, 1, seq + 3))
        seq += 3
        if with_snapshots:
            rows.append((TICK_SYM, 0, t, 2, 0, 0.0, 0, 0, 0, 0, 1, 0, p, round(p * 1.1, 2), round(p * 0.9, 2),
                         49_000, 49_000, [bid, round(bid - 0.01, 2)], [49_000, 50_000], [ask, round(ask + 0.01, 2)],
                         [49_000, 50_000]))
    rows = [row + blank if with_snapshots and len(row) == len(STOCK_TICK) else row for row in rows]
    end = ("END", 0, times[-1] + pd.Timedelta(hours=6), 0, 2, 0.0, 0, 0, 0, 1, 1, seq + 1)
    rows.append(end + blank if with_snapshots else end)
    return table(rows, STOCK_TICK_SNAPSHOT if with_snapshots else STOCK_TICK)


def quotations(kind, data_type):
    times = quote_times(data_type)
    if data_type in TICK_TYPES:
        return tick_rows(times, data_type == 6)
    if kind == "cryptocurrency":
        import crypto_frames
        if data_type in (3, 4):
            rows = [(0, SYM, t, t.normalize(), price_at(k)) for k, t in enumerate(times)]
            return crypto_frames.bars(rows + [(0, "END", times[-1], times[-1].normalize(), 0.0)])
        rows = [(0, SYM, t, t.normalize(), price_at(k), round(price_at(k) - 0.01, 2), round(price_at(k) + 0.01, 2))
                for k, t in enumerate(times)]
        rows.append((0, "END", times[-1] + pd.Timedelta(hours=6), times[-1].normalize(), 0.0, 0.0, 0.0))
        return crypto_frames.snaps(rows, trades=data_type == 2)
    if data_type in (3, 4):
        types = {"stock": STOCK_BAR, "securityCreditAccount": STOCK_BAR, "futures": FUTURES_BAR,
                 "option": OPTION_BAR, "CFETSBond": BOND_BAR}[kind]
        rows = [bar_row(kind, t, price_at(k)) for k, t in enumerate(times)]
        rows.append(bar_row(kind, times[-1], 0.0, end=True))
    else:
        types = {"stock": STOCK_SNAPSHOT, "securityCreditAccount": STOCK_SNAPSHOT, "futures": FUTURES_SNAPSHOT,
                 "option": OPTION_SNAPSHOT, "CFETSBond": BOND_SNAPSHOT}[kind]
        rows = [snapshot_row(kind, t, price_at(k)) for k, t in enumerate(times)]
        rows.append(snapshot_row(kind, times[-1] + pd.Timedelta(hours=6), 0.0, end=True))
        if data_type == 2 and kind == "stock":
            # The trades of each interval: one at the last price.
            types = STOCK_TRADE_SNAPSHOT
            rows = [row + (([row[3]], [10_000]) if row[0] == SYM else ([], [])) for row in rows]
    return table(rows, types)


# ---- reference data ------------------------------------------------------------------------------

def credit_reference():
    n = len(DAYS)
    return pd.DataFrame({"symbol": [SYM] * n, "tradeDate": [d.date() for d in DAYS], "symbolSource": ["XSHG"] * n,
                         "securityRating": ["A"] * n, "marginable": [True] * n, "conversionRatio": [0.5] * n,
                         "tradingMargin": [1.0] * n, "lendingMargin": [1.0] * n,
                         "eligibleForMarginTrading": [True] * n, "eligibleForLending": [True] * n})


def futures_reference():
    frame = pd.DataFrame({"symbol": [SYM], "multiplier": [10.0], "marginRatio": [0.1], "tradeUnit": [1.0],
                          "priceUnit": [1.0], "priceTick": [0.01], "commission": [0.5],
                          "deliveryCommissionMode": np.array([1], dtype="int32")})
    return tv.Table.from_pandas(frame)


OPTION_REF = {"symbol": "STRING", "underlyingAssetType": "INT", "multiplier": "DOUBLE", "type": "INT",
              "strikePrice": "DOUBLE", "marginRatio": "DOUBLE", "tradeUnit": "DOUBLE", "priceUnit": "DOUBLE",
              "priceTick": "DOUBLE", "commission": "DOUBLE", "deliveryCommissionMode": "INT",
              "lastTradingDay": "DATE", "exerciseDate": "DATE", "exerciseSettlementDate": "DATE",
              "underlyingCode": "STRING"}


def option_reference():
    last = pd.Timestamp("2024-03-01")
    rows = [(SYM, 1, 10.0, 1, 10.0, 0.1, 1.0, 1.0, 0.01, 0.5, 1, last, last, last, "U")]
    return tv.Table.from_pandas(pd.DataFrame(rows, columns=list(OPTION_REF)), types=OPTION_REF)


BOND_REF = {"symbol": "STRING", "couponRate": "DOUBLE", "frequency": "INT", "valueDate": "DATE",
            "maturityDate": "DATE"}


def bond_reference():
    return table([(SYM, 3.65, 1, np.datetime64("2019-12-01"), np.datetime64("2030-01-01"))], BOND_REF)


def crypto_reference():
    import crypto_frames
    return crypto_frames.security_info([(SYM, 0, 1.0, 0.0, 1.0, 0.002, 0.001, 2)])


REFERENCES = {"cryptocurrency": crypto_reference, "securityCreditAccount": credit_reference, "futures": futures_reference, "option": option_reference,
              "CFETSBond": bond_reference}


# ---- the strategy --------------------------------------------------------------------------------

@dataclass(frozen=True)
class Kind:
    """What the strategy needs to know of an account kind: the order vector
    (a script text with PRICE, QTY, DIR and TIME), the directions of a buy
    and of the sale of what it holds, the quantities, the position query's
    field, and the onOrder and onTrade fields the kind reports in every form."""
    group: str
    order: str
    buy: int
    sell: int
    qty: int
    order_fields: tuple
    trade_fields: tuple
    position: str = "longPosition"
    extra: dict = field(default_factory=dict)
    # The position query (the script call; SYM the symbol), and the same from Python.
    query: str = "getPosition"
    query_takes_list: bool = False
    # The order vector of a sale when it differs from a buy's, and the bar's
    # time and price fields.
    sell_order: str = ""
    bar_time: str = "tradeTime"
    bar_price: str = "close"
    # A snapshot's best ask and bid arrays and the price the resting order and
    # the indicator follow.
    ask: str = "offerPrice"
    bid: str = "bidPrice"
    last: str = "lastPrice"
    # The snapshot column the moving-average indicator reads.
    metric: str = "lastPrice"
    # What follows the label of a submit and the ids of a cancel, and what
    # follows the symbol of the position query (the account of a crypto call).
    submit_extra: str = ""
    cancel_extra: str = ""
    query_extra: str = ""
    # onOrder and onTrade take their message inside a one-element tuple.
    tuple_messages: bool = False
    # The quantity ordered on snapshots when it differs from `qty`.
    snapshot_qty: int = 0
    # How far beyond the best ask a buy and below the best bid a sale are
    # priced on snapshots, to cross the next book as well.
    cross: float = 0.0


ORDER_FIELDS = ("orderId", "symbol", "timestamp", "qty", "price", "status", "direction", "tradeQty", "tradeValue",
                "label", "updateTime")
TRADE_FIELDS = ("orderId", "symbol", "tradePrice", "tradeQty", "tradeValue", "totalFee", "totalVolume", "totalValue",
                "direction", "tradeTime", "orderPrice", "label", "seqNum", "tradeSeqNum")
BOND_ORDER_FIELDS = ("orderId", "symbol", "timestamp", "bidQty", "bidPrice", "bidTotalVolume", "askQty", "askPrice",
                     "askTotalVolume", "status", "direction", "bidTradeValue", "askTradeValue", "label", "updateTime")
# A bond fill reports its order's cumulative figures under other names in
# each form (bidTotalQty and the like interpreted, totalVolume compiled).
BOND_TRADE_FIELDS = ("orderId", "symbol", "tradePrice", "tradeQty", "tradeValue", "totalFee", "direction",
                     "tradeTime", "orderPrice", "label", "seqNum", "tradeSeqNum")

STOCK_ORDER = "[SYM, TIME, 5, PRICE, QTY, DIR]"
DERIVATIVE_ORDER = "[SYM, SRC, TIME, 5, PRICE, 0.0, QTY, DIR, 0]"
CRYPTO_ORDER = '[SYM, "", TIME, 5, PRICE, 0.0, 0.0, QTY, DIR, 0.0, 0, 0]'
# A bond order names the bid side for a buy and the ask side for a sale.
BOND_BUY = '[SYM, TIME, 1, 1, PRICE, QTY, 0.0, 0, DIR, 0, "X_BOND"]'
BOND_SELL = '[SYM, TIME, 1, 1, 0.0, 0, PRICE, QTY, DIR, 0, "X_BOND"]'

KINDS = {
    "stock": Kind("stock", STOCK_ORDER, 1, 3, 1000, ORDER_FIELDS, TRADE_FIELDS, extra={"tax": 0.001}),
    "securityCreditAccount": Kind(
        "securityCreditAccount", STOCK_ORDER, 1, 3, 1000, ORDER_FIELDS, TRADE_FIELDS,
        extra={"tax": 0.001, "lineOfCredit": 1000000.0, "marginTradingInterestRate": 0.08,
               "secuLendingInterestRate": 0.1, "maintenanceMargin": [1.5, 1.3, 1.1]},
        query="getMarginSecuPosition", query_takes_list=True),
    "futures": Kind("futures", DERIVATIVE_ORDER, 1, 3, 2, ORDER_FIELDS + ("symbolSource",), TRADE_FIELDS),
    "option": Kind("option", DERIVATIVE_ORDER, 1, 3, 2, ORDER_FIELDS, TRADE_FIELDS),
    "cryptocurrency": Kind("cryptocurrency", CRYPTO_ORDER, 1, 3, 1, ORDER_FIELDS, TRADE_FIELDS[:12],
                           query="getCryptocurrencyPosition", submit_extra=', 0, "spot"',
                           cancel_extra=', "", "spot"', query_extra=', "spot"', tuple_messages=True),
    "CFETSBond": Kind("CFETSBond", BOND_BUY, 1, 2, 10, BOND_ORDER_FIELDS, BOND_TRADE_FIELDS, sell_order=BOND_SELL,
                      bar_time="tradeDate", bar_price="tradeClean", ask="askPrice", last="bidPrice[0]",
                      metric="rowMax(bidPrice)", snapshot_qty=BOND_LOT, cross=0.5, extra={"tax": 0.0005, "cash": 1e10}),
}

# Kind -> data type -> the matching modes it runs in JIT mode. Snapshots
# match in the simulator (1) or fill at once (3); bars also in mode 2. The
# interbank bond kind takes its snapshots as data type 2 and fills bars only
# in mode 3; the securities credit kind takes no ticks. The crypto accounts
# pick their matching by data type (2: snapshots with trade arrays). Stock
# ticks (5 without snapshots, 6 with them) are matched by the exchanges'
# simulators in modes 1 and 2 alike; filled at once (mode 3) an order needs
# the symbol's prices from a snapshot row, which data type 5 never has.
# Data type 0 (encoded records) has no compiled messages: its callbacks run
# interpreted in JIT mode too.
_QUOTES = {1: (1, 3), 3: (1, 2, 3), 4: (1, 2, 3)}
MATRIX = {
    "stock": {**_QUOTES, 2: (1, 3), 5: (1, 2), 6: (1, 2, 3)},
    "securityCreditAccount": dict(_QUOTES),
    "futures": dict(_QUOTES),
    "option": dict(_QUOTES),
    "CFETSBond": {2: (1, 3), 3: (3,), 4: (3,)},
    "cryptocurrency": {1: (1,), 2: (1,), 3: (1,), 4: (1,)},
}

# The same strategy in script, the quotation at `Q` (a bar of the day's
# dictionary, the snapshot itself, or a tick record, of which the deals count).
SCRIPT_QUOTE = """def (context, msg, indicator) {
    QUOTE_LINE
    if (q.symbol == SYMQUOTE_COND) {
        context.n = context.n + 1
        if (context.n == 1) {
            Backtest::submitOrder(context.engine, BUY, "buy"SUBMIT_EXTRA)
            Backtest::submitOrder(context.engine, REST, "rest"SUBMIT_EXTRA)
        }
        if (context.n == 2) Backtest::cancelOrder(context.engine, "", [context.restId]CANCEL_EXTRA)
        held = Backtest::QUERY(context.engine, QSYMACCOUNT_ARG).POSITION
        // No position yet: the stock engine answers nulls interpreted and zeros compiled.
        if (isNull(held)) held = 0
        tableInsert(context.out, stringFormat("position %s %s %s", string(context.n), string(held), string(INDICATOR.m)))
        if (context.n == SELL_AT and held > 0) Backtest::submitOrder(context.engine, SELL, "sell"SUBMIT_EXTRA)
    }
    QUOTE_END
}"""
# With ticks, onTick trades on the deal records and logs every field of each
# entrust and trade record with the record's moving average of prices, and
# onSnapshot logs the snapshots (the simulator's with data type 5, the
# appended ones with their moving average with data type 6).
TICK_FIELDS = tuple(STOCK_TICK)
TICK_SNAPSHOT_FIELDS = ("symbol", "timestamp", "lastPrice", "bidPrice", "bidQty", "offerPrice", "offerQty")
# Of the book's arrays, the first two levels.
TICK_SNAPSHOT_ARRAYS = ("bidPrice", "bidQty", "offerPrice", "offerQty")
SCRIPT_TICK_SNAPSHOT = """def (context, msg, indicator) {
    m = msg
    tableInsert(context.out, stringFormat(FORMAT, FIELDS, string(INDICATOR)))
}"""
SCRIPT_ORDER = """def (context, msg) {
    m = MESSAGE
    if (m.label == "rest" and context.restId < 0) context.restId = m.orderId
    tableInsert(context.out, stringFormat(FORMAT, FIELDS))
}"""
SCRIPT_TRADE = """def (context, msg) {
    m = MESSAGE
    tableInsert(context.out, stringFormat(FORMAT, FIELDS))
}"""


@dataclass(frozen=True)
class Case:
    kind: str
    data_type: int
    mode: int

    @property
    def id(self):
        names = {0: "records", 1: "snapshot", 2: "snapshot", 3: "minute", 4: "day", 5: "ticks", 6: "ticks+snapshots"}
        return "%s-%s-mode%d" % (self.kind, names[self.data_type], self.mode)

    @property
    def sell_at(self):
        """The first quotation of the second day: what was bought the day before may be sold."""
        return {3: 4, 4: 2}.get(self.data_type, 7)

    @property
    def ticks(self):
        return self.data_type in TICK_TYPES

    @property
    def snapshot_indicator(self):
        """With ticks, whether the strategy subscribes a snapshot indicator:
        its reactive engine takes the appended table's columns, so data type
        5, which appends ticks only and gets its snapshots from the
        simulator, has none."""
        return self.data_type == 6

    @property
    def symbol(self):
        return TICK_SYM if self.ticks else SYM

    @property
    def bars(self):
        return self.data_type in (3, 4)

    def keyed(self, form):
        """Whether the quotation message is a dictionary by symbol."""
        return self.bars or (self.kind == "cryptocurrency" and form != "jit")

    @property
    def qty(self):
        kind = KINDS[self.kind]
        return kind.snapshot_qty if kind.snapshot_qty and not self.bars else kind.qty


def script_order(kind, case, price, qty, direction):
    quote_time = "q." + kind.bar_time if case.bars else "q.timestamp"
    template = kind.sell_order if direction == kind.sell and kind.sell_order else kind.order
    return (template.replace("SYM", '"%s"' % case.symbol).replace("SRC", "q.symbolSource").replace("TIME", quote_time)
            .replace("PRICE", price).replace("QTY", qty).replace("DIR", str(direction)))


def prices(case):
    """The script texts of the price that trades for a buy and for a sale, and the resting price."""
    if case.ticks:
        # The deal's price is a tick inside the entrusts of its time.
        return "round(q.price + 0.01, 2)", "round(q.price - 0.01, 2)", "round(q.price * 0.92, 2)"
    if case.bars:
        close = "q." + KINDS[case.kind].bar_price
        return tuple("round(%s * %s, 2)" % (close, f) for f in ("1.05", "0.95", "0.92"))
    kind = KINDS[case.kind]
    if kind.cross:
        return ("round(q.%s[0] + %r, 2)" % (kind.ask, kind.cross), "round(q.%s[0] - %r, 2)" % (kind.bid, kind.cross),
                "round(q.%s * 0.92, 2)" % kind.last)
    return "q.%s[0]" % kind.ask, "q.%s[0]" % kind.bid, "round(q.%s * 0.92, 2)" % kind.last


def log_format(tag, fields):
    return '"%s %s"' % (tag, " ".join(["%s"] * len(fields)))


def scripts(case, form):
    kind = KINDS[case.kind]
    buy_price, sell_price, rest_price = prices(case)
    # A bar message is a dictionary by symbol (the option engine's is empty
    # between days); a snapshot message is one snapshot, but for crypto
    # snapshots interpreted, which come as a dictionary by symbol of the
    # snapshots of one time.
    keyed = case.keyed(form)
    quote, end = ("for (s in msg.keys()) {\n    q = msg[s]", "}") if keyed else ("q = msg", "")
    fields = lambda names: ", ".join("string(m.%s)" % f for f in names)
    if case.ticks:
        quote = "m = msg\n    tableInsert(context.out, stringFormat(%s, %s, string(indicator.m)))\n    q = msg" % (
            log_format("tick", TICK_FIELDS + ("m",)), fields(TICK_FIELDS))
    if case.bars:
        # Each onBar call is logged with its bar count: the option engine
        # also calls it for the empty group at a day change.
        quote = 'tableInsert(context.out, stringFormat("bars %s", string(size(msg.keys()))))\n    ' + quote
    on_quote = SCRIPT_QUOTE.replace("INDICATOR", "indicator[s]" if keyed else "indicator")
    on_quote = on_quote.replace("QUOTE_COND", " and q.sourceType == 1" if case.ticks else "")
    on_quote = (on_quote.replace("QUOTE_LINE", quote).replace("QUOTE_END", end).replace("SELL_AT", str(case.sell_at))
                .replace("BUY", script_order(kind, case, buy_price, str(case.qty), kind.buy))
                .replace("REST", script_order(kind, case, rest_price, str(case.qty), kind.buy))
                .replace("SELL", script_order(kind, case, sell_price, "held", kind.sell))
                .replace("POSITION", kind.position).replace("QUERY", kind.query)
                .replace("QSYM", '["%s"]' % case.symbol if kind.query_takes_list else '"%s"' % case.symbol)
                .replace("SUBMIT_EXTRA", kind.submit_extra).replace("CANCEL_EXTRA", kind.cancel_extra)
                .replace("ACCOUNT_ARG", kind.query_extra)
                .replace("SYM", '"%s"' % case.symbol))
    on_order = SCRIPT_ORDER.replace("FORMAT", log_format("order", kind.order_fields)).replace(
        "FIELDS", fields(kind.order_fields))
    on_trade = SCRIPT_TRADE.replace("FORMAT", log_format("trade", kind.trade_fields)).replace(
        "FIELDS", fields(kind.trade_fields))
    message = "msg[0]" if kind.tuple_messages else "msg"
    on_order, on_trade = on_order.replace("MESSAGE", message), on_trade.replace("MESSAGE", message)
    subscribe = 'Backtest::subscribeIndicator(context.engine, "%s", context.%s%s)'
    out = {"onOrder": on_order, "onTrade": on_trade}
    if case.ticks:
        initialize = [subscribe % ("tick", "indicators", "")]
        if case.snapshot_indicator:
            initialize.append(subscribe % ("snapshot", "snapshotIndicators", ""))
        out["onTick"] = on_quote
        names = [n for f in TICK_SNAPSHOT_FIELDS for n in ((f + "[0]", f + "[1]") if f in TICK_SNAPSHOT_ARRAYS else (f,))]
        out["onSnapshot"] = (SCRIPT_TICK_SNAPSHOT.replace("FORMAT", log_format("snapshot", names + ["m"]))
                             .replace("FIELDS", fields(names))
                             .replace("INDICATOR", "indicator.m" if case.snapshot_indicator else '"-"'))
    else:
        initialize = [subscribe % ("kline" if case.bars else "snapshot", "indicators", kind.query_extra)]
        out["onBar" if case.bars else "onSnapshot"] = on_quote
    out["initialize"] = "def (context) {\n    %s\n}" % "\n    ".join(initialize)
    return out


class PythonStrategy:
    """The strategy as Python callbacks. Messages are the engine's reused
    objects: what is kept of one is taken out with `.to_python()`."""

    def __init__(self, case):
        self.case = case
        self.kind = KINDS[case.kind]
        self.log = []
        self.n = 0
        self.rest_id = -1

    def callbacks(self):
        quote = tv.FunctionDef(self.on_quote, name="onBar" if self.case.bars else "onSnapshot")
        out = {"initialize": tv.FunctionDef(self.initialize, name="initialize"),
               "onOrder": tv.FunctionDef(self.on_order, name="onOrder"),
               "onTrade": tv.FunctionDef(self.on_trade, name="onTrade")}
        if self.case.ticks:
            out["onTick"] = tv.FunctionDef(self.on_tick, name="onTick")
            out["onSnapshot"] = tv.FunctionDef(self.on_tick_snapshot, name="onSnapshot")
        else:
            out["onBar" if self.case.bars else "onSnapshot"] = quote
        return out

    def initialize(self, context):
        engine = context["engine"]
        if not self.case.ticks:
            fn("subscribeIndicator")(engine, "kline" if self.case.bars else "snapshot", indicator(self.case),
                                     *self.account)
            return
        fn("subscribeIndicator")(engine, "tick", indicator(self.case))
        if self.case.snapshot_indicator:
            fn("subscribeIndicator")(engine, "snapshot", snapshot_indicator())

    def on_tick(self, context, msg, indicator):
        self.log.append("tick " + " ".join(str(msg[f]) for f in TICK_FIELDS) + " " + str(indicator["m"]))
        if msg["sourceType"].to_python() == 1:
            self.on_one_quote(context, msg, indicator)

    def on_tick_snapshot(self, context, msg, indicator):
        m = indicator["m"] if self.case.snapshot_indicator else "-"
        texts = [t for f in TICK_SNAPSHOT_FIELDS
                 for t in (str(msg[f]).strip("[]").split(",")[:2] if f in TICK_SNAPSHOT_ARRAYS else [str(msg[f])])]
        self.log.append("snapshot " + " ".join(texts) + " " + str(m))

    @property
    def account(self):
        return ("spot",) if self.kind.tuple_messages else ()

    def order(self, q, price, qty, direction):
        time = q[self.kind.bar_time if self.case.bars else "timestamp"]
        if self.kind.order == BOND_BUY:
            bid, ask = ((price, tv.Long(qty)), (0.0, tv.Long(0)))[::1 if direction == self.kind.buy else -1]
            values = [SYM, time, tv.Int(1), tv.Int(1), bid[0], bid[1], ask[0], ask[1], tv.Int(direction), tv.Long(0),
                      "X_BOND"]
        elif self.kind.order == CRYPTO_ORDER:
            values = [SYM, "", time, tv.Int(5), price, 0.0, 0.0, qty, tv.Int(direction), 0.0, tv.Int(0), 0]
        elif self.kind.order == STOCK_ORDER:
            values = [self.case.symbol, time, tv.Int(5), price, tv.Long(qty), tv.Int(direction)]
        else:
            values = [SYM, q["symbolSource"], time, tv.Int(5), price, 0.0, tv.Long(qty), tv.Int(direction),
                      tv.Int(0)]
        return tuple(values)

    def on_quote(self, context, msg, indicator):
        if self.case.keyed("python"):
            bars = msg.to_dict()
            if self.case.bars:
                self.log.append("bars %d" % len(bars))
            for s, q in bars.items():
                self.on_one_quote(context, q, indicator[s])
        else:
            self.on_one_quote(context, msg, indicator)

    def on_one_quote(self, context, q, indicator):
        if str(q["symbol"]) != self.case.symbol:
            return
        engine = context["engine"]
        self.n += 1
        if self.case.bars:
            close = q[self.kind.bar_price].to_python()
            buy, sell, rest = round(close * 1.05, 2), round(close * 0.95, 2), round(close * 0.92, 2)
        elif self.case.ticks:
            price = q["price"].to_python()
            buy, sell, rest = round(price + 0.01, 2), round(price - 0.01, 2), round(price * 0.92, 2)
        else:
            buy, sell = q[self.kind.ask].to_list()[0], q[self.kind.bid].to_list()[0]
            if self.kind.cross:
                buy, sell = round(buy + self.kind.cross, 2), round(sell - self.kind.cross, 2)
            last = q[self.kind.last.split("[")[0]]
            last = last.to_list()[0] if "[" in self.kind.last else last.to_python()
            rest = round(last * 0.92, 2)
        submit = (0,) + self.account if self.account else ()
        if self.n == 1:
            fn("submitOrder")(engine, self.order(q, buy, self.case.qty, self.kind.buy), "buy", *submit)
            fn("submitOrder")(engine, self.order(q, rest, self.case.qty, self.kind.buy), "rest", *submit)
        if self.n == 2:
            cancel = ("",) + self.account if self.account else ()
            fn("cancelOrder")(engine, "", tv.convert_vector([self.rest_id], 0, "LONG"), *cancel)
        sym = self.case.symbol
        held = fn(self.kind.query)(engine, [sym] if self.kind.query_takes_list else sym, *self.account)
        held = held[self.kind.position]
        text, held = (str(held), held.to_python()) if held.to_python() is not None else ("0", 0)
        self.log.append("position %d %s %s" % (self.n, text, indicator["m"]))
        if self.n == self.case.sell_at and held is not None and held > 0:
            fn("submitOrder")(engine, self.order(q, sell, held, self.kind.sell), "sell", *submit)

    def on_order(self, context, msg):
        msg = msg[0] if self.kind.tuple_messages else msg
        if str(msg["label"]) == "rest" and self.rest_id < 0:
            self.rest_id = msg["orderId"].to_python()
        self.log.append("order " + " ".join(str(msg[f]) for f in self.kind.order_fields))

    def on_trade(self, context, msg):
        msg = msg[0] if self.kind.tuple_messages else msg
        self.log.append("trade " + " ".join(str(msg[f]) for f in self.kind.trade_fields))


def config(case, form):
    kind = KINDS[case.kind]
    times = quote_times(case.data_type)
    out = {"startDate": date(DAYS[0]), "endDate": date(DAYS[-1]), "strategyGroup": kind.group, "cash": 1e7,
           "commission": 0.0003, "dataType": tv.Int(case.data_type), "matchingMode": tv.Int(case.mode),
           "outputSeqNum": True, "outputTradeSeqNum": True}
    if case.kind == "cryptocurrency":
        import crypto_frames
        out = crypto_frames.config(case.data_type, startDate=out["startDate"], endDate=out["endDate"])
    if case.ticks:
        out["enableSubscriptionToTickQuotes"] = True
        if case.data_type == 5:
            out["frequency"] = tv.Int(TICK_FREQUENCY)
    for key, value in kind.extra.items():
        out[key] = tv.convert_vector(value, 0, "DOUBLE") if isinstance(value, list) else value
    if form != "python":
        session = tv.Session()
        context = {"n": tv.Int(0), "restId": tv.Long(-1),
                   "out": session.exec('streamTable(1:0, ["line"], ["STRING"])'), "indicators": indicator(case)}
        if case.ticks and case.snapshot_indicator:
            context["snapshotIndicators"] = snapshot_indicator()
        out["context"] = tv.convert_dictionary(context, "STRING", "ANY", False)
    del times
    return out


def moving_average(column):
    return tv._eval(tv._parseExpr(tv.String('dict(["m"], [<mavg(%s, 2)>])' % column)))


def indicator(case):
    """A moving average of two quotations (of the prices of two tick
    records with ticks), subscribed before the quotations come."""
    if case.ticks:
        return moving_average("price")
    return moving_average(KINDS[case.kind].bar_price if case.bars else KINDS[case.kind].metric)


def snapshot_indicator():
    """With ticks, a moving average of two snapshots' last prices."""
    return moving_average("lastPrice")


def run(case, form):
    """Runs the strategy in one form; returns (log lines, outputs name -> DataFrame)."""
    cfg = config(case, form)
    if form == "python":
        strategy = PythonStrategy(case)
        callbacks = strategy.callbacks()
    else:
        callbacks = {name: tv.FunctionDef(text) for name, text in scripts(case, form).items()}
    reference = REFERENCES.get(case.kind)
    extra = (reference(),) if reference else ()
    name = "parity_%s_%d" % (form, next(_names))
    engine = fn("createBacktester")(name, cfg, callbacks, form == "jit", *extra)
    try:
        fn("appendQuotationMsg")(engine, quotations(case.kind, case.data_type))
        outputs = {n: fn(n)(engine).to_pandas() for n in OUTPUTS}
    finally:
        fn("dropBacktestEngine")(engine)
    if form == "python":
        log = strategy.log
    else:
        log = list(cfg["context"]["out"].to_pandas()["line"])
    return log, outputs
