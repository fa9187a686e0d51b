/*
 * Settles the day for all accounts of a multi-asset strategy and builds its portfolio rows and
 * return summaries. At day end each account runs its after-trade step, the strategy's callback
 * follows, then each account is settled and the daily rows are appended. The code splits on
 * whether the accounts share one cash balance: shared accounts are computed from one pooled cash
 * record plus each account's contribution, separate ones by adding up their individual results.
 * The same row builders serve real-time queries, with a flag that keeps those from touching the
 * daily series and counters.
 */
#include "Multi/MultiAssetEngine.h"

#include <cmath>

#include "core/DerivativeMargin.h"
#include "core/TradingDays.h"
#include "results/RealTimeOutputs.h"
#include "results/ReturnSummaryQuery.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/TableHelpers.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

ReturnSummaryQuery& returnSummary(BacktestEngine& account) {
    return requireCapability(account.capabilities().returnSummary, "getReturnSummary");
}

RealTimeOutputs& realTimeOutputs(BacktestEngine& account) {
    return requireCapability(account.capabilities().realTimeOutputs, "computeRealTimeTotalPortfolios");
}

[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

ConstantSP number(double value) { return new Double(value); }
// Marks a figure that has no meaning or cannot be computed, as distinct from a real zero.
const double NONE = NULL_DOUBLE;

// Appends one row of scalars; the daily table is handed out read-only, so
// the flag is lifted for the engine's own append.
void appendRow(const TableSP& table, const std::vector<ConstantSP>& cells) {
    // Each cell becomes a one-row column of the type the table has at that position, so cells must
    // be given in table column order and not outnumber the columns.
    std::vector<ConstantSP> columns;
    columns.reserve(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        VectorSP column = Util::createVector(table->getColumnType(static_cast<INDEX>(i)), 0, 1);
        column->append(cells[i]);
        columns.push_back(column);
    }
    const bool readOnly = table->isReadOnly();
    table->setReadOnly(false);
    appendTableCols(table, columns);
    table->setReadOnly(readOnly);
}

void appendSeries(const VectorSP& series, double value) {
    // NaN and infinity are stored as null. The entry is still appended, so the series keeps its
    // one value per day.
    if (!std::isfinite(value)) value = NULL_DOUBLE;
    series->appendDouble(&value, 1);
}

// Reads the last row, so the table must not be empty; callers test the size first.
double lastEquity(const TableSP& daily, int column) {
    return daily->getColumn(column)->getDouble(daily->size() - 1);
}

}  // namespace

// Does nothing when there is no option account or when a futures account exists. Otherwise, if
// options still held expire on the date, it asks for the futures account purely to have its
// absence refused.
void MultiAssetBacktestEngine::checkExerciseAtDayEnd(int date) const {
    auto option = accountEngines.find(OPTION_ACCOUNT);
    if (option == accountEngines.end() || accountEngines.count(FUTURES_ACCOUNT)) return;
    const MultiAccountOps& optionOps = ops(OPTION_ACCOUNT);
    if (optionOps.expiresIntoFutures && optionOps.expiresIntoFutures(*option->second, date))
        getAccountEngine(FUTURES_ACCOUNT, "submitOrder");
}

