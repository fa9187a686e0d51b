"""Higher-order built-ins timed against what a Python user writes for the same
work, on the same data in the same run.

The cost of a higher-order function is one call of its function per element,
so the per-call rows run over 1M doubles; the vectorised rows (element-wise
operators handed whole vectors, iterate) over 10M.

Engine side: `tv._accumulate(add, v)`, `tv._reduce(add, v)`,
`tv._eachLeft(add, v, 1.0)`, `tv._eachPre(sub, v)`, `tv._loop(add, v, 1.0)`
and `tv._accumulate(f, v)` with f a Python callable, on an engine DOUBLE
vector made once from the numpy array (`add`/`sub` the engine's built-ins:
accumulate and reduce fold them in one pass over the storage, loop calls
them once per element, eachLeft and eachPre hand them the whole vectors; the
Python callable is called once per element). `tv._iterate(0.0, 0.5, v)`: the recursion
y_i = x_i + 0.5 * y_{i-1} in one pass.
Peer side: `itertools.accumulate(list, operator.add)`,
`functools.reduce(operator.add, list)`, `[x + 1.0 for x in list]`,
`[b - a for a, b in zip(list, list[1:])]`, `list(map(operator.add, list,
repeat(1.0)))` and `itertools.accumulate(list, f)` on a Python list of the
same values; numpy's `np.add.accumulate`, `np.add.reduce`, `arr + 1.0` and
`np.diff` where a vectorised peer exists; `scipy.signal.lfilter` for
iterate when scipy is installed.

Best of RUNS on both sides; ratio = engine / peer (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""
import functools
import itertools
import operator

import numpy as np

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
N_CALLS = 1_000_000
N_WHOLE = 10_000_000


def best(call):
    return best_of(call, RUNS)


def row(name, engine, peers):
    ours = best(engine)
    cells = []
    for peer_name, peer in peers:
        theirs = best(peer)
        cells.append(f"{peer_name} {theirs * 1e3:8.2f} ms ratio {ours / theirs:6.2f}")
    print(f"{name:<28} {ours * 1e3:8.2f} ms   " + "   ".join(cells), flush=True)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    data = rng.normal(size=N_CALLS)
    values = data.tolist()
    vector = tv.Vector.from_numpy(data)
    add = tv._funcByName(tv.String("add"))
    sub = tv._funcByName(tv.String("sub"))
    one = tv.Double(1.0)
    python_add = tv.FunctionDef(lambda a, b: a.to_python() + b.to_python())

    print(f"per-call rows: {N_CALLS:,} doubles; vectorised rows: {N_WHOLE:,} doubles; best of {RUNS}")
    print(f"{'function':<28} {'engine':>11}   peers")
    row("accumulate(add, X)", lambda: tv._accumulate(add, vector),
        [("itertools", lambda: list(itertools.accumulate(values, operator.add))),
         ("np.add.accumulate", lambda: np.add.accumulate(data))])
    row("reduce(add, X)", lambda: tv._reduce(add, vector),
        [("functools", lambda: functools.reduce(operator.add, values)), ("np.add.reduce", lambda: np.add.reduce(data))])
    row("loop(add, X, 1.0)", lambda: tv._loop(add, vector, one),
        [("map", lambda: list(map(operator.add, values, itertools.repeat(1.0))))])
    row("accumulate(python f, X)", lambda: tv._accumulate(python_add, vector),
        [("itertools", lambda: list(itertools.accumulate(values, lambda a, b: a + b)))])

    big = rng.normal(size=N_WHOLE)
    big_values = big.tolist()
    big_vector = tv.Vector.from_numpy(big)
    row("eachLeft(add, X, 1.0)", lambda: tv._eachLeft(add, big_vector, one),
        [("comprehension", lambda: [x + 1.0 for x in big_values]), ("numpy", lambda: big + 1.0)])
    row("eachPre(sub, X)", lambda: tv._eachPre(sub, big_vector),
        [("comprehension", lambda: [b - a for a, b in zip(big_values, big_values[1:])]),
         ("np.diff", lambda: np.diff(big))])
    peers = []
    try:
        from scipy import signal

        peers.append(("lfilter", lambda: signal.lfilter([1.0], [1.0, -0.5], big)))
    except ImportError:
        pass

    def python_recursion():
        out, y = [], 0.0
        for x in big_values:
            y = x + 0.5 * y
            out.append(y)
        return out

    peers.append(("python loop", python_recursion))
    row("iterate(0, 0.5, X)", lambda: tv._iterate(tv.Double(0.0), tv.Double(0.5), big_vector), peers)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
