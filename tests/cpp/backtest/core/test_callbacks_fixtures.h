// Recording strategy callbacks and a small engine for the callback tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/JitCapabilities.h"
#include "engine/CryptoFacet.h"
#include "engine/EngineBase.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "test_fixed_fee_account.h"

namespace cbtest {

using namespace krv;
using namespace krv::BacktestPlugin;

// The value is given as the type's underlying integer: 34200 for a DT_SECOND is 09:30:00, and
// 20000 for a DT_DATE is a day number.
inline ConstantSP scalar(DATA_TYPE type, long long value) {
    ConstantSP s = Util::createConstant(type);
    s->setLong(value);
    return s;
}

// The comma depends on the text so far, not on the index, so empty parts at the front leave no
// comma: {"", "A"} gives "A".
inline std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : ",") + p;
    return s;
}

// A short text for a callback argument: "ctx" (a context), "void", "null",
// "row:<symbol>" (a row or message dictionary), "dict[k1,k2]" (symbol ->
// row, keys sorted), "table[s1,s2]" (first column), "[...]" (a tuple).
inline std::string describe(const ConstantSP& value) {
    // The order of the checks matters. A null pointer must be caught before it is used, and a
    // dictionary with a symbol counts as a row before it is tested for being a context.
    if (value.isNull()) return "null";
    if (value->isTable())
        return "table[" + joined(krvtest::texts(static_cast<Table*>(value.get())->getColumn(0))) + "]";
    if (value->isDictionary()) {
        ConstantSP symbol = value->getMember(new String("symbol"));
        // A missing key may show up as a null pointer or as a null value, so both are ruled out
        // before the text is read.
        if (!symbol.isNull() && symbol->isScalar() && !symbol->isNull()) return "row:" + symbol->getString();
        ConstantSP date = value->getMember(new String("tradeDate"));
        if (!date.isNull() && date->getType() == DT_DATE) return "ctx";
        std::vector<std::string> keys = krvtest::texts(value->keys());
        // Sorting keeps the expected text independent of the order in which the dictionary returns
        // its keys.
        std::sort(keys.begin(), keys.end());
        return "dict[" + joined(keys) + "]";
    }
    // Tuples are described element by element through recursion; vectors of other types fall
    // through to their own string form.
    if (value->getForm() == DF_VECTOR && value->getType() == DT_ANY) {
        std::vector<std::string> parts;
        for (INDEX i = 0; i < value->size(); ++i) parts.push_back(describe(value->get(i)));
        return "[" + joined(parts) + "]";
    }
    if (value->getType() == DT_VOID) return "void";
    return value->getString();
}

struct CallLog {
    std::vector<std::string> calls;
};

// A strategy function that logs "name(arg,arg,...)" and then runs `body`.
class RecordingFunction : public FunctionDef {
public:
    // The log is held by reference and must outlive the function. The one params value is passed
    // for both count arguments of FunctionDef.
    RecordingFunction(const std::string& name, int params, CallLog& log,
                      std::function<void(std::vector<ConstantSP>&)> body = {})
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false),
          log_(log),
          body_(std::move(body)) {}

    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        std::string text = getName() + "(";
        for (size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + describe(args[i]);
        // The call is logged before the body runs, so a body that throws still leaves its entry.
        log_.calls.push_back(text + ")");
        if (body_) body_(args);
        return Util::createConstant(DT_VOID);
    }
    using FunctionDef::call;

private:
    CallLog& log_;
    std::function<void(std::vector<ConstantSP>&)> body_;
};

inline FunctionDefSP recording(const std::string& name, int params, CallLog& log,
                               std::function<void(std::vector<ConstantSP>&)> body = {}) {
    return new RecordingFunction(name, params, log, std::move(body));
}

// A table of `symbols` with a DOUBLE column `value`.
inline TableSP symbolTable(const std::vector<std::string>& symbols) {
    // The values are all 1.0, because the tests tell rows apart by symbol. No symbols gives a
    // table with both columns and zero rows.
    std::vector<double> values(symbols.size(), 1.0);
    return Util::createTable({"symbol", "value"}, {krvtest::strings(symbols), krvtest::doubles(values)});
}

// The symbol key is what makes describe() print a message as "row:<symbol>".
inline DictionarySP message(const std::string& symbol) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("symbol"), new String(symbol));
    return d;
}

// The DATE typed tradeDate is what describe() recognises as "ctx".
inline DictionarySP strategyContext() {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("tradeDate"), scalar(DT_DATE, 0));
    d->set(new String("tradeTime"), scalar(DT_TIMESTAMP, 0));
    d->set(new String("barTime"), scalar(DT_TIMESTAMP, 0));
    return d;
}

// Fills a message store with one message per symbol (count = their number).
inline void fillMessages(MsgDict& store, const std::vector<std::string>& symbols) {
    // The two vectors run in parallel, so they are cleared and filled together.
    store.msgDicts.clear();
    store.msgSymbols.clear();
    for (const std::string& s : symbols) {
        store.msgDicts.push_back(message(s));
        store.msgSymbols.push_back(s);
    }
    // Capacity equals count, which leaves the store exactly full.
    store.capacity = static_cast<int>(symbols.size());
    store.count = store.capacity;
}

// An engine whose JIT quotation hooks and fee are recorded or fixed.
class CallbackEngine : public BacktestEngine, public JitSnapshotCalls, public JitBarInSnapshotCalls {
public:
    CallbackEngine(Heap* heap, const BacktestConfig& config)
        : BacktestEngine(heap, "callbacks", config),
          JitSnapshotCalls(capabilityTable()),
          JitBarInSnapshotCalls(capabilityTable()),
          account_(capabilityTable(), 1.5) {
        // Replaces the engine's context, so callbacks that receive it are logged with "ctx".
        callbacks().contextDict() = strategyContext();
    }
    void callOnSnapshotJIT(Heap*, const TableSP& indicator) override {
        jitCalls.push_back("onSnapshotJIT(" + describe(indicator) + ")");
    }
    void callOnBarInSnapshotModeJIT(Heap*, const TableSP& bars, const TableSP& indicator) override {
        jitCalls.push_back("onBarJIT(" + describe(bars) + "," + describe(indicator) + ")");
    }
    std::vector<std::string> jitCalls;

private:
    // Charges a fixed fee of 1.5, the totalFee expected in the trade tests.
    bttest::FixedFeeAccount account_;
};

// Runs `probe`; true when it failed because a routine of another part of the
// engine core is still a placeholder in this build.
template <class F>
bool notBuilt(F&& probe) {
    try {
        probe();
    } catch (const std::exception& e) {
        // A failure with another message returns false, so the test goes on and meets the real
        // error itself.
        return std::string(e.what()) == "not built";
    }
    return false;
}

class SessionTest : public ::testing::Test {
protected:
    // Runs before each test, so tests do not share a session. The heap pointer comes from the
    // session, which the fixture keeps for as long as the test runs.
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
    }
    SmartPointer<Session> session;
    Heap* heap = nullptr;
};

}  // namespace cbtest
