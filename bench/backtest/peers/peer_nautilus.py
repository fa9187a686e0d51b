"""nautilus-trader side of the bar backtest benchmark: BacktestEngine.run over
the bars of one workload (built before the clock) with the moving-average
crossover; prints one line "<seconds> <orders>". Run with the nautilus
environment's interpreter."""
import sys
import time

from nautilus_trader.backtest.engine import BacktestEngine, BacktestEngineConfig
from nautilus_trader.config import LoggingConfig, StrategyConfig
from nautilus_trader.model.currencies import USD
from nautilus_trader.model.data import Bar, BarSpecification, BarType
from nautilus_trader.model.enums import (AccountType, AggregationSource, BarAggregation, OmsType, OrderSide,
                                         PriceType)
from nautilus_trader.model.identifiers import InstrumentId, Symbol, TraderId, Venue
from nautilus_trader.model.instruments import Equity
from nautilus_trader.model.objects import Money, Price, Quantity
from nautilus_trader.trading.strategy import Strategy

import bars

VENUE = Venue("XBEN")


class CrossoverConfig(StrategyConfig, frozen=True):
    bar_types: list


class Crossover(Strategy):
    def __init__(self, config):
        super().__init__(config)
        self.orders = 0
        self.closes = {}
        self.prev = {}
        self.holding = {}

    def on_start(self):
        for bar_type in self.config.bar_types:
            self.subscribe_bars(bar_type)

    def on_bar(self, bar):
        key = bar.bar_type.instrument_id
        closes = self.closes.setdefault(key, [])
        closes.append(float(bar.close))
        if len(closes) < bars.SLOW:
            return
        fast = sum(closes[-bars.FAST:]) / bars.FAST
        slow = sum(closes[-bars.SLOW:]) / bars.SLOW
        diff = fast - slow
        prev = self.prev.get(key)
        holding = self.holding.get(key, 0)
        side = None
        if prev is not None:
            if prev <= bars.EPS and diff > bars.EPS and holding == 0:
                side, self.holding[key] = OrderSide.BUY, bars.QTY
            elif prev >= -bars.EPS and diff < -bars.EPS and holding == bars.QTY:
                side, self.holding[key] = OrderSide.SELL, 0
        if side is not None:
            order = self.order_factory.market(key, side, Quantity.from_int(bars.QTY))
            self.submit_order(order)
            self.orders += 1
        self.prev[key] = diff


def main(name):
    cols = bars.load(name)
    engine = BacktestEngine(config=BacktestEngineConfig(trader_id=TraderId("BENCH-001"),
                                                        logging=LoggingConfig(log_level="ERROR")))
    engine.add_venue(venue=VENUE, oms_type=OmsType.NETTING, account_type=AccountType.CASH, base_currency=USD,
                     starting_balances=[Money(1_000_000_000_000, USD)])
    aggregation = BarAggregation.DAY if name == "daily" else BarAggregation.MINUTE
    bar_types = {}
    for symbol in dict.fromkeys(cols["symbol"].tolist()):
        instrument = Equity(instrument_id=InstrumentId(Symbol(symbol), VENUE), raw_symbol=Symbol(symbol),
                            currency=USD, price_precision=2, price_increment=Price.from_str("0.01"),
                            lot_size=Quantity.from_int(1), ts_event=0, ts_init=0)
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
    engine.add_strategy(strategy)
    start = time.perf_counter()
    engine.run()
    seconds = time.perf_counter() - start
    print("%.3f %d" % (seconds, strategy.orders))
    engine.dispose()


if __name__ == "__main__":
    main(sys.argv[1])
