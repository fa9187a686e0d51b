// Positions of a securities credit account: collateral bought with own cash,
// shares bought on margin, and shares borrowed and sold short. Each reads its
// symbol's daily reference values (conversion ratio, trading or lending
// margin) from the engine's reference dictionary: symbol -> date -> values.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/EngineRecords.h"
#include "core/PositionLedger.h"
#include "krv/dictionary.h"

namespace krv {
namespace BacktestPlugin {

// Lets a test set a position's figures directly (defined by the tests that use it).
struct MarginPositionProbe;

// One reference value of a day as its row holds it.
struct MarginDayValue {
    double value = 0;
    bool isDouble = false;  // a DOUBLE is there (possibly null)
    bool isNull = true;
};

// The reference values positions read, by day, decoded once from a symbol's
// rows so that the daily refresh and the order checks need no dictionary
// lookups. They mirror the rows of the reference dictionary.
enum MarginReferenceField { CONVERSION_RATIO, TRADING_MARGIN, LENDING_MARGIN };
struct MarginDayValues {
    MarginDayValue fields[3];
    // Marginable, eligible for margin trading, for lending: once set, kept.
    bool eligible[3] = {false, false, false};
};

// One symbol's days in date order; a reader keeps where it last found its
// day, so reading the next day of a walk is one step.
class MarginReferenceDays {
public:
    // A day beside its values: a lookup touches one place. `runEnd` is the
    // last date up to which the values stay the same on every trading day
    // (markRuns; the day's own date until then).
    struct Day {
        int date;
        int runEnd;
        MarginDayValues values;
    };

    // The values of `date`, null when it has none. The caller's hint is
    // tried first, then the last place any reader found.
    const MarginDayValues* find(int date, size_t& hint) const {
        if (hint < days_.size() && days_[hint].date == date) return &days_[hint].values;
        if (hint + 1 < days_.size() && days_[hint + 1].date == date) return &days_[++hint].values;
        if (&hint != &this->hint && this->hint < days_.size() && days_[this->hint].date == date) {
            hint = this->hint;
            return &days_[hint].values;
        }
        // The range's ends are kept beside the store: no reads of its far ends.
        if (days_.empty() || date < firstDate_ || date > lastDate_) return nullptr;
        // Days are spread about evenly: start where the date would sit and
        // look a few days either way before searching the whole range.
        const long long span = static_cast<long long>(lastDate_) - firstDate_;
        size_t at = span == 0 ? 0
                              : static_cast<size_t>((static_cast<long long>(date) - firstDate_) *
                                                    static_cast<long long>(days_.size() - 1) / span);
        for (int step = 0; step < 8; ++step) {
            const int here = days_[at].date;
            if (here == date) {
                hint = at;
                return &days_[at].values;
            }
            if (here < date ? at + 1 >= days_.size() || days_[at + 1].date > date : at == 0 || days_[at - 1].date < date)
                return nullptr;  // between two neighbouring days
            at = here < date ? at + 1 : at - 1;
        }
        auto it = lowerBound(date);
        if (it == days_.end() || it->date != date) return nullptr;
        hint = static_cast<size_t>(it - days_.begin());
        return &it->values;
    }
    // The values of `date` for writing, made empty when it has none. The
    // caller may change them: the version moves and the runs are unmarked,
    // so whatever was read from the days before is read again.
    MarginDayValues& at(int date) {
        auto it = lowerBound(date);
        if (it == days_.end() || it->date != date) {
            it = days_.insert(it, Day{date, date, MarginDayValues()});
            firstDate_ = days_.front().date;
            lastDate_ = days_.back().date;
        }
        ++version_;
        runsMarked_ = false;
        return it->values;
    }
    const Day* begin() const { return days_.data(); }
    const Day* end() const { return days_.data() + days_.size(); }