// Runs the end of the trading day in a fixed order: exercise check, benchmark, after-trade steps,
// callback, settlement, daily rows. When daily settlement is configured to be triggered, an
// unforced call returns without doing anything.
void MultiAssetBacktestEngine::handleAfterTrade(Heap* heap, bool forced) {
    if (config().dailySettlementTriggered && !forced) return;
    // An expiring option on futures needs the futures account: refuse before
    // any account settles, so the day stays whole.
    checkExerciseAtDayEnd(clock().tradeDate());
    // From here on a return summary no longer adds the current day separately, since the day's row
    // is about to be part of the daily series.
    ledger().summary().dayOpen = false;
    if (!config().benchmark.empty()) {
        // Done once, on the first day with a positive start price. That price opens the benchmark
        // series and addBenchmarkCells adds each day's last price, so when it is known from day
        // one, three days give four prices but three net values.
        if (ledger().summary().benchmarkStartPrice == NULL_DOUBLE && benchmark()->startPrice > 0) {
            ledger().summary().benchmarkStartPrice = benchmark()->startPrice;
            appendSeries(ledger().summary().benchmarkPrices, benchmark()->startPrice);
        }
        // A negative last price means none was received. It is refused before any account settles.
        if (benchmark()->lastPrice < 0) refuse("Can't get benchmark last price of " + config().benchmark + ".");
    }
    for (auto& entry : accountEngines) {
        if (entry.first != OPTION_ACCOUNT) {
            requireCapability(entry.second->capabilities().tradingDays, "handleAfterTrade").handleAfterTrade(heap, false);
            continue;
        }
        const MultiAccountOps& optionOps = ops(OPTION_ACCOUNT);
        // Without an option operation installed, the account goes through the same day-end step as
        // the other kinds, and no exercise requests come back.
        if (!optionOps.handleAccountAfterTrade) {
            requireCapability(entry.second->capabilities().tradingDays, "handleAfterTrade").handleAfterTrade(heap, false);
            continue;
        }
        for (const MultiExerciseRequest& request : optionOps.handleAccountAfterTrade(*entry.second, heap, clock().tradeDate())) {
            // The futures account is looked up after this test, so expiries that lead to no
            // futures position do not require one.
            if (request.longQty <= 0 && request.shortQty <= 0) continue;
            BacktestEngineSP futures = getAccountEngine(FUTURES_ACCOUNT, "submitOrder");
            const MultiAccountOps& futuresOps = ops(FUTURES_ACCOUNT);
            if (futuresOps.insertExerciseOptionOrder) futuresOps.insertExerciseOptionOrder(*futures, heap, request);
        }
    }
    // Runs when the accounts have finished their after-trade steps but are not yet settled. The
    // day's row is not appended either, so a daily table read in the callback ends with the
    // previous day.
    callMultiCallback(heap, callbacks().functions().afterTrading, callbacks().contextDict());

    // Reset here and then combined with "or" below, so it ends true when at least one account
    // settled a position today.
    ledger().summary().positionSettled = false;
    StrategyPortfoliosData total;
    for (auto& entry : accountEngines) {
        bool& quoted = assetQuoted[entry.first];
        requireCapability(entry.second->capabilities().multiAssetAccount, "handleAccountSettment")
            .handleAccountSettment(quoted);
        // The reference points into assetQuoted, so this marks the asset as not quoted for the
        // next day. It has to follow the settlement, which is given today's value.
        quoted = false;
        ledger().summary().positionSettled = ledger().summary().positionSettled || entry.second->ledger().summary().positionSettled;
        // Must directly follow this account's settlement: the figures are read from the single
        // shared record, which the next account would overwrite.
        updateTotalPortfolios(total);
    }
    if (accountShared) {
        ++ledger().summary().settledDays;
        // Counts days on which some account settled positions, while settledDays counts each day
        // settled here.
        if (ledger().summary().positionSettled) ++ledger().summary().countedDays;
        appendRow(ledger().portfolios().dailyTable, sharedRow("strategy", true));
        for (auto& entry : accountEngines) {
            const MultiAccountKind& row = *findAccountKind(entry.first);
            MultiPortfoliosData figures;
            // The account's daily pnl is the difference to the figures stored on the previous day.
            // The stored figures are therefore replaced after the row is built; replacing them
            // first would make the pnl zero.
            std::vector<ConstantSP> cells = sharedRow(row.singular, true, &figures);
            appendRow(ledger().portfolios().accountTables[entry.first], cells);
            ledger().portfolios().accountFigures[entry.first] = figures;
        }
    } else {
        appendRow(ledger().portfolios().dailyTable, separateRow(total, true));
    }
}

