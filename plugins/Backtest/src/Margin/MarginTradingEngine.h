// The securities credit account engine (account kind 1): collateral trading,
// margin buying, securities lending and four kinds of repayment under a
// credit line, with margin guarantee, maintenance margin and concentration
// limits, initial positions. The credit account it holds also runs the daily
// interest and fees and the dividends (it provides CreditInterest and
// StockDividends).
// Directions, fees and simulator sides come from MarginRules.h. The engine
// holds the credit account (CreditAccount.h: the position books, their
// valuation, the cash moves and the booking of fills); every account figure
// comes from one valuation pass (CreditAccountFigures.h).
// Declarations are grouped by the source file that defines them.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Margin/CreditAccount.h"
#include "core/JitCapabilities.h"
#include "core/ReferenceDataUpdates.h"
#include "engine/SingleAccountCapabilities.h"
#include "orders/UserOrders.h"
#include "core/DailyReferenceData.h"
#include "results/ReturnSummaryQuery.h"
#include "orders/OpenOrdersQuery.h"
#include "feed/QuotationTables.h"
#include "feed/QuotationFeed.h"
#include "core/TradingDays.h"
#include "indicators/IndicatorSubscriptions.h"
#include "results/RealTimeOutputs.h"
#include "results/CreditPositionQueries.h"
#include "Margin/MarginRules.h"
#include "QuoteRecords.h"
#include "engine/EngineBase.h"
#include "core/HeldSimulator.h"
#include "feed/DataSourceSources.h"

namespace krv {
namespace MatchingEnginePlugin {
class StockSnapshotEngine;
class MidLowSnapshotEngine;
}  // namespace MatchingEnginePlugin

namespace BacktestPlugin {

// What differs between closing a whole order against one credit book: the
// margin-buy lots or the borrowed shares (defined with the direction handlers).
template <class Position>
struct CreditBookClose;

// The JIT classes of the credit account and their kept instances: each
// query overwrites its instance and returns it.
struct MarginJITField {
    KalvClassSP openOrderClass;
    KalvClassSP barIndicatorClass;
    KalvClassSP snapshotIndicatorClass;
    Vortan::JITKalvInstanceSP totalPortfoliosInstance;
    Vortan::JITKalvInstanceSP secuPositionInstance;
    Vortan::JITKalvInstanceSP tradingPositionInstance;
    Vortan::JITKalvInstanceSP secuLendingPositionInstance;
    std::vector<Vortan::JITKalvInstanceSP> snapshotIndicatorInstances;
    std::vector<Vortan::JITKalvInstanceSP> barIndicatorInstances;
};

// One total-portfolios row of the credit account, in column order.
struct MarginTotalPortfoliosInfo {
    double values[20] = {};
};

class MarginTradingEngine : public BacktestEngine,
                            public SingleAccountCapabilities,
                            public CreditPositionQueries,
                            public JitSnapshotCalls,
                            public ReferenceDataUpdates,
                            public DailyReferenceData,
                            public FillBooking,
                            private CreditDirectory {
public:
    // A quoted symbol's slot in lastPrices and its position in each book (-1: none).
    struct SymbolQuote {
        PriceBook::Slot price = PriceBook::NO_SLOT;
        long long slots[3] = {-1, -1, -1};
        const MarginReferenceDays* days = nullptr;  // once found
        bool rowAtLastDayEnd = false;  // had a daily position row (turnover)
        // The run of the reference day last looked up for the symbol: its
        // values and flags hold on every trading day from `from` to `to`
        // while the symbol's days are at the version read (`version`).
        struct ReferenceRun {
            int from = 1, to = 0;
            unsigned long long version = 0;
            MarginDayValues values;
        } referenceRun;
        // The entry noted after this one last time (notePrice's guess).
        std::pair<const std::string, SymbolQuote>* next = nullptr;
    };

    // ==== MarginEngine.cpp: construction, lifecycle, quotation plumbing ====
    MarginTradingEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                        const ConstantSP& referenceData);
    ~MarginTradingEngine() override;
    void initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                          const DictionarySP& context) override;
    ConstantSP getContextDict() override;
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void setDataSource(Heap* heap, const TableSP& table) override;
    void cacheDataFromSource() override;
    void clearDataSource() override;
    void updateAllDates(int date) override;
    void updateAllDatesSecurityReferenceData(int date) override;

