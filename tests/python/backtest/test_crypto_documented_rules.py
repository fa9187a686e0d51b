"""The cryptocurrency rules the docs give: the matching modes each data type
takes, and that `initialize` runs once, at creation."""
import pytest

import _tervanecpp as tv
from crypto_frames import DAY1, SPOT, Run, at, config, fn, security_info, snaps


@pytest.mark.parametrize("data_type,mode,taken", [(1, 1, True), (1, 4, True), (1, 2, False), (1, 3, False),
                                                  (2, 4, True), (3, 1, True), (3, 2, True), (3, 3, False),
                                                  (3, 4, False), (4, 2, True)])
def test_matching_modes_by_data_type(data_type, mode, taken):
    cfg = config(data_type, matchingMode=tv.Int(mode))
    callbacks = {"onBar" if data_type >= 3 else "onSnapshot": tv.FunctionDef(lambda c, m, i: None)}
    try:
        engine = fn("createBacktester")("crypto_modes", cfg, callbacks, False, security_info())
    except Exception as error:
        assert not taken, str(error)
        assert "matching" in str(error).lower() or "matchingMode" in str(error)
        return
    fn("dropBacktestEngine")(engine)
    assert taken


def test_initialize_runs_once():
    run = Run()
    try:
        run.append(snaps([(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0)]))
        run.append(snaps([(SPOT, "BTC", at(DAY1, 11), DAY1, 100.0, 99.0, 101.0)]))
        assert run.log.count("initialize") == 1
    finally:
        run.drop()
