#include "Margin/PositionMargin.h"

#include <cmath>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"

namespace krv {
namespace BacktestPlugin {

namespace {

const MarginReferenceField COLLATERAL_FIELDS[] = {CONVERSION_RATIO};

bool isDictionaryValue(const ConstantSP& value) { return !value.isNull() && !value->isNull() && value->isDictionary(); }

// A position's lookup key, made on first use and set for each lookup.
const ConstantSP& dateKey(ConstantSP& key, int date) {
    if (key.isNull()) key = new Int(0);
    key->setInt(date);
    return key;
}

const ConstantSP& textKey(ConstantSP& key, const char* text) {
    if (key.isNull()) key = new String("");
    key->setString(text);
    return key;
}

// Pays interest or fees still owed out of the frozen funds, then out of positive cash.
void payOwed(double& owed, double& frozenFunds, double& cash) {
    owed = payFromFund(owed, frozenFunds);
    if (owed > 0 && cash > 0) owed = payFromFund(owed, cash);
}

}  // namespace

// ---- the common part ----------------------------------------------------------------------

AbstractMarginPosition::AbstractMarginPosition(std::string sym, const DictionarySP& referenceDictionary, int date,
                                               const MarginReferenceDays* days)
    : symbol(std::move(sym)), referenceDays(days), infoDate(date) {
    if (days != nullptr) return;
    ConstantSP entry = referenceDictionary.isNull() ? ConstantSP() : referenceDictionary->get(new String(symbol));
    if (!isDictionaryValue(entry))
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol " + symbol + ".");
    refInfo = DictionarySP(static_cast<Dictionary*>(entry.get()));
}

double AbstractMarginPosition::getSecuRefVal(const ConstantSP& day, const std::string& key) {
    ConstantSP value = day->getMember(new String(key));
    if (value.isNull() || value->isNull() || value->getType() != DT_DOUBLE)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid margin trading infomation, can't get " + key + ".");
    return value->getDouble();
}

double AbstractMarginPosition::openingValue(int date, MarginReferenceField field) const {
    if (referenceDays == nullptr) return getSecuRefVal(getDaySecuRefInfo(symbol, date), marginReferenceKey(field));
    const MarginDayValues* day = referenceDays->find(date, referenceHint);
    if (day == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of " + symbol + " at date " +
                               Date::toString(date) + ".");
    const MarginDayValue& value = day->fields[field];
    if (!value.isDouble || value.isNull)
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] Invalid margin trading infomation, can't get ") +
                               marginReferenceKey(field) + ".");
    return value.value;
}

ConstantSP AbstractMarginPosition::findDay(int date) const {
    ConstantSP day = refInfo->get(dateKey(dateKey_, date));
    return isDictionaryValue(day) ? day : ConstantSP();
}

ConstantSP AbstractMarginPosition::getDaySecuRefInfo(const std::string& sym, int date) const {
    ConstantSP day = findDay(date);
    if (day.isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of " + sym + " at date " +
                               Date::toString(date) + ".");
    return day;
}

const char* marginReferenceKey(MarginReferenceField field) {
    static const char* const KEYS[] = {"conversionRatio", "tradingMargin", "lendingMargin"};
    return KEYS[field];
}

