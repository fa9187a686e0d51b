"""Futures bar backtest against backtrader and nautilus-trader.

The bars are the bar benchmark's (bench/backtest/peers/bars.py, read only):
1,000 contracts x 250 day bars and 100 contracts x 10 days x 240 minute bars,
seeded random walks, read from build-bench/data outside the clock. Every
contract: multiplier 10, tradeUnit 1, marginRatio 0.1, commission 0.0001 of
the traded value. The strategy: moving averages of the last 5 and 20 closes;
buy-open 1 lot when the fast one crosses above the slow one while flat,
sell-close it on the cross below (crosses within 1e-9 ignored); orders fill
at the bar's close. No order is placed on the last bar: backtrader's
cheat-on-close fills an order in the next cycle, which the last bar lacks.

- The engine: createBacktestEngine "futures" (matchingMode 3, table
  messages; createBacktester always hands dictionaries), "kline" mavg
  indicators, a Python onBar that finds the crosses over whole numpy columns
  and submits one order table per call (convert_table of a dict of numpy
  columns; and, apart, the same columns as a tuple of numpy arrays, which
  builds no table); best of KRV_BENCH_RUNS runs
  (default 3). Also the same run with an empty Python
  onBar and no indicators (the Python callback's cost per call and per bar
  against the native figures), and the options engine (strategyGroup
  "option") on the day workload with the same strategy.
- backtrader 1.9.78.123 (its environment under build-bench/venv, one run):
  futures mode (not stock-like, mult 10) with a commission scheme giving the
  engine's fee (value x 0.0001, multiplier included) and margin (value x 0.1)
  per contract, cheat-on-close so orders fill at the bar's close. Its
  final equity is its cash plus the margin its open positions hold (its
  broker values that margin at the current price, not the one it took).
- nautilus-trader (its environment, one run): BacktestEngine over
  FuturesContracts (multiplier 10, margins 0.1, taker fee 0.0001) on a margin
  account, market orders.
- The native figures: bench_futures_bars (build/bench), the engines' own cost
  with native empty callbacks over bars of the same shapes, run here so they
  share the run; with the empty Python onBar they give the Python callback's
  cost per call and per bar.

The engine and backtrader must agree on the fills and the final equity (1e-6
relative); nautilus's fill count is reported.

Run as `bench_futures_bar_peers.py --backtrader|--nautilus <workload>` under
a peer's interpreter for that side alone; it prints
"<seconds> <fills> <final equity>".
"""
import os
import re
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "peers"))

import bars  # noqa: E402  (the shared bar loader, read only)

RUNS = int(os.environ.get("KRV_BENCH_RUNS", "3"))
VENVS = {"backtrader": "backtrader", "nautilus": "nautilus"}
NATIVE = os.path.join(ROOT, "build", "bench", "bench_futures_bars")
MULTIPLIER, MARGIN, COMMISSION, QTY = 10.0, 0.1, 0.0001, 1
CASH = 1e8


def crosses(diff, prev, holding):
    """Buy (+1) and sell (-1) signals of the crossover, row by row, from this
    bar's and the previous bar's fast - slow and the holdings."""
    buy = (prev <= bars.EPS) & (diff > bars.EPS) & (holding == 0)
    sell = (prev >= -bars.EPS) & (diff < -bars.EPS) & (holding == QTY)
    return buy, sell


# ---- backtrader side -----------------------------------------------------------------------------

