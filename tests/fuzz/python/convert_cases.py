"""Running one case of the converter fuzz driver (fuzz_convert.py) in this
interpreter, and the rules a case must keep."""
import hashlib
import json
import math

from convert_recipes import _np, _pd, build

# ---- running cases -----------------------------------------------------------------------

class Finding(Exception):
    """A case that broke a rule (other than by crashing)."""


_tv = None


def module():
    global _tv
    if _tv is None:
        import _tervanecpp
        _tervanecpp.tv_init([])
        _tv = _tervanecpp
    return _tv


def allowed_errors():
    """The module's own classes; RuntimeError, which engine errors and the
    binding library's cast errors arrive as; and what Python's protocols
    raise for values they refuse (TypeError, ValueError, OverflowError)."""
    tv = module()
    return (tv.Error, tv.Warning, RuntimeError, TypeError, ValueError, OverflowError)


def refused(error):
    """True for an allowed error that is not an internal failure in disguise."""
    return not (type(error) is RuntimeError and str(error).startswith("Internal error"))


def exercise(result):
    """Reads a result back the ways a user does; these must not fail."""
    str(result)
    for name in ("to_python", "to_list", "to_numpy", "to_pandas", "to_set", "to_dict"):
        method = getattr(result, name, None)
        if method is not None:
            try:
                method()
            except allowed_errors():
                pass


class Unbuildable(Exception):
    """A recipe NumPy or pandas will not build (not a finding)."""


