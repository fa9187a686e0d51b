// The arguments of the onOrder and onTrade strategy callbacks and the calls
// that deliver them.
//
// OnOrderData keeps one order dictionary whose scalars are rewritten in place
// for every order event; OnTradeData builds a new dictionary for every fill
// (or refills one JIT instance), so a strategy that keeps a fill's message
// keeps that fill. A callback may call back into its own engine and
// so start another onOrder or onTrade call inside this one: every nesting
// level takes its own [context, message] argument vector from a reused pool.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/EngineRecords.h"
#include "core/Fill.h"
#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krvplugin/FieldSchema.h"

namespace krv {
namespace BacktestPlugin {

// Argument vectors of nested callback calls: level k uses vectors[k].
class CallArgsPool {
public:
    class Level {
    public:
        explicit Level(CallArgsPool& pool);
        // The arguments are let go, so a message is held by no one but its
        // owner once its call returns.
        ~Level() {
            for (ConstantSP& arg : args_) arg = ConstantSP();
            --pool_.depth_;
        }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        std::vector<ConstantSP>& args() { return args_; }

    private:
        CallArgsPool& pool_;
        std::vector<ConstantSP>& args_;
    };

private:
    std::deque<std::vector<ConstantSP>> vectors_;  // growing keeps the outer levels in place
    size_t depth_ = 0;
};

// Whether a callback is missing or the JIT's empty function, remembered for
// the function last asked about (held, so that its address is not reused by
// another while remembered).
class EmptyFunctionCheck {
public:
    bool operator()(const FunctionDefSP& function);

private:
    FunctionDefSP checked_;
    bool asked_ = false;
    bool empty_ = true;
};

// Folds the report on one leg of a bilateral quote into its mother order.
void updateMotherOrderStatus(GeneralOrderInfo& mother, const GeneralOrderInfo& child);

class OnOrderData {
public:
    OnOrderData();
    explicit OnOrderData(const BacktestConfig& config);

    // In JIT mode, compiles the callback, checking its context reads and
    // writes against the context class when one is given.
    void initOnOrderFunc(const FunctionDefSP& function, bool isJIT, const KalvClassSP& contextClass = KalvClassSP());
    void fillOnOrder(const GeneralOrderInfo& order);
    ConstantSP getOnOrderArgs(const GeneralOrderInfo& order);
    void fillBilateralOnOrder(const GeneralOrderInfo& mother);
    ConstantSP getOnOrderBilateralArgs(const GeneralOrderInfo& child, OrderTable& orderTable);
    void callOnOrder(Heap* heap, const GeneralOrderInfo& order, const ConstantSP& context, OrderTable& orderTable);
    void fillOnOrderJIT(const GeneralOrderInfo& order, Vortan::JITKalvInstance& instance);
    void callOnOrderJIT(Heap* heap, const GeneralOrderInfo& order, const Vortan::VortanValue& contextValue);

    // Orders quote both sides (bond messages).
    bool twoSided = false;
    bool createdByBacktester = false;
    bool isMultiAssetAccount = false;
    bool outputSeqNum = false;
    bool outputTradeSeqNum = false;
    // Messages carry the order's symbolSource (futures).
    bool symbolSource = false;
    CallArgsPool callArgs;
    std::vector<std::string> keys;
    std::vector<DATA_TYPE> keyTypes;
    ConstantSP argVector;
    DictionarySP orderDict;
    std::vector<ConstantSP> values;
    FunctionDefSP onOrderFunc;
    EmptyFunctionCheck onOrderEmpty;
    ConstantSP bilateralArgVector;
    DictionarySP bilateralDict;
    KalvClassSP jitClass;
    Vortan::JITKalvInstanceSP jitInstance;
    JitCallback jitEntry;
};

// One fill as handed to a JIT onTrade.
struct GeneralOnTradeInfo {
    int direction = 0;
    long long orderId = 0;
    long long tradeQty = 0;
    long long totalVolume = 0;
    long long tradeTime = 0;
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    double tradePrice = 0;
    double tradeValue = 0;
    double totalFee = 0;
    double totalValue = 0;
    double orderPrice = 0;
    std::string symbol;
    std::string label;
};

using JITTrade = std::pair<GeneralOnTradeInfo, std::string>;

class OnTradeData {
public:
    OnTradeData();
    explicit OnTradeData(const BacktestConfig& config);

