// Test-only engine kinds: they record the operations reached and can hold a
// caller on a latch, and are registered through the engine-kind table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CryptoFacet.h"
#include "results/CreditPositionQueries.h"
#include "engine/MultiAssetFacet.h"
#include "core/BondPositionUpdates.h"
#include "core/JitCapabilities.h"
#include "core/ReferenceDataUpdates.h"
#include "orders/UserOrders.h"
#include "feed/QuotationTables.h"
#include "orders/OpenOrdersQuery.h"
#include "results/PositionQuery.h"
#include "results/ReturnSummaryQuery.h"
#include "results/RealTimeOutputs.h"
#include "results/TodayPnlQuery.h"
#include "engine/EngineBase.h"
#include "engine/EngineFactories.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "support/test_helpers.h"

namespace bttest {

using namespace krv;
using namespace krv::BacktestPlugin;

// A latch a test opens from another thread.
struct Latch {
    // Guards both flags below. The one condition variable serves waits in both directions, so a
    // wake-up may be meant for the other side and each wait must test its own flag.
    std::mutex m;
    std::condition_variable cv;
    // Neither flag is ever set back to false, so a latch serves one meeting: after release(), a
    // later wait() returns at once. Use a fresh latch for a second hold.
    bool open = false;
    bool reached = false;
    // Called by the thread that is to be held. It announces itself before sleeping, and the mutex
    // stays locked from that announcement until the wait gives it up, so a release() cannot slip
    // in between and be lost.
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        reached = true;
        cv.notify_all();
        // The predicate lets the thread through without sleeping if release() already ran, and
        // sends it back to sleep on the notification meant for waitReached().
        cv.wait(lock, [&] { return open; });
    }
    // Called by the controlling thread. It returns once some thread is inside wait(), also when
    // that thread arrived first, so what follows can count on the held thread being in place.
    void waitReached() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return reached; });
    }
    // Sets the flag under the mutex, then wakes every waiter. It may run before anyone waits,
    // because the flag and not the notification carries the state.
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// Stands in for the account kinds other than cryptocurrency and multi-asset, so it carries the
// facets of several of them at once. BacktestEngine must stay the first base: bases are
// constructed in declaration order, and the facets that take capabilityTable() are built after it.
class TestEngine : public BacktestEngine,
                   public CreditPositionQueries,
                   public JitPositionQuery,
                   public RealTimeOutputs,
                   public ReferenceDataUpdates,
                   public BondPositionUpdates,
                   public TodayPnlQuery,
                   public UserOrders,
                   public PositionQuery,
                   public QuotationTables,
                   public OpenOrdersQuery,
                   public ReturnSummaryQuery {
public:
    // In the last initializer the parameter hides the member of the same name, so the value is
    // moved from the argument into the member.
    TestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, ConstantSP reference)
        : BacktestEngine(heap, name, config), JitPositionQuery(capabilityTable()),
          RealTimeOutputs(capabilityTable()),
          ReferenceDataUpdates(capabilityTable()),
          BondPositionUpdates(capabilityTable()),
          TodayPnlQuery(capabilityTable()),
          UserOrders(capabilityTable()),
          PositionQuery(capabilityTable()),
          QuotationTables(capabilityTable()),
          OpenOrdersQuery(capabilityTable()),
          ReturnSummaryQuery(capabilityTable()),
          reference(std::move(reference)) {
        // Counted in the body, after the bases and members are built. If one of them throws,
        // neither this increment nor the destructor's decrement runs and the count stays balanced.
        ++alive();
    }
    ~TestEngine() override { --alive(); }

    // The call is logged before the optional throw, so a test can tell a failed clean-up from one
    // that was not attempted.
    ConstantSP Uninitialize(Heap*) override {
        calls.push_back("Uninitialize");
        if (failUninit) throw RuntimeException("uninit failed");
        return Util::createConstant(DT_VOID);
    }
    // Logs the call, marks the engine as running, then gives the test's hook control. Whatever the
    // hook does therefore happens as it would inside a strategy callback, which the nested-call
    // and stop tests depend on.
    void appendQuotationMsg(Heap* heap, const TableSP&) override {
        calls.push_back("appendQuotationMsg");
        // Clears the running flag on scope exit. A forced stop leaves the hook by exception, and
        // without this guard the engine would still count as running afterwards.
        struct Running {
            BacktestEngine& engine;
            explicit Running(BacktestEngine& e) : engine(e) { engine.setIsRunning(true); }
            ~Running() { engine.setIsRunning(false); }
        } running(*this);
        // The hook is optional, and calling an empty std::function would throw
        // std::bad_function_call, hence the test.
        if (onAppend) onAppend(heap);
    }

    // Keeps the callbacks before it may throw, so a test of a failing initialization can still
    // look at what was bound.
    void initializeEngine(Heap*, const std::vector<FunctionDefSP>& callbacks, const DictionarySP&) override {
        calls.push_back("initializeEngine");
        bound = callbacks;
        if (!initError.empty()) throw RuntimeException(initError);
    }

    // One counter for the whole program, since a static inside an inline member function is shared
    // by all files that include this header. TestCrypto and TestMulti count here too. It is atomic
    // because tests create and drop engines on several threads.
    static std::atomic<int>& alive() {
        static std::atomic<int> count{0};
        return count;
    }

    // Recording overrides: each returns "<operation>:<arguments>".
    ConstantSP record(const std::string& text) {
        // The same text goes into the log and back to the caller. A test can check what the
        // handler returned, or calls.back() where the operation itself returns nothing.
        calls.push_back(text);
        return new String(text);
    }
    // The order message is left out of the text. Label "l", type 5 and no strategy give
    // "submitUserOrder:l:5:".
    ConstantSP submitUserOrder(Heap*, const std::string& label, const ConstantSP&, int type,
                               const std::string& strategy) override {
        return record("submitUserOrder:" + label + ":" + std::to_string(type) + ":" + strategy);
    }
    // Writes the number of ids and not their values: symbol "A", two ids and label "l" give
    // "cancelOrder:A:2:l".
    ConstantSP cancelOrder(Heap*, const std::string& symbol, const std::vector<long>& ids,
                           const std::string& label) override {
        return record("cancelOrder:" + symbol + ":" + std::to_string(ids.size()) + ":" + label);
    }
    // With no filter at all the text is "getOpenOrders::0::0": empty symbol, zero ids, empty
    // label, and 0 for the queue flag.
    ConstantSP getOpenOrders(Heap*, const std::string& symbol, const std::vector<long>& ids, const std::string& label,
                             bool queue) override {
        return record("getOpenOrders:" + symbol + ":" + std::to_string(ids.size()) + ":" + label + ":" +
                      (queue ? "1" : "0"));
    }
    // Asks whether the engine is dropped at the moment the operation runs, so a test that races
    // queries against a drop can detect a call that got through too late.
    ConstantSP getPosition(Heap*, const std::string& symbol) override {
        if (isDropped()) ++reachedDropped();
        return record("getPosition:" + symbol);
    }
    // Handler calls that ran on an engine already dropped (must stay 0).
    static std::atomic<int>& reachedDropped() {
        static std::atomic<int> count{0};
        return count;
    }
    // Logged under its own name, so that a test can tell which of the two position queries was
    // reached.
    ConstantSP getPositionByJIT(Heap*, const std::string& symbol) override {
        return record("getPositionByJIT:" + symbol);
    }
    ConstantSP getEnableCash() override { return record("getEnableCash"); }
    ConstantSP getTodayPnl(const std::string& symbol, const std::string& account) override {
        return record("getTodayPnl:" + symbol + ":" + account);
    }
    ConstantSP getReturnSummary(Heap*) override { return record("getReturnSummary"); }
    ConstantSP computeRealTimeTotalPortfolios() override { return record("computeRealTimeTotalPortfolios"); }
    ConstantSP getDailyTotalPortfolios(Heap*, const std::string& account) override {
        return record("getDailyTotalPortfolios:" + account);
    }
    ConstantSP getContextDict() override { return record("getContextDict"); }
    // The operation returns nothing, so its text is found only in calls. %g drops trailing zeros:
    // quantity 100 with price and last 10.5 and no account gives "setPosition:A:100:10.5:10.5:".
    // Text beyond the buffer is cut off by snprintf.
    void setPosition(const std::string& symbol, long long qty, double price, double last,
                     const std::string& account) override {
        char text[128];
        std::snprintf(text, sizeof(text), "setPosition:%s:%lld:%g:%g:%s", symbol.c_str(), qty, price, last,
                      account.c_str());
        record(text);
    }
    // std::to_string writes six decimals, unlike the %g in setPosition, so a price of 0 shows as
    // "0.000000" in the expected strings.
    ConstantSP updatePosition(Heap*, const std::string& symbol, long long qty, double price) override {
        return record("updatePosition:" + symbol + ":" + std::to_string(qty) + ":" + std::to_string(price));
    }
    void setSecurityReferenceData(const TableSP&) override { record("setSecurityReferenceData"); }
    void subscribeIndicator(Heap*, const std::string& quote, const DictionarySP&, const std::string& account) override {
        record("subscribeIndicator:" + quote + ":" + account);
    }
    // The result is a fixed table with one INT column and no rows; tests look at the logged quote
    // name instead.
    TableSP genIndicatorColumns(Heap*, const std::string& quote) override {
        record("genIndicatorColumns:" + quote);
        return Util::createTable({"x"}, {DT_INT}, 0, 0);
    }
    // Keeps the tables as well as the log entry, so a test can compare pointers and see that the
    // very table it passed arrived under the right member.
    void setRealTimeOutputTable(Heap*, const RealTimeOutputTables& tables) override {
        record("setRealTimeOutputTable");
        outputs = tables;
    }
    // Besides logging, it really ends the engine without an error message. The handler tests then
    // read status END and see later input refused.
    void appendEndMarker(Heap*) override {
        record("appendEndMarker");
        setEnd(false, "");
    }
    // Tells a missing symbol list, which arrives as VOID, from a given one. The symbols themselves
    // are not written.
    ConstantSP getMarginSecuPosition(const ConstantSP& symbols) override {
        return record(std::string("getMarginSecuPosition:") + (symbols->getType() == DT_VOID ? "all" : "list"));
    }
    // This and the next override have no return statement: notImplemented must leave by exception.
    // They let a test check the refusal of a query that the engine kind has but does not
    // implement.
    ConstantSP getMarginBuyPosition(const ConstantSP&) override { notImplemented("getMarginBuyPosition"); }
    ConstantSP getSecuLendingSecuPosition(const ConstantSP&) override {
        notImplemented("getSecuLendingSecuPosition");
    }
    RealTimeOutputTables outputs;

    ConstantSP reference;
    // In call order, so calls.back() is the latest operation. The vector has no lock of its own;
    // read it when no other thread is working in the engine.
    std::vector<std::string> calls;
    bool failUninit = false;
    // Runs inside appendQuotationMsg on the calling thread. It is given that call's heap, so that
    // it can invoke handlers the way a callback would.
    std::function<void(Heap*)> onAppend;
    std::vector<FunctionDefSP> bound;
    // When not empty, initializeEngine throws with this text.
    std::string initError;
};

