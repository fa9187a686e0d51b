// Compiled script functions against the interpreter: a scalar loop (the
// body runs per iteration) and the cost of one call of a small function
// taking a class instance (the per-message dispatch of a compiled callback).
#include <cstdio>
#include <vector>

#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"

#include "bench_util.h"

using namespace krv;
using Vortan::VortanValue;

namespace {

FunctionDefSP define(const SmartPointer<Session>& session, const char* text) {
    return FunctionDefSP(dynamic_cast<FunctionDef*>(KalveroLib::execute(session, text).get()));
}

}  // namespace

int main() {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();

    // 1. A scalar loop.
    FunctionDefSP loop = define(session,
        "def (n) { s = 0.0; c = 0; for (i in 0:n) { x = i * 0.5; if (x > 10.0) { s = s + x } else { c = c + 1 } }; return s + c }");
    constexpr int N = 1000000;
    VortanJitEntry entry = loop->getVortanJitFuncPtr();
    double interpretedResult = 0, compiledResult = 0;
    const double interpreted = bestSeconds(3, [&] {
        std::vector<ConstantSP> args{new Int(N)};
        interpretedResult = loop->call(heap, args)->getDouble();
    });
    const double compiled = bestSeconds(3, [&] {
        VortanValue arg, result;
        arg.setInteger(Vortan::INT, N);
        entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&arg), 1);
        compiledResult = result.getFloating();
    });
    std::printf("scalar loop of %d iterations: interpreted %.1f ns/iteration, compiled %.1f ns/iteration (%.1fx), results %s\n",
                N, interpreted * 1e9 / N, compiled * 1e9 / N, interpreted / compiled,
                interpretedResult == compiledResult ? "equal" : "DIFFER");

    // 2. One call of a callback reading and writing attributes of instances.
    KalvClassSP cls = new KalvClass("BacktestClass", "Bar");
    cls->addAttributeWithType("close", 0, new Double(0));
    cls->addAttributeWithType("counter", 0, new Long(0));
    cls->setReady(true);
    ConstantSP ctx(new Vortan::JITKalvInstance(cls)), msg(new Vortan::JITKalvInstance(cls));
    static_cast<Vortan::JITKalvInstance*>(msg.get())->attributeSlot(0).setFloating(Vortan::DOUBLE, 10.5);
    // The counter starts at 0, not null: the sum then stays on numbers as in a real strategy.
    static_cast<Vortan::JITKalvInstance*>(ctx.get())->attributeSlot(1).setInteger(Vortan::LONG, 0);
    FunctionDefSP empty = define(session, "def (context, msg, indicator) { }");
    FunctionDefSP small = define(session,
        "def (context, msg, indicator) { if (msg.close > 10.0) context.counter = context.counter + 1 }");
    constexpr int CALLS = 200000;
    for (const FunctionDefSP& f : {empty, small}) {
        VortanJitEntry e = f->getVortanJitFuncPtr();
        const double viaInterpreter = bestSeconds(3, [&] {
            for (int i = 0; i < CALLS; ++i) {
                std::vector<ConstantSP> args{ctx, msg, Expression::void_};
                f->call(heap, args);
            }
        });
        const double viaEntry = bestSeconds(3, [&] {
            VortanValue args[3], result;
            args[0].setObject(ctx);
            args[1].setObject(msg);
            for (int i = 0; i < CALLS; ++i) e(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 3);
        });
        std::printf("%s callback: interpreted %.0f ns/call, compiled %.0f ns/call (%.1fx)\n",
                    f.get() == empty.get() ? "empty" : "attribute", viaInterpreter * 1e9 / CALLS, viaEntry * 1e9 / CALLS,
                    viaInterpreter / viaEntry);
    }
    return 0;
}
