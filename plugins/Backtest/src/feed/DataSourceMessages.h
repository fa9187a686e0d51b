// How a quotation row becomes a message. Every message kind is one constant
// column table: message column k takes, in order, the engine's symbol, a
// cached number or text of the source's block, or the table cell at the row;
// then come the frequency fields where the kind carries them, then the extra
// columns. One interpreted writer (message dictionaries) and one JIT writer
// (pooled instances) read these tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "feed/DataSource.h"
#include "feed/DataSourceSources.h"
#include "util/SameText.h"

namespace krv {
namespace BacktestPlugin {

enum class ColumnFill : unsigned char {
    SYMBOL,        // the symbol the engine passes
    CACHE_INT,     // the block's cached INT or DATE of the source column
    CACHE_LONG,    // the block's cached LONG or TIMESTAMP
    CACHE_DOUBLE,  // the block's cached DOUBLE
    TEXT,          // the block's cached text of the source column
    CELL,          // the source column's cell at the table row (array rows, the stock symbolSource)
};

struct MessageColumn {
    ColumnFill fill;
    int source;  // the column's position in the quotation schema
};

struct MessageLayout {
    std::vector<MessageColumn> columns;  // message column k is columns[k]
    bool frequencyFields;                // the five bar values follow when the store asks for them
    bool extraColumns;                   // the extra quotation columns follow
    // The same columns grouped by fill, so writers run one tight loop per fill.
    std::vector<FillColumn> byFill[6];
    unsigned fillMask = 0;  // bit f set when byFill[f] has columns

    bool has(ColumnFill fill) const { return (fillMask >> static_cast<int>(fill)) & 1u; }

    MessageLayout(std::vector<MessageColumn> cols, bool frequency, bool extras);
    int columnCount() const { return static_cast<int>(columns.size()); }
    const std::vector<FillColumn>& of(ColumnFill fill) const { return byFill[static_cast<int>(fill)]; }
};

enum MessageKind : int {
    MSG_STOCK_SNAPSHOT1,
    MSG_STOCK_SNAPSHOT2,
    MSG_FUTURES_SNAPSHOT,
    MSG_OPTION_SNAPSHOT,
    MSG_CFETS_BOND_SNAPSHOT,
    MSG_MULTI_SNAPSHOT,
    MSG_STOCK_BAR,
    MSG_FUTURES_BAR,
    MSG_OPTION_BAR,
    MSG_MULTI_BAR,
    MSG_CFETS_BOND_BAR,
    MSG_STOCK_TICK1,
    MSG_STOCK_TICK2,
    MSG_XSHG_BOND_TRADE,
    MSG_KIND_COUNT
};
const MessageLayout& messageLayout(MessageKind kind);

// Writes the row (table row `row`, block position `position`) into the store's
// slot `count` by the kind's column table and counts it.
void writeMessage(MsgDict& store, MessageKind kind, const QuotationSource& source, const std::string& symbol, int row,
                  int position);

// The asset type of a multi-asset message: 0 stock, 1 futures, 2 any other kind.
int assetTypeOfAccount(int accountKind);

}  // namespace BacktestPlugin
}  // namespace krv
