// The quotation state of one asset of a multi-asset engine fed one table per
// asset: the asset's schema and source, its pending messages, and where its
// rows stand in the current append.
#pragma once

#include <memory>

#include "core/EngineState.h"
#include "feed/DataSourceSources.h"

namespace krv {
namespace BacktestPlugin {

struct MsgData {
    Strategy strategy = STOCK;
    QuotationBuffer buffer;
    std::unique_ptr<QuotationSource> source;
    SnapshotMsgDict snapshotMsgs;
    BarMsgDict barMsgs;
    // Time of the rows waiting for delivery; 0 before the asset's first row.
    long long pendingTime = 0;
    // The current append's table of this asset, and where its rows stand.
    TableSP table;
    bool active = false;
    int chunkStart = 0;
    int endRow = -1;
    int chunkSize = 0;
    int rowCount = 0;
    int nextRow = 0;
    int cursor = 0;
    QuotationColMap colMap;
    // Rows parsed in the current delivery; the rows of the append's last
    // step, carried to the next append's first delivery; the indicator rows
    // of the last delivered bars.
    VectorSP rowIndex;
    TableSP tail;
    TableSP barIndicators;
    // The current chunk's symbols, times and (when mapped) trading dates.
    char** symbols = nullptr;
    const long long* times = nullptr;
    const int* dates = nullptr;
    char* symbolBuf[BACKTEST_BATCH];
    long long timeBuf[BACKTEST_BATCH];
    int dateBuf[BACKTEST_BATCH];

    // Fields 7 to 14: the position fields every append starts from.
    void resetPositions() {
        table = TableSP();
        active = false;
        endRow = -1;
        chunkStart = chunkSize = rowCount = nextRow = cursor = 0;
    }
};

}  // namespace BacktestPlugin
}  // namespace krv
