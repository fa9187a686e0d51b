/*
 * Keeps a symbol's collateral, margin-bought and short-sold shares as lots, and values each lot's
 * margin with the ratios of the day it was opened. Fills open lots and closing trades consume
 * them, while profit, debt and charges move through the cash and frozen funds that callers pass by
 * reference. At a change of day updateDate files today's lots under the ratios still loaded, so it
 * has to run before updateDateSecurityReferenceData brings in the new ones. A day without
 * reference values is accepted only for an empty position, which then refuses trades until values
 * are loaded again.
 */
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
    // One key object is reused for all lookups to spare an allocation each time. The next call
    // overwrites it, so the returned reference must not be kept.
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
    // The order matters: cash is touched only for what the frozen funds leave open, and never when
    // it is zero or negative. Owing 100 with 60 frozen and 30 in cash leaves 10 owed.
    owed = payFromFund(owed, frozenFunds);
    if (owed > 0 && cash > 0) owed = payFromFund(owed, cash);
}

}  // namespace

// ---- the common part ----------------------------------------------------------------------

AbstractMarginPosition::AbstractMarginPosition(std::string sym, const DictionarySP& referenceDictionary, int date,
                                               const MarginReferenceDays* days)
    : infoDate_(date), symbol_(std::move(sym)), referenceDays_(days) {
    // With prepared days the dictionary is not read and refInfo_ stays empty, so each later read
    // has to test referenceDays_ before it turns to refInfo_.
    if (days != nullptr) return;
    ConstantSP entry = referenceDictionary.isNull() ? ConstantSP() : referenceDictionary->get(new String(symbol_));
    if (!isDictionaryValue(entry))
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol " + symbol_ + ".");
    refInfo_ = DictionarySP(static_cast<Dictionary*>(entry.get()));
}

double AbstractMarginPosition::getSecuRefVal(const ConstantSP& day, const std::string& key) {
    ConstantSP value = day->getMember(new String(key));
    // The type must be exactly double: an integer 1 in the table is refused, not converted.
    if (value.isNull() || value->isNull() || value->getType() != DT_DOUBLE)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid margin trading infomation, can't get " + key + ".");
    return value->getDouble();
}

// Used by the constructors, where a missing day or value has to throw: a new position cannot start
// without its ratios. Later days go through readDailyValues, which reports a missing day by
// returning false.
double AbstractMarginPosition::openingValue(int date, MarginReferenceField field) const {
    if (referenceDays_ == nullptr) return getSecuRefVal(getDaySecuRefInfo(symbol_, date), marginReferenceKey(field));
    const MarginDayValues* day = referenceDays_->find(date, referenceHint_);
    if (day == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of " + symbol_ + " at date " +
                               Date::toString(date) + ".");
    const MarginDayValue& value = day->fields[field];
    if (!value.isDouble || value.isNull)
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] Invalid margin trading infomation, can't get ") +
                               marginReferenceKey(field) + ".");
    return value.value;
}

// An absent day and an entry that is no dictionary both come back as an empty pointer, and the
// caller decides whether that is an error.
ConstantSP AbstractMarginPosition::findDay(int date) const {
    ConstantSP day = refInfo_->get(dateKey(dateKey_, date));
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
    // Indexed by the enum's value, so the texts must keep the enum's order. A further field also
    // needs room in the loop over three fields in readDailyValues.
    static const char* const KEYS[] = {"conversionRatio", "tradingMargin", "lendingMargin"};
    return KEYS[field];
}

