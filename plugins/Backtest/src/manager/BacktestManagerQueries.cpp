// Engine manager: queries of an engine's state, dispatched by account kind.
#include "engine/CryptoFacet.h"
#include "results/TradingStatisticsQueries.h"
#include "results/CreditPositionQueries.h"
#include "engine/MultiAssetFacet.h"
#include "core/AccountPolicy.h"
#include "results/PositionQuery.h"
#include "results/RealTimeOutputs.h"
#include "results/ReturnSummaryQuery.h"
#include "results/TodayPnlQuery.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "manager/BacktestManagerArgs.h"
#include "manager/BacktestManagerImpl.h"
#include "manager/BacktestManagerPortfolios.h"
#include "util/BacktestPluginLog.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Answers questions about an engine's positions, cash, portfolios, trades, statistics and
// settings. Each getter checks the argument count, holds the engine through a LockedEngine for the
// whole call and, where it takes a symbol or account, reads them within limits set by the account
// policy or by the query. Dispatch then goes to the cryptocurrency or multi-asset facet where the
// query has such a branch, else to the engine or a capability. Queries over completed days also
// pass noteUnendedRead, which records in the engine's status what it has already logged.
bool given(const std::vector<ConstantSP>& args, size_t position) {
    return args.size() > position && !args[position].isNull() && !args[position]->isNothing();
}

const AccountPolicy& policyOf(const BacktestEngine& engine) { return accountPolicy(engine.config()); }

// The most arguments of a query of (engine[, account]).
int accountQueryArgs(const BacktestEngine& engine) { return policyOf(engine).rules().takesAccountArgument() ? 2 : 1; }

// The most arguments of a query of (engine, symbol[, account]).
int symbolQueryArgs(const BacktestEngine& engine) { return policyOf(engine).rules().namesSubAccount() ? 3 : 2; }

// engine, symbol[, account] read with the pair (required, maximum).
void readSymbolAccount(std::vector<ConstantSP>& args, int required, int maximum, std::string& symbol,
                       std::string& account) {
    // The pair sets which arguments must be present: getTodayPnl passes 2 and so insists on a
    // symbol, while the other callers pass 1 and may leave it empty. Extraction follows the field
    // table's order, and the engine handle is read only to get past it.
    IArgStream stream(args, engineSymbolAccountArgs(), {required, maximum});
    long long unusedEngine = 0;
    stream >> unusedEngine >> symbol >> account;
}

std::string readAccount(std::vector<ConstantSP>& args, int maximum) {
    // Only the engine is required. An omitted account comes back as an empty string, which each
    // getter then passes on or replaces.
    IArgStream stream(args, engineAccountArgs(), {1, maximum});
    long long unusedEngine = 0;
    std::string account;
    stream >> unusedEngine >> account;
    return account;
}

// The credit account's face of an engine; refused as not implemented by
// every other kind.
CreditPositionQueries& creditQueries(const BacktestEngineSP& engine, const char* operation) {
    // The pointer form of dynamic_cast yields null for an engine without this interface, which is
    // what the test relies on. The reference points into the engine, so it must not be used after
    // the caller's LockedEngine is gone.
    auto* queries = dynamic_cast<CreditPositionQueries*>(engine.get());
    if (queries == nullptr) BacktestEngine::notImplemented(operation);
    return *queries;
}

// The selector of the three securities credit getters.
ConstantSP marginSymbols(const BacktestEngineSP& engine, const std::vector<ConstantSP>& args) {
    // The getters call this before creditQueries, so an engine whose rules lack credit queries
    // gets this message and not the "not implemented" one.
    if (!policyOf(*engine).rules().takesCreditQueries)
        throw IllegalArgumentException("checkGetMarginPostionHelper",
                                       "[PLUGIN::BACKTEST] Only margin backtest support this interface.");
    // With no list given, the selector is VOID, and it is handed to the credit query as it is.
    if (!given(args, 1)) return Util::createConstant(DT_VOID);
    const ConstantSP& list = args[1];
    const DATA_FORM form = list->getForm();
    // Both the element type and the form must match. A single symbol therefore has to be wrapped:
    // a one-element string vector passes, a string scalar is refused.
    if ((list->getType() != DT_SYMBOL && list->getType() != DT_STRING) ||
        (form != DF_VECTOR && form != DF_PAIR && form != DF_MATRIX))
        throw IllegalArgumentException("checkGetMarginPostionHelper",
                                       "[PLUGIN::BACKTEST] Symbol list should be a string or symbol vector.");
    return list;
}


