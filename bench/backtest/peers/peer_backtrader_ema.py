"""backtrader side of the JIT backtest benchmark: the crossover of a fast and
a slow exponential moving average of examples/jit_backtest.py, over the same
day bars, in Strategy.next feed by feed: buy the lot when the fast average
crosses above the slow one, sell what the broker holds (getposition) when it
crosses below. Cheat-on-close fills an order at the close of the bar that
made it, as the engine's matchingMode 3 does; the last bar's orders are
filled by one more broker step after the run. Fees as the engine's stock
account charges them: the commission rate on every fill's notional, the tax
rate on top for a sale (StockFees).

Two clocks a round, as in peer_backtrader.py:
- load: from the bars' columns to Cerebro's data: the pandas frame, one
  PandasData feed per symbol, adddata, and the feeds' start and preload done
  inside Cerebro.run;
- run: the rest of Cerebro.run and the last broker step.

Serves rounds (rounds.serve): each request is a JSON object with the path of
the bars (an .npz of symbol, time in ms, close) and the strategy's figures
(fast, slow, lot, cash, commission, tax); each answer the round's load and
run seconds, the run's CPU seconds, the orders, the fills and the broker's
final value. Run with the backtrader environment's interpreter."""
import json

import backtrader as bt
import numpy as np
import pandas as pd

import rounds
from peer_backtrader import add_feeds, timed_run


class StockFees(bt.CommInfoBase):
    """commission x notional on every fill, plus tax x notional on a sale."""
    params = (("stocklike", True), ("commtype", bt.CommInfoBase.COMM_PERC), ("percabs", True), ("tax", 0.0))

    def _getcommission(self, size, price, pseudoexec):
        return abs(size) * price * (self.p.commission + (self.p.tax if size < 0 else 0.0))


class EmaCross(bt.Strategy):
    params = (("fast", 0.0), ("slow", 0.0), ("lot", 0))

    def __init__(self):
        self.fast, self.slow = {}, {}
        self.orders = self.fills = 0

    def next(self):
        a, b, lot = self.p.fast, self.p.slow, self.p.lot
        for d in self.datas:
            name = d._name
            c = d.close[0]
            f = self.fast.get(name, c)
            s = self.slow.get(name, c)
            nf, ns = f + a * (c - f), s + b * (c - s)
            self.fast[name], self.slow[name] = nf, ns
            if f <= s and nf > ns:
                self.orders += 1
                self.buy(data=d, size=lot)
            elif f >= s and nf < ns:
                held = self.getposition(d).size
                if held > 0:
                    self.orders += 1
                    self.sell(data=d, size=held)

    def notify_order(self, order):
        if order.status == order.Completed:
            self.fills += 1


COLUMNS = {}


def run_once(line):
    request = json.loads(line)
    cols = COLUMNS.get(request["path"])
    if cols is None:
        with np.load(request["path"]) as f:
            cols = COLUMNS[request["path"]] = {k: f[k] for k in f.files}
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(request["cash"])
    cerebro.broker.set_coc(True)
    cerebro.broker.addcommissioninfo(StockFees(commission=request["commission"], tax=request["tax"]))
    cerebro.addstrategy(EmaCross, fast=request["fast"], slow=request["slow"], lot=request["lot"])
    with rounds.Clock() as load:
        frame = pd.DataFrame({"symbol": cols["symbol"], "datetime": pd.to_datetime(cols["time"], unit="ms"),
                              "close": cols["close"]})
        frame["open"] = frame["high"] = frame["low"] = frame["close"]
        frame["volume"] = 10_000_000
        add_feeds(cerebro, frame, bt.TimeFrame.Days)
    strategy, clocks = timed_run(cerebro, load)
    return dict(clocks, orders=strategy.orders, fills=strategy.fills, value=cerebro.broker.getvalue(),
                version=bt.__version__)


if __name__ == "__main__":
    rounds.serve(run_once)
