// The security reference data of the credit account: symbol -> day -> that
// day's row, and the days on which each symbol may be bought as collateral,
// bought on margin or lent.
#include "Margin/MarginTradingEngine.h"

#include "Schema.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

DictionarySP newDict(DATA_TYPE key) { return Util::createDictionary(key, nullptr, DT_ANY, nullptr); }

// Row `row` of `table` as column name -> value.
DictionarySP rowDict(const TableSP& table, INDEX row) {
    DictionarySP dict = newDict(DT_STRING);
    for (INDEX c = 0; c < table->columns(); ++c) dict->set(new String(table->getColumnName(c)), table->getColumn(c)->get(row));
    return dict;
}

// Stores (day -> row) under the symbol, creating its inner dictionary.
void storeRow(const DictionarySP& info, const std::string& symbol, int day, const DictionarySP& row) {
    ConstantSP key = new String(symbol);
    ConstantSP days = info->getMember(key);
    if (days.isNull() || !days->isDictionary()) {
        days = newDict(DT_INT);
        info->set(key, days);
    }
    days->set(new Int(day), row);
}

}  // namespace

DictionarySP MarginTradingEngine::convertMarginTradingTable(const ConstantSP& reference) {
    const NameTypeList& cols = marginSecurityReferenceCols();
    TableSP source = reference.staticCast<Table>();
    std::vector<ConstantSP> columns = sortSecuRefTb(source, cols.names, cols.types);
    TableSP table = Util::createTable(cols.names, columns);
    DictionarySP info = newDict(DT_STRING);
    const ConstantSP& symbols = columns[0];
    const ConstantSP& days = columns[1];
    for (INDEX i = 0; i < table->size(); ++i) storeRow(info, symbols->getString(i), days->getInt(i), rowDict(table, i));
    return info;
}

void MarginTradingEngine::decodeReferenceRow(const std::string& symbol, int day, const ConstantSP& row) {
    MarginDayValues& values = referenceDays[symbol].at(day);
    for (MarginReferenceField field : {CONVERSION_RATIO, TRADING_MARGIN, LENDING_MARGIN}) {
        MarginDayValue& out = values.fields[field];
        out = MarginDayValue();
        ConstantSP value = row->getMember(new String(marginReferenceKey(field)));
        if (value.isNull()) continue;
        out.isDouble = value->getType() == DT_DOUBLE;
        out.isNull = value->isNull();
        if (out.isDouble) out.value = value->getDouble();
    }
}

void MarginTradingEngine::markEligible(int flag, const std::string& symbol, int day,
                                       std::unordered_map<std::string, std::unordered_set<int>>& dates) {
    dates[symbol].insert(day);
    referenceDays[symbol].at(day).eligible[flag] = true;
}

void MarginTradingEngine::initMarginTradingInfo() {
    static const char* const flags[] = {"marginable", "eligibleForMarginTrading", "eligibleForLending"};
    std::unordered_map<std::string, std::unordered_set<int>>* sets[] = {&marginableDates, &marginTradingEligibleDates,
                                                                       &lendingEligibleDates};
    const auto fail = [] { throw RuntimeException("[PLUGIN::BACKTEST] Fail to init margin trading info table."); };
    ConstantSP symbols = marginTradingInfo->keys();
    for (INDEX s = 0; s < symbols->size(); ++s) {
        const std::string symbol = symbols->getString(s);
        ConstantSP days = marginTradingInfo->getMember(symbols->get(s));
        if (days.isNull() || !days->isDictionary() || days->isNull()) fail();
        ConstantSP dayKeys = days->keys();
        for (INDEX d = 0; d < dayKeys->size(); ++d) {
            const int day = dayKeys->getInt(d);
            ConstantSP row = days->getMember(new Int(day));
            if (row.isNull() || !row->isDictionary()) fail();
            decodeReferenceRow(symbol, day, row);
            for (int f = 0; f < 3; ++f) {
                ConstantSP flag = row->getMember(new String(flags[f]));
                if (flag.isNull() || flag->isNull() || flag->getType() != DT_BOOL || !flag->isScalar()) fail();
                if (flag->getBool()) markEligible(f, symbol, day, *sets[f]);
            }
        }
    }
}

void MarginTradingEngine::setSecurityReferenceData(const TableSP& table) {
    invalidateValuation();
    const ConstantSP symbols = table->getColumn(0);
    const ConstantSP days = table->getColumn(1);
    const ConstantSP flags[] = {table->getColumn(4), table->getColumn(8), table->getColumn(9)};
    std::unordered_map<std::string, std::unordered_set<int>>* sets[] = {&marginableDates, &marginTradingEligibleDates,
                                                                       &lendingEligibleDates};
    for (INDEX i = 0; i < table->size(); ++i) {
        const std::string symbol = symbols->getString(i);
        const int day = days->getInt(i);
        DictionarySP row = rowDict(table, i);
        storeRow(marginTradingInfo, symbol, day, row);
        decodeReferenceRow(symbol, day, row);
        // A null flag reads false; a day once eligible stays eligible.
        for (int f = 0; f < 3; ++f)
            if (!flags[f]->isNull(i) && flags[f]->getBool(i)) markEligible(f, symbol, day, *sets[f]);
    }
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
    const MarginReferenceDays* days = findReferenceDays(symbol);
    if (days == nullptr) return false;
    const MarginDayValues* today = days->find(tradeDate, days->hint);
    return today != nullptr && today->eligible[flag];
}

}  // namespace BacktestPlugin
}  // namespace krv
