"""Differential fuzzing of the backtest add-on's three forms of one strategy.

A generator makes small strategies from the statements callbacks commonly
hold: order placement and cancellation, position reads, arithmetic on
context attributes, conditionals and a log (numbers appended to a context
vector), in onBar, onOrder and onTrade. Each strategy is written once as
script text and once as Python code, and runs on a random small quotation
table of its kind three ways: Python callbacks, interpreted script and JIT.
The trade table, daily positions and portfolios, the log and the error text
(the callback's name that JIT mode adds taken off) must be equal; a
difference is a finding.

    python3 fuzz_backtest_modes.py SECONDS WORK_DIR SEED_DIR
    python3 fuzz_backtest_modes.py --replay FILE_OR_FOLDER...

A case is a JSON recipe (kind, matching mode, data seed, strategy), so a
finding (WORK_DIR/finding-*.json) replays anywhere; the case being run is
kept in WORK_DIR/current.json, which names the case that killed the
interpreter when that happens. FUZZ_SEED=N repeats a run.
"""
import json
import os
import random
import sys
import time

import numpy as np
import pandas as pd

import _tervanecpp as tv

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
FUTURES_TYPES = {"tradeTime": "TIMESTAMP", "tradingDay": "DATE", "volume": "LONG"}
KINDS = {
    "stock": {"symbols": ["600000.XSHG", "000001.XSHE"], "modes": [1, 3], "buy": 1, "sell": 3},
    "futures": {"symbols": ["IF1", "IF2"], "modes": [1, 3], "buy": 1, "sell": 3},
}


def fn(name):
    return getattr(tv, "plugin_backtest_" + name)


# ---- the generator ---------------------------------------------------------------------------

def gen_expr(r, where):
    """A number the strategy logs: (script text, Python text)."""
    choices = [("context.n", "get('n')"), ("context.x", "get('x')")]
    if where == "bar":
        choices += [("bar.close", "close(msg, SYM)"), ("held", "held")]
    elif where == "order":
        # Fields that are never null (a null would make the Python form differ by design).
        choices += [("msg.orderId", "field(msg, 'orderId')"), ("msg.status", "field(msg, 'status')")]
    elif where == "trade":
        choices += [("msg.orderId", "field(msg, 'orderId')"), ("msg.tradeQty", "field(msg, 'tradeQty')"),
                    ("msg.tradePrice", "field(msg, 'tradePrice')")]
    return r.choice(choices)


def gen_statements(r, where, depth, kind):
    out = []
    for _ in range(r.randint(1, 4)):
        out.append(gen_statement(r, where, depth, kind))
    return out


def gen_statement(r, where, depth, kind):
    forms = ["inc", "mix", "log"]
    if where == "bar":
        forms += ["order", "order", "cancel"]
    if depth < 2:
        forms.append("if")
    form = r.choice(forms)
    if form == "inc":
        return {"s": "inc", "k": r.randint(1, 3)}
    if form == "mix":
        return {"s": "mix", "e": gen_expr(r, where)}
    if form == "log":
        return {"s": "log", "e": gen_expr(r, where)}
    if form == "order":
        spec = KINDS[kind]
        # Now and then a direction no account takes: the refusal's text is compared.
        direction = 9 if r.random() < 0.03 else r.choice([spec["buy"], spec["sell"]])
        return {"s": "order", "sym": r.randrange(2), "dir": direction,
                "qty": r.choice([1, 2, 3]), "off": r.choice([-0.2, 0.0, 0.1, 0.3]),
                "label": r.choice(["a", "b"])}
    if form == "cancel":
        return {"s": "cancel", "sym": r.randrange(2)}
    cond = r.choice(["mod", "above"])
    stmt = {"s": "if", "cond": cond, "m": r.randint(2, 3), "rem": r.randint(0, 1),
            "then": gen_statements(r, where, depth + 1, kind)}
    if cond == "above":
        stmt["e"] = gen_expr(r, where)
    if r.random() < 0.5:
        stmt["else"] = gen_statements(r, where, depth + 1, kind)
    return stmt


def gen_case(r):
    kind = r.choice(sorted(KINDS))
    mode = r.choice(KINDS[kind]["modes"])
    case = {"kind": kind, "mode": mode, "data": r.randrange(1 << 30), "days": r.randint(2, 4),
            "onBar": gen_statements(r, "bar", 0, kind)}
    if r.random() < 0.7:
        case["onOrder"] = gen_statements(r, "order", 1, kind)
    if r.random() < 0.7:
        case["onTrade"] = gen_statements(r, "trade", 1, kind)
    return case


# ---- the two renderings ----------------------------------------------------------------------

