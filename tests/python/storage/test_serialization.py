"""dump, load, dumps and loads: engine values through bytes and file objects."""
import decimal
import io

import numpy as np
import pytest

import _tervanecpp as tv

D = decimal.Decimal


def ev(text):
    return tv._eval(tv._parseExpr(tv.String(text)))


# One value per form and type family: label -> maker.
VALUES = {
    "int": lambda: tv.Int(5),
    "null long": lambda: tv.Long(),
    "double": lambda: tv.Double(2.5),
    "date": lambda: ev("2024.01.02"),
    "string": lambda: tv.String("a\x00b"),
    "blob": lambda: tv._eval(b"a\x00b"),
    "void": lambda: tv._eval(None),
    "decimal": lambda: tv.Decimal32("1.50", 2),
    "vector with nulls": lambda: tv.Vector.from_list([1.5, None, 2.0]),
    "symbol vector": lambda: tv.Vector.from_list(["a", "b", "a", None], type="SYMBOL"),
    "decimal vector": lambda: tv._eval([D("1.50"), None, D("-3.25")]),
    "array vector": lambda: tv.ArrayVector.from_list([[1, 2], [], [None, 3]]),
    "nested any": lambda: tv._eval([1, "a", [2.5, [tv.Int(3)]]]),
    "pair": lambda: ev("1:5"),
    "matrix": lambda: tv._eval(np.array([[1, 2], [3, 4]])),
    "set": lambda: tv._set([1, 2, 3]),
    "dictionary": lambda: tv._dict(["a", "b"], [1, 2]),
    "table": lambda: tv._table([1, 2, None], ["x", "", "z"]),
}


@pytest.mark.parametrize("label", list(VALUES))
def test_loads_dumps_round_trip(label):
    value = VALUES[label]()
    data = tv.dumps(value)
    assert isinstance(data, bytes)
    back = tv.loads(data)
    assert type(back) is type(value)
    assert back.form == value.form
    assert back.type == value.type
    assert repr(back) == repr(value)
    assert tv.dumps(back) == data


@pytest.mark.parametrize("rows", [0, 3, 40_000, 300_000])
def test_dumps_and_dump_give_the_same_bytes_at_every_size(rows):
    # dumps gathers into a bytes object through its own buffering: large
    # columns and runs of texts cross its buffer and growth at these sizes.
    value = tv._table(list(range(rows)), [f"t{i % 977}" * (1 + i % 5) for i in range(rows)],
                      tv.Vector.from_list([f"s{i % 7}" for i in range(rows)], type="SYMBOL"))
    f = io.BytesIO()
    tv.dump(value, f)
    data = tv.dumps(value)
    assert data == f.getvalue()
    assert tv.dumps(tv.loads(data)) == data


def test_dump_writes_pieces_of_at_most_2048_bytes_and_load_reads_them_back():
    value = tv.Vector.from_list(list(range(5000)))

    class Recorder(io.BytesIO):
        sizes = []

        def write(self, b):
            self.sizes.append(len(b))
            return super().write(b)

    f = Recorder()
    assert tv.dump(value, f) is None
    assert len(Recorder.sizes) > 1 and max(Recorder.sizes) <= 2048 and min(Recorder.sizes) > 0
    assert f.getvalue() == tv.dumps(value)
    f.seek(0)
    assert repr(tv.load(f)) == repr(value)


def test_load_asks_again_after_a_short_read():
    data = tv.dumps(tv._table(list(range(300)), [str(i) for i in range(300)]))

    class Trickle:
        def __init__(self):
            self.pos = 0

        def read(self, n):
            piece = data[self.pos:self.pos + min(n, 5)]
            self.pos += len(piece)
            return piece

    assert tv.dumps(tv.load(Trickle())) == data


def test_load_refuses_a_read_returning_more_than_asked():
    data = tv.dumps(tv.Vector.from_list(["text %d" % i for i in range(1000)]))

    class Greedy:
        def __init__(self, honest_reads):
            self.pos = 0
            self.honest_reads = honest_reads

        def read(self, n):
            if self.honest_reads == 0:
                return data[self.pos:] + bytes(n + 1)  # more than asked
            self.honest_reads -= 1
            piece = data[self.pos:self.pos + n]
            self.pos += len(piece)
            return piece

    with pytest.raises(tv.DataError, match=r"^Failed to read flag\.$"):
        tv.load(Greedy(0))
    with pytest.raises(tv.DataError, match=r"^Failed to deserialize pybind_kalvero Constant\.$"):
        tv.load(Greedy(1))


def test_refusals_and_messages():
    with pytest.raises(TypeError, match=r"^Parameter obj must be a Constant\.$"):
        tv.dump(1, io.BytesIO())
    with pytest.raises(TypeError, match=r"^Parameter obj must be a Constant\.$"):
        tv.dumps("a")
    with pytest.raises(tv.DataError, match=r"^Failed to read flag\.$"):
        tv.loads(b"")
    with pytest.raises(tv.DataError, match=r"^Failed to read flag\.$"):
        tv.load(io.BytesIO(b"\x04"))
    with pytest.raises(tv.DataError, match=r"^Failed to deserialize pybind_kalvero Constant\.$"):
        tv.loads(b"\x04\x07\x00\x00\x00\x00")  # form 7
    with pytest.raises(TypeError):
        tv.loads("abc")
    f = tv._eval(tv._parseExpr(tv.String("add")))
    with pytest.raises(tv.DataError, match=r"^Failed to serialize pybind_kalvero Constant\.$"):
        tv.dumps(f)