    // ==== MarginReference.cpp: security reference data ====
    // Selects and checks the creation table's columns (kept until initMarginTradingInfo).
    void convertMarginTradingTable(const ConstantSP& table);
    // Decodes the kept columns into marginTradingInfo and the date sets.
    void initMarginTradingInfo();
    // The values of row `row` of a reference table's columns (schema order).
    static void decodeReferenceRow(const std::vector<ConstantSP>& columns, INDEX row, MarginDayValues& values);
    // Adds an eligible day of one of the three flags to its set and the decoded values.
    void markEligible(int flag, const std::string& symbol, int day, MarginDayValues& values);
    void setSecurityReferenceData(const TableSP& table) override;
    // The trading calendar's days by date, and each reference day's run of
    // unchanged values over them (read by the positions' daily refresh).
    void indexTradingCalendar();
    bool isTradingDay(int date) const;
    void markReferenceRuns();
    // Whether today is in the symbol's date set (None: always).
    bool eligibleToday(MarginDateSet set, const std::string& symbol) const;
    // The symbol's reference values and flags of `date` (null: no row),
    // read from the symbol's kept run when it holds the date.
    const MarginDayValues* referenceValues(const std::string& symbol, int date) const;

    // ==== MarginValuation.cpp: valuation, accrual, maintenance, concentration ====
    // The account's figures: the positions changed since the last reading
    // are revalued and their books summed again from the kept figures, so
    // the figures are a full pass's, whatever came before.
    CreditAccountFigures valueAccount() const;
    // The same, as an order's checks ask for it.
    CreditAccountFigures orderValuation();
    // A new last price of a quoted symbol: its positions are revalued next.
    void notePrice(const std::string& symbol, double price);
    // Every position of `symbol` is revalued next.
    void markSymbol(const std::string& symbol);
    // Every position is revalued next (a day end, a dividend, new reference data).
    void invalidateValuation() { account_.markAll(); }
    double lastPrice(const std::string& symbol) const {
        const auto* quote = findQuote(symbol);
        return quote != nullptr && quote->second.price != PriceBook::NO_SLOT ? lastPrices().at(quote->second.price)
                                                                  : getPriceHelper(symbol, lastPrices());
    }
    // The symbol's entry in symbolQuotes (null: none). An order's steps ask
    // for the same symbol again and again: the last answer is kept.
    std::pair<const std::string, SymbolQuote>* findQuote(const std::string& symbol) const;
    // The symbol's decoded reference days (null: none), the last answer kept likewise.
    const MarginReferenceDays* findReferenceDays(const std::string& symbol) const;
    // The last price of the index-th position of a book, through its kept
    // price slot once the symbol has a price.
    double bookPrice(int book, size_t index, const std::string& symbol) const;
    double getCashHelper(bool withFunds) const;
    ConstantSP getEnableCash() override;
    double frozenOrderCash() const;
    double netValueBase() const;
    double computeNetValue() const;
    // The initial positions' equity at the last prices (marked at them with `update`).
    double computeBottomEquity(bool update) { return account_.initialPositionEquity(update); }
    double computeMaintainanceMargin() const;
    double getAndCheckMaintainanceMargin(Heap* heap);
    // The same from a valuation of the account as it stands.
    double getAndCheckMaintainanceMargin(Heap* heap, const CreditAccountFigures& figures);
    double computeCollateralMarginBuyMarketValue(const std::string& symbol);
    // A symbol's positions (null: none in that book) and last price.
    struct SymbolPositions {
        const CollateralPosition* collateral = nullptr;
        const MarginBuyPosition* marginBuy = nullptr;
        const SecuLendingPosition* lending = nullptr;
        double price = 0;
    };
    SymbolPositions positionsOf(const std::string& symbol) const;
    // (Without `priced`, the price is left 0 and a symbol never quoted is not refused.)
    SymbolPositions positionsOf(const std::pair<const std::string, SymbolQuote>& quote, bool priced = true) const;
    // The long and short concentrations from a symbol's positions.
    double longConcentration(const std::string& symbol, const SymbolPositions& held, long long qty, double price,
                             const CreditAccountFigures& f) const;
    // (`figures` as for computeShortConcentration: the account is valued only when needed.)
    double shortConcentration(const std::string& symbol, const SymbolPositions& held, long long qty, double price,
                              const CreditAccountFigures* figures) const;
    // The concentrations after an order of qty at price; `figures`, when
    // given, is the account's valuation as it stands (the day end values it
    // once for every symbol).
    double computeLongConcentration(long long qty, double price, const std::string& symbol,
                                    const CreditAccountFigures* figures = nullptr);
    double computeShortConcentration(const std::string& symbol, long long qty, double price,
                                     const CreditAccountFigures* figures = nullptr);
    bool checkLongConcentration(double ratio, long long qty, double price, const std::string& symbol,
                                double& after);
    bool checkShortConcentration(double ratio, long long qty, double price, const std::string& symbol,
                                 double& after);

