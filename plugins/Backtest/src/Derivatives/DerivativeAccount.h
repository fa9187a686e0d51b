// The engine side shared by the futures and the options engine: it holds the
// contract account (ContractAccount.h: positions, realized P&L, cash moves,
// the booking of fills, fees and margins), and gives the position queries,
// the two order roads, the day end, the return summary and the open orders.
// The kinds differ in the Money policy (when cash moves, the margin model)
// and in the hooks the engine classes give: available cash, portfolio rows
// and the maintenance stop.
//
// Member definitions live in the DerivativeAccount*.h siblings; each engine's
// source instantiates the template once.
#pragma once

#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Derivatives/ContractAccount.h"
#include "core/DerivativeMargin.h"
#include "Derivatives/DerivativeRules.h"
#include "core/MultiAssetAccount.h"
#include "core/JitCapabilities.h"
#include "orders/UserOrders.h"
#include "results/PositionQuery.h"
#include "core/DailyReferenceData.h"
#include "results/ReturnSummaryQuery.h"
#include "orders/OpenOrdersQuery.h"
#include "feed/QuotationTables.h"
#include "feed/QuotationFeed.h"
#include "engine/SingleAccountCapabilities.h"
#include "core/TradingDays.h"
#include "indicators/IndicatorSubscriptions.h"
#include "results/RealTimeOutputs.h"
#include "Derivatives/PositionFutures.h"
#include "Derivatives/ReferenceStore.h"
#include "results/TradingStatisticsQueries.h"
#include "engine/EngineBase.h"
#include "krv/exceptions.h"
#include "krv/object_ptr.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

// The cash rules of the futures account: margin is held as a reservation,
// fees and profits go through the realized P&L only.
struct FuturesMoney {
    static const DerivativeKind& kind() { return futuresKind(); }
    static const AccountRules& rules() { return futuresRules(); }
    using Margins = FuturesMarginModel;
    // closePosition's premium form (option proceeds) or the futures P&L form.
    static constexpr bool premiumForm = false;
    // Booked money also moves the account record's cash.
    static constexpr bool cashMoves = false;
    // The account keeps running sums over its holdings (ContractHoldingSums.h).
    static constexpr bool keepsHoldingSums = true;
    // An opening order of this direction takes its reservation from cash at hand-over.
    static bool cashTakenAtHandover(Direction) { return false; }
    // What opening `direction` pays besides the fee (the option buyer's premium).
    static double openingDebit(const ContractTerms&, Direction, double, long long) { return 0; }
};

struct OptionMoney {
    static const DerivativeKind& kind() { return optionKind(); }
    static const AccountRules& rules() { return optionRules(); }
    using Margins = OptionMarginModel;
    static constexpr bool premiumForm = true;
    static constexpr bool cashMoves = true;
    static constexpr bool keepsHoldingSums = false;
    static bool cashTakenAtHandover(Direction direction) { return direction == Direction::OPEN_LONG; }
    static double openingDebit(const ContractTerms& terms, Direction direction, double p, long long q) {
        return direction == Direction::OPEN_LONG ? optionPremium(terms, p, q) : 0;
    }
};

// True when `cols` holds `width` vectors; they are emptied for the next rows.
// The columns are the account's own scratch: the day-end steps only lend them
// to table appends, which copy their rows, and hand them to nobody. False
// when they are not made yet, and the caller makes them.
inline bool reusableColumns(std::vector<ConstantSP>& cols, size_t width) {
    if (cols.size() != width) return false;
    for (const ConstantSP& col : cols)
        if (col.isNull() || !col->isVector()) return false;
    for (ConstantSP& col : cols) static_cast<Vector*>(col.get())->clear();
    return true;
}

// JIT mode's classes and instances, empty otherwise: the position and
// total-portfolios instances every query refills, the open-order classes
// (futures), the indicator class with its instance pool (futures) and the
// user-order class (options).
struct DerivativeJITFields {
    Vortan::JITKalvInstanceSP positionInstance;
    Vortan::JITKalvInstanceSP portfoliosInstance;
    KalvClassSP openOrderClass;
    KalvClassSP openOrderQueueClass;
    KalvClassSP indicatorClass;
    std::vector<Vortan::JITKalvInstanceSP> indicatorInstances;
    KalvClassSP userOrderClass;
};