// One of the three accounts a TestCrypto holds. Its answers go back to the handler without being
// logged; the engine's own log shows the heap calls around them.
class TestCryptoAccount : public CryptoAccount {
public:
    void Uninit() override { ++uninits; }
    ConstantSP getAccountOpenOrders(const std::vector<long>&, const std::string& symbol, const std::string&) override {
        return new String("openOrders:" + symbol);
    }
    ConstantSP getCash() override { return new Double(cash); }
    // The value a cash query is expected to return while a test leaves it unchanged.
    double cash = 1;
    int uninits = 0;
};

// Used for the cryptocurrency kind. It logs operations that change something and the heap calls
// around them, while its account queries just return a text naming the operation and its
// arguments.
class TestCrypto : public Cryptocurrency {
public:
    TestCrypto(Heap* heap, const std::string& name, const BacktestConfig& config) : Cryptocurrency(heap, name, config) {
        ++TestEngine::alive();
    }
    ~TestCrypto() override { --TestEngine::alive(); }

    ConstantSP Uninitialize(Heap*) override { return Util::createConstant(DT_VOID); }
    // Logged together with popHeap so that tests can see the bracket a handler puts around an
    // operation. After a handler call popHeap comes last and the operation itself is found at
    // size() - 2.
    void pushHeap(Heap*) override { calls.push_back("pushHeap"); }
    void popHeap() override { calls.push_back("popHeap"); }
    void setCallbacks(const CallbackMap& map) override { callbacks = map; }
    void initializeUserPolicy(Heap*) override { calls.push_back("initializeUserPolicy"); }
    void appendQuotation(const TableSP&) override { calls.push_back("appendQuotation"); }
    ConstantSP submitOrder(const std::string& account, const std::string& label, const ConstantSP&) override {
        calls.push_back("submitOrder:" + account + ":" + label);
        return new Long(1);
    }
    // Writes each id followed by a comma, unlike TestEngine, which writes a count. Ids 3 and 5 for
    // "X" give "cancelOrder:spot:l:X:3,5,", and an empty list ends at the last colon.
    void cancelCryptoOrder(const std::string& account, const std::string& label, const std::vector<long>& ids,
                           const std::string& symbol) override {
        std::string text = "cancelOrder:" + account + ":" + label + ":" + symbol + ":";
        for (long id : ids) text += std::to_string(id) + ",";
        calls.push_back(text);
    }
    // An empty name means every account, a known one yields a single pointer, and anything else
    // throws. "futures" matches at i = 1 and gives &accounts[1]. The pointers lead into this
    // engine and end with it.
    std::vector<CryptoAccount*> getAccount(const std::string& name) override {
        if (name.empty()) return allAccounts();
        const char* names[] = {"spot", "futures", "option"};
        for (int i = 0; i < 3; ++i)
            if (name == names[i]) return {&accounts[i]};
        throw IllegalArgumentException("getAccount", "[PLUGIN::BACKTEST] unknown accountType: " + name);
    }
    void setSecurityInfo(const ConstantSP&) override { calls.push_back("setSecurityInfo"); }
    std::vector<CryptoAccount*> allAccounts() override { return {&accounts[0], &accounts[1], &accounts[2]}; }
    ConstantSP getAccountPosition(const std::string& account, const std::string& symbol) override {
        return new String("position:" + account + ":" + symbol);
    }
    ConstantSP getPositionHistory(const std::string& a) override { return new String("positionHistory:" + a); }
    ConstantSP getEquityHistory(const std::string& a) override { return new String("equityHistory:" + a); }
    ConstantSP getTradeHistory(const std::string& a) override { return new String("tradeHistory:" + a); }
    ConstantSP getSummary(const std::string& a) override { return new String("summary:" + a); }
    ConstantSP getEquity(const std::string& a) override { return new String("equity:" + a); }
    void setCryptoRealTimeOutputTable(Heap*, const RealTimeOutputTables&, const RealTimeOutputTables&,
                                      const RealTimeOutputTables&) override {
        calls.push_back("setRealTimeOutputTable");
    }
    void accountSubscribeIndicator(const std::string& quote, const DictionarySP&, const std::string& account) override {
        calls.push_back("subscribeIndicator:" + quote + ":" + account);
    }
    TableSP genCryptoIndicatorColumns(Heap*, const std::string& quote, const std::string& account) override {
        calls.push_back("genIndicatorColumns:" + quote + ":" + account);
        return Util::createTable({"x"}, {DT_INT}, 0, 0);
    }

