"""Walking and reading an engine Dictionary against a Python dict of the
same size and contents, per element, in the same run.

Workloads: dictionaries of 1,000 and 100,000 STRING keys, each value a
dictionary of the nine columns of a stock bar (the shape of a backtest's
onBar message). Each line times, on both sides, the same Python loop:

  items()      for key, value in d.items(): pass
  keys()       for key in d.keys(): pass
  values()     for value in d.values(): pass
  for k in d   for key in d: pass
  d[key]       value["close"] for every value (an exact str key)

The engine keeps the element objects of a dictionary with the dictionary
until it changes, so these are the figures of a dictionary walked again (a
backtest's message dictionaries are walked again at each call); the first
walk, which makes them, is timed apart.

Best of 7 runs on each side; the engine's figure, the dict's and their ratio
per element. The figures are reported, never asserted.
"""
import time

import _tervanecpp as tv

RUNS = 7
SIZES = (1_000, 100_000)
BAR = {"symbol": "S0000", "tradeTime": 0, "open": 10.0, "low": 9.9, "high": 10.2, "close": 10.1, "volume": 1000,
       "upLimitPrice": 11.0, "downLimitPrice": 9.0}


def best(loop, repeats):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        loop(repeats)
        times.append(time.perf_counter() - start)
    return min(times)


def walk_items(d):
    def loop(repeats):
        for _ in range(repeats):
            for key, value in d.items():
                pass
    return loop


def walk_keys(d):
    def loop(repeats):
        for _ in range(repeats):
            for key in d:
                pass
    return loop


def walk_key_view(d):
    def loop(repeats):
        for _ in range(repeats):
            for key in d.keys():
                pass
    return loop


def walk_value_view(d):
    def loop(repeats):
        for _ in range(repeats):
            for value in d.values():
                pass
    return loop


def read_values(values):
    def loop(repeats):
        for _ in range(repeats):
            for value in values:
                value["close"]
    return loop


def main():
    tv.tv_init([])
    try:
        for n in SIZES:
            plain = {"S%06d" % i: dict(BAR, symbol="S%06d" % i) for i in range(n)}
            engine = tv.Dictionary.from_dict({k: tv.Dictionary.from_dict(v) for k, v in plain.items()})
            start = time.perf_counter()
            for _ in engine.items():
                pass
            first = time.perf_counter() - start
            engine_values = [value for _, value in engine.items()]
            plain_values = list(plain.values())
            repeats = max(1, 200_000 // n)
            print("== %d keys, values of %d columns; the first items() walk %.1f ns/element"
                  % (n, len(BAR), first * 1e9 / n))
            for label, ours, peer in (("items()", walk_items(engine), walk_items(plain)),
                                      ("keys()", walk_key_view(engine), walk_key_view(plain)),
                                      ("values()", walk_value_view(engine), walk_value_view(plain)),
                                      ("for k in d", walk_keys(engine), walk_keys(plain)),
                                      ("d[key]", read_values(engine_values), read_values(plain_values))):
                elements = n * repeats
                a, b = best(ours, repeats) / elements, best(peer, repeats) / elements
                print("%-12s engine Dictionary %8.1f ns/element   Python dict %6.1f ns/element   engine / dict %5.1fx"
                      % (label, a * 1e9, b * 1e9, a / b), flush=True)
    finally:
        tv.tv_uninit()


if __name__ == "__main__":
    main()