bool AbstractMarginPosition::readDailyValues(int date, const MarginReferenceField* fields, double* out, int count,
                                             bool tradingDay) const {
    const auto invalid = [] { throw RuntimeException("[PLUGIN::BACKTEST] Invalid margin trading infomation."); };
    if (referenceDays != nullptr) {
        const MarginDayValues* day = nullptr;
        const unsigned long long version = referenceDays->version();
        if (tradingDay && dayVersion == version && date >= runFrom && date <= runTo) {
            // A trading day inside the run of the day last read: the same values.
            for (int i = 0; i < count; ++i) {
                if ((runReadable >> fields[i] & 1) == 0) invalid();
                out[i] = runValues[fields[i]];
            }
            return true;
        }
        if (dayCursor != nullptr && dayVersion == version) {
            if (dayCursor->date == date) {
                day = &dayCursor->values;
            } else if (dayCursor->date < date) {
                // The next trading day: a step or a few (a weekend, a holiday).
                const MarginReferenceDays::Day* next = dayCursor + 1;
                for (int step = 0; step < 4 && next < dayEnd && next->date < date; ++step) ++next;
                if (next < dayEnd && next->date == date) day = &(dayCursor = next)->values;
            }
        }
        if (day == nullptr) {
            day = referenceDays->find(date, referenceHint);
            if (day == nullptr) return false;
            dayCursor = referenceDays->begin() + referenceHint;
            dayEnd = referenceDays->end();
            dayVersion = version;
        }
        for (int i = 0; i < count; ++i) {
            const MarginDayValue& value = day->fields[fields[i]];
            if (!value.isDouble || value.isNull) invalid();
            out[i] = value.value;
        }
        // The day read is the cursor's; its run is kept when the runs are marked.
        const bool marked = referenceDays->runsMarked();
        runFrom = marked ? date : 1;
        runTo = marked ? dayCursor->runEnd : 0;
        runReadable = 0;
        for (int f = 0; f < 3; ++f) {
            const MarginDayValue& value = day->fields[f];
            runValues[f] = value.value;
            if (value.isDouble && !value.isNull) runReadable |= static_cast<unsigned char>(1 << f);
        }
        return true;
    }
    ConstantSP day = findDay(date);
    if (day.isNull()) return false;
    for (int i = 0; i < count; ++i) {
        ConstantSP value = day->getMember(textKey(textKey_, marginReferenceKey(fields[i])));
        if (value.isNull() || value->isNull() || value->getType() != DT_DOUBLE) invalid();
        out[i] = value->getDouble();
    }
    return true;
}

void AbstractMarginPosition::payShortfall(double& cash) {
    if (cash > 0) insufficientCash = payFromFund(insufficientCash, cash);
}

void AbstractMarginPosition::refuseTrade(const char* kind) const {
    throw RuntimeException(std::string("[PLUGIN::BACKTEST] Can't update ") + kind +
                           " position because miss margin trading infomation of symbol " + symbol + " at date " +
                           Date::toString(infoDate) + ".");
}

void AbstractMarginPosition::refuseMissingDay(int date) const {
    throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol " + symbol + " at date " +
                           Date::toString(date) + ".");
}

double AbstractMarginPosition::receiveDividendCash() {
    double cash = dividendCash;
    dividendCash = 0;
    return cash;
}

// ---- margin buying and lending ------------------------------------------------------------

void AbstractCreditPosition::increaseUnfinishedBalance(GeneralOrderInfo& order, double price) {
    order.creditValue = price;
    unfinishedBalance += order.qty * price;
}

void AbstractCreditPosition::clearUnfinishedTrade() {
    unfinishedBalance = 0;
    unfinishedCloseQty = 0;
}

void AbstractCreditPosition::recordFill(double reservedPrice, long long releasedQty, double fillPrice,
                                        long long fillQty, double commissionRate) {
    todayQty += fillQty;
    todayBalance += fillQty * fillPrice;
    unfinishedBalance -= releasedQty * reservedPrice;
    realizedProfit -= fillQty * fillPrice * commissionRate;
}

void AbstractCreditPosition::refreshDailyValues(int date, MarginReferenceField marginField,
                                                long long (*heldQty)(const AbstractCreditPosition&),
                                                double& ratio, double& margin, bool tradingDay) {
    infoDate = date;
    const MarginReferenceField fields[] = {CONVERSION_RATIO, marginField};
    double values[2];
    if (readDailyValues(date, fields, values, 2, tradingDay)) {
        hasDayInfo = true;
        ratio = values[0];
        margin = values[1];
        return;
    }
    hasDayInfo = false;
    if (heldQty(*this) != 0) refuseMissingDay(date);
    ratio = 0;
    margin = 0;
}

