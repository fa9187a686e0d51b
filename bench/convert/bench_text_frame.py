"""A 10M-row frame with a text column (int32, float64, int32, text) into an
engine table, against pyarrow.Table.from_pandas on the same frame: the text
column as numpy object strs, pandas' "string" dtype (python- and
pyarrow-backed) and pd.ArrowDtype(pa.string()).

Time: best of RUNS, the two sides interleaved in one process. Peak memory: a
fresh child process per side and text kind builds the frame, hands the
memory freed while building it back to the system (glibc's malloc_trim;
mimalloc, pyarrow's allocator, purges freed pages at once in the children,
or the pages it kept from building the frame would serve pyarrow's
conversion unseen), resets the process's peak resident size (VmHWM),
converts once and reports its rise over the resident size before the
conversion (the result kept alive). Both results are checked equal (row
count, the text column's texts and nulls). "<kind> alone" frames hold the
text column only: pyarrow takes numpy's numeric columns without a copy, the
engine copies them, so only those show what the texts cost each side.

With --base PATH, a second engine build (say, the one before a change) is
timed and measured the same way, kind by kind next to the first, each
against pyarrow in its own process. The machine's load is printed beside
the figures.

Then the cold copy with one worker (TERVANE_WORKER_NUM=1): each side in a
fresh process that builds the frame and converts once, the sides
interleaved, best of COLD_RUNS: the engine's conversion against numpy
copying the text column's Arrow buffers (offsets, bytes and validity bits)
into fresh arrays, the least any copy of them costs; and the engine's peak
memory against the size of those buffers.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import time

N = 10_000_000
RUNS = 5
COLD_RUNS = 5
COLD_KINDS = ("str alone", "string[pyarrow] alone")
KINDS = ("object", "str", "string[python]", "string[pyarrow]", "arrow string", "arrow large_string", "arrow chunked",
         "object alone", "str alone", "string[python] alone", "string[pyarrow] alone")


def make_frame(n, kind):
    """The frame of `kind`; "<kind> alone" holds the text column only."""
    import numpy as np
    import pandas as pd
    import pyarrow as pa

    alone = kind.endswith(" alone")
    kind = kind.removesuffix(" alone")
    rng = np.random.default_rng(7)
    # Distinct str objects of 1-10 characters, some non-ASCII, 1 % missing.
    values = rng.integers(0, 10**9, n)
    text = pd.Series(values).astype(str).to_numpy(dtype=object)
    text[::1000] = "prix-é"
    text[rng.choice(n, n // 100, replace=False)] = None
    if kind == "object":
        # Named: pandas 3 would take an object array of strs as its str dtype.
        column = pd.Series(text, dtype=object)
    elif kind in ("str", "string[python]", "string[pyarrow]"):
        column = pd.array(text, dtype=kind)
    else:
        arr = pa.array(text, type=pa.large_string() if kind == "arrow large_string" else pa.string())
        if kind == "arrow chunked":
            step = n // 8 + 1
            arr = pa.chunked_array([arr.slice(s, step) for s in range(0, n, step)])
        column = pd.Series(pd.arrays.ArrowExtensionArray(arr))
        del arr
    if alone:
        frame = pd.DataFrame({"s": column})
    else:
        frame = pd.DataFrame({
            "a": rng.integers(-10**9, 10**9, n).astype("int32"), "b": rng.random(n),
            "c": rng.integers(0, 1000, n).astype("int32"), "s": column,
        })  # fmt: skip
    del text, column
    gc.collect()
    return frame


def converters(engine_path):
    sys.path.insert(0, engine_path)
    import pyarrow as pa
    import _tervanecpp as tv

    tv.tv_init([])
    return {
        "engine": lambda df: tv.Table.from_pandas(df),
        "pyarrow": lambda df: pa.Table.from_pandas(df, preserve_index=False),
    }


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(engine_path, side, kind, n):
    """Builds the frame, converts once and prints the peak rise in MB."""
    convert = converters(engine_path)[side]
    # The first call imports modules and fills caches: not the conversion's cost.
    convert(make_frame(1000, kind))
    import ctypes

    import pyarrow as pa

    df = make_frame(n, kind)
    pa.default_memory_pool().release_unused()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    before = status_kb("VmRSS")
    # The peak so far belongs to building the frame: start it over.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    result = convert(df)
    # The process's own high-water mark: getrusage's ru_maxrss would also
    # carry the parent's peak, inherited across fork and exec.
    peak = status_kb("VmHWM")
    assert len(result) == len(df)
    print(json.dumps({"mb": (peak - before) / 1024, "rows": len(result)}))


def peak_mb(engine_path, side, kind, n):
    env = dict(os.environ, MIMALLOC_PURGE_DELAY="0")
    out = subprocess.run([sys.executable, __file__, "--child", side, "--kind", kind, "--n", str(n),
                          "--engine", engine_path], capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])["mb"]


def check_equal(result, arrow_table):
    import pandas as pd

    texts = result.to_pandas()["s"]
    peer = arrow_table.column("s").to_pandas()
    assert len(texts) == len(peer)
    # The engine's null text is the empty text; pyarrow keeps a null.
    assert list(texts.fillna("")) == list(pd.Series(peer).fillna("")), "texts differ"


def times(engine_path, kind, n):
    conv = converters(engine_path)
    df = make_frame(n, kind)
    check_equal(conv["engine"](df), conv["pyarrow"](df))
    best = {"engine": float("inf"), "pyarrow": float("inf")}
    for _ in range(RUNS):
        for side in ("pyarrow", "engine"):
            gc.collect()
            start = time.perf_counter()
            result = conv[side](df)
            best[side] = min(best[side], time.perf_counter() - start)
            del result
    return best


def timed(engine_path, kind, n):
    """times() in a fresh process: two engine builds cannot share one."""
    out = subprocess.run([sys.executable, __file__, "--times", "--kind", kind, "--n", str(n), "--engine", engine_path],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def report(engine_path, n=N, kinds=KINDS, base_path=None):
    builds = [("engine", engine_path)] + ([("base", base_path)] if base_path else [])
    print(f"text columns into a table: {', '.join(f'{k} {p}' for k, p in builds)}; n={n:,}; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    print(f"{'text column':<22} {'build':<7} {'ms':>6} {'pyarrow ms':>11} {'time x':>7} "
          f"{'MB':>6} {'pyarrow MB':>11} {'mem x':>6}")
    for kind in kinds:
        arrow_mb = peak_mb(engine_path, "pyarrow", kind, n)
        for name, path in builds:
            try:
                t = timed(path, kind, n)
            except subprocess.CalledProcessError as e:  # an engine without this kind of column
                print(f"{kind:<22} {name:<7} failed: {e.stderr.strip().splitlines()[-1]}", flush=True)
                continue
            mb = peak_mb(path, "engine", kind, n)
            # pyarrow wraps Arrow-backed columns without a copy: no ratio.
            ratio = f"{mb / arrow_mb:6.2f}" if arrow_mb > 1 else "     -"
            print(f"{kind:<22} {name:<7} {t['engine'] * 1e3:6.0f} {t['pyarrow'] * 1e3:11.0f} "
                  f"{t['engine'] / t['pyarrow']:7.2f} {mb:6.0f} {arrow_mb:11.0f} {ratio}", flush=True)
    print(f"load after {os.getloadavg()[0]:.1f}")


def arrow_buffers(df):
    """The Arrow buffers behind the frame's text column, as numpy views."""
    import numpy as np
    import pyarrow as pa

    arr = pa.array(df["s"].array)
    chunks = arr.chunks if isinstance(arr, pa.ChunkedArray) else [arr]
    return [np.frombuffer(b, dtype=np.uint8) for c in chunks for b in c.buffers() if b is not None]