// Tries the cheapest source first: the run of equal days last read, then the row cursor, then a
// search, and the dictionary only without prepared days. Returns false for a missing day but
// throws for a day whose requested value is unreadable; out may then be partly written.
bool AbstractMarginPosition::readDailyValues(int date, const MarginReferenceField* fields, double* out, int count,
                                             bool tradingDay) const {
    const auto invalid = [] { throw RuntimeException("[PLUGIN::BACKTEST] Invalid margin trading infomation."); };
    if (referenceDays_ != nullptr) {
        const MarginDayValues* day = nullptr;
        const unsigned long long version = referenceDays_->version();
        // The caller must vouch for a trading day, because a date inside the run may have no row
        // of its own and would have to return false. A new version of the store makes the
        // remembered run void.
        if (tradingDay && dayVersion_ == version && date >= runFrom_ && date <= runTo_) {
            // A trading day inside the run of the day last read: the same values.
            for (int i = 0; i < count; ++i) {
                // The shift binds before the mask. With readable bits 5 (fields 0 and 2), field 1
                // gives 5 >> 1 = 2, and 2 & 1 = 0, so it is refused.
                if ((runReadable_ >> fields[i] & 1) == 0) invalid();
                out[i] = runValues_[fields[i]];
            }
            return true;
        }
        // The cursor points straight into the store's rows, so it is followed only under the
        // version it was taken from.
        if (dayCursor_ != nullptr && dayVersion_ == version) {
            if (dayCursor_->date == date) {
                day = &dayCursor_->values;
            } else if (dayCursor_->date < date) {
                // The next trading day: a step or a few (a weekend, a holiday).
                const MarginReferenceDays::Day* next = dayCursor_ + 1;
                // Starts one row after the cursor and moves at most four more, so the fifth
                // following row is the furthest reached. A longer gap, or an earlier date, falls
                // to the search below.
                for (int step = 0; step < 4 && next < dayEnd_ && next->date < date; ++step) ++next;
                if (next < dayEnd_ && next->date == date) day = &(dayCursor_ = next)->values;
            }
        }
        if (day == nullptr) {
            day = referenceDays_->find(date, referenceHint_);
            if (day == nullptr) return false;
            // The search leaves the index of the row it found in referenceHint_, which places the
            // cursor for the following days.
            dayCursor_ = referenceDays_->begin() + referenceHint_;
            dayEnd_ = referenceDays_->end();
            dayVersion_ = version;
        }
        for (int i = 0; i < count; ++i) {
            const MarginDayValue& value = day->fields[fields[i]];
            if (!value.isDouble || value.isNull) invalid();
            out[i] = value.value;
        }
        // The day read is the cursor's; its run is kept when the runs are marked.
        const bool marked = referenceDays_->runsMarked();
        // Without marked runs the range 1 to 0 is empty, so no date can match it and each day is
        // read from its row. A marked run starts at the date read, not at the run's first day.
        runFrom_ = marked ? date : 1;
        runTo_ = marked ? dayCursor_->runEnd : 0;
        runReadable_ = 0;
        // All three fields are kept, not just the requested ones. An unreadable one only leaves
        // its bit clear and causes an error when it is asked for.
        for (int f = 0; f < 3; ++f) {
            const MarginDayValue& value = day->fields[f];
            runValues_[f] = value.value;
            if (value.isDouble && !value.isNull) runReadable_ |= static_cast<unsigned char>(1 << f);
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

// Zero or negative cash pays nothing, and what cannot be paid stays in insufficientCash_ for a
// later day.
void AbstractMarginPosition::payShortfall(double& cash) {
    if (cash > 0) insufficientCash_ = payFromFund(insufficientCash_, cash);
}

void AbstractMarginPosition::refuseTrade(const char* kind) const {
    throw RuntimeException(std::string("[PLUGIN::BACKTEST] Can't update ") + kind +
                           " position because miss margin trading infomation of symbol " + symbol_ + " at date " +
                           Date::toString(infoDate_) + ".");
}

void AbstractMarginPosition::refuseMissingDay(int date) const {
    throw RuntimeException("[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol " + symbol_ + " at date " +
                           Date::toString(date) + ".");
}

// Hands the dividend out once: the amount is cleared, so a second call gives 0.
double AbstractMarginPosition::receiveDividendCash() {
    double cash = dividendCash_;
    dividendCash_ = 0;
    return cash;
}

// ---- margin buying and lending ------------------------------------------------------------

void AbstractCreditPosition::increaseUnfinishedBalance(GeneralOrderInfo& order, double price) {
    order.creditValue = price;
    unfinishedBalance_ += order.qty * price;
}

void AbstractCreditPosition::clearUnfinishedTrade() {
    unfinishedBalance_ = 0;
    unfinishedCloseQty_ = 0;
}

// The reservation is released at the price it was made with, not the fill price, or a remainder
// would stay behind. An order for 100 at 10 reserves 1,000; a fill of 40 at 9.8 that releases 40
// takes off 400 and leaves 600.
void AbstractCreditPosition::recordFill(double reservedPrice, long long releasedQty, double fillPrice,
                                        long long fillQty, double commissionRate) {
    todayQty_ += fillQty;
    todayBalance_ += fillQty * fillPrice;
    unfinishedBalance_ -= releasedQty * reservedPrice;
    // Commission lowers the realized profit at once; the lot's price and the debt are kept without
    // it.
    realizedProfit_ -= fillQty * fillPrice * commissionRate;
}

// Shared by both credit kinds, which pass their own margin field and a way to count what they
// hold. A missing day throws if anything is held; otherwise both ratios become 0 and hasDayInfo_
// blocks trades.
void AbstractCreditPosition::refreshDailyValues(int date, MarginReferenceField marginField,
                                                long long (*heldQty)(const AbstractCreditPosition&),
                                                double& ratio, double& margin, bool tradingDay) {
    infoDate_ = date;
    const MarginReferenceField fields[] = {CONVERSION_RATIO, marginField};
    double values[2];
    if (readDailyValues(date, fields, values, 2, tradingDay)) {
        hasDayInfo_ = true;
        ratio = values[0];
        margin = values[1];
        return;
    }
    hasDayInfo_ = false;
    if (heldQty(*this) != 0) refuseMissingDay(date);
    ratio = 0;
    margin = 0;
}

namespace {

// The bonus and conversion shares credited at the ex-rights date, not yet
// tradable; no allotment is applied, so the allotment cash handed back is 0.
double creditFrozenShares(long long& frozenQty, long long& recordQty, double& allotmentCash, double capitalConversion,
                          double bonusRatio) {
    // Fractions of a share are dropped: 333 recorded shares at a total ratio of 0.5 give 166. The
    // quantity is set, not added, so shares frozen earlier must have been released before.
    // Clearing the record keeps the same holding from being credited again.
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
    todayRecord_.conversionRatio = openingValue(date, CONVERSION_RATIO);
    todayRecord_.qty = 0;
}

// Direction 1 adds shares, 2 and 7 take them away, and anything else throws before a field is
// changed. The result is the remaining buy value.
double CollateralPosition::updatePosition(int direction, long long qty, double price) {
    if (!hasDayInfo_) refuseTrade("collateral");
    double value = qty * price;
    if (direction == 1) {
        todayBuyQty_ += qty;
        positionQty_ += qty;
        todayRecord_.qty += qty;
        todayBuyValue_ += value;
        buyValue_ += value;
        return buyValue_;
    }
    if (direction == 2 || direction == 7) {
        positionQty_ -= qty;
        // Sales come off at their sale price, so the average is a cost net of proceeds: 100 bought
        // at 10 and 50 sold at 12 leave 400 for 50 shares, an average of 8.
        buyValue_ -= value;
        // A sale beyond the earlier records takes the rest from today's purchases.
        todayRecord_.qty -= earlier_.consume(qty, [](const CollateralTradeData&, long long, const NoDayRecord*) {});
        return buyValue_;
    }
    throw RuntimeException("[PLUGIN::BACKTEST] Unknown trade direction " + std::to_string(direction) + ".");
}

// Opening shares go to the earlier records with their own ratio, so they do not count as bought
// today. Position and buy value are set, not added to.
void CollateralPosition::initPosition(long long qty, double price, double ratio) {
    positionQty_ = qty;
    lastDayPositionQty_ = qty;
    buyValue_ = lastDayBuyValue_ = price * qty;
    earlier_.open(CollateralTradeData{ratio, qty});
}

// Each record keeps the ratio of its day. At a price of 10, 100 earlier shares at 0.7 and 50 of
// today's at 0.6 give 700 + 300 = 1,000. Frozen shares add nothing until they are released.
double CollateralPosition::computeMargin(double price) const {
    double margin = 0;
    earlier_.forEachLot([&](const CollateralTradeData& record, const NoDayRecord*, bool) {
        margin += record.qty * price * record.conversionRatio;
    });
    return margin + todayRecord_.qty * price * todayRecord_.conversionRatio;
}

// Frozen bonus shares count in the divisor, so they lower the average from the moment they are
// credited.
double CollateralPosition::getBuyAvgPrice() const {
    long long held = positionQty_ + frozenQty_;
    return held == 0 ? 0 : buyValue_ / held;
}

void CollateralPosition::updateDate() {
    lastDayBuyValue_ = todayBuyValue_;
    todayBuyValue_ = 0;
    lastDayPositionQty_ = frozenQty_ + positionQty_;
    todayBuyQty_ = 0;
    // A day without purchases adds no record (its record would count nothing).
    if (todayRecord_.qty != 0) earlier_.open(todayRecord_);
    todayRecord_.qty = 0;
}

void CollateralPosition::updateDateSecurityReferenceData(int date, bool tradingDay) {
    infoDate_ = date;
    // Written straight into today's record: shares of earlier days keep the ratios they were filed
    // with.
    if (readDailyValues(date, COLLATERAL_FIELDS, &todayRecord_.conversionRatio, 1, tradingDay)) {
        hasDayInfo_ = true;
        return;
    }
    hasDayInfo_ = false;
    if (positionQty_ > 0) refuseMissingDay(date);
    todayRecord_.conversionRatio = 0;
}

// Only tradable shares earn the dividend and set the base for the bonus shares that handleExclude
// credits later.
void CollateralPosition::handleDividendRecordDay(double cashPerShare, double, double) {
    dividendRecordQty_ = positionQty_;
    allotmentCash_ = 0;
    dividendCash_ = positionQty_ * cashPerShare;
}

double CollateralPosition::handleExclude(double capitalConversion, double bonusRatio, double) {
    return creditFrozenShares(frozenQty_, dividendRecordQty_, allotmentCash_, capitalConversion, bonusRatio);
}

void CollateralPosition::releaseForzenPos() {
    // Released shares join today's record and so take today's ratio. The buy value stays as it is,
    // since they cost nothing.
    todayRecord_.qty += frozenQty_;
    positionQty_ += frozenQty_;
    frozenQty_ = 0;
}

// ---- margin buying ---------------------------------------------------------------------------

MarginBuyPosition::MarginBuyPosition(std::string sym, const DictionarySP& referenceDictionary, int date, double rate,
                                     const MarginReferenceDays* days)
    : AbstractCreditPosition(std::move(sym), referenceDictionary, date, days), interestRate_(rate) {
    conversionRatio_ = openingValue(date, CONVERSION_RATIO);
    tradingMargin_ = openingValue(date, TRADING_MARGIN);
}

// Opens one lot per fill and borrows its full value; a fill of 100 at 10 raises the debt by 1,000.
double MarginBuyPosition::addTradeOrder(double reservedPrice, long long releasedQty, double fillPrice,
                                        long long fillQty, double commissionRate) {
    if (!hasDayInfo_) refuseTrade("margin buy");
    recordFill(reservedPrice, releasedQty, fillPrice, fillQty, commissionRate);
    lots_.open(TradeData{fillPrice, fillQty});
    debt_ += fillQty * fillPrice;
    return realizedProfit_;
}

// Sells borrowed-for shares and settles the result. A lot of 100 at 10 sold at 12 with a fee rate
// of 0.001 repays 1,000 of debt and leaves 1,200 * 0.999 - 1,000 = 198.8 as profit for cash.
void MarginBuyPosition::addCloseOrder(double price, long long qty, double feeRate, double& cash,
                                      double& frozenFunds) {
    if (!hasDayInfo_) refuseTrade("margin buy");
    // Tested before anything changes, so a refused close leaves lots, debt and cash as they were.
    if (!lots_.covers(qty)) throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
    double cost = 0;
    lots_.consume(qty, [&](const TradeData& lot, long long taken, const MarginBuyPositionData*) {
        debt_ -= taken * lot.price;
        cost += taken * lot.price;
    });
    // Happens when repayAmount has already paid part of the debt. With 600 of 1,000 repaid,
    // closing the whole lot takes 400 to -600, and those 600 go back to cash.
    if (debt_ < 0) {
        cash += std::fabs(debt_);
        debt_ = 0;
    }
    double profit = qty * price * (1 - feeRate) - cost;
    realizedProfit_ += profit;
    cash += profit;
    // A loss larger than the cash becomes a shortfall on the position: cash 100 and a loss of 300
    // leave cash 0 and 200 owed.
    if (cash < 0) {
        insufficientCash_ += std::fabs(cash);
        cash = 0;
    }
    // Remaining debt has first claim on the frozen funds; interest gets what is left of them, then
    // cash.
    if (debt_ > 0) debt_ = payFromFund(debt_, frozenFunds);
    payOwed(accruedInterest_, frozenFunds, cash);
}

// Takes the whole amount and gives back what exceeds the debt: 500 against a debt of 300 returns
// 300 and puts 200 back into cash. The lots are not touched, so the debt can fall below their
// cost.
double MarginBuyPosition::repayAmount(double& cash, double amount) {
    cash -= amount;
    if (amount >= debt_) {
        double repaid = debt_;
        cash += amount - debt_;
        debt_ = 0;
        return repaid;
    }
    debt_ -= amount;
    return amount;
}

void MarginBuyPosition::initPosition(long long qty, double amount, double ratio, double margin) {
    // The amount is spread over the shares to get the lot price, so qty must not be 0.
    lots_.addFinishedDay(MarginBuyPositionData{ratio, margin}, TradeData{amount / qty, qty});
    debt_ += amount;
    lastDayQty_ += qty;
    lastDayBalance_ = debt_;
}

// One pass over the lots gives quantity, cost and margin together. Frozen shares count in the
// quantity but have no cost. The margin starts below zero by the unpaid interest and finally loses
// the value reserved for unfilled orders.
CreditLotFigures MarginBuyPosition::valueLots(double price) const {
    CreditLotFigures f;
    f.qty = frozenQty_;
    f.margin = -accruedInterest_;
    lots_.forEachLot([&](const TradeData& lot, const MarginBuyPositionData* day, bool) {
        f.qty += lot.qty;
        f.balance += lot.qty * lot.price;
        // A lot without a day was opened today and takes the ratios now loaded; older lots use
        // those filed with their day.
        double ratio = day ? day->conversionRatio : conversionRatio_;
        double occupied = day ? day->tradingMargin : tradingMargin_;
        f.margin += creditFloatingContribution(price - lot.price, lot.qty, ratio, lot.price, price);
        f.margin -= lot.price * lot.qty * occupied;
    });
    f.margin -= unfinishedBalance_;
    return f;
}

double MarginBuyPosition::computeMargin(double price) const { return valueLots(price).margin; }

double MarginBuyPosition::computeMarketValue(double price) const { return price * (lots_.totalQty() + frozenQty_); }

// With a market value of 1,200, a debt of 1,000, a realized result of -1.2 and 5 of interest the
// profit is 193.8. Interest counts here whether paid or not.
double MarginBuyPosition::getProfit(double price) const {
    return computeMarketValue(price) - debt_ + realizedProfit_ - totalInterest_;
}

void MarginBuyPosition::getTotalBuyQtyAndBalance(long long& qty, double& balance) const {
    qty = frozenQty_;
    balance = 0;
    lots_.forEachLot([&](const TradeData& lot, const MarginBuyPositionData*, bool) {
        qty += lot.qty;
        balance += lot.qty * lot.price;
    });
}

// The charge goes to the unpaid amount, which closing trades reduce, to the position's running
// sum, which is not reduced by payments, and to the caller's total.
void MarginBuyPosition::updateInterest(double& total) {
    double interest = dailyCharge(interestRate_, debt_);
    accruedInterest_ += interest;
    totalInterest_ += interest;
    total += interest;
}

// Pays before charging, so interest falls only on the part of the shortfall that cash could not
// cover.
void MarginBuyPosition::updateInsufficientCash(double& cash) {
    payShortfall(cash);
    insufficientCash_ += dailyCharge(interestRate_, insufficientCash_);
}

void MarginBuyPosition::updateDate() {
    lastDayQty_ = lots_.totalQty();
    todayQty_ = 0;
    todayBalance_ = 0;
    lastDayBalance_ = debt_;
    // A day that leaves no lot of its own adds no day: the lots read their
    // day's values and nothing asks for a day by number, so the ledger does
    // not grow with the days a position is flat or only sold.
    // Finished days are not asked for by number: a day store whose lots are
    // all closed starts over, so it does not grow with the run.
    lots_.dropEmptyDays();
    if (!lots_.todayLots().empty()) lots_.closeDay(MarginBuyPositionData{conversionRatio_, tradingMargin_});
    // Value reserved for unfilled orders does not carry over to the next day.
    unfinishedBalance_ = 0;
}

void MarginBuyPosition::updateDateSecurityReferenceData(int date, bool tradingDay) {
    // The held quantity is counted only for a day without values.
    refreshDailyValues(
        date, TRADING_MARGIN,
        [](const AbstractCreditPosition& self) {
            // Includes frozen shares, so a position left with bonus shares alone also refuses a
            // day without values.
            long long held;
            double balance;
            static_cast<const MarginBuyPosition&>(self).getTotalBuyQtyAndBalance(held, balance);
            return held;
        },
        conversionRatio_, tradingMargin_, tradingDay);
}

void MarginBuyPosition::handleDividendRecordDay(double cashPerShare, double, double) {
    dividendRecordQty_ = lots_.totalQty();
    allotmentCash_ = 0;
    dividendCash_ = dividendRecordQty_ * cashPerShare;
}

double MarginBuyPosition::handleExclude(double capitalConversion, double bonusRatio, double) {
    return creditFrozenShares(frozenQty_, dividendRecordQty_, allotmentCash_, capitalConversion, bonusRatio);
}

void MarginBuyPosition::releaseForzenPos() {
    // Released shares form a lot at price 0: they add no cost and no debt, and when sold their
    // proceeds less the fee are all profit.
    lots_.open(TradeData{0, frozenQty_});
    frozenQty_ = 0;
}

// ---- securities lending ----------------------------------------------------------------------

namespace {

// Short lots opened today cannot be repaid the same day; credited ones can.
bool notRepayableToday(const SecuLendingTradeData& lot, bool today) { return today && !lot.isExRightsLot; }

}  // namespace

SecuLendingPosition::SecuLendingPosition(std::string sym, const DictionarySP& referenceDictionary, int date,
                                         double rate, const MarginReferenceDays* days)
    : AbstractCreditPosition(std::move(sym), referenceDictionary, date, days), feeRate_(rate) {
    conversionRatio_ = openingValue(date, CONVERSION_RATIO);
    lendingMargin_ = openingValue(date, LENDING_MARGIN);
}

// No debt is stored here: what is owed is shares, so computeDebt works it out from the current
// price.
double SecuLendingPosition::addTradeOrder(double reservedPrice, long long releasedQty, double fillPrice,
                                          long long fillQty, double commissionRate) {
    if (!hasDayInfo_) refuseTrade("secu lending");
    recordFill(reservedPrice, releasedQty, fillPrice, fillQty, commissionRate);
    lots_.open(SecuLendingTradeData{false, fillPrice, fillQty});
    return realizedProfit_;
}

void SecuLendingPosition::addCloseOrder(double price, long long qty, double fee, double& cash,
                                        double& frozenFunds) {
    if (!hasDayInfo_) refuseTrade("secu lending");
    // The same filter guards the test and the consumption below; if they differed, the test could
    // pass on lots that are then skipped.
    if (!lots_.covers(qty, notRepayableToday)) throw RuntimeException("[PLUGIN::BACKTEST] Close position failed.");
    double cost = 0;
    lots_.consume(qty, notRepayableToday, [&](const SecuLendingTradeData& lot, long long taken,
                                              const SecuLendingPositionData*) { cost += taken * lot.price; });
    double buyValue = qty * price;
    double profit = cost - buyValue - buyValue * fee;
    realizedProfit_ += profit;
    // Gains stay in the frozen funds, and losses run through frozen funds, then cash, then the
    // shortfall. With 100 frozen, 80 in cash and a loss of 250, both end at 0 and 70 is owed.
    frozenFunds += profit;
    if (frozenFunds < 0) {
        cash += frozenFunds;
        frozenFunds = 0;
    }
    if (cash < 0) {
        insufficientCash_ += std::fabs(cash);
        cash = 0;
    }
    payOwed(accruedFee_, frozenFunds, cash);
}

void SecuLendingPosition::initPosition(long long qty, double amount, double ratio, double margin, double price) {
    lots_.addFinishedDay(SecuLendingPositionData{ratio, margin}, SecuLendingTradeData{false, amount / qty, qty});
    lastDayQty_ += qty;
    lastDaySellValue_ += qty * (amount / qty);
    lastDayBalance_ = computeDebt(price);
}

// Unlike margin buying, the margin occupied follows the current price, not the opening one. For
// 100 shares sold at 12, now at 10, with a lending margin of 0.5, tradeValue is 200 and 500 is
// occupied.
CreditLotFigures SecuLendingPosition::valueLots(double price) const {
    CreditLotFigures f;
    f.margin = -accruedFee_;
    lots_.forEachLot([&](const SecuLendingTradeData& lot, const SecuLendingPositionData* day, bool) {
        f.qty += lot.qty;
        f.balance += lot.qty * lot.price;
        f.tradeValue += (lot.price - price) * lot.qty;
        double ratio = day ? day->conversionRatio : conversionRatio_;
        double occupied = day ? day->lendingMargin : lendingMargin_;
        f.margin += creditFloatingContribution(lot.price - price, lot.qty, ratio, lot.price, price);
        f.margin -= lot.qty * price * occupied;
    });
    f.margin -= unfinishedBalance_;
    return f;
}

// Orders not yet filled count as owed at their reserved value.
double SecuLendingPosition::computeDebt(double price) const { return price * lots_.totalQty() + unfinishedBalance_; }

double SecuLendingPosition::computeMargin(double price) const { return valueLots(price).margin; }

double SecuLendingPosition::computeTradeValueDeductMarketValue(double price) const {
    return valueLots(price).tradeValue;
}

double SecuLendingPosition::getProfit(double price) const {
    return computeTradeValueDeductMarketValue(price) + realizedProfit_ - totalFee_;
}

// Lots of earlier days and credited lots can be repaid, less what open closing orders already
// claim: 300 earlier, 100 sold today, 50 credited and 80 claimed give 270.
long long SecuLendingPosition::getClosableTotalQty() const {
    return lots_.sumQty([](const SecuLendingTradeData& lot, bool today) { return !notRepayableToday(lot, today); }) -
           unfinishedCloseQty_;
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
    // Charged on the filled lots at the given price; unfilled orders, though part of computeDebt,
    // pay no fee.
    double fee = dailyCharge(feeRate_, price * lots_.totalQty());
    accruedFee_ += fee;
    totalFee_ += fee;
    total += fee;
}

void SecuLendingPosition::updateInsufficientCash(double& cash) {
    payShortfall(cash);
    insufficientCash_ += dailyCharge(feeRate_, insufficientCash_);
}

void SecuLendingPosition::updateDate(double price) {
    lastDayQty_ = lots_.totalQty();
    // Must be read before unfinishedBalance_ is cleared below, since computeDebt includes it.
    lastDayBalance_ = computeDebt(price);
    todayQty_ = 0;
    todayBalance_ = 0;
    long long qty;
    getTotalSellQtyAndBalance(qty, lastDaySellValue_);
    // As for margin buys: only a day with lots of its own is kept.
    // Finished days are not asked for by number: a day store whose lots are
    // all closed starts over, so it does not grow with the run.
    lots_.dropEmptyDays();
    if (!lots_.todayLots().empty()) lots_.closeDay(SecuLendingPositionData{conversionRatio_, lendingMargin_});
    unfinishedBalance_ = 0;
}

void SecuLendingPosition::updateDateSecurityReferenceData(int date, bool tradingDay) {
    refreshDailyValues(
        date, LENDING_MARGIN,
        [](const AbstractCreditPosition& self) {
            return static_cast<const SecuLendingPosition&>(self).lots().totalQty();
        },
        conversionRatio_, lendingMargin_, tradingDay);
}

// The price and quantity kept here feed equityCompensation, which has to be called before
// handleExclude clears the quantity.
void SecuLendingPosition::handleDividendRecordDay(double cashPerShare, double price) {
    recordPrice_ = price;
    dividendRecordQty_ = lots_.totalQty();
    dividendCash_ = dividendRecordQty_ * cashPerShare;
}

// Pays for the value of an allotment on the borrowed shares. With a recorded price of 11, an
// allotment of 0.2 at 5 and no dividend or bonus, the ex-rights price is (1 + 11) / 1.2 = 10, so
// 1,000 shares give 1,000 * 0.2 * 5 = 1,000.
double SecuLendingPosition::equityCompensation(double allotPrice, double allotRatio, double cashPerShare,
                                               double bonusRatio) const {
    double exPrice = (allotRatio * allotPrice + recordPrice_ - cashPerShare) / ((bonusRatio + 1) + allotRatio);
    // An allotment at or above the ex-rights price is worth nothing, and the tolerance keeps
    // rounding noise from producing a tiny payment.
    if (allotPrice > exPrice || std::fabs(allotPrice - exPrice) < CREDIT_PRICE_TOLERANCE) return 0;
    return dividendRecordQty_ * allotRatio * (exPrice - allotPrice);
}

void SecuLendingPosition::handleExclude(double capitalConversion, double bonusRatio) {
    long long credited = static_cast<long long>(dividendRecordQty_ * (bonusRatio + capitalConversion));
    // The extra shares are owed at once: a lot at price 0 raises the debt by its market value, and
    // its flag lets it be repaid the same day. Fractions are dropped.
    lots_.open(SecuLendingTradeData{true, 0, credited});
    dividendRecordQty_ = 0;
}

}  // namespace BacktestPlugin
}  // namespace krv
