"""The element-wise math built-ins against numpy: each row a function, its
input and numpy's answer on the same data, then the engine's own rows (nulls,
empty, one element, runs across the 1024-element block, integer and matrix
inputs, tables, array vectors), scripts and queries."""
import math

import numpy as np
import pytest

import _tervanecpp as tv

GENERAL = np.array([0.5, 1.0, 2.0, 3.75, -1.5, 0.0, 10.0, 1e-3, -7.25, 123.456])
UNIT = np.array([-0.99, -0.5, 0.0, 0.25, 0.5, 0.9])  # inside (-1, 1)
ABOVE_ONE = np.array([1.0, 1.5, 2.0, 10.0, 1e6])
POSITIVE = np.array([1e-300, 0.5, 1.0, 2.0, 3.75, 1e10])

# (function, numpy reference, input)
UNARY = [
    ("sqrt", np.sqrt, GENERAL),  # negatives give NaN: the engine's null
    ("cbrt", np.cbrt, GENERAL),
    ("exp", np.exp, GENERAL),
    ("exp2", np.exp2, GENERAL),
    ("expm1", np.expm1, GENERAL * 1e-6),
    ("log", np.log, POSITIVE),
    ("log", np.log, GENERAL),  # log(0) and negatives are null
    ("log2", np.log2, POSITIVE),
    ("log10", np.log10, POSITIVE),
    ("log1p", np.log1p, GENERAL * 1e-9),
    ("sin", np.sin, GENERAL * 1e3),
    ("cos", np.cos, GENERAL * 1e3),
    ("tan", np.tan, GENERAL),
    ("asin", np.arcsin, UNIT),
    ("acos", np.arccos, UNIT),
    ("atan", np.arctan, GENERAL),
    ("sinh", np.sinh, GENERAL),
    ("cosh", np.cosh, GENERAL),
    ("tanh", np.tanh, GENERAL),
    ("asinh", np.arcsinh, GENERAL),
    ("acosh", np.arccosh, ABOVE_ONE),
    ("atanh", np.arctanh, UNIT),
    ("deg2rad", np.deg2rad, GENERAL),
    ("rad2deg", np.rad2deg, GENERAL),
    ("square", np.square, GENERAL),
    ("reciprocal", np.reciprocal, GENERAL),  # 1/0 is null
    ("floor", np.floor, GENERAL),
    ("ceil", np.ceil, GENERAL),
    ("round", np.round, np.array([0.5, 1.5, 2.5, -0.5, -2.5, 2.4999, 3.6])),  # halves to even
    ("signum", np.sign, GENERAL),
]


def engine(name, *args):
    return getattr(tv, "_" + name)(*args)


def finite_or_nan(a):
    a = np.asarray(a, dtype=np.float64)
    return np.where(np.isfinite(a), a, np.nan)


def vec(a):
    return tv.Vector.from_numpy(np.ascontiguousarray(a))


@pytest.mark.parametrize("name,ref,data", UNARY, ids=[f"{r[0]}-{i}" for i, r in enumerate(UNARY)])
def test_unary_functions_agree_with_numpy(name, ref, data):
    with np.errstate(all="ignore"):
        expected = finite_or_nan(ref(data))
    result = engine(name, vec(data))
    assert str(engine("typestr", result)) == "DOUBLE VECTOR"
    np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-13, atol=1e-300, equal_nan=True)
    # The same function on one scalar.
    one = engine(name, tv.Double(float(data[1])))
    assert one.to_python() == pytest.approx(float(expected[1]), rel=1e-13)


@pytest.mark.parametrize("name", [r[0] for r in UNARY if r[0] not in ("floor", "ceil", "round", "signum")])
def test_math_functions_give_double_for_integers_and_null_for_null(name):
    ints = np.array([1, 2, 3, 0, -1], dtype=np.int32)
    ref = dict((r[0], r[1]) for r in UNARY)[name]
    with np.errstate(all="ignore"):
        expected = finite_or_nan(ref(ints.astype(np.float64)))
    result = engine(name, vec(ints))
    assert str(engine("typestr", result)) == "DOUBLE VECTOR"
    np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-13, equal_nan=True)
    assert engine(name, tv._global_exec("[1.0, NULL]"))[1].is_null()
    assert engine(name, tv._global_exec("NULL")).is_null()
    assert engine(name, tv.Vector.from_list([None], type="INT")[0]).is_null()


