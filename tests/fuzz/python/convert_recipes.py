"""Recipes of the converter fuzz driver (fuzz_convert.py): JSON trees
that describe Python, NumPy and pandas values and calls of the converters,
their random generator, and the builder of the objects they describe."""
import datetime
import decimal
import math
import os


# Classes of faults found by this driver and still open, each named by the
# generator feature that reaches it ({name: what it is}). With
# --avoid-known-faults the generator stays off them (see steer_clear and
# Gen.ok); drop a class once its fault is mended, so the area is fuzzed again.
KNOWN_FAULTS = {}

TEXT_TYPES = {None, "STRING", "SYMBOL", "BLOB", "ANY"}
# The values of the integral types (their smallest value is their null).
INT_RANGES = {"CHAR": (-2**7, 2**7 - 1), "SHORT": (-2**15, 2**15 - 1), "INT": (-2**31, 2**31 - 1),
              "LONG": (-2**63, 2**63 - 1)}


def _nodes(node):
    """The recipe nodes under a node (itself included)."""
    yield node
    if isinstance(node, list) and node and isinstance(node[0], str):
        kind = node[0]
        if kind in ("list", "tuple", "set"):
            for v in node[1]:
                yield from _nodes(v)
        elif kind == "dict":
            for k, v in node[1]:
                yield from _nodes(k)
                yield from _nodes(v)
        elif kind == "frame":
            for v in node[1].values():
                yield from _nodes(v)


def steer_clear(case, avoid):
    """The case with the type requests and layouts that reach the known
    faults in `avoid` taken out."""
    if case.get("op") == "roundtrip":
        return case
    nodes = list(_nodes(case.get("value")))
    arrow = any(n[0] in ("series", "index") and "pyarrow" in n[1] for n in nodes if isinstance(n, list) and n)
    text = any(n[0] == "np" and n[1][:1] in ("U", "S") for n in nodes if isinstance(n, list) and n)
    for key in ("type", "key_type", "value_type"):
        if key in case:
            case[key] = _steer_type(case[key], avoid, arrow, text)
    if "types" in case:
        case["types"] = {k: _steer_type(v, avoid, arrow, text) for k, v in case["types"].items()}
    if arrow and "arrow_array_request" in avoid and case.get("option") == 2:
        case["option"] = 0
    if "array_0d" in avoid:
        for n in nodes:
            if isinstance(n, list) and n and n[0] == "np" and n[3] == "0d":
                n[3] = "plain"
    return case


def _steer_type(spec, avoid, arrow, text):
    if arrow and "arrow_array_request" in avoid and isinstance(spec, str) and spec.endswith("[]"):
        return None
    if text and "numpy_text_to_number" in avoid and spec not in TEXT_TYPES:
        return None
    return spec

TYPES = ["BOOL", "CHAR", "SHORT", "INT", "LONG", "DATE", "MONTH", "TIME", "MINUTE", "SECOND", "DATETIME",
         "TIMESTAMP", "NANOTIME", "NANOTIMESTAMP", "FLOAT", "DOUBLE", "SYMBOL", "STRING", "UUID", "DATEHOUR",
         "IPADDR", "INT128", "BLOB", "DECIMAL32(2)", "DECIMAL64(4)", "DECIMAL128(10)", "DECIMAL32(0)",
         "DECIMAL64(18)", "DECIMAL128(38)", "ANY", "INT[]", "DOUBLE[]", "STRING[]", "DECIMAL64(2)[]",
         "TIMESTAMP[]"]
ODD_TYPES = ["NOPE", "DECIMAL32(99)", "DECIMAL64(-1)", "INT[][]", "", 4, 12345, -1, 2.5]

NP_DTYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16",
             "float32", "float64", "object", "U8", "S8", "datetime64[D]", "datetime64[M]", "datetime64[Y]",
             "datetime64[h]", "datetime64[m]", "datetime64[s]", "datetime64[ms]", "datetime64[us]",
             "datetime64[ns]", "timedelta64[s]", "timedelta64[ns]", "complex128"]