    void initOnTradeFunc(const FunctionDefSP& function, bool isJIT, const KalvClassSP& contextClass = KalvClassSP());
    // Whether the message of a fill of `order` is read: by onTrade, or (a
    // bilateral child's) by its mother order's report. A message nobody reads
    // is not made: making and freeing it was about half of the instructions of
    // a fill's handling in matching mode 1 (callgrind,
    // bench/backtest/bench_backtest_core.cpp).
    bool readsMessage(const GeneralOrderInfo& order);
    // The onTrade dictionary of one fill; `direction` is read by the bond form only.
    DictionarySP setTradeDict(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double tradePrice,
                              long long tradeQty, double totalFee, long long seqNum, long long tradeSeqNum,
                              OrderTable& orderTable, int direction);
    void getOnTradeInfo(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double tradePrice,
                        long long tradeQty, double totalFee);
    void fillOnTradeMsgInstance(const JITTrade& trade, Vortan::JITKalvInstance& instance, long long seqNum,
                                long long tradeSeqNum);
    void callOnTradeJIT(Heap* heap, const Vortan::VortanValue& contextValue, const std::string& account,
                        long long seqNum, long long tradeSeqNum);
    void callOnTradeJIT(Heap* heap, const std::vector<JITTrade>& trades, const Vortan::VortanValue& contextValue);
    void callOnTrade(Heap* heap, const ConstantSP& context, const ConstantSP& message);
    void callOnTrade(Heap* heap, const VectorSP& messages, const ConstantSP& context);
    // onTrade with the message of one fill of a stock-like order (the keys of
    // setTradeDict), a new one for each fill.
    void callOnOneTrade(Heap* heap, const ConstantSP& context, const GeneralOrderInfo& order, double orderPrice,
                        long long tradeTime, double tradePrice, long long tradeQty, double totalFee, long long seqNum,
                        long long tradeSeqNum);

    bool twoSided = false;
    bool createdByBacktester = false;
    bool isMultiAssetAccount = false;
    bool outputSeqNum = false;
    bool outputTradeSeqNum = false;
    FunctionDefSP onTradeFunc;
    EmptyFunctionCheck onTradeEmpty;
    KalvClassSP jitClass;
    Vortan::JITKalvInstanceSP jitInstance;
    JitCallback jitEntry;
    GeneralOnTradeInfo tradeInfo;
    CallArgsPool callArgs;

private:
    // The message of a fill that is not a bilateral child's.
    DictionarySP tradeMessage(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double tradePrice,
                              long long tradeQty, double totalFee, long long seqNum, long long tradeSeqNum,
                              int direction);
    // setTradeDict's keys for this account kind and these flags, in order.
    std::vector<std::pair<const char*, DATA_TYPE>> tradeKeyList() const;
    // A new message of setTradeDict's form: a copy of the prototype, its
    // keys in key order, each slot holding the null of its value type until
    // given its value.
    DictionarySP newTradeMessage();

    JITTrade single_;  // tradeInfo paired with its account for a one-fill JIT call
    std::vector<ConstantSP> tradeKeys_;
    DictionarySP tradePrototype_;  // setTradeDict's keys, copied for each message
};

// The onTrade hand-over of one batch of fills: the messages (a new list per
// batch, so that one a strategy keeps stays as it was) or the JIT trades, and
// the orders the batch finished, which leave the open orders once the batch
// is done.
class FillBatch {
public:
    // `fills`: how many fills the batch has.
    explicit FillBatch(size_t fills);
    FillBatch(const FillBatch&) = delete;
    FillBatch& operator=(const FillBatch&) = delete;

    void onTradeResultJIT(const GeneralOrderInfo& order, const Fill& fill, double totalFee);
    // One fill of `order` in JIT mode, for every account kind: the fill as
    // onTradeResultJIT reads it, with the sequence numbers of its trade row,
    // queued with the order's account for the batch's onTrade calls.
    void addJITTrade(const GeneralOrderInfo& order, const Fill& fill, double totalFee, long long seqNum,
                     long long tradeSeqNum);

    VectorSP tradeMsgs;
    GeneralOnTradeInfo jitTradeInfo;
    std::vector<JITTrade> jitTrades;
    // Storage lent by the batch's owner (empty when it lends none).
    std::vector<long long> finishedOrderIds;
};

}  // namespace BacktestPlugin
}  // namespace krv
