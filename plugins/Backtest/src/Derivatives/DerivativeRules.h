// What tells the futures and the options account apart, as data: one row per
// kind, and the money rules both accounts price their orders, fills and
// holdings with. Nothing outside this file switches on the kind.
#pragma once

#include <algorithm>
#include <string>

#include "Derivatives/PositionFutures.h"
#include "core/BacktestTypes.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

// Where an account keeps the margin it occupies in the shared account record.
enum class MarginSlot {
    OCCUPIED,  // AccountInfo::futuresMargin, with the P&L in futuresPnl
    FROZEN,    // AccountInfo::optionMargin
};

struct DerivativeKind {
    Strategy kind;
    int assetCode;            // the value a multi-asset engine maps the kind's symbols to
    const char* accountName;  // account string of exercise orders ("futures", "option")
    // Exchange kind of the simulator engine: forced for options, else from
    // "futuresType" ("universal" strategy groups force "universal").
    const char* forcedExchange;
    MarginSlot marginSlot;
    bool maintenanceStop;          // the equity must cover the maintenance margin
    bool firstSettledDayCanWin;    // the first day-end row may count as a winning day
    bool jitRatioNullAfterZero;    // JIT ratio after a stored totalEquity of 0: null (else 0)
    bool perFillOnTradeBacktester; // createBacktester engines get onTrade once per fill
    const char* dividendRefusal;
    const char* dataTypeRefusal;
    const char* setPositionRefusal;
    // JIT mode: the classes of the position and total-portfolios instances.
    const char* jitPositionClass;
    const char* jitPortfoliosClass;
    const NameTypeList& (*portfoliosLayout)();
    // JIT mode: the open-order query answers with instances (else dictionaries or tables).
    bool jitOpenOrders;
    // onOrder and onTrade reach the strategy through the user policy with the
    // messages of the interpreted form, in JIT mode too.
    bool messagesThroughPolicy;
};

inline const DerivativeKind& futuresKind() {
    static const DerivativeKind row{
        FUTURES_ACCOUNT,
        2,
        "futures",
        nullptr,
        MarginSlot::OCCUPIED,
        true,
        true,
        false,
        false,
        "[PLUGIN::BACKTEST] Invalid config: not support stockDividend in futures goods backtest engine.",
        "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on futures engine.",
        "[PLUGIN::BACKTEST] Not support setLastDayPosition config in futures backtest.",
        "FuturePosition",
        "MarginlPortfolios",
        futuresPortfoliosCols,
        true,
        false};
    return row;
}

inline const DerivativeKind& optionKind() {
    static const DerivativeKind row{
        OPTION_ACCOUNT,
        3,
        "option",
        "commodity",
        MarginSlot::FROZEN,
        false,
        false,
        true,
        true,
        "[PLUGIN::BACKTEST] Invalid config: not support stockDividend in option backtest.",
        "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on option engine.",
        "[PLUGIN::BACKTEST] Not support setLastDayPosition config in option backtest.",
        "OptionPosition",
        "OptionTotalPortfolios",
        optionPortfoliosCols,
        false,
        true};
    return row;
}

// Prices handed to the simulator are scaled integers: 100000 for the
// "universal" exchange kind, 1000 otherwise.
inline double priceScaleOf(const std::string& exchange) { return exchange == "universal" ? 100000.0 : 1000.0; }

// ---- money rules ----

// The contract factor f = multiplier x tradeUnit.
inline double contractFactor(const ContractTerms& t) { return t.multiplier * t.tradeUnit; }

// Margin of q futures contracts at price p.
inline double futuresMargin(const ContractTerms& t, double p, long long q) { return t.tradeValue(p, q) * t.marginRatio; }

// Opening cost of q futures contracts: margin and fee.
inline double futuresOpeningCost(const ContractTerms& t, double p, long long q) {
    return futuresMargin(t, p, q) + t.fee(p, q);
}

// Premium of q option contracts at price p: p x q x f.
inline double optionPremium(const ContractTerms& t, double p, long long q) { return t.tradeValue(p, q); }

// The written-option margin by underlying asset type (1 commodity, 2 stock
// index, 3 ETF), per contract unit (q x M factored out):
//   P + max(a x U - w x OTM, floor x B), capped at K for puts where stated,
// where a is the underlying weight (the position's marginRatio for
// commodities), B is the underlying price U, or the strike K for puts where
// stated.
struct OptionMarginRule {
    bool underlyingWeightIsMarginRatio;
    double underlyingWeight;
    double otmWeight;
    bool floorIsMarginRatioShare;  // floor = floorWeight x marginRatio
    double floorWeight;
    bool putFloorOnStrike;
    bool putCappedAtStrike;
};

// Null when the type is not 1, 2 or 3.
inline const OptionMarginRule* optionMarginRule(int underlyingAssetType) {
    static const OptionMarginRule rules[3] = {
        {true, 0.0, 0.5, true, 0.5, false, false},      // commodity
        {false, 0.12, 1.0, false, 0.5 * 0.12, true, false},  // stock index
        {false, 0.12, 1.0, false, 0.07, false, true},   // ETF
    };
    if (underlyingAssetType < 1 || underlyingAssetType > 3) return nullptr;
    return &rules[underlyingAssetType - 1];
}

// Margin of q written contracts of an option position at option price P and
// underlying price U; throws for an unknown underlying asset type.
inline double optionMargin(const OptionPosition& position, double P, double U, long long q) {
    const OptionMarginRule* rule = optionMarginRule(position.underlyingAssetType());
    if (rule == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid option underlyingAssetType, should be 1, 2 or 3.");
    const double K = position.strikePrice();
    const double r = position.terms().marginRatio;
    const bool put = position.type() == 2;
    const double otm = put ? std::max(U - K, 0.0) : std::max(K - U, 0.0);
    const double a = rule->underlyingWeightIsMarginRatio ? r : rule->underlyingWeight;
    const double floorWeight = rule->floorIsMarginRatioShare ? rule->floorWeight * r : rule->floorWeight;
    const double floorBase = put && rule->putFloorOnStrike ? K : U;
    double perUnit = P + std::max(a * U - rule->otmWeight * otm, floorWeight * floorBase);
    if (put && rule->putCappedAtStrike) perUnit = std::min(perUnit, K);
    return static_cast<double>(q) * contractFactor(position.terms()) * perUnit;
}

}  // namespace BacktestPlugin
}  // namespace krv