def backtrader_main(name):
    import backtrader as bt
    import pandas as pd

    class FuturesFee(bt.CommInfoBase):
        """The engine's money per contract: fee = value x 0.0001 with the
        multiplier, margin = value x 0.1."""
        params = (("stocklike", False), ("commtype", bt.CommInfoBase.COMM_FIXED), ("mult", MULTIPLIER),
                  ("margin", 1.0))

        def _getcommission(self, size, price, pseudoexec):
            return abs(size) * price * MULTIPLIER * COMMISSION

        def get_margin(self, price):
            return price * MULTIPLIER * MARGIN

    class Crossover(bt.Strategy):
        def __init__(self):
            self.fills = 0
            self.closes = {d: [] for d in self.datas}
            self.prev = {d: None for d in self.datas}
            self.holding = {d: 0 for d in self.datas}

        def notify_order(self, order):
            if order.status == order.Completed:
                self.fills += 1

        def next(self):
            trade = self.datas[0].datetime.datetime(0) != self.last
            for d in self.datas:
                closes = self.closes[d]
                closes.append(d.close[0])
                if len(closes) < bars.SLOW:
                    continue
                diff = sum(closes[-bars.FAST:]) / bars.FAST - sum(closes[-bars.SLOW:]) / bars.SLOW
                prev = self.prev[d]
                if prev is not None and trade:
                    if prev <= bars.EPS and diff > bars.EPS and self.holding[d] == 0:
                        self.buy(data=d, size=QTY)
                        self.holding[d] = QTY
                    elif prev >= -bars.EPS and diff < -bars.EPS and self.holding[d] == QTY:
                        self.sell(data=d, size=QTY)
                        self.holding[d] = 0
                self.prev[d] = diff

    cols = bars.load(name)
    frame = pd.DataFrame(cols)
    frame["datetime"] = pd.to_datetime(frame["time"], unit="ms")
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(CASH)
    cerebro.broker.set_coc(True)
    cerebro.broker.addcommissioninfo(FuturesFee())
    timeframe = bt.TimeFrame.Days if name == "daily" else bt.TimeFrame.Minutes
    for symbol, group in frame.groupby("symbol", sort=False):
        feed = bt.feeds.PandasData(dataname=group.set_index("datetime")[["open", "high", "low", "close", "volume"]],
                                   timeframe=timeframe, name=symbol)
        cerebro.adddata(feed)
    Crossover.last = pd.Timestamp(int(cols["time"][-1]), unit="ms").to_pydatetime()
    cerebro.addstrategy(Crossover)
    start = time.perf_counter()
    result = cerebro.run(runonce=False, preload=True)
    seconds = time.perf_counter() - start
    broker = cerebro.broker
    held = sum(abs(p.size) * p.price * MULTIPLIER * MARGIN for p in (broker.getposition(d) for d in result[0].datas)
               if p.size)
    print("%.6f %d %.10f" % (seconds, result[0].fills, broker.getcash() + held))


# ---- nautilus-trader side ------------------------------------------------------------------------