@pytest.mark.parametrize("size", [0, 1, 1023, 1024, 1025, 3000])
def test_runs_across_the_block_boundary(size):
    data = np.linspace(-5.0, 5.0, size)
    data[::7] = np.nan  # nulls inside every block
    for name, ref in [("exp", np.exp), ("sin", np.sin), ("sqrt", np.sqrt), ("round", np.round), ("floor", np.floor)]:
        with np.errstate(all="ignore"):
            expected = finite_or_nan(ref(data))
        got = engine(name, vec(data)).to_numpy()
        assert got.shape == (size,)
        np.testing.assert_allclose(got, expected, rtol=1e-13, equal_nan=True)


@pytest.mark.parametrize(
    "name,args,expected",
    [
        ("round", (3.14159, 2), 3.14),
        ("round", (2.675, 2), np.round(2.675, 2)),
        ("round", (1250.0, -2), 1200.0),
        ("round", (1350.0, -2), 1400.0),
        ("round", (-0.125, 2), np.round(-0.125, 2)),
    ],
)
def test_round_to_digits_as_numpy(name, args, expected):
    assert engine(name, tv.Double(args[0]), tv.Int(args[1])).to_python() == pytest.approx(expected, abs=0)


def test_rounding_keeps_integer_types():
    ints = tv._global_exec("[1250, -1350, 7, NULL]")
    assert str(engine("floor", ints)) == "[1250,-1350,7,]"
    assert str(engine("typestr", engine("ceil", ints))) == "INT VECTOR"
    rounded = engine("round", ints, tv.Int(-2))
    assert str(engine("typestr", rounded)) == "INT VECTOR"
    assert rounded.to_list() == [int(np.round(1250, -2)), int(np.round(-1350, -2)), 0, None]
    assert engine("signum", tv.Vector.from_list([-5, 0, 9], type="LONG")).to_list() == [-1, 0, 1]
    with pytest.raises(Exception, match="round: a result does not fit INT"):
        engine("round", tv._global_exec("[2147483600]"), tv.Int(-3))


def test_float_stays_float():
    f = tv.Vector.from_list([0.25, 4.0, None], type="FLOAT")
    r = engine("sqrt", f)
    assert str(engine("typestr", r)) == "FLOAT VECTOR"
    assert r.to_list()[:2] == [0.5, 2.0] and r[2].is_null()


def test_matrix_keeps_its_shape():
    a = np.arange(1, 7, dtype=np.int32).reshape(2, 3)
    m = tv.Matrix.from_numpy(a)
    r = engine("sqrt", m)
    assert str(engine("typestr", r)) == "DOUBLE MATRIX"
    np.testing.assert_allclose(np.asarray(r.to_numpy(), dtype=float), np.sqrt(a))
    assert str(engine("typestr", engine("floor", m))) == "INT MATRIX"


def test_table_maps_numeric_columns_and_array_vector_maps_rows():
    pd = pytest.importorskip("pandas")
    t = tv.Table.from_pandas(pd.DataFrame({"s": ["a", "b"], "x": [1.0, 4.0], "n": np.array([9, 16], dtype=np.int32)}))
    r = engine("sqrt", t).to_pandas()
    assert list(r["s"]) == ["a", "b"] and list(r["x"]) == [1.0, 2.0] and list(r["n"]) == [3.0, 4.0]
    av = tv.ArrayVector.from_list([[1.0, 4.0], [], [9.0]], type="DOUBLE[]")
    rows = engine("sqrt", av).to_numpy()
    assert [list(row) for row in rows] == [[1.0, 2.0], [], [3.0]]


@pytest.mark.parametrize("name,script", [("sqrt", '"abc"'), ("exp", "[`a, `b]"), ("floor", "2024.01.01")])
def test_wrong_argument_kind_names_the_function(name, script):
    with pytest.raises(Exception, match=f"^{name}: the argument must be numeric"):
        engine(name, tv._global_exec(script))


