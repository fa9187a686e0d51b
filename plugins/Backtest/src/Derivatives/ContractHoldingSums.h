// Running sums over the futures account's holdings: floating P&L and margin
// at the last prices, and margin at the opening prices. Inside a holdings
// scope (an order message, a batch of fills, one result row) they are valid
// from a walk of all holdings until a price or the terms change, and an
// opening or close moves them by its own difference, so an order of a
// message costs no walk. Outside a scope every read walks, as prices may
// have changed in between. The account that holds them keeps the scope.
#pragma once

#include <vector>

#include "Derivatives/ContractModels.h"
#include "Derivatives/PositionFutures.h"
#include "core/PriceBook.h"

namespace krv {
namespace BacktestPlugin {

template <class Position, class PositionMap>
class ContractHoldingSums {
public:
    // What one side adds to the sums, at `price` (0 for a flat side).
    struct Terms {
        double floating, margin, openPosMargin;
    };
    static Terms termsOf(const ContractTerms& t, bool isLong, long long qty, double value, double price) {
        const double floating = isLong ? (qty * price - value) * t.multiplier * t.tradeUnit
                                       : (value - qty * price) * t.multiplier * t.tradeUnit;
        const double margin = price * qty * t.multiplier * t.tradeUnit * t.marginRatio;
        const double openPosMargin = t.multiplier * value * t.tradeUnit * t.marginRatio;
        return {floating, margin, openPosMargin};
    }

    // Prices or terms changed: the next read walks.
    void invalidate() { valid_ = false; }

    struct Sums {
        double floating = 0;       // floating P&L at the last prices
        double margin = 0;         // margin at the last prices
        double openPosMargin = 0;  // margin at the opening prices
    };
    // The sums at `prices`: the running ones inside a holdings scope
    // (`inScope`), else a walk.
    const Sums& read(const PositionMap& longs, const PositionMap& shorts, const PriceBook& prices, bool inScope) const {
        if (!valid_ || !inScope) walk(longs, shorts, prices);
        return sums_;
    }

    // A booked opening or close changed `p` (the long side when isLong)
    // from oldQty contracts of value oldValue.
    void changed(const Position& p, bool isLong, long long oldQty, double oldValue, const PriceBook& prices,
                 bool inScope) {
        if (!valid_ || !inScope) return;
        const double* slot = heldPrice(p, prices);
        if (slot == nullptr && (oldQty != 0 || p.positionQty() != 0)) {
            // No market data yet: the next read walks and refuses as before.
            valid_ = false;
            return;
        }
        const Terms before = termsOf(p.terms(), isLong, oldQty, oldValue, oldQty != 0 ? *slot : 0.0);
        const Terms after =
            termsOf(p.terms(), isLong, p.positionQty(), p.positionValue(), p.positionQty() != 0 ? *slot : 0.0);
        sums_.floating += after.floating - before.floating;
        sums_.margin += after.margin - before.margin;
        sums_.openPosMargin += after.openPosMargin - before.openPosMargin;
    }

private:
    struct Side {
        const Position* position;
        bool isLong;
    };

    // The last price of a held side; null when the symbol has none yet.
    static const double* heldPrice(const Position& p, const PriceBook& prices) {
        const PriceBook::Slot slot = p.priceSlot(prices);
        return slot == PriceBook::NO_SLOT ? nullptr : &prices.at(slot);
    }

    // One walk over both sides, which resets the sums.
    void walk(const PositionMap& longs, const PositionMap& shorts, const PriceBook& prices) const {
        // The sides in the maps' order, so the sums add up as a walk of the
        // maps would; the maps reorder only when an entry is added.
        if (builtLong_ != longs.size() || builtShort_ != shorts.size()) {
            sides_.clear();
            for (const auto& entry : longs) sides_.push_back({entry.second.get(), true});
            for (const auto& entry : shorts) sides_.push_back({entry.second.get(), false});
            builtLong_ = longs.size();
            builtShort_ = shorts.size();
        }
        Sums sums;
        for (const Side& side : sides_) {
            const Position& p = *side.position;
            // A side with neither contracts nor value adds exactly 0 to each sum.
            if (p.positionQty() == 0 && p.positionValue() == 0) continue;
            // A flat side needs no price: no contracts times any price is 0,
            // so it adds what is left of its value to the P&L and nothing to
            // the margin.
            double price = 0;
            if (p.positionQty() != 0) {
                const double* slot = heldPrice(p, prices);
                price = slot != nullptr ? *slot : pricedOrRefused(prices, p.symbol());  // the latter refuses
            }
            const Terms h = termsOf(p.terms(), side.isLong, p.positionQty(), p.positionValue(), price);
            sums.floating += h.floating;
            sums.margin += h.margin;
            sums.openPosMargin += h.openPosMargin;
        }
        sums_ = sums;
        valid_ = true;
    }

    mutable bool valid_ = false;
    mutable Sums sums_;
    // Both maps' sides in iteration order, for the walk; rebuilt when an entry is added.
    mutable std::vector<Side> sides_;
    mutable size_t builtLong_ = static_cast<size_t>(-1);
    mutable size_t builtShort_ = static_cast<size_t>(-1);
};

}  // namespace BacktestPlugin
}  // namespace krv
