// The initial positions of the credit account: the table read and checked
// (the account loads and keeps them).
#include <unordered_set>

#include "Margin/MarginTradingEngine.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

// Loads the configured starting positions into the credit account and then tests the result
// against the account's limits. Columns are read by position, not by name. Duplicate symbols are
// refused in a first pass; a second pass sets each symbol's last price, loads its row and lets the
// account add to a running sum, which becomes the initial equity. Interest and fees are updated
// before the limit checks, since the debt they compare includes both.
void MarginTradingEngine::initBottomPosition(Heap* heap) {
    invalidateValuation();
    const TableSP& table = config().initialPosition;
    if (table.isNull()) return;
    std::vector<ConstantSP> c;
    for (int i = 0; i < 11; ++i) c.push_back(table->getColumn(i));
    const INDEX rows = table->size();
    // A symbol in two rows would count twice in the start equity: refused before anything is loaded.
    std::unordered_set<std::string> seen;
    for (INDEX i = 0; i < rows; ++i) {
        const std::string symbol = c[0]->getString(i);
        if (!seen.insert(symbol).second)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid setLastDayPosition: symbol " + symbol +
                                   " appears more than once.");
    }
    std::vector<std::string> symbols;
    double sum = 0;
    for (INDEX i = 0; i < rows; ++i) {
        CreditAccount::InitialPosition row;
        row.symbol = c[0]->getString(i);
        row.closePrice = c[7]->getDouble(i);
        row.conversionRatio = c[8]->getDouble(i);
        updateLastPrice(row.symbol, row.closePrice, true);
        symbols.push_back(row.symbol);
        // The assignment inside the condition is intended: a price, value or rate is read only
        // when its quantity is not zero, so otherwise the field keeps its default.
        if ((row.collateralQty = c[1]->getLong(i))) row.collateralAvgPrice = c[2]->getDouble(i);
        if ((row.marginBuyQty = c[3]->getLong(i))) {
            row.marginBuyValue = c[4]->getDouble(i);
            row.marginBuyInterestRate = c[9]->getDouble(i);
        }
        if ((row.lendingQty = c[5]->getLong(i))) {
            row.lendingValue = c[6]->getDouble(i);
            row.lendingFeeRate = c[10]->getDouble(i);
        }
        account_.loadInitialPosition(row, sum);
    }
    account_.startInitialEquity(sum);
    account_.updateInterestAndFee();
    checkValidInitialPosition(heap, symbols);
}

// Runs after loading, so a failure throws with the positions already in the account. The
// maintenance ratio is computed once and reused for each symbol.
void MarginTradingEngine::checkValidInitialPosition(Heap* heap, const std::vector<std::string>& symbols) {
    // A debt exactly equal to the line of credit passes.
    if (valueAccount().totalDebtWithInterestAndFee() > config().lineOfCredit)
        throw RuntimeException("[PLUGIN::BACKTEST] Bottom position exceeds the line of credit limit.");
    const double ratio = getAndCheckMaintainanceMargin(heap);
    double after = 0;
    for (const std::string& symbol : symbols) {
        // The two zeros stand where an order's figures would go, so the positions are tested as
        // they are.
        if (!checkLongConcentration(ratio, 0, 0, symbol, after))
            throw RuntimeException("[PLUGIN::BACKTEST] Bottom position long position concentration exceeds the limit.");
        if (!checkShortConcentration(ratio, 0, 0, symbol, after))
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Bottom position short position concentration exceeds the limit.");
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
