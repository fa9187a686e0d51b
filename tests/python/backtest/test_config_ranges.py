"""Configuration values out of their range are refused at creation, with a
message naming the key, for every account kind: a negative or NaN fee, a
NaN order-book matching ratio, a start date after the end date."""
import datetime

import pytest

import _tervanecpp as tv

import crypto_frames


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def day(text):
    return tv.convert_scalar(datetime.date.fromisoformat(text), "DATE")


def base(group):
    config = {"startDate": day("2024-01-02"), "endDate": day("2024-01-31"), "strategyGroup": group,
              "dataType": tv.Int(4), "matchingMode": tv.Int(3), "cash": 1e6, "commission": 0.001, "tax": 0.001}
    if group == "securityCreditAccount":
        config.update(lineOfCredit=1e6, marginTradingInterestRate=0.08, secuLendingInterestRate=0.1,
                      maintenanceMargin=[1.5, 1.3, 1.1])
    if group == "cryptocurrency":
        config = dict(crypto_frames.config(), startDate=config["startDate"], endDate=config["endDate"])
    if group == "multiAsset":
        config["cash"] = {"stock": 1e6, "futures": 1e6, "option": 1e6}
    return config


KINDS = ["stock", "securityCreditAccount", "futures", "option", "CFETSBond", "XSHGBond", "cryptocurrency",
         "multiAsset"]
FEE = "[PLUGIN::BACKTEST] Invalid config: %s must be a number not less than 0."
# (case, edit, message, kinds that read the key)
CASES = [
    ("negative commission", {"commission": -0.001}, FEE % "commission", KINDS[:-2] + ["multiAsset"]),
    ("NaN commission", {"commission": float("nan")}, FEE % "commission", KINDS[:-2] + ["multiAsset"]),
    ("negative tax", {"tax": -0.001}, FEE % "tax", KINDS[:-2] + ["multiAsset"]),
    ("NaN tax", {"tax": float("nan")}, FEE % "tax", KINDS[:-2] + ["multiAsset"]),
    ("NaN orderBookMatchingRatio", {"orderBookMatchingRatio": float("nan")},
     "[PLUGIN::BACKTEST] Invalid config: orderBookMatchingRatio must not less than 0", KINDS),
    ("NaN matchingRatio", {"matchingRatio": float("nan")},
     "[PLUGIN::BACKTEST] Invalid config: matchingRatio must not larger than 1 or less than 0", KINDS),
    ("startDate after endDate", {"startDate": day("2024-02-01")},
     "[PLUGIN::BACKTEST] Invalid config: startDate must not be later than endDate.", KINDS),
]


@pytest.mark.parametrize("group, edit, message", [
    pytest.param(group, edit, message, id="%s-%s" % (group, case))
    for case, edit, message, kinds in CASES for group in kinds])
def test_out_of_range_values_are_refused(group, edit, message):
    config = base(group)
    config.update(edit)
    # The cryptocurrency backtester takes its security information at creation.
    extra = (False, crypto_frames.security_info()) if group == "cryptocurrency" else ()
    callbacks = {"onBar": tv.FunctionDef(lambda c, m, i: None), "onSnapshot": tv.FunctionDef(lambda c, m, i: None)}
    with pytest.raises(RuntimeError) as error:
        engine = fn("createBacktester")("ranges", config, callbacks, *extra)
        fn("dropBacktestEngine")(engine)
    assert str(error.value).splitlines()[0] == message
    assert len(fn("getBacktestEngineList")()) == 0


@pytest.mark.parametrize("edit", [{"commission": 0.0, "tax": 0.0}, {"commission": None, "tax": None},
                                  {"orderBookMatchingRatio": 0.0}, {"endDate": day("2024-01-02")}])
def test_boundary_values_and_left_out_keys_still_pass_the_checks(edit):
    # Parsing passes; the stock engine then needs no more than its callbacks.
    config = base("stock")
    config.update(edit)
    engine = fn("createBacktester")("ranges_ok", config, {"onBar": tv.FunctionDef(lambda c, m, i: None)})
    fn("dropBacktestEngine")(engine)
