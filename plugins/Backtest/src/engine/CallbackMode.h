// How an engine calls its strategy: the interpreted script or Python
// callbacks, called with the context dictionary and message dictionaries or
// tables, or the JIT-compiled callbacks, called natively with the context
// instance and typed message records. One of the two is chosen when the
// engine is created (or initialised), from the configuration's JIT flag, and
// every call below goes through it instead of testing the flag.
#pragma once

#include <vector>

#include "core/EngineRecords.h"
#include "krv/types.h"
#include "orders/FillBooking.h"

namespace krv {
namespace BacktestPlugin {

class BacktestEngine;
class FillBatch;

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
};

// The mode of a configuration's JIT flag; both modes are stateless and live
// as long as the program.
const CallbackMode& callbackMode(bool jit);

}  // namespace BacktestPlugin
}  // namespace krv
