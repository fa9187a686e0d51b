// What an engine does beyond the base: each capability is a small interface
// of its own that the account kinds providing it derive from. A capability
// enters itself in its engine's table when the kind constructs it, so that a
// caller finds it with one pointer load (no cast) and refuses, with the
// standard "not implemented" text, when the engine's kind lacks it.
#pragma once

#include <string>

namespace krv {
namespace BacktestPlugin {

class CreditInterest;
class DerivativeMargin;
class OptionContractAdjustment;
class JitPositionQuery;
class JitSnapshotCalls;
class JitBarInSnapshotCalls;
class AlgoSubOrders;
class StockDividends;
class TickQuotations;
class RealTimeOutputs;
class ReferenceDataUpdates;
class BondPositionUpdates;
class MultiAssetAccount;
class TodayPnlQuery;
class UserOrders;
class PositionQuery;
class PositionSetting;
class DailyReferenceData;
class ReturnSummaryQuery;
class OpenOrdersQuery;
class TradeFees;
class QuotationTables;
class QuotationFeed;
class TradingDays;
class IndicatorSubscriptions;

// The capabilities of one engine; null where its kind does not provide one.
struct EngineCapabilities {
    CreditInterest* creditInterest = nullptr;
    DerivativeMargin* derivativeMargin = nullptr;
    OptionContractAdjustment* optionAdjustment = nullptr;
    JitPositionQuery* jitPosition = nullptr;
    JitSnapshotCalls* jitSnapshot = nullptr;
    JitBarInSnapshotCalls* jitBarInSnapshot = nullptr;
    AlgoSubOrders* algoSubOrders = nullptr;
    StockDividends* stockDividends = nullptr;
    TickQuotations* tickQuotations = nullptr;
    RealTimeOutputs* realTimeOutputs = nullptr;
    ReferenceDataUpdates* referenceUpdates = nullptr;
    BondPositionUpdates* bondPositionUpdates = nullptr;
    MultiAssetAccount* multiAssetAccount = nullptr;
    TodayPnlQuery* todayPnl = nullptr;
    UserOrders* userOrders = nullptr;
    PositionQuery* positionQuery = nullptr;
    PositionSetting* positionSetting = nullptr;
    DailyReferenceData* dailyReference = nullptr;
    ReturnSummaryQuery* returnSummary = nullptr;
    OpenOrdersQuery* openOrders = nullptr;
    TradeFees* tradeFees = nullptr;
    QuotationTables* quotationTables = nullptr;
    QuotationFeed* quotationFeed = nullptr;
    TradingDays* tradingDays = nullptr;
    IndicatorSubscriptions* indicatorSubscriptions = nullptr;
};

// "[PLUGIN::BACKTEST] Not implement function <operation> in current strategy."
[[noreturn]] void refuseOperation(const std::string& operation);

// The capability, or the refusal of `operation` when the engine lacks it.
template <class Capability>
Capability& requireCapability(Capability* capability, const char* operation) {
    if (capability == nullptr) refuseOperation(operation);
    return *capability;
}

}  // namespace BacktestPlugin
}  // namespace krv
