"""Yield-curve fits and option prices: Nelson-Siegel(-Svensson) fits recover
the curve that made the data, nssPredict gives its yields, and vanillaOption
matches the Black-Scholes-Merton formula computed here and the usual
binomial-tree relations."""
import math

import numpy as np
import pytest

import _tervanecpp as tv

T = np.array([0.25, 0.5, 1, 2, 3, 5, 7, 10, 20, 30.0])


def loading(t, lam):
    x = t / lam
    s = (1 - np.exp(-x)) / x
    return s, s - np.exp(-x)


def curve(t, b0, b1, b2, lam, b3=0.0, lam2=1.0):
    s, c = loading(t, lam)
    return b0 + b1 * s + b2 * c + b3 * loading(t, lam2)[1]


def vec(a):
    return tv.Vector.from_numpy(np.asarray(a, dtype=float))


@pytest.mark.parametrize("params", [(0.04, -0.02, 0.01, 1.8), (0.03, 0.01, -0.02, 0.7), (0.05, -0.03, 0.02, 4.0)])
def test_nelson_siegel_recovers_its_curve(params):
    model = tv._ns(vec(T), vec(curve(T, *params)))
    got = [model[k].to_python() for k in ("beta0", "beta1", "beta2", "lambda1")]
    np.testing.assert_allclose(got, params, rtol=1e-7, atol=1e-10)
    fine = np.linspace(0.1, 40, 50)
    np.testing.assert_allclose(tv._nssPredict(model, vec(fine)).to_list(), curve(fine, *params), atol=1e-12)


def test_svensson_recovers_its_curve():
    y = curve(T, 0.04, -0.02, 0.01, 1.8, b3=0.005, lam2=6.0)
    model = tv._nss(vec(T), vec(y))
    assert model["modelName"].to_python() == "nss"
    np.testing.assert_allclose(tv._nssPredict(model, vec(T)).to_list(), y, atol=1e-10)
    assert tv._nssPredict(model, tv.Double(5.0)).to_python() == pytest.approx(curve(5.0, 0.04, -0.02, 0.01, 1.8, 0.005, 6.0), abs=1e-10)


def bsm(call, s, k, r, q, v, t):
    n = lambda x: 0.5 * math.erfc(-x / math.sqrt(2))
    d1 = (math.log(s / k) + (r - q + v * v / 2) * t) / (v * math.sqrt(t))
    d2 = d1 - v * math.sqrt(t)
    if call:
        return s * math.exp(-q * t) * n(d1) - k * math.exp(-r * t) * n(d2)
    return k * math.exp(-r * t) * n(-d2) - s * math.exp(-q * t) * n(-d1)


def option(s, k, r, q, v, call, style=None, method=None, steps=None):
    args = f"2024.01.01, 2025.01.01, {s}, {k}, {r}, {q}, {v}, {'true' if call else 'false'}"
    for extra in (style, method, steps):
        if extra is not None:
            args += f', "{extra}"' if isinstance(extra, str) else f", {extra}"
    return tv._global_exec(f"vanillaOption({args})").to_python()


@pytest.mark.parametrize("s,k,r,q,v,call", [(100.0, 105.0, 0.03, 0.01, 0.2, True), (100.0, 105.0, 0.03, 0.01, 0.2, False),
                                            (50.0, 40.0, 0.05, 0.0, 0.35, True), (50.0, 60.0, 0.0, 0.02, 0.1, False)])
def test_vanilla_options(s, k, r, q, v, call):
    t = 366 / 365  # 2024 is a leap year
    assert option(s, k, r, q, v, call) == pytest.approx(bsm(call, s, k, r, q, v, t), rel=1e-12)
    tree = option(s, k, r, q, v, call, "european", "binomial", 4000)
    assert tree == pytest.approx(bsm(call, s, k, r, q, v, t), abs=5e-3)
    american = option(s, k, r, q, v, call, "american")
    assert american >= tree - 5e-3
    if call and q == 0:
        assert american == pytest.approx(tree, abs=5e-3)  # never worth exercising early


@pytest.mark.parametrize("script,message", [
    ("ns([1.0, 2.0], [0.01, 0.02])", "ns: the curve needs at least 4 points"),
    ("ns([0.0, 1.0, 2.0, 3.0], [0.01, 0.02, 0.03, 0.04])", "ns: the maturities must be positive"),
    ('vanillaOption(2024.01.01, 2025.01.01, 100.0, 105.0, 0.03, 0.01, -0.2, true)',
     "vanillaOption: spot, strike and volatility must be positive"),
    ('vanillaOption(2024.01.01, 2025.01.01, 100.0, 105.0, 0.03, 0.01, 0.2, true, "bermudan")',
     'vanillaOption: the style must be "european" or "american"'),
])
def test_bad_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv._global_exec(script)