def test_signbit_and_clip_as_numpy():
    data = np.array([-2.0, -0.0, 0.0, 1.5, 7.0])
    assert engine("signbit", vec(data)).to_list() == np.signbit(data).tolist()
    np.testing.assert_array_equal(engine("clip", vec(data), tv.Double(-1.0), tv.Double(2.0)).to_numpy(),
                                  np.clip(data, -1.0, 2.0))
    # An untyped NULL bound is no bound, as numpy's None.
    np.testing.assert_array_equal(engine("clip", vec(data), tv._global_exec("NULL"), tv.Double(1.0)).to_numpy(),
                                  np.clip(data, None, 1.0))
    lo = np.array([0.0, 0.0, 1.0, 1.0, 1.0])
    np.testing.assert_array_equal(engine("clip", vec(data), vec(lo), tv.Double(5.0)).to_numpy(), np.clip(data, lo, 5.0))
    ints = tv._global_exec("[1, 5, NULL, 10]")
    clipped = engine("clip", ints, tv.Int(2), tv.Int(8))
    assert str(engine("typestr", clipped)) == "INT VECTOR" and clipped.to_list() == [2, 5, None, 8]


def test_clip_in_place_changes_the_vector():
    s = tv.Session()
    assert str(s.exec("v = [1.0, 5.0, 9.0]; clip!(v, 2.0, 6.0); v")) == "[2,5,6]"
    assert str(s.exec("w = [1, 5, 9]; clip!(w, 2, 6); w")) == "[2,5,6]"
    with pytest.raises(Exception, match="clip!"):
        s.exec("w = [1, 5, 9]; clip!(w, 2.5, 6)")


def test_shifts_and_xor_as_numpy():
    x = np.array([1, -8, 255, 1 << 20], dtype=np.int64)
    assert engine("lshift", vec(x), tv.Int(3)).to_list() == np.left_shift(x, 3).tolist()
    assert engine("rshift", vec(x), tv.Int(2)).to_list() == np.right_shift(x, 2).tolist()
    assert engine("rshift", tv.Int(-8), tv.Int(40)).to_python() == -1
    assert engine("xor", vec(x), tv.Long(6)).to_list() == np.bitwise_xor(x, 6).tolist()
    assert engine("lshift", tv._global_exec("[1, NULL]"), tv.Int(1)).to_list() == [2, None]
    with pytest.raises(Exception, match="lshift: the argument must be an integer"):
        engine("lshift", tv.Double(1.5), tv.Int(1))


def test_nan_inf_functions():
    # A FLOAT vector holds NaN and the infinities as the null.
    f = tv.Vector.from_list([tv.Float(float("nan")), tv.Float(float("inf")), 1.0, None], type="FLOAT")
    assert engine("isNanInf", f).to_list() == [False, False, False, False]
    assert engine("isNanInf", f, tv.Bool(True)).to_list() == [True, True, False, True]
    assert engine("countNanInf", f).to_python() == 0
    assert engine("countNanInf", f, tv.Bool(True)).to_python() == 3
    assert engine("nanInfFill", f, tv.Double(0.0)).to_list() == [None, None, 1.0, None]
    # A DOUBLE NaN is the null.
    d = vec(np.array([np.nan, 1.0]))
    assert engine("isNanInf", d).to_list() == [False, False]
    assert engine("countNanInf", d, tv.Bool(True)).to_python() == 1


def test_eq_float():
    a = np.array([1.0, 1.0, 2.0, 5.0])
    b = np.array([1.0 + 1e-12, 1.0 + 1e-6, 2.0, np.nan])
    got = engine("eqFloat", vec(a), vec(b)).to_list()
    assert got[:3] == np.isclose(a[:3], b[:3], rtol=0, atol=1e-9).tolist() and got[3] is None
    assert engine("eqFloat", tv.Double(1.0), tv.Double(1.001), tv.Int(2)).to_python() is True


def test_from_scripts_and_queries():
    assert tv._global_exec("sqrt(4.0)").to_python() == 2.0
    assert str(tv._global_exec("round(2.5)")) == "2"
    pd = pytest.importorskip("pandas")
    s = tv.Session()
    s.variable({"t": pd.DataFrame({"x": [1.0, 4.0, 9.0], "n": [1, 2, 3]})})
    got = s.exec("select sqrt(x) as r, log(n) as l, round(x * 0.37, 1) as q from t").to_pandas()
    np.testing.assert_allclose(got["r"], [1.0, 2.0, 3.0])
    np.testing.assert_allclose(got["l"], np.log([1, 2, 3]))
    np.testing.assert_allclose(got["q"], np.round(np.array([1.0, 4.0, 9.0]) * 0.37, 1))
    assert math.isclose(s.exec("exp(1)").to_python(), math.e)
