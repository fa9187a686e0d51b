// JIT mode of the credit account, driven from C++ with native entries on an
// engine built with the JIT flag (the manager refuses JIT mode here): the
// "marginContext" instance, compiled initialize, onBar and onSnapshot, fills
// reaching the compiled onTrade, and the JIT answers of the queries.
#include <algorithm>

#include "jit/JitBridge.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/vortan_value.h"
#include "margin_fixture.h"

namespace margintest {
namespace {

// The compiled entries are plain function pointers and can capture nothing, so they reach the
// tests through function-local statics like this one. These outlive a test, hence the clear before
// each use.
std::vector<std::string>& jitCalls() {
    static std::vector<std::string> calls;
    return calls;
}

// Runs inside the compiled onBar or onSnapshot, with the engine.
std::function<void(Heap*)>& onQuoteJIT() {
    // Empty unless a test sets it; entry checks that before calling.
    static std::function<void(Heap*)> body;
    return body;
}

// Runs inside the compiled initialize.
std::function<void(Heap*)>& onInitializeJIT() {
    static std::function<void(Heap*)> body;
    return body;
}

// The third argument of each compiled onSnapshot call.
std::vector<Vortan::VortanValue>& thirdArguments() {
    static std::vector<Vortan::VortanValue> values;
    return values;
}

// "name:argument count", and for three arguments the message's kind and size
// and whether the indicator is the null BOOL.
template <int Which>
void entry(char*, Heap* heap, char* args, int count) {
    // Which indexes this table, and jitCallbacks installs each entry at the same position, so the
    // two orders must stay alike.
    static const char* names[] = {"initialize", "beforeTrading", "onBar", "onSnapshot", "onOrder", "onTrade",
                                  "afterTrading", "finalize"};
    // The arguments arrive as raw bytes holding an array of VortanValue. Elements 1 and 2 are read
    // only for onBar and onSnapshot, which are declared with three parameters.
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    std::string text = std::string(names[Which]) + ":" + std::to_string(count);
    if (Which == 2 || Which == 3) {
        ConstantSP message = values[1].getObject();
        // A null message is written as -1, apart from an empty one, which gives 0. Two bars
        // without an indicator read "onBar:3:2:null".
        text += ":" + std::to_string(message.isNull() ? -1 : message->size());
        const Vortan::VortanValue& third = values[2];
        text += third.getKind() == Vortan::BOOL && third.isNull() ? ":null" : ":indicator";
        if (Which == 3) thirdArguments().push_back(third);
        if (onQuoteJIT()) onQuoteJIT()(heap);
    }
    if (Which == 0 && onInitializeJIT()) onInitializeJIT()(heap);
    // Recorded after the hook has run, so a callback triggered by an order sent inside the hook
    // can stand before the quote call that caused it.
    jitCalls().push_back(text);
}

// Stands in for a compiled user function: the engine gets the native entry from
// getVortanJitFuncPtr, while the interpreted call does nothing. A callback run the interpreted way
// would leave no trace in jitCalls and fail the expectations. The same number serves as least and
// greatest parameter count.
class JitFunction : public FunctionDef {
public:
    JitFunction(const std::string& name, int params, VortanJitEntry jit)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false), jit_(jit) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return Util::createConstant(DT_VOID); }
    using FunctionDef::call;
    VortanJitEntry getVortanJitFuncPtr() override { return jit_; }

private:
    VortanJitEntry jit_;
};

// Positions follow the names table in entry. Only the quote callback that fits the data type is
// set; the other one and the ninth entry stay null.
std::vector<FunctionDefSP> jitCallbacks(bool bars) {
    auto f = [](const char* name, int params, VortanJitEntry e) { return FunctionDefSP(new JitFunction(name, params, e)); };
    return {f("initialize", 1, &entry<0>),
            f("beforeTrading", 1, &entry<1>),
            bars ? f("onBar", 3, &entry<2>) : FunctionDefSP(),
            bars ? FunctionDefSP() : f("onSnapshot", 3, &entry<3>),
            f("onOrder", 2, &entry<4>),
            f("onTrade", 2, &entry<5>),
            f("afterTrading", 1, &entry<6>),
            f("finalize", 1, &entry<7>),
            FunctionDefSP()};
}

