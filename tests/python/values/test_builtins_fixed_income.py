"""The fixed-income built-ins against hand computations done here: CME's
conversion factor formula (with published factors), a swap valued leg by leg
on a zero curve, and a credit default swap whose legs are integrated
numerically (Gauss-Legendre per period) under the hazard rate that prices
its quoted spread (scipy's brentq)."""
import calendar
import datetime as dt
import math

import numpy as np
import pytest

import _tervanecpp as tv


def run(script):
    return tv._global_exec(script)


def d(text):
    return f"{text.replace('-', '.')}"


def add_months(day, months):
    total = day.year * 12 + day.month - 1 + months
    y, m = divmod(total, 12)
    return dt.date(y, m + 1, min(day.day, calendar.monthrange(y, m + 1)[1]))


def schedule(settlement, maturity, frequency):
    step, dates, k = 12 // frequency, [], 0
    while True:
        day = add_months(maturity, -step * k)
        if day <= settlement:
            return day, dates[::-1]
        dates.append(day)
        k += 1


def act(a, b, basis):
    days = (b - a).days
    if basis == "Actual360":
        return days / 360
    if basis == "Actual365":
        return days / 365
    if basis == "Thirty360":
        d1, d2 = min(a.day, 30), b.day
        if d2 == 31 and d1 == 30:
            d2 = 30
        return (360 * (b.year - a.year) + 30 * (b.month - a.month) + d2 - d1) / 360
    raise ValueError(basis)


# --- treasuryConversionFactor ---------------------------------------------

def cme_factor(coupon, maturity, delivery, quarters):
    months = maturity.year * 12 + maturity.month - (delivery.year * 12 + delivery.month)
    n, z = divmod(months, 12)
    if quarters:
        z -= z % 3
    v = z if z < 7 else (3 if quarters else z - 6)
    a = 1 / 1.03 ** (v / 6)
    b = coupon / 2 * (6 - v) / 6
    c = 1 / 1.03 ** (2 * n if z < 7 else 2 * n + 1)
    return round(a * (coupon / 2 + c + coupon / 0.06 * (1 - c)) - b, 4)


@pytest.mark.parametrize("coupon,maturity,delivery,contract,published", [
    (0.10, "2040.05.15", "2020.03.01", "ZB", 1.4623),   # Hull: 10% bond, 20 years 2 months
    (0.08, "2038.07.15", "2020.03.01", "ZB", 1.2199),   # Hull: 8% bond, 18 years 4 months
    (0.065, "2010.02.15", "2002.03.01", "ZN", 1.0305),  # the 6 1/2s of February 2010 for March 2002 (TYH2)
])
def test_treasury_conversion_factor_matches_published_factors(coupon, maturity, delivery, contract, published):
    got = run(f'treasuryConversionFactor({coupon}, {maturity}, {delivery}, "{contract}")').to_python()
    assert got == pytest.approx(published, abs=1e-12)


@pytest.mark.parametrize("contract,quarters", [("ZT", False), ("Z3N", False), ("ZF", False), ("ZN", True),
                                               ("TN", True), ("ZB", True), ("UB", True)])
def test_treasury_conversion_factor_vector_follows_the_formula(contract, quarters):
    rng = np.random.default_rng(len(contract))
    coupons = np.round(rng.uniform(0.005, 0.07, 40) * 800) / 800
    start = dt.date(2024, 1, 1)
    maturities = [start + dt.timedelta(days=int(k)) for k in rng.integers(300, 30 * 365, 40)]
    delivery = dt.date(2024, 6, 1)
    s = tv.Session()
    s.variable({"c": tv.Vector.from_numpy(coupons)})
    mats = "[" + ", ".join(m.strftime("%Y.%m.%d") for m in maturities) + "]"
    got = s.exec(f'treasuryConversionFactor(c, {mats}, 2024.06M, "{contract}")').to_numpy()
    want = [cme_factor(c, m, delivery, quarters) for c, m in zip(coupons, maturities)]
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_treasury_conversion_factor_engine_rows():
    # a null coupon or a maturity before delivery gives null; the delivery day inside its month does not matter
    got = run('treasuryConversionFactor([0.05, NULL, 0.05], [2030.05.15, 2030.05.15, 2020.01.15], 2024.03.20)')
    assert got.to_numpy()[0] == pytest.approx(cme_factor(0.05, dt.date(2030, 5, 15), dt.date(2024, 3, 1), True))
    assert np.isnan(got.to_numpy()[1:]).all()
    with pytest.raises(Exception, match='treasuryConversionFactor: the contract must be'):
        run('treasuryConversionFactor(0.05, 2030.05.15, 2024.03.01, "XX")')
    with pytest.raises(Exception, match="treasuryConversionFactor: the delivery month must be"):
        run("treasuryConversionFactor(0.05, 2030.05.15, 5.0)")
    with pytest.raises(Exception, match="the same length"):
        run("treasuryConversionFactor([0.05, 0.04], [2030.05.15, 2031.05.15, 2032.05.15], 2024.03.01)")


