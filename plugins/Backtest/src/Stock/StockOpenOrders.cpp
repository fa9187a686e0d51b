// Open orders of the stock engine: from its own order map, or with their
// queue positions from the simulator engines, translated back to the
// engine's order ids and labels.
#include "SimulatorPlugin.h"
#include "Stock/StockEngine.h"
#include "core/KindRules.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The simulator's open-order table with the engine's order ids in place of
// the simulator's and the orders' labels in a last column.
TableSP withBacktestIds(const TableSP& answer, OrderRouter& orders) {
    // With no open orders the loop below does not run and the result is an empty table that still
    // has the label column.
    const INDEX n = answer->rows();
    VectorSP ids = Util::createVector(DT_LONG, n, n);
    VectorSP labels = Util::createVector(DT_STRING, n, n);
    // Columns are taken by position: 0 must hold the simulator's order ids and 2 the symbols. A
    // change in the simulator's column order would break the translation.
    const Vector& simulatorIds = static_cast<const Vector&>(*answer->getColumn(0));
    const Vector& symbols = static_cast<const Vector&>(*answer->getColumn(2));
    long long idBuf[BACKTEST_BATCH];
    KalvString* symbolBuf[BACKTEST_BATCH];
    std::string rowLabel;
    // Works in blocks that fit the stack buffers. With 2 * BACKTEST_BATCH + 5 rows there are three
    // passes, the last with len 5. Values are read through the returned pointers, and start + i is
    // the row in the whole table.
    for (INDEX start = 0; start < n; start += BACKTEST_BATCH) {
        const int len = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, n - start));
        const long long* sid = simulatorIds.getLongConst(start, len, idBuf);
        KalvString** sym = symbols.getStringConst(start, len, symbolBuf);
        for (int i = 0; i < len; ++i) {
            long long orderId = 0;
            orders.backtestIdAndLabel(sid[i], orderId, rowLabel, std::string(*sym[i]));
            ids->setLong(start + i, orderId);
            labels->setString(start + i, rowLabel);
        }
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    // Only column 0 is exchanged; the others keep their names and places, so an answer of five
    // columns becomes one of six with the label last.
    for (INDEX c = 0; c < answer->columns(); ++c) {
        names.push_back(answer->getColumnName(c));
        columns.push_back(c == 0 ? ConstantSP(ids) : answer->getColumn(c));
    }
    names.push_back("label");
    columns.push_back(labels);
    return Util::createTable(names, columns);
}

}  // namespace

// Two sources serve this query. Without queue positions the engine's own order map is enough; with
// them the simulator engines are asked and their ids translated back. In both cases the callback
// mode decides whether the script form or the JIT form of the answer is built.
ConstantSP StockBacktestEngine::getOpenOrders(Heap* heap, const std::string& symbol,
                                              const std::vector<long>& orderIds, const std::string& label,
                                              bool withQueuePosition) {
    // Counts every order in the map, not just those asked for, so it does not depend on the
    // symbol, ids or label.
    const int count = static_cast<int>(orders().openOrders().size());
    if (!withQueuePosition) {
        // Copied element by element because long has only 32 bits on some platforms, while the
        // builders take 64-bit ids.
        std::vector<long long> ids(orderIds.begin(), orderIds.end());
        return callbackMode().answerQuery(
            [&] {
                if (dictResults()) return getOpenOrdersDict(symbol, ids, label, count);
                return getOpenOrdersTable(symbol, ids, label, count);
            },
            [&] {
                return getOpenOrdersByJIT(symbol, ids, label, count, orders().openOrders(),
                                          jitFields.openOrderDefaultClass, openOrderFields());
            });
    }
    // Tested before any simulator call, so a wrong configuration fails with this message and not
    // with a less telling one from the engine.
    if (config().outputQueuePosition == 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: need outputQueuePosition config great than 0.");
    auto& simulator = MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance();
    // Asks one engine and insists on a table, since the static_cast that follows would not notice
    // another type.
    auto openOf = [&](const ConstantSP& engine) {
        std::vector<ConstantSP> args{engine};
        ConstantSP result = simulator.getOpenOrders(heap, args);
        if (result.isNull() || !result->isTable())
            throw RuntimeException("[PLUGIN::BACKTEST] The matching engine gave no open-order table.");
        return TableSP(static_cast<Table*>(result.get()));
    };
    TableSP answer;
    // Two engines, one for each exchange, are merged into a single answer with the XSHG rows
    // first: 3 rows there and 2 from XSHE give 5, the last two being XSHE.
    if (rules().engines == EngineSet::STOCK_EXCHANGES) {
        // A fresh table: the simulator's own is not appended to.
        TableSP xshg = openOf(stockEngines().xshgEngine);
        answer = xshg->getValue().staticCast<Table>();
        TableSP xshe = openOf(stockEngines().xsheEngine);
        // Skips the append when there is nothing to add. An empty XSHG table needs no such test,
        // as it still supplies the columns.
        if (xshe->rows() > 0) {
            std::vector<ConstantSP> columns = splitTableCols(xshe);
            appendTableCols(answer, columns);
        }
    } else {
        answer = openOf(stockEngines().singleEngine);
    }
    // The script form has its ids translated here, while the JIT form is handed the table with the
    // simulator's ids still in it.
    return callbackMode().answerQuery(
        [&] { return ConstantSP(withBacktestIds(answer, orders())); },
        [&] { return getOpenOrdersFromMatchingEngineByJIT(answer, jitFields.openOrderOPQClass); });
}

}  // namespace BacktestPlugin
}  // namespace krv
