// JIT mode of the derivative accounts: the shared position and
// total-portfolios instances that queries refill, in the kind's classes.
#pragma once

#include "Derivatives/DerivativeAccount.h"
#include "jit/JitBridge.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

template <class Position, class Money>
void DerivativeAccount<Position, Money>::prepareJITResults() {
    jitFields.positionInstance =
        createJITClass(kindRow().jitPositionClass, convertSchemaField(positionCols()), true).second;
    jitFields.portfoliosInstance =
        createJITClass(kindRow().jitPortfoliosClass, convertSchemaField(kindRow().portfoliosLayout()), true).second;
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getPositionByJIT(Heap* heap, const std::string& symbol) {
    if (symbol.empty()) return getPosition(heap, symbol);
    return getPositionByJIT(symbol);
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getPositionByJIT(const std::string& symbol) {
    if (symbol.empty()) throw RuntimeException("must specify symbol when getPosition in JIT Model");
    Vortan::JITKalvInstance& instance = *jitFields.positionInstance;
    setJITString(instance, 0, symbol);
    if (!account_.holds(symbol)) {
        setJITPositionFigures(instance, nullptr);
    } else {
        const PosResData row = preparePosData(symbol);
        setJITPositionFigures(instance, &row);
    }
    return ConstantSP(jitFields.positionInstance.get());
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getTotalPortfoliosByJIT() {
    // The real-time row, then its portfolio columns (no benchmark ones) into the instance.
    computePortfoliosHelper(false, false, true);
    Vortan::JITKalvInstance& instance = *jitFields.portfoliosInstance;
    const int attributes = instance.getAttributeCount();
    setJITInt(instance, 0, ledger().portfolios().rowCols[0]->getInt(0));
    int ratioColumn = -1;
    for (int c = 1; c < attributes; ++c) {
        setJITDouble(instance, c, ledger().portfolios().rowCols[c]->getDouble(0));
        if (ledger().portfolios().colNames[c] == "ratio") ratioColumn = c;
    }
    // After a stored totalEquity of 0 the futures instance reads 0 where the table reads null.
    const INDEX n = ledger().portfolios().dailyTable->rows();
    if (!kindRow().jitRatioNullAfterZero && ratioColumn >= 0 && n > 0 &&
        ledger().portfolios().dailyTable->getColumn(ledger().portfolios().totalEquityCol)->getDouble(n - 1) == 0)
        setJITDouble(instance, ratioColumn, 0);
    return ConstantSP(jitFields.portfoliosInstance.get());
}

}  // namespace BacktestPlugin
}  // namespace krv