    // Marks each day's run: the days after it with the same values and flags and no
    // trading day without a row among them, so that every trading day from
    // a day to its runEnd has a row with its values. tradingDaysBetween(a, b)
    // counts the trading days strictly between two dates.
    template <class Between>
    void markRuns(Between&& tradingDaysBetween) {
        for (size_t k = days_.size(); k-- > 0;) {
            Day& day = days_[k];
            day.runEnd = day.date;
            if (k + 1 == days_.size()) continue;
            const Day& next = days_[k + 1];
            if (tradingDaysBetween(day.date, next.date) == 0 && sameValues(day.values, next.values))
                day.runEnd = next.runEnd;
        }
        runsMarked_ = true;
        ++version_;
    }
    // Whether the runs are marked for the days as they are now.
    bool runsMarked() const { return runsMarked_; }
    // Whether two days' values and flags are the same.
    static bool sameValues(const MarginDayValues& a, const MarginDayValues& b) {
        for (int f = 0; f < 3; ++f) {
            if (a.eligible[f] != b.eligible[f]) return false;
            const MarginDayValue& x = a.fields[f];
            const MarginDayValue& y = b.fields[f];
            if (x.isDouble != y.isDouble || x.isNull != y.isNull) return false;
            if (std::memcmp(&x.value, &y.value, sizeof x.value) != 0) return false;
        }
        return true;
    }

    // Moves with every write (at, markRuns): a reader's kept day, cursor or
    // run is good while the version it was read at is the current one.
    unsigned long long version() const { return version_; }
    // The place of the last day the owner looked up.
    mutable size_t hint = 0;

private:
    std::vector<Day>::const_iterator lowerBound(int date) const {
        return std::lower_bound(days_.begin(), days_.end(), date, [](const Day& d, int v) { return d.date < v; });
    }
    std::vector<Day>::iterator lowerBound(int date) {
        return std::lower_bound(days_.begin(), days_.end(), date, [](const Day& d, int v) { return d.date < v; });
    }
    std::vector<Day> days_;
    int firstDate_ = 0, lastDate_ = 0;
    bool runsMarked_ = false;
    unsigned long long version_ = 1;  // 0: never read
};

// The key of a field in a day's row.
const char* marginReferenceKey(MarginReferenceField field);

class AbstractMarginPosition {
public:
    // With `days`, the symbol's decoded days are read instead of the dictionary's rows.
    AbstractMarginPosition(std::string symbol, const DictionarySP& referenceDictionary, int date,
                           const MarginReferenceDays* days = nullptr);

    // The DOUBLE `key` of a day's values.
    static double getSecuRefVal(const ConstantSP& day, const std::string& key);
    // The values of `date`; refused when there are none.
    ConstantSP getDaySecuRefInfo(const std::string& symbol, int date) const;

    const std::string& symbol() const { return symbol_; }
    // The quantity unfinished close orders hold.
    long long unfinishedCloseQty() const { return unfinishedCloseQty_; }
    void reserveCloseQty(long long qty) { unfinishedCloseQty_ += qty; }
    void releaseCloseQty(long long qty) { unfinishedCloseQty_ -= qty; }
    // A day end: unfinished orders hold nothing any more.
    void clearCloseReservation() { unfinishedCloseQty_ = 0; }
    // What cash could not pay, owed by the position.
    double insufficientCash() const { return insufficientCash_; }
    void addShortfall(double amount) { insufficientCash_ += amount; }
    // Whether the position has today's reference values, and the day it read last.
    bool hasDayInfo() const { return hasDayInfo_; }
    int infoDate() const { return infoDate_; }
    // The place in its book, which keeps its valuation.
    size_t bookIndex() const { return bookIndex_; }
    void setBookIndex(size_t index) { bookIndex_ = index; }
    long long lastDayQty() const { return lastDayQty_; }
    double lastDayBalance() const { return lastDayBalance_; }
    long long todayQty() const { return todayQty_; }
    double todayBalance() const { return todayBalance_; }
    long long dividendRecordQty() const { return dividendRecordQty_; }
    // Fixed at the record date, not yet paid.
    double dividendCash() const { return dividendCash_; }