    std::vector<std::string> calls;
    CallbackMap callbacks;
    // The order is fixed by the name list in getAccount: spot, futures, option.
    TestCryptoAccount accounts[3];
};

// Used for the multi-asset kind. Its operations take the account as an argument and put it in the
// logged text, so tests can check the account a handler passed on or filled in.
class TestMulti : public MultiBacktestEngine, public TodayPnlQuery {
public:
    TestMulti(Heap* heap, const std::string& name, const BacktestConfig& config, ConstantSP ref)
        : MultiBacktestEngine(heap, name, config), TodayPnlQuery(capabilityTable()), reference(std::move(ref)) {
        ++TestEngine::alive();
    }
    ~TestMulti() override { --TestEngine::alive(); }

    ConstantSP record(const std::string& text) {
        calls.push_back(text);
        return new String(text);
    }
    ConstantSP Uninitialize(Heap*) override { return Util::createConstant(DT_VOID); }
    void appendMultiQuotationMsg(Heap*, const DictionarySP&) override { record("appendMultiQuotationMsg"); }
    ConstantSP cancelAccountOrder(Heap*, const std::string& symbol, const std::vector<long>& ids,
                                  const std::string& label, const std::string& account) override {
        return record("cancelAccountOrder:" + symbol + ":" + std::to_string(ids.size()) + ":" + label + ":" + account);
    }
    // Ids and label are left out of the text: symbol "A", queue true and account "option" give
    // "getAccountOpenOrders:A:1:option".
    ConstantSP getAccountOpenOrders(Heap*, const std::string& symbol, const std::vector<long>&, const std::string&,
                                    bool queue, const std::string& account) override {
        return record("getAccountOpenOrders:" + symbol + ":" + (queue ? "1" : "0") + ":" + account);
    }
    ConstantSP getAccountPosition(Heap*, const std::string& symbol, const std::string& account) override {
        return record("getAccountPosition:" + symbol + ":" + account);
    }
    ConstantSP getAccountDailyPosition(const std::string& symbol, const std::string& account) override {
        return record("getAccountDailyPosition:" + symbol + ":" + account);
    }
    ConstantSP getTodayPnl(const std::string& symbol, const std::string& account) override {
        return record("getTodayPnl:" + symbol + ":" + account);
    }
    ConstantSP getAccountEnableCash(const std::string& account) override {
        return record("getAccountEnableCash:" + account);
    }
    ConstantSP getAccountLastestPrices(const std::string& symbol, const std::string& account) override {
        return record("getAccountLastestPrices:" + symbol + ":" + account);
    }
    ConstantSP getAccountTradeDetails(Heap*, const std::string& account) override {
        return record("getAccountTradeDetails:" + account);
    }
    ConstantSP getAccountReturnSummary(Heap*, const std::string& account) override {
        return record("getAccountReturnSummary:" + account);
    }
    ConstantSP computeAccountRealTimeTotalPortfolios(const std::string& account) override {
        return record("computeAccountRealTimeTotalPortfolios:" + account);
    }
    // Keeps the stock and futures sets for pointer comparison; the third set is not stored.
    void setMultiRealTimeOutputTable(Heap*, const RealTimeOutputTables& stock, const RealTimeOutputTables& futures,
                                     const RealTimeOutputTables&) override {
        record("setMultiRealTimeOutputTable");
        stockOutputs = stock;
        futuresOutputs = futures;
    }
    void setAccountSecurityReferenceData(const TableSP&, const std::string& account) override {
        record("setAccountSecurityReferenceData:" + account);
    }
    TableSP genAccountIndicatorColumns(const std::string& quote, const std::string& account) override {
        record("genAccountIndicatorColumns:" + quote + ":" + account);
        return Util::createTable({"x"}, {DT_INT}, 0, 0);
    }
    ConstantSP reference;
    std::vector<std::string> calls;
    RealTimeOutputTables stockOutputs, futuresOutputs;
};