def nautilus_main(name):
    from decimal import Decimal

    from nautilus_trader.backtest.engine import BacktestEngine, BacktestEngineConfig
    from nautilus_trader.config import LoggingConfig, StrategyConfig
    from nautilus_trader.model.currencies import USD
    from nautilus_trader.model.data import Bar, BarSpecification, BarType
    from nautilus_trader.model.enums import (AccountType, AggregationSource, AssetClass, BarAggregation, OmsType,
                                             OrderSide, PriceType)
    from nautilus_trader.model.identifiers import InstrumentId, Symbol, TraderId, Venue
    from nautilus_trader.model.instruments import FuturesContract
    from nautilus_trader.model.objects import Money, Price, Quantity
    from nautilus_trader.trading.strategy import Strategy

    venue = Venue("XBEN")

    class CrossoverConfig(StrategyConfig, frozen=True):
        bar_types: list

    class Crossover(Strategy):
        def __init__(self, config):
            super().__init__(config)
            self.fills = 0
            self.closes = {}
            self.prev = {}
            self.holding = {}

        def on_start(self):
            for bar_type in self.config.bar_types:
                self.subscribe_bars(bar_type)

        def on_order_filled(self, event):
            self.fills += 1

        def on_bar(self, bar):
            key = bar.bar_type.instrument_id
            trade = bar.ts_event != self.last
            closes = self.closes.setdefault(key, [])
            closes.append(float(bar.close))
            if len(closes) < bars.SLOW:
                return
            diff = sum(closes[-bars.FAST:]) / bars.FAST - sum(closes[-bars.SLOW:]) / bars.SLOW
            prev = self.prev.get(key)
            holding = self.holding.get(key, 0)
            side = None
            if prev is not None and trade:
                if prev <= bars.EPS and diff > bars.EPS and holding == 0:
                    side, self.holding[key] = OrderSide.BUY, QTY
                elif prev >= -bars.EPS and diff < -bars.EPS and holding == QTY:
                    side, self.holding[key] = OrderSide.SELL, 0
            if side is not None:
                self.submit_order(self.order_factory.market(key, side, Quantity.from_int(QTY)))
            self.prev[key] = diff

    cols = bars.load(name)
    engine = BacktestEngine(config=BacktestEngineConfig(trader_id=TraderId("BENCH-001"),
                                                        logging=LoggingConfig(log_level="ERROR")))
    engine.add_venue(venue=venue, oms_type=OmsType.NETTING, account_type=AccountType.MARGIN, base_currency=USD,
                     starting_balances=[Money(CASH, USD)])
    aggregation = BarAggregation.DAY if name == "daily" else BarAggregation.MINUTE
    bar_types = {}
    expiry = (int(cols["time"][-1]) + 400 * bars.DAY_MS) * 1_000_000
    for symbol in dict.fromkeys(cols["symbol"].tolist()):
        instrument = FuturesContract(
            instrument_id=InstrumentId(Symbol(symbol), venue), raw_symbol=Symbol(symbol),
            asset_class=AssetClass.INDEX, currency=USD, price_precision=2, price_increment=Price.from_str("0.01"),
            multiplier=Quantity.from_int(int(MULTIPLIER)), lot_size=Quantity.from_int(1), underlying=symbol,
            activation_ns=0, expiration_ns=expiry, ts_event=0, ts_init=0, margin_init=Decimal(str(MARGIN)),
            margin_maint=Decimal(str(MARGIN)), maker_fee=Decimal(str(COMMISSION)),
            taker_fee=Decimal(str(COMMISSION)))
        engine.add_instrument(instrument)
        bar_types[symbol] = BarType(instrument.id, BarSpecification(1, aggregation, PriceType.LAST),
                                    AggregationSource.EXTERNAL)
    data = []
    for symbol, t, o, h, l, c, v in zip(cols["symbol"].tolist(), cols["time"].tolist(), cols["open"].tolist(),
                                        cols["high"].tolist(), cols["low"].tolist(), cols["close"].tolist(),
                                        cols["volume"].tolist()):
        ns = t * 1_000_000
        data.append(Bar(bar_types[symbol], Price(o, 2), Price(h, 2), Price(l, 2), Price(c, 2), Quantity(v, 0), ns, ns))
    engine.add_data(data)
    strategy = Crossover(CrossoverConfig(bar_types=list(bar_types.values())))
    strategy.last = int(cols["time"][-1]) * 1_000_000
    engine.add_strategy(strategy)
    start = time.perf_counter()
    engine.run()
    seconds = time.perf_counter() - start
    account = engine.trader.generate_account_report(venue)
    equity = float(account["total"].iloc[-1]) if len(account) else float("nan")
    print("%.6f %d %.10f" % (seconds, strategy.fills, equity))
    engine.dispose()


# ---- the engine ----------------------------------------------------------------------------------

def run_peer(peer, name):
    python = os.path.join(ROOT, "build-bench", "venv", VENVS[peer], "bin", "python")
    if not os.path.exists(python):
        return None, "no environment (run scripts/bench_peers.sh)"
    out = subprocess.run([python, os.path.abspath(__file__), "--" + peer, name], capture_output=True, text=True,
                         cwd=HERE)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"
    seconds, fills, equity = out.stdout.split()[-3:]
    return (float(seconds), int(fills), float(equity)), None


def run_native():
    """bench_futures_bars' figures: ns and allocations per bar, native callbacks."""
    if not os.path.exists(NATIVE):
        return None, "no %s (build the bench targets)" % NATIVE
    out = subprocess.run([NATIVE], capture_output=True, text=True)
    if out.returncode != 0:
        return None, "failed"
    return out.stdout.strip(), None


def ev(tv, text):
    return tv._eval(tv._parseExpr(tv.String(text)))


