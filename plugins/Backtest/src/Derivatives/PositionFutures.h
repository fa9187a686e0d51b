// Futures and option positions: one object per symbol and side.
#pragma once

#include <string>

#include "core/PositionLedger.h"
#include "core/PriceBook.h"
#include "krv/dictionary.h"

namespace krv {
namespace BacktestPlugin {

// The terms of a contract in the engine's security reference dictionary.
struct ContractTerms {
    double multiplier = 0;
    double marginRatio = 0;
    double tradeUnit = 0;
    double commission = 0;
    int deliveryCommissionMode = 0;

    // The terms of `symbol`: every value is checked before any is stored, so
    // a failed read leaves `out` unchanged, except that a mode outside 1 and 2
    // is refused after the terms were stored.
    static void read(const DictionarySP& refDictionary, const std::string& symbol, ContractTerms& out);

    // The money value of `qty` contracts at `price`.
    double tradeValue(double price, long long qty) const { return multiplier * (qty * price) * tradeUnit; }
    // The fee of a fill: mode 1 per contract, mode 2 on the money value.
    double fee(double price, long long qty) const {
        if (deliveryCommissionMode == 1) return commission * qty;
        return commission * multiplier * tradeUnit * price * qty;
    }
};

// The symbol's entry of a reference dictionary, refused when null or not a dictionary.
ConstantSP securityReferenceEntry(const DictionarySP& refDictionary, const std::string& symbol);
// Fails when `value` is null or not of `type`.
void checkSecuRefValue(const ConstantSP& value, const std::string& key, DATA_TYPE type);

class AbstractFutureAndOptionPosition {
public:
    using Lots = PositionLedger<TradeData>;

    AbstractFutureAndOptionPosition(std::string symbol, DictionarySP refDictionary);

    void openPosition(double price, long long qty);
    // Earlier days' lots first, then today's; a close beyond every lot is
    // refused with the position unchanged.
    double closePosition(double price, long long qty, bool isLong, bool premiumMode);
    void updateDate();
    void updateDateSecurityReferenceData();

    const Lots& lots() const { return lots_; }
    const std::string& symbol() const { return symbol_; }
    const ContractTerms& terms() const { return terms_; }
    // Contracts held and what they cost (price x contracts, over the lots).
    long long positionQty() const { return positionQty_; }
    double positionValue() const { return positionValue_; }
    // Held at the last day change (or set as yesterday's holding).
    long long lastDayQty() const { return lastDayQty_; }
    void setLastDayQty(long long qty) { lastDayQty_ = qty; }
    // Today's openings and closes (money values with the contract factor),
    // and every opening since the start.
    long long todayOpenQty() const { return todayOpenQty_; }
    double todayOpenValue() const { return todayOpenValue_; }
    long long todayCloseQty() const { return todayCloseQty_; }
    double todayCloseValue() const { return todayCloseValue_; }
    long long totalOpenQty() const { return totalOpenQty_; }
    double totalOpenValue() const { return totalOpenValue_; }

    // What open close orders hold of the contracts.
    long long unfinishedCloseQty() const { return unfinishedCloseQty_; }
    void reserveClose(long long qty) { unfinishedCloseQty_ += qty; }
    void releaseClose(long long qty) { unfinishedCloseQty_ -= qty; }
    void releaseAllCloses() { unfinishedCloseQty_ = 0; }

    // The slot of the symbol's last price in `prices`, found once (a price
    // book never gives a slot back); NO_SLOT while the book has none.
    PriceBook::Slot priceSlot(const PriceBook& prices) const {
        if (lastPriceSlot_ == PriceBook::NO_SLOT) lastPriceSlot_ = prices.slotOf(symbol_);
        return lastPriceSlot_;
    }

protected:
    std::string symbol_;
    DictionarySP refDictionary_;
    ContractTerms terms_;
    Lots lots_;

private:
    long long unfinishedCloseQty_ = 0;
    long long positionQty_ = 0;
    double positionValue_ = 0;
    long long lastDayQty_ = 0;
    long long todayOpenQty_ = 0;
    double todayOpenValue_ = 0;
    long long todayCloseQty_ = 0;
    double todayCloseValue_ = 0;
    long long totalOpenQty_ = 0;
    double totalOpenValue_ = 0;
    mutable PriceBook::Slot lastPriceSlot_ = PriceBook::NO_SLOT;
};

class FuturePosition : public AbstractFutureAndOptionPosition {
public:
    FuturePosition(std::string symbol, DictionarySP refDictionary)
        : AbstractFutureAndOptionPosition(std::move(symbol), std::move(refDictionary)) {}
    double computeMargin(double price) const;
};

class OptionPosition : public AbstractFutureAndOptionPosition {
public:
    OptionPosition(std::string symbol, DictionarySP refDictionary);

    int lastTradingDay() const { return lastTradingDay_; }
    int underlyingAssetType() const { return underlyingAssetType_; }
    // 1 call, 2 put.
    int type() const { return type_; }
    double strikePrice() const { return strikePrice_; }
    const std::string& underlyingCode() const { return underlyingCode_; }
    // A contract adjustment: the new strike and multiplier.
    void adjust(double strike, double multiplier) {
        strikePrice_ = strike;
        terms_.multiplier = multiplier;
    }

private:
    int lastTradingDay_ = 0;
    int underlyingAssetType_ = 0;
    int type_ = 0;
    double strikePrice_ = 0;
    std::string underlyingCode_;
};

}  // namespace BacktestPlugin
}  // namespace krv
