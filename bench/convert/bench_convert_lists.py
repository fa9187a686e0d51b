"""Python lists into engine vectors, each timed against pyarrow.array on the
same list in the same run.

Engine side: the list becomes an engine vector, its type inferred from the
elements (or the named type): Vector.from_list, convert_vector(list, 0), or
the list passed to an engine function (`size`), which converts it the same
way before the call.
Peer side: pyarrow.array(list) infers the type from the elements as the
engine does (or takes the named type; SYMBOL against a dictionary array) and
returns an Arrow array.

Best of RUNS on both sides; ratio = engine / peer (at or below 1.00: the
engine is as fast or faster). Prints a table and asserts nothing."""
import gc
import random
import sys
import time

import numpy as np
import pyarrow as pa

import _tervanecpp as tv

RUNS = 7
N = 1_000_000


def best(call):
    times = []
    for _ in range(RUNS):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def row(label, ours, peer):
    print(f"{label:<40} {ours * 1e3:9.2f} ms   pyarrow.array {peer * 1e3:9.2f} ms   ratio {ours / peer:5.2f}",
          flush=True)


def with_nones(values, every):
    out = list(values)
    for i in range(0, len(out), every):
        out[i] = None
    return out


def cases(n):
    rng = random.Random(5)
    floats = [rng.random() for _ in range(n)]
    ints = [rng.randrange(-10**12, 10**12) for _ in range(n)]
    words = [f"w{i:03d}" for i in range(1000)]
    short = [words[rng.randrange(1000)] for _ in range(n)]
    longer = [f"text-of-twenty-{rng.randrange(10**5):05d}" for _ in range(n)]
    bools = [rng.random() < 0.5 for _ in range(n)]
    yield "floats", floats, None, None
    yield "floats type=DOUBLE", floats, "DOUBLE", pa.float64()
    yield "floats 1% None", with_nones(floats, 100), None, None
    yield "ints", ints, None, None
    yield "ints type=LONG", ints, "LONG", pa.int64()
    yield "ints 1% None", with_nones(ints, 100), None, None
    yield "bools", bools, None, None
    yield "str short (4 chars)", short, None, None
    yield "str ~20 chars", longer, None, None
    yield "str type=STRING", longer, "STRING", pa.string()
    yield "str short type=SYMBOL", short, "SYMBOL", pa.dictionary(pa.int32(), pa.string())
    yield "str 1% None", with_nones(longer, 100), None, None
    yield "str ~20 chars non-ASCII", [t.replace("of", "\u00e9\u65e5") for t in longer], None, None
    # The type changes at the last element: ints turn DOUBLE; an element only
    # the general path takes (a numpy float) hands the list over to it.
    yield "ints, one float last", ints[:-1] + [0.5], None, None
    yield "floats, one numpy float last", floats[:-1] + [np.float64(0.5)], None, None


def main():
    print(f"list -> engine vector (engine) vs pyarrow.array(list) (peer), type inferred unless named; "
          f"n={N:,}, best of {RUNS}")
    tv.tv_init([])
    for label, data, type_name, arrow_type in cases(N):
        peer = best(lambda: pa.array(data, type=arrow_type))
        ours = best(lambda: tv.Vector.from_list(data, type=type_name))
        row(label, ours, peer)
        if type_name is None and label in ("floats", "str ~20 chars"):
            row(label + " (convert_vector)", best(lambda: tv.convert_vector(data, 0)), peer)
            row(label + " (function argument)", best(lambda: tv._size(data)), peer)
    tv.tv_uninit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
