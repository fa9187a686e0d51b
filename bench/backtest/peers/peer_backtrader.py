"""backtrader side of the bar backtest benchmark: Cerebro.run over the bars
of one workload with bars.MeanCross in Strategy.next, data feed by data feed,
a market order per decision. Cheat-on-close is on, so an order fills at the
close of the bar that made it (without it backtrader fills at the next bar's
open). backtrader steps its broker before each bar, so the orders of the last
bar are filled by one more broker step after the run, inside the run clock.

Two clocks a round:
- load: from the workload's columns to Cerebro's data: the pandas frame, one
  PandasData feed per symbol, adddata, and the feeds' start and preload,
  which Cerebro.run does first (Feed times them there);
- run: Cerebro.run without that start and preload, plus the last broker step.

Serves rounds (rounds.serve): each request is a workload name, each answer
the round's load and run seconds, the run's CPU seconds, the orders, the fills
(count and the sells-minus-buys notional, from notify_order) and the broker's
final value. Run with the backtrader environment's interpreter."""
import backtrader as bt
import pandas as pd

import bars
import rounds

FEEDS = rounds.Clock()  # the feeds' start and preload of the current round


class Feed(bt.feeds.PandasData):
    """PandasData adding the seconds of its start and preload to FEEDS."""

    def _start(self):
        with rounds.Clock() as clock:
            super()._start()
        FEEDS.wall += clock.wall
        FEEDS.cpu += clock.cpu

    def preload(self):
        with rounds.Clock() as clock:
            super().preload()
        FEEDS.wall += clock.wall
        FEEDS.cpu += clock.cpu


class Crossover(bt.Strategy):
    def __init__(self):
        self.decide = bars.MeanCross()
        self.orders = 0
        self.book = bars.Book()

    def next(self):
        for d in self.datas:
            side = self.decide.update(d._name, d.close[0])
            if side:
                self.orders += 1
                if side > 0:
                    self.buy(data=d, size=bars.QTY)
                else:
                    self.sell(data=d, size=bars.QTY)

    def notify_order(self, order):
        if order.status == order.Completed:
            self.book.fill(order.data._name, 1 if order.isbuy() else -1, abs(order.executed.size),
                           order.executed.price)


COLUMNS = {}


def add_feeds(cerebro, frame, timeframe):
    """One Feed per symbol of `frame` (columns datetime, open, high, low, close,
    volume), in the frame's symbol order."""
    for symbol, group in frame.groupby("symbol", sort=False):
        feed = Feed(dataname=group.set_index("datetime")[["open", "high", "low", "close", "volume"]],
                    timeframe=timeframe, name=symbol)
        cerebro.adddata(feed)


def timed_run(cerebro, load):
    """Cerebro.run plus the broker step that fills the last bar's orders.
    Returns the strategy and the clocks: the feeds' start and preload (timed
    inside the run by Feed) move from the run's clock to `load`'s."""
    FEEDS.wall = FEEDS.cpu = 0.0
    with rounds.Clock() as run:
        strategy = cerebro.run(runonce=False, preload=True)[0]
        cerebro._brokernotify()  # the last bar's orders
        strategy._notify()
    return strategy, {"load": load.wall + FEEDS.wall, "run": run.wall - FEEDS.wall, "run_cpu": run.cpu - FEEDS.cpu}


def run_once(name):
    cols = COLUMNS.get(name)
    if cols is None:
        cols = COLUMNS[name] = bars.load(name)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(bars.CASH)
    cerebro.broker.set_coc(True)
    cerebro.addstrategy(Crossover)
    timeframe = bt.TimeFrame.Days if name == "daily" else bt.TimeFrame.Minutes
    with rounds.Clock() as load:
        frame = pd.DataFrame(cols)
        frame["datetime"] = pd.to_datetime(frame["time"], unit="ms")
        add_feeds(cerebro, frame, timeframe)
    strategy, clocks = timed_run(cerebro, load)
    book = strategy.book
    return dict(clocks, orders=strategy.orders, fills=book.fills, notional=book.notional,
                value=cerebro.broker.getvalue(), version=bt.__version__)


if __name__ == "__main__":
    rounds.serve(run_once)