    // ==== MarginOrders.cpp: submission, dispatch, fees, positions ====
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& message, int algoOrderType,
                               const std::string& account) override;
    void submitTradeOrder(Heap* heap, std::vector<GeneralOrderInfo>& orders, bool isAlgoOrder);
    void dispatchOrder(Heap* heap, GeneralOrderInfo& order);
    void rejectUserOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason);
    // Whether `symbol` has a position in the book (`kind`), without making one.
    bool hasPosition(int kind, const std::string& symbol) const {
        const auto* quote = findQuote(symbol);
        return quote != nullptr && quote->second.slots[kind] >= 0;
    }
    CollateralPosition& getCollateralPos(const std::string& symbol) { return account_.collateral(symbol); }
    MarginBuyPosition& getMarginBuyPos(const std::string& symbol) { return account_.marginBuy(symbol); }
    SecuLendingPosition& getSecuLendingPos(const std::string& symbol) { return account_.lending(symbol); }
    double getTradingOrLendingMargin(const std::string& symbol, int date, bool isTrading) const;

    // ==== MarginDirections.cpp: the eight direction handlers ====
    void handleSecuBuy(Heap* heap, GeneralOrderInfo& order, const std::string& symbol, double ratio);
    void handleSecuSell(Heap* heap, GeneralOrderInfo& order, const std::string& symbol);
    void handleMarginBuy(Heap* heap, GeneralOrderInfo& order, const std::string& symbol, double ratio);
    void handleSecuLending(Heap* heap, GeneralOrderInfo& order, const std::string& symbol, double ratio);
    void handleRepayAmount(Heap* heap, GeneralOrderInfo& order, const std::string& symbol);
    void handleSellSecuRepayAmount(Heap* heap, GeneralOrderInfo& order, const std::string& symbol);
    void handleRepaySecu(Heap* heap, GeneralOrderInfo& order, const std::string& symbol);
    void handleBuySecuRepaySecu(Heap* heap, GeneralOrderInfo& order, const std::string& symbol);
    // The price an order of this direction is checked and filled at.
    double priceUsed(const GeneralOrderInfo& order) const;
    // Shared steps of the opening handlers: the margin guarantee and the
    // credit line; the concentration of the direction's side. A failing step
    // rejects the order and returns false.
    bool checkGuaranteeAndCredit(Heap* heap, GeneralOrderInfo& order, double price, bool trading);
    bool checkConcentration(Heap* heap, GeneralOrderInfo& order, double price, double ratio);
    // Closes `qty` of the margin-buy, collateral or lending position at
    // `price` and adds the fee to the total (the legs of a fill).
    void closeMarginBuyLeg(const std::string& symbol, long long qty, double price) {
        account_.closeMarginBuyLeg(symbol, qty, price);
    }
    void sellCollateralLeg(const std::string& symbol, long long qty, double price) {
        account_.sellCollateralLeg(symbol, qty, price);
    }
    void returnLendingLeg(const std::string& symbol, long long qty, double price) {
        account_.returnLendingLeg(symbol, qty, price);
    }
    // The accepted order reported before a fill at once.
    void reportAccepted(Heap* heap, GeneralOrderInfo& order);
    // Opens the order on one credit book once its checks passed: reserves
    // the credit for the simulator or fills it at once. `kind` names the
    // book in a refusal to trade.
    template <class Position>
    void openCreditBook(Heap* heap, GeneralOrderInfo& order, Position& position, const char* kind,
                        int matchDirection, double price);
    // Closes the whole order against one credit book: refuses a quantity
    // above what the book can close, then reserves it for the simulator or
    // fills it at once.
    template <class Position>
    void closeCreditBook(Heap* heap, GeneralOrderInfo& order, const std::string& symbol, Position& position,
                         const CreditBookClose<Position>& book);

    // ==== MarginFills.cpp: fills of the simulator ====
    // The account books them; the engine writes the real-time rows.
    void fillBooked(Heap* heap, const Fill& fill, GeneralOrderInfo& order, const BookedFill& booked) override;
    TradeRoute tradeRoute(const GeneralOrderInfo& order) override;
    void deliverTrades(Heap* heap, FillBatch& batch) override;

    // ==== MarginSettlement.cpp: day end ====
    void handleAfterTrade(Heap* heap, bool forced) override;
    void computeDailyPosition();
    void reserveDailyBuffers(size_t symbols);
    void updatePosSymbols();

    // ==== MarginPortfolios.cpp: portfolios and the return summary ====
    void getTotalPortfolios(MarginTotalPortfoliosInfo& info, bool realTime);
    void computePortfoliosHelper(bool realTime, bool dictMode);
    ConstantSP computeRealTimeTotalPortfolios() override;
    ConstantSP getReturnSummary(Heap* heap) override;

    // ==== MarginQueries.cpp: positions, open orders, output tables ====
    ConstantSP getMarginSecuPosition(const ConstantSP& symbols) override;
    ConstantSP getMarginBuyPosition(const ConstantSP& symbols) override;
    ConstantSP getSecuLendingSecuPosition(const ConstantSP& symbols) override;
    // The JIT forms: one symbol, answered in the kept instance of its kind.
    ConstantSP getMarginSecuPositionByJIT(const ConstantSP& symbols);
    // The interpreted answers, as dictionaries (asDict) or tables.
    ConstantSP marginSecuPositionAnswer(const ConstantSP& symbols, bool asDict);
    ConstantSP marginBuyPositionAnswer(const ConstantSP& symbols, bool asDict);
    ConstantSP secuLendingPositionAnswer(const ConstantSP& symbols, bool asDict);
    ConstantSP getMarginBuyPositionByJIT(const ConstantSP& symbols);
    ConstantSP getSecuLendingSecuPositionByJIT(const ConstantSP& symbols);
    void appendPositionRealtimeTable(const std::string& symbol);
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                             const std::string& label, bool withQueuePosition) override;
    void setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) override;

    // ==== MarginInitialPositions.cpp: initial positions (the account runs the
    // interest and fees of each calendar day and the corporate actions) ====
    void initBottomPosition(Heap* heap) override;
    void checkValidInitialPosition(Heap* heap, const std::vector<std::string>& symbols);

    // ==== MarginJIT.cpp: JIT mode ====
    // The "marginContext" instance and the result classes.
    void prepareJITMode();
    void prepareTotalPortfoliosInstance();
    void prepareOpenOrderClass();
    void preparePositionInstance();
    // onBar for the bar rows of a step, interpreted or compiled.
    void handleOnBar(Heap* heap, const TableSP& bars, long long lastBarTime);
    void handleOnBarJIT(Heap* heap, const TableSP& bars);
    void callOnSnapshotJIT(Heap* heap, const TableSP& indicators) override;
    ConstantSP getTotalPortfoliosByJIT();

    // ==== MarginFeed.cpp: quotations and indicators ====
    void updateSnapshotQuotation(Heap* heap, int& cursor, int end, long long time, bool barEnd, bool final,
                                 long long barTime) override;
    void updateBarQuotation(Heap* heap, const TableSP& table, int& cursor, int end, bool final) override;
    void parseQuotation(Heap* heap, int first, int last);
    void subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) override;
    // Refuses, before any row is fed, a bound table with a null price (rows
    // inside the universe and the window) or a snapshot deeper than 50 levels.
    void checkQuotationTable(const TableSP& table);

    // The quoted symbols' entries (none is ever removed, so pointers to them hold).
    const SlotMap<SymbolQuote>& quotes() const { return symbolQuotes; }

    // The account: the three books, their valuation, the cash moves.
    CreditAccount& account() { return account_; }
    const CreditAccount& account() const { return account_; }
    // The decoded reference values by symbol and day, and the days of each
    // eligibility set (Marginable, MarginTrading, Lending) by symbol.
    const SlotMap<MarginReferenceDays>& marginReference() const { return marginTradingInfo; }
    const std::unordered_map<std::string, std::unordered_set<int>>& eligibleDates(MarginDateSet set) const {
        return set == MarginDateSet::Marginable      ? marginableDates
               : set == MarginDateSet::MarginTrading ? marginTradingEligibleDates
                                                     : lendingEligibleDates;
    }
    // The initial (bottom) positions and their figures, kept by the account.
    const BottomPositionData& bottomPositions() const { return account_.initialPositions(); }
    double bottomDividends() const { return account_.initialDividends(); }
    double bottomEquity() const { return account_.initialEquity(); }
    double bottomCharges() const { return account_.initialCharges(); }
    // The simulator engine behind matchingEngine by data type (null for the other).
    MatchingEnginePlugin::StockSnapshotEngine* snapshotSimulator() const { return snapshotEngine; }
    MatchingEnginePlugin::MidLowSnapshotEngine* barSimulator() const { return barEngine; }
    // JIT mode's classes and kept instances.
    const MarginJITField& jitFields() const { return jitField; }

