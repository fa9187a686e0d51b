/*
 * Supplies the default behaviour that engine kinds share and the starting state of a few of their
 * records. The defaults work on the clock, ledger, account and callbacks reached through the
 * engine's accessors, and a kind with other needs overrides the virtual ones. A request for an
 * operation that a kind lacks ends in one common exception.
 */
#include "engine/EngineBase.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

// Zeroes the whole object byte by byte, so members must stay plain data: one with its own
// constructor, such as a string or smart pointer, would be wiped after being built.
BacktestBuffers::BacktestBuffers() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

SummaryData::SummaryData()
    : netValues(Util::createVector(DT_DOUBLE, 0)),
      benchmarkPrices(Util::createVector(DT_DOUBLE, 0)),
      benchmarkNetValues(Util::createVector(DT_DOUBLE, 0)) {}

AlgoOrderHandler::AlgoOrderHandler() {
    std::memset(takeProfitPrices, 0, sizeof(takeProfitPrices));
    std::memset(slippages, 0, sizeof(slippages));
    std::memset(expireTimes, 0, sizeof(expireTimes));
    std::memset(bidOffsetFlags, 0, sizeof(bidOffsetFlags));
    std::memset(askOffsetFlags, 0, sizeof(askOffsetFlags));
}

BacktestEngine::~BacktestEngine() = default;

void refuseOperation(const std::string& operation) {
    throw RuntimeException("[PLUGIN::BACKTEST] Not implement function " + operation + " in current strategy.");
}

void BacktestEngine::notImplemented(const std::string& operation) { refuseOperation(operation); }

void BacktestEngine::updateAccountDate(int date) { clock().tradeDate() = date; }
void BacktestEngine::updateAccountLastMsgTime(long long time) { clock().lastMsgTime() = time; }

ConstantSP BacktestEngine::getEnableCash() {
    const AccountInfo& account = *accountInfo();
    // With cash 1000, option margin 200, futures profit 50 and futures margin 100 this gives 750.
    // A NaN or infinite result becomes the null double; NaN needs its own test because it compares
    // false with everything.
    double cash = account.cash - account.optionMargin + account.futuresPnl - account.futuresMargin;
    if (std::isnan(cash) || std::fabs(cash) > std::numeric_limits<double>::max()) cash = NULL_DOUBLE;
    return new Double(cash);
}

ConstantSP BacktestEngine::getContextDict() {
    if (policy()) return policy()->getContext();
    return callbacks().contextDict();
}

ConstantSP BacktestEngine::getDailyTotalPortfolios(Heap*, const std::string&) { return ledger().portfolios().dailyTable; }

void BacktestEngine::initQuotationTail(QuotationTail& target, const TableSP& table) {
    // The quotation table alone marks the tail as made, so later calls change nothing, even with a
    // different table.
    if (!target.quotation.isNull()) return;
    target.quotation = table->getValue().staticCast<Table>();
    target.indicator = table->getValue().staticCast<Table>();
    target.secondIndicator = table->getValue().staticCast<Table>();
}



}  // namespace BacktestPlugin
}  // namespace krv
