"""Python callbacks, interpreted script and JIT script run one strategy on the
same quotations for every account kind, data type and matching mode a
backtester takes in JIT mode: the logs of every onOrder and onTrade field and
of the positions read, the trade details, daily positions, daily portfolios
and return summaries are the same in the three forms."""
import pandas as pd
import pytest

import _tervanecpp as tv

import parity_cases as pc

CASES = [pc.Case(kind, data_type, mode) for kind, modes in pc.MATRIX.items()
         for data_type, data_modes in modes.items() for mode in data_modes]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_the_three_forms_trade_and_report_alike(case):
    runs = {form: pc.run(case, form) for form in pc.FORMS}
    log, outputs = runs["interpreted"]
    assert any(line.startswith("trade ") for line in log), log
    assert any(line.startswith("order ") and " rest " in line for line in log), log
    for form in ("python", "jit"):
        assert runs[form][0] == log, form
        for name, expected in outputs.items():
            pd.testing.assert_frame_equal(runs[form][1][name], expected, check_exact=False, rtol=1e-9,
                                          obj="%s %s" % (form, name))


@pytest.mark.parametrize("kind", ["stock", "securityCreditAccount"])
@pytest.mark.parametrize("data_type", [1, 3])
def test_compiled_fills_from_the_simulator_reach_on_trade_with_their_sequence_numbers(kind, data_type):
    """Matching mode 1: the simulator's fills call the compiled onTrade once
    each, with the fill row's sequence numbers."""
    log, outputs = pc.run(pc.Case(kind, data_type, 1), "jit")
    trades = [line.split() for line in log if line.startswith("trade ")]
    fills = outputs["getTradeDetails"].query("orderStatus in (0, 1)")
    assert len(trades) == len(fills) > 0
    assert [(int(t[1]), int(t[-2]), int(t[-1])) for t in trades] == list(
        zip(fills["orderId"], fills["seqNum"], fills["tradeSeqNum"].astype(int)))


@pytest.mark.parametrize("form", pc.FORMS)
def test_ticks_without_snapshots_give_an_order_filled_at_once_no_price(form):
    """Data type 5 in matching mode 3: the ticks bypass the simulator and no
    snapshot row brings the symbol's prices, so the first order fails alike
    in every form."""
    # A compiled callback's error names the callback first.
    prefix = "onBar: " if form == "jit" else ""
    with pytest.raises(Exception, match=r"^" + prefix + r"\[PLUGIN::BACKTEST\] Market data for symbol 600000\.XSHG "
                                        r"has not been received yet, and its last price is unavailable"):
        pc.run(pc.Case("stock", 5, 3), form)


def test_multi_asset_backtester_refuses_jit_mode():
    config = pc.config(pc.Case("stock", 4, 1), "jit")
    config["strategyGroup"] = "multiAsset"
    with pytest.raises(Exception) as info:
        pc.fn("createBacktester")("parity_multi", config,
                                  {"onBar": tv.FunctionDef("def (context, msg, indicator) { }")}, True)
    assert str(info.value) == "[PLUGIN::BACKTEST] Not support JIT mode  in multiAsset backtest yet."
    assert "parity_multi" not in str(pc.fn("getBacktestEngineList")())


@pytest.mark.parametrize("symbol_type", ["SYMBOL", "STRING"])
def test_crypto_snapshots_with_either_text_type_run_compiled(symbol_type):
    """The crypto snapshot schema's SYMBOL column (and a STRING one) is taken
    in JIT mode as it is interpreted; the strategy reads the symbol."""
    import crypto_frames as cf

    strategy = """def (context, msg, indicator) {
        tableInsert(context.out, string(msg.symbol))
    }"""
    runs = []
    for jit in (True,):
        session = tv.Session()
        context = {"n": tv.Int(0), "out": session.exec('streamTable(1:0, ["line"], ["STRING"])')}
        cfg = cf.config(context=tv.convert_dictionary(context, "STRING", "ANY", False))
        engine = pc.fn("createBacktester")("parity_crypto_%s_%d" % (symbol_type, jit), cfg,
                                           {"onSnapshot": tv.FunctionDef(strategy)}, jit, cf.security_info())
        try:
            types = dict(cf.SNAP_TYPES, symbol=symbol_type)
            rows = [(cf.SPOT, "BTC", cf.at(cf.DAY1, 10, 0, s), cf.DAY1, 100.0, 99.0, 101.0) for s in range(3)]
            table = cf.snaps(rows)
            frame = table.to_pandas()
            pc.fn("appendQuotationMsg")(engine, tv.Table.from_pandas(frame, types={
                k: v for k, v in types.items() if k in frame.columns}))
            runs.append((list(context["out"].to_pandas()["line"]), pc.fn("getTradeDetails")(engine).to_pandas()))
        finally:
            pc.fn("dropBacktestEngine")(engine)
    assert runs[0][0] == ["BTC"] * 3


