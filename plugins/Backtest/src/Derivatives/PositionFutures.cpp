#include "Derivatives/PositionFutures.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

ConstantSP securityReferenceEntry(const DictionarySP& refDictionary, const std::string& symbol) {
    ConstantSP entry = refDictionary.isNull() ? ConstantSP() : refDictionary->get(new String(symbol));
    if (entry.isNull() || entry->isNull() || !entry->isDictionary())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get security reference data of symbol " + symbol + ".");
    return entry;
}

void checkSecuRefValue(const ConstantSP& value, const std::string& key, DATA_TYPE type) {
    if (value.isNull() || value->isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid security reference data: " + key + " is NULL.");
    if (value->getType() != type)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid security reference data: " + key + " should be " +
                               Util::getDataTypeString(type) + " type.");
}

void ContractTerms::read(const DictionarySP& refDictionary, const std::string& symbol, ContractTerms& out) {
    ConstantSP entry = securityReferenceEntry(refDictionary, symbol);
    static const char* const keys[] = {"multiplier", "marginRatio", "tradeUnit", "commission",
                                       "deliveryCommissionMode"};
    ConstantSP values[5];
    for (int i = 0; i < 5; ++i) values[i] = entry->getMember(new String(keys[i]));
    for (int i = 0; i < 5; ++i) checkSecuRefValue(values[i], keys[i], i < 4 ? DT_DOUBLE : DT_INT);
    out.multiplier = values[0]->getDouble();
    out.marginRatio = values[1]->getDouble();
    out.tradeUnit = values[2]->getDouble();
    out.commission = values[3]->getDouble();
    out.deliveryCommissionMode = values[4]->getInt();
    if (out.deliveryCommissionMode != 1 && out.deliveryCommissionMode != 2)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid deliveryCommissionMode, should be 1 or 2.");
}

AbstractFutureAndOptionPosition::AbstractFutureAndOptionPosition(std::string sym, DictionarySP dict)
    : symbol_(std::move(sym)), refDictionary_(std::move(dict)) {
    ContractTerms::read(refDictionary_, symbol_, terms_);
}

void AbstractFutureAndOptionPosition::updateDateSecurityReferenceData() {
    ContractTerms::read(refDictionary_, symbol_, terms_);
}

void AbstractFutureAndOptionPosition::openPosition(double price, long long qty) {
    todayOpenQty_ += qty;
    totalOpenQty_ += qty;
    double value = terms_.tradeValue(price, qty);
    todayOpenValue_ += value;
    totalOpenValue_ += value;
    lots_.open(TradeData{price, qty});
    positionValue_ += qty * price;
    positionQty_ += qty;
}

double AbstractFutureAndOptionPosition::closePosition(double price, long long qty, bool isLong, bool premiumMode) {
    if (!lots_.covers(qty)) throw RuntimeException("[PLUGIN::BACKTEST] Close num invalid.");
    todayCloseQty_ += qty;
    todayCloseValue_ += terms_.tradeValue(price, qty);
    double cost = 0;
    lots_.consume(qty, [&](const TradeData& lot, long long taken, const NoDayRecord*) {
        positionQty_ -= taken;
        positionValue_ -= taken * lot.price;
        cost += taken * lot.price;
    });
    double tradeValue = qty * price;
    if (premiumMode && isLong) return tradeValue * terms_.multiplier * terms_.tradeUnit;
    if (isLong) return (tradeValue - cost) * terms_.multiplier * terms_.tradeUnit;
    return (cost - tradeValue) * terms_.multiplier * terms_.tradeUnit;
}

void AbstractFutureAndOptionPosition::updateDate() {
    lastDayQty_ = positionQty_;
    todayOpenQty_ = 0;
    todayOpenValue_ = 0;
    todayCloseQty_ = 0;
    todayCloseValue_ = 0;
    // A side without lots keeps no day: an empty day would only be skipped
    // by every walk, and a side flat for long would grow a day a day.
    if (!lots_.empty()) lots_.closeDay(NoDayRecord{});
}

double FuturePosition::computeMargin(double price) const {
    return price * positionQty() * terms_.multiplier * terms_.tradeUnit * terms_.marginRatio;
}

OptionPosition::OptionPosition(std::string sym, DictionarySP dict)
    : AbstractFutureAndOptionPosition(std::move(sym), std::move(dict)) {
    ConstantSP entry = securityReferenceEntry(refDictionary_, symbol_);
    ConstantSP assetType = entry->getMember(new String("underlyingAssetType"));
    ConstantSP optionType = entry->getMember(new String("type"));
    ConstantSP strike = entry->getMember(new String("strikePrice"));
    checkSecuRefValue(assetType, "underlyingAssetType", DT_INT);
    checkSecuRefValue(optionType, "type", DT_INT);
    checkSecuRefValue(strike, "strikePrice", DT_DOUBLE);
    underlyingAssetType_ = assetType->getInt();
    type_ = optionType->getInt();
    strikePrice_ = strike->getDouble();
    if (underlyingAssetType_ < 1 || underlyingAssetType_ > 3)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid option underlyingAssetType, should be 1, 2 or 3.");
    if (type_ < 1 || type_ > 2)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid option type, should be 1(call) or 2(put).");
    ConstantSP lastDay = entry->getMember(new String("lastTradingDay"));
    lastTradingDay_ = lastDay.isNull() || lastDay->isNull() ? NULL_INT : lastDay->getInt();
    ConstantSP code = entry->getMember(new String("underlyingCode"));
    if (!code.isNull() && !code->isNull()) underlyingCode_ = code->getString();
}

}  // namespace BacktestPlugin
}  // namespace krv
