// What the engine of an account kind that books the fills of the simulator
// does for each of them once its account booked it, and how it delivers the
// trades; the order router's fill loop calls it (see OrderRouter.h).
#pragma once

#include "core/EngineCapabilities.h"
#include "core/EngineRecords.h"
#include "core/Fill.h"
#include "krv/dictionary.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class FillBatch;
struct BookedFill;

// What an engine does with the fills of its orders besides its account's
// check and booking.
class FillBooking {
public:
    // How the onTrade message of one fill is made and handed over.
    enum class TradeRoute {
        NONE,     // nobody reads it
        JIT,      // a JIT trade of the batch
        BATCH,    // a dictionary of the batch
        AT_ONCE,  // a dictionary handed to deliverOneTrade
    };

    // The engine's account (EngineCapabilities::account) checks and books
    // each fill; then the engine hears of it here.
    //
    // After the account booked a fill of `order`: what the engine does
    // besides (the return summary's fees, the real-time tables).
    virtual void fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order, const BookedFill& booked) {
        (void)heap, (void)fill, (void)order, (void)booked;
    }
    virtual TradeRoute tradeRoute(const GeneralOrderInfo& order) = 0;
    // Hands over the batch's trades (onTrade).
    virtual void deliverTrades(Heap* heap, FillBatch& batch) = 0;
    virtual void deliverOneTrade(Heap* heap, const DictionarySP& trade) { (void)heap, (void)trade; }
    // After each fill's onOrder.
    virtual void afterFill() {}
    // Around one batch.
    virtual void batchBegins() {}
    virtual void batchEnds() {}

protected:
    explicit FillBooking(EngineCapabilities& table) { table.fillBooking = this; }
    ~FillBooking() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
