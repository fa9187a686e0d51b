// The security reference data of the credit account: each symbol's days
// with the values positions read, decoded once from the rows, and the days on
// which each symbol may be bought as collateral, bought on margin or lent.
#include "Margin/MarginTradingEngine.h"

#include <algorithm>
#include <climits>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The columns of a reference table in schema order.
enum ReferenceColumn {
    REF_SYMBOL = 0,
    REF_DAY = 1,
    REF_MARGINABLE = 4,
    REF_CONVERSION_RATIO = 5,
    REF_TRADING_MARGIN = 6,
    REF_LENDING_MARGIN = 7,
    REF_MARGIN_TRADING = 8,
    REF_LENDING = 9
};

const int FLAG_COLUMNS[3] = {REF_MARGINABLE, REF_MARGIN_TRADING, REF_LENDING};

}  // namespace

void MarginTradingEngine::decodeReferenceRow(const std::vector<ConstantSP>& columns, INDEX row,
                                             MarginDayValues& values) {
    static const int VALUE_COLUMNS[3] = {REF_CONVERSION_RATIO, REF_TRADING_MARGIN, REF_LENDING_MARGIN};
    for (MarginReferenceField field : {CONVERSION_RATIO, TRADING_MARGIN, LENDING_MARGIN}) {
        const ConstantSP& column = columns[VALUE_COLUMNS[field]];
        MarginDayValue& out = values.fields[field];
        out = MarginDayValue();
        out.isDouble = column->getType() == DT_DOUBLE;
        out.isNull = column->isNull(row);
        if (out.isDouble) out.value = column->getDouble(row);
    }
}

void MarginTradingEngine::markEligible(int flag, const std::string& symbol, int day, MarginDayValues& values) {
    std::unordered_map<std::string, std::unordered_set<int>>* const sets[] = {
        &marginableDates, &marginTradingEligibleDates, &lendingEligibleDates};
    (*sets[flag])[symbol].insert(day);
    values.eligible[flag] = true;
}

void MarginTradingEngine::convertMarginTradingTable(const ConstantSP& reference) {
    const NameTypeList& cols = marginSecurityReferenceCols();
    TableSP source = reference.staticCast<Table>();
    referenceColumns = sortSecuRefTb(source, cols.names, cols.types);
}

void MarginTradingEngine::initMarginTradingInfo() {
    // Each row is decoded once into its symbol's days; no row is kept as a
    // dictionary. A (symbol, day) keeps the last row given for it.
    const std::vector<ConstantSP> columns = std::move(referenceColumns);
    referenceColumns.clear();
    const ConstantSP& symbols = columns[REF_SYMBOL];
    const ConstantSP& days = columns[REF_DAY];
    const INDEX rows = symbols->size();
    // The rows of each symbol, in table order, then by day (the last of a day wins).
    std::unordered_map<std::string, size_t> groupOf;
    std::vector<std::vector<std::pair<int, INDEX>>> groups;
    std::vector<const std::string*> groupSymbols;
    for (INDEX i = 0; i < rows; ++i) {
        auto found = groupOf.try_emplace(symbols->getString(i), groups.size());
        if (found.second) {
            groups.emplace_back();
            groupSymbols.push_back(&found.first->first);
        }
        groups[found.first->second].emplace_back(days->getInt(i), i);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::pair<int, INDEX>>& group = groups[g];
        using DayRow = std::pair<int, INDEX>;
        std::stable_sort(group.begin(), group.end(), [](const DayRow& a, const DayRow& b) { return a.first < b.first; });
        const std::string& symbol = *groupSymbols[g];
        MarginReferenceDays& symbolDays = marginTradingInfo[symbol];
        for (size_t k = 0; k < group.size(); ++k) {
            if (k + 1 < group.size() && group[k + 1].first == group[k].first) continue;  // a later row of the day
            const int day = group[k].first;
            const INDEX row = group[k].second;
            MarginDayValues& values = symbolDays.at(day);
            decodeReferenceRow(columns, row, values);
            for (int f = 0; f < 3; ++f) {
                const ConstantSP& flag = columns[FLAG_COLUMNS[f]];
                if (flag->isNull(row))
                    throw RuntimeException("[PLUGIN::BACKTEST] Fail to init margin trading info table.");
                if (flag->getBool(row)) markEligible(f, symbol, day, values);
            }
        }
    }
}