// The results a trading day's end completes. An engine writes a day's
// closing rows (daily positions and portfolios, the returns they feed, the
// trade-detail rows of orders still open) when the next day begins or when
// it ends; its last day is closed only by the end marker. Reading them
// from outside a run of an engine that has not ended says so through the
// add-on's log, once per engine and query; the result is unchanged.
enum UnendedRead : unsigned {
    // Each kind owns one bit, so one status field can remember them all. A new kind needs an
    // unused bit, or its notice would be silenced by another's.
    READ_DAILY_POSITION = 1u << 0,
    READ_DAILY_PORTFOLIOS = 1u << 1,
    READ_RETURN_SUMMARY = 1u << 2,
    READ_TRADE_DETAILS = 1u << 3,
    READ_DAILY_STATISTICS = 1u << 4,
};

void noteUnendedRead(BacktestEngine& engine, UnendedRead kind, const char* query) {
    BacktestStatusData& status = engine.status();
    // Nothing is logged once the engine has ended, while it is running (a read from inside the
    // run), or when this kind's bit is already set.
    if (status.isEnded || engine.isRunning() || (status.unendedReadNotices & kind) != 0) return;
    // Setting the bit is what limits the notice to one per kind. After daily position (1) and
    // return summary (4) the field holds 5; a daily portfolios read tests 5 & 2, gets 0, logs and
    // leaves 7. This writes engine state during a query, so it belongs under the lock that the
    // callers hold.
    status.unendedReadNotices |= kind;
    backtestLog(severity_type::warning,
                std::string(query) + " of backtest engine " + engine.name() +
                    " before its end: the results lack the last trading day, which the end marker closes. Call "
                    "appendEndMarker(engine) after the last quotation (the engine's status reads OK until then "
                    "and END after).");
}

}  // namespace

ConstantSP BacktestManagerImpl::getPosition(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getPosition");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    std::string symbol, account;
    // The limit comes from takesAccountArgument(), not from symbolQueryArgs, which asks
    // namesSubAccount(). The two rules are separate, so the helper is not a drop-in replacement
    // here.
    readSymbolAccount(args, 1, policyOf(engine).rules().takesAccountArgument() ? 3 : 2, symbol, account);
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        CryptoHeapScope scope(*crypto, heap);
        // The cryptocurrency facet takes account before symbol, the multi-asset one symbol before
        // account. Both are strings, so a swap would compile and silently query the wrong thing.
        return copyForTheCaller(crypto->getAccountPosition(account, symbol));
    }
    if (MultiBacktestEngine* multi = multiAssetFacet(engine)) return copyForTheCaller(multi->getAccountPosition(heap, symbol, account));
    return copyForTheCaller(requireCapability(engine.capabilities().positionQuery, "getPosition").getPosition(heap, symbol));
}

ConstantSP BacktestManagerImpl::getDailyPosition(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getDailyPosition");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    // This branch comes before any argument is read because the second argument means something
    // else here: the account for cryptocurrency, the symbol for other kinds.
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        const std::string account = readAccount(args, 2);
        noteUnendedRead(engine, READ_DAILY_POSITION, "getDailyPosition");
        CryptoHeapScope scope(*crypto, heap);
        return copyForTheCaller(crypto->getPositionHistory(account));
    }
    std::string symbol, account;
    readSymbolAccount(args, 1, symbolQueryArgs(engine), symbol, account);
    // The notice follows the argument reading, so a call refused for bad arguments does not use up
    // the engine's single notice.
    noteUnendedRead(engine, READ_DAILY_POSITION, "getDailyPosition");
    if (MultiBacktestEngine* multi = multiAssetFacet(engine)) return lentHistory(multi->getAccountDailyPosition(symbol, account));
    return lentHistory(engine.getDailyPosition(symbol));
}

ConstantSP BacktestManagerImpl::getEnableCash(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getAvailableCash");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    // Kept non-const because the cryptocurrency branch fills in a default.
    std::string account = readAccount(args, accountQueryArgs(engine));
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        CryptoHeapScope scope(*crypto, heap);
        // An unnamed account means "spot" for this kind. The multi-asset branch below receives the
        // empty name unchanged.
        if (account.empty()) account = "spot";
        return copyForTheCaller(firstAccount(crypto->getAccount(account), account).getCash());
    }
    if (MultiBacktestEngine* multi = multiAssetFacet(engine)) return copyForTheCaller(multi->getAccountEnableCash(account));
    // Other engines have one cash figure to report here, so no account is passed.
    return copyForTheCaller(engine.getEnableCash());
}

