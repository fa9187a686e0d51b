// Per-symbol prices of the quotation rows an engine handles, and the
// benchmark series: start price, day-end prices and day-end net values.
#include <cmath>

#include "engine/BacktestEngine.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {

void appendDouble(const VectorSP& series, double value) {
    if (!std::isfinite(value)) value = NULL_DOUBLE;
    series->appendDouble(&value, 1);
}

void storePrice(PriceBook& prices, const std::string& symbol, double price) { prices.set(symbol, price); }

// Stores through a kept slot, finding it on the symbol's first price.
void storePrice(PriceBook& prices, PriceBook::Slot& slot, const std::string& symbol, double price) {
    if (slot == PriceBook::NO_SLOT)
        slot = prices.set(symbol, price);
    else
        prices.at(slot) = price;
}

}  // namespace

void AccountBenchmark::updateLastPrice(const std::string& quoted, double price) {
    if (quoted != symbol) return;
    if (startPrice < 0) startPrice = price;
    lastPrice = price;
}

void BacktestEngine::updateLastPrice(const std::string& symbol, double price, bool setBenchmarkStart) {
    if (config_.isMultiAssetAccount && benchmark()) benchmark()->updateLastPrice(symbol, price);
    storePrice(lastPrices(), symbol, price);
    if (setBenchmarkStart) updateBenchmarkStartPrice(symbol);
}

PriceBook::Slot BacktestEngine::storeLastPrice(const std::string& symbol, double price, bool setBenchmarkStart) {
    if (config_.isMultiAssetAccount && benchmark()) benchmark()->updateLastPrice(symbol, price);
    const PriceBook::Slot slot = lastPrices().set(symbol, price);
    if (setBenchmarkStart) updateBenchmarkStartPrice(symbol);
    return slot;
}

// The same prices as the symbol-keyed form below, each book's slot found once
// per symbol: four lookups per row were 5% of an empty onBar's per-bar cost
// over day bars (bench/backtest/bench_jit_backtest.py).
void BacktestEngine::updatePriceTradeInfo(PriceBook::Slot lastSlot, const std::string& symbol,
                                          const GeneralQuotationCache& cache, int position) {
    if (lastSlot >= rangeSlots_.size()) rangeSlots_.resize(lastPrices().size());
    RangeSlots& slots = rangeSlots_[lastSlot];
    const double up = cache.upLimitPrice[position];
    const double down = cache.downLimitPrice[position];
    storePrice(upLimitPrices(), slots.up, symbol, up);
    storePrice(downLimitPrices(), slots.down, symbol, down);
    if (isBar(config_.dataType)) {
        if (down > 0) storePrice(highPrices(), slots.high, symbol, cache.high[position]);
        if (up > 0) storePrice(lowPrices(), slots.low, symbol, cache.low[position]);
    }
}

void BacktestEngine::updatePriceTradeInfo(const std::string& symbol, const GeneralQuotationCache& cache,
                                          int position) {
    const double up = cache.upLimitPrice[position];
    const double down = cache.downLimitPrice[position];
    storePrice(upLimitPrices(), symbol, up);
    storePrice(downLimitPrices(), symbol, down);
    if (isBar(config_.dataType)) {
        // A bar's low is read only against its own limit up, its high against
        // its limit down (checkRejectLimitPrice): without the limit the
        // price is not needed, and the per-bar lookup is saved.
        if (down > 0) storePrice(highPrices(), symbol, cache.high[position]);
        if (up > 0) storePrice(lowPrices(), symbol, cache.low[position]);
    }
}

namespace {

[[noreturn]] void refuseUnpriced(const std::string& symbol) {
    throw RuntimeException("[PLUGIN::BACKTEST] Market data for symbol " + symbol +
                           " has not been received yet, and its last price is unavailable.");
}

}  // namespace

double BacktestEngine::getPriceHelper(const std::string& symbol,
                                      const std::unordered_map<std::string, double>& prices) const {
    auto it = prices.find(symbol);
    if (it == prices.end()) refuseUnpriced(symbol);
    return it->second;
}

double BacktestEngine::getPriceHelper(const std::string& symbol, const PriceBook& prices) const {
    const PriceBook::Slot slot = prices.slotOf(symbol);
    if (slot == PriceBook::NO_SLOT) refuseUnpriced(symbol);
    return prices.at(slot);
}

void BacktestEngine::updateBenchmarkStartPrice(const std::string& symbol) {
    if (!ledger().summary().hasBenchmark || ledger().summary().benchmarkStartPrice != NULL_DOUBLE || symbol != config_.benchmark) return;
    const double price = getPriceHelper(symbol, lastPrices());
    // Only a real price starts the series: a zero or null price would leave
    // the start unset and be appended again on every update.
    if (!(price > 0)) return;
    ledger().summary().benchmarkStartPrice = price;
    appendDouble(ledger().summary().benchmarkPrices, price);
}

double BacktestEngine::computeBenchmarkNV(double price) const {
    if (!ledger().summary().hasBenchmark) return 0.0;
    if (!(price > 0)) price = getPriceHelper(config_.benchmark, lastPrices());
    if (ledger().summary().benchmarkStartPrice == NULL_DOUBLE) {
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get the benchmark start price of " + config_.benchmark + ".");
    }
    if (ledger().summary().benchmarkPrices->size() != ledger().summary().benchmarkNetValues->size()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Fatal error occurs in computing benchmark net value.");
    }
    // A null price has no net value (not a huge negative one).
    if (price == NULL_DOUBLE) return NULL_DOUBLE;
    // The net value compounds: the price relative to the start price.
    const double nv = price / ledger().summary().benchmarkStartPrice;
    return std::isfinite(nv) ? nv : NULL_DOUBLE;
}

void BacktestEngine::appendBenchmarkValue() {
    if (!ledger().summary().hasBenchmark) return;
    const double nv = computeBenchmarkNV(-1.0);
    appendDouble(ledger().summary().benchmarkPrices, getPriceHelper(config_.benchmark, lastPrices()));
    appendDouble(ledger().summary().benchmarkNetValues, nv);
}

}  // namespace BacktestPlugin
}  // namespace krv
