"""Moments of the built-in statistics against pandas: the rounding-noise cut
of skew and kurtosis follows the data's own scale, so small genuine spreads
(daily returns) keep their moments and values equal up to rounding still
give 0."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


def engine(name, values):
    return getattr(tv, "_" + name)(list(values)).to_python()


def expected(name, unit, scale):
    """pandas' value for unit * scale. Skew and kurtosis do not change with the
    scale; pandas before 3.0 zeroes their sums below an absolute 1e-14, so they
    are taken from the unscaled values."""
    if name == "skew":
        return pd.Series(unit).skew()
    if name == "kurtosis":
        return pd.Series(unit).kurt()
    s = pd.Series(unit * scale)
    return s.std() if name == "std" else s.var()


@pytest.mark.parametrize("name", ["skew", "kurtosis", "std", "var"])
@pytest.mark.parametrize("scale", [1e-7, 1e-5, 1e-2, 1.0, 1e6])
@pytest.mark.parametrize("n", [6, 120])
def test_moments_match_pandas_at_every_scale(name, scale, n):
    unit = np.random.default_rng(1).normal(size=n)
    assert engine(name, unit * scale) == pytest.approx(expected(name, unit, scale), rel=1e-9)


def test_small_daily_returns_have_their_kurtosis():
    x = np.random.default_rng(1).normal(size=120) * 1e-5
    got = engine("kurtosis", x)
    assert got > -2  # excess kurtosis is never below -2
    assert got == pytest.approx(pd.Series(x).kurt(), rel=1e-9)


@pytest.mark.parametrize("name", ["skew", "kurtosis"])
@pytest.mark.parametrize("value", [0.1, 1e-9, 123456.789, -3.3e12])
def test_values_equal_up_to_rounding_have_no_skew_or_kurtosis(name, value):
    # The mean of repeated 0.1 is not exactly 0.1: the deviations are pure
    # rounding noise.
    x = [value] * 7
    assert engine(name, x) == 0.0