// Adds the current content of the shared portfolio record to the total. It does not know which
// account that is, so callers must have that account computed just before. With shared cash it
// does nothing, because the total comes from sharedRow.
void MultiAssetBacktestEngine::updateTotalPortfolios(StrategyPortfoliosData& total) const {
    if (accountShared) return;
    const StrategyPortfoliosData& d = *portfoliosShared();
    total.initialEquity += d.initialEquity;
    total.margin += d.margin;
    total.floatingPnl += d.floatingPnl;
    total.realizedPnl += d.realizedPnl;
    total.cash += d.cash;
    total.totalMarketValue += d.totalMarketValue;
    total.totalEquity += d.totalEquity;
    total.pnl += d.pnl;
    total.frozenFunds += d.frozenFunds;
    total.totalFee += d.totalFee;
}

// Raises the highest margin ratio seen so far. Separate derivative accounts each keep their own
// maximum and stock is skipped. A shared account has one ratio over the pooled equity.
void MultiAssetBacktestEngine::computeAccountMaxMarginRatio() {
    if (!accountShared) {
        for (auto& entry : accountEngines)
            if (entry.first != STOCK)
                if (DerivativeMargin* margin = entry.second->capabilities().derivativeMargin)
                    margin->computeMaxMarginRatio();
        return;
    }
    const AccountPortfoliosInfo sum = sumAccountPortfolios();
    const AccountInfo& a = *accountInfo();
    // With cash 100, option margin 10, futures pnl 5, futures margin 15 and held value 20, equity
    // is 100 - 10 + 5 - 15 + 20 = 100. A total margin of 25 then gives a ratio of 0.25.
    const double equity = a.cash - a.optionMargin + a.futuresPnl - a.futuresMargin + sum.heldValue;
    const double ratio = equity == 0 ? 0.0 : sum.margin / equity;
    if (ratio > ledger().summary().maxMarginRatio) ledger().summary().maxMarginRatio = ratio;
}

// Each account adds its part to the same structure. An account whose engine lacks the multi-asset
// capability contributes nothing.
AccountPortfoliosInfo MultiAssetBacktestEngine::sumAccountPortfolios() const {
    AccountPortfoliosInfo sum;
    for (const auto& entry : accountEngines)
        if (MultiAssetAccount* part = entry.second->capabilities().multiAssetAccount)
            part->updateAccountPortfolios(sum);
    return sum;
}

// Builds the strategy row for separate accounts from the summed figures. The cells are positional
// and must stay in the order of the portfolio columns. With daily set, the benchmark cells are
// added and the benchmark series grow.
std::vector<ConstantSP> MultiAssetBacktestEngine::separateRow(const StrategyPortfoliosData& d, bool daily) {
    const TableSP& table = ledger().portfolios().dailyTable;
    double ratio;
    // The day's return compares with the last daily row, or with the initial equity when there is
    // none. With initial equity 1000, 1100 yesterday and 1210 today, it is 0.10, while net value
    // is 1.21 and total return 0.21. An equity of zero yesterday gives null.
    if (table->size() > 0) {
        const double prev = lastEquity(table, ledger().portfolios().totalEquityCol);
        ratio = prev == 0 ? NONE : d.totalEquity / prev - 1;
    } else {
        ratio = d.initialEquity == 0 ? 0.0 : d.totalEquity / d.initialEquity - 1;
    }
    const double netValue = d.initialEquity == 0 ? 0.0 : d.totalEquity / d.initialEquity;
    std::vector<ConstantSP> cells{new Date(clock().tradeDate()),
                                  new String("strategy"),
                                  number(d.margin),
                                  number(d.floatingPnl),
                                  number(d.realizedPnl),
                                  number(d.floatingPnl + d.realizedPnl),
                                  number(d.cash),
                                  number(d.totalMarketValue),
                                  number(d.totalEquity),
                                  number(d.totalEquity == 0 ? 0.0 : d.margin / d.totalEquity),
                                  number(d.pnl),
                                  number(netValue),
                                  number(netValue - 1),
                                  number(ratio),
                                  number(d.totalFee),
                                  number(d.frozenFunds)};
    if (daily) addBenchmarkCells(cells);
    return cells;
}