    // The dividend fixed at the record date; it is handed out once.
    double receiveDividendCash();
    // Refuses, as a trade of `kind` would, when today's values are missing.
    void checkTradable(const char* kind) const {
        if (!hasDayInfo_) refuseTrade(kind);
    }

protected:
    // The DOUBLE `field` of `date` for a new position: refused when the
    // date has no values or the value is not a DOUBLE.
    double openingValue(int date, MarginReferenceField field) const;
    // The values of `date` for a daily refresh: null when the date has none.
    ConstantSP findDay(int date) const;
    // Reads `count` fields of the values of `date` for a daily refresh;
    // false when the date has none. `tradingDay`: the date is a day of the
    // trading calendar the runs were marked with.
    bool readDailyValues(int date, const MarginReferenceField* fields, double* out, int count,
                         bool tradingDay = false) const;
    // Pays the shortfall back out of positive cash.
    void payShortfall(double& cash);
    [[noreturn]] void refuseTrade(const char* kind) const;
    [[noreturn]] void refuseMissingDay(int date) const;

    // The figures every kind of credit position keeps, moved by the kinds' own operations.
    long long unfinishedCloseQty_ = 0;
    double insufficientCash_ = 0;
    bool hasDayInfo_ = true;
    int infoDate_ = 0;
    long long lastDayQty_ = 0;
    double lastDayBalance_ = 0;
    long long todayQty_ = 0;
    double todayBalance_ = 0;
    long long dividendRecordQty_ = 0;
    double dividendCash_ = 0;

private:
    friend struct MarginPositionProbe;
    std::string symbol_;
    DictionarySP refInfo_;
    size_t bookIndex_ = 0;
    // The symbol's decoded days when the owner keeps them (else the rows are read).
    const MarginReferenceDays* referenceDays_ = nullptr;
    mutable size_t referenceHint_ = 0;
    // The day last read and its symbol's end, while the days are at the
    // version they were read at (`dayVersion_`): the next day of a walk is
    // read without looking up the symbol's days.
    mutable const MarginReferenceDays::Day* dayCursor_ = nullptr;
    mutable const MarginReferenceDays::Day* dayEnd_ = nullptr;
    mutable unsigned long long dayVersion_ = 0;
    // The run of the day last read (its values stay the same on every
    // trading day from runFrom_ to runTo_): a daily refresh on a trading day
    // inside it reads these instead of the day, at the same version.
    mutable int runFrom_ = 1, runTo_ = 0;
    mutable unsigned char runReadable_ = 0;  // per field: a DOUBLE, not null
    mutable double runValues_[3] = {0, 0, 0};
    // The keys of the reference dictionary's lookups (the daily refresh
    // reads the position's row every day), kept so that a lookup allocates nothing.
    mutable ConstantSP dateKey_, textKey_;
};

// One day's collateral purchases and the ratio they were bought at.
struct CollateralTradeData {
    double conversionRatio = 0;
    long long qty = 0;
};

class CollateralPosition : public AbstractMarginPosition {
public:
    CollateralPosition(std::string symbol, const DictionarySP& referenceDictionary, int date,
                       const MarginReferenceDays* days = nullptr);

    double updatePosition(int direction, long long qty, double price);
    void initPosition(long long qty, double price, double conversionRatio);
    double computeMargin(double price) const;
    double getBuyAvgPrice() const;
    void updateDate();
    void updateDateSecurityReferenceData(int date, bool tradingDay = false);
    void updateInsufficientCash(double& cash) { payShortfall(cash); }
    void handleDividendRecordDay(double cashPerShare, double allotPrice, double allotRatio);
    double handleExclude(double capitalConversion, double bonusRatio, double allotRatio);
    void releaseForzenPos();

    const PositionLedger<CollateralTradeData>& earlierRecords() const { return earlier_; }

