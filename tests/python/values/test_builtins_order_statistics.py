"""percentile, quantile and quantileSeries with a vector of levels: every
level answers as the same call with that level alone does, and as numpy's
percentile does, for every interpolation, whether the levels are few
(selected one at a time) or many (read from one sort of the values)."""
import numpy as np
import pytest

import _tervanecpp as tv

METHODS = ["linear", "lower", "higher", "nearest", "midpoint"]


def shapes():
    rng = np.random.default_rng(17)
    return {
        "few values": rng.random(37),
        "many values": rng.standard_normal(20_000),
        "ties": rng.integers(0, 5, 9_000).astype(float),
        "sorted": np.arange(5_000, dtype=float),
        "reversed": np.arange(5_000, 0, -1, dtype=float),
        "one value": np.array([2.5]),
    }


@pytest.fixture(scope="module")
def session():
    tv.tv_init([])
    return tv.Session()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("shape", list(shapes()))
def test_every_level_as_alone_and_as_numpy(session, shape, method):
    x = shapes()[shape]
    session.variable({"x": x})
    for function, scale in (("percentile", 100), ("quantile", 1), ("quantileSeries", 1)):
        for count in (3, 101):
            levels = np.linspace(0, scale, count)
            session.variable({"lv": levels})
            together = session.exec(f"{function}(x, lv, '{method}')").to_numpy()
            alone = [session.exec(f"{function}(x, {float(p)!r}, '{method}')") for p in levels]
            assert together.tolist() == [float(str(a)) if not isinstance(a, float) else a for a in alone], function
            expected = np.percentile(x, levels * (100 / scale), method=method)
            np.testing.assert_allclose(together, expected, rtol=1e-15, atol=0, err_msg=function)


def test_nulls_are_skipped_and_levels_checked(session):
    assert session.exec("percentile([3.0, NULL, 1.0, 2.0], [0, 50, 100, 25, 75, 10, 20, 30, 40, 60])"
                        ).to_list() == [1.0, 2.0, 3.0, 1.5, 2.5, 1.2, 1.4, 1.6, 1.8, 2.2]
    session.variable({"e": np.array([np.nan, np.nan])})
    assert all(v is None for v in session.exec("quantile(e, 0.1 * til(11))").to_list())
    for bad in ("percentile(1.0 + til(9), [1, 2, 3, 4, 5, 6, 7, 8, 9, 101])",
                "quantile(1.0 + til(9), [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, NULL])"):
        with pytest.raises(RuntimeError, match="must be between"):
            session.exec(bad)