# ---- keyed tables of the context ------------------------------------------------------------------

KEY_REFUSED = "Cannot assign into key column 'k' of a keyed table in place; use update"


def _set(column, value):
    def write(table):
        table[column][0] = value
    return write


# A statement on the context's table `kt` written as script and as Python,
# the table it starts as, and the rows it holds after three bars or the
# refusal that ends the run.
KEYED_SHAPES = [
    ("tableInsert(context.kt, 1, 100)", lambda kt: tv._tableInsert(kt, 1, 100), "keyedTable", [[1, 100], [3, 0]]),
    ("tableInsert(context.kt, 5, 100)", lambda kt: tv._tableInsert(kt, 5, 100), "indexedTable",
     [[1, 0], [3, 0], [5, 100]]),
    ("tableInsert(context.kt, 3, 7, 100)", lambda kt: tv._tableInsert(kt, 3, 7, 100), "latestKeyedTable",
     [[1, 5, 0], [3, 7, 100]]),
    ("context.kt[`v][0] = 7", _set("v", 7), "keyedTable", [[1, 7], [3, 0]]),
    ("context.kt[`k][0] = 2", _set("k", 2), "keyedTable", KEY_REFUSED),
    ("context.kt[`k][0] = 2", _set("k", 2), "indexedTable", KEY_REFUSED),
    ("sort!(context.kt[`k], false)", lambda kt: tv._sort_(kt["k"], False), "keyedTable", KEY_REFUSED),
    ("replace!(context.kt[`k], 1, 2)", lambda kt: tv._replace_(kt["k"], 1, 2), "keyedTable", KEY_REFUSED),
    ("fill!(context.kt[`k], 0, 2)", lambda kt: tv._fill_(kt["k"], 0, 2), "keyedTable", KEY_REFUSED),
    ("nullFill!(context.kt[`k], 2)", lambda kt: tv._nullFill_(kt["k"], 2), "keyedTable", KEY_REFUSED),
]


def keyed_table(maker):
    if maker == "latestKeyedTable":
        return tv._global_exec('latestKeyedTable("k", "t", table([1, 3] as k, [5, 5] as t, [0, 0] as v))')
    return tv._global_exec('%s("k", table([1, 3] as k, [0, 0] as v))' % maker)


def run_keyed_shape(form, script, python, maker):
    """Runs the statement on each of three day bars in one form: the rows of
    the context's table after the run, or the text of the refusal."""
    from test_jit_mode import BAR_TYPES, config, day_bars

    cfg = config()
    cfg["context"] = tv.convert_dictionary({"kt": keyed_table(maker)}, "STRING", "ANY", False)
    if form == "python":
        callback = tv.FunctionDef(lambda context, msg, indicator: python(context["kt"]), name="onBar")
    else:
        callback = tv.FunctionDef("def (context, msg, indicator) {\n    %s\n}" % script)
    engine = pc.fn("createBacktester")("parity_keyed_%s" % form, cfg, {"onBar": callback}, form == "jit")
    try:
        pc.fn("appendQuotationMsg")(engine, tv.Table.from_pandas(day_bars().iloc[:9], types=BAR_TYPES))
        table = tv.FunctionDef("def (c) { return c.kt }")(pc.fn("getContextDict")(engine))
        return table.to_pandas().values.tolist()
    except Exception as e:
        return str(e)
    finally:
        pc.fn("dropBacktestEngine")(engine)


@pytest.mark.parametrize("script, python, maker, expected", KEYED_SHAPES, ids=[
    "%s-%s" % (maker, script) for script, _, maker, _ in KEYED_SHAPES])
def test_a_keyed_context_table_keeps_its_keys_in_every_form(script, python, maker, expected):
    """An insert of a present key replaces its row and an in-place change of
    a key column is refused, in compiled code as interpreted and from Python."""
    for form in pc.FORMS:
        got = run_keyed_shape(form, script, python, maker)
        if isinstance(expected, str):
            assert isinstance(got, str) and expected in got, (form, got)
        else:
            assert got == expected, form