    double todayBuyValue() const { return todayBuyValue_; }
    long long todayBuyQty() const { return todayBuyQty_; }
    double buyValue() const { return buyValue_; }
    long long positionQty() const { return positionQty_; }
    double lastDayBuyValue() const { return lastDayBuyValue_; }
    long long lastDayPositionQty() const { return lastDayPositionQty_; }
    // Bonus and conversion shares credited at the ex-date, not yet listed.
    long long frozenQty() const { return frozenQty_; }
    const CollateralTradeData& todayRecord() const { return todayRecord_; }

private:
    friend struct MarginPositionProbe;
    double todayBuyValue_ = 0;
    long long todayBuyQty_ = 0;
    double buyValue_ = 0;
    long long positionQty_ = 0;
    double lastDayBuyValue_ = 0;
    long long lastDayPositionQty_ = 0;
    double allotmentCash_ = 0;
    long long frozenQty_ = 0;
    CollateralTradeData todayRecord_;
    PositionLedger<CollateralTradeData> earlier_;
};

// What margin buying and securities lending share: reservations of unfinished
// orders, the bookkeeping of a fill and the realised profit.
class AbstractCreditPosition : public AbstractMarginPosition {
public:
    using AbstractMarginPosition::AbstractMarginPosition;

    // Reserves the order's amount at `price`, kept as the order's credit value.
    void increaseUnfinishedBalance(GeneralOrderInfo& order, double price);
    void failOrder(double price, long long qty) { unfinishedBalance_ -= qty * price; }
    void clearUnfinishedTrade();

    // The credit unfinished opening orders hold.
    double unfinishedBalance() const { return unfinishedBalance_; }
    double realizedProfit() const { return realizedProfit_; }

protected:
    // Today's counters, the released reservation and the commission of a fill.
    void recordFill(double reservedPrice, long long releasedQty, double fillPrice, long long fillQty,
                    double commissionRate);
    // The day's conversion ratio and `marginKey` of a daily refresh; both 0
    // for a day without values, refused while `heldQty` is not 0.
    // (`heldQty` is asked only when the date has no values.)
    void refreshDailyValues(int date, MarginReferenceField marginField,
                            long long (*heldQty)(const AbstractCreditPosition&), double& ratio, double& margin,
                            bool tradingDay);

    double unfinishedBalance_ = 0;
    double realizedProfit_ = 0;

private:
    friend struct MarginPositionProbe;
};

// The reference values of the day on which margin-bought lots were opened.
struct MarginBuyPositionData {
    double conversionRatio = 0;
    double tradingMargin = 0;
};

// What one pass over a credit position's lots gives at a price: quantity
// (with bonus shares for margin buys), lot balance (price x qty), margin and,
// for lending, the sale value less the market value. The single-figure
// functions read it, so every caller sums the lots in the same order.
struct CreditLotFigures {
    long long qty = 0;
    double balance = 0;
    double margin = 0;
    double tradeValue = 0;
};

class MarginBuyPosition : public AbstractCreditPosition {
public:
    using Lots = PositionLedger<TradeData, MarginBuyPositionData>;

    MarginBuyPosition(std::string symbol, const DictionarySP& referenceDictionary, int date, double interestRate,
                      const MarginReferenceDays* days = nullptr);

    double addTradeOrder(double reservedPrice, long long releasedQty, double fillPrice, long long fillQty,
                         double commissionRate);
    // Sell to repay; a close beyond the lots is refused with nothing changed.
    void addCloseOrder(double price, long long qty, double feeRate, double& cash, double& frozenFunds);
    // Repays `amount` of the debt out of cash; returns what was repaid, min(amount, debt).
    double repayAmount(double& cash, double amount);
    void initPosition(long long qty, double amount, double conversionRatio, double tradingMargin);
    CreditLotFigures valueLots(double price) const;
    double computeMargin(double price) const;
    double computeMarketValue(double price) const;
    double computeMarketValueDeductTradeValue(double price) const { return computeMarketValue(price) - debt_; }
    double getProfit(double price) const;
    long long getClosableTotalQty() const { return lots_.totalQty() - unfinishedCloseQty_; }
    void getTotalBuyQtyAndBalance(long long& qty, double& balance) const;
    void getTodayBuyQtyAndBalance(long long& qty, double& balance) const { qty = todayQty_, balance = todayBalance_; }
    void getYesterdayBuyQtyAndBalance(long long& qty, double& balance) const {
        qty = lastDayQty_, balance = lastDayBalance_;
    }
    void updateInterest(double& total);
    void updateInsufficientCash(double& cash);
    void updateDate();
    void updateDateSecurityReferenceData(int date, bool tradingDay = false);
    void handleDividendRecordDay(double cashPerShare, double allotPrice, double allotRatio);
    double handleExclude(double capitalConversion, double bonusRatio, double allotRatio);
    void releaseForzenPos();