// Besides adding two cells, this extends the benchmark series, so it must run once per settled day
// and not for real-time rows. Without a benchmark the row stays at its sixteen cells.
void MultiAssetBacktestEngine::addBenchmarkCells(std::vector<ConstantSP>& cells) {
    if (config().benchmark.empty()) return;
    const double last = benchmark()->lastPrice;
    const double nv = computeBenchmarkNV(last);
    appendSeries(ledger().summary().benchmarkPrices, last);
    appendSeries(ledger().summary().benchmarkNetValues, nv);
    cells.push_back(number(last));
    cells.push_back(number(nv));
}

// Builds a row for accounts that share cash. The name "strategy" gives the pooled row; any other
// name gives that account's row, which still shows the pooled cash. With daily set, the strategy
// row also updates the net value series and the winning days, so it must be built once per day.
std::vector<ConstantSP> MultiAssetBacktestEngine::sharedRow(const std::string& name, bool daily,
                                                            MultiPortfoliosData* out) {
    const AccountPortfoliosInfo sum = sumAccountPortfolios();
    const AccountInfo& a = *accountInfo();
    // Free cash: margins of both derivative accounts are taken off and the futures pnl is added,
    // as in computeAccountMaxMarginRatio. The two formulas have to stay in step.
    const double cash = a.cash - a.optionMargin + a.futuresPnl - a.futuresMargin;
    const double initial = sum.initialPositionValue + a.initialCash;
    const double equity = sum.heldValue + cash;
    if (name != "strategy") {
        const Strategy kind = getStrategyFromAccount(name, false);
        AccountPortfoliosInfo own;
        if (MultiAssetAccount* part = getAccountEngine(kind, "getTotalPortfolios")->capabilities().multiAssetAccount)
            part->updateAccountPortfolios(own);
        // Hands today's raw figures to the caller, which stores them as the base of the next day's
        // pnl. Real-time calls pass no pointer, so they leave that base unchanged.
        if (out != nullptr) *out = {own.settledAmount, own.marketValue, own.floatingPnl, own.optionFloatingPnl};
        // An option account is valued by realized amount, market value and the option floating
        // pnl; other kinds by realized amount plus floating pnl. The same formula serves today's
        // and yesterday's figures, so the two can be subtracted.
        auto value = [kind](double realized, double marketValue, double floating, double shortFloating) {
            return kind == OPTION_ACCOUNT ? realized + marketValue + shortFloating : realized + floating;
        };
        double pnl = value(own.settledAmount, own.marketValue, own.floatingPnl, own.optionFloatingPnl);
        // Without an earlier row the whole value counts as the day's pnl. A stock account with
        // realized 30 and floating 20 stands at 50; if yesterday's figures gave 40, the day's pnl
        // is 10.
        if (ledger().portfolios().accountTables[kind]->size() > 0) {
            const MultiPortfoliosData& p = ledger().portfolios().accountFigures[kind];
            pnl -= value(p.realizedPnl, p.marketValue, p.floatingPnl, p.shortFloatingPnl);
        }
        // Equity, net value and returns are null because shared cash cannot be split between
        // accounts. The margin ratio is the account's margin over the pooled equity, so the
        // accounts' ratios can be compared with each other.
        return {new Date(clock().tradeDate()),
                new String(findAccountKind(kind)->plural),
                number(own.margin),
                number(own.floatingPnl),
                number(own.settledAmount),
                number(own.floatingPnl + own.settledAmount),
                number(cash),
                number(own.marketValue),
                number(NONE),
                number(equity == 0 ? 0.0 : own.margin / equity),
                number(pnl),
                number(NONE),
                number(NONE),
                number(NONE),
                number(own.totalFee),
                number(own.frozenDividendCash)};
    }
    const TableSP& table = ledger().portfolios().dailyTable;
    double pnl;
    double ratio;
    // On the first day pnl is measured against the initial value, which is the initial cash plus
    // the value of the initial positions; later against the equity in the last daily row.
    if (table->size() > 0) {
        const double prev = lastEquity(table, ledger().portfolios().totalEquityCol);
        pnl = equity - prev;
        ratio = prev == 0 ? NONE : equity / prev - 1;
    } else {
        pnl = equity - initial;
        ratio = equity / initial - 1;
    }
    const double netValue = equity / initial;
    if (daily) {
        // Real-time queries call this method repeatedly within a day, so the counter and the
        // series are left to the daily call.
        if (pnl > 0) ++ledger().summary().winningDays;
        appendSeries(ledger().summary().netValues, netValue);
    }
    std::vector<ConstantSP> cells{new Date(clock().tradeDate()),
                                  new String("strategy"),
                                  number(sum.margin),
                                  number(sum.floatingPnl),
                                  number(sum.settledAmount),
                                  number(sum.floatingPnl + sum.settledAmount),
                                  number(cash),
                                  number(sum.marketValue),
                                  number(equity),
                                  number(equity == 0 ? 0.0 : sum.margin / equity),
                                  number(pnl),
                                  number(netValue),
                                  number(netValue - 1),
                                  number(ratio),
                                  number(sum.totalFee),
                                  number(sum.frozenDividendCash)};
    if (daily) addBenchmarkCells(cells);
    return cells;
}

