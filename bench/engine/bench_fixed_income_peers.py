"""treasuryConversionFactor timed against the same CME formula written with
numpy over 1M deliverables (coupons and maturities), same data, same run.

Engine side: `tv._treasuryConversionFactor(coupons, maturities, month,
"ZN")` on engine vectors made once. Peer side: numpy's vectorised formula
(months to maturity from datetime64 months, the quarter rounding, the
powers of 1.03, rounding to 4 decimals). Best of RUNS; ratio = engine /
numpy (at or below 1.00: the engine is as fast or faster). Prints and
asserts nothing."""

import numpy as np

import _tervanecpp as tv
from peer_timing import best_of

RUNS = 5
N = 1_000_000


def numpy_factor(coupon, maturity, delivery):
    months = maturity.astype("datetime64[M]").astype(np.int64) - delivery.astype("datetime64[M]").astype(np.int64)
    n, z = np.divmod(months, 12)
    z = z - z % 3
    v = np.where(z < 7, z, 3)
    a = 1 / 1.03 ** (v / 6)
    b = coupon / 2 * (6 - v) / 6
    c = 1 / 1.03 ** np.where(z < 7, 2 * n, 2 * n + 1)
    return np.round(a * (coupon / 2 + c + coupon / 0.06 * (1 - c)) - b, 4)


def main():
    tv.tv_init([])
    rng = np.random.default_rng(3)
    coupon = np.round(rng.uniform(0.005, 0.07, N) * 800) / 800
    maturity = np.datetime64("2026-01-01") + rng.integers(0, 30 * 365, N).astype("timedelta64[D]")
    delivery = np.datetime64("2025-12-01")
    s = tv.Session()
    s.variable({"c": tv.Vector.from_numpy(coupon),
                "d": tv.Vector.from_numpy((maturity - np.datetime64("1970-01-01")).astype(np.int32))})
    ec, em = s.exec("c"), s.exec("date(d)")
    month = s.exec("2025.12M")
    e, p = (best_of(lambda: tv._treasuryConversionFactor(ec, em, month, tv.String("ZN")), RUNS),
            best_of(lambda: numpy_factor(coupon, maturity, delivery), RUNS))
    print(f"{N:,} deliverables, best of {RUNS}")
    print(f"{'treasuryConversionFactor':<26} {e * 1e3:9.2f} ms {p * 1e3:9.2f} ms   {e / p:6.2f}")
    tv.tv_uninit()


if __name__ == "__main__":
    main()