    const Lots& lots() const { return lots_; }

    double interestRate() const { return interestRate_; }
    // Interest owed and not yet paid, and all interest accrued.
    double accruedInterest() const { return accruedInterest_; }
    double totalInterest() const { return totalInterest_; }
    // Today's reference values.
    double conversionRatio() const { return conversionRatio_; }
    double tradingMargin() const { return tradingMargin_; }
    // Bonus and conversion shares credited at the ex-date, not yet listed.
    long long frozenQty() const { return frozenQty_; }
    double debt() const { return debt_; }

private:
    friend struct MarginPositionProbe;
    double interestRate_;
    double accruedInterest_ = 0;
    double conversionRatio_ = 0;
    double tradingMargin_ = 0;
    double allotmentCash_ = 0;
    long long frozenQty_ = 0;
    double totalInterest_ = 0;
    double debt_ = 0;
    Lots lots_;
};

// One short lot; credited lots come from an ex-rights adjustment at price 0.
struct SecuLendingTradeData {
    bool isExRightsLot = false;
    double price = 0;
    long long qty = 0;
};

// The reference values of the day on which short lots were opened.
struct SecuLendingPositionData {
    double conversionRatio = 0;
    double lendingMargin = 0;
};

class SecuLendingPosition : public AbstractCreditPosition {
public:
    using Lots = PositionLedger<SecuLendingTradeData, SecuLendingPositionData>;

    SecuLendingPosition(std::string symbol, const DictionarySP& referenceDictionary, int date, double feeRate,
                        const MarginReferenceDays* days = nullptr);

    double addTradeOrder(double reservedPrice, long long releasedQty, double fillPrice, long long fillQty,
                         double commissionRate);
    // Buy to repay: earlier days' lots, then today's credited lots; a close
    // beyond them is refused with nothing changed.
    void addCloseOrder(double price, long long qty, double feeRate, double& cash, double& frozenFunds);
    void initPosition(long long qty, double amount, double conversionRatio, double lendingMargin, double price);
    CreditLotFigures valueLots(double price) const;
    double computeDebt(double price) const;
    double computeMargin(double price) const;
    double computeTradeValueDeductMarketValue(double price) const;
    double getProfit(double price) const;
    long long getClosableTotalQty() const;
    void getTotalSellQtyAndBalance(long long& qty, double& balance) const;
    void getTodaySellQtyAndBalance(long long& qty, double& balance) const { qty = todayQty_, balance = todayBalance_; }
    void getYesterdaySellQtyAndBalance(long long& qty, double& balance) const {
        qty = lastDayQty_, balance = lastDaySellValue_;
    }
    void updateShortFee(double price, double& total);
    void updateInsufficientCash(double& cash);
    void updateDate(double price);
    void updateDateSecurityReferenceData(int date, bool tradingDay = false);
    void handleDividendRecordDay(double cashPerShare, double recordPrice);
    double equityCompensation(double allotPrice, double allotRatio, double cashPerShare, double bonusRatio) const;
    void handleExclude(double capitalConversion, double bonusRatio);

    const Lots& lots() const { return lots_; }

    double feeRate() const { return feeRate_; }
    // The fee owed and not yet paid, and all fees accrued.
    double accruedFee() const { return accruedFee_; }
    double totalFee() const { return totalFee_; }
    double lastDaySellValue() const { return lastDaySellValue_; }
    // Today's reference values.
    double conversionRatio() const { return conversionRatio_; }

private:
    friend struct MarginPositionProbe;
    double feeRate_;
    double accruedFee_ = 0;
    double lastDaySellValue_ = 0;
    double conversionRatio_ = 0;
    double lendingMargin_ = 0;
    double recordPrice_ = 0;
    double totalFee_ = 0;
    Lots lots_;
};

}  // namespace BacktestPlugin
}  // namespace krv