def cold_child(engine_path, side, kind, n):
    """One cold conversion (engine) or copy of the Arrow buffers (copy)."""
    if side == "engine":
        convert = converters(engine_path)["engine"]
        convert(make_frame(1000, kind))  # imports and caches: not the conversion's cost
    df = make_frame(n, kind)
    buffers = arrow_buffers(df)
    gc.collect()
    start = time.perf_counter()
    if side == "engine":
        result = convert(df)
    else:
        result = [b.copy() for b in buffers]
    seconds = time.perf_counter() - start
    assert len(result) == (len(df) if side == "engine" else len(buffers))
    print(json.dumps({"s": seconds, "mb": sum(b.nbytes for b in buffers) / 2**20}))


def cold_report(engine_path, n=N, kinds=COLD_KINDS):
    env = dict(os.environ, TERVANE_WORKER_NUM="1")
    print(f"cold, one worker: engine {engine_path}; n={n:,}; best of {COLD_RUNS} fresh processes a side; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    print(f"{'text column':<22} {'engine ms':>9} {'copy ms':>8} {'x copy':>7} {'engine MB':>10} {'buffers MB':>11} "
          f"{'x buffers':>10}")
    for kind in kinds:
        best, mb = {"engine": float("inf"), "copy": float("inf")}, 0.0
        for _ in range(COLD_RUNS):
            for side in ("copy", "engine"):
                out = subprocess.run([sys.executable, __file__, "--cold-child", side, "--kind", kind, "--n", str(n),
                                      "--engine", engine_path], capture_output=True, text=True, check=True, env=env)
                got = json.loads(out.stdout.strip().splitlines()[-1])
                best[side] = min(best[side], got["s"])
                mb = got["mb"]
        env_peak = dict(env, MIMALLOC_PURGE_DELAY="0")
        out = subprocess.run([sys.executable, __file__, "--child", "engine", "--kind", kind, "--n", str(n),
                              "--engine", engine_path], capture_output=True, text=True, check=True, env=env_peak)
        peak = json.loads(out.stdout.strip().splitlines()[-1])["mb"]
        print(f"{kind:<22} {best['engine'] * 1e3:9.0f} {best['copy'] * 1e3:8.0f} {best['engine'] / best['copy']:7.2f} "
              f"{peak:10.0f} {mb:11.0f} {peak / mb:10.2f}", flush=True)
    print(f"load after {os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child")
    parser.add_argument("--cold-child")
    parser.add_argument("--cold", action="store_true", help="the cold one-worker copy only")
    parser.add_argument("--times", action="store_true")
    parser.add_argument("--kind", action="append")
    parser.add_argument("--n", type=int, default=N)
    parser.add_argument("--engine", default=os.environ.get("ENGINE_PATH", "build/python"))
    parser.add_argument("--base")
    args = parser.parse_args()
    if args.child:
        child(args.engine, args.child, args.kind[0], args.n)
    elif args.cold_child:
        cold_child(args.engine, args.cold_child, args.kind[0], args.n)
    elif args.times:
        print(json.dumps(times(args.engine, args.kind[0], args.n)))
    elif args.cold:
        cold_report(args.engine, args.n, args.kind or COLD_KINDS)
    else:
        report(args.engine, args.n, args.kind or KINDS, args.base)
        cold_report(args.engine, args.n)


if __name__ == "__main__":
    main()
