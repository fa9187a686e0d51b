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

    std::string symbol;
    DictionarySP refDictionary;
    long long unfinishedCloseQty = 0;
    ContractTerms terms;
    long long positionQty = 0;
    double positionValue = 0;
    long long lastDayQty = 0;
    long long todayOpenQty = 0;
    double todayOpenValue = 0;
    long long todayCloseQty = 0;
    double todayCloseValue = 0;
    long long totalOpenQty = 0;
    double totalOpenValue = 0;
    // The account's last-price slot of the symbol once it has one; the
    // account finds it once and reads it without a lookup (a price book
    // never gives a slot back).
    mutable PriceBook::Slot lastPriceSlot = PriceBook::NO_SLOT;

protected:
    Lots lots_;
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

    int lastTradingDay = 0;
    int underlyingAssetType = 0;
    int type = 0;
    double strikePrice = 0;
    std::string underlyingCode;
};

}  // namespace BacktestPlugin
}  // namespace krv