PD_DTYPES = ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt64", "Float32", "Float64", "boolean", "string",
             "category", "object", "float64", "int64", "datetime64[ns]", "timedelta64[ns]",
             "int64[pyarrow]", "int32[pyarrow]", "double[pyarrow]", "float[pyarrow]", "string[pyarrow]",
             "bool[pyarrow]", "timestamp[ms][pyarrow]", "timestamp[ns][pyarrow]", "date32[pyarrow]",
             "decimal128(10, 2)[pyarrow]", "large_string[pyarrow]", "binary[pyarrow]", "list<int64>[pyarrow]"]

EDGE_INTS = [0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, 32768, -32768, -32769, 2**31 - 1, 2**31, -2**31,
             -2**31 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 10**30, -10**40]
EDGE_FLOATS = ["nan", "inf", "-inf", "0.0", "-0.0", "1.5", "-2.25", "1e308", "-1e308", "5e-324", "3.4e38",
               "1e39", "123456789.125"]
TEXTS = ["", "a", "abc", "2020.01.02", "2020-01-02T03:04:05", "12:30:00", "1.5", "NaN", "None", "\u00e9\u4e2d",
         "x" * 40, "a\x00b", "\ud800", "192.168.1.1", "5d766a9a-6b0e-4b8a-8b2f-1f2e3d4c5b6a", "true"]


def avoid_known_faults(argv=()):
    return "--avoid-known-faults" in argv or os.environ.get("FUZZ_AVOID_KNOWN_FAULTS") == "1"


# ---- generating recipes ------------------------------------------------------------------