// Matches on the start because the texts carry argument counts after the name; the order of the
// calls is kept.
std::vector<std::string> callsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : jitCalls())
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
}

// The reference does not keep the object alive: the caller's handle or the engine must. A value of
// another type throws here instead of being read through a null pointer.
Vortan::JITKalvInstance& instanceOf(const ConstantSP& value) {
    auto* instance = dynamic_cast<Vortan::JITKalvInstance*>(value.get());
    if (instance == nullptr) throw RuntimeException("not a JIT instance");
    return *instance;
}

// Clears both hooks after each test. They capture the test's locals and engine by reference, and
// being static they would otherwise dangle into the next test.
class MarginJIT : public MarginTest {
protected:
    void TearDown() override {
        onQuoteJIT() = nullptr;
        onInitializeJIT() = nullptr;
        MarginTest::TearDown();
    }
};

TEST_F(MarginJIT, ContextClassesAndBars) {
    MarginTradingEngine e(heap, "mjit", parsedConfig(marginConfig(4, 3), true), fullReference({"A", "B"}, WED, NEXT_TUE));
    Vortan::JITKalvInstance& context = *e.jit().context().contextInstance;
    ASSERT_EQ(context.getAttributeCount(), 4);
    // Before any quotation the context already carries the first day, with a bar time of 0.
    EXPECT_EQ(context.getAttribute(e.jit().context().tradeDateIndex).getInteger(), WED);
    EXPECT_EQ(context.getAttribute(e.jit().context().barTimeIndex).getInteger(), 0);
    // Setting the id writes through to the context instance, which was built with the engine.
    e.setId(42);
    EXPECT_EQ(context.getAttribute(e.jit().context().engineIndex).getInteger(), 42) << "the engine id the strategy passes";
    // In JIT mode the context handed out is this very instance, not a dictionary.
    EXPECT_EQ(e.getContextDict().get(), static_cast<Constant*>(&context));
    EXPECT_EQ(instanceOf(e.computeRealTimeTotalPortfolios()).getAttributeCount(), 21);

    jitCalls().clear();
    e.initializeEngine(heap, jitCallbacks(true), DictionarySP());
    // Initialization runs the compiled initialize alone; beforeTrading has not been called yet.
    EXPECT_EQ(jitCalls(), (std::vector<std::string>{"initialize:1"}));

    // The first onBar buys 1,000 A as collateral, filled at once.
    bool bought = false;
    // The hook runs in every onBar, so the flag goes up before the order is sent and keeps the
    // purchase to one.
    onQuoteJIT() = [&](Heap* h) {
        if (bought) return;
        bought = true;
        e.submitUserOrder(h, "", orderTable({{"A", at(WED, 15), 5, 10, 1000, 1}}), 0, "");
    };
    jitCalls().clear();
    e.appendQuotationMsg(heap, barTable({{"A", at(WED, 15), 10}, {"B", at(WED, 15), 11}}));
    // Thursday's row closes Wednesday, which runs Wednesday's onBar, its fill and afterTrading
    // once each.
    e.appendQuotationMsg(heap, barTable({{"A", at(THU, 15), 10.5}}));
    // Three arguments, a message of two bars (A and B), and a null indicator because nothing was
    // subscribed.
    EXPECT_EQ(callsStartingWith("onBar"), (std::vector<std::string>{"onBar:3:2:null"}));
    EXPECT_EQ(callsStartingWith("onTrade"), (std::vector<std::string>{"onTrade:2"}));
    EXPECT_EQ(callsStartingWith("afterTrading").size(), 1u);
    EXPECT_EQ(e.jit().barMsgs().count, 1u) << "the unfinished day's bar waits in the pool";

    // Position answers: the kept instance of each kind, refilled per symbol.
    ConstantSP secu = e.getMarginSecuPosition(krvtest::strings({"A"}));
    Vortan::JITKalvInstance& row = instanceOf(secu);
    EXPECT_EQ(row.getAttributeValue(0)->getString(), "A");
    EXPECT_EQ(row.getAttributeValue(3)->getLong(), 1000);
    // 1,000 shares at 10; Thursday's 10.5 does not enter this attribute.
    EXPECT_DOUBLE_EQ(row.getAttributeValue(4)->getDouble(), 10000);
    // Asking for B overwrites the instance that answered for A, so row now shows B with no shares.
    // Values needed later must be copied before the next query.
    ConstantSP none = e.getMarginSecuPosition(krvtest::strings({"B"}));
    EXPECT_EQ(none.get(), secu.get());
    EXPECT_EQ(row.getAttributeValue(0)->getString(), "B");
    EXPECT_EQ(row.getAttributeValue(3)->getLong(), 0);
    // The handle returned here is a temporary; the reference stays usable because the engine keeps
    // the instance.
    Vortan::JITKalvInstance& trading = instanceOf(e.getMarginBuyPosition(krvtest::strings({"A"})));
    EXPECT_EQ(trading.getAttributeCount(), 10);
    EXPECT_EQ(trading.getAttributeValue(4)->getLong(), 0);
    EXPECT_EQ(instanceOf(e.getSecuLendingSecuPosition(krvtest::strings({"A"}))).getAttributeCount(), 10);

    // The name in the message is not always the C++ method's: getMarginBuyPosition reports
    // getMarginTradingPosition, so each case spells it out.
    struct SizeCase {
        std::function<ConstantSP(const ConstantSP&)> query;
        const char* function;
    };
    const std::vector<SizeCase> sizes{
        {[&](const ConstantSP& s) { return e.getMarginSecuPosition(s); }, "getMarginSecuPosition"},
        {[&](const ConstantSP& s) { return e.getMarginBuyPosition(s); }, "getMarginTradingPosition"},
        {[&](const ConstantSP& s) { return e.getSecuLendingSecuPosition(s); }, "getSecuLendingPosition"}};
    for (const SizeCase& c : sizes) {
        const std::string text =
            std::string("[PLUGIN::BACKTEST]the size of symbolList in ") + c.function + " must be 1 in JIT mode.";
        EXPECT_EQ(krvtest::errorOf([&] { c.query(krvtest::strings({"A", "B"})); }), text);
        // A void list is refused like one of two symbols; it does not stand for the whole account.
        EXPECT_EQ(krvtest::errorOf([&] { c.query(Util::createConstant(DT_VOID)); }), text);
    }

    // The portfolio instance: tradeDate, the nineteen values, frozenFunds.
    Vortan::JITKalvInstance& portfolio = instanceOf(e.computeRealTimeTotalPortfolios());
    // The date and last price move when Thursday's row arrives, although its bar has not reached
    // onBar: 1,000 shares at 10.5 give 10,500.
    EXPECT_EQ(portfolio.getAttribute(0).getInteger(), THU);
    EXPECT_DOUBLE_EQ(portfolio.getAttributeValue(1)->getDouble(), 1000000);
    EXPECT_DOUBLE_EQ(portfolio.getAttributeValue(5)->getDouble(), 10500) << "marginSecuMarketValue at the last close";
    e.Uninitialize(heap);
}

