"""Long text columns, whose texts the engine's workers measure and copy in
parts (from 2^18 rows on): random texts with nulls, empty texts, texts of
255 bytes and more and non-ASCII ones, as Arrow arrays in one chunk or
several, sliced at a non-zero offset, and as Python strs (object and
string[python] columns), come out as the texts themselves, with one worker
as with several (each count in a process of its own: the pool's size is
read once per process)."""
import hashlib
import inspect
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

pa = pytest.importorskip("pyarrow")
if int(pd.__version__.split(".")[0]) < 2:
    pytest.skip("ArrowDtype columns need pandas 2.0", allow_module_level=True)

# Past the size from which the texts are copied in parts (1 << 18), and not
# a multiple of a part.
N = (1 << 18) + 4097


def random_texts(n, seed):
    """Texts of 0-3 random pieces (so some empty), a long one (255 bytes and
    more) every 97th, about 3 % missing (None)."""
    rng = np.random.default_rng(seed)
    pieces = np.array(["a", "Zz", "é", "日本", " ", "0123456789"], dtype=object)
    counts = rng.integers(0, 4, n)
    picks = rng.integers(0, len(pieces), (n, 3))
    texts = ["".join(pieces[picks[i, : counts[i]]]) for i in range(n)]
    for i in range(0, n, 97):
        texts[i] = "x" * int(rng.integers(250, 600)) + "ü"
    for i in rng.choice(n, n // 33, replace=False):
        texts[i] = None
    return texts


def arrow_series(array):
    return pd.Series(pd.arrays.ArrowExtensionArray(array))


def cut(values, arrow_type, sizes):
    """A chunked array of `values` in chunks of `sizes` (an empty one among
    them), the rest in a last chunk."""
    chunks, at = [], 0
    for size in sizes:
        chunks.append(pa.array(values[at : at + size], arrow_type))
        at += size
    chunks.append(pa.array(values[at:], arrow_type))
    return pa.chunked_array(chunks, arrow_type)


# Each kind makes a column of exactly `values`; the sliced ones cut a
# longer array so that their texts start at a non-zero offset.
KINDS = {
    "arrow string": lambda v: arrow_series(pa.array(v, pa.string())),
    "arrow large_string": lambda v: arrow_series(pa.array(v, pa.large_string())),
    "arrow chunked": lambda v: arrow_series(cut(v, pa.string(), [1000, 0, 70000, 1, 130000])),
    "arrow sliced": lambda v: arrow_series(pa.array(["skip", None, "ß"] + v, pa.large_string()).slice(3)),
    "arrow chunked sliced": lambda v: arrow_series(cut(["skip"] * 5 + v, pa.string(), [70003, 9]).slice(5)),
    "string[pyarrow]": lambda v: pd.Series(v, dtype="string[pyarrow]"),
}
if "na_value" in inspect.signature(pd.StringDtype).parameters:
    KINDS["str[pyarrow]"] = lambda v: pd.Series(v, dtype=pd.StringDtype("pyarrow", np.nan))


def fresh(values):
    """New str objects of the same texts: none has its UTF-8 form made yet
    (converting a str to Arrow or to engine text makes and keeps it)."""
    return [v.encode().decode() if isinstance(v, str) else v for v in values]


# Python strs, read by the workers from the objects while the GIL is held.
OBJECT_KINDS = {
    "object": lambda v: pd.Series(np.array(fresh(v), dtype=object), dtype=object),
    "string[python]": lambda v: pd.Series(fresh(v), dtype="string[python]"),
}


@pytest.fixture(scope="module")
def texts():
    return random_texts(N, 11)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("request_", [None, "BLOB"])
def test_long_arrow_texts_are_the_texts(texts, kind, request_):
    frame = pd.DataFrame({"s": KINDS[kind](texts)})
    t = tv.Table.from_pandas(frame, types={"s": request_} if request_ else {})
    got = t["s"].to_numpy().tolist()
    # The engine's null text is the empty text.
    expected = ["" if s is None else s for s in texts]
    if request_ == "BLOB":
        expected = [s.encode() for s in expected]
    assert len(got) == N
    assert got == expected
    if request_ is None:
        objects = pd.DataFrame({"s": pd.Series(np.array(texts, dtype=object), dtype=object)})
        assert tv.Table.from_pandas(objects)["s"].to_numpy().tolist() == got


@pytest.mark.parametrize("kind", OBJECT_KINDS)
def test_long_object_texts_are_the_texts(texts, kind):
    t = tv.Table.from_pandas(pd.DataFrame({"s": OBJECT_KINDS[kind](texts)}))
    assert str(t.types["s"]) == "STRING"
    assert t["s"].to_numpy().tolist() == ["" if s is None else s for s in texts]


@pytest.mark.parametrize("extra, request_, expected", [
    # Missing values of every kind, in different parts.
    ({7: np.nan, 70000: pd.NA, 140000: float("inf"), N - 1: None}, None, {7: "", 70000: "", 140000: "", N - 1: ""}),
    # Other objects, late in the array, take the general path's rules.
    ({N - 5: 7}, "STRING", {N - 5: "7"}),
    ({200000: type("Name", (str,), {})("sub")}, None, {200000: "sub"}),
    # A lone surrogate has no UTF-8 form: the empty text under a request.
    ({100000: "\ud800"}, "STRING", {100000: ""}),
])  # fmt: skip
def test_long_object_columns_keep_the_element_rules(texts, extra, request_, expected):
    values = fresh(texts)
    for at, value in extra.items():
        values[at] = value
    frame = pd.DataFrame({"s": pd.Series(np.array(values, dtype=object), dtype=object)})
    t = tv.Table.from_pandas(frame, types={"s": request_} if request_ else {})
    want = ["" if s is None else s for s in texts]
    for at, text in expected.items():
        want[at] = text
    assert t["s"].to_numpy().tolist() == want


def test_long_ascii_object_texts_with_one_part_to_measure_again():
    # ASCII strs are read by the workers as they are; only the part holding
    # the non-ASCII str (its UTF-8 form not made yet) is measured again.
    values = [f"t{i}" if i % 50 else None for i in range(N)]
    values[150001] = "prix-\u00e9".encode().decode()
    values[150002] = "x" * 300
    t = tv.Table.from_pandas(pd.DataFrame({"s": pd.Series(np.array(values, dtype=object), dtype=object)}))
    assert t["s"].to_numpy().tolist() == ["" if v is None else v for v in values]


def test_one_worker_and_several_agree(texts):
    script = textwrap.dedent(
        f"""
        import hashlib, json, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import pandas as pd, _tervanecpp as tv
        from test_text_columns_workers import KINDS, N, OBJECT_KINDS, random_texts
        tv.tv_init([])
        texts = random_texts(N, 11)
        out = {{}}
        for kind, make in {{**KINDS, **OBJECT_KINDS}}.items():
            column = tv.Table.from_pandas(pd.DataFrame({{"s": make(texts)}}))["s"].to_numpy()
            out[kind] = hashlib.sha256("\\x00".join(column.tolist()).encode()).hexdigest()
        print(json.dumps(out))
        """
    )
    expected = hashlib.sha256("\x00".join("" if s is None else s for s in texts).encode()).hexdigest()
    for workers in ("1", "3"):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, TERVANE_WORKER_NUM=workers))
        assert done.returncode == 0, done.stderr
        digests = json.loads(done.stdout.strip().splitlines()[-1])
        assert digests == {kind: expected for kind in {**KINDS, **OBJECT_KINDS}}, workers