# --- irs ------------------------------------------------------------------

TIMES = [0.25, 1.0, 2.0, 5.0, 10.0]
RATES = [0.030, 0.032, 0.034, 0.037, 0.040]


def zero_rate(t):
    return float(np.interp(t, TIMES, RATES))


def discount(t):
    return math.exp(-zero_rate(t) * t)


def swap_value(settlement, maturity, notional, fixed, floating, frequency, basis):
    previous, dates = schedule(settlement, maturity, frequency)
    start, legs = previous, 0.0
    for day in dates:
        legs += fixed * act(start, day, basis) * discount((day - settlement).days / 365)
        start = day
    legs += discount((maturity - settlement).days / 365)
    flt = (1 + floating * act(previous, dates[0], basis)) * discount((dates[0] - settlement).days / 365)
    return notional * (flt - legs)


@pytest.mark.parametrize("settlement,maturity,frequency,basis", [
    ("2024-03-15", "2029-06-15", 2, "Actual365"),
    ("2024-01-31", "2026-10-31", 4, "Actual360"),
    ("2024-05-10", "2034-05-10", 1, "Thirty360"),
])
def test_irs_values_the_two_legs_on_the_zero_curve(settlement, maturity, frequency, basis):
    s, m = dt.date.fromisoformat(settlement), dt.date.fromisoformat(maturity)
    want = swap_value(s, m, 1e6, 0.035, 0.031, frequency, basis)
    call = (f"irs({d(settlement)}, {d(maturity)}, 1000000, 0.035, 0.031, {frequency}, {TIMES}, {RATES}, "
            f'"{basis}"')
    assert run(call + ")").to_python() == pytest.approx(want, rel=1e-12, abs=1e-6)
    assert run(call + ', "receiveFixed")').to_python() == pytest.approx(-want, rel=1e-12, abs=1e-6)


def test_irs_at_the_par_rate_is_worth_nothing():
    s, m = dt.date(2024, 3, 15), dt.date(2029, 3, 15)
    _, dates = schedule(s, m, 2)
    ann = sum(act(a, b, "Actual365") * discount((b - s).days / 365) for a, b in zip([s] + dates[:-1], dates))
    par = (1 - discount((m - s).days / 365)) / ann
    t1 = (dates[0] - s).days / 365
    fixing = (1 / discount(t1) - 1) / act(s, dates[0], "Actual365")
    got = run(f"irs(2024.03.15, 2029.03.15, 1.0, {par!r}, {fixing!r}, 2, {TIMES}, {RATES})").to_python()
    assert got == pytest.approx(0.0, abs=1e-14)


def test_irs_engine_rows():
    assert run("irs(2030.01.01, 2029.03.15, 1.0, 0.03, 0.03, 2, 1.0, 0.03)").to_python() == 0.0
    with pytest.raises(Exception, match="irs: the frequency must be 1, 2, 4 or 12"):
        run("irs(2024.01.01, 2029.03.15, 1.0, 0.03, 0.03, 3, 1.0, 0.03)")
    with pytest.raises(Exception, match="irs: the curve times must be increasing"):
        run("irs(2024.01.01, 2029.03.15, 1.0, 0.03, 0.03, 2, [2.0, 1.0], [0.03, 0.03])")
    with pytest.raises(Exception, match="irs: the day count basis must be"):
        run('irs(2024.01.01, 2029.03.15, 1.0, 0.03, 0.03, 2, 1.0, 0.03, "Bad")')
    with pytest.raises(Exception, match='irs: the side must be "payFixed" or "receiveFixed"'):
        run('irs(2024.01.01, 2029.03.15, 1.0, 0.03, 0.03, 2, 1.0, 0.03, "Actual365", "both")')