TEST_F(MarginJIT, UserContextKeysFollowTheFourAttributes) {
    DictionarySP config = marginConfig(4, 3);
    DictionarySP context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    context->set(new String("window"), new Int(20));
    config->set(new String("context"), context);
    MarginTradingEngine e(heap, "mjitc", parsedConfig(config, true), fullReference({"A"}, WED, NEXT_TUE));
    Vortan::JITKalvInstance& instance = *e.jit().context().contextInstance;
    // Four built-in attributes and one user key make five, so window sits at index 4.
    ASSERT_EQ(instance.getAttributeCount(), 5);
    EXPECT_EQ(instance.getAttributeValue(4)->getInt(), 20);
    EXPECT_EQ(instance.getClass()->getName(), "marginContext");
    e.Uninitialize(heap);
}

TEST_F(MarginJIT, SnapshotsCallOnSnapshotPerMessageAndOpenOrdersAreInstances) {
    MarginTradingEngine e(heap, "mjits", parsedConfig(marginConfig(1, 1), true),
                          fullReference({"A", "B"}, WED, NEXT_TUE));
    jitCalls().clear();
    e.initializeEngine(heap, jitCallbacks(false), DictionarySP());
    bool placed = false;
    onQuoteJIT() = [&](Heap* h) {
        if (placed) return;
        placed = true;
        // A buy at 9.5 stays under the best offer of 10.1 in every A quote, so it is never filled
        // and is still open for the query below.
        e.submitUserOrder(h, "", orderTable({{"A", at(WED, 10), 5, 9.5, 100, 1}}), 0, "");
    };
    e.appendQuotationMsg(heap, snapshotTable({{"A", at(WED, 10), 10, {9.9}, {10.1}},
                                             {"B", at(WED, 10), 20, {19.9}, {20.1}},
                                             {"A", at(WED, 10, 1), 10, {9.9}, {10.1}},
                                             {"A", at(WED, 10, 2), 10, {9.9}, {10.1}}}));
    // One call per message of a step: two at 10:00, one at 10:01.
    EXPECT_EQ(callsStartingWith("onSnapshot").size(), 3u);
    // The 10:02 message is held until a later time arrives.
    EXPECT_EQ(e.jit().snapshotMsgs().count, 1u);
    ConstantSP open = e.getOpenOrders(heap, "", {}, "", false);
    ASSERT_EQ(open->size(), 1);
    Vortan::JITKalvInstance& order = instanceOf(open->get(0));
    EXPECT_EQ(order.getClass()->getName(), "MarginlOpenOrder");
    EXPECT_EQ(order.getAttributeValue(2)->getString(), "A");
    // Nothing was filled, so the whole 100 shares are still there.
    EXPECT_EQ(order.getAttributeValue(5)->getLong(), 100);
    e.Uninitialize(heap);
}

