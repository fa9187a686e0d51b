/*
 * Carries each engine-to-strategy call in one of two forms, one class per form. Neither class
 * keeps anything about an engine: the methods take the engine as an argument and reach its
 * context, functions, order records and trade records through it. The script class passes the
 * context dictionary to function objects, while the compiled class passes the context instance to
 * native entries held in the engine's JIT context. The function at the end hands out the one
 * shared object of either class, so a caller picks the form once and then calls through the base
 * class.
 */
#include "engine/CallbackMode.h"

#include "engine/EngineBase.h"
#include "jit/DataSourceJIT.h"
#include "jit/JitBridge.h"
#include "krv/jit/jit_instance.h"
#include "krv/temporal.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// A finalize the JIT script left empty.
bool isPlaceholder(const FunctionDefSP& function) {
    // A null function also gives false, because dynamic_cast of a null pointer yields null.
    // Callers that must skip both cases therefore test isNull separately.
    return dynamic_cast<JITEmptyFunctionDef*>(function.get()) != nullptr;
}

// Interpreted script and Python callbacks.
class ScriptCallbacks final : public CallbackMode {
public:
    ScriptCallbacks() : CallbackMode(false) {}
    void setTradeDate(BacktestEngine&, int date, const ConstantSP& contextValue) const override {
        // Overwrites the scalar the caller already holds, so no key is looked up. The strategy
        // sees the new date only if that scalar is the context dictionary's own entry.
        contextValue->setInt(date);
    }
    void setBarTime(BacktestEngine&, long long time, const ConstantSP& contextValue) const override {
        contextValue->setLong(time);
    }
    void setTradeTime(BacktestEngine&, long long time, const ConstantSP& contextValue) const override {
        contextValue->setLong(time);
    }

    ConstantSP context(BacktestEngine& engine) const override { return engine.callbacks().contextDict(); }

    void installOrderCallbacks(BacktestEngine& engine, const FunctionDefSP& onOrder,
                               const FunctionDefSP& onTrade) const override {
        engine.ledger().onOrderData().initOnOrderFunc(onOrder, false);
        engine.ledger().onTradeData().initOnTradeFunc(onTrade, false);
    }

    void initializeStrategy(BacktestEngine& engine, Heap* heap, const std::vector<FunctionDefSP>&) const override {
        // The `callbacks` list is ignored in this mode. The function comes from the engine's
        // stored set, which must be filled before this call or initialize is silently skipped.
        const FunctionDefSP& function = engine.callbacks().functions().initialize;
        if (function.isNull() || isPlaceholder(function)) return;
        std::vector<ConstantSP> args{engine.callbacks().contextDict()};
        function->call(heap, args);
    }

    void callBeforeTrading(BacktestEngine& engine, Heap* heap) const override {
        const FunctionDefSP& function = engine.callbacks().functions().beforeTrading;
        if (function.isNull()) return;
        std::vector<ConstantSP> args{engine.callbacks().contextDict()};
        function->call(heap, args);
    }
    bool hasAfterTrading(BacktestEngine& engine) const override {
        const FunctionDefSP& function = engine.callbacks().functions().afterTrading;
        return !function.isNull() && !isPlaceholder(function);
    }
    void callAfterTrading(BacktestEngine& engine, Heap* heap, std::vector<ConstantSP>& args) const override {
        // Repeats the test, so a caller may come here without asking hasAfterTrading first.
        if (!hasAfterTrading(engine)) return;
        // Drops whatever the caller's vector held and leaves the context as its single element.
        // callFinalize does not do this: it passes the vector on as received, so its caller must
        // have filled it.
        args.assign(1, engine.callbacks().contextDict());
        engine.callbacks().functions().afterTrading->call(heap, args);
    }
    void callFinalize(BacktestEngine& engine, Heap* heap, std::vector<ConstantSP>& args) const override {
        const FunctionDefSP& function = engine.callbacks().functions().finalize;
        if (function.isNull() || isPlaceholder(function)) return;
        function->call(heap, args);
    }

