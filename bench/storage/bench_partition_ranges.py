"""Partition pruning of a stored table's range conditions: a table of 30
VALUE partitions by date (12M rows, 400,000 a day: id, d, v), read with the
same two days written as `in`, as a range (`>=` and `<`), as `between`, and
the last two days as `>`; each query sums v over its rows. The `in` form has
always read only its partitions: the ranges must cost about as much (the
bound: within 3x), since they read the same two partitions. The rows are
loaded (and read once) before timing; rounds interleave the forms, best of
7. Each answer is checked against the `in` form. The figures are reported,
the ratio against the bound printed."""
import os
import sys
import tempfile
import time

import _tervanecpp as tv

DAYS = 30
PER_DAY = 400_000
ROUNDS = 7

FORMS = [
    ("in", "d in [2024.01.05, 2024.01.06]"),
    ("range", "d >= 2024.01.05 and d < 2024.01.07"),
    ("between", "between(d, 2024.01.05:2024.01.06)"),
    ("last two days (>)", "d > 2024.01.28"),
]


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("KRV_BENCH_DIR")) as home:
        tv.tv_init(["-home", home])
        run = tv._global_exec
        print("load average before: %.2f %.2f %.2f" % os.getloadavg())
        start = time.perf_counter()
        run('db = database("dfs://ranges", "VALUE", 2024.01.01 + seq(0, %d))' % (DAYS - 1))
        run('t = createPartitionedTable(db, table(long([0]) as id, [2024.01.01] as d, [0.0] as v), "t", "d")')
        for day in range(DAYS):
            run("n = %d; first = %d; tableInsert(t, table(seq(first, first + n - 1) as id, "
                "take(2024.01.01 + %d, n) as d, double(seq(first, first + n - 1)) / 7 as v))"
                % (PER_DAY, day * PER_DAY, day))
        run('t = loadTable("dfs://ranges", "t")')
        rows = int(str(run("exec count(*) from t")))
        print("loaded %d rows in %d partitions: %.2f s" % (rows, DAYS, time.perf_counter() - start))
        query = "exec sum(v) from t where %s"
        want = {}
        for name, where in FORMS:  # one read each before timing
            want[name] = str(run(query % where))
        expected_two = float(want["in"])
        for name in ("range", "between"):
            if abs(float(want[name]) - expected_two) > 1e-6 * abs(expected_two):
                sys.exit("wrong answer for %s: %s against %s" % (name, want[name], want["in"]))
        best = {name: float("inf") for name, _ in FORMS}
        for _ in range(ROUNDS):
            for name, where in FORMS:
                t0 = time.perf_counter()
                got = str(run(query % where))
                best[name] = min(best[name], time.perf_counter() - t0)
                if got != want[name]:
                    sys.exit("answer changed for %s" % name)
        for name, where in FORMS:
            print("%-18s %-40s best of %d: %8.2f ms" % (name, where, ROUNDS, best[name] * 1e3))
        for name in ("range", "between", "last two days (>)"):
            ratio = best[name] / best["in"]
            print("ratio %s / in: %.2f (bound 3.00: %s)" % (name, ratio, "within" if ratio <= 3 else "OUTSIDE"))
        print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
