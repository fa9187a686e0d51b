"""The crypto backtester words its refusals of an order price as the other
account kinds word theirs."""
import pytest


from crypto_frames import DAY1, SPOT, Run, at, order, snaps


def error_of(f, *args):
    with pytest.raises(Exception) as info:
        f(*args)
    return str(info.value).splitlines()[0]


@pytest.mark.parametrize("price, order_type, message", [
    (0.0, 5, "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."),
    (-1.0, 5, "[PLUGIN::BACKTEST] Order price can't less than zero."),
])
def test_order_prices_are_refused_as_the_other_kinds_refuse_them(price, order_type, message):
    run = Run()
    try:
        run.append(snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)]))
        assert error_of(run.submit, order("BTC", price, 1.0, 1, order_type)) == message
        # Nothing was reserved for the refused order.
        assert run.cash("spot") == 10000.0
    finally:
        run.drop()
