"""Large numeric and temporal vectors to numpy: reads big enough to be split
across the engine's workers give, bit for bit, the element values, with
one worker as with several (each count in a process of its own: the pool's
size is read once per process)."""
import hashlib
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Around the size from which a fetch is split across workers (1 << 18).
SIZES = [0, 3, (1 << 18) - 1, (1 << 18) + 4097]

# Engine expression over i (the positions), b (whole numbers below 1000003),
# m (the null mask) and x (b, null where m); how numpy gets the same array
# from b, m and `last` (the mask of the last position alone).
NULL = np.iinfo(np.int64).min


def nullable(values, m, dtype="float64", exact=None):
    """float64 with NaN for the nulls; integral types without a null keep
    their own width."""
    if exact is not None and not m.any():
        return values.astype(exact)
    out = values.astype(dtype)
    out[m] = np.nan
    return out


def temporal(unit, shift=0, day=None):
    """`day`: the units of one day of a time of day, which holds b modulo it."""
    def expect(b, m, last):
        units = np.where(m, NULL, (b if day is None else b % day) - shift)
        return units.view(f"datetime64[{unit}]")

    return expect


COLUMNS = {
    "bool": ("bool(b % 2)", lambda b, m, last: b % 2 == 1),
    "char": ("char(b % 251 - 125)", lambda b, m, last: (b % 251 - 125).astype("int8")),
    "short": ("short(b % 32749)", lambda b, m, last: (b % 32749).astype("int16")),
    "int": ("int(b)", lambda b, m, last: b.astype("int32")),
    "long": ("long(b)", lambda b, m, last: b.astype("int64")),
    "char null": ("char(iif(m, NULL, b % 251 - 125))", lambda b, m, last: nullable(b % 251 - 125, m, exact="int8")),
    "short null": ("short(iif(m, NULL, b % 32749))", lambda b, m, last: nullable(b % 32749, m, exact="int16")),
    "int null": ("x", lambda b, m, last: nullable(b, m, exact="int32")),
    "long null": ("long(x)", lambda b, m, last: nullable(b, m, exact="int64")),
    "float": ("float(double(b) / 8)", lambda b, m, last: (b / 8).astype("float32")),
    "float null": ("float(double(x) / 8)", lambda b, m, last: nullable(b / 8, m, "float32")),
    "double": ("double(b) / 8", lambda b, m, last: b / 8),
    "double null": ("double(x) / 8", lambda b, m, last: nullable(b / 8, m)),
    "date": ('cast(x, "DATE")', temporal("D")),
    "month": ('cast(x, "MONTH")', temporal("M", 23640)),
    "time": ('cast(x, "TIME")', temporal("ms")),
    # A time of day holds a count inside one day.
    "minute": ('cast(x % 1440, "MINUTE")', temporal("m", day=1440)),
    "second": ('cast(x % 86400, "SECOND")', temporal("s", day=86400)),
    "datetime": ('cast(x, "DATETIME")', temporal("s")),
    "datehour": ('cast(x, "DATEHOUR")', temporal("h")),
    "timestamp": ('cast(long(x), "TIMESTAMP")', temporal("ms")),
    "nanotime": ('cast(long(x), "NANOTIME")', temporal("ns")),
    "nanotimestamp": ('cast(long(x), "NANOTIMESTAMP")', temporal("ns")),
    # A single null at the end: the only part with a null is the last.
    "long last null": ("long(iif(i == size(i) - 1, NULL, b))", lambda b, m, last: nullable(b, last, exact="int64")),
    "double last null": ("iif(i == size(i) - 1, NULL, double(b) / 8)", lambda b, m, last: nullable(b / 8, last)),
    # The second row of an array vector: a read starting past the first element.
    "array row": ("arrayVector([size(x) % 7, size(x)], x)", lambda b, m, last: nullable(b, m, exact="int32")),
}

FETCH = textwrap.dedent(
    """
    import hashlib, json, sys
    import numpy as np
    import _tervanecpp as tv

    workers, sizes, columns = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
    tv.tv_init(["-workerNum", workers])
    s = tv.Session()
    out = {}
    for n in sizes:
        s.exec(f"i = long(til({n})); b = (i * 2654435761) % 1000003; m = (i * 7919) % 13 == 0; "
               "x = iif(m, NULL, int(b))")
        for name, expr in columns.items():
            a = s.exec(expr).to_numpy()
            if a.dtype == object:
                a = np.concatenate(list(a))
            out[f"{n} {name}"] = [str(a.dtype), hashlib.sha256(a.tobytes()).hexdigest()]
    print(json.dumps(out))
    """
)