def void_vector_bytes(n):
    return b"\x00\x01" + n.to_bytes(4, "little") + b"\x01\x00\x00\x00"


def test_void_vectors_are_bounded():
    # A VOID vector stores only its length: ten bytes declared 2^31-1
    # elements, and printing the value ran to gigabytes.
    for n in (2**31 - 1, 2**24 + 1):
        with pytest.raises(tv.DataError, match=r"^Failed to deserialize pybind_kalvero Constant\.$"):
            tv.loads(void_vector_bytes(n))
    most = tv.loads(void_vector_bytes(2**24))
    assert len(most) == 2**24 and str(most.type) == "VOID"
    assert str(most) == "[" + "," * 10 + "..." + "," * 10 + "]"
    assert tv.dumps(most) == void_vector_bytes(2**24)
    # A table column of nulls of any length, beside a column that backs its rows.
    table = tv.convert_table({"x": np.zeros(3, dtype="int8"), "none": [None] * 3}, {})
    back = tv.loads(tv.dumps(table))
    assert {k: str(v) for k, v in back.types.items()} == {"x": "CHAR", "none": "VOID"} and len(back.x) == 3


def test_a_constant_without_an_engine_value_is_refused():
    class Empty(tv.Constant):
        pass

    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv.dumps(Empty())
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        tv.dump(Empty(), io.BytesIO())


@pytest.mark.parametrize("label", ["string", "symbol vector", "nested any", "table", "decimal vector"])
def test_every_truncation_is_refused(label):
    data = tv.dumps(VALUES[label]())
    for n in range(len(data)):
        message = "Failed to read flag." if n < 2 else "Failed to deserialize pybind_kalvero Constant."
        with pytest.raises(tv.DataError) as info:
            tv.loads(data[:n])
        assert str(info.value) == message
        with pytest.raises(tv.DataError) as info:
            tv.load(io.BytesIO(data[:n]))
        assert str(info.value) == message


def test_file_errors_pass_through_unchanged():
    class Broken:
        def write(self, b):
            raise OSError("disk full")

        def read(self, n):
            raise ValueError("closed")

    with pytest.raises(OSError, match="disk full"):
        tv.dump(tv.Vector.from_list(list(range(1000))), Broken())
    with pytest.raises(ValueError, match="closed"):
        tv.load(Broken())


def test_loaded_values_do_not_point_into_the_bytes():
    data = bytearray(tv.dumps(tv.Vector.from_list(["abc", "def"])))
    back = tv.loads(bytes(data))
    del data
    assert repr(back) == 'Vector(["abc","def"], type=STRING)'


def test_load_takes_a_str_read_as_its_utf8_bytes():
    data = tv.dumps(tv.Int(65))  # all bytes below 0x80

    class Text:
        def __init__(self):
            self.pos = 0

        def read(self, n):
            piece = data[self.pos:self.pos + n]
            self.pos += len(piece)
            return piece.decode("ascii")

    assert repr(tv.load(Text())) == "Int(65)"


def texts_table(n=120_000):
    # Over a megabyte of columns, so loads reads them on several threads.
    notes = [f"n{i % 97}" if i % 5 else "" for i in range(n)]
    blobs = [bytes([i % 3, 0, 65]) if i % 7 else b"" for i in range(n)]
    return tv._table(list(range(n)), notes, tv._eval(blobs))


# Changes made by scripts to a table's text columns, and reads after them.
TEXT_CHANGES = {
    "set in the middle": 'c = x["col2"]; c[2] = "a text longer than any other"; c[3] = "s"; 0',
    "set to null": 'c = x["col2"]; c[1] = ""; c[4] = ""; 0',
    "blob with zero bytes": 'b = x["col3"]; b[6] = z; b[7] = z; 0',
    "compare after a change": 'c = x["col2"]; c[10] = "n3"; sum(c == "n3")',
    "copy of a range": 'c = x["col2"]; c[0] = "first"; d = c[0:3]; d[1] = "other"; size(d)',
}


@pytest.mark.parametrize("label", list(TEXT_CHANGES))
def test_loaded_text_columns_change_like_built_ones(label):
    built = texts_table()
    loaded = tv.loads(tv.dumps(built))
    zero_bytes = tv._eval(b"\x00z\x00")
    script = TEXT_CHANGES[label]
    results = [tv._global_exec(script, {"x": t, "z": zero_bytes}) for t in (built, loaded)]
    assert repr(results[0]) == repr(results[1])
    frames = [t.to_pandas() for t in (built, loaded)]
    for column in ("col2", "col3"):
        assert frames[1][column].tolist() == frames[0][column].tolist()
    # What was changed survives another round through bytes.
    assert tv.dumps(loaded) == tv.dumps(built)


def test_a_call_that_runs_out_of_memory_says_so(run_python):
    # Under an address-space cap that leaves dumps too little for its bytes:
    # MemoryError saying that memory ran out, not the bare "std::bad_alloc".
    done = run_python("""
        import resource
        import _tervanecpp as tv
        tv.tv_init([])
        v = tv._global_exec("take(1.0, 10000000)")
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (40 << 20), resource.RLIM_INFINITY))
        try:
            tv.dumps(v)
        except MemoryError as error:
            print(error)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "Out of memory: the call could not allocate the memory it needed."