template <class Position, class Money>
class DerivativeAccount : public BacktestEngine,
                          public SingleAccountCapabilities,
                          public TradingStatisticsQueries,
                          public DerivativeMargin,
                          public JitPositionQuery,
                          public MultiAssetAccount,
                          public PositionQuery,
                          public DailyReferenceData,
                          public FillBooking,
                          public HoldingsListener<Position> {
public:
    using Book = ContractAccount<Position, Money>;
    using PositionSP = typename Book::PositionSP;
    using PositionMap = typename Book::PositionMap;

    DerivativeAccount(Heap* heap, const std::string& name, const BacktestConfig& config)
        : BacktestEngine(heap, name, config),
          SingleAccountCapabilities(capabilityTable()),
          DerivativeMargin(capabilityTable()),
          JitPositionQuery(capabilityTable()),
          MultiAssetAccount(capabilityTable()),
          PositionQuery(capabilityTable()),
          DailyReferenceData(capabilityTable()),
          FillBooking(capabilityTable()),
          account_(capabilityTable(), accountInfo(), securityReference_) {
        account_.listen(this);
        account_.watch(&lastPrices(), &orders().openOrders());
        // A position set before the run leaves its last price in the price
        // book (and the benchmark's start price) and its fee in the summary.
        account_.onPositionSet([this](const std::string& symbol, double price) { updateLastPrice(symbol, price, true); },
                               [this](double fee) { ledger().summary().totalFee += fee; });
    }

    static const DerivativeKind& kindRow() { return Money::kind(); }

    // The account: positions, realized P&L, cash moves, fills.
    Book& account() { return account_; }
    const Book& account() const { return account_; }
    // The contract terms by symbol.
    ReferenceStore& securityReference() { return securityReference_; }
    const ReferenceStore& securityReference() const { return securityReference_; }

    // ---- hooks of the engine classes ----
    virtual double getEnableCashHelper() = 0;
    virtual double computeNetValue() const = 0;
    virtual void checkMaintenanceMargin() = 0;
    virtual void computePortfoliosHelper(bool daily, bool toResult, bool settle) = 0;
    // A booked opening or close changed `position` (the long side when
    // isLong) from oldQty contracts of value oldValue; the options engine
    // moves its written margin by the difference.
    void holdingChanged(const Position& position, bool isLong, long long oldQty, double oldValue) override {
        (void)position, (void)isLong, (void)oldQty, (void)oldValue;
    }
    // Positions, prices or terms changed outside the order roads: running
    // sums over the holdings are recomputed on the next read.
    virtual void holdingsChanged() {}
    // Running sums over the holdings are kept only inside a scope (an order
    // message, a batch of fills, one result row), which starts them afresh;
    // outside one, every read walks the holdings, as prices may have changed
    // in between. The account keeps the depth and its sums; the engine's own
    // sums (the options engine's written margin) start afresh at the
    // outermost scope's start and end too (holdingsChanged).
    struct HoldingsScope {
        DerivativeAccount& account;
        explicit HoldingsScope(DerivativeAccount& a) : account(a) { account.enterScope(); }
        ~HoldingsScope() { account.leaveScope(); }
        HoldingsScope(const HoldingsScope&) = delete;
        HoldingsScope& operator=(const HoldingsScope&) = delete;
    };
    // A holdings scope entered or left (HoldingsScope, a batch of fills): the
    // outermost tells the engine its own sums start afresh.
    void enterScope() {
        if (account_.enterHoldingsScope()) holdingsChanged();
    }
    void leaveScope() {
        if (account_.leaveHoldingsScope()) holdingsChanged();
    }

    // The last price of a position's symbol through the slot it keeps; the
    // base's lookup, with its refusal, while the symbol has none.
    double lastPriceOf(const Position& p) const { return positionLastPrice(lastPrices(), p); }

    // ---- positions and statistics (DerivativeAccountPositions.h) ----
    PositionSP getLongPosition(const std::string& symbol) { return account_.longPosition(symbol); }
    PositionSP getShortPosition(const std::string& symbol) { return account_.shortPosition(symbol); }
    // Long side for directions 1 and 3, short side otherwise.
    PositionSP sidePosition(const std::string& symbol, Direction direction) {
        return account_.sidePosition(symbol, direction);
    }
    static long long closable(const Position& position) { return Book::closable(position); }
    // positionSymbols (every symbol with a position entry) and, in its
    // order, both sides of each symbol; rebuilt only when an entry was added.
    void updatePosSymbols();
    PosResData preparePosData(const std::string& symbol);
    PosResData preparePosData(const std::string& symbol, const Position& l, const Position& s) const;
    IntradayPosStatData prepareIntradayPosStat(const std::string& symbol);
    IntradayPosStatData prepareIntradayPosStat(const std::string& symbol, const Position& l, const Position& s) const;
    // Both sides of the symbol at position k of symbolSides, made when missing.
    Position& longSideAt(size_t k);
    Position& shortSideAt(size_t k);
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    ConstantSP getTodayTradingStatistics(const std::string& symbol) override;
    void computeDailyTradingStatistics();
    void updateAllDates(int date) override;
    void updateAllDatesSecurityReferenceData(int date) override;
    void setSymbolAssetMap(std::unordered_map<std::string, Strategy>& symbolAssets) override;

    // ---- orders (DerivativeAccountOrders.h) ----
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& orderMsg, int algoOrderType,
                               const std::string& strategyText) override;
    void submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgo);
    void submitNonTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgo);
    void handleBilateralQuote(Heap* heap, GeneralOrderInfo& order);
    void rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason);
    // The order's price: its own for order type 5, else the last price.
    double orderPrice(const GeneralOrderInfo& order) const {
        return order.orderType == OrderTypeCode::LIMIT ? order.price : getPriceHelper(order.symbol, lastPrices());
    }
    double openingCost(Position& position, const std::string& symbol, Direction direction, double price, long long qty) {
        return account_.openingCost(position, symbol, direction, price, qty);
    }
    // Books an accepted opening (fee, premium) and opens the lots; the fee
    // joins the return summary's.
    void bookOpening(Position& position, Direction direction, double price, long long qty, bool cashAlreadyTaken) {
        ledger().summary().totalFee += account_.bookOpening(position, direction, price, qty, cashAlreadyTaken).fee;
    }
    // Books a close of `qty` lots at `price`.
    void bookClosing(Position& position, Direction direction, double price, long long qty) {
        ledger().summary().totalFee += account_.bookClosing(position, direction, price, qty).fee;
    }
    // Direction 5 (options account of a multi-asset engine only).
    virtual void exerciseOrder(Heap* heap, GeneralOrderInfo& order);
    [[noreturn]] static void invalidDirection(Direction direction);
    static std::string cashReason(double cash);
    static std::string positionReason(long long qty, long long closableQty);

    // ---- fills (DerivativeAccountFills.h) ----
    // The account books the simulator's fills; the engine adds the fee to
    // the return summary and writes the real-time rows (fillBooked), and the
    // futures and option engines hand the strategy its onTrade
    // (deliverTrades, deliverOneTrade).
    void fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order, const BookedFill& booked) override;
    TradeRoute tradeRoute(const GeneralOrderInfo& order) override;
    void afterFill() override { checkMaintenanceMargin(); }
    void batchBegins() override { enterScope(); }
    void batchEnds() override { leaveScope(); }
    void writeRealTimeRows(Heap* heap, const std::string& symbol);

    // ---- day end, summary, open orders (DerivativeAccountDayEnd.h) ----
    // Releases what open orders reserved and clears the day's order book.
    void releaseDayReservations();
    void handleAccountSettment(bool settle) override;
    // A separate-cash account of a multi-asset engine hands the totals of
    // the portfolio row it just computed to the engine, which sums them.
    void shareTotals(double capital, double margin, double floating, double cash, double marketValue, double equity,
                     double pnl, double frozen) {
        if (!portfoliosShared()) return;
        StrategyPortfoliosData& d = *portfoliosShared();
        d.initialEquity = capital;
        d.margin = margin;
        d.floatingPnl = floating;
        d.realizedPnl = account_.realizedPnl();
        d.cash = cash;
        d.totalMarketValue = marketValue;
        d.totalEquity = equity;
        d.pnl = pnl;
        d.frozenFunds = frozen;
        d.totalFee = ledger().summary().totalFee;
    }
    void computeDailyPosition(bool settle);
    // The daily steps after the afterTrading callback (stand-alone engines).
    void runDailySteps();
    ConstantSP getReturnSummary(Heap* heap) override;
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                             const std::string& label, bool fromMatchingEngine) override;
    TableSP getOpenOrdersFromMatchingEngine(const TableSP& table);
    ConstantSP getEnableCash() override;
    // A finite value, or the DOUBLE null.
    static double finiteOrNull(double value);

    // ---- JIT mode (DerivativeAccountJIT.h) ----
    // The kind's position and total-portfolios classes, one instance each.
    void prepareJITResults();
    ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) override;
    // The shared position instance refilled for the symbol; an unknown
    // symbol reads as zeros and creates no position.
    ConstantSP getPositionByJIT(const std::string& symbol);
    // The real-time portfolio row as the shared total-portfolios instance.
    ConstantSP getTotalPortfoliosByJIT();

    // JIT mode's classes and instances.
    const DerivativeJITFields& jitClasses() const { return jitFields; }

