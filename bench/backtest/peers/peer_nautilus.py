"""nautilus-trader side of the bar backtest benchmark: BacktestEngine.run over
the bars of one workload (built before the clock) with bars.MeanCross in
Strategy.on_bar, bar by bar, a market order per decision. The simulated venue
matches a market order against the bar just processed, so it fills at that
bar's close. The risk engine's order rate limit is raised above the
workload's rate.

Best of the given number of runs (a new engine each); prints one line
"<seconds> <orders> <fills> <notional> <final value>", the fills from the
strategy's order-filled events and the final value from the account's cash
plus the held quantities at their last close. Run with the nautilus
environment's interpreter: peer_nautilus.py <workload> [runs]."""
import sys
import time

from nautilus_trader.backtest.engine import BacktestEngine, BacktestEngineConfig
from nautilus_trader.config import LoggingConfig, RiskEngineConfig, StrategyConfig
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
        self.decide = bars.MeanCross()
        self.orders = 0
        self.book = bars.Book()
        self.quantity = Quantity.from_int(bars.QTY)

    def on_start(self):
        for bar_type in self.config.bar_types:
            self.subscribe_bars(bar_type)

    def on_bar(self, bar):
        key = bar.bar_type.instrument_id
        side = self.decide.update(key, float(bar.close))
        if side:
            self.orders += 1
            order = self.order_factory.market(key, OrderSide.BUY if side > 0 else OrderSide.SELL, self.quantity)
            self.submit_order(order)

    def on_order_filled(self, event):
        self.book.fill(event.instrument_id.symbol.value, 1 if event.order_side == OrderSide.BUY else -1,
                       int(event.last_qty), float(event.last_px))


def run(name, cols):
    # The risk engine's default limit of 100 order submissions a second of
    # simulated time would deny most orders of a bar with many symbols.
    risk = RiskEngineConfig(max_order_submit_rate="1000000/00:00:01")
    engine = BacktestEngine(config=BacktestEngineConfig(trader_id=TraderId("BENCH-001"), risk_engine=risk,
                                                        logging=LoggingConfig(log_level="ERROR")))
    engine.add_venue(venue=VENUE, oms_type=OmsType.NETTING, account_type=AccountType.CASH, base_currency=USD,
                     starting_balances=[Money(bars.CASH, USD)])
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
    cash = engine.trader.generate_account_report(VENUE)["total"].iloc[-1]
    last = bars.last_closes(cols)
    value = float(cash) + sum(q * last[s] for s, q in strategy.book.shares.items())
    engine.dispose()
    return seconds, strategy, value


def main(name, runs):
    cols = bars.load(name)
    best = None
    for _ in range(runs):
        seconds, strategy, value = run(name, cols)
        best = seconds if best is None else min(best, seconds)
    book = strategy.book
    print("%.3f %s" % (best, bars.summary(strategy.orders, book.fills, book.notional, value)))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1)
