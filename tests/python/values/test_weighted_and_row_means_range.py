"""Weighted moving means (mwavg, tmwavg) and row means (rowAvg) at the ends
of the doubles' range, against the same values' wavg and avg: tiny weights
and values scaled into range as huge ones are, row sums that leave the
doubles while the mean does not."""
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module")
def s():
    return tv.Session()


PAIRS = [
    ("[1e-200, 3e-200]", "[1e-200, 1e-200]"),   # products underflow to 0
    ("[1e-150, 3e-150]", "[1e-170, 1e-170]"),   # products subnormal
    ("[1e-300, 3e-300]", "[1e-10, 2e-10]"),     # tiny values, ordinary weights
    ("[1e300, 3e300]", "[1e300, 1e300]"),       # products overflow
    ("[1.5, -2.0]", "[1e-310, 3e-310]"),        # subnormal weights
    ("[2.0, 5.0]", "[3.0, 1.0]"),               # ordinary
]


@pytest.mark.parametrize("x,w", PAIRS)
def test_weighted_moving_means_give_what_wavg_gives(s, x, w):
    want = s.exec(f"[wavg({x}, {w})]").to_list()[0]
    assert s.exec(f"mwavg({x}, {w}, 2)").to_list()[1] == pytest.approx(want, rel=1e-15, abs=0)
    assert s.exec(f"tmwavg([1, 2], {x}, {w}, 2)").to_list()[1] == pytest.approx(want, rel=1e-15, abs=0)


@pytest.mark.parametrize("rows", [
    [[1e308, 1e308]],
    [[-1e308, -1e308, None], [1.0, 3.0, 2.0]],
    [[1.7e308, 1.7e308, 1.7e308]],
    [[1.7e308, -1.7e308, 1.7e308]],
])
def test_row_means_whose_sums_leave_the_doubles_give_avg(s, rows):
    def text(v):
        return "NULL" if v is None else repr(v)
    columns = ["[" + ", ".join(text(r[c]) for r in rows) + "]" for c in range(len(rows[0]))]
    want = [s.exec(f"[avg([{', '.join(text(v) for v in r)}])]").to_list()[0] for r in rows]
    assert s.exec(f"rowAvg({', '.join(columns)})").to_list() == want
    named = ", ".join(f"{c} as c{k}" for k, c in enumerate(columns))
    assert s.exec(f"rowAvg(table({named}))").to_list() == want
    assert s.exec(f"rowAvg(take(1, {len(rows)}), {', '.join(columns)})").to_list() == \
        [s.exec(f"[avg([1.0, {', '.join(text(v) for v in r)}])]").to_list()[0] for r in rows]
