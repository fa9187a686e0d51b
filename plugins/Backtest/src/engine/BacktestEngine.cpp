/*
 * Supplies the base behaviour of a backtest engine, together with the constructors of its buffer,
 * summary and algorithm order records. A few methods work on state the engine shares with its
 * parts: the clock, the account record, the ledger and the callbacks. Some others are harmless
 * defaults that do nothing or return zero. The remaining operations throw through notImplemented,
 * naming the call, so an engine without its own version fails loudly instead of returning a
 * made-up result.
 */
#include "engine/BacktestEngine.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

// Clears the object byte by byte after its members are constructed, so a default value given in
// the class is overwritten. Members must be of types for which all-zero bytes are a valid state.
BacktestBuffers::BacktestBuffers() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

SummaryData::SummaryData()
    : netValues(Util::createVector(DT_DOUBLE, 0)),
      benchmarkPrices(Util::createVector(DT_DOUBLE, 0)),
      benchmarkNetValues(Util::createVector(DT_DOUBLE, 0)) {}

// Each sizeof covers the whole field only while the field is an array; for a pointer it would
// clear just the pointer.
AlgoOrderHandler::AlgoOrderHandler() {
    std::memset(takeProfitPrices, 0, sizeof(takeProfitPrices));
    std::memset(slippages, 0, sizeof(slippages));
    std::memset(expireTimes, 0, sizeof(expireTimes));
    std::memset(bidOffsetFlags, 0, sizeof(bidOffsetFlags));
    std::memset(askOffsetFlags, 0, sizeof(askOffsetFlags));
}

BacktestEngine::~BacktestEngine() = default;

// Throws on every call, which is why the value-returning methods below that end in notImplemented
// have no return statement.
void refuseOperation(const std::string& operation) {
    throw RuntimeException("[PLUGIN::BACKTEST] Not implement function " + operation + " in current strategy.");
}

void BacktestEngine::notImplemented(const std::string& operation) { refuseOperation(operation); }

// A date of 0 means that no trading day has opened: prepareHandleAfterTrade then skips the
// settlement unless it is forced.
void BacktestEngine::updateAccountDate(int date) { clock().tradeDate() = date; }
void BacktestEngine::updateAccountLastMsgTime(long long time) { clock().lastMsgTime() = time; }

// Margins reduce the cash and futures profit raises it: cash 100000, option margin 20000, futures
// profit 500 and futures margin 30000 give 50500.
ConstantSP BacktestEngine::getEnableCash() {
    const AccountInfo& account = *accountInfo();
    double cash = account.cash - account.optionMargin + account.futuresPnl - account.futuresMargin;
    // NaN and both infinities become the null double, since only an infinity has a magnitude above
    // the largest finite double.
    if (std::isnan(cash) || std::fabs(cash) > std::numeric_limits<double>::max()) cash = NULL_DOUBLE;
    return new Double(cash);
}

// An engine policy, when present, takes precedence over the callbacks' own dictionary.
ConstantSP BacktestEngine::getContextDict() {
    if (policy()) return policy()->getContext();
    return callbacks().contextDict();
}

ConstantSP BacktestEngine::getDailyTotalPortfolios(Heap*, const std::string&) { return ledger().portfolios().dailyTable; }

// These three do not throw, so shared code can call them without first asking what kind of engine
// it has.
void BacktestEngine::setSymbolAssetMap(std::unordered_map<std::string, Strategy>&) {}
void BacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo&) {}
double BacktestEngine::computeNetValue() const { return 0.0; }

void BacktestEngine::initQuotationTail(QuotationTail& target, const TableSP& table) {
    // The first table wins: once quotation is set, later calls leave all three fields as they are,
    // even if given another table.
    if (!target.quotation.isNull()) return;
    target.quotation = table->getValue().staticCast<Table>();
    target.indicator = table->getValue().staticCast<Table>();
    target.secondIndicator = table->getValue().staticCast<Table>();
}

ConstantSP BacktestEngine::getReturnSummary(Heap*) { notImplemented("getReturnSummary"); }
void BacktestEngine::setRealTimeOutputTable(Heap*, const RealTimeOutputTables&) {
    notImplemented("setRealTimeOutputTable");
}
ConstantSP BacktestEngine::getOpenOrders(Heap*, const std::string&, const std::vector<long>&, const std::string&,
                                         bool) {
    notImplemented("getOpenOrders");
}
ConstantSP BacktestEngine::computeRealTimeTotalPortfolios() { notImplemented("computeRealTimeTotalPortfolios"); }
void BacktestEngine::subscribeIndicatorImpl(Heap*, const ConstantSP&) { notImplemented("subscribeIndicatorImpl"); }
ConstantSP BacktestEngine::submitUserOrder(Heap*, const std::string&, const ConstantSP&, int, const std::string&) {
    notImplemented("submitUserOrder");
}
ConstantSP BacktestEngine::getPosition(Heap*, const std::string&) { notImplemented("getPosition"); }
void BacktestEngine::appendQuotationMsg(Heap*, const TableSP&) { notImplemented("appendQuotationMsg"); }
ConstantSP BacktestEngine::getTodayPnl(const std::string&, const std::string&) { notImplemented("getTodayPnl"); }
void BacktestEngine::handleAfterTrade(Heap*, bool) { notImplemented("handleAfterTrade"); }
void BacktestEngine::handleAccountSettment(bool) { notImplemented("handleAccountSettment"); }
void BacktestEngine::updateAllDates(int) { notImplemented("updateAllDates"); }
void BacktestEngine::updateAllDatesSecurityReferenceData(int) {
    notImplemented("updateAllDatesSecurityReferenceData");
}
void BacktestEngine::clearDataSource() { notImplemented("clearDataSource"); }
void BacktestEngine::setPositionImpl(const std::string&, long long, double, double, bool, bool) {
    notImplemented("setPositionImpl");
}
double BacktestEngine::computeTotalFee(const GeneralOrderInfo&) { notImplemented("computeTotalFee"); }
void BacktestEngine::setDataSource(Heap*, const TableSP&) { notImplemented("setDataSource"); }
void BacktestEngine::updateSnapshotQuotation(Heap*, int&, int, long long, bool, bool, long long) {
    notImplemented("updateSnapshotQuotation");
}
void BacktestEngine::updateBarQuotation(Heap*, const TableSP&, int&, int, bool) {
    notImplemented("updateBarQuotation");
}
void BacktestEngine::cacheDataFromSource() { notImplemented("cacheDataFromSource"); }

void BacktestEngine::setSecurityReferenceData(const TableSP&) { notImplemented("setSecurityReferenceData"); }
// Refuses by default, in line with AccountPolicy::takesUpdatePosition(), which answers false
// unless a kind overrides it.
ConstantSP BacktestEngine::updatePosition(Heap*, const std::string&, long long, double) {
    notImplemented("updatePosition");
}

}  // namespace BacktestPlugin
}  // namespace krv
