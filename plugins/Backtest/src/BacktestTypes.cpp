#include "BacktestTypes.h"

#include <cmath>
#include <iostream>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

const std::string CONTRACT_TEXTS[] = {"spot", "futures", "perp", "option"};

std::vector<Field> cryptoFields(std::initializer_list<std::pair<const char*, DATA_TYPE>> columns) {
    std::vector<Field> out;
    for (const auto& c : columns) out.push_back(Field{c.first, c.second, 0});
    return out;
}

constexpr DATA_TYPE S = DT_STRING, DEC = DT_DECIMAL128, DA = DT_DATE, D = DT_DOUBLE;

}  // namespace

const std::string& contractTypeText(ContractType type) {
    static const std::string none;
    return type >= SPOT && type <= OPTION ? CONTRACT_TEXTS[type] : none;
}

ContractType contractTypeFromText(const std::string& text) {
    for (int t = SPOT; t <= OPTION; ++t)
        if (CONTRACT_TEXTS[t] == text) return static_cast<ContractType>(t);
    return UNKNOWN_CONTRACT;
}

Schema& operator>>(Schema& schema, ContractType& out) {
    auto* it = static_cast<VectorIterator<int>*>(schema.nextReader(KRVIterator::INT32, "ContractType"));
    if (!it || !it->valid()) {
        out = SPOT;
        return schema;
    }
    const int code = *it->current;
    it->step();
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
    if (stream.columns.size() < stream.columnIndex + 14)
        throw RuntimeException("[PLUGIN::BACKTEST] OTableStream of " + stream.schema.name +
                               ": a return summary needs 14 columns, " +
                               std::to_string(stream.columns.size() - std::min(stream.columns.size(), stream.columnIndex)) +
                               " are left.");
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

BacktestTradeTable::BacktestTradeTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names)
    : BasicTable(columns, names) {}

BacktestTradeTable::~BacktestTradeTable() = default;

bool BacktestTradeTable::append(std::vector<ConstantSP>& values, INDEX&, std::string&) {
    onAppend(values);
    return true;
}

namespace {

ConstantSP longCell(DATA_TYPE type, long long v) {
    ConstantSP cell = Util::createConstant(type, 0);
    if (v == NULL_LONG)
        cell->setNull();
    else
        cell->setLong(v);
    return cell;
}
ConstantSP longCell(long long v) { return new Long(v); }
ConstantSP intCell(int v) { return new Int(v); }
// As a DOUBLE column stores it: a value that is not finite is the null.
ConstantSP doubleCell(double v) { return new Double(std::isfinite(v) ? v : NULL_DOUBLE); }
ConstantSP stringCell(std::string_view v) { return new String(std::string(v)); }

}  // namespace

TradeRowSink::TradeRowSink(TradeCallback callback, const Columns& columns)
    : callback_(std::move(callback)), columns_(columns) {}

void TradeRowSink::onOrderEvent(const MatchingEnginePlugin::OrderEvent& e) {
    std::vector<ConstantSP> row;
    row.reserve(20);
    row.push_back(longCell(e.orderId));
    row.push_back(stringCell(e.symbol));
    row.push_back(intCell(e.direction));
    row.push_back(longCell(DT_TIMESTAMP, e.sendTime));
    row.push_back(doubleCell(e.orderPrice));
    row.push_back(longCell(e.orderQty));
    row.push_back(longCell(DT_TIMESTAMP, e.tradeTime));
    row.push_back(doubleCell(e.tradePrice));
    row.push_back(longCell(e.tradeQty));
    row.push_back(intCell(e.orderStatus));
    row.push_back(longCell(DT_NANOTIMESTAMP, e.sysReceiveTime));
    if (columns_.yield) row.push_back(doubleCell(e.yield));
    if (columns_.quoteParty) row.push_back(stringCell(e.quoteParty));
    if (columns_.message) row.push_back(stringCell(e.message));
    if (columns_.queue) {
        row.push_back(longCell(e.openVolumeWithBetterPrice));
        row.push_back(longCell(e.openVolumeWithWorsePrice));
        row.push_back(longCell(e.openVolumeAtOrderPrice));
        row.push_back(longCell(e.priorOpenVolumeAtOrderPrice));
        row.push_back(intCell(e.depthWithBetterPrice));
    }
    if (columns_.seqNum) row.push_back(longCell(e.seqNum));
    callback_(row);
}

std::vector<ConstantSP> initTable(const std::vector<Field>& fields, INDEX rows) {
    std::vector<ConstantSP> out;
    out.reserve(fields.size());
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

BacktestTradeTable* createBacktestTable(const std::vector<Field>& fields, const TradeCallback& callback) {
    auto* table = new BacktestTradeTable(initTable(fields, 0), getNames(fields));
    table->onAppend = callback;
    return table;
}

}  // namespace BacktestPlugin
}  // namespace krv