namespace {

// The bonus and conversion shares credited at the ex-rights date, not yet
// tradable; no allotment is applied, so the allotment cash handed back is 0.
double creditFrozenShares(long long& frozenQty, long long& recordQty, double& allotmentCash, double capitalConversion,
                          double bonusRatio) {
    frozenQty = static_cast<long long>(recordQty * (bonusRatio + capitalConversion));
    recordQty = 0;
    double allotment = allotmentCash;
    allotmentCash = 0;
    return allotment;
}

}  // namespace

// ---- collateral ----------------------------------------------------------------------------

CollateralPosition::CollateralPosition(std::string sym, const DictionarySP& referenceDictionary, int date,
                                       const MarginReferenceDays* days)
    : AbstractMarginPosition(std::move(sym), referenceDictionary, date, days) {
    todayRecord.conversionRatio = openingValue(date, CONVERSION_RATIO);
    todayRecord.qty = 0;
}

double CollateralPosition::updatePosition(int direction, long long qty, double price) {
    if (!hasDayInfo) refuseTrade("collateral");
    double value = qty * price;
    if (direction == 1) {
        todayBuyQty += qty;
        positionQty += qty;
        todayRecord.qty += qty;
        todayBuyValue += value;
        buyValue += value;
        return buyValue;
    }
    if (direction == 2 || direction == 7) {
        positionQty -= qty;
        buyValue -= value;
        // A sale beyond the earlier records takes the rest from today's purchases.
        todayRecord.qty -= earlier_.consume(qty, [](const CollateralTradeData&, long long, const NoDayRecord*) {});
        return buyValue;
    }
    throw RuntimeException("[PLUGIN::BACKTEST] Unknown trade direction " + std::to_string(direction) + ".");
}

void CollateralPosition::initPosition(long long qty, double price, double ratio) {
    positionQty = qty;
    lastDayPositionQty = qty;
    buyValue = lastDayBuyValue = price * qty;
    earlier_.open(CollateralTradeData{ratio, qty});
}

double CollateralPosition::computeMargin(double price) const {
    double margin = 0;
    earlier_.forEachLot([&](const CollateralTradeData& record, const NoDayRecord*, bool) {
        margin += record.qty * price * record.conversionRatio;
    });
    return margin + todayRecord.qty * price * todayRecord.conversionRatio;
}

double CollateralPosition::getBuyAvgPrice() const {
    long long held = positionQty + frozenQty;
    return held == 0 ? 0 : buyValue / held;
}

void CollateralPosition::updateDate() {
    lastDayBuyValue = todayBuyValue;
    todayBuyValue = 0;
    lastDayPositionQty = frozenQty + positionQty;
    todayBuyQty = 0;
    // A day without purchases adds no record (its record would count nothing).
    if (todayRecord.qty != 0) earlier_.open(todayRecord);
    todayRecord.qty = 0;
}

void CollateralPosition::updateDateSecurityReferenceData(int date, bool tradingDay) {
    infoDate = date;
    if (readDailyValues(date, COLLATERAL_FIELDS, &todayRecord.conversionRatio, 1, tradingDay)) {
        hasDayInfo = true;
        return;
    }
    hasDayInfo = false;
    if (positionQty > 0) refuseMissingDay(date);
    todayRecord.conversionRatio = 0;
}

void CollateralPosition::handleDividendRecordDay(double cashPerShare, double, double) {
    dividendRecordQty = positionQty;
    allotmentCash = 0;
    dividendCash = positionQty * cashPerShare;
}

double CollateralPosition::handleExclude(double capitalConversion, double bonusRatio, double) {
    return creditFrozenShares(frozenQty, dividendRecordQty, allotmentCash, capitalConversion, bonusRatio);
}

void CollateralPosition::releaseForzenPos() {
    todayRecord.qty += frozenQty;
    positionQty += frozenQty;
    frozenQty = 0;
}

// ---- margin buying ---------------------------------------------------------------------------

MarginBuyPosition::MarginBuyPosition(std::string sym, const DictionarySP& referenceDictionary, int date, double rate,
                                     const MarginReferenceDays* days)
    : AbstractCreditPosition(std::move(sym), referenceDictionary, date, days), interestRate(rate) {
    conversionRatio = openingValue(date, CONVERSION_RATIO);
    tradingMargin = openingValue(date, TRADING_MARGIN);
}

