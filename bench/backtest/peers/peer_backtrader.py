"""backtrader side of the bar backtest benchmark: Cerebro.run over the bars
of one workload with the moving-average crossover; prints one line
"<seconds> <orders>". Run with the backtrader environment's interpreter."""
import sys
import time

import backtrader as bt
import pandas as pd

import bars


class Crossover(bt.Strategy):
    def __init__(self):
        self.orders = 0
        self.closes = {d: [] for d in self.datas}
        self.prev = {d: None for d in self.datas}
        self.holding = {d: 0 for d in self.datas}

    def next(self):
        for d in self.datas:
            closes = self.closes[d]
            closes.append(d.close[0])
            if len(closes) < bars.SLOW:
                continue
            fast = sum(closes[-bars.FAST:]) / bars.FAST
            slow = sum(closes[-bars.SLOW:]) / bars.SLOW
            diff = fast - slow
            prev = self.prev[d]
            if prev is not None:
                if prev <= bars.EPS and diff > bars.EPS and self.holding[d] == 0:
                    self.buy(data=d, size=bars.QTY)
                    self.holding[d] = bars.QTY
                    self.orders += 1
                elif prev >= -bars.EPS and diff < -bars.EPS and self.holding[d] == bars.QTY:
                    self.sell(data=d, size=bars.QTY)
                    self.holding[d] = 0
                    self.orders += 1
            self.prev[d] = diff


def main(name):
    cols = bars.load(name)
    frame = pd.DataFrame(cols)
    frame["datetime"] = pd.to_datetime(frame["time"], unit="ms")
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(1e12)
    timeframe = bt.TimeFrame.Days if name == "daily" else bt.TimeFrame.Minutes
    for symbol, group in frame.groupby("symbol", sort=False):
        feed = bt.feeds.PandasData(dataname=group.set_index("datetime")[["open", "high", "low", "close", "volume"]],
                                   timeframe=timeframe, name=symbol)
        cerebro.adddata(feed)
    cerebro.addstrategy(Crossover)
    start = time.perf_counter()
    result = cerebro.run(runonce=False, preload=True)
    seconds = time.perf_counter() - start
    print("%.3f %d" % (seconds, result[0].orders))


if __name__ == "__main__":
    main(sys.argv[1])
