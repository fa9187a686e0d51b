// JIT mode of the interbank path, driven from C++ with native entries (the
// manager refuses JIT mode): the context instance, initialize once, onBar
// with the step's bars and the null indicator, and the JIT query answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Bond/BondEngine.h"
#include "backtest/bond/bond_rows.h"
#include "backtest/core/engine_fixture.h"
#include "backtest/core/results_fixture.h"
#include "backtest/support/backtest_helpers.h"
#include "jit/JitBridge.h"
#include "krv/jit/jit_instance.h"
#include "util/Schema.h"

namespace bttest {
namespace {

// The compiled entries are plain function pointers without state of their own, so they report
// through this list. It lives for the whole process, and each test clears it before the phase it
// wants to look at.
std::vector<std::string>& jitCalls() {
    static std::vector<std::string> calls;
    return calls;
}

// "name:count:kind of the last argument"; onBar adds the bar symbols.
template <int Which>
void entry(char*, Heap*, char* args, int count) {
    // Which is a template argument because a raw function pointer cannot carry a name; each value
    // gives a separate function that logs its own text.
    static const char* names[] = {"initialize", "onBar", "other", "onSnapshot"};
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    std::string text = std::string(names[Which]) + ":" + std::to_string(count);
    // Only callbacks with three arguments (context, message, indicator) have a values[2] to read;
    // with fewer, the read would run past the arguments.
    if (count == 3) {
        const Vortan::VortanValue& indicator = values[2];
        // A missing indicator arrives as a BOOL holding -128, the null of that type, and not as an
        // empty object.
        text += indicator.getKind() == Vortan::BOOL && indicator.getInteger() == -128 ? ":noIndicator" : ":indicator";
        ConstantSP bars = values[1].getObject();
        // -1 marks a null message, which keeps it apart from an empty one with size 0.
        text += ":" + std::to_string(bars.isNull() ? -1 : bars->size());
    }
    jitCalls().push_back(text);
}

// A function the engine can run only usefully through its compiled entry: call, the interpreted
// route, returns void and logs nothing. A text in the log therefore proves that the compiled route
// was taken.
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

// One bar per symbol, all at 15:00 of the given day, so that the rows of one call form a single
// step. The columns follow the order of bondTradeCols().
TableSP bars(int day, const std::vector<std::string>& symbols) {
    const size_t n = symbols.size();
    return Util::createTable(bondTradeCols().names,
                             {krvtest::strings(symbols), krvtest::strings(symbols),
                              krvtest::longs(std::vector<long long>(n, at(day, 15, 0)), DT_TIMESTAMP),
                              krvtest::doubles(std::vector<double>(n, 100.0)), krvtest::doubles(std::vector<double>(n, 101.0)),
                              krvtest::doubles(std::vector<double>(n, 1.0)), krvtest::doubles(std::vector<double>(n, 0.03)),
                              krvtest::doubles(std::vector<double>(n, 10.0))});
}

TEST_F(EngineTest, BondJitModeOnInterbankBars) {
    // Data type 4 goes with matching mode 3; the constructor refuses mode 1 for it.
    BacktestConfig config = makeConfig(BOND, 4);
    config.matchingMode = 3;
    config.isJIT = true;
    TableSP reference = Util::createTable(
        {"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
        {krvtest::strings({"B1", "B2"}), krvtest::doubles({3.0, 2.0}), krvtest::ints({1, 1}),
         krvtest::ints({19000, 19000}, DT_DATE), krvtest::ints({21000, 21000}, DT_DATE)});
    BondBacktestEngine e(heap, "bond_jit", config, reference);
    // The context instance must exist right after construction, before initializeEngine hands it
    // to the first callback. It already carries the start date, with the bar time at 0.
    ASSERT_FALSE(e.jit().context().contextInstance.isNull());
    EXPECT_EQ(e.jit().context().contextInstance->getAttribute(e.jit().context().tradeDateIndex).getInteger(), JAN02);
    EXPECT_EQ(e.jit().context().contextInstance->getAttribute(e.jit().context().barTimeIndex).getInteger(), 0);

    jitCalls().clear();
    FunctionDefSP init(new JitFunction("initialize", 1, &entry<0>));
    FunctionDefSP onBar(new JitFunction("onBar", 3, &entry<1>));
    FunctionDefSP other1(new JitFunction("other", 1, &entry<2>));
    FunctionDefSP other2(new JitFunction("other", 2, &entry<2>));
    // Functions are assigned by position: 0 is initialize, 1 beforeTrading, 2 onBar, 3 onSnapshot,
    // 6 afterTrading and 8 onTransaction. Null leaves a slot empty. The shared "other" functions
    // only need the right number of parameters.
    e.initializeEngine(heap, {init, other1, onBar, FunctionDefSP(), other2, other2, other1, other1, FunctionDefSP()},
                       DictionarySP());
    // Exactly one text: initialize ran once, and beforeTrading, which would log "other:1", has not
    // run yet.
    EXPECT_EQ(jitCalls(), (std::vector<std::string>{"initialize:1"}));

    jitCalls().clear();
    e.appendQuotationMsg(heap, bars(JAN02, {"B1", "B2"}));
    e.appendQuotationMsg(heap, bars(JAN02 + 1, {"B1"}));
    // Day 2's bars reach onBar when day 3 arrives; no step sees them twice.
    std::vector<std::string> onBars;
    for (const std::string& c : jitCalls())
        if (c.compare(0, 5, "onBar") == 0) onBars.push_back(c);
    // One call with both bars of the first day. The single bar of the second day is still waiting
    // for a later time to arrive, so no text ending in ":1" appears.
    EXPECT_EQ(onBars, (std::vector<std::string>{"onBar:3:noIndicator:2"}));
    // The day end of day 2 ran the compiled afterTrading (and beforeTrading twice).
    EXPECT_EQ(std::count(jitCalls().begin(), jitCalls().end(), "other:1"), 3);

    // The JIT answers: one position instance, refilled; open orders as instances.
    e.capabilities().positionSetting->setPositionImpl("B1", 10, 100.0, 100.0, false, true);
    ConstantSP position = e.getPosition(heap, "B1");
    // The raw pointer stays valid because position keeps the object alive. In this layout
    // attribute 0 is the symbol and attribute 2 the quantity.
    auto* instance = dynamic_cast<Vortan::JITKalvInstance*>(position.get());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->getAttributeValue(0)->getString(), "B1");
    EXPECT_EQ(instance->getAttributeValue(2)->getLong(), 10);
    ConstantSP empty = e.getPosition(heap, "B2");
    // Both calls return the same object, so asking for B2 overwrites the answer for B1. A caller
    // must read what it needs before the next getPosition; the values 10 and then 0 seen through
    // one pointer show this.
    EXPECT_EQ(empty.get(), position.get());
    EXPECT_EQ(instance->getAttributeValue(0)->getString(), "B2");
    EXPECT_EQ(instance->getAttributeValue(2)->getLong(), 0);
    EXPECT_EQ(e.getOpenOrders(heap, "", {}, "", false)->size(), 0);
    ConstantSP portfolios = e.computeRealTimeTotalPortfolios();
    EXPECT_NE(dynamic_cast<Vortan::JITKalvInstance*>(portfolios.get()), nullptr);
    // The engine is a local here and not in a fixture's list, so the test has to uninitialize it
    // itself before it goes out of scope.
    e.Uninitialize(heap);
}

// Interbank snapshot rows (symbol, time): one bid and one ask, no trades.
TableSP snapshots(const std::vector<std::string>& symbols, const std::vector<long long>& times) {
    return interbankRows(symbols, times, std::vector<double>(symbols.size(), 0));
}

// The three bonds share one time, yet each must get a callback of its own and not one call for the
// whole group.
TEST_F(EngineTest, BondJitSnapshotsCallOnSnapshotPerMessage) {
    BacktestConfig config = makeConfig(BOND, 2);
    config.matchingMode = 1;
    config.isJIT = true;
    config.createdByBacktester = true;
    TableSP reference = Util::createTable(
        {"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
        {krvtest::strings({"B1", "B2", "B3"}), krvtest::doubles({3.0, 2.0, 1.0}), krvtest::ints({1, 1, 1}),
         krvtest::ints({19000, 19000, 19000}, DT_DATE), krvtest::ints({21000, 21000, 21000}, DT_DATE)});
    BondBacktestEngine e(heap, "bond_jit_snap", config, reference);
    FunctionDefSP one(new JitFunction("other", 1, &entry<2>));
    FunctionDefSP two(new JitFunction("other", 2, &entry<2>));
    FunctionDefSP onSnapshot(new JitFunction("onSnapshot", 3, &entry<3>));
    e.initializeEngine(heap, {one, one, FunctionDefSP(), onSnapshot, two, two, one, one, FunctionDefSP()},
                       DictionarySP());
    jitCalls().clear();
    const long long t = at(JAN02, 10, 0);
    // The fourth row, one second later, closes the group of the first time and sets off its
    // delivery. It waits for a later row itself, hence three calls and not four.
    e.appendQuotationMsg(heap, snapshots({"B1", "B2", "B3", "B1"}, {t, t, t, t + 1000}));
    std::vector<std::string> calls;
    for (const std::string& c : jitCalls())
        if (c.compare(0, 10, "onSnapshot") == 0) calls.push_back(c);
    // Three messages of the first time, each with its own call and no indicator.
    EXPECT_EQ(calls, std::vector<std::string>(3, "onSnapshot:3:noIndicator:1"));
    // No row carries a trade, so the last price is the mid of the single bid and ask.
    EXPECT_EQ(e.lastPrices().at("B2"), 100.0);
    e.Uninitialize(heap);
}

// ---- the exchange path in JIT mode ----

// An exchange row: a quote (ids of INT null mean no offer) or a trade.
struct XRow {
    std::string symbol;
    long long time;
    // 0 marks a quote row and 1 a trade row.
    int msgType;
    // The id decides whether the side exists. With a null id the price beside it is ignored, so
    // the rows below simply put 0 there.
    int bidId;
    double bidClean;
    int askId;
    double askClean;
    // The defaults let quote rows leave out the trade part.
    double tradeClean = 0;
    int volume = 0;
};

// Expands the short rows to the full exchange layout. What XRow does not give is made up by fixed
// rules: dirty prices are clean plus 1, quantities 1000, yields 2.0 and accrued interest 0.5.
TableSP exchangeRows(const std::vector<XRow>& rows) {
    std::vector<std::string> sym, party;
    std::vector<long long> time, qty;
    std::vector<int> type, bidId, askId, volume, tradeType;
    std::vector<double> bid, ask, bidDirty, askDirty, yield, accrued, trade, tradeDirty, value;
    for (const XRow& r : rows) {
        sym.push_back(r.symbol);
        party.push_back("p" + r.symbol);
        time.push_back(r.time);
        qty.push_back(1000);
        type.push_back(r.msgType);
        bidId.push_back(r.bidId);
        askId.push_back(r.askId);
        bid.push_back(r.bidClean);
        ask.push_back(r.askClean);
        // A missing side still gets a dirty price of 1 (0 + 1); only its null id says that there
        // is no offer.
        bidDirty.push_back(r.bidClean + 1);
        askDirty.push_back(r.askClean + 1);
        yield.push_back(2.0);
        accrued.push_back(0.5);
        trade.push_back(r.tradeClean);
        tradeDirty.push_back(r.tradeClean + 1);
        volume.push_back(r.volume);
        value.push_back(r.tradeClean * r.volume);
        tradeType.push_back(1);
    }
    using krvtest::doubles;
    using krvtest::ints;
    using krvtest::longs;
    using krvtest::strings;
    // The order must match cfetsBondQuoteCols().names, as values and names are paired by position.
    // Many neighbours share a type, so two swapped columns would not show up as a type error.
    const std::vector<ConstantSP> cols{
        strings(sym),       longs(time, DT_TIMESTAMP), ints(type),   strings(sym),  ints(bidId),
        longs(time, DT_TIMESTAMP), strings(party),   doubles(bid),  longs(qty),    doubles(bidDirty),
        doubles(yield),     ints(askId),             longs(time, DT_TIMESTAMP), strings(party), doubles(ask),
        longs(qty),         doubles(askDirty),       doubles(yield), doubles(accrued), longs(time, DT_TIMESTAMP),
        doubles(trade),     doubles(accrued),        doubles(tradeDirty), doubles(yield), ints(volume),
        doubles(value),     ints(tradeType)};
    return Util::createTable(cfetsBondQuoteCols().names, cols);
}

std::vector<double> doublesOf(const ConstantSP& v) {
    std::vector<double> out;
    for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getDouble(i));
    return out;
}

// What the compiled exchange callbacks saw, one text per call.
std::vector<std::string>& exchangeCalls() {
    static std::vector<std::string> calls;
    return calls;
}
// Gives the entries, which receive no engine, a way to reach the one under test. It must be set
// before initializeEngine, since the initialize entry already subscribes through it, and again for
// each new engine.
BondBacktestEngine*& exchangeEngine() {
    static BondBacktestEngine* engine = nullptr;
    return engine;
}
// Holds the address of the first message for comparison only; it is never read through. Each run
// resets it, because another engine has its own message instance.
const void*& firstMessage() {
    static const void* message = nullptr;
    return message;
}

std::string listText(const std::vector<double>& values) {
    std::string text;
    // std::to_string writes six decimals and the cut keeps six characters, so 100.1 becomes
    // "100.10" but 99.5 becomes "99.500". The expected texts depend on this.
    for (double v : values) text += (text.empty() ? "" : ",") + std::to_string(v).substr(0, 6);
    return "[" + text + "]";
}

// Gives "none" for the null indicator, "?" for anything that is not an instance, and otherwise the
// value of the metric "t".
std::string indicatorText(const Vortan::VortanValue& indicator) {
    if (indicator.getKind() == Vortan::BOOL && indicator.getInteger() == -128) return "none";
    auto* row = dynamic_cast<Vortan::JITKalvInstance*>(indicator.getObjectPointer());
    if (row == nullptr) return "?";
    // One name serves both subscriptions, so the size of the value tells them apart: timestamps in
    // milliseconds are about 1.7e12, doubled prices about 200. Times are printed as the distance
    // from 10:00.
    ConstantSP t = row->getAttributeValue(row->getClass()->getAttributeIndex("t"));
    // the snapshot indicator gives the book's time
    if (t->getDouble() > 1e12) return "t=" + std::to_string(static_cast<long long>(t->getDouble()) - at(JAN02, 10, 0));
    return "t=" + std::to_string(t->getDouble()).substr(0, 6);
}

// onSnapshot: "symbol@time ctx=tradeTime bid=[..] ask=[..] trade=[..] last=price ind"
void exchangeSnapshotEntry(char*, Heap*, char* args, int count) {
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    // A failed ASSERT in here returns from the callback alone; the test goes on and fails later on
    // the missing text.
    ASSERT_EQ(count, 3);
    auto* context = dynamic_cast<Vortan::JITKalvInstance*>(values[0].getObjectPointer());
    auto* msg = dynamic_cast<Vortan::JITKalvInstance*>(values[1].getObjectPointer());
    ASSERT_NE(context, nullptr);
    ASSERT_NE(msg, nullptr);
    // The first call of a run stores the address, and the later ones must match it. Since the
    // instance is refilled, everything needed is copied into text before returning.
    if (firstMessage() == nullptr) firstMessage() = msg;
    EXPECT_EQ(firstMessage(), msg) << "one message instance, refilled";
    EXPECT_EQ(msg->getClass()->getName(), "BondOnSnapshot");
    // Looks attributes up by name through the class, so the checks do not depend on the order of
    // the message's fields.
    auto attr = [&](const char* name) { return msg->getAttributeValue(msg->getClass()->getAttributeIndex(name)); };
    const std::string symbol = attr("symbol")->getString();
    const long long time = attr("timestamp")->getLong();
    EXPECT_EQ(attr("symbolSource")->getString(), "");
    EXPECT_EQ(attr("bidParty")->size(), attr("bidClean")->size());
    EXPECT_EQ(context->getAttribute(0).getInteger(), time) << "the context's tradeTime is the book's";
    // -1 stands for a bond without a last price, as at() would throw for it.
    const double last = exchangeEngine()->lastPrices().count(symbol) ? exchangeEngine()->lastPrices().at(symbol) : -1;
    exchangeCalls().push_back("snap " + symbol + "@" + std::to_string(time - at(JAN02, 10, 0)) + " bid=" +
                              listText(doublesOf(attr("bidClean"))) + " ask=" + listText(doublesOf(attr("askClean"))) +
                              " trade=" + listText(doublesOf(attr("tradePrice"))) + " last=" +
                              std::to_string(last).substr(0, 6) + " " + indicatorText(values[2]));
}

// onTransaction: "trade symbol clean volume ind"
void exchangeTransactionEntry(char*, Heap*, char* args, int count) {
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    ASSERT_EQ(count, 3);
    auto* msg = dynamic_cast<Vortan::JITKalvInstance*>(values[1].getObjectPointer());
    ASSERT_NE(msg, nullptr);
    auto attr = [&](const char* name) { return msg->getAttributeValue(msg->getClass()->getAttributeIndex(name)); };
    // The indicator text comes last, so each trade shows whether it was given its own row and not
    // that of the trade before.
    exchangeCalls().push_back("trade " + attr("symbol")->getString() + " " +
                              std::to_string(attr("tradeClean")->getDouble()).substr(0, 6) + " " +
                              std::to_string(attr("tradeVolume")->getInt()) + " " + indicatorText(values[2]));
}

// Switches the initialize entry between its two runs, as a function pointer cannot be given a
// parameter.
bool& subscribeTransactions() {
    static bool subscribe = false;
    return subscribe;
}

void exchangeInitializeEntry(char*, Heap* heap, char*, int) {
    if (!subscribeTransactions()) return;
    // Subscriptions are made from inside initialize, before any data arrives. For trades the
    // metric is twice the clean price, for books the timestamp as a double.
    exchangeEngine()->subscribeIndicator(heap, "transaction", btres::metrics(heap, {{"t", "tradeClean * 2"}}), "");
    exchangeEngine()->subscribeIndicator(heap, "snapshot", btres::metrics(heap, {{"t", "double(timestamp)"}}), "");
}

TEST_F(EngineTest, BondJitExchangeBooksAndTradesReachTheCompiledCallbacks) {
    // Runs the same rows without and with indicators: apart from the indicator text at the end,
    // the calls, their order and their prices must be equal.
    for (bool indicators : {false, true}) {
        SCOPED_TRACE(indicators);
        BacktestConfig config = makeConfig(BOND, 2);
        config.bondMarket = BondMarket::EXCHANGE;
        config.matchingMode = 1;
        config.isJIT = true;
        config.createdByBacktester = true;
        TableSP reference = Util::createTable(
            {"symbol", "couponRate", "frequency", "valueDate", "maturityDate"},
            {krvtest::strings({"B1", "B2"}), krvtest::doubles({3.0, 2.0}), krvtest::ints({1, 1}),
             krvtest::ints({19000, 19000}, DT_DATE), krvtest::ints({21000, 21000}, DT_DATE)});
        BondBacktestEngine e(heap, indicators ? "bond_jit_x2" : "bond_jit_x1", config, reference);
        exchangeEngine() = &e;
        firstMessage() = nullptr;
        subscribeTransactions() = indicators;
        FunctionDefSP init(new JitFunction("initialize", 1, &exchangeInitializeEntry));
        FunctionDefSP one(new JitFunction("other", 1, &entry<2>));
        FunctionDefSP two(new JitFunction("other", 2, &entry<2>));
        FunctionDefSP onSnapshot(new JitFunction("onSnapshot", 3, &exchangeSnapshotEntry));
        FunctionDefSP onTransaction(new JitFunction("onTransaction", 3, &exchangeTransactionEntry));
        e.initializeEngine(heap, {init, one, FunctionDefSP(), onSnapshot, two, two, one, one, onTransaction},
                           DictionarySP());
        // Cleared after initializeEngine, so that the list holds only what the rows below set off.
        exchangeCalls().clear();
        const long long t = at(JAN02, 10, 0);
        const int none = NULL_INT;
        // Four times, of which three are delivered; the group at t + 3000 has no later row to
        // close it. B1's second bid of 100.3 comes after 100.1 to check the sorting, and B2 has
        // only an ask at first.
        e.appendQuotationMsg(heap, exchangeRows({{"B1", t, 0, 1, 100.1, 2, 100.5},
                                                 {"B1", t, 0, 3, 100.3, none, 0},
                                                 {"B2", t, 0, none, 0, 4, 99.5},
                                                 {"B1", t + 1000, 1, none, 0, none, 0, 100.2, 7},
                                                 {"B2", t + 1000, 1, none, 0, none, 0, 99.4, 3},
                                                 {"B2", t + 2000, 0, 5, 99.0, none, 0},
                                                 {"B1", t + 3000, 0, 6, 100.0, none, 0}}));
        // Twice the traded price: 100.2 gives 200.40 and 99.4 gives 198.80.
        const std::string ind = indicators ? "t=200.40" : "none";
        const std::string ind2 = indicators ? "t=198.80" : "none";
        // The book of the first time, sorted, with each bond's mid as its last
        // price; the trades price their own bonds; the trades ride with the
        // next group's books.
        // With indicators, each book gets its own snapshot indicator row (its
        // time) and each trade its own transaction row (twice its price).
        auto snap = [&](const char* when) { return indicators ? std::string("t=") + when : std::string("none"); };
        // B1's first mid is (100.3 + 100.5) / 2 = 100.4, while B2 with one side takes its ask of
        // 99.5. B2's book at 2000 shows only the new bid, without the earlier ask, and its last
        // price stays at the traded 99.4. B1 has no quote in that group, so its trade arrives with
        // an empty book under its own time, 1000, and after B2.
        EXPECT_EQ(exchangeCalls(),
                  (std::vector<std::string>{
                      "snap B1@0 bid=[100.30,100.10] ask=[100.50] trade=[] last=100.40 " + snap("0"),
                      "snap B2@0 bid=[] ask=[99.500] trade=[] last=99.500 " + snap("0"),
                      "trade B1 100.20 7 " + ind, "trade B2 99.400 3 " + ind2,
                      "snap B2@2000 bid=[99.000] ask=[] trade=[99.400] last=99.400 " + snap("2000"),
                      "snap B1@1000 bid=[] ask=[] trade=[100.20] last=100.20 " + snap("1000")}))
            << ::testing::PrintToString(exchangeCalls());
        // After the delivery the context's time is the one before it.
        EXPECT_NE(e.jit().context().contextInstance->getAttribute(e.jit().context().tradeTimeIndex).getInteger(), t + 2000);
        // The trade of B2 is the last trade row; the quotes after it do not touch this record.
        EXPECT_EQ(e.lastTransaction().symbol, "B2");
        e.Uninitialize(heap);
    }
}

}  // namespace
}  // namespace bttest