// Installs the test kind for every account kind while alive; restores the
// table afterwards.
struct TestKinds {
    // List a kind once only. With a kind listed twice, the second saved factory would be the test
    // one, and restoring in this order would leave it installed.
    explicit TestKinds(std::vector<int> kinds = {0, 1, 2, 3, 4, 5, 6}) : kinds_(std::move(kinds)) {
        // A manager first built after the loop could put the real kinds over the test ones.
        BacktestManagerImpl::getInstance();  // the real kind list runs first
        for (int kind : kinds_)
            previous_.push_back(setBacktestEngineFactory(
                kind, [kind](Heap* heap, const std::string& name, const BacktestConfig& config, const ConstantSP& ref) {
                    // The kind is captured by value because the factory outlives the loop that
                    // made it. Every branch returns a BacktestEngineSP explicitly, since the
                    // lambda's return type is deduced and must be the same on each path.
                    if (kind == CRYPTOCURRENCY) {
                        auto* crypto = new TestCrypto(heap, name, config);
                        // The constructor of TestCrypto takes no reference data, so it is handed
                        // over here. This is why "setSecurityInfo" is the first entry in the log
                        // of a crypto engine.
                        crypto->setSecurityInfo(ref);
                        return BacktestEngineSP(crypto);
                    }
                    if (kind == MULTI_ASSET) return BacktestEngineSP(new TestMulti(heap, name, config, ref));
                    return BacktestEngineSP(new TestEngine(heap, name, config, ref));
                }));
    }
    ~TestKinds() {
        for (size_t i = 0; i < kinds_.size(); ++i) setBacktestEngineFactory(kinds_[i], previous_[i]);
    }
    std::vector<int> kinds_;
    // Parallel to kinds_: entry i is the factory that was in place for kinds_[i].
    std::vector<BacktestEngineFactory> previous_;
};