def order_script(kind, st):
    sym = '"%s"' % KINDS[kind]["symbols"][st["sym"]]
    price = "msg[%s].close + %r" % (sym, st["off"])
    qty = st["qty"] * (100 if kind == "stock" else 1)
    if kind == "stock":
        order = "[%s, msg[%s].tradeTime, 5, %s, %d, %d]" % (sym, sym, price, qty, st["dir"])
    else:
        order = "[%s, \"CFFEX\", msg[%s].tradeTime, 5, %s, 0.0, %d, %d, 0]" % (sym, sym, price, qty, st["dir"])
    return "Backtest::submitOrder(context.engine, %s, \"%s\")" % (order, st["label"])


def script_lines(kind, statements, indent):
    pad = "    " * indent
    lines = []
    for st in statements:
        s = st["s"]
        if s == "inc":
            lines.append(pad + "context.n = context.n + %d" % st["k"])
        elif s == "mix":
            lines.append(pad + "context.x = context.x * 0.5 + %s" % st["e"][0])
        elif s == "log":
            lines.append(pad + "context.log = append!(context.log, double(%s))" % st["e"][0])
        elif s == "order":
            lines.append(pad + order_script(kind, st))
        elif s == "cancel":
            lines.append(pad + "Backtest::cancelOrder(context.engine, \"%s\")" % KINDS[kind]["symbols"][st["sym"]])
        else:
            cond = ("context.n %% %d == %d" % (st["m"], st["rem"]) if st["cond"] == "mod"
                    else "%s > context.x" % st["e"][0])
            lines.append(pad + "if (%s) {" % cond)
            lines += script_lines(kind, st["then"], indent + 1)
            if "else" in st:
                lines.append(pad + "} else {")
                lines += script_lines(kind, st["else"], indent + 1)
            lines.append(pad + "}")
    return lines


def script_text(kind, case, name):
    if name == "onBar":
        head = ["def (context, msg, indicator) {",
                "    bar = msg[\"%s\"]" % KINDS[kind]["symbols"][0],
                "    pos = BacktestPlugin::getPosition(context.engine, \"%s\")" % KINDS[kind]["symbols"][0],
                "    held = 0",
                "    if (!isNull(pos.longPosition)) held = pos.longPosition"]
    else:
        head = ["def (context, msg) {"]
    return "\n".join(head + script_lines(kind, case[name], 1) + ["}"])


def python_lines(kind, statements, indent):
    pad = "    " * indent
    lines = []
    for st in statements:
        s = st["s"]
        if s == "inc":
            lines.append(pad + "put('n', get('n') + %d)" % st["k"])
        elif s == "mix":
            lines.append(pad + "put('x', get('x') * 0.5 + %s)" % st["e"][1])
        elif s == "log":
            lines.append(pad + "log(%s)" % st["e"][1])
        elif s == "order":
            qty = st["qty"] * (100 if kind == "stock" else 1)
            lines.append(pad + "submit(%r, %d, %r, %d, %d, %r)" % (kind, st["sym"], st["off"], qty, st["dir"],
                                                                  st["label"]))
        elif s == "cancel":
            lines.append(pad + "cancel(%r)" % KINDS[kind]["symbols"][st["sym"]])
        else:
            cond = ("get('n') %% %d == %d" % (st["m"], st["rem"]) if st["cond"] == "mod"
                    else "%s > get('x')" % st["e"][1])
            lines.append(pad + "if %s:" % cond)
            lines += python_lines(kind, st["then"], indent + 1) or [pad + "    pass"]
            if "else" in st:
                lines.append(pad + "else:")
                lines += python_lines(kind, st["else"], indent + 1)
    return lines


def python_function(kind, case, name):
    """The callback as a Python function over the engine's values."""
    sym0 = KINDS[kind]["symbols"][0]
    if name == "onBar":
        head = ["def callback(context, msg, indicator):",
                "    SYM = %r" % sym0,
                "    env['context'] = context",
                "    env['msg'] = msg",
                "    held = position(context, SYM)"]
    else:
        head = ["def callback(context, msg):", "    env['context'] = context", "    env['msg'] = msg"]
    text = "\n".join(head + python_lines(kind, case[name], 1))
    env = {}
    scope = dict(PY_HELPERS, env=env)

    def get(key):
        return env["context"][key].to_python()

    def put(key, value):
        env["context"][key] = tv.Long(value) if key == "n" else tv.Double(float(value))

    def log(value):
        context = env["context"]
        old = context["log"].to_list()
        context["log"] = tv.convert_vector(np.array(list(old) + [float(value)], dtype="float64"), 0, "DOUBLE")

    def submit(kind_, sym, offset, qty, direction, label):
        symbol = KINDS[kind_]["symbols"][sym]
        bar = env["msg"][symbol]
        price = bar["close"].to_python() + offset
        stamp = pd.Timestamp(bar["tradeTime"].to_python())
        fn("submitOrder")(env["context"]["engine"], order_table(kind_, symbol, stamp, price, qty, direction), label)

    def cancel(symbol):
        fn("cancelOrder")(env["context"]["engine"], symbol)

    scope.update(get=get, put=put, log=log, submit=submit, cancel=cancel)
    exec(compile(text, "<%s>" % name, "exec"), scope)
    return scope["callback"]


