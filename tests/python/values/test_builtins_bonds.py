"""Fixed-rate bond functions: the yield at a price inverts the dirty price
at a yield, the accrued interest and the cash flows follow the coupon
schedule worked by hand, and bad arguments name the function."""
import pytest

import _tervanecpp as tv

BOND = '2024.01.15, 2026.01.15, 100.0, 0.05, 2, "ActualActual", "FixedRate"'


def run(text):
    return tv._global_exec(text)


@pytest.mark.parametrize("settlement,yield_", [("2024.04.15", 0.04), ("2024.01.15", 0.05), ("2025.11.30", 0.12),
                                               ("2024.06.01", -0.01)])
def test_yield_inverts_the_price(settlement, yield_):
    dirty = run(f'bondDirtyPrice({BOND}, {settlement}, {yield_}, "YTM")').to_python()
    accrued = run(f"bondAccrInt({BOND}, {settlement})").to_python()
    assert run(f'bondYield({BOND}, {settlement}, {dirty!r}, "DirtyPrice")').to_python() == pytest.approx(yield_, abs=1e-12)
    assert run(f'bondYield({BOND}, {settlement}, {dirty - accrued!r}, "CleanPrice")').to_python() == \
        pytest.approx(yield_, abs=1e-12)


def test_accrued_interest_and_cash_flows_by_hand():
    # 2024.01.15 to 2024.04.15 is 91 of the 182 days to 2024.07.15: half of a 2.5 coupon.
    assert run(f"bondAccrInt({BOND}, 2024.04.15)").to_python() == pytest.approx(2.5 * 91 / 182)
    flows = run('bondCashflow(2024.03.01, 2026.01.15, 100.0, 0.05, 2, "ActualActual", "FixedRate")').to_pandas()
    assert [str(d.date()) for d in flows["paymentDate"]] == ["2024-07-15", "2025-01-15", "2025-07-15", "2026-01-15"]
    # The first coupon accrues from 2024.03.01: 136 of the 182 days.
    assert flows["coupon"].tolist() == pytest.approx([2.5 * 136 / 182, 2.5, 2.5, 2.5])
    assert flows["principal"].tolist() == [0, 0, 0, 100]
    assert flows["total"].sum() == pytest.approx(100 + 2.5 * 3 + 2.5 * 136 / 182)
    assert run(f'bondYield({BOND}, 2026.01.15, 100.0, "DirtyPrice")').is_null()


@pytest.mark.parametrize("script,message", [
    (f'bondYield({BOND}, 2024.04.15, 100.0, "Yield")', 'bondYield: the price type must be "DirtyPrice" or "CleanPrice"'),
    (f'bondYield({BOND}, 2024.04.15, -5.0, "DirtyPrice")', "bondYield: the price must be positive"),
    ('bondAccrInt(2024.01.15, 2026.01.15, 100.0, 0.05, 3, "ActualActual", "FixedRate", 2024.04.15)',
     "bondAccrInt: the coupon frequency must be 1, 2, 4 or 12"),
    ('bondCashflow(2024.01.15, 2026.01.15, 100.0, 0.05, 2, "Actual360", "FixedRate")',
     'bondCashflow: the day count must be "ActualActual"'),
])
def test_bad_arguments_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        run(script)
