"""nautilus-trader side of the bar backtest benchmark: BacktestEngine.run over
the bars of one workload with bars.MeanCross in Strategy.on_bar, bar by bar,
a market order per decision. The simulated venue matches a market order
against the bar just processed, so it fills at that bar's close. The risk
engine's order rate limit is raised above the workload's rate.

Two clocks a round, a new engine each (its construction, venue and strategy
outside both):
- load: from the workload's columns to the engine's data: one Equity
  instrument per symbol (add_instrument), one Bar object per bar, add_data
  (which sorts them);
- run: BacktestEngine.run.

Serves rounds (rounds.serve): each request is a workload name, each answer
the round's load and run seconds, the run's CPU seconds, the orders, the
fills (from the strategy's order-filled events) and the final value (the
account's cash plus the held quantities at their last close). Run with the
nautilus environment's interpreter."""
import nautilus_trader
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
import rounds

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


def bar_types_of(cols, aggregation):
    """symbol -> its BarType, in the order of first appearance."""
    return {symbol: BarType(InstrumentId(Symbol(symbol), VENUE), BarSpecification(1, aggregation, PriceType.LAST),
                            AggregationSource.EXTERNAL)
            for symbol in dict.fromkeys(cols["symbol"].tolist())}


COLUMNS = {}


def run_once(name):
    cols = COLUMNS.get(name)
    if cols is None:
        cols = COLUMNS[name] = bars.load(name)
    # The risk engine's default limit of 100 order submissions a second of
    # simulated time would deny most orders of a bar with many symbols.
    risk = RiskEngineConfig(max_order_submit_rate="1000000/00:00:01")
    engine = BacktestEngine(config=BacktestEngineConfig(trader_id=TraderId("BENCH-001"), risk_engine=risk,
                                                        logging=LoggingConfig(log_level="ERROR")))
    engine.add_venue(venue=VENUE, oms_type=OmsType.NETTING, account_type=AccountType.CASH, base_currency=USD,
                     starting_balances=[Money(bars.CASH, USD)])
    bar_types = bar_types_of(cols, BarAggregation.DAY if name == "daily" else BarAggregation.MINUTE)
    strategy = Crossover(CrossoverConfig(bar_types=list(bar_types.values())))
    with rounds.Clock() as load:
        for symbol, bar_type in bar_types.items():
            engine.add_instrument(Equity(instrument_id=bar_type.instrument_id, raw_symbol=Symbol(symbol),
                                         currency=USD, price_precision=2, price_increment=Price.from_str("0.01"),
                                         lot_size=Quantity.from_int(1), ts_event=0, ts_init=0))
        data = []
        for symbol, t, o, h, l, c, v in zip(cols["symbol"].tolist(), cols["time"].tolist(), cols["open"].tolist(),
                                            cols["high"].tolist(), cols["low"].tolist(), cols["close"].tolist(),
                                            cols["volume"].tolist()):
            ns = t * 1_000_000
            data.append(Bar(bar_types[symbol], Price(o, 2), Price(h, 2), Price(l, 2), Price(c, 2), Quantity(v, 0),
                            ns, ns))
        engine.add_data(data)
    engine.add_strategy(strategy)
    with rounds.Clock() as run:
        engine.run()
    cash = engine.trader.generate_account_report(VENUE)["total"].iloc[-1]
    last = bars.last_closes(cols)
    book = strategy.book
    value = float(cash) + sum(q * last[s] for s, q in book.shares.items())
    engine.dispose()
    return {"load": load.wall, "run": run.wall, "run_cpu": run.cpu, "orders": strategy.orders, "fills": book.fills,
            "notional": book.notional, "value": value, "version": nautilus_trader.__version__}


if __name__ == "__main__":
    rounds.serve(run_once)