double MarginBuyPosition::addTradeOrder(double reservedPrice, long long releasedQty, double fillPrice,
                                        long long fillQty, double commissionRate) {
    if (!hasDayInfo) refuseTrade("margin buy");
    recordFill(reservedPrice, releasedQty, fillPrice, fillQty, commissionRate);
    lots_.open(TradeData{fillPrice, fillQty});
    debt += fillQty * fillPrice;
    return realizedProfit;
}

void MarginBuyPosition::addCloseOrder(double price, long long qty, double feeRate, double& cash,
                                      double& frozenFunds) {
    if (!hasDayInfo) refuseTrade("margin buy");
    if (!lots_.covers(qty)) throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
    double cost = 0;
    lots_.consume(qty, [&](const TradeData& lot, long long taken, const MarginBuyPositionData*) {
        debt -= taken * lot.price;
        cost += taken * lot.price;
    });
    if (debt < 0) {
        cash += std::fabs(debt);
        debt = 0;
    }
    double profit = qty * price * (1 - feeRate) - cost;
    realizedProfit += profit;
    cash += profit;
    if (cash < 0) {
        insufficientCash += std::fabs(cash);
        cash = 0;
    }
    if (debt > 0) debt = payFromFund(debt, frozenFunds);
    payOwed(accruedInterest, frozenFunds, cash);
}

double MarginBuyPosition::repayAmount(double& cash, double amount) {
    cash -= amount;
    if (amount >= debt) {
        double repaid = debt;
        cash += amount - debt;
        debt = 0;
        return repaid;
    }
    debt -= amount;
    return amount;
}

void MarginBuyPosition::initPosition(long long qty, double amount, double ratio, double margin) {
    lots_.addFinishedDay(MarginBuyPositionData{ratio, margin}, TradeData{amount / qty, qty});
    debt += amount;
    lastDayQty += qty;
    lastDayBalance = debt;
}

CreditLotFigures MarginBuyPosition::valueLots(double price) const {
    CreditLotFigures f;
    f.qty = frozenQty;
    f.margin = -accruedInterest;
    lots_.forEachLot([&](const TradeData& lot, const MarginBuyPositionData* day, bool) {
        f.qty += lot.qty;
        f.balance += lot.qty * lot.price;
        double ratio = day ? day->conversionRatio : conversionRatio;
        double occupied = day ? day->tradingMargin : tradingMargin;
        f.margin += creditFloatingContribution(price - lot.price, lot.qty, ratio, lot.price, price);
        f.margin -= lot.price * lot.qty * occupied;
    });
    f.margin -= unfinishedBalance;
    return f;
}

double MarginBuyPosition::computeMargin(double price) const { return valueLots(price).margin; }

double MarginBuyPosition::computeMarketValue(double price) const { return price * (lots_.totalQty() + frozenQty); }

double MarginBuyPosition::getProfit(double price) const {
    return computeMarketValue(price) - debt + realizedProfit - totalInterest;
}

void MarginBuyPosition::getTotalBuyQtyAndBalance(long long& qty, double& balance) const {
    qty = frozenQty;
    balance = 0;
    lots_.forEachLot([&](const TradeData& lot, const MarginBuyPositionData*, bool) {
        qty += lot.qty;
        balance += lot.qty * lot.price;
    });
}

void MarginBuyPosition::updateInterest(double& total) {
    double interest = dailyCharge(interestRate, debt);
    accruedInterest += interest;
    totalInterest += interest;
    total += interest;
}

void MarginBuyPosition::updateInsufficientCash(double& cash) {
    payShortfall(cash);
    insufficientCash += dailyCharge(interestRate, insufficientCash);
}