// Sets five keys and no more; the getConfig test counts on that number. Account kinds that need
// further settings add them to the returned dictionary.
inline DictionarySP configDict(const std::string& group, int dataType = 1) {
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    ConstantSP start = Util::createConstant(DT_DATE);
    ConstantSP end = Util::createConstant(DT_DATE);
    dict->set(new String("startDate"), start);
    dict->set(new String("endDate"), end);
    dict->set(new String("dataType"), new Int(dataType));
    dict->set(new String("strategyGroup"), new String(group));
    dict->set(new String("cash"), new Double(500));
    return dict;
}

// A function value with `params` parameters that returns its first argument.
inline ConstantSP callback(const std::string& name, int params) {
    return Util::createSystemFunction(
        name, [](Heap*, std::vector<ConstantSP>&) -> ConstantSP { return Util::createConstant(DT_VOID); }, params,
        params, false);
}

// One string column and no rows: enough for engines that must be given reference data but do not
// look into it.
inline ConstantSP referenceTable() {
    return Util::createTable({"symbol"}, {DT_STRING}, 0, 0);
}

// Drops every engine left registered (tests start from an empty manager).
inline void dropAll(Heap* heap) {
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    ConstantSP list = manager.getBacktestEngineList(heap);
    ConstantSP keys = static_cast<Dictionary*>(list.get())->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        // Engines are destroyed by name here, so no handle from the test that created them is
        // needed.
        std::vector<ConstantSP> args{ConstantSP(new String(keys->getString(i)))};
        // An engine that fails to go away, for instance because its clean-up throws, must not keep
        // the rest from being dropped.
        try {
            manager.destroyBacktestEngine(heap, args);
        } catch (...) {
        }
    }
}

}  // namespace bttest
