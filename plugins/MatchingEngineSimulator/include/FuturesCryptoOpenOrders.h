// The open-order table of the futures and crypto handlers: resting buys and
// resting sells in priority order, then waiting orders in arrival order.
// Futures prices are listed over the price scale, crypto decimals at the
// engine's scale.
#pragma once

#include <string>
#include <vector>

#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace openorders {
inline void setCell(Vector& v, INDEX row, long long x, int) {
    if (x == NULL_LONG)
        v.setNull(row);
    else
        v.setLong(row, x);
}
inline void setCell(Vector& v, INDEX row, int128 x, int scale) {
    if (x == NULL_INT128_DECIMAL)
        v.setNull(row);
    else
        v.setDecimal128(row, 1, scale, &x);
}
}  // namespace openorders

// P: the number policy (FUTURES, Order, Remain, Position). With
// `withPosition` and 14 columns, position(order, out) fills the queue
// position of a resting order; a waiting order lists nulls and the last quote
// time, or null for it before any quote when `nullBeforeQuote`.
template <class P, class Orders, class PositionOf>
ConstantSP futuresCryptoOpenOrders(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
                                   const Orders& orders, const std::string& symbol, double priceScale, int scale,
                                   bool withPosition, long long lastQuoteTime, bool nullBeforeQuote,
                                   PositionOf position) {
    using openorders::setCell;
    const INDEX n = static_cast<INDEX>(orders.buyOrders.size() + orders.sellOrders.size() + orders.pendingOrders.size());
    if (n == 0) return Util::createTable(names, types, 0, 0, std::vector<int>(types.size(), scale));
    std::vector<ConstantSP> cols;
    std::vector<Vector*> c;
    for (DATA_TYPE type : types) {
        cols.push_back(Util::createVector(type, n, n, true, type == DT_DECIMAL128 ? scale : 0));
        c.push_back(static_cast<Vector*>(cols.back().get()));
    }
    c[2]->fill(0, n, ConstantSP(new String(symbol)));
    withPosition = withPosition && c.size() >= 14;
    INDEX row = 0;
    auto put = [&](const typename P::Order& o, const typename P::Remain* remain) {
        c[0]->setLong(row, o.orderId);
        c[1]->setLong(row, o.timestamp);
        if constexpr (P::FUTURES)
            c[3]->setDouble(row, o.orderPrice / priceScale);
        else
            setCell(*c[3], row, o.orderPrice, scale);
        setCell(*c[4], row, o.orderQty, scale);
        setCell(*c[5], row, remain ? remain->remainQty : o.remainQty, scale);
        c[6]->setInt(row, o.direction);
        c[7]->setBool(row, remain != nullptr);
        if (withPosition) {
            if (remain != nullptr) {
                typename P::Position p;
                position(o, p);
                setCell(*c[8], row, p.openVolumeWithBetterPrice, scale);
                setCell(*c[9], row, p.openVolumeWithWorsePrice, scale);
                setCell(*c[10], row, p.openVolumeAtOrderPrice, scale);
                c[11]->setNull(row);
                c[12]->setInt(row, p.depthWithBetterPrice);
                c[13]->setLong(row, lastQuoteTime);
            } else {
                for (int k = 8; k <= 12; ++k) c[k]->setNull(row);
                if (lastQuoteTime == 0 && nullBeforeQuote)
                    c[13]->setNull(row);
                else
                    c[13]->setLong(row, lastQuoteTime);
            }
        }
        ++row;
    };
    for (auto& kv : orders.buyOrders) put(kv.first, &kv.second);
    for (auto& kv : orders.sellOrders) put(kv.first, &kv.second);
    for (const auto& o : orders.pendingOrders) put(o, nullptr);
    return Util::createTable(names, cols);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
