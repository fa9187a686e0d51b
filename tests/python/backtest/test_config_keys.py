"""A configuration key that no account kind reads would be ignored (a
misspelt "commission" runs without fees): creating the engine logs a warning
for each one, naming the nearest known key. A key that another account kind
reads is silent."""
import datetime
import logging

import pytest

import _tervanecpp as tv


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


def stock_config(**extra):
    config = {"startDate": tv.convert_scalar(datetime.date(2024, 1, 2), "DATE"),
              "endDate": tv.convert_scalar(datetime.date(2024, 1, 31), "DATE"), "strategyGroup": "stock",
              "cash": 1e6, "dataType": tv.Int(4), "matchingMode": tv.Int(3)}
    config.update(extra)
    return config


def warning(key, nearest):
    return ("[PluginBacktest] The configuration of backtest engine keys has the key %s, which no backtest reads: it "
            "is ignored. The nearest known key is %s." % (key, nearest))


def create(config):
    engine = fn("createBacktester")("keys", config, {"onBar": tv.FunctionDef(lambda c, m, i: None)})
    fn("dropBacktestEngine")(engine)


def warnings(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "_tervanecpp"]


@pytest.mark.parametrize("extra, expected", [
    ({"comission": 0.01}, [warning("comission", "commission")]),
    ({"Tax": 0.001, "startdate": 1}, [warning("Tax", "tax"), warning("startdate", "startDate")]),
    ({"dataRetentionWindw": "ALL"}, [warning("dataRetentionWindw", "dataRetentionWindow")]),
    # Keys of the securities credit, futures, multi-asset and crypto kinds,
    # and of the engine base, are known keys: nothing is said.
    ({"lineOfCredit": 1e6, "longConcentration": [0.1], "fundingRate": 0, "maintenanceMargin": 0.5,
      "callbackForSnapshot": tv.Int(0), "isBacktestMode": True, "commission": 0.001}, []),
], ids=["misspelt commission", "wrong case", "misspelt engine key", "keys of other kinds"])
def test_unknown_keys_are_warned_about_at_creation(runtime, caplog, extra, expected):
    with caplog.at_level(logging.WARNING, logger="_tervanecpp"):
        create(stock_config(**extra))
    assert warnings(caplog) == [("WARNING", text) for text in expected]


def test_a_misspelt_required_key_is_named_before_the_creation_fails(runtime, caplog):
    config = stock_config(cahs=1e6)
    del config["cash"]
    with caplog.at_level(logging.WARNING, logger="_tervanecpp"):
        with pytest.raises(Exception, match="cash"):
            create(config)
    assert warnings(caplog) == [("WARNING", warning("cahs", "cash"))]


def callback_warning(key, nearest):
    return ("[PluginBacktest] The callbacks of backtest engine keys have the key %s, which names no callback: it is "
            "ignored. The nearest known key is %s." % (key, nearest))


def callback(params):
    return tv.FunctionDef([None, lambda c: None, lambda c, m: None, lambda c, m, i: None][params])


@pytest.mark.parametrize("callbacks, refusal, expected", [
    # The misspelt onBar leaves no onBar: the refusal's text stays as it is,
    # after the warning that names the key meant.
    ({"onbar": callback(3)}, r"Must set onBar in minute or day mode when not set onTimer callback\.",
     [callback_warning("onbar", "onBar")]),
    ({"onBar": callback(3), "onOrdr": callback(2), "Finalize": callback(1)}, None,
     [callback_warning("onOrdr", "onOrder"), callback_warning("Finalize", "finalize")]),
    # Every callback key is known, also those bar data does not call (onTick).
    ({"initialize": callback(1), "beforeTrading": callback(1), "onBar": callback(3), "onTick": callback(3),
      "onSnapshot": callback(3), "onTransaction": callback(3), "onOrder": callback(2), "onTrade": callback(2),
      "afterTrading": callback(1), "finalize": callback(1)}, None, []),
], ids=["misspelt onBar", "misspelt optional keys", "every known key"])
def test_unknown_callback_keys_are_warned_about(runtime, caplog, callbacks, refusal, expected):
    with caplog.at_level(logging.WARNING, logger="_tervanecpp"):
        if refusal is None:
            fn("dropBacktestEngine")(fn("createBacktester")("keys", stock_config(), callbacks))
        else:
            with pytest.raises(Exception, match=refusal):
                fn("createBacktester")("keys", stock_config(), callbacks)
    assert warnings(caplog) == [("WARNING", text) for text in expected]
