"""numpy arrays, lists and object arrays into engine vectors and back, each
timed side by side with a peer doing comparable work on the same data in the
same run: numpy.copy (one allocation and one copy), numpy.array of a list,
and pyarrow.array of an object array of texts (and pyarrow's to_numpy back to an
object array). Best of 5 runs on each side;
the figures are reported, never asserted.

Allocation: both sides drop their result before their next round, and both
allocators then hand the freed memory out again. The engine keeps large
freed blocks for reuse by design; glibc gives numpy a fresh mapping (pages
the kernel must map and zero) for every block above its mmap threshold, so
this benchmark tells glibc to serve every allocation from its heap and keep
what is freed (mallopt M_MMAP_MAX 0 and M_TRIM_THRESHOLD at its largest):
numpy.copy then reuses the pages of its previous round as from_numpy does."""
import ctypes
import ctypes.util
import gc
import time

import numpy as np
import pyarrow as pa

import _tervanecpp as tv

RUNS = 5
SIZES = (1_000_000, 10_000_000)


def reuse_freed_memory():
    """glibc: no mmap for large blocks, no trimming of the heap."""
    name = ctypes.util.find_library("c")
    if name is None:
        return False
    libc = ctypes.CDLL(name)
    m_trim_threshold, m_mmap_max = -1, -4
    return bool(libc.mallopt(m_mmap_max, 0)) and bool(libc.mallopt(m_trim_threshold, 2**31 - 1))


def best(call):
    times = []
    for _ in range(RUNS):
        gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def row(label, ours, peer, peer_name, per=None):
    line = f"{label:<44} {ours * 1e3:9.2f} ms   {peer_name} {peer * 1e3:9.2f} ms   speed ratio {peer / ours:5.2f}"
    if per is not None:
        line += f"   {ours / per * 1e9:6.1f} ns/element"
    print(line, flush=True)


def numeric(n):
    rng = np.random.default_rng(1)
    doubles = rng.random(n)
    longs = rng.integers(-10**12, 10**12, n)
    with_nan = doubles.copy()
    with_nan[rng.choice(n, n // 100, replace=False)] = np.nan
    for name, array in (("float64", doubles), ("int64", longs), ("float64 1% NaN", with_nan)):
        copy = best(lambda: np.copy(array))
        row(f"from_numpy {name} n={n:,}", best(lambda: tv.Vector.from_numpy(array)), copy, "numpy.copy")
        v = tv.Vector.from_numpy(array)
        row(f"to_numpy   {name} n={n:,}", best(v.to_numpy), copy, "numpy.copy")
        del v


def lists(n, per_element):
    floats = np.random.default_rng(2).random(n).tolist()
    ints = list(range(n))
    for name, data in (("floats", floats), ("ints", ints)):
        ours = best(lambda: tv.Vector.from_list(data))
        row(f"from_list  {name} n={n:,}", ours, best(lambda: np.array(data)), "numpy.array", n)
        per_element[("list " + name, n)] = ours / n
    del floats, ints


def texts(n, per_element):
    words = np.array([f"text-{i:04d}" for i in range(1000)], dtype=object)
    array = words[np.random.default_rng(3).integers(0, 1000, n)]
    array[np.random.default_rng(4).choice(n, n // 100, replace=False)] = None
    peer = best(lambda: pa.array(array, type=pa.string()))
    for type_name in ("STRING", "SYMBOL", None):
        ours = best(lambda: tv.Vector.from_numpy(array, type=type_name))
        row(f"from_numpy str type={type_name} n={n:,}", ours, peer, "pyarrow.array", n)
        per_element[(f"object array {type_name}", n)] = ours / n
    arrow = pa.array(array, type=pa.string())
    peer = best(lambda: arrow.to_numpy(zero_copy_only=False))
    for type_name in ("STRING", "SYMBOL"):
        v = tv.Vector.from_numpy(array, type=type_name)
        row(f"to_numpy   str type={type_name} n={n:,}", best(v.to_numpy), peer, "pyarrow to_numpy", n)
        del v
    del arrow


def main():
    if not reuse_freed_memory():
        print("glibc's mallopt is not available: numpy gets fresh pages, the engine reuses its own")
    per_element = {}
    for n in SIZES:
        numeric(n)
        lists(n, per_element)
        texts(n, per_element)
    print("cost per element at 10M over 1M (at most 1.5):")
    for key in sorted({k for k, _ in per_element}):
        small, large = per_element[(key, SIZES[0])], per_element[(key, SIZES[1])]
        print(f"  {key:<28} {large / small:5.2f}")


if __name__ == "__main__":
    main()