class Gen:
    """Random recipes; `avoid` is the set of known fault classes to stay off."""

    def __init__(self, rng, avoid):
        self.r = rng
        self.avoid = avoid
        self.depth = 0

    def ok(self, fault):
        return fault not in self.avoid

    def scalar(self):
        r = self.r
        k = r.randrange(14)
        if k == 0:
            return ["none"]
        if k == 1:
            return ["bool", r.random() < 0.5]
        if k == 2:
            v = r.choice(EDGE_INTS) if r.random() < 0.5 else r.randint(-1000, 1000)
            return ["int", str(v)]
        if k == 3:
            return ["float", r.choice(EDGE_FLOATS) if r.random() < 0.5 else repr(r.uniform(-1e6, 1e6))]
        if k == 4:
            return ["str", r.choice(TEXTS)]
        if k == 5:
            return ["bytes", r.choice(["", "00", "ff00", "616263", "e9", "00" * 20])]
        if k == 6:
            return ["decimal", r.choice(["1.23", "-0.5", "1E+2", "NaN", "Infinity", "-Infinity", "sNaN",
                                         "12345678901234567890.123456789", "0.000000000000000000001", "-0"])]
        if k == 7:
            return ["datetime", r.choice(["2020-01-02T03:04:05.123456", "1970-01-01T00:00:00", "1969-12-31T23:59:59",
                                          "0001-01-01T00:00:00", "9999-12-31T23:59:59.999999",
                                          "2262-04-12T00:00:00", "1677-09-21T00:00:00"])]
        if k == 8:
            return ["date", r.choice(["2020-01-02", "1970-01-01", "0001-01-01", "9999-12-31", "1900-03-01"])]
        if k == 9:
            return ["time", r.choice(["00:00:00", "12:30:45.5", "23:59:59.999999"])]
        if k == 10:
            return ["timedelta", r.choice([0, 1.5, -86400, 10**9, 1e-6])]
        if k == 11:
            return ["npscalar", r.choice(["int8", "int32", "int64", "uint64", "float32", "float64", "bool",
                                          "datetime64[ms]", "datetime64[ns]", "timedelta64[s]", "str_"]),
                    self.np_value()]
        if k == 12 and self.ok("complex"):
            return ["complex", r.uniform(-5, 5), r.uniform(-5, 5)]
        return ["int", str(r.randint(-10**6, 10**6))]

    def np_value(self):
        r = self.r
        k = r.randrange(5)
        if k == 0:
            return None
        if k == 1:
            return r.choice(EDGE_INTS[:22] if self.ok("narrowing") else [0, 1, -1, 100])
        if k == 2:
            return r.choice([0.5, -1.25, float("nan"), float("inf"), 1e20])
        if k == 3:
            return r.choice(["2020-01-02", "1970-01-01T00:00:01", "NaT"])
        return r.choice([True, False])

    def value(self):
        """Any value: a scalar or a container, nested a few levels."""
        r = self.r
        if self.depth >= 3 or r.random() < 0.35:
            return self.scalar()
        self.depth += 1
        try:
            k = r.randrange(9)
            if k <= 1:
                return ["list", [self.value() for _ in range(r.randrange(6))]]
            if k == 2:
                return ["tuple", [self.value() for _ in range(r.randrange(5))]]
            if k == 3:
                return ["set", [self.hashable() for _ in range(r.randrange(5))]]
            if k == 4:
                return ["dict", [[self.hashable(), self.value()] for _ in range(r.randrange(4))]]
            if k == 5:
                return self.array()
            if k == 6:
                return self.series()
            if k == 7 and self.ok("deep_nesting"):
                return ["deep", r.choice([50, 500, 5000, 100000]), self.scalar()]
            if k == 8 and self.ok("deep_nesting") and r.random() < 0.3:
                return ["selfref", r.randrange(3)]
            return ["list", [self.scalar() for _ in range(r.randrange(8))]]
        finally:
            self.depth -= 1

    def hashable(self):
        s = self.scalar()
        while s[0] in ("bytes", "npscalar") and s[0] == "npscalar" and s[1] == "str_":
            s = self.scalar()
        return s

    def homogeneous(self, kind, n):
        """A list of n plain values of one kind (for round trips)."""
        r = self.r
        if kind == "int":
            return [["int", str(r.randint(-2**62, 2**62))] if r.random() < 0.3 else ["int", str(r.randint(-99, 99))]
                    for _ in range(n)]
        if kind == "float":
            return [["float", repr(r.uniform(-1e9, 1e9))] for _ in range(n)]
        if kind == "str":
            return [["str", r.choice([t for t in TEXTS if "\x00" not in t and "\ud800" not in t])] for _ in range(n)]
        return [["bool", r.random() < 0.5] for _ in range(n)]

    def array(self):
        r = self.r
        dtype = r.choice(NP_DTYPES)
        if dtype == "complex128" and not self.ok("complex"):
            dtype = "float64"
        n = r.randrange(7)
        values = [self.np_value() for _ in range(n)] if r.random() < 0.7 else [self.scalar() for _ in range(n)]
        layouts = ["plain", "plain", "strided", "reversed", "0d", "2d", "fortran", "readonly", "empty"]
        if self.ok("unaligned"):
            layouts.append("unaligned")
        if self.ok("mutating_str") and dtype == "object":
            layouts.append("mutating_str")
        return ["np", dtype, values, r.choice(layouts)]

    def series(self):
        r = self.r
        dtype = r.choice(PD_DTYPES)
        n = r.randrange(6)
        values = [self.np_value() for _ in range(n)]
        if not self.ok("arrow_nan") and "pyarrow" in dtype:
            values = [v for v in values if not (isinstance(v, float) and math.isnan(v))]
        if not self.ok("datetime_overflow") and ("datetime" in dtype or "timestamp" in dtype or "timedelta" in dtype):
            values = [v for v in values if not isinstance(v, (int, float)) or abs(v) < 10**15]
        kind = r.choice(["series", "series", "index", "frame"])
        if kind == "frame":
            cols = {}
            for i in range(1 + r.randrange(3)):
                s = self.series()
                cols["c%d" % i] = s if s[0] == "series" else ["series", dtype, values]
            return ["frame", cols]
        return [kind, dtype, values]

    def type_spec(self):
        r = self.r
        k = r.random()
        if k < 0.4:
            return None
        if k < 0.95:
            return r.choice(TYPES)
        return r.choice(ODD_TYPES)

    def case(self):
        r = self.r
        op = r.choice(["convert_scalar", "convert_vector", "convert_vector", "convert_matrix", "convert_set",
                       "convert_dictionary", "convert_table", "from_pandas", "size", "roundtrip", "roundtrip"])
        if op == "roundtrip":
            return self.roundtrip()
        case = self.call_case(op)
        return steer_clear(case, self.avoid) if self.avoid else case

    def call_case(self, op):
        r = self.r
        case = {"op": op}
        if op == "convert_scalar":
            case["value"] = self.scalar() if r.random() < 0.7 else self.value()
            case["type"] = self.type_spec()
        elif op == "convert_vector":
            case["value"] = self.value() if r.random() < 0.5 else r.choice([self.array(), self.series(),
                                                                           ["list", [self.value() for _ in range(4)]]])
            case["option"] = r.choice([0, 0, 1, 2])
            case["type"] = self.type_spec()
        elif op == "convert_matrix":
            rows = r.randrange(4)
            width = r.randrange(1, 4)
            case["value"] = ["list", [["list", [self.scalar() for _ in range(width)]] for _ in range(rows)]] \
                if r.random() < 0.6 else self.array()
            case["type"] = self.type_spec()
        elif op == "convert_set":
            case["value"] = ["set", [self.hashable() for _ in range(r.randrange(6))]] if r.random() < 0.8 \
                else self.value()
            case["type"] = self.type_spec()
        elif op == "convert_dictionary":
            case["value"] = ["dict", [[self.hashable(), self.value()] for _ in range(r.randrange(5))]] \
                if r.random() < 0.8 else self.value()
            case["key_type"] = self.type_spec()
            case["value_type"] = self.type_spec()
            case["ordered"] = r.random() < 0.5
        elif op == "convert_table":
            n = r.randrange(4)
            cols = [["c%d" % i, ["list", [self.scalar() for _ in range(n)]] if r.random() < 0.5 else self.array()]
                    for i in range(1 + r.randrange(3))]
            case["value"] = ["dict", [[["str", c], v] for c, v in cols]] if r.random() < 0.6 else self.series()
            case["types"] = {c: self.type_spec() for c, _ in cols if r.random() < 0.3}
        elif op == "from_pandas":
            case["value"] = ["frame", {"c%d" % i: self.series_only() for i in range(1 + r.randrange(3))}]
            case["types"] = {"c%d" % i: self.type_spec() for i in range(3) if r.random() < 0.3}
        else:
            case["value"] = self.value()
        return case

    def typed_roundtrip(self):
        r = self.r
        type_name = r.choice(sorted(INT_RANGES))
        lo, hi = INT_RANGES[type_name]
        if self.ok("narrowing"):
            lo, hi = lo * 4, hi * 4
        values = [["int", str(r.randint(lo + 1, hi))] for _ in range(r.randrange(1, 6))]
        return {"op": "roundtrip", "kind": "int", "form": r.choice(["list", "np"]), "values": values,
                "type": type_name}

    def temporal_roundtrip(self):
        """Python datetimes of any year into a temporal type: back equal to
        the type's precision or refused, never null; or a TIMESTAMP count of
        the whole 64-bit range back to Python: its datetime or Python's own
        range error."""
        r = self.r
        if r.random() < 0.3:
            count = r.choice([2**63 - 1, -(2**63 - 1), 253402300799999, 253402300800000, -62135596800000,
                              -62135596800001, r.randint(-(2**63 - 1), 2**63 - 1), r.randint(-10**14, 10**14)])
            return {"op": "roundtrip", "kind": "timestamp_count", "form": "scalar", "values": [["int", str(count)]]}
        values = []
        for _ in range(r.randrange(1, 5)):
            year = r.choice([1, 1677, 1678, 1901, 1902, 1970, 2037, 2038, 2039, 2261, 2262, 2263, 9999, r.randint(1, 9999)])
            values.append(["datetime", "%04d-%02d-%02dT%02d:%02d:%02d.%06d" % (
                year, r.randint(1, 12), r.randint(1, 28), r.randrange(24), r.randrange(60), r.randrange(60),
                r.randrange(10**6))])
        return {"op": "roundtrip", "kind": "temporal", "form": r.choice(["list", "scalar"]), "values": values,
                "type": r.choice(["DATE", "MONTH", "DATETIME", "TIMESTAMP", "NANOTIMESTAMP", "DATEHOUR"])}

    def widening_roundtrip(self):
        """An Arrow integer or boolean column with nulls into a type at least
        as wide: equal values, the nulls null."""
        r = self.r
        source = r.choice(["bool", "int8", "int16", "int32", "int64"])
        wider = {"bool": ["CHAR", "SHORT", "INT", "LONG", "FLOAT", "DOUBLE"], "int8": ["SHORT", "INT", "LONG", "DOUBLE"],
                 "int16": ["INT", "LONG", "FLOAT", "DOUBLE"], "int32": ["LONG", "DOUBLE"], "int64": ["FLOAT", "DOUBLE"]}
        bits = {"int8": 7, "int16": 15, "int32": 31, "int64": 62}.get(source)
        values = [None if r.random() < 0.3 else
                  (r.random() < 0.5 if source == "bool" else r.randint(-(2**bits) + 1, 2**bits - 1))
                  for _ in range(r.randrange(1, 6))]
        return {"op": "roundtrip", "kind": "widening", "form": "arrow", "source": source, "values": values,
                "type": r.choice(wider[source])}

    def series_only(self):
        s = self.series()
        while s[0] != "series":
            s = self.series()
        return s

    def roundtrip(self):
        """A value of one plain type converted without a type request, which
        must convert back to an equal value; or integers converted to an
        integral type, which must come back equal or be refused."""
        r = self.r
        if r.random() < 0.3:
            return self.typed_roundtrip()
        if r.random() < 0.15:
            return self.temporal_roundtrip()
        if r.random() < 0.1:
            return self.widening_roundtrip()
        kind = r.choice(["int", "float", "str", "bool"])
        n = r.randrange(1, 8)
        values = self.homogeneous(kind, n)
        form = r.choice(["list", "tuple", "np", "series", "frame"])
        return {"op": "roundtrip", "kind": kind, "form": form, "values": values}


