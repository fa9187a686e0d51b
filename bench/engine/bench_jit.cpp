// Compiled script functions against the interpreter: a scalar loop (the
// body runs per iteration) and the cost of one call of a small function
// taking a class instance (the per-message dispatch of a compiled callback),
// and the moving-average cross of examples/jit_backtest.py over a message
// dictionary of bar instances (the work a compiled strategy does per bar,
// without the add-on: orders are counted in the context instead), and
// per-symbol histories (a vector append and a window mean per bar).
#include <cstdio>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"

#include "bench_util.h"

using namespace krv;
using Vortan::VortanValue;

namespace {

// The text must evaluate to a function definition, since a result of another type gives a null
// pointer and the callers use theirs without a test. The temporary that execute returns lives to
// the end of the return statement, so the new pointer takes its share before the temporary lets
// go.
FunctionDefSP define(const SmartPointer<Session>& session, const char* text) {
    return FunctionDefSP(dynamic_cast<FunctionDef*>(KalveroLib::execute(session, text).get()));
}

}  // namespace

int main(int argc, char** argv) {
    // `bench_jit cross` runs only the compiled per-bar strategies, for a
    // profiler; `bench_jit ma` only the moving-average cross.
    const bool maOnly = argc > 1 && std::string(argv[1]) == "ma";
    // "ma" turns this flag on too, so a test of crossOnly alone covers both profiling modes and
    // maOnly only decides whether the histories are left out as well.
    const bool crossOnly = maOnly || (argc > 1 && std::string(argv[1]) == "cross");
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();

    if (!crossOnly) {
        // 1. A scalar loop.
        FunctionDefSP loop = define(session,
            "def (n) { s = 0.0; c = 0; for (i in 0:n) { x = i * 0.5; if (x > 10.0) { s = s + x } else { c = c + 1 } }; return s + c }");
        // N is both the argument of the script and the divisor of the figures. With x = i * 0.5, i
        // = 20 gives 10.0 and still counts in c, while i = 21 gives 10.5 and is added to s, so
        // nearly the whole run takes the summing branch.
        constexpr int N = 1000000;
        VortanJitEntry entry = loop->getVortanJitFuncPtr();
        double interpretedResult = 0, compiledResult = 0;
        const double interpreted = bestSeconds(3, [&] {
            // The argument is boxed inside the timed body; one small allocation is lost among a
            // million iterations.
            std::vector<ConstantSP> args{new Int(N)};
            interpretedResult = loop->call(heap, args)->getDouble();
        });
        // The compiled entry bypasses call(): it gets the address of the result, the heap, the
        // address of the argument array and the argument count. The number is passed unboxed,
        // tagged INT to match the Int of the interpreted run, and the result is read as floating
        // because s starts as 0.0.
        const double compiled = bestSeconds(3, [&] {
            VortanValue arg, result;
            arg.setInteger(Vortan::INT, N);
            entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&arg), 1);
            compiledResult = result.getFloating();
        });
        // Seconds times 1e9 over N gives nanoseconds per iteration: 0.05 s is 50 ns. The results
        // are compared exactly, so both paths must do the same floating-point operations in the
        // same order to count as equal.
        std::printf("scalar loop of %d iterations: interpreted %.1f ns/iteration, compiled %.1f ns/iteration (%.1fx), results %s\n",
                    N, interpreted * 1e9 / N, compiled * 1e9 / N, interpreted / compiled,
                    interpretedResult == compiledResult ? "equal" : "DIFFER");

        // 1b. Elementary built-ins of numbers in a loop.
        FunctionDefSP maths = define(session,
            "def (n) { s = 0.0; for (i in 1:n) { s = s + sqrt(i) + log(i) + abs(i - 500.5) + exp(i * -0.000001) }; return s }");
        // The range starts at 1, which keeps log away from 0.
        constexpr int M = 200000;
        VortanJitEntry mathsEntry = maths->getVortanJitFuncPtr();
        const double mathsInterpreted = bestSeconds(3, [&] {
            std::vector<ConstantSP> args{new Int(M)};
            interpretedResult = maths->call(heap, args)->getDouble();
        });
        const double mathsCompiled = bestSeconds(5, [&] {
            VortanValue arg, result;
            arg.setInteger(Vortan::INT, M);
            mathsEntry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&arg), 1);
            compiledResult = result.getFloating();
        });
        std::printf("sqrt/log/abs/exp loop of %d iterations: interpreted %.1f ns/iteration, compiled %.1f ns/iteration "
                    "(%.1fx), results %s\n",
                    M, mathsInterpreted * 1e9 / M, mathsCompiled * 1e9 / M, mathsInterpreted / mathsCompiled,
                    interpretedResult == compiledResult ? "equal" : "DIFFER");

        // 2. One call of a callback reading and writing attributes of instances.
        KalvClassSP cls = new KalvClass("BacktestClass", "Bar");
        // The order of these calls fixes the slot numbers used below: close is slot 0 and counter
        // is slot 1.
        cls->addAttributeWithType("close", 0, new Double(0));
        cls->addAttributeWithType("counter", 0, new Long(0));
        cls->setReady(true);
        // Both objects are of the one class, but the callback reads only close of msg and only
        // counter of ctx.
        ConstantSP ctx(new Vortan::JITKalvInstance(cls)), msg(new Vortan::JITKalvInstance(cls));
        static_cast<Vortan::JITKalvInstance*>(msg.get())->attributeSlot(0).setFloating(Vortan::DOUBLE, 10.5);
        // The counter starts at 0, not null: the sum then stays on numbers as in a real strategy.
        static_cast<Vortan::JITKalvInstance*>(ctx.get())->attributeSlot(1).setInteger(Vortan::LONG, 0);
        FunctionDefSP empty = define(session, "def (context, msg, indicator) { }");
        FunctionDefSP small = define(session,
            "def (context, msg, indicator) { if (msg.close > 10.0) context.counter = context.counter + 1 }");
        constexpr int CALLS = 200000;
        // The empty body gives the bare cost of a call, and what the other adds to it is the
        // attribute work. As close is 10.5, the condition holds on each call and the counter is
        // written each time.
        for (const FunctionDefSP& f : {empty, small}) {
            VortanJitEntry e = f->getVortanJitFuncPtr();
            const double viaInterpreter = bestSeconds(3, [&] {
                for (int i = 0; i < CALLS; ++i) {
                    // The argument vector is built anew for each call, so its allocation is part
                    // of the interpreted figure.
                    std::vector<ConstantSP> args{ctx, msg, Expression::void_};
                    f->call(heap, args);
                }
            });
            const double viaEntry = bestSeconds(3, [&] {
                // These are set up once per round, outside the call loop, so the loop times little
                // but the entry itself. The third argument keeps its default value, as neither
                // body reads indicator.
                VortanValue args[3], result;
                args[0].setObject(ctx);
                args[1].setObject(msg);
                for (int i = 0; i < CALLS; ++i) e(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 3);
            });
            std::printf("%s callback: interpreted %.0f ns/call, compiled %.0f ns/call (%.1fx)\n",
                        f.get() == empty.get() ? "empty" : "attribute", viaInterpreter * 1e9 / CALLS, viaEntry * 1e9 / CALLS,
                        viaInterpreter / viaEntry);
        }

    }
    // 3. The moving-average cross over one day's bars of many symbols.
    constexpr int SYMBOLS = 1000, DAYS = 250;
    // Slots follow this order: symbol 0, tradeTime 1, close 2. callDays writes the price by
    // number, so an attribute added before close must change the index there.
    KalvClassSP barClass = new KalvClass("BacktestClass", "Bar");
    barClass->addAttributeWithType("symbol", 0, new String(""));
    barClass->addAttributeWithType("tradeTime", 0, new Long(0));
    barClass->addAttributeWithType("close", 0, new Double(0));
    barClass->setReady(true);
    KalvClassSP contextClass = new KalvClass("BacktestClass", "Context");
    // This dictionary only serves the attribute declarations; each run puts new dictionaries into
    // the slots, so no averages pass from one run to the next.
    DictionarySP prototype = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP(), false, 0, 0);
    // Context slots are fast 0, slow 1, buys 2 and sells 3, and both run lambdas address them by
    // these numbers.
    contextClass->addAttributeWithType("fast", 0, prototype);
    contextClass->addAttributeWithType("slow", 0, prototype);
    contextClass->addAttributeWithType("buys", 0, new Long(0));
    contextClass->addAttributeWithType("sells", 0, new Long(0));
    contextClass->setReady(true);
    DictionarySP bars = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 0, 0);
    // Plain pointers beside the owning dictionary: they let callDays change a price without a
    // lookup, and are valid only while bars keeps those same instances.
    std::vector<Vortan::JITKalvInstance*> barInstances;
    for (int i = 0; i < SYMBOLS; ++i) {
        ConstantSP symbol(new String(std::to_string(600000 + i) + ".XSHG"));
        auto* bar = new Vortan::JITKalvInstance(barClass);
        bar->attributeSlot(0).setObject(symbol);
        bars->set(symbol, ConstantSP(bar));
        barInstances.push_back(bar);
    }
    // A symbol's first bar sets both averages to the close, so nothing is counted. From f = s =
    // 10, a close of 12 gives nf = 10.6 and ns = 10.16, a buy; a close of 9 gives 9.7 and 9.92, a
    // sell.
    FunctionDefSP cross = define(session, R"(def (context, msg, indicator) {
    fast = context.fast
    slow = context.slow
    for (sym in msg.keys()) {
        bar = msg[sym]
        c = bar.close
        f = fast[sym]
        s = slow[sym]
        if (isNull(f)) {
            f = c
            s = c
        }
        nf = f + 0.3 * (c - f)
        ns = s + 0.08 * (c - s)
        fast[sym] = nf
        slow[sym] = ns
        if (f <= s and nf > ns) {
            context.buys = context.buys + 1
        } else if (f >= s and nf < ns) {
            context.sells = context.sells + 1
        }
    }
})");
    // Every day's closes written into the bar instances, then the callback called, compiled or interpreted.
    auto callDays = [&](const FunctionDefSP& callback, const ConstantSP& context, bool compiled) {
        VortanJitEntry e = compiled ? callback->getVortanJitFuncPtr() : nullptr;
        // The seed restarts with each call, so every run sees the same prices; the comparison of
        // interpreted and compiled counts depends on it.
        unsigned long long state = 7;
        for (int day = 0; day < DAYS; ++day) {
            for (int i = 0; i < SYMBOLS; ++i) {
                // The unsigned product wraps modulo 2^64, which the generator relies on.
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                // The shift keeps the top 20 bits, 0 to 1048575, so closes lie between 10 and
                // about 114.86. These writes are inside the timed run and weigh on both per-bar
                // figures alike.
                barInstances[static_cast<size_t>(i)]->attributeSlot(2).setFloating(Vortan::DOUBLE, 10 + (state >> 44) * 1e-4);
            }
            if (compiled) {
                VortanValue args[3], result;
                args[0].setObject(context);
                args[1].setObject(bars);
                e(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 3);
            } else {
                std::vector<ConstantSP> args{context, bars, Expression::void_};
                callback->call(heap, args);
            }
        }
    };
    // One run: fresh averages, then every day's closes and the callback.
    auto runDays = [&](bool compiled, long long& buys, long long& sells) {
        // A new context per run starts the counters at 0 again, so the counts read at the end
        // belong to one run and not to the sum of the rounds.
        ConstantSP context(new Vortan::JITKalvInstance(contextClass));
        auto* instance = static_cast<Vortan::JITKalvInstance*>(context.get());
        instance->attributeSlot(0).setObject(Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP(), false, 0, 0));
        instance->attributeSlot(1).setObject(Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP(), false, 0, 0));
        instance->attributeSlot(2).setInteger(Vortan::LONG, 0);
        instance->attributeSlot(3).setInteger(Vortan::LONG, 0);
        callDays(cross, context, compiled);
        buys = instance->attributeSlot(2).getInteger();
        sells = instance->attributeSlot(3).getInteger();
    };
    // Index 0 holds the interpreted counts and index 1 the compiled ones.
    long long buys[2] = {0, 0}, sells[2] = {0, 0};
    // The profiling modes ask for 0 rounds here, and their branch below returns before this figure
    // is used.
    const double crossInterpreted = bestSeconds(crossOnly ? 0 : 3, [&] { runDays(false, buys[0], sells[0]); });
    const double crossCompiled = bestSeconds(crossOnly ? 20 : 5, [&] { runDays(true, buys[1], sells[1]); });
    // 1000 symbols by 250 days make 250000 bars a run, so 0.025 s is 100 ns per bar.
    constexpr double BARS = double(SYMBOLS) * DAYS;
    // 4. Per-symbol histories: each close appended to its symbol's vector, the mean of the last five read.
    FunctionDefSP history = define(session, R"(def (context, msg, indicator) {
    hist = context.fast
    for (sym in msg.keys()) {
        h = hist[sym]
        h.append!(msg[sym].close)
        if (size(h) >= 5 and avg(h.tail(5)) > 10.2) context.buys = context.buys + 1
    }
})");
    auto runHistory = [&](bool compiled, long long& above) {
        ConstantSP context(new Vortan::JITKalvInstance(contextClass));
        auto* instance = static_cast<Vortan::JITKalvInstance*>(context.get());
        DictionarySP hist = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), false, 0, 0);
        // The callback appends to these vectors, so each run needs its own empty ones. Each has
        // room for all DAYS closes, which one append a day just fills. Building them is part of
        // the timed run.
        for (int i = 0; i < SYMBOLS; ++i)
            hist->set(ConstantSP(new String(std::to_string(600000 + i) + ".XSHG")), ConstantSP(Util::createVector(DT_DOUBLE, 0, DAYS)));
        // The histories travel in the slot of fast, where the script picks them up as
        // context.fast.
        instance->attributeSlot(0).setObject(hist);
        instance->attributeSlot(2).setInteger(Vortan::LONG, 0);
        callDays(history, context, compiled);
        above = instance->attributeSlot(2).getInteger();
    };
    long long above[2] = {0, 0};
    const double historyInterpreted = bestSeconds(crossOnly ? 0 : 3, [&] { runHistory(false, above[0]); });
    // maOnly has to be tested first, because crossOnly is true in that mode too.
    const double historyCompiled = bestSeconds(maOnly ? 0 : crossOnly ? 10 : 5, [&] { runHistory(true, above[1]); });
    if (crossOnly) {
        std::printf("moving-average cross over %d symbols x %d days: compiled %.0f ns/bar\n", SYMBOLS, DAYS,
                    crossCompiled * 1e9 / BARS);
        if (!maOnly) std::printf("per-symbol histories: compiled %.0f ns/bar\n", historyCompiled * 1e9 / BARS);
        return 0;
    }
    std::printf("per-symbol histories over %d symbols x %d days: interpreted %.0f ns/bar, compiled %.0f ns/bar (%.1fx), "
                "counts %lld/%lld %s\n",
                SYMBOLS, DAYS, historyInterpreted * 1e9 / BARS, historyCompiled * 1e9 / BARS,
                historyInterpreted / historyCompiled, above[0], above[1], above[0] == above[1] ? "equal" : "DIFFER");
    // The counts printed are the compiled ones; the verdict compares buys and sells of both paths.
    std::printf("moving-average cross over %d symbols x %d days: interpreted %.0f ns/bar, compiled %.0f ns/bar (%.1fx), "
                "crosses %lld/%lld %s\n",
                SYMBOLS, DAYS, crossInterpreted * 1e9 / BARS, crossCompiled * 1e9 / BARS, crossInterpreted / crossCompiled,
                buys[1], sells[1], buys[0] == buys[1] && sells[0] == sells[1] ? "equal" : "DIFFER");
    return 0;
}