def order_table(kind, symbol, stamp, price, qty, direction):
    if kind == "stock":
        frame = pd.DataFrame({"symbol": [symbol], "timestamp": [stamp], "orderType": [5], "price": [price],
                              "orderQty": [qty], "direction": [direction]})
        return tv.Table.from_pandas(frame, types={"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
                                                  "price": "DOUBLE", "orderQty": "LONG", "direction": "INT"})
    frame = pd.DataFrame({"symbol": [symbol], "symbolSource": ["CFFEX"], "timestamp": [stamp], "orderType": [5],
                          "price": [price], "stopPrice": [0.0], "orderQty": [qty], "direction": [direction],
                          "timeInForce": [0]})
    return tv.Table.from_pandas(frame, types={"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP",
                                              "orderType": "INT", "price": "DOUBLE", "stopPrice": "DOUBLE",
                                              "orderQty": "LONG", "direction": "INT", "timeInForce": "INT"})


def position(context, symbol):
    pos = fn("getPosition")(context["engine"], symbol)
    value = pos["longPosition"].to_python()
    return 0 if value is None else value


def close(msg, symbol):
    return msg[symbol]["close"].to_python()


def field(msg, key):
    return msg[key].to_python()


PY_HELPERS = {"position": position, "close": close, "field": field}


# ---- the quotation tables --------------------------------------------------------------------