    void callOnOrder(BacktestEngine& engine, Heap* heap, const GeneralOrderInfo& order) const override {
        engine.ledger().onOrderData().callOnOrder(heap, order, engine.callbacks().contextDict(),
                                                  engine.orders().openOrders());
    }
    void callOnTrade(BacktestEngine& engine, Heap* heap, const FillBatch& trades) const override {
        engine.ledger().onTradeData().callOnTrade(heap, trades.tradeMsgs, engine.callbacks().contextDict());
    }
    void callOnWholeFill(BacktestEngine& engine, Heap* heap, const GeneralOrderInfo& order, double orderPrice,
                         double tradePrice, double fee, long long seqNum, long long tradeSeqNum) const override {
        // The order's own time and quantity are passed as those of the fill, since the order was
        // filled whole in one step.
        OnTradeData& onTrade = engine.ledger().onTradeData();
        // The dictionary for a bilateral order is built here because it also needs the open
        // orders. The return below keeps the same fill from reaching onTrade a second time through
        // callOnOneTrade.
        if (order.motherAlgoType == AlgoType::BILATERAL) {
            // A bilateral child reports its mother order.
            DictionarySP trade = onTrade.setTradeDict(order, orderPrice, order.time, tradePrice, order.qty, fee, seqNum,
                                                      tradeSeqNum, engine.orders().openOrders(), -1);
            onTrade.callOnTrade(heap, engine.callbacks().contextDict(), trade);
            return;
        }
        onTrade.callOnOneTrade(heap, engine.callbacks().contextDict(), order, orderPrice, order.time, tradePrice,
                               order.qty, fee, seqNum, tradeSeqNum);
    }

    // Has to agree with callOnTrade, which reads `tradeMsgs` in this class and `jitTrades` in the
    // compiled one. Changing the route alone would leave the callback reading a list that the
    // fills were not put in.
    FillBooking::TradeRoute batchedTradeRoute() const override { return FillBooking::TradeRoute::BATCH; }

    // The chosen half runs before this returns. ModeHalf holds only a pointer to the caller's
    // callable, so keeping it for a later call would leave that pointer dangling.
    void strategyCall(ModeHalf<void> interpreted, ModeHalf<void>) const override { interpreted(); }
    ConstantSP answerQuery(ModeHalf<ConstantSP> interpreted, ModeHalf<ConstantSP>) const override {
        return interpreted();
    }
    // prepareJit passes an empty callable as the interpreted half, so in this mode it does
    // nothing.
    void prepare(ModeHalf<void> interpreted, ModeHalf<void>) const override { interpreted(); }
    std::vector<JITPoolClass> messagePools(int, int, BondMarket, bool) const override { return {}; }
};

// JIT-compiled callbacks.
class JitCallbacks final : public CallbackMode {
public:
    // With true, messageForm answers JIT_RECORDS whatever msgAsTable says; the setting only
    // matters to the script class.
    JitCallbacks() : CallbackMode(true) {}
    void setTradeDate(BacktestEngine& engine, int date, const ConstantSP&) const override {
        // The caller's context value is ignored here. The attribute is found by its index in the
        // context, and the new Date is only a temporary carrier for the conversion in
        // setAttribute.
        setAttribute(engine.jit().context(), engine.jit().context().tradeDateIndex, new Date(date));
    }
    void setBarTime(BacktestEngine& engine, long long time, const ConstantSP&) const override {
        setAttribute(engine.jit().context(), engine.jit().context().barTimeIndex, new Timestamp(time));
    }
    void setTradeTime(BacktestEngine& engine, long long time, const ConstantSP&) const override {
        setAttribute(engine.jit().context(), engine.jit().context().tradeTimeIndex, new Timestamp(time));
    }

    ConstantSP context(BacktestEngine& engine) const override {
        // Until the engine has made the context instance this is a null pointer, so a caller that
        // may ask early has to test the result.
        return ConstantSP(engine.jit().context().contextInstance.get());
    }

    void installOrderCallbacks(BacktestEngine& engine, const FunctionDefSP& onOrder,
                               const FunctionDefSP& onTrade) const override {
        // The context class, where the engine made its instance already.
        const Vortan::JITKalvInstanceSP& instance = engine.jit().context().contextInstance;
        // Without an instance a null class is passed on instead of dereferencing a null pointer.
        // The callbacks are then installed without knowing the context class, so it matters
        // whether the instance is made before or after this call.
        const KalvClassSP contextClass = instance ? instance->getClass() : KalvClassSP();
        engine.ledger().onOrderData().initOnOrderFunc(onOrder, true, contextClass);
        engine.ledger().onTradeData().initOnTradeFunc(onTrade, true, contextClass);
    }