TEST_F(MarginJIT, OnSnapshotGetsTheIndicatorInstanceOfItsMessage) {
    MarginTradingEngine e(heap, "mjiti", parsedConfig(marginConfig(1, 3), true),
                          fullReference({"A", "B", "C"}, WED, NEXT_TUE));
    // The subscription is made from inside the compiled initialize, so this hook must be set
    // before initializeEngine.
    onInitializeJIT() = [&](Heap* h) {
        DictionarySP metrics = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        std::vector<ConstantSP> text{new String("mavg(lastPrice, 2)")};
        metrics->set(new String("ind"), Util::getFuncDefFromHeap(h, "parseExpr")->call(h, text));
        e.subscribeIndicator(h, "snapshot", metrics, "");
    };
    jitCalls().clear();
    thirdArguments().clear();
    e.initializeEngine(heap, jitCallbacks(false), DictionarySP());
    // The 10:01 row is there to close the 10:00 step; it waits itself, which is why three calls
    // are expected from four rows.
    e.appendQuotationMsg(heap, snapshotTable({{"A", at(WED, 10), 10, {9.9}, {10.1}},
                                             {"B", at(WED, 10), 20, {19.9}, {20.1}},
                                             {"C", at(WED, 10), 30, {29.9}, {30.1}},
                                             {"A", at(WED, 10, 1), 10, {9.9}, {10.1}}}));
    // Asserted first, since the next line dereferences the class.
    ASSERT_FALSE(e.jitFields().snapshotIndicatorClass.isNull());
    EXPECT_EQ(e.jitFields().snapshotIndicatorClass->getName(), "MarginOnSnapshotIndicator");
    // Three messages at 10:00: three calls, the k-th with the k-th indicator instance.
    ASSERT_EQ(thirdArguments().size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Compares object identity, not values: each message of a step has an instance of its own,
        // and one shared instance would fail for at least two of the three.
        EXPECT_EQ(thirdArguments()[k].getObject().get(),
                  static_cast<Constant*>(e.jitFields().snapshotIndicatorInstances[k].get()));
    }
    e.Uninitialize(heap);
}

}  // namespace
}  // namespace margintest
