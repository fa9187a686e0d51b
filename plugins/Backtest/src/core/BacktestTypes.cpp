/*
 * Moves the add-on's shared types between their C++ form and the host's columns, streams and text,
 * and lays out the crypto account tables. Contract types are translated both ways through one text
 * array indexed by the enum value. The field lists are built on first use and then handed out by
 * reference. Passing the same list to initTable and getNames gives columns and names that match by
 * position.
 */
#include "core/BacktestTypes.h"

#include <cmath>
#include <iostream>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "util/Lease.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Indexed by ContractType, so the order here must follow the enum: entry 2, "perp", is PERP.
// UNKNOWN_CONTRACT (4) has no entry, which is why readers check the range first.
const std::string CONTRACT_TEXTS[] = {"spot", "futures", "perp", "option"};

std::vector<Field> cryptoFields(std::initializer_list<std::pair<const char*, DATA_TYPE>> columns) {
    std::vector<Field> out;
    for (const auto& c : columns) out.push_back(Field{c.first, c.second, 0});
    return out;
}

constexpr DATA_TYPE S = DT_STRING, DEC = DT_DECIMAL128, DA = DT_DATE, D = DT_DOUBLE;

}  // namespace

const std::string& contractTypeText(ContractType type) {
    // Static because the function returns a reference: a code outside 0..3 still needs a string
    // that outlives the call.
    static const std::string none;
    return type >= SPOT && type <= OPTION ? CONTRACT_TEXTS[type] : none;
}

ContractType contractTypeFromText(const std::string& text) {
    // The match is exact and case-sensitive, so "Spot" falls through to UNKNOWN_CONTRACT.
    for (int t = SPOT; t <= OPTION; ++t)
        if (CONTRACT_TEXTS[t] == text) return static_cast<ContractType>(t);
    return UNKNOWN_CONTRACT;
}

Schema& operator>>(Schema& schema, ContractType& out) {
    auto* it = static_cast<VectorIterator<int>*>(schema.nextReader(KRVIterator::INT32, "ContractType"));
    // With no reader, or one with no value left, the result is SPOT and nothing is logged, unlike
    // a code that is present but out of range.
    if (!it || !it->valid()) {
        out = SPOT;
        return schema;
    }
    const int code = *it->current;
    it->step();
    // The cast lets one comparison reject both ends: -1 becomes a huge unsigned value and fails
    // just as 4 does.
    if (static_cast<unsigned>(code) <= OPTION) {
        out = static_cast<ContractType>(code);
    } else {
        out = UNKNOWN_CONTRACT;
        std::cerr << "unknown contract type: " << code << std::endl;
    }
    return schema;
}

IArgStream& operator>>(IArgStream& stream, OrderType& out) {
    int code = 0;
    stream >> code;
    out.code = code;
    return stream;
}

OTableStream& operator<<(OTableStream& stream, const ReturnSummary& s) {
    // Checked before the first setValue so that a short table gets no partial row. With 20 columns
    // and columnIndex 8, 20 < 22 throws and reports 12 left; std::min keeps the unsigned
    // subtraction from wrapping when the index is already past the end.
    if (stream.columns.size() < stream.columnIndex + 14)
        throw RuntimeException("[PLUGIN::BACKTEST] OTableStream of " + stream.schema.name +
                               ": a return summary needs 14 columns, " +
                               std::to_string(stream.columns.size() - std::min(stream.columns.size(), stream.columnIndex)) +
                               " are left.");
    // This order is the column order, and the number of values must stay equal to the 14 tested
    // above.
    for (double v : {s.totalReturn, s.annualReturn, s.annualVolatility, s.annualSkew, s.annualKur, s.sharpeRatio,
                     s.maxDrawdown, s.drawdownRatio, s.beta, s.alpha, s.annualExcessReturn, s.turnoverRate,
                     s.dailyWinningRate, s.maxMarginRatio})
        stream.setValue(v);
    return stream;
}

const std::vector<Field>& gCryptocurrencyPositionFields() {
    static const std::vector<Field> fields =
        cryptoFields({{"symbol", S}, {"accountType", S}, {"lastDayLongPosition", DEC}, {"lastDayShortPosition", DEC},
                      {"longPosition", DEC}, {"longPositionAvgPrice", DEC}, {"shortPosition", DEC},
                      {"shortPositionAvgPrice", DEC}, {"todayBuyVolume", DEC}, {"todayBuyValue", DEC},
                      {"todaySellVolume", DEC}, {"todaySellValue", DEC}});
    return fields;
}

const std::vector<Field>& gCryptocurrencyPositionHistoryFields() {
    // Derived from the position list, so a field added there appears here too. Index 2 puts
    // tradeDate right after accountType, and moving those two leading fields would move it as
    // well.
    static const std::vector<Field> fields = [] {
        std::vector<Field> out = gCryptocurrencyPositionFields();
        out.insert(out.begin() + 2, Field{"tradeDate", DA, 0});
        return out;
    }();
    return fields;
}

const std::vector<Field>& gCryptocurrencyEquityFields() {
    static const std::vector<Field> fields =
        cryptoFields({{"tradeDate", DA}, {"accountType", S}, {"margin", DEC}, {"floatingPnl", DEC},
                      {"realizedPnl", DEC}, {"totalPnl", DEC}, {"cash", DEC}, {"marketValue", DEC},
                      {"totalEquity", DEC}, {"marginRatio", D}, {"pnl", DEC}, {"netValue", D}, {"totalReturn", D},
                      {"ratio", D}, {"totalFee", DEC}, {"totalFundingFee", DEC}});
    return fields;
}

std::vector<ConstantSP> initTable(const std::vector<Field>& fields, INDEX rows) {
    std::vector<ConstantSP> out;
    out.reserve(fields.size());
    // Only the type of each field is read: every DECIMAL128 column gets 8 as the last argument,
    // whatever the third member of its Field holds.
    for (const Field& f : fields)
        out.push_back(Util::createVector(f.type, rows, rows, true, f.type == DT_DECIMAL128 ? 8 : 0));
    return out;
}

std::vector<std::string> getNames(const std::vector<Field>& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back(f.name);
    return out;
}

}  // namespace BacktestPlugin
}  // namespace krv
