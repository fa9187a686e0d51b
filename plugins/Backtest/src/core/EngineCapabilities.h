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
class ContractMultiplier;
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
class FillBooking;
class QuotationTables;
class QuotationFeed;
class TradingDays;
class IndicatorSubscriptions;
class Cryptocurrency;
class Account;

// The capabilities of one engine; null where its kind does not provide one.
// Kinds: S stock, C credit, F futures, O option, B bond, M multi-asset (the
// cryptocurrency engine has none: everything of it goes through its facet).
struct EngineCapabilities {
    // The run loops: feed and flushes, day end and day change, indicator
    // engines over the first table (S C F O B M); the user's quotation table
    // (S C F O B); tick flushes (S).
    QuotationFeed* quotationFeed = nullptr;
    TradingDays* tradingDays = nullptr;
    IndicatorSubscriptions* indicatorSubscriptions = nullptr;
    QuotationTables* quotationTables = nullptr;
    TickQuotations* tickQuotations = nullptr;
    // The account: positions and cash, the checks and bookings of fills,
    // the fees of orders (see account/Account.h).
    Account* account = nullptr;
    // Orders: user orders (S C F O B M); open orders (S C F O B); algorithm
    // sub-orders (S F).
    UserOrders* userOrders = nullptr;
    // What the engine does with each fill its account booked, and the
    // delivery of the trades (S C F O B).
    FillBooking* fillBooking = nullptr;
    OpenOrdersQuery* openOrders = nullptr;
    AlgoSubOrders* algoSubOrders = nullptr;
    // Results: return summary, real-time outputs (S C F O B); position table,
    // set positions (S F O B); the day's profit (S M).
    ReturnSummaryQuery* returnSummary = nullptr;
    RealTimeOutputs* realTimeOutputs = nullptr;
    PositionQuery* positionQuery = nullptr;
    PositionSetting* positionSetting = nullptr;
    TodayPnlQuery* todayPnl = nullptr;
    // Reference data: the day's rows (C F O M); updates during the run (C F).
    DailyReferenceData* dailyReference = nullptr;
    ReferenceDataUpdates* referenceUpdates = nullptr;
    // One kind's money: credit interest (C); contract multiplier, margin
    // ratio (F O); option contract adjustments (O M); stock dividends (S C M);
    // bond position updates (B); an account of a multi-asset engine (S F O).
    CreditInterest* creditInterest = nullptr;
    DerivativeMargin* derivativeMargin = nullptr;
    ContractMultiplier* contractMultiplier = nullptr;
    OptionContractAdjustment* optionAdjustment = nullptr;
    StockDividends* stockDividends = nullptr;
    BondPositionUpdates* bondPositionUpdates = nullptr;
    MultiAssetAccount* multiAssetAccount = nullptr;
    // Compiled strategies: position instance (S F O B), onSnapshot (S C F B),
    // onBar in snapshot mode (S F).
    JitPositionQuery* jitPosition = nullptr;
    JitSnapshotCalls* jitSnapshot = nullptr;
    JitBarInSnapshotCalls* jitBarInSnapshot = nullptr;
    // The cryptocurrency facet, through which the manager reaches everything
    // of that kind.
    Cryptocurrency* cryptocurrency = nullptr;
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