ConstantSP BacktestManagerImpl::getDailyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getDailyTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const std::string account = readAccount(args, accountQueryArgs(engine));
    // Placed before the dispatch so that cryptocurrency engines get the notice as well.
    noteUnendedRead(engine, READ_DAILY_PORTFOLIOS, "getDailyTotalPortfolios");
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        CryptoHeapScope scope(*crypto, heap);
        return copyForTheCaller(crypto->getEquityHistory(account));
    }
    // There is no multi-asset branch because this engine method takes the account itself; the
    // empty name is passed on when none was given.
    return lentHistory(engine.getDailyTotalPortfolios(heap, account));
}

ConstantSP BacktestManagerImpl::getReturnSummary(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getReturnSummary");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const std::string account = readAccount(args, accountQueryArgs(engine));
    noteUnendedRead(engine, READ_RETURN_SUMMARY, "getReturnSummary");
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        CryptoHeapScope scope(*crypto, heap);
        // An empty account goes through as it is; unlike getEnableCash and getTotalPortfolios,
        // this query does not replace it with "spot".
        return copyForTheCaller(crypto->getSummary(account));
    }
    if (MultiBacktestEngine* multi = multiAssetFacet(engine)) return copyForTheCaller(multi->getAccountReturnSummary(heap, account));
    return copyForTheCaller(requireCapability(engine.capabilities().returnSummary, "getReturnSummary").getReturnSummary(heap));
}

ConstantSP BacktestManagerImpl::getTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    std::string account = readAccount(args, accountQueryArgs(engine));
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        // The default must be set before getEquity, which looks up one account by name.
        if (account.empty()) account = "spot";
        CryptoHeapScope scope(*crypto, heap);
        return copyForTheCaller(crypto->getEquity(account));
    }
    if (MultiBacktestEngine* multi = multiAssetFacet(engine))
        return copyForTheCaller(multi->computeAccountRealTimeTotalPortfolios(account));
    // The same capability that totalPortfoliosOf uses, but without its check of the engine's kind.
    return copyForTheCaller(requireCapability(engine.capabilities().realTimeOutputs, "computeRealTimeTotalPortfolios")
        .computeRealTimeTotalPortfolios());
}

ConstantSP BacktestManagerImpl::getTodayPnl(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTodayPnl");
    LockedEngine locked(*this, args[0]);
    std::string symbol, account;
    // The count check above only guarantees that args[0] exists for the lock. The required count
    // of 2 here is what makes the symbol mandatory, so getTodayPnl(engine) passes the first check
    // and is refused by the stream.
    readSymbolAccount(args, 2, symbolQueryArgs(*locked.engine), symbol, account);
    return copyForTheCaller(requireCapability(locked.engine->capabilities().todayPnl, "getTodayPnl").getTodayPnl(symbol, account));
}

ConstantSP BacktestManagerImpl::getLastestPrices(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getLastestPrices");
    LockedEngine locked(*this, args[0]);
    std::string symbol, account;
    readSymbolAccount(args, 1, symbolQueryArgs(*locked.engine), symbol, account);
    // Only the multi-asset facet receives the account; the plain engine call below selects by
    // symbol alone.
    if (MultiBacktestEngine* multi = multiAssetFacet(*locked.engine))
        return copyForTheCaller(multi->getAccountLastestPrices(symbol, account));
    return copyForTheCaller(locked.engine->getLastestPrices(symbol));
}

ConstantSP BacktestManagerImpl::getTodayTradingStatistics(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTodayTradingStatistics");
    LockedEngine locked(*this, args[0]);
    std::string symbol, account;
    readSymbolAccount(args, 1, symbolQueryArgs(*locked.engine), symbol, account);
    // The statistics interface is looked up on the engine object itself and not through
    // capabilities(). notImplemented must not return, because the pointer is dereferenced right
    // after it.
    auto* statistics = dynamic_cast<TradingStatisticsQueries*>(locked.engine.get());
    if (statistics == nullptr) BacktestEngine::notImplemented("getTodayTradingStatistics");
    return copyForTheCaller(statistics->getTodayTradingStatistics(symbol));
}

ConstantSP BacktestManagerImpl::getDailyTradingStatistics(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getDailyTradingStatistics");
    LockedEngine locked(*this, args[0]);
    std::string symbol, account;
    readSymbolAccount(args, 1, symbolQueryArgs(*locked.engine), symbol, account);
    // Daily statistics have their own notice bit, so an earlier notice for daily positions does
    // not suppress this one.
    noteUnendedRead(*locked.engine, READ_DAILY_STATISTICS, "getDailyTradingStatistics");
    return lentHistory(locked.engine->getDailyTradingStatistics(symbol));
}