    void initializeStrategy(BacktestEngine& engine, Heap* heap,
                            const std::vector<FunctionDefSP>& callbacks) const override {
        // Takes the whole callback list, not just initialize, together with the same JIT context
        // from which callEntry's callers later read their entries.
        compileJITCallbacks(engine.jit().context(), callbacks, heap, engine.jit().contextArg());
    }

    void callBeforeTrading(BacktestEngine& engine, Heap* heap) const override {
        callEntry(engine.jit().context().beforeTrading, engine, heap);
    }
    bool hasAfterTrading(BacktestEngine& engine) const override {
        const JitCallback& entry = engine.jit().context().afterTrading;
        return entry != nullptr && entry != &JITEmptyFunctionDef::emptyJITFunc;
    }
    void callAfterTrading(BacktestEngine& engine, Heap* heap, std::vector<ConstantSP>&) const override {
        // The caller's argument vector is left untouched, here and in callFinalize, because a
        // compiled entry receives the context alone.
        callEntry(engine.jit().context().afterTrading, engine, heap);
    }
    void callFinalize(BacktestEngine& engine, Heap* heap, std::vector<ConstantSP>&) const override {
        callEntry(engine.jit().context().finalize, engine, heap);
    }

    void callOnOrder(BacktestEngine& engine, Heap* heap, const GeneralOrderInfo& order) const override {
        engine.ledger().onOrderData().callOnOrderJIT(heap, order, engine.jit().contextArg());
    }
    void callOnTrade(BacktestEngine& engine, Heap* heap, const FillBatch& trades) const override {
        engine.ledger().onTradeData().callOnTradeJIT(heap, trades.jitTrades, engine.jit().contextArg());
    }
    void callOnWholeFill(BacktestEngine& engine, Heap* heap, const GeneralOrderInfo& order, double orderPrice,
                         double tradePrice, double fee, long long seqNum, long long tradeSeqNum) const override {
        OnTradeData& onTrade = engine.ledger().onTradeData();
        // The order of these two calls matters: this one hands over the prices, quantity and fee,
        // and callOnTradeJIT below receives only the account and the sequence numbers.
        onTrade.getOnTradeInfo(order, orderPrice, order.time, tradePrice, order.qty, fee);
        onTrade.callOnTradeJIT(heap, engine.jit().contextArg(), order.account, seqNum, tradeSeqNum);
    }

    FillBooking::TradeRoute batchedTradeRoute() const override { return FillBooking::TradeRoute::JIT; }

    void strategyCall(ModeHalf<void>, ModeHalf<void> jit) const override { jit(); }
    ConstantSP answerQuery(ModeHalf<ConstantSP>, ModeHalf<ConstantSP> jit) const override { return jit(); }
    void prepare(ModeHalf<void>, ModeHalf<void> jit) const override { jit(); }
    std::vector<JITPoolClass> messagePools(int accountKind, int dataType, BondMarket bondType,
                                           bool hasFrequency) const override {
        return jitMessagePools(accountKind, dataType, bondType, hasFrequency);
    }

private:
    // Writes `value` into attribute `index` of the context instance, once
    // there is one.
    static void setAttribute(CommonContextInfo& context, int index, const ConstantSP& value) {
        // A date or time set before the instance exists is dropped, not kept for later, so it has
        // to be set again once there is one.
        if (context.contextInstance.isNull()) return;
        Vortan::VortanValue jitValue;
        constantToJITValue(value, jitValue, false);
        context.contextInstance->setAttribute(index, jitValue);
    }
    // Calls a compiled callback with the context as its one argument; an
    // absent callback is not called.
    static void callEntry(const JitCallback& entry, BacktestEngine& engine, Heap* heap) {
        if (entry == nullptr) return;
        // The entry works on raw addresses: one slot for its result and an array of arguments with
        // a count. A single local value serves as an array of length 1. Both locals live only for
        // this call, and the result is discarded.
        Vortan::VortanValue result;
        Vortan::VortanValue argument(engine.jit().contextArg());
        entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&argument), 1);
    }
};

}  // namespace

const CallbackMode& callbackMode(bool jit) {
    // Each object is built on the first call and lasts until the program exits, so engines can
    // keep a plain pointer to it. Because engines share these two objects, a field added to either
    // class would be shared between them too.
    static const ScriptCallbacks script;
    static const JitCallbacks compiled;
    if (jit) return compiled;
    return script;
}

}  // namespace BacktestPlugin
}  // namespace krv