# ---- building values ---------------------------------------------------------------------

def _np():
    import numpy
    return numpy


def _pd():
    import pandas
    return pandas


class MutatingStr:
    """An element whose __str__ resizes the array holding it."""

    def __init__(self, holder):
        self.holder = holder

    def __str__(self):
        try:
            self.holder[0].resize(0, refcheck=False)
        except Exception:
            pass
        return "x"


def build(node):
    """The Python object a recipe node describes (NumPy's warnings about
    the values it casts silenced)."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _build(node)


def _build(node):
    kind = node[0]
    if kind == "none":
        return None
    if kind == "bool":
        return bool(node[1])
    if kind == "int":
        return int(node[1])
    if kind == "float":
        return float(node[1])
    if kind == "str":
        return node[1]
    if kind == "bytes":
        return bytes.fromhex(node[1])
    if kind == "decimal":
        return decimal.Decimal(node[1])
    if kind == "datetime":
        return datetime.datetime.fromisoformat(node[1])
    if kind == "date":
        return datetime.date.fromisoformat(node[1])
    if kind == "time":
        return datetime.time.fromisoformat(node[1])
    if kind == "timedelta":
        return datetime.timedelta(seconds=node[1])
    if kind == "complex":
        return complex(node[1], node[2])
    if kind == "npscalar":
        np = _np()
        try:
            return np.array([node[2]]).astype(node[1])[0]
        except (TypeError, ValueError, OverflowError):
            return np.array([0]).astype(node[1])[0]
    if kind == "list":
        return [_build(v) for v in node[1]]
    if kind == "tuple":
        return tuple(_build(v) for v in node[1])
    if kind == "set":
        out = set()
        for v in node[1]:
            try:
                out.add(_build(v))
            except TypeError:
                pass
        return out
    if kind == "dict":
        out = {}
        for k, v in node[1]:
            try:
                out[_build(k)] = _build(v)
            except TypeError:
                pass
        return out
    if kind == "deep":
        value = _build(node[2])
        for _ in range(node[1]):
            value = [value]
        return value
    if kind == "selfref":
        value = [1, 2]
        if node[1] == 0:
            value.append(value)
        elif node[1] == 1:
            value.append([value])
        else:
            d = {"a": 1}
            d["b"] = d
            value = d
        return value
    if kind == "np":
        return build_array(node[1], node[2], node[3])
    if kind in ("series", "index"):
        return build_series(kind, node[1], node[2])
    if kind == "frame":
        pd = _pd()
        cols = {name: _build(col) for name, col in node[1].items()}
        lengths = {len(c) for c in cols.values()}
        if len(lengths) > 1:
            n = min(lengths)
            cols = {k: v[:n].reset_index(drop=True) if hasattr(v, "reset_index") else v[:n] for k, v in cols.items()}
        return pd.DataFrame(cols)
    raise ValueError("unknown recipe node %r" % (kind,))


def _plain(values):
    return [_build(v) if isinstance(v, list) and v and isinstance(v[0], str) else v for v in values]


def build_array(dtype, values, layout):
    np = _np()
    values = _plain(values)
    if layout == "empty":
        values = []
    try:
        a = np.array(values, dtype=dtype)
    except (TypeError, ValueError, OverflowError):
        try:
            a = np.array(values, dtype=object).astype(dtype)
        except (TypeError, ValueError, OverflowError):
            a = np.zeros(len(values), dtype=dtype)
    if layout == "strided":
        a = np.repeat(a, 2)[::2]
    elif layout == "reversed":
        a = a[::-1]
    elif layout == "0d":
        a = a[0] if len(a) else np.array(0, dtype=dtype)
        a = np.asarray(a, dtype=dtype).reshape(())
    elif layout == "2d" and len(a) >= 2:
        a = a[: len(a) // 2 * 2].reshape(2, -1)
    elif layout == "fortran" and len(a) >= 2:
        a = np.asfortranarray(a[: len(a) // 2 * 2].reshape(-1, 2))
    elif layout == "readonly":
        a.setflags(write=False)
    elif layout == "unaligned" and a.dtype.itemsize > 1 and a.dtype != object:
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
        view = raw[1:].view(a.dtype)
        view[...] = a
        a = view
    elif layout == "mutating_str" and a.dtype == object:
        holder = []
        a = np.array([MutatingStr(holder) for _ in range(max(len(a), 3))], dtype=object)
        holder.append(a)
    return a


def build_series(kind, dtype, values):
    pd = _pd()
    values = _plain(values)
    if dtype.startswith(("decimal128(", "list<")):
        import pyarrow as pa
        dtype = pd.ArrowDtype(pa.decimal128(10, 2) if dtype.startswith("decimal") else pa.list_(pa.int64()))
    try:
        s = pd.Series(values, dtype=dtype)
    except Exception:  # pandas refuses many value and dtype pairs, with many classes
        try:
            s = pd.Series([v for v in values if v is not None], dtype=dtype)
        except Exception:
            s = pd.Series([], dtype=dtype)
    return pd.Index(s) if kind == "index" else s
