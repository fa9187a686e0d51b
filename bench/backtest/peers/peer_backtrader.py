"""backtrader side of the bar backtest benchmark: Cerebro.run over the bars
of one workload with bars.MeanCross in Strategy.next, data feed by data feed,
a market order per decision. Cheat-on-close is on, so an order fills at the
close of the bar that made it (without it backtrader fills at the next bar's
open). backtrader steps its broker before each bar, so the orders of the last
bar are filled by one more broker step after the run, inside the clock.

Best of the given number of runs; prints one line "<seconds> <orders> <fills>
<notional> <final value>", the last three from the broker's fills and value.
Run with the backtrader environment's interpreter: peer_backtrader.py <workload> [runs]."""
import sys
import time

import backtrader as bt
import pandas as pd

import bars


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


def run(name, cols):
    frame = pd.DataFrame(cols)
    frame["datetime"] = pd.to_datetime(frame["time"], unit="ms")
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(bars.CASH)
    cerebro.broker.set_coc(True)
    timeframe = bt.TimeFrame.Days if name == "daily" else bt.TimeFrame.Minutes
    for symbol, group in frame.groupby("symbol", sort=False):
        feed = bt.feeds.PandasData(dataname=group.set_index("datetime")[["open", "high", "low", "close", "volume"]],
                                   timeframe=timeframe, name=symbol)
        cerebro.adddata(feed)
    cerebro.addstrategy(Crossover)
    start = time.perf_counter()
    strategy = cerebro.run(runonce=False, preload=True)[0]
    cerebro._brokernotify()  # the last bar's orders
    strategy._notify()
    seconds = time.perf_counter() - start
    return seconds, strategy, cerebro.broker.getvalue()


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