// For "strategy" the result is the daily table itself. For an empty account it is the strategy
// rows followed by each account's rows. For a named account it is that account's rows, taken from
// the tables kept here when cash is shared and from the account's own engine otherwise.
ConstantSP MultiAssetBacktestEngine::getDailyTotalPortfolios(Heap* heap, const std::string& account) {
    if (account == "strategy") {
        // The live table: later rows show, but the caller cannot append.
        ledger().portfolios().dailyTable->setReadOnly(true);
        return ledger().portfolios().dailyTable;
    }
    if (accountShared) {
        if (!account.empty()) return ledger().portfolios().accountTables[getStrategyFromAccount(account, false)];
        std::vector<ConstantSP> args{ledger().portfolios().dailyTable->getValue(), ConstantSP(), new Bool(true)};
        // The daily table may have been set read-only by an earlier call for "strategy", so the
        // flag is lifted on the table that is to be extended.
        args[0]->setReadOnly(false);
        for (auto& entry : accountEngines) {
            args[1] = ledger().portfolios().accountTables[entry.first];
            // Accounts without settled rows are left out of the union. Each result becomes the
            // first argument of the next call.
            if (args[1]->size() > 0) args[0] = unionAllFunction->call(heap, args);
        }
        return args[0];
    }
    if (!account.empty()) {
        const Strategy kind = getStrategyFromAccount(account, false);
        BacktestEngineSP engine = getAccountEngine(kind, "getDatilTotalPortfolios");
        // Starts from an empty table with the multi-asset columns, so a single account's rows come
        // back in the same layout as the merged result.
        std::vector<ConstantSP> args{Util::createTable(multiPortfoliosCols().names, multiPortfoliosCols().types, 0, 0),
                                     ConstantSP(), new Bool(true)};
        uninAllAccountData(heap, args, engine->getDailyTotalPortfolios(heap, account).staticCast<Table>(),
                           findAccountKind(kind)->plural, 1);
        return args[0];
    }
    std::vector<ConstantSP> args{ledger().portfolios().dailyTable->getValue(), ConstantSP(), new Bool(true)};
    args[0]->setReadOnly(false);
    for (auto& entry : accountEngines)
        uninAllAccountData(heap, args, entry.second->getDailyTotalPortfolios(heap, "").staticCast<Table>(),
                           findAccountKind(entry.first)->plural, 1);
    return args[0];
}