void MarginBuyPosition::updateDate() {
    lastDayQty = lots_.totalQty();
    todayQty = 0;
    todayBalance = 0;
    lastDayBalance = debt;
    // A day that leaves no lot of its own adds no day: the lots read their
    // day's values and nothing asks for a day by number, so the ledger does
    // not grow with the days a position is flat or only sold.
    // Finished days are not asked for by number: a day store whose lots are
    // all closed starts over, so it does not grow with the run.
    lots_.dropEmptyDays();
    if (!lots_.todayLots().empty()) lots_.closeDay(MarginBuyPositionData{conversionRatio, tradingMargin});
    unfinishedBalance = 0;
}

void MarginBuyPosition::updateDateSecurityReferenceData(int date, bool tradingDay) {
    // The held quantity is counted only for a day without values.
    refreshDailyValues(
        date, TRADING_MARGIN,
        [](const AbstractCreditPosition& self) {
            long long held;
            double balance;
            static_cast<const MarginBuyPosition&>(self).getTotalBuyQtyAndBalance(held, balance);
            return held;
        },
        conversionRatio, tradingMargin, tradingDay);
}

void MarginBuyPosition::handleDividendRecordDay(double cashPerShare, double, double) {
    dividendRecordQty = lots_.totalQty();
    allotmentCash = 0;
    dividendCash = dividendRecordQty * cashPerShare;
}

double MarginBuyPosition::handleExclude(double capitalConversion, double bonusRatio, double) {
    return creditFrozenShares(frozenQty, dividendRecordQty, allotmentCash, capitalConversion, bonusRatio);
}

void MarginBuyPosition::releaseForzenPos() {
    lots_.open(TradeData{0, frozenQty});
    frozenQty = 0;
}

// ---- securities lending ----------------------------------------------------------------------

namespace {

// Short lots opened today cannot be repaid the same day; credited ones can.
bool notRepayableToday(const SecuLendingTradeData& lot, bool today) { return today && !lot.isExRightsLot; }

}  // namespace

SecuLendingPosition::SecuLendingPosition(std::string sym, const DictionarySP& referenceDictionary, int date,
                                         double rate, const MarginReferenceDays* days)
    : AbstractCreditPosition(std::move(sym), referenceDictionary, date, days), feeRate(rate) {
    conversionRatio = openingValue(date, CONVERSION_RATIO);
    lendingMargin = openingValue(date, LENDING_MARGIN);
}

double SecuLendingPosition::addTradeOrder(double reservedPrice, long long releasedQty, double fillPrice,
                                          long long fillQty, double commissionRate) {
    if (!hasDayInfo) refuseTrade("secu lending");
    recordFill(reservedPrice, releasedQty, fillPrice, fillQty, commissionRate);
    lots_.open(SecuLendingTradeData{false, fillPrice, fillQty});
    return realizedProfit;
}

void SecuLendingPosition::addCloseOrder(double price, long long qty, double fee, double& cash,
                                        double& frozenFunds) {
    if (!hasDayInfo) refuseTrade("secu lending");
    if (!lots_.covers(qty, notRepayableToday)) throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
    double cost = 0;
    lots_.consume(qty, notRepayableToday, [&](const SecuLendingTradeData& lot, long long taken,
                                              const SecuLendingPositionData*) { cost += taken * lot.price; });
    double buyValue = qty * price;
    double profit = cost - buyValue - buyValue * fee;
    realizedProfit += profit;
    frozenFunds += profit;
    if (frozenFunds < 0) {
        cash += frozenFunds;
        frozenFunds = 0;
    }
    if (cash < 0) {
        insufficientCash += std::fabs(cash);
        cash = 0;
    }
    payOwed(accruedFee, frozenFunds, cash);
}

void SecuLendingPosition::initPosition(long long qty, double amount, double ratio, double margin, double price) {
    lots_.addFinishedDay(SecuLendingPositionData{ratio, margin}, SecuLendingTradeData{false, amount / qty, qty});
    lastDayQty += qty;
    lastDaySellValue += qty * (amount / qty);
    lastDayBalance = computeDebt(price);
}