private:
    // ==== members ====
    // Each book's symbols' entries, by position index.
    std::vector<std::pair<const std::string, SymbolQuote>*> bookQuotes[3];
    // The last answers of findQuote and findReferenceDays.
    mutable std::pair<const std::string, SymbolQuote>* lastQuote = nullptr;
    // The entry of the last row notePrice saw.
    std::pair<const std::string, SymbolQuote>* notedQuote = nullptr;
    mutable const std::pair<const std::string, MarginReferenceDays>* lastReferenceDays = nullptr;
    // The valuation an order's checks share while dispatchOrder runs its
    // handler (nothing changes the account before the checks end).
    const CreditAccountFigures* orderFigures = nullptr;
    // The creation table's columns between the constructor's two steps.
    std::vector<ConstantSP> referenceColumns;
    // The reference values by symbol and day, as positions and order checks
    // read them. A symbol's entry is never given back, so the positions and
    // quotes that keep its address hold it for the engine's life.
    SlotMap<MarginReferenceDays> marginTradingInfo;
    std::unordered_map<std::string, std::unordered_set<int>> marginableDates;
    std::unordered_map<std::string, std::unordered_set<int>> marginTradingEligibleDates;
    std::unordered_map<std::string, std::unordered_set<int>> lendingEligibleDates;
    // The trading days up to each date from calendarFirst on (empty: no usable calendar).
    std::vector<int> calendarCounts;
    int calendarFirst = 0;
    MarginJITField jitField;
    StockQuotationSource quotationSource;
    // The symbols with a position, collateral ones first (updatePosSymbols).
    std::vector<std::pair<const std::string, SymbolQuote>*> posSymbols;
    // How many symbols had a daily position row at the last day end.
    size_t rowsAtLastDayEnd = 0;
    std::vector<char> rowFlags;
    // The daily position rows' number columns while a day end gathers them.
    struct DailyRowBuffers {
        static constexpr int LONGS = 4, DOUBLES = 12;
        std::vector<int> dates;
        std::vector<long long> longs[LONGS];
        std::vector<double> doubles[DOUBLES];
    };
    DailyRowBuffers dailyRowBuffers;
    // The daily position columns, reused by every day end.
    std::vector<ConstantSP> dailyColumns;
    std::vector<Vector*> dailyColumnViews;
    // The day-end buffers' size: every symbol with reference data, or more.
    size_t dailyCapacity = 0;
    // afterTrading's argument list, kept between day ends (a day end started
    // from the callback gets its own).
    Scratch<std::vector<ConstantSP>> afterTradingArgs;
    // The dictionary answers of the three position kinds (createBacktester).
    DictionarySP secuPositionDict;
    DictionarySP marginBuyPositionDict;
    DictionarySP secuLendingPositionDict;
    // Kept slots of lastPrices by book and position index (bookPrice).
    mutable std::vector<PriceBook::Slot> priceSlots[3];
    // The simulator engine behind matchingEngine as the stock feed reaches
    // it (snapshot or bar engine by data type), the one quote record of the
    // snapshot feed and the symbol of the row being parsed.
    HeldSimulator<MatchingEnginePlugin::StockSnapshotEngine> snapshotEngine;
    HeldSimulator<MatchingEnginePlugin::MidLowSnapshotEngine> barEngine;
    MatchingEnginePlugin::ExtraType::HqSnapshotInfo snapshotInfo;
    std::string rowSymbol;


    // ---- CreditDirectory: where the account's positions sit ----
    long long indexOf(int book, const std::string& symbol) override {
        const auto* quote = findQuote(symbol);
        return quote == nullptr ? -1 : quote->second.slots[book];
    }
    void positionMade(int book, const std::string& symbol, size_t index) override {
        auto& quote = *symbolQuotes.try_emplace(symbol).first;
        quote.second.slots[book] = static_cast<long long>(index);
        bookQuotes[book].push_back(&quote);
    }
    const MarginReferenceDays* referenceDays(const std::string& symbol) override { return findReferenceDays(symbol); }
    int tradeDate() override { return clock().tradeDate(); }

    SlotMap<SymbolQuote> symbolQuotes;
    CreditAccount account_;
};

// The factory of account kind 1.
BacktestEngineSP makeMarginTradingEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                         const ConstantSP& referenceData);

}  // namespace BacktestPlugin
}  // namespace krv