def expected():
    out = {}
    for n in SIZES:
        i = np.arange(n, dtype="int64")
        b = (i * 2654435761) % 1000003
        m = (i * 7919) % 13 == 0
        last = i == n - 1
        for name, (_, expect) in COLUMNS.items():
            a = expect(b, m, last)
            out[f"{n} {name}"] = [str(a.dtype), hashlib.sha256(a.tobytes()).hexdigest()]
    return out


@pytest.mark.parametrize("workers", ["1", "3"])
def test_large_fetch_is_the_element_values_with_any_worker_count(workers):
    columns = {name: expr for name, (expr, _) in COLUMNS.items()}
    done = subprocess.run([sys.executable, "-c", FETCH, workers, json.dumps(SIZES), json.dumps(columns)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    want = expected()
    assert [key for key in want if got[key] != want[key]] == []


THREADS = textwrap.dedent(
    """
    import sys, threading
    import _tervanecpp as tv

    tv.tv_init(["-workerNum", "3"])
    s = tv.Session()
    t = s.exec("n = 300000; i = long(til(n)); b = (i * 2654435761) % 1000003; "
               "table(iif(i % 13 == 0, NULL, double(b) / 8) as d, long(b) as l, cast(24000 + int(b % 600), 'MONTH') as mo)")
    want = t.to_pandas()
    bad = []

    def fetch():
        for _ in range(5):
            if not t.to_pandas().equals(want):
                bad.append(1)

    threads = [threading.Thread(target=fetch) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    print(len(bad), sum(th.is_alive() for th in threads))
    """
)


def test_python_threads_fetching_one_table_at_once_get_the_same_frames():
    done = subprocess.run([sys.executable, "-c", THREADS], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0"]


# SYMBOL vectors: texts of a few symbols with nulls, of more symbols than
# the fetch counts by lane (split), and of one symbol per element (not split).
SYMBOLS = {
    "few": 'symbol(iif(m, "", string(b % 97 + 100)))',
    "many": 'symbol(string(b % 50000 + 100))',
    "distinct": 'symbol(string(i + 100))',
}

SYMBOL_FETCH = textwrap.dedent(
    """
    import json, sys
    import _tervanecpp as tv

    workers, sizes, columns = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
    tv.tv_init(["-workerNum", workers])
    s = tv.Session()
    out = {}
    for n in sizes:
        s.exec(f"i = long(til({n})); b = (i * 2654435761) % 1000003; m = (i * 7919) % 13 == 0")
        for name, expr in columns.items():
            a = s.exec(expr).to_numpy()
            # Each text is one object its elements share, holding one
            # reference per element and those this loop takes, the same
            # for every text.
            first, uses = {}, {}
            for x in a:
                if x is not None:
                    first.setdefault(x, x)
                    uses[x] = uses.get(x, 0) + 1
            x = None
            shared = all(sum(y is t for y in a) == uses[t] for t in list(first)[:3])
            refs = sorted({sys.getrefcount(t) - uses[t] for t in first.values()})
            texts = a.tolist()
            out[f"{n} {name}"] = [str(a.dtype), texts, shared, refs]
    print(json.dumps(out))
    """
)


def expected_symbols(n):
    i = np.arange(n, dtype="int64")
    b = (i * 2654435761) % 1000003
    m = (i * 7919) % 13 == 0
    return {
        "few": [None if null else str(v) for v, null in zip(b % 97 + 100, m)],
        "many": [str(v) for v in b % 50000 + 100],
        "distinct": [str(v) for v in i + 100],
    }


@pytest.mark.parametrize("workers", ["1", "3"])
def test_large_symbol_fetch_is_the_texts_with_their_references(workers):
    done = subprocess.run([sys.executable, "-c", SYMBOL_FETCH, workers, json.dumps(SIZES), json.dumps(SYMBOLS)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    # The references beyond the elements' of three texts fetched one at a
    # time on this thread, against which every fetch is held.
    loop_refs = got["3 many"][3]
    assert len(loop_refs) == 1
    for n in SIZES:
        for name, texts in expected_symbols(n).items():
            dtype, values, shared, refs = got[f"{n} {name}"]
            assert (dtype, shared) == ("object", True), (n, name)
            assert values == texts, (n, name)
            assert refs == (loop_refs if any(t is not None for t in texts) else []), (n, name)