def quotations(case):
    r = np.random.default_rng(case["data"])
    kind = case["kind"]
    symbols = KINDS[kind]["symbols"]
    days = pd.bdate_range("2024-01-02", periods=case["days"])
    rows = []
    if kind == "stock":
        price = {s: 10.0 + 5 * i for i, s in enumerate(symbols)}
        for d in days:
            for s in symbols:
                price[s] = round(max(1.0, price[s] * (1 + r.normal(0, 0.02))), 2)
                p = price[s]
                rows.append(dict(symbol=s, tradeTime=d + pd.Timedelta(hours=15), open=p, low=round(p * 0.99, 2),
                                 high=round(p * 1.01, 2), close=p, volume=int(r.integers(1000, 100000)),
                                 upLimitPrice=round(p * 1.1, 2), downLimitPrice=round(p * 0.9, 2)))
        rows.append(dict(rows[-1], symbol="END"))
        return tv.Table.from_pandas(pd.DataFrame(rows)[list(BAR_TYPES)], types=BAR_TYPES), days
    price = {s: 100.0 + 100 * i for i, s in enumerate(symbols)}
    for d in days:
        for minute in range(3):
            for s in symbols:
                price[s] = round(max(10.0, price[s] + 0.2 * int(r.integers(-5, 6))), 1)
                p = price[s]
                rows.append((s, "CFFEX", d + pd.Timedelta(hours=9, minutes=30 + minute), d, p, p - 0.4, p + 0.4, p,
                             int(r.integers(10, 200)), np.nan, np.nan))
    rows.append(("END", "CFFEX", days[-1] + pd.Timedelta(hours=15), days[-1], 0.0, 0.0, 0.0, 0.0, 0, np.nan, np.nan))
    frame = pd.DataFrame(rows, columns=["symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                        "close", "volume", "upLimitPrice", "downLimitPrice"])
    return tv.Table.from_pandas(frame, types=FUTURES_TYPES), days


def futures_reference():
    frame = pd.DataFrame({"symbol": ["IF1", "IF2"], "multiplier": [10.0, 10.0], "marginRatio": [0.1, 0.1],
                          "tradeUnit": [1.0, 1.0], "priceUnit": [1.0, 1.0], "priceTick": [0.2, 0.2],
                          "commission": [0.5, 0.5], "deliveryCommissionMode": np.array([1, 1], dtype="int32")})
    return tv.Table.from_pandas(frame)


# ---- one case, three ways ------------------------------------------------------------------

def run_mode(case, form):
    kind = case["kind"]
    table, days = quotations(case)
    config = {"startDate": tv.convert_scalar(days[0].date(), "DATE"),
              "endDate": tv.convert_scalar(days[-1].date(), "DATE"),
              "strategyGroup": kind, "cash": 1e7, "dataType": tv.Int(4 if kind == "stock" else 3),
              "matchingMode": tv.Int(case["mode"]),
              "context": tv.convert_dictionary({"n": tv.Long(0), "x": tv.Double(0.0),
                                                "log": tv.convert_vector(np.array([], dtype="float64"), 0, "DOUBLE")}, "STRING", "ANY", False)}
    if kind == "stock":
        config.update(commission=0.0003, tax=0.001)
    callbacks = {}
    for name in ("onBar", "onOrder", "onTrade"):
        if name not in case:
            continue
        if form == "python":
            callbacks[name] = tv.FunctionDef(python_function(kind, case, name), name=name)
        else:
            callbacks[name] = tv.FunctionDef(script_text(kind, case, name))
    args = [form == "jit"] + ([futures_reference()] if kind == "futures" else [])
    out = {"error": None}
    engine = None
    try:
        engine = fn("createBacktester")("fuzz_modes_" + form, config, callbacks, *args)
        fn("appendQuotationMsg")(engine, table)
    except Exception as e:  # the texts are compared
        out["error"] = error_text(str(e), form)
    if engine is not None:
        try:
            for name in ("getTradeDetails", "getDailyPosition", "getDailyTotalPortfolios"):
                out[name] = fn(name)(engine).to_pandas()
            log = read_log(fn("getContextDict")(engine))
            out["log"] = [float(v) for v in log]
        finally:
            fn("dropBacktestEngine")(engine)
    return out


def read_log(context):
    # A dictionary in the Python and script forms, an instance of the context
    # class in JIT mode: read through a script function, which reads both.
    return READ_LOG(context).to_list()


READ_LOG = None


def error_text(text, form):
    # JIT mode names the failing callback ahead of the text.
    if form == "jit":
        for name in ("onBar: ", "onOrder: ", "onTrade: ", "initialize: ", "finalize: "):
            if text.startswith(name):
                return text[len(name):]
    return text


def same_log(a, b):
    if a is None or b is None or len(a) != len(b):
        return a == b
    return bool(np.allclose(a, b, rtol=1e-9, atol=0))


def difference(case):
    """None when the three runs agree, else a description."""
    runs = {form: run_mode(case, form) for form in ("python", "script", "jit")}
    base = runs["script"]
    for form in ("python", "jit"):
        other = runs[form]
        if (other["error"] is None) != (base["error"] is None) or (
                form == "jit" and other["error"] != base["error"]):
            return "%s error %r, script error %r" % (form, other["error"], base["error"])
        for key in ("getTradeDetails", "getDailyPosition", "getDailyTotalPortfolios"):
            if (key in other) != (key in base):
                return "%s: %s present in one run only" % (form, key)
            if key not in base:
                continue
            try:
                pd.testing.assert_frame_equal(other[key], base[key], check_exact=False, rtol=1e-9, obj=key)
            except AssertionError as e:
                return "%s differs from script in %s: %s" % (form, key, e)
        if not same_log(other.get("log"), base.get("log")):
            return "%s log %r, script log %r" % (form, other.get("log"), base.get("log"))
    return None


# ---- driver ----------------------------------------------------------------------------------

def describe(case):
    return "\n\n".join("%s:\n%s" % (name, script_text(case["kind"], case, name))
                       for name in ("onBar", "onOrder", "onTrade") if name in case)


def run_case(case, work):
    if work:
        with open(os.path.join(work, "current.json"), "w") as f:
            json.dump(case, f)
    found = difference(case)
    if found is None:
        return True
    print("fuzz finding: %s\nkind %s, matching mode %d\n%s" % (found, case["kind"], case["mode"], describe(case)))
    if work:
        path = os.path.join(work, "finding-%d.json" % int(time.time() * 1000))
        with open(path, "w") as f:
            json.dump(case, f, indent=1)
        print("input kept as " + path)
    return False


def replay(paths):
    files = []
    for p in paths:
        files += sorted(os.path.join(p, f) for f in os.listdir(p) if f.endswith(".json")) if os.path.isdir(p) else [p]
    ok = True
    for path in files:
        with open(path) as f:
            ok = run_case(json.load(f), None) and ok
    return ok


def main(argv):
    tv.tv_init([])
    global READ_LOG
    READ_LOG = tv.FunctionDef("def (context) { return context.log }")
    try:
        if argv and argv[0] == "--replay":
            return 0 if replay(argv[1:]) else 1
        seconds, work, seeds = float(argv[0]), argv[1], argv[2] if len(argv) > 2 else ""
        os.makedirs(work, exist_ok=True)
        if seeds and os.path.isdir(seeds) and not replay([seeds]):
            return 1
        seed = int(os.environ.get("FUZZ_SEED", str(int(time.time()))))
        print("fuzz_backtest_modes: seed %d" % seed)
        r = random.Random(seed)
        deadline = time.monotonic() + seconds
        count = 0
        while time.monotonic() < deadline:
            if not run_case(gen_case(r), work):
                return 1
            count += 1
        print("fuzz_backtest_modes: %d cases, no findings" % count)
        return 0
    finally:
        tv.tv_uninit()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