def engine_inputs(tv, cols, options):
    """The bars as one futures (or options) bar table with the end marker, and
    the reference table; built outside the clock."""
    import pandas as pd
    n = len(cols["symbol"])
    times = cols["time"].astype("datetime64[ms]")
    frame = pd.DataFrame({
        "symbol": cols["symbol"], "symbolSource": np.full(n, "X"), "tradeTime": times,
        "tradingDay": times.astype("datetime64[D]"), "open": cols["open"], "low": cols["low"], "high": cols["high"],
        "close": cols["close"], "volume": cols["volume"], "upLimitPrice": np.zeros(n), "downLimitPrice": np.zeros(n)})
    if options:
        frame["underlyingPrice"] = cols["close"]
    last = frame.iloc[-1:].copy()
    last["symbol"] = "END"
    frame = pd.concat([frame, last], ignore_index=True)
    types = {"symbol": "STRING", "symbolSource": "STRING", "tradeTime": "TIMESTAMP", "tradingDay": "DATE",
             "volume": "LONG"}
    table = tv.Table.from_pandas(frame, types=types)
    symbols = list(dict.fromkeys(cols["symbol"].tolist()))
    k = len(symbols)
    ref = pd.DataFrame({"symbol": symbols, "multiplier": np.full(k, MULTIPLIER), "marginRatio": np.full(k, MARGIN),
                        "tradeUnit": np.ones(k), "priceUnit": np.ones(k), "priceTick": np.full(k, 0.01),
                        "commission": np.full(k, COMMISSION), "deliveryCommissionMode": np.full(k, 2, np.int32)})
    if options:
        far = np.full(k, np.datetime64(int(cols["time"][-1] // bars.DAY_MS) + 400, "D"))
        ref.insert(1, "underlyingAssetType", np.ones(k, np.int32))
        ref.insert(3, "type", np.ones(k, np.int32))
        ref.insert(4, "strikePrice", np.full(k, 50.0))
        ref["lastTradingDay"] = ref["exerciseDate"] = ref["exerciseSettlementDate"] = far
        ref = tv.Table.from_pandas(ref, types={"lastTradingDay": "DATE", "exerciseDate": "DATE",
                                               "exerciseSettlementDate": "DATE"})
    else:
        ref = tv.Table.from_pandas(ref)
    return table, ref, symbols


class Strategy:
    """The crossover over whole columns: per call, the message table's
    symbols mapped to state rows, the crosses found with numpy, and one
    order message of the call's orders. `mode`: "table" submits an order
    table (convert_table of a dict of the numpy columns), "columns" the same
    columns as a tuple of numpy arrays, "empty" does nothing (no indicators
    either)."""

    def __init__(self, tv, symbols, mode):
        self.tv, self.mode, self.trade = tv, mode, mode != "empty"
        self.index = {s: i for i, s in enumerate(symbols)}
        self.prev = np.full(len(symbols), np.nan)
        self.holding = np.zeros(len(symbols), np.int64)
        self.submit = getattr(tv, "plugin_backtest_submitOrder")
        self.fills = self.calls = self.rows = 0
        self.order_types = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP",
                            "orderType": "INT", "price": "DOUBLE", "stopPrice": "DOUBLE", "orderQty": "LONG",
                            "direction": "INT", "timeInForce": "INT"}
        self.last_symbols, self.last_rows, self.state_rows, self.symbol_array = None, None, None, None
        # Constant order columns, sliced to each call's order count.
        k = len(symbols)
        self.sources, self.types = np.full(k, "X", dtype=object), np.full(k, 5, np.int32)
        self.zeros, self.quantities = np.zeros(k), np.full(k, QTY, np.int64)
        self.int_zeros, self.buy, self.sell = np.zeros(k, np.int32), np.int32(1), np.int32(3)
        self.last_time = None  # the last bar's time: no orders there

    def initialize(self, context):
        if self.trade:
            getattr(self.tv, "plugin_backtest_subscribeIndicator")(
                context["engine"], "kline", ev(self.tv, 'dict(["fast","slow"], [<mavg(close,5)>, <mavg(close,20)>])'))

    def on_bar(self, context, msg, indicator):
        self.calls += 1
        if not self.trade or len(msg) == 0:  # the options loop also calls with an empty group
            return
        symbols = indicator["symbol"].to_list()
        if symbols != self.last_symbols:
            self.last_symbols = symbols
            self.last_rows = np.fromiter((self.index[s] for s in symbols), np.int64, len(symbols))
            self.symbol_array = np.array(symbols, dtype=object)
            # State rows in order read as a slice (views, no gathers).
            in_order = np.array_equal(self.last_rows, np.arange(len(symbols)))
            self.state_rows = slice(0, len(symbols)) if in_order else self.last_rows
        rows = self.state_rows
        self.rows += len(symbols)
        diff = indicator["fast"].to_numpy() - indicator["slow"].to_numpy()  # NaN until the windows fill
        prev, holding = self.prev[rows], self.holding[rows]
        buy, sell = crosses(diff, prev, holding)
        self.prev[rows] = diff
        times = msg["tradeTime"].to_numpy()
        if len(times) and times[0] == self.last_time:
            return
        picked = (buy | sell).nonzero()[0]
        count = len(picked)
        if count == 0:
            return
        bought = buy[picked]
        self.holding[self.last_rows[picked]] = np.where(bought, QTY, 0)
        # symbol, symbolSource, timestamp, orderType, price, stopPrice, orderQty, direction, timeInForce
        columns = (self.symbol_array[picked], self.sources[:count], times[picked], self.types[:count],
                   msg["close"].to_numpy()[picked], self.zeros[:count], self.quantities[:count],
                   np.where(bought, self.buy, self.sell), self.int_zeros[:count])
        if self.mode == "table":
            self.submit(context["engine"], self.tv.convert_table(dict(zip(self.order_types, columns)),
                                                                 self.order_types), "cross")
        else:
            self.submit(context["engine"], columns, "cross")

    def on_trade(self, context, trade):
        self.fills += len(trade) if isinstance(trade, self.tv.Table) else 1


def run_engine_once(tv, name, cols, table, ref, symbols, group, mode, run):
    s = Strategy(tv, symbols, mode)
    s.last_time = cols["time"][-1:].astype("datetime64[ms]")[0]
    first = int(cols["time"][0] // bars.DAY_MS)
    last = int(cols["time"][-1] // bars.DAY_MS)
    config = ev(tv, 'dict(["startDate","endDate","strategyGroup","cash","dataType","matchingMode","msgAsTable"], '
                    '[date(%d), date(%d), "%s", %r, %d, 3, true])' % (first, last, group, CASH,
                                                                     4 if name == "daily" else 3))
    f = lambda fn, n: tv.FunctionDef(fn, name=n)  # noqa: E731
    noop1 = lambda context: None  # noqa: E731
    noop2 = lambda context, value: None  # noqa: E731
    # createBacktestEngine: createBacktester always hands dictionaries.
    engine = getattr(tv, "plugin_backtest_createBacktestEngine")(
        "bench_fb_%s_%s_%s_%d" % (name, group, mode, run), config, ref, f(s.initialize, "initialize"),
        f(noop1, "beforeTrading"), f(s.on_bar, "onBar"), None, f(noop2, "onOrder"), f(s.on_trade, "onTrade"),
        f(noop1, "afterTrading"), f(noop1, "finalize"))
    try:
        start = time.perf_counter()
        getattr(tv, "plugin_backtest_appendQuotationMsg")(engine, table)
        seconds = time.perf_counter() - start
        daily = getattr(tv, "plugin_backtest_getDailyTotalPortfolios")(engine)
        equity = daily["totalEquity"].to_numpy()[-1]
        return seconds, s, float(equity)
    finally:
        getattr(tv, "plugin_backtest_dropBacktestEngine")(engine)


def run_engine(name, groups):
    """Best of RUNS for each engine group and strategy mode (the options
    engine: order tables only)."""
    try:
        import _tervanecpp as tv
    except ImportError as error:
        return None, str(error)
    cols = bars.load(name)
    tv.tv_init([])
    try:
        out = {}
        for group in groups:
            table, ref, symbols = engine_inputs(tv, cols, group == "option")
            for mode in ("table", "columns", "empty") if group == "futures" else ("table",):
                best = None
                for run in range(RUNS):
                    seconds, s, equity = run_engine_once(tv, name, cols, table, ref, symbols, group, mode, run)
                    best = seconds if best is None else min(best, seconds)
                out[group, mode] = (best, s.fills, equity, s.calls)
        return out, None
    except Exception as error:  # the engine kind may not be available in this build
        return None, str(error).splitlines()[0]
    finally:
        tv.tv_uninit()


def main():
    native, reason = run_native()
    print("== native callbacks (bench_futures_bars, best of 3; the bars differ, the shapes are the same): "
          + ("\n" + native if native else "skipped (%s)" % reason))
    for name in bars.WORKLOADS:
        cols = bars.load(name)
        count = len(cols["symbol"])
        print("== %s bars: %d bars" % (name, count))
        groups = ("futures", "option") if name == "daily" else ("futures",)
        result, reason = run_engine(name, groups)
        if not result:
            print("engine: skipped (%s)" % reason)
            continue
        seconds, fills, equity, calls = result["futures", "table"]
        print("engine, futures, Python crossover, order tables: %.3f s  %.0f ns/bar  %d fills  final equity %.6f"
              % (seconds, 1e9 * seconds / count, fills, equity))
        by_columns, column_fills, column_equity, _ = result["futures", "columns"]
        print("engine, futures, Python crossover, order columns as a tuple: %.3f s  %.0f ns/bar  %d fills  "
              "final equity %.6f" % (by_columns, 1e9 * by_columns / count, column_fills, column_equity))
        empty, _, _, empty_calls = result["futures", "empty"]
        print("engine, futures, empty Python onBar (no indicators): %.3f s  %.0f ns/bar  %d calls  "
              "%.2f us/call" % (empty, 1e9 * empty / count, empty_calls, 1e6 * empty / empty_calls))
        found = re.search(r"futures %s bars, table messages: ([\d.]+) ns/bar" % ("day" if name == "daily" else name),
                          native or "")
        if found:
            overhead = empty - float(found.group(1)) * count / 1e9
            print("Python callback overhead over the native empty onBar (table messages): %.2f us/call, "
                  "%.1f ns/bar" % (1e6 * overhead / empty_calls, 1e9 * overhead / count))
        if ("option", "table") in result:
            option, option_fills, option_equity, _ = result["option", "table"]
            print("engine, options, Python crossover, order tables: %.3f s  %d fills  final equity %.6f  "
                  "(options / futures %.2f, target <= 1.3)" % (option, option_fills, option_equity, option / seconds))
        peers = {}
        for peer in ("backtrader", "nautilus"):
            peers[peer], reason = run_peer(peer, name)
            if not peers[peer]:
                print("%s: skipped (%s)" % (peer, reason))
                continue
            p_seconds, p_fills, p_equity = peers[peer]
            target = 100 if peer == "backtrader" else 2
            print("%s: %.3f s (one run)  %d fills  final equity %.6f  -> engine %.1fx faster with order tables, "
                  "%.1fx with order columns (target >= %dx)"
                  % (peer, p_seconds, p_fills, p_equity, p_seconds / seconds, p_seconds / by_columns, target))
        if peers.get("backtrader"):
            _, p_fills, p_equity = peers["backtrader"]
            relative = abs(p_equity - equity) / abs(p_equity)
            print("engine against backtrader: fills %s (%d, %d), final equity relative difference %.2e (%s)"
                  % ("agree" if p_fills == fills else "DIFFER", fills, p_fills, relative,
                     "agree" if relative <= 1e-6 else "DIFFER"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] in ("--backtrader", "--nautilus"):
        (backtrader_main if sys.argv[1] == "--backtrader" else nautilus_main)(sys.argv[2])
    else:
        main()
