"""JIT mode against interpreted script callbacks and Python callbacks: the
moving-average crossover of examples/jit_backtest.py over day bars of 1000
symbols x 250 days, and the per-bar dispatch cost of each mode (an empty
onBar). Run with the module on PYTHONPATH:

    python bench/backtest/bench_jit_backtest.py [--symbols N] [--days D]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

import _tervanecpp as tv  # noqa: E402
import jit_backtest as demo  # noqa: E402

EMPTY = "def (context, msg, indicator) { }"


def best(runs, mode, frame, dates, callbacks=None):
    return min(demo.run(mode, frame, dates, callbacks() if callbacks else None)[0] for _ in range(runs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--symbols", type=int, default=1000)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    frame, dates = demo.day_bars(args.symbols, args.days)
    bars = len(frame)
    tv.plugin_backtest_initialize()

    def py_empty():
        return {"onBar": tv.FunctionDef(lambda context, msg, indicator: None, name="onBar")}

    def script_empty():
        return {"onBar": tv.FunctionDef(EMPTY)}

    strategy = {mode: best(args.runs, mode, frame, dates) for mode in ("python", "script", "jit")}
    empty = {"python": best(args.runs, "python", frame, dates, py_empty),
             "script": best(args.runs, "script", frame, dates, script_empty),
             "jit": best(args.runs, "jit", frame, dates, script_empty)}
    print(f"{args.symbols} symbols x {args.days} days ({bars} bars)")
    for mode in ("python", "script", "jit"):
        print(f"{mode:>6}: strategy {strategy[mode]:.3f} s ({strategy[mode] / bars * 1e9:.0f} ns/bar), "
              f"empty onBar {empty[mode]:.3f} s ({empty[mode] / bars * 1e9:.0f} ns/bar)")
    print(f"jit vs script: {strategy['script'] / strategy['jit']:.1f}x; jit vs python: "
          f"{strategy['python'] / strategy['jit']:.1f}x; strategy work beyond the empty dispatch: "
          f"script {(strategy['script'] - empty['script']) / bars * 1e9:.0f} ns/bar, "
          f"jit {(strategy['jit'] - empty['jit']) / bars * 1e9:.0f} ns/bar")


if __name__ == "__main__":
    tv.tv_init([])
    try:
        main()
    finally:
        tv.tv_uninit()
