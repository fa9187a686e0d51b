"""Walking and reading engine dictionaries and vectors from Python against a
Python dict / a numpy array of the same size and contents, per element, in
the same run.

Headline: the FIRST walk of a NEW dictionary, what a user sees for a
dictionary a query returns (the engine makes an element object per entry;
a Python dict already holds its objects). Each round builds a new engine
dictionary and a new Python dict of the same contents outside the clock,
then times one walk of each:

  keys()       for key in d.keys(): pass
  values()     for value in d.values(): pass
  items()      for key, value in d.items(): pass

over 10,000 STRING keys with DOUBLE values, and items() over a bar message:
1,000 STRING keys, each value a dictionary of the nine columns of a stock
bar (the shape of a backtest's onBar message). Beside it the same walk with
each item left whole (`for item in d.items(): pass`): the headline less the
unpacking of the items, which Python takes apart through the iterator
protocol, the engine's items being AnyVector pairs rather than tuples.

Then the walk AGAIN of the same dictionary (the engine keeps the element
objects of a dictionary with it until it changes; a backtest's message
dictionaries are walked again at each call), d[key] reads, and
`for x in v` over a 1,000,000-element DOUBLE engine Vector against
`for x in ndarray` over a float64 numpy array.

Rounds of engine and peer are interleaved; each figure is the best of the
rounds, with the ratio engine / peer. The machine's load average is printed
beside the figures. The figures are reported, never asserted.
"""
import os
import time

import numpy as np

import _tervanecpp as tv

ROUNDS = int(os.environ.get("KRV_BENCH_RUNS", "7"))
DICT_SIZE = 10_000
BAR_SYMBOLS = 1_000
VECTOR_SIZE = 1_000_000
BAR = {"symbol": "S0000", "tradeTime": 0, "open": 10.0, "low": 9.9, "high": 10.2, "close": 10.1, "volume": 1000,
       "upLimitPrice": 11.0, "downLimitPrice": 9.0}


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def walk(how):
    """A function timing one walk of a dictionary (seconds)."""
    def keys(d):
        start = time.perf_counter()
        for key in d.keys():
            pass
        return time.perf_counter() - start

    def values(d):
        start = time.perf_counter()
        for value in d.values():
            pass
        return time.perf_counter() - start

    def items(d):
        start = time.perf_counter()
        for key, value in d.items():
            pass
        return time.perf_counter() - start

    def items_whole(d):
        start = time.perf_counter()
        for item in d.items():
            pass
        return time.perf_counter() - start

    def each_key(d):
        start = time.perf_counter()
        for key in d:
            pass
        return time.perf_counter() - start

    return {"keys()": keys, "values()": values, "items()": items, "items() whole": items_whole,
            "for k in d": each_key}[how]


def read_close(values):
    start = time.perf_counter()
    for value in values:
        value["close"]
    return time.perf_counter() - start


def iterate(sequence):
    start = time.perf_counter()
    for x in sequence:
        pass
    return time.perf_counter() - start


def doubles_plain():
    return {"S%06d" % i: float(i) * 0.5 for i in range(DICT_SIZE)}


def doubles_engine():
    return tv.Dictionary.from_dict(doubles_plain())


def bars_plain():
    return {"S%06d" % i: dict(BAR, symbol="S%06d" % i, close=10.0 + i * 0.01) for i in range(BAR_SYMBOLS)}


def bars_engine():
    return tv.Dictionary.from_dict({k: tv.Dictionary.from_dict(v) for k, v in bars_plain().items()})


def line(label, ours, peer, peer_name, elements):
    a, b = ours * 1e9 / elements, peer * 1e9 / elements
    print("%-36s engine %8.1f ns/element   %-12s %6.1f ns/element   engine / peer %5.1fx"
          % (label, a, peer_name, b, a / b), flush=True)


def first_walks():
    """Best of ROUNDS first walks of new dictionaries, engine and dict interleaved."""
    cases = [("10k STRING->DOUBLE", how, doubles_engine, doubles_plain, DICT_SIZE)
             for how in ("keys()", "values()", "items()")]
    cases.append(("1k-symbol bar message", "items()", bars_engine, bars_plain, BAR_SYMBOLS))
    # The same walk with each item left whole: the share of the headline that
    # is unpacking the engine's items, which are not tuples.
    cases.append(("1k-symbol bar message", "items() whole", bars_engine, bars_plain, BAR_SYMBOLS))
    best = {}
    for _ in range(ROUNDS):
        for name, how, make_engine, make_plain, n in cases:
            timer = walk(how)
            engine, plain = make_engine(), make_plain()
            ours, peer = timer(engine), timer(plain)
            del engine, plain
            key = (name, how)
            old = best.get(key, (float("inf"), float("inf")))
            best[key] = (min(old[0], ours), min(old[1], peer))
    print("== the first walk of a new dictionary (best of %d rounds; %s)" % (ROUNDS, load()))
    for name, how, _, _, n in cases:
        ours, peer = best[(name, how)]
        line("%s %s" % (name, how), ours, peer, "Python dict", n)


def walks_again():
    """The same dictionaries walked again: the engine hands out its kept objects."""
    engine_doubles, plain_doubles = doubles_engine(), doubles_plain()
    engine_bars, plain_bars = bars_engine(), bars_plain()
    cases = [("10k STRING->DOUBLE %s" % how, walk(how), engine_doubles, plain_doubles, DICT_SIZE)
             for how in ("keys()", "values()", "items()", "for k in d")]
    cases.append(("1k-symbol bar message items()", walk("items()"), engine_bars, plain_bars, BAR_SYMBOLS))
    for _, timer, engine, plain, _ in cases:
        timer(engine)  # the first walk makes the element objects
    engine_values, plain_values = list(engine_bars.values()), list(plain_bars.values())
    best = {}
    for _ in range(ROUNDS):
        for label, timer, engine, plain, _ in cases:
            ours, peer = timer(engine), timer(plain)
            old = best.get(label, (float("inf"), float("inf")))
            best[label] = (min(old[0], ours), min(old[1], peer))
        ours, peer = read_close(engine_values), read_close(plain_values)
        old = best.get("d[key]", (float("inf"), float("inf")))
        best["d[key]"] = (min(old[0], ours), min(old[1], peer))
    print("== the same dictionaries walked again (best of %d rounds; %s)" % (ROUNDS, load()))
    for label, _, _, _, n in cases:
        line(label, best[label][0], best[label][1], "Python dict", n)
    line("1k-symbol bar message d[\"close\"]", best["d[key]"][0], best["d[key]"][1], "Python dict", BAR_SYMBOLS)


def vector_iteration():
    array = np.arange(VECTOR_SIZE, dtype=np.float64) * 0.5
    vector = tv.Vector.from_numpy(array)
    best_ours, best_peer = float("inf"), float("inf")
    for _ in range(ROUNDS):
        best_ours = min(best_ours, iterate(vector))
        best_peer = min(best_peer, iterate(array))
    print("== for x in v over 1,000,000 DOUBLE (best of %d rounds; %s)" % (ROUNDS, load()))
    line("Vector DOUBLE for x in v", best_ours, best_peer, "numpy", VECTOR_SIZE)


def main():
    tv.tv_init([])
    try:
        first_walks()
        walks_again()
        vector_iteration()
    finally:
        tv.tv_uninit()


if __name__ == "__main__":
    main()