protected:
    // ---- members ----
    DerivativeJITFields jitFields;
    // The version of securityReference the positions' terms were refreshed
    // at; the day's refresh is skipped while it is the store's.
    unsigned long long referenceVersionApplied = 0;
    // The sides of each symbol of positionSymbols in its iteration order (a
    // side is null until made), so the day end reads positions without
    // lookups. Valid for the entry counts it was built at; a rebuild that
    // grew the set's buckets is done once more, as the next one would order
    // the symbols differently.
    struct SymbolSides {
        const std::string* symbol;
        Position* longSide;
        Position* shortSide;
    };
    std::vector<SymbolSides> symbolSides;
    size_t sidesBuiltLong = static_cast<size_t>(-1);
    size_t sidesBuiltShort = static_cast<size_t>(-1);
    bool sidesRehashed = false;
    // The day's held symbols, their nodes reused from day to day.
    std::unordered_set<std::string> heldToday;
    std::vector<std::unordered_set<std::string>::node_type> spareHeldToday;
    // The day-end position and trading-statistics rows, built in these
    // columns and copied into the result tables; emptied and reused each day.
    std::vector<ConstantSP> dayPositionCols;
    std::vector<ConstantSP> dayStatisticsCols;

private:
    ReferenceStore securityReference_;
    Book account_;
};

}  // namespace BacktestPlugin
}  // namespace krv
