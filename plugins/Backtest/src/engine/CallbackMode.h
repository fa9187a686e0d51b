// How an engine calls its strategy: the interpreted script or Python
// callbacks, called with the context dictionary and message dictionaries or
// tables, or the JIT-compiled callbacks, called natively with the context
// instance and typed message records. One of the two is chosen when the
// engine is created (or initialised), from the configuration's JIT flag, and
// every call below goes through it instead of testing the flag: the
// callbacks themselves, the form quotation messages are built in, the
// strategy calls, query answers and set-ups a kind makes in two forms of its
// own, and the JIT message pools.
#pragma once

#include <type_traits>
#include <vector>

#include "core/Config.h"
#include "core/EngineRecords.h"
#include "core/OrderCodes.h"
#include "krv/types.h"
#include "orders/FillBooking.h"

namespace krv {
namespace BacktestPlugin {

class BacktestEngine;
class FillBatch;
struct JITPoolClass;

// How a batch of quotation rows reaches the strategy: rows appended to the
// message dictionaries, the quotation tables themselves (msgAsTable), or
// typed JIT records.
enum class MessageForm { DICTIONARIES, TABLES, JIT_RECORDS };

// One half of a step a kind does in two forms, the interpreted and the JIT
// one: a callable of the caller's frame, borrowed (not copied, no
// allocation) for the one mode call it is passed to.
template <class R>
class ModeHalf {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ModeHalf>>>
    ModeHalf(F&& f)  // NOLINT(google-explicit-constructor): lambdas are passed as they are
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* object) -> R { return (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}
    R operator()() const { return call_(object_); }

private:
    void* object_;
    R (*call_)(void*);
};

class CallbackMode {
public:
    virtual ~CallbackMode() = default;

    // The context's trade date, bar time and trade time: entries of the
    // context dictionary (through the value the loops hold) or attributes of
    // the context instance.
    virtual void setTradeDate(BacktestEngine& engine, int date, const ConstantSP& contextValue) const = 0;
    virtual void setBarTime(BacktestEngine& engine, long long time, const ConstantSP& contextValue) const = 0;
    virtual void setTradeTime(BacktestEngine& engine, long long time, const ConstantSP& contextValue) const = 0;

    // The context as the strategy's own calls see it: the context
    // dictionary or the context instance.
    virtual ConstantSP context(BacktestEngine& engine) const = 0;

    // Installs the strategy's onOrder and onTrade, with the message records
    // the JIT script reads.
    virtual void installOrderCallbacks(BacktestEngine& engine, const FunctionDefSP& onOrder,
                                       const FunctionDefSP& onTrade) const = 0;

    // At initialisation: compiles the JIT callbacks (`callbacks` in the
    // engine's callback order), or calls the script's initialize with the
    // context.
    virtual void initializeStrategy(BacktestEngine& engine, Heap* heap,
                                    const std::vector<FunctionDefSP>& callbacks) const = 0;

    // The once-a-day and once-a-run callbacks. An afterTrading left out or
    // left empty is not called; `args` is the caller's argument vector.
    virtual void callBeforeTrading(BacktestEngine& engine, Heap* heap) const = 0;
    virtual bool hasAfterTrading(BacktestEngine& engine) const = 0;
    virtual void callAfterTrading(BacktestEngine& engine, Heap* heap, std::vector<ConstantSP>& args) const = 0;
    virtual void callFinalize(BacktestEngine& engine, Heap* heap, std::vector<ConstantSP>& args) const = 0;

    // onOrder of one order, onTrade of a batch of fills, and onTrade of an
    // order the account filled whole itself (not a bond order: the bond
    // form is the same in both modes).
    virtual void callOnOrder(BacktestEngine& engine, Heap* heap, const GeneralOrderInfo& order) const = 0;
    virtual void callOnTrade(BacktestEngine& engine, Heap* heap, const FillBatch& trades) const = 0;
    virtual void callOnWholeFill(BacktestEngine& engine, Heap* heap, const GeneralOrderInfo& order, double orderPrice,
                                 double tradePrice, double fee, long long seqNum, long long tradeSeqNum) const = 0;

    // Where the fills of an account that batches them wait for onTrade: the
    // trade dictionaries or the typed JIT records.
    virtual FillBooking::TradeRoute batchedTradeRoute() const = 0;

    // The form a batch of quotation rows is built in for the strategy. Asked
    // once per batch, never per row: the row loop branches on the answer.
    // Not virtual: a batch of a one-contract snapshot feed is a single row
    // (bench_futures_snapshots), where a virtual call would be one per row.
    MessageForm messageForm(const BacktestConfig& config) const {
        if (jitRecords_) return MessageForm::JIT_RECORDS;
        return config.msgAsTable ? MessageForm::TABLES : MessageForm::DICTIONARIES;
    }

    // A strategy call the kind makes in two forms of its own (initialize,
    // onBar or onTick over a batch of messages, the onTrade of a repayment):
    // calls the half of this mode.
    virtual void strategyCall(ModeHalf<void> interpreted, ModeHalf<void> jit) const = 0;

    // A query the strategy or the user makes (a position, open orders, the
    // total portfolios): the dictionary or table, or the JIT instance.
    virtual ConstantSP answerQuery(ModeHalf<ConstantSP> interpreted, ModeHalf<ConstantSP> jit) const = 0;

    // A set-up a kind does in two forms of its own (at creation, at
    // initialisation, at an indicator's subscription): its message
    // dictionaries or the JIT classes and instances, the interpreted or the
    // JIT user policy. prepareJit is what JIT strategies alone need.
    virtual void prepare(ModeHalf<void> interpreted, ModeHalf<void> jit) const = 0;
    void prepareJit(ModeHalf<void> jit) const {
        prepare([] {}, jit);
    }

    // The JIT message pools an engine of `accountKind` sets up when its data
    // source is set, refusing the data types JIT mode does not take; none
    // for interpreted strategies.
    virtual std::vector<JITPoolClass> messagePools(int accountKind, int dataType, BondMarket bondType,
                                                   bool hasFrequency) const = 0;

protected:
    explicit CallbackMode(bool jitRecords) : jitRecords_(jitRecords) {}

private:
    const bool jitRecords_;
};

// The mode of a configuration's JIT flag; both modes are stateless and live
// as long as the program.
const CallbackMode& callbackMode(bool jit);

}  // namespace BacktestPlugin
}  // namespace krv