ConstantSP BacktestManagerImpl::getTradeDetails(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getTradeDetails");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    std::string account;
    // The account is read by hand instead of through readAccount, so a wrong type raises this
    // method's own message. The check applies to every kind, even though plain engines do not use
    // the account below. A null or VOID argument counts as not given and leaves the name empty.
    if (given(args, 1)) {
        if (args[1]->getType() != DT_STRING || !args[1]->isScalar())
            throw RuntimeException("[PLUGIN::BACKTEST] Param account should be string scalar.");
        account = args[1]->getString();
    }
    noteUnendedRead(engine, READ_TRADE_DETAILS, "getTradeDetails");
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        CryptoHeapScope scope(*crypto, heap);
        return copyForTheCaller(crypto->getTradeHistory(account));
    }
    if (MultiBacktestEngine* multi = multiAssetFacet(engine)) return lentHistory(multi->getAccountTradeDetails(heap, account));
    return lentHistory(engine.getTradeDetails());
}

ConstantSP BacktestManagerImpl::getContextDict(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getContextDict");
    LockedEngine locked(*this, args[0]);
    // Returned just as the engine gives it, without the copyForTheCaller step that getConfig
    // applies.
    return locked.engine->getContextDict();
}

ConstantSP BacktestManagerImpl::getConfig(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getConfig");
    LockedEngine locked(*this, args[0]);
    // The configuration is a member of the engine, which lives on after this call, hence the
    // copyForTheCaller step.
    return copyForTheCaller(locked.engine->config().config);
}

ConstantSP BacktestManagerImpl::getStockTotalPortfolios(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getStockTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    // totalPortfoliosOf compares strategy() for equality with STOCK before computing anything, so
    // an engine of any other kind gets the ONLY_STOCK message. getTotalPortfolios is the query
    // that dispatches over kinds.
    return copyForTheCaller(totalPortfoliosOf(*locked.engine, STOCK, ONLY_STOCK));
}

ConstantSP BacktestManagerImpl::getFuturesTotalPortfolios(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getFuturesTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    // The kind constant and the message must be changed together, since the helper does not relate
    // one to the other.
    return copyForTheCaller(totalPortfoliosOf(*locked.engine, FUTURES_ACCOUNT, ONLY_FUTURES));
}

ConstantSP BacktestManagerImpl::getOptionTotalPortfolios(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getOptionTotalPortfolios");
    LockedEngine locked(*this, args[0]);
    return copyForTheCaller(totalPortfoliosOf(*locked.engine, OPTION_ACCOUNT, ONLY_OPTION));
}

ConstantSP BacktestManagerImpl::getMarginSecuPosition(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getMarginSecuPosition");
    LockedEngine locked(*this, args[0]);
    // Held by value, because marginSymbols may return a newly made VOID as well as the caller's
    // own list. The selector is checked before the interface is looked up.
    const ConstantSP symbols = marginSymbols(locked.engine, args);
    return copyForTheCaller(creditQueries(locked.engine, "getMarginSecuPosition").getMarginSecuPosition(symbols));
}

ConstantSP BacktestManagerImpl::getMarginBuyPosition(std::vector<ConstantSP>& args) {
    // Argument-count errors use the name getMarginTradingPosition, while the unsupported-engine
    // path below uses getMarginBuyPosition; search for both when tracing a message.
    checkArgumentCount(args, 1, "getMarginTradingPosition");
    LockedEngine locked(*this, args[0]);
    const ConstantSP symbols = marginSymbols(locked.engine, args);
    return copyForTheCaller(creditQueries(locked.engine, "getMarginBuyPosition").getMarginBuyPosition(symbols));
}

ConstantSP BacktestManagerImpl::getSecuLendingSecuPosition(std::vector<ConstantSP>& args) {
    // The count check names getSecuLendingPosition, whereas the interface lookup reports
    // getSecuLendingSecuPosition.
    checkArgumentCount(args, 1, "getSecuLendingPosition");
    LockedEngine locked(*this, args[0]);
    const ConstantSP symbols = marginSymbols(locked.engine, args);
    return copyForTheCaller(creditQueries(locked.engine, "getSecuLendingSecuPosition").getSecuLendingSecuPosition(symbols));
}

}  // namespace BacktestPlugin
}  // namespace krv