def call(case):
    tv = module()
    op = case["op"]
    try:
        value = build(case["value"])
    except RecursionError:
        raise
    except Exception as e:
        raise Unbuildable("%s: %s" % (type(e).__name__, e))
    if op == "convert_scalar":
        return tv.convert_scalar(value, case["type"])
    if op == "convert_vector":
        return tv.convert_vector(value, case["option"], case["type"])
    if op == "convert_matrix":
        return tv.convert_matrix(value, case["type"])
    if op == "convert_set":
        return tv.convert_set(value, case["type"])
    if op == "convert_dictionary":
        return tv.convert_dictionary(value, case["key_type"], case["value_type"], case["ordered"])
    if op == "convert_table":
        return tv.convert_table(value, case["types"])
    if op == "from_pandas":
        return tv.Table.from_pandas(value, types=case["types"])
    if op == "size":
        return tv._size(value)
    if op == "fast_convert":
        return tv.fast_convert(value)
    raise ValueError("unknown operation %r" % (op,))


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def temporal_roundtrip(case):
    """Datetimes into a temporal type come back at the type's precision or are
    refused; a TIMESTAMP count comes back as its datetime or raises Python's
    own range error."""
    import datetime
    tv = module()
    epoch = datetime.datetime(1970, 1, 1)
    if case["kind"] == "timestamp_count":
        count = int(case["values"][0][1])
        try:
            expected = epoch + datetime.timedelta(milliseconds=count)
        except OverflowError:
            expected = OverflowError
        try:
            back = tv.Timestamp(count).to_python()
        except OverflowError:
            back = OverflowError
        if back != expected:
            raise Finding("Timestamp(%d) came back as %r, not %r" % (count, back, expected))
        return
    values = [build(v) for v in case["values"]]
    type_name = case["type"]
    try:
        if case["form"] == "scalar":
            back = [tv.convert_scalar(v, type_name).to_python() for v in values]
        else:
            back = tv.convert_vector(values, 0, type_name).to_list()
    except module().DataError as e:
        if "exceeds the range of " + type_name not in str(e):
            raise Finding("%r as %s refused with %s" % (values, type_name, e))
        return
    for value, got in zip(values, back):
        cut = {"DATE": value.date(), "MONTH": value.date().replace(day=1),
               "DATETIME": value.replace(microsecond=0), "DATEHOUR": value.replace(minute=0, second=0, microsecond=0),
               "TIMESTAMP": value.replace(microsecond=value.microsecond // 1000 * 1000),
               "NANOTIMESTAMP": (value - epoch) // datetime.timedelta(microseconds=1) * 1000}[type_name]
        if got != cut:
            raise Finding("%r as %s came back as %r, not %r" % (value, type_name, got, cut))


def widening_roundtrip(case):
    pd = _pd()
    if int(pd.__version__.split(".")[0]) < 2:
        return  # Arrow columns need pandas 2
    import pyarrow as pa
    tv = module()
    values = case["values"]
    series = pd.Series(values, dtype=pd.ArrowDtype(getattr(pa, case["source"] if case["source"] != "bool" else "bool_")()))
    back = tv.Table.from_pandas(pd.DataFrame({"c": series}), types={"c": case["type"]}).c.to_list()
    expected = [None if v is None else (float(v) if case["type"] in ("FLOAT", "DOUBLE") else int(v)) for v in values]
    if case["type"] == "FLOAT":
        expected = [None if v is None else float(_np().float32(v)) for v in expected]
    if back != expected:
        raise Finding("%s column %r as %s came back as %r" % (case["source"], values, case["type"], back))


def roundtrip(case):
    tv = module()
    np, pd = _np(), _pd()
    if case["kind"] in ("temporal", "timestamp_count"):
        return temporal_roundtrip(case)
    if case["kind"] == "widening":
        return widening_roundtrip(case)
    values = [build(v) for v in case["values"]]
    form = case["form"]
    if case.get("type"):
        # Integers into an integral type: equal, or refused.
        data = values if form == "list" else np.array(values, dtype=object if max(map(abs, values)) >= 2**63 else None)
        try:
            back = tv.convert_vector(data, 0, case["type"]).to_list()
        except allowed_errors():
            return
        # The smallest value of an integral type is its null (CHAR -128, ...).
        smallest = {"CHAR": -2**7, "SHORT": -2**15, "INT": -2**31, "LONG": -2**63}.get(case["type"])
        expected = [None if v == smallest else v for v in values]
        if back != expected:
            raise Finding("%r as %s came back as %r" % (values, case["type"], back))
        return
    if form == "list":
        back = tv.convert_vector(values, 0).to_list()
    elif form == "tuple":
        back = tv.convert_vector(tuple(values), 0).to_list()
    elif form == "np":
        arr = np.array(values)
        out = tv.convert_vector(arr, 0).to_numpy()
        if out.dtype != arr.dtype and not (arr.dtype.kind == "U" and out.dtype == object):
            raise Finding("dtype %s came back as %s" % (arr.dtype, out.dtype))
        back = [v.item() if hasattr(v, "item") else v for v in out.tolist()]
    elif form == "series":
        s = pd.Series(values)
        back = tv.convert_vector(s, 0).to_list()
    else:
        frame = pd.DataFrame({"c": values})
        out = tv.Table.from_pandas(frame).to_pandas()
        if list(out.columns) != ["c"] or len(out) != len(values):
            raise Finding("a frame of %d rows came back as %r" % (len(values), out.shape))
        back = [v.item() if hasattr(v, "item") else v for v in out["c"].tolist()]
    if len(back) != len(values) or not all(same(a, b) for a, b in zip(values, back)):
        raise Finding("round trip of %s gave %r for %r" % (form, back, values))


def run_case(case):
    """Runs one case in this process; raises Finding on a broken rule."""
    if case["op"] == "roundtrip":
        try:
            roundtrip(case)
        except allowed_errors() as e:
            raise Finding("round trip refused: %s: %s" % (type(e).__name__, e))
        return "%s %s" % (case["form"], case["kind"])
    try:
        result = call(case)
    except Unbuildable:
        return "unbuildable"
    except allowed_errors() as e:
        if not refused(e):
            raise Finding("%s escaped: %s" % (type(e).__name__, e))
        return "%s: %s" % (type(e).__name__, str(e)[:40])
    except RecursionError:
        return "RecursionError"  # Python's own limit, reached while building or walking the value
    except Exception as e:
        raise Finding("%s escaped: %s" % (type(e).__name__, e))
    try:
        exercise(result)
    except Exception as e:
        raise Finding("reading the result back: %s escaped: %s" % (type(e).__name__, e))
    return type(result).__name__ + " " + str(getattr(result, "type", ""))[:20]


def case_id(case):
    return hashlib.sha1(json.dumps(case, sort_keys=True).encode()).hexdigest()[:12]