# --- cds ------------------------------------------------------------------

GAUSS = np.polynomial.legendre.leggauss(24)


def quad(f, a, b):
    """Gauss-Legendre on [a, b]: exact to rounding for these smooth integrands."""
    x, w = GAUSS
    t = 0.5 * (b - a) * x + 0.5 * (a + b)
    return 0.5 * (b - a) * float(w @ f(t))


def cds_reference(settlement, maturity, coupon, spread, recovery, rate, frequency=4, basis="Actual360"):
    opt = pytest.importorskip("scipy.optimize")
    _, dates = schedule(settlement, maturity, frequency)
    times = [(day - settlement).days / 365 for day in dates]
    fracs = [act(a, b, basis) for a, b in zip([settlement] + dates[:-1], dates)]

    def legs(h):
        surv = lambda t: np.exp(-(h + rate) * t)  # noqa: E731  discount times survival
        prot, ann, a = 0.0, 0.0, 0.0
        for b, f in zip(times, fracs):
            prot += (1 - recovery) * quad(lambda t: h * surv(t), a, b)
            ann += f * surv(b)
            ann += quad(lambda t: h * f * (t - a) / (b - a) * surv(t), a, b)
            a = b
        return prot, ann

    h = opt.brentq(lambda h: legs(h)[0] - spread * legs(h)[1], 1e-12, 5.0, xtol=1e-15) if spread > 0 else 0.0
    prot, ann = legs(h)
    return prot - coupon * ann


@pytest.mark.parametrize("settlement,maturity,coupon,spread,recovery,rate", [
    ("2024-03-20", "2029-06-20", 0.01, 0.0150, 0.40, 0.03),
    ("2024-05-07", "2027-12-20", 0.05, 0.0320, 0.25, 0.045),
    ("2024-01-02", "2034-12-20", 0.01, 0.0040, 0.40, 0.0),
])
def test_cds_matches_numerical_legs(settlement, maturity, coupon, spread, recovery, rate):
    s, m = dt.date.fromisoformat(settlement), dt.date.fromisoformat(maturity)
    want = cds_reference(s, m, coupon, spread, recovery, rate)
    got = run(f"cds({d(settlement)}, {d(maturity)}, {coupon}, {spread}, {recovery}, {rate}, 1e7)").to_python()
    assert got == pytest.approx(1e7 * want, rel=1e-8, abs=1e-4)


def test_cds_engine_rows():
    # paying the par spread is worth nothing; a higher spread than the coupon costs the buyer upfront
    assert run("cds(2024.03.20, 2029.06.20, 0.015, 0.015, 0.4, 0.03)").to_python() == pytest.approx(0.0, abs=1e-14)
    assert run("cds(2024.03.20, 2029.06.20, 0.01, 0.02, 0.4, 0.03)").to_python() > 0
    assert run("cds(2024.03.20, 2029.06.20, 0.01, 0.0, 0.4, 0.03)").to_python() < 0
    assert run("cds(2030.03.20, 2029.06.20, 0.01, 0.02, 0.4, 0.03)").to_python() == 0.0
    with pytest.raises(Exception, match=r"cds: the recovery rate must be in \[0, 1\)"):
        run("cds(2024.03.20, 2029.06.20, 0.01, 0.02, 1.0, 0.03)")
    with pytest.raises(Exception, match="cds: the par spread must not be negative"):
        run("cds(2024.03.20, 2029.06.20, 0.01, -0.02, 0.4, 0.03)")
    with pytest.raises(Exception, match="cds: the settlement date must be a DATE"):
        run('cds("x", 2029.06.20, 0.01, 0.02, 0.4, 0.03)')


def test_treasury_conversion_factor_in_a_query():
    s = tv.Session()
    s.exec('t = table(["a", "b", "c"] as sym, [0.05, 0.0175, 0.07] as cpn, [2030.05.15, 2029.11.15, 2031.02.15] as mat)')
    got = s.exec('select sym, treasuryConversionFactor(cpn, mat, 2024.03M, "ZN") as cf from t').to_pandas()
    want = [cme_factor(c, m, dt.date(2024, 3, 1), True)
            for c, m in [(0.05, dt.date(2030, 5, 15)), (0.0175, dt.date(2029, 11, 15)), (0.07, dt.date(2031, 2, 15))]]
    np.testing.assert_allclose(got["cf"].to_numpy(dtype=float), want, atol=1e-12)