void MarginTradingEngine::setSecurityReferenceData(const TableSP& table) {
    invalidateValuation();
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < table->columns(); ++c) columns.push_back(table->getColumn(c));
    for (INDEX i = 0; i < table->size(); ++i) {
        const std::string symbol = columns[REF_SYMBOL]->getString(i);
        const int day = columns[REF_DAY]->getInt(i);
        MarginDayValues& values = marginTradingInfo[symbol].at(day);
        decodeReferenceRow(columns, i, values);
        // A null flag reads false; a day once eligible stays eligible.
        for (int f = 0; f < 3; ++f) {
            const ConstantSP& flag = columns[FLAG_COLUMNS[f]];
            if (!flag->isNull(i) && flag->getBool(i)) markEligible(f, symbol, day, values);
        }
    }
    markReferenceRuns();
}

void MarginTradingEngine::indexTradingCalendar() {
    calendarCounts.clear();
    calendarFirst = 0;
    const INDEX days = cursor().tradingCalendar().isNull() ? 0 : cursor().tradingCalendar()->size();
    if (days == 0) return;
    const int first = cursor().tradingCalendar()->getInt(0);
    int last = first;
    for (INDEX i = 0; i < days; ++i) {
        const int day = cursor().tradingCalendar()->getInt(i);
        // Only a rising calendar of real dates is indexed; any other marks no runs.
        if (day == INT_MIN || (i > 0 && day <= last)) return;
        last = day;
    }
    calendarFirst = first;
    calendarCounts.assign(static_cast<size_t>(last - first) + 1, 0);
    for (INDEX i = 0; i < days; ++i) calendarCounts[static_cast<size_t>(cursor().tradingCalendar()->getInt(i) - first)] = 1;
    for (size_t d = 1; d < calendarCounts.size(); ++d) calendarCounts[d] += calendarCounts[d - 1];
}

bool MarginTradingEngine::isTradingDay(int date) const {
    const long long at = static_cast<long long>(date) - calendarFirst;
    if (calendarCounts.empty() || at < 0 || at >= static_cast<long long>(calendarCounts.size())) return false;
    return calendarCounts[static_cast<size_t>(at)] != (at == 0 ? 0 : calendarCounts[static_cast<size_t>(at - 1)]);
}

void MarginTradingEngine::markReferenceRuns() {
    if (calendarCounts.empty()) return;  // no runs: every refresh reads its day
    // Trading days up to and including a date (dates beyond the calendar's ends count as its ends).
    const auto upTo = [this](long long date) -> long long {
        const long long at = date - calendarFirst;
        if (at < 0) return 0;
        if (at >= static_cast<long long>(calendarCounts.size())) return calendarCounts.back();
        return calendarCounts[static_cast<size_t>(at)];
    };
    for (auto& entry : marginTradingInfo)
        entry.second.markRuns([&](int a, int b) { return upTo(static_cast<long long>(b) - 1) - upTo(a); });
}

bool MarginTradingEngine::eligibleToday(MarginDateSet set, const std::string& symbol) const {
    int flag = 0;
    switch (set) {
        case MarginDateSet::None: return true;
        case MarginDateSet::Marginable: flag = 0; break;
        case MarginDateSet::MarginTrading: flag = 1; break;
        case MarginDateSet::Lending: flag = 2; break;
    }
    // The decoded flags mirror the date sets.
    const MarginDayValues* today = referenceValues(symbol, clock().tradeDate());
    return today != nullptr && today->eligible[flag];
}

const MarginDayValues* MarginTradingEngine::referenceValues(const std::string& symbol, int date) const {
    auto* quote = findQuote(symbol);
    if (quote != nullptr && quote->second.days != nullptr) {
        const SymbolQuote::ReferenceRun& run = quote->second.referenceRun;
        if (run.version == quote->second.days->version() && date >= run.from && date <= run.to && isTradingDay(date))
            return &run.values;
    }
    const MarginReferenceDays* days = findReferenceDays(symbol);
    if (days == nullptr) return nullptr;
    const MarginDayValues* row = days->find(date, days->hint);
    if (row != nullptr && quote != nullptr && days->runsMarked()) {
        // The lookup leaves the hint at the day found.
        SymbolQuote::ReferenceRun& run = quote->second.referenceRun;
        run.from = date;
        run.to = (days->begin() + days->hint)->runEnd;
        run.version = days->version();
        run.values = *row;
    }
    return row;
}

}  // namespace BacktestPlugin
}  // namespace krv
