// JIT mode on an engine built with the JIT flag, with native entries set
// from C++: the onBar arguments and the JIT result instances.
#include "krv/jit/jit_instance.h"
#include "krv/jit/vortan_value.h"
#include "backtest/stock/stock_fixture.h"
#include "util/PluginTypeUtils.h"

namespace sttest {
namespace {

// Runs the stock engine in JIT mode with a plain C++ function in place of a compiled onBar. A
// plain function pointer cannot capture test locals, so nativeOnBar leaves what it saw in the
// file-wide jitCalls, which the first test resets before feeding bars. The engine tests build the
// engine directly from a BacktestConfig, set its callbacks, clear inInitialize, append bars and
// finish with Uninitialize. The last test needs no engine and checks the value conversion alone.
struct JITCalls {
    int onBar = 0;
    int thirdKind = -1;
    bool thirdNull = false;
    int messageKind = -1;
};
JITCalls jitCalls;

// The arguments arrive as raw memory holding count VortanValue objects in a row. They are read
// only when there are three, so a call with another count leaves the kinds at -1 and the test
// fails on them.
void nativeOnBar(char*, Heap*, char* args, int count) {
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    ++jitCalls.onBar;
    if (count == 3) {
        jitCalls.messageKind = values[1].getKind();
        jitCalls.thirdKind = values[2].getKind();
        jitCalls.thirdNull = values[2].isNull();
    }
}

class StockJIT : public StockTest {};

// A JIT stock account over day bars of January, matching mode 3, with an
// empty context.
BacktestConfig jitDayBarConfig(double cash) {
    BacktestConfig c;
    c.strategy = STOCK;
    c.dataType = 4;
    c.startDate = JAN02;
    c.endDate = JAN31;
    c.cash = cash;
    c.matchingMode = 3;
    c.isJIT = true;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    c.config->set(new String("context"), Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr));
    return c;
}

TEST_F(StockJIT, OnBarGetsTheContextTheBarsAndANullBool) {
    BacktestConfig c = jitDayBarConfig(100000);
    StockBacktestEngine e(heap, "jit_stock", c);
    e.jit().context().onBar = nativeOnBar;
    e.clock().inInitialize() = false;
    jitCalls = JITCalls();
    // The third row ends the first day and starts the second. Of the three bars two go out in the
    // single onBar call and one stays in the pool.
    e.appendQuotationMsg(heap, bars({{"A", at(JAN02, 15, 0), 10}, {"B", at(JAN02, 15, 0), 11},
                                     {"A", at(JAN02 + 1, 15, 0), 10.5}}));
    EXPECT_EQ(jitCalls.onBar, 1) << "the first day's bars; the second day waits for its end";
    EXPECT_EQ(jitCalls.messageKind, Vortan::COUNTER);
    EXPECT_EQ(jitCalls.thirdKind, Vortan::BOOL);
    EXPECT_TRUE(jitCalls.thirdNull);
    EXPECT_EQ(e.jit().barMsgs().count, 1u) << "the pool holds the unfinished day's bar only";

    // The JIT result instances are the same object from query to query.
    ConstantSP first = e.getPositionByJIT("A");
    // Since a second query reuses the object, a caller has to read the figures it wants before
    // asking for another symbol.
    ConstantSP second = e.getPositionByJIT("B");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(krvtest::errorOf([&] { e.getPositionByJIT(""); }), "must specify symbol when getPosition in JIT Model");
    EXPECT_EQ(krvtest::errorOf([&] { e.getTodayPnl("", ""); }),
              "[PLUGIN::BACKTEST]must specify a symbol for getTodayPnl in JIT model.");
    EXPECT_EQ(e.computeRealTimeTotalPortfolios().get(), e.getTotalPortfoliosByJIT().get());
    e.Uninitialize(heap);
}

TEST_F(StockJIT, PositionQueryFiguresOfAHeldAndAnUnknownSymbol) {
    BacktestConfig c = jitDayBarConfig(1e6);
    StockBacktestEngine e(heap, "jit_position", c);
    e.jit().context().onBar = nativeOnBar;
    // The orders below fill during submission, so the order and trade callbacks get functions that
    // do nothing.
    e.ledger().onOrderData().initOnOrderFunc(new JITEmptyFunctionDef(), true);
    e.ledger().onTradeData().initOnTradeFunc(new JITEmptyFunctionDef(), true);
    e.clock().inInitialize() = false;
    e.appendQuotationMsg(heap, bars({{"A", at(JAN02, 15, 0), 10, 11, 9}, {"A", at(JAN02 + 1, 15, 0), 10, 11, 9}}));
    auto order = [&](double price, long long qty, int direction) {
        VectorSP tuple = Util::createVector(DT_ANY, 0, 6);
        for (const ConstantSP& f : std::vector<ConstantSP>{new String("A"), new Timestamp(at(JAN02 + 1, 15, 0)),
                                                           new Int(5), new Double(price), new Long(qty),
                                                           new Int(direction)})
            tuple->append(f);
        e.submitUserOrder(heap, "l", tuple, 0, "");
    };
    order(10, 300, 1);
    order(10.5, 100, 1);
    // Turns the attributes into text at once, because the next query writes into the same
    // instance.
    auto figures = [&](const std::string& symbol) {
        auto* instance = static_cast<Vortan::JITKalvInstance*>(e.getPositionByJIT(symbol).get());
        std::string text;
        for (int i = 0; i < instance->getAttributeCount(); ++i)
            text += instance->getAttributeValue(i)->getString() + (i + 1 < instance->getAttributeCount() ? " " : "");
        return text;
    };
    // symbol, last day long/short, long, long average, short, short average,
    // today's buy volume and value, today's sell volume and value.
    EXPECT_EQ(figures("A"), "A 0 0 400 10.125 0 0 400 4050 0 0");
    // A symbol without a position gives zeros under its own name, not an error.
    EXPECT_EQ(figures("Z"), "Z 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(figures("A"), "A 0 0 400 10.125 0 0 400 4050 0 0") << "the query after an unknown symbol";
    e.Uninitialize(heap);
}

TEST_F(StockJIT, EngineValuesAsJITValues) {
    // One slot takes every conversion in turn, so each must replace the kind the previous one
    // left.
    Vortan::VortanValue slot;
    constantToJITValue(new Double(2.5), slot);
    EXPECT_EQ(slot.getKind(), Vortan::DOUBLE);
    EXPECT_EQ(slot.getFloating(), 2.5);
    // A null keeps the kind of its type and is marked null separately.
    constantToJITValue(Util::createNullConstant(DT_INT), slot);
    EXPECT_EQ(slot.getKind(), Vortan::INT);
    EXPECT_TRUE(slot.isNull());
    constantToJITValue(new String("x"), slot);
    EXPECT_EQ(slot.getKind(), Vortan::COUNTER);
    // A string and a vector both end up as COUNTER, so the kind alone does not tell them apart.
    constantToJITValue(krvtest::ints({1, 2}), slot);
    EXPECT_EQ(slot.getKind(), Vortan::COUNTER);
}

}  // namespace
}  // namespace sttest
