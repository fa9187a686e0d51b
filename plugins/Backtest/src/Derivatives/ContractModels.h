// The money models of the futures and options accounts: the fee of a fill by
// the contract's commission terms, the margin an opening order or a held
// side ties up (futures: a share of the contract value; options: the buyer's
// premium, the writer's margin by the underlying's rule), and what a day's
// close does (contracts trade back the same day; profits reach cash only on
// a close). Each reads the terms of the position it is asked about and the
// prices it is given, so a test drives it with a position and a price book.
#pragma once

#include <string>

#include "Derivatives/DerivativeRules.h"
#include "Derivatives/PositionFutures.h"
#include "Derivatives/ReferenceStore.h"
#include "account/Models.h"
#include "core/EngineRecords.h"
#include "core/PriceBook.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// The last price of a position's symbol through the slot it keeps once the
// book has one (a price book never gives a slot back).
inline double positionLastPrice(const PriceBook& prices, const AbstractFutureAndOptionPosition& p) {
    const PriceBook::Slot slot = p.priceSlot(prices);
    if (slot == PriceBook::NO_SLOT) refuseUnpriced(p.symbol());
    return prices.at(slot);
}

// Fees by the contract terms: mode 1 a commission per contract, mode 2 a
// share of the money value.
class ContractFeeModel final : public FeeModel {
public:
    // The fee of a fill of qty contracts at price.
    static double fill(const ContractTerms& terms, double price, long long qty) { return terms.fee(price, qty); }
    // The fee of what an order traded. Fills from the simulator keep
    // tradeAmount with the contract factor applied; orders filled at once
    // (immediate road, exercise) without it.
    static double traded(const ContractTerms& terms, const GeneralOrderInfo& order) {
        if (terms.deliveryCommissionMode == 1) return terms.commission * static_cast<double>(order.tradeQty);
        const double f = contractFactor(terms);
        const bool matched = order.matchingOrderId >= 0;
        const double value = matched ? order.tradeAmount / f : order.tradeAmount;
        return terms.commission * f * value;
    }

    // The generic form reads the symbol's terms from the reference data
    // (the account asks fill() and traded() with each position's own terms);
    // the amount is the money value, price x qty x multiplier x tradeUnit.
    explicit ContractFeeModel(const ReferenceStore* reference = nullptr) : reference_(reference) {}
    double fee(const FeeBasis& basis) const override {
        ContractTerms terms;
        ContractTerms::read(reference_ != nullptr ? reference_->terms() : DictionarySP(), *basis.symbol, terms);
        if (terms.deliveryCommissionMode == 1) return terms.commission * static_cast<double>(basis.qty);
        return terms.commission * basis.amount;
    }

private:
    const ReferenceStore* reference_;
};

// Futures: margin is the contract value at the price times the margin ratio,
// for an opening order and a held side alike.
class FuturesMarginModel final : public MarginModel {
public:
    // What opening qty contracts at price ties up besides the fee.
    double opening(const FuturePosition& position, const std::string&, Direction, double price, long long qty) const {
        return futuresMargin(position.terms(), price, qty);
    }
    // The margin a held side ties up at its last price.
    double held(const FuturePosition& position, bool isLong, double price) const {
        (void)isLong;
        return position.computeMargin(price);
    }

    // The generic form reads the symbol's terms from the reference data.
    explicit FuturesMarginModel(const ReferenceStore* reference = nullptr) : reference_(reference) {}
    double margin(const MarginBasis& basis) const override {
        ContractTerms terms;
        ContractTerms::read(reference_ != nullptr ? reference_->terms() : DictionarySP(), *basis.symbol, terms);
        return futuresMargin(terms, basis.price, basis.qty);
    }

private:
    const ReferenceStore* reference_;
};

// Options: the buyer pays the premium; a writer ties up the margin of the
// underlying's rule at the option's last price and the underlying price.
class OptionMarginModel final : public MarginModel {
public:
    explicit OptionMarginModel(const ReferenceStore* reference = nullptr) : reference_(reference) {}
    // The books the model reads: last prices of the options and the prices
    // of their underlyings, both the engine's (or a test's). Set once, before
    // any position is valued: a position keeps its slot in `lastPrices`.
    void watch(const PriceBook* lastPrices, const PriceBook* underlyingPrices) {
        last_ = lastPrices;
        underlying_ = underlyingPrices;
    }

    // "[PLUGIN::BACKTEST] The underlying price of <symbol> is not exist."
    double underlyingPrice(const std::string& symbol) const {
        const PriceBook::Slot slot = underlying_ == nullptr ? PriceBook::NO_SLOT : underlying_->slotOf(symbol);
        if (slot == PriceBook::NO_SLOT)
            throw RuntimeException("[PLUGIN::BACKTEST] The underlying price of " + symbol + " is not exist.");
        return underlying_->at(slot);
    }
    // The written margin of qty contracts of the position, valued under the
    // last price of `symbol` (normally the position's own).
    double written(const OptionPosition& position, const std::string& symbol, long long qty) const {
        const double lastPrice =
            symbol == position.symbol() ? positionLastPrice(*last_, position) : pricedOrRefused(*last_, symbol);
        return optionMargin(position, lastPrice, underlyingPrice(symbol), qty);
    }
    double opening(const OptionPosition& position, const std::string& symbol, Direction direction, double price,
                   long long qty) const {
        if (direction == Direction::OPEN_LONG) return optionPremium(position.terms(), price, qty);
        return written(position, symbol, qty);
    }
    // The margin a held side ties up: only written options carry margin.
    double held(const OptionPosition& position, bool isLong, double) const {
        return isLong || position.positionQty() == 0 ? 0 : written(position, position.symbol(), position.positionQty());
    }

    // The generic form: the option's terms from the reference data.
    double margin(const MarginBasis& basis) const override {
        const OptionPosition position(*basis.symbol, reference_ != nullptr ? reference_->terms() : DictionarySP());
        return opening(position, *basis.symbol, basis.direction, basis.price, basis.qty);
    }

private:
    const ReferenceStore* reference_;
    const PriceBook* last_ = nullptr;
    const PriceBook* underlying_ = nullptr;
};

// A contract bought may be closed the same day; the profit of a held side
// reaches the account only when it is closed.
class ContractSettlementModel final : public SettlementModel {
public:
    int sellableAfterDays() const override { return 0; }
    bool marksToMarket() const override { return false; }
    // The day's close: what open close orders held is freed (the orders
    // themselves end with the day).
    template <class Map>
    static void releaseCloses(Map& positions) {
        for (auto& entry : positions) entry.second->releaseAllCloses();
    }
    // A new trading day: today's quantities become yesterday's.
    template <class Map>
    static void rollDay(Map& positions) {
        for (auto& entry : positions) entry.second->updateDate();
    }
};

}  // namespace BacktestPlugin
}  // namespace krv
