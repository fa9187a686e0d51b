"""Moving and time-window sums over data whose large values cancel every few rows (a spike
and its negative in every 128-row block): the windows stay exact (math.fsum
of each window) and cost the same whatever their rows, the window being
summed afresh once, not at every spike."""
import math
import time

import numpy as np
import pytest

import _tervanecpp as tv


def spikes(n, seed=1, size=1e20):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    x[127::128] = size
    x[128::128] = -size
    return x


@pytest.mark.parametrize("size", [1e20, 3e150])
@pytest.mark.parametrize("w", [2, 129, 1000, 3000])
def test_spiky_windows_are_exact(size, w):
    s = tv.Session()
    x = spikes(6000, size=size)
    x[::37] = np.nan
    s.variable({"x": x, "t": np.arange(len(x))})
    total = np.asarray(s.exec(f"msum(x, {w}, 1)").to_numpy(), dtype=float)
    mean = np.asarray(s.exec(f"mavg(x, {w}, 1)").to_numpy(), dtype=float)
    # A time window of w time units over one row a unit holds the same rows.
    np.testing.assert_array_equal(np.asarray(s.exec(f"tmsum(t, x, {w})").to_numpy(), dtype=float), total)
    np.testing.assert_array_equal(np.asarray(s.exec(f"tmavg(t, x, {w})").to_numpy(), dtype=float), mean)
    for i in range(len(x)):
        window = [v for v in x[max(0, i - w + 1):i + 1] if v == v]
        if not window:
            assert np.isnan(total[i]) and np.isnan(mean[i]), i
            continue
        assert total[i] == math.fsum(window), i
        assert mean[i] == math.fsum(window) / len(window), i


def cpu(s, text, repeat):
    start = time.process_time()
    for _ in range(repeat):
        s.exec(text)
    return time.process_time() - start


@pytest.mark.parametrize("f", ["msum(x, W)", "mavg(x, W)", "tmsum(t, x, W)", "tmavg(t, x, W)"])
def test_spiky_windows_cost_the_same_whatever_their_rows(f):
    # Summing a window afresh at each spike would cost the large windows
    # about a hundred times the small ones.
    s = tv.Session()
    n = 200_000
    s.variable({"x": spikes(n), "t": np.arange(n)})
    small, large = f.replace("W", "1000"), f.replace("W", str(n // 2))
    repeat, spent = 1, cpu(s, small, 1)
    while spent < 0.25:
        repeat *= 2
        spent = cpu(s, small, repeat)
    assert cpu(s, large, repeat) < 5 * spent
