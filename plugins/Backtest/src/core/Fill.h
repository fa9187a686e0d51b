// One order event of a matching engine as the engine keeps it: a fill, an
// acknowledgement, a cancellation or a rejection of one of its orders, with
// the values of the event's order-detail row in typed fields of its own (the
// simulator's event only lends its texts for the call that hands it over).
#pragma once

#include <string>

#include "core/EngineRecords.h"
#include "krv/matching_engine.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// The optional order-detail columns a matching engine of the engine writes
// after the eleven fixed ones, in this order.
struct FillColumns {
    bool yield = false;       // bond accounts
    bool quoteParty = false;  // the exchange bond market
    bool message = false;     // rejectInfo
    bool queue = false;       // the five queue-position columns
    bool seqNum = false;

    // The number of order-detail columns: the eleven fixed ones and these.
    int width() const { return 11 + yield + quoteParty + message + (queue ? 5 : 0) + seqNum; }
};

struct Fill {
    MatchingEnginePlugin::OrderEventKind kind = MatchingEnginePlugin::OrderEventKind::ACKNOWLEDGED;
    long long orderId = 0;  // the matching engine's order id
    std::string symbol;
    Direction direction = Direction::NONE;  // bond: the BondSide of the fill
    long long sendTime = 0;
    double orderPrice = 0;  // a price that is not finite is the null
    long long orderQty = 0;
    long long tradeTime = 0;
    double tradePrice = 0;
    long long tradeQty = 0;
    OrderStatus orderStatus = OrderStatus::PARTIAL;
    long long sysReceiveTime = 0;
    double yield = NULL_DOUBLE;
    std::string quoteParty;
    std::string message;
    long long openVolumeWithBetterPrice = NULL_LONG;
    long long openVolumeWithWorsePrice = NULL_LONG;
    long long openVolumeAtOrderPrice = NULL_LONG;
    long long priorOpenVolumeAtOrderPrice = NULL_LONG;
    int depthWithBetterPrice = NULL_INT;
    long long seqNum = 0;
    // The exact trade price and quantity of a decimal matching engine (the
    // crypto engines, whose tradePrice and tradeQty above are 0): unscaled
    // values at `scale`; scale -1 for every other engine. The fill loop
    // passes them to the account untouched.
    struct Decimals {
        int scale = -1;
        int128 tradePrice = 0;
        int128 tradeQty = 0;
    };
    Decimals decimals;
    int tradeRole = 0;  // 2: the fill took liquidity

    bool isTrade() const { return orderStatus == OrderStatus::PARTIAL || orderStatus == OrderStatus::FILLED; }

    // Takes the event's values over, reusing this fill's text storage.
    void assign(const MatchingEnginePlugin::OrderEvent& event);
};

}  // namespace BacktestPlugin
}  // namespace krv
