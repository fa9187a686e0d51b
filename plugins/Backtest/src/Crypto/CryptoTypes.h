// The records of the cryptocurrency backtest: account, contract and
// quotation kinds, one snapshot row, an order as an account keeps it, and an
// account's equity with the ratio rules the account engine reports.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "Crypto/SecurityManager.h"
#include "core/BacktestDataType.h"
#include "core/BacktestTypes.h"

namespace krv {
namespace BacktestPlugin {

enum AccountType : int { CRYPTO_SPOT = 0, CRYPTO_FUTURES = 1, CRYPTO_OPTION = 2 };
// 0 snapshots, 1 snapshots with trade lists, 2 bars, 3 any other dataType.
enum QuotationType : int { QUOTE_SNAPSHOT = 0, QUOTE_SNAPSHOT_TRADES = 1, QUOTE_BAR = 2, QUOTE_OTHER = 3 };

inline QuotationType quotationTypeOf(int dataType) {
    switch (dataType) {
        case DATA_SNAPSHOT: return QUOTE_SNAPSHOT;
        case DATA_SNAPSHOT_TRADE: return QUOTE_SNAPSHOT_TRADES;
        case DATA_MINUTE_BAR:
        case DATA_DAY_BAR: return QUOTE_BAR;
        default: return QUOTE_OTHER;
    }
}

// The account of a contract type; -1 for a type outside 0 to 3.
inline int accountOfContract(int contractType) {
    switch (contractType) {
        case SPOT: return CRYPTO_SPOT;
        case FUTURES:
        case PERP: return CRYPTO_FUTURES;
        case OPTION: return CRYPTO_OPTION;
        default: return -1;
    }
}

// One snapshot row.
struct QuotationSnapshot {
    std::string symbol;
    int tradingDay = 0;
    long long timestamp = 0;
    Dec lastPrice, upLimitPrice, downLimitPrice, totalBidQty, totalOfferQty, highPrice, lowPrice;
    std::vector<Dec> bidPrice, bidQty, offerPrice, offerQty, tradePrice, tradeQty;
};

enum OrderState : int {
    OS_CLOSED_AT_END = -3,
    OS_CANCEL_REJECTED = -2,
    OS_REJECTED = -1,
    OS_PARTIAL = 0,
    OS_FILLED = 1,
    OS_CANCELLED = 2,
    OS_ACKNOWLEDGED = 4,
};

struct OrderInfo {
    std::string symbol;
    std::string symbolSource;
    std::string label;
    int direction = 0;
    int orderType = 0;
    int timeInForce = 0;
    long long timestamp = 0;
    long long updateTime = 0;
    long long expireTime = 0;
    Dec price;
    Dec orderQty;
    Dec takeProfitPrice;
    Dec stopLossPrice;
    Dec slippage;
    Dec tradePrice;
    Dec tradeQty;
    Dec totalValue;
    Dec totalVolume;
    Dec totalFee;
    int status = 0;
};

// An account's money at one moment.
struct Equity {
    Dec margin;
    Dec floatingPnl;
    Dec realizedPnl;
    Dec totalPnl;
    Dec cash;
    Dec marketValue;
    Dec totalEquity;
    Dec pnl;
    Dec totalFee;
    Dec totalFundingFee;
    double marginRatio = 0;
    double netValue = 0;
    double totalReturn = 0;
    double ratio = 0;
};

// The equity of an account from its ledger totals. `previous` is the total
// equity of the last day end (the initial cash before the first one); a
// zero denominator gives marginRatio 0 and a null ratio.
Equity calcEquity(const Pnl& pnl, Dec reservedCash, Dec initialCash, Dec previous, bool spot);
// Held margin over cash plus floating profit plus held margin; 0 when that is 0.
double marginRatioOf(const Pnl& pnl);
// True when cash plus floating profit falls below the held margin times the rate.
bool maintenanceBreached(const Pnl& pnl, Dec maintenanceRate);
// The share of today's held symbols that were not held at the previous day end.
double turnoverOf(const std::unordered_set<std::string>& previous, const std::unordered_set<std::string>& today);

}  // namespace BacktestPlugin
}  // namespace krv