CreditLotFigures SecuLendingPosition::valueLots(double price) const {
    CreditLotFigures f;
    f.margin = -accruedFee;
    lots_.forEachLot([&](const SecuLendingTradeData& lot, const SecuLendingPositionData* day, bool) {
        f.qty += lot.qty;
        f.balance += lot.qty * lot.price;
        f.tradeValue += (lot.price - price) * lot.qty;
        double ratio = day ? day->conversionRatio : conversionRatio;
        double occupied = day ? day->lendingMargin : lendingMargin;
        f.margin += creditFloatingContribution(lot.price - price, lot.qty, ratio, lot.price, price);
        f.margin -= lot.qty * price * occupied;
    });
    f.margin -= unfinishedBalance;
    return f;
}

double SecuLendingPosition::computeDebt(double price) const { return price * lots_.totalQty() + unfinishedBalance; }

double SecuLendingPosition::computeMargin(double price) const { return valueLots(price).margin; }

double SecuLendingPosition::computeTradeValueDeductMarketValue(double price) const {
    return valueLots(price).tradeValue;
}

double SecuLendingPosition::getProfit(double price) const {
    return computeTradeValueDeductMarketValue(price) + realizedProfit - totalFee;
}

long long SecuLendingPosition::getClosableTotalQty() const {
    return lots_.sumQty([](const SecuLendingTradeData& lot, bool today) { return !notRepayableToday(lot, today); }) -
           unfinishedCloseQty;
}

void SecuLendingPosition::getTotalSellQtyAndBalance(long long& qty, double& balance) const {
    qty = 0;
    balance = 0;
    lots_.forEachLot([&](const SecuLendingTradeData& lot, const SecuLendingPositionData*, bool) {
        qty += lot.qty;
        balance += lot.qty * lot.price;
    });
}

void SecuLendingPosition::updateShortFee(double price, double& total) {
    double fee = dailyCharge(feeRate, price * lots_.totalQty());
    accruedFee += fee;
    totalFee += fee;
    total += fee;
}

void SecuLendingPosition::updateInsufficientCash(double& cash) {
    payShortfall(cash);
    insufficientCash += dailyCharge(feeRate, insufficientCash);
}

void SecuLendingPosition::updateDate(double price) {
    lastDayQty = lots_.totalQty();
    lastDayBalance = computeDebt(price);
    todayQty = 0;
    todayBalance = 0;
    long long qty;
    getTotalSellQtyAndBalance(qty, lastDaySellValue);
    // As for margin buys: only a day with lots of its own is kept.
    // Finished days are not asked for by number: a day store whose lots are
    // all closed starts over, so it does not grow with the run.
    lots_.dropEmptyDays();
    if (!lots_.todayLots().empty()) lots_.closeDay(SecuLendingPositionData{conversionRatio, lendingMargin});
    unfinishedBalance = 0;
}

void SecuLendingPosition::updateDateSecurityReferenceData(int date, bool tradingDay) {
    refreshDailyValues(
        date, LENDING_MARGIN,
        [](const AbstractCreditPosition& self) {
            return static_cast<const SecuLendingPosition&>(self).lots().totalQty();
        },
        conversionRatio, lendingMargin, tradingDay);
}

void SecuLendingPosition::handleDividendRecordDay(double cashPerShare, double price) {
    recordPrice = price;
    dividendRecordQty = lots_.totalQty();
    dividendCash = dividendRecordQty * cashPerShare;
}

double SecuLendingPosition::equityCompensation(double allotPrice, double allotRatio, double cashPerShare,
                                               double bonusRatio) const {
    double exPrice = (allotRatio * allotPrice + recordPrice - cashPerShare) / ((bonusRatio + 1) + allotRatio);
    if (allotPrice > exPrice || std::fabs(allotPrice - exPrice) < CREDIT_PRICE_TOLERANCE) return 0;
    return dividendRecordQty * allotRatio * (exPrice - allotPrice);
}

void SecuLendingPosition::handleExclude(double capitalConversion, double bonusRatio) {
    long long credited = static_cast<long long>(dividendRecordQty * (bonusRatio + capitalConversion));
    lots_.open(SecuLendingTradeData{true, 0, credited});
    dividendRecordQty = 0;
}

}  // namespace BacktestPlugin
}  // namespace krv
