// Test-only engine kinds: they record the operations reached and can hold a
// caller on a latch, and are registered through the engine-kind table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestEngineFacets.h"
#include "BacktestEngineKinds.h"
#include "BacktestManagerImpl.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/test_helpers.h"

namespace bttest {

using namespace krv;
using namespace krv::BacktestPlugin;

// A latch a test opens from another thread.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void waitReached() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

class TestEngine : public BacktestEngine {
public:
    TestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, ConstantSP reference)
        : BacktestEngine(heap, name, config), reference(std::move(reference)) {
        ++alive();
    }
    ~TestEngine() override { --alive(); }

    ConstantSP Uninitialize(Heap*) override {
        calls.push_back("Uninitialize");
        if (failUninit) throw RuntimeException("uninit failed");
        return Util::createConstant(DT_VOID);
    }
    void appendQuotationMsg(Heap* heap, const TableSP&) override {
        calls.push_back("appendQuotationMsg");
        setIsRunning(true);
        if (onAppend) onAppend(heap);
        setIsRunning(false);
    }

    void initializeEngine(Heap*, const std::vector<FunctionDefSP>& callbacks, const DictionarySP&) override {
        calls.push_back("initializeEngine");
        bound = callbacks;
        if (!initError.empty()) throw RuntimeException(initError);
    }

    static std::atomic<int>& alive() {
        static std::atomic<int> count{0};
        return count;
    }

    ConstantSP reference;
    std::vector<std::string> calls;
    bool failUninit = false;
    std::function<void(Heap*)> onAppend;
    std::vector<FunctionDefSP> bound;
    std::string initError;
};

class TestCryptoAccount : public CryptoAccount {
public:
    void Uninit() override { ++uninits; }
    ConstantSP getAccountOpenOrders(const ConstantSP&, const std::string& symbol, const std::string&) override {
        return new String("openOrders:" + symbol);
    }
    ConstantSP getCash() override { return new Double(1); }
    int uninits = 0;
};

class TestCrypto : public Cryptocurrency {
public:
    TestCrypto(Heap* heap, const std::string& name, const BacktestConfig& config) : Cryptocurrency(heap, name, config) {
        ++TestEngine::alive();
    }
    ~TestCrypto() override { --TestEngine::alive(); }

    ConstantSP Uninitialize(Heap*) override { return Util::createConstant(DT_VOID); }
    void pushHeap(Heap*) override { calls.push_back("pushHeap"); }
    void popHeap() override { calls.push_back("popHeap"); }
    void setCallbacks(const CallbackMap& map) override { callbacks = map; }
    void initializeUserPolicy(Heap*) override { calls.push_back("initializeUserPolicy"); }
    void appendQuotation(const TableSP&) override { calls.push_back("appendQuotation"); }
    ConstantSP submitOrder(const std::string& account, const std::string& label, const ConstantSP&) override {
        calls.push_back("submitOrder:" + account + ":" + label);
        return new Long(1);
    }
    ConstantSP cancelCryptoOrder(const std::string& account, const std::string& label, const ConstantSP&,
                                 const std::string& symbol) override {
        calls.push_back("cancelOrder:" + account + ":" + label + ":" + symbol);
        return Util::createConstant(DT_VOID);
    }
    std::vector<CryptoAccount*> getAccount(const std::string&) override { return allAccounts(); }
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
    TestCryptoAccount accounts[3];
};

// Installs the test kind for every account kind while alive; restores the
// table afterwards.
struct TestKinds {
    explicit TestKinds(std::vector<int> kinds = {0, 1, 2, 3, 4, 5, 6}) : kinds_(std::move(kinds)) {
        BacktestManagerImpl::getInstance();  // the real kind list runs first
        for (int kind : kinds_)
            previous_.push_back(setBacktestEngineFactory(
                kind, [kind](Heap* heap, const std::string& name, const BacktestConfig& config, const ConstantSP& ref) {
                    if (kind == CRYPTOCURRENCY) return BacktestEngineSP(new TestCrypto(heap, name, config));
                    return BacktestEngineSP(new TestEngine(heap, name, config, ref));
                }));
    }
    ~TestKinds() {
        for (size_t i = 0; i < kinds_.size(); ++i) setBacktestEngineFactory(kinds_[i], previous_[i]);
    }
    std::vector<int> kinds_;
    std::vector<BacktestEngineFactory> previous_;
};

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

inline ConstantSP referenceTable() {
    return Util::createTable({"symbol"}, {DT_STRING}, 0, 0);
}

// Drops every engine left registered (tests start from an empty manager).
inline void dropAll(Heap* heap) {
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    ConstantSP list = manager.getBacktestEngineList(heap);
    ConstantSP keys = static_cast<Dictionary*>(list.get())->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        std::vector<ConstantSP> args{ConstantSP(new String(keys->getString(i)))};
        try {
            manager.destroyBacktestEngine(heap, args);
        } catch (...) {
        }
    }
}

}  // namespace bttest