// With shared cash there is one summary for the whole strategy, and naming an account is refused.
// With separate accounts each engine computes its own, and the rows are merged.
ConstantSP MultiAssetBacktestEngine::getAccountReturnSummary(Heap* heap, const std::string& account) {
    if (accountShared) {
        if (!account.empty()) refuse("Can't specify asset type when share the same account.");
        ReturnSummary result;
        // While the day is not settled, its net values are missing from the daily series, so the
        // present ones are passed along to be included.
        if (ledger().summary().dayOpen) {
            result.includeCurrentDay = true;
            result.currentNetValue = computeNetValue();
            result.currentBenchmarkNetValue = computeBenchmarkNV(-1);
        }
        calcReturnSummary(heap, result, false);
        // Fifteen figures that follow the name cell; their order must match the columns of the
        // summary template.
        const double values[] = {result.totalReturn,     result.annualReturn,     result.annualVolatility,
                                 result.annualSkew,      result.annualKur,        result.sharpeRatio,
                                 result.maxDrawdown,     result.drawdownRatio,    result.beta,
                                 result.alpha,           result.annualExcessReturn, result.benchmarkReturn,
                                 result.turnoverRate,    result.dailyWinningRate, result.maxMarginRatio};
        TableSP table = returnSummaryTemplate->getValue().staticCast<Table>();
        std::vector<ConstantSP> cells{new String("strategy")};
        for (double value : values) cells.push_back(number(value));
        appendRow(table, cells);
        return table;
    }
    std::vector<ConstantSP> args{returnSummaryTemplate->getValue(), ConstantSP(), new Bool(true)};
    if (!account.empty()) {
        BacktestEngineSP engine = getAccountEngine(getStrategyFromAccount(account, false), "getReturnSummary");
        uninAllAccountData(heap, args, returnSummary(*engine).getReturnSummary(heap).staticCast<Table>(), account, 0);
        return args[0];
    }
    for (auto& entry : accountEngines)
        uninAllAccountData(heap, args, returnSummary(*entry.second).getReturnSummary(heap).staticCast<Table>(),
                           findAccountKind(entry.first)->singular, 0);
    TableSP table = args[0].staticCast<Table>();
    // Kinds the strategy does not trade get a row of zeros, so the merged result has a row for
    // each known kind.
    for (const MultiAccountKind& row : multiAccountKinds()) {
        if (accountEngines.count(row.kind)) continue;
        std::vector<ConstantSP> cells{new String(row.singular)};
        for (INDEX i = 1; i < table->columns(); ++i) cells.push_back(number(0.0));
        appendRow(table, cells);
    }
    return table;
}

// Computes the present portfolio row without changing the daily history. A separate account's own
// result is returned directly. The strategy row and the rows of shared accounts are built here and
// put into the result buffers.
ConstantSP MultiAssetBacktestEngine::computeAccountRealTimeTotalPortfolios(const std::string& account) {
    if (account.empty()) refuse("Argument account can't be empty.");
    std::vector<ConstantSP> cells;
    if (accountShared) {
        cells = sharedRow(account, false);
    } else if (account != "strategy") {
        return realTimeOutputs(*getAccountEngine(getStrategyFromAccount(account, false), "getTotalPortfolios"))
            .computeRealTimeTotalPortfolios();
    } else {
        StrategyPortfoliosData total;
        for (auto& entry : accountEngines) {
            // The returned value is dropped on purpose: the call refreshes the shared portfolio
            // record for this account, and updateTotalPortfolios then adds that record. Swapping
            // the two lines would add another account's figures.
            realTimeOutputs(*entry.second).computeRealTimeTotalPortfolios();
            updateTotalPortfolios(total);
        }
        cells = separateRow(total, false);
    }
    // The real-time row goes into the builder's buffers (table or dictionary form).
    for (size_t i = 0; i < ledger().portfolios().colNames.size(); ++i) {
        if (i == 0) {
            ledger().portfolios().setInt(0, cells[0]->getInt(), true, ledger().portfolios().isDict);
        } else if (i == 1) {
            if (ledger().portfolios().isDict) {
                ledger().portfolios().resultDict->set(new String("assetType"), cells[1]);
            } else {
                // The buffer column is kept read-only between calls because it is part of a result
                // handed out to scripts; the flag is lifted just for this write.
                ledger().portfolios().rowCols[1]->setReadOnly(false);
                ledger().portfolios().rowCols[1]->set(0, cells[1]);
                ledger().portfolios().rowCols[1]->setReadOnly(true);
            }
        } else {
            ledger().portfolios().setDouble(static_cast<int>(i), cells[i]->getDouble(), true, ledger().portfolios().isDict);
        }
    }
    return ledger().portfolios().getRealTimeResult();
}

}  // namespace BacktestPlugin
}  // namespace krv
