#include "DataSourceMessages.h"

#include "Schema.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Fills as the tables write them; C, a cached number, takes the cache of the
// source column's type.
constexpr ColumnFill S = ColumnFill::SYMBOL;
constexpr ColumnFill C = ColumnFill::CACHE_INT;
constexpr ColumnFill T = ColumnFill::TEXT;
constexpr ColumnFill L = ColumnFill::CELL;

ColumnFill cacheOf(DATA_TYPE type) {
    switch (type) {
        case DT_INT:
        case DT_DATE: return ColumnFill::CACHE_INT;
        case DT_DOUBLE: return ColumnFill::CACHE_DOUBLE;
        default: return ColumnFill::CACHE_LONG;
    }
}

// Message column k from quotation column `sources[k]` of `schema` (k itself
// when no sources are given).
std::vector<MessageColumn> columnsOf(const NameTypeList& schema, std::initializer_list<ColumnFill> fills,
                                     std::vector<int> sources = {}) {
    std::vector<MessageColumn> out;
    int k = 0;
    for (ColumnFill f : fills) {
        const int source = sources.empty() ? k : sources[k];
        out.push_back({f == C ? cacheOf(schema.types[source]) : f, source});
        ++k;
    }
    return out;
}

}  // namespace

MessageLayout::MessageLayout(std::vector<MessageColumn> cols, bool frequency, bool extras)
    : columns(std::move(cols)), frequencyFields(frequency), extraColumns(extras) {
    for (int k = 0; k < columnCount(); ++k)
        byFill[static_cast<int>(columns[k].fill)].push_back({k, columns[k].source});
}

const MessageLayout& messageLayout(MessageKind kind) {
    static const MessageLayout layouts[MSG_KIND_COUNT] = {
        // stock snapshot, data type 1: symbolSource and the four arrays from the table
        {columnsOf(stockSnapshotBufferCols(), {S, L, C, C, C, C, C, C, L, L, L, L}), true, true},
        // stock snapshot, data type 2: then tradePrice and tradeQty
        {columnsOf(stockSnapshotTradeBufferCols(), {S, L, C, C, C, C, C, C, L, L, L, L, L, L}), true, true},
        // futures snapshot
        {columnsOf(futuresSnapshotBufferCols(), {S, T, C, C, C, C, C, C, C, L, L, L, L, C, C}), true, true},
        // option snapshot: then underlyingPrice
        {columnsOf(optionSnapshotBufferCols(), {S, T, C, C, C, C, C, C, C, L, L, L, L, C, C, C}), true, true},
        // interbank bond snapshot: twelve arrays
        {columnsOf(xbondSnapshotCols(), {S, T, C, L, L, L, L, L, L, L, L, L, L, L, L}), false, true},
        // multi-asset snapshot: then assetType
        {columnsOf(multiSnapshotCols(), {S, T, C, C, C, C, C, C, C, L, L, L, L, C, C, C}), false, true},
        // stock bar
        {columnsOf(stockBarBufferCols(), {S, C, C, C, C, C, C, C, C}), false, true},
        // futures bar
        {columnsOf(futuresBarBufferCols(), {S, T, C, C, C, C, C, C, C, C, C}), false, true},
        // option bar: then underlyingPrice
        {columnsOf(optionBarBufferCols(), {S, T, C, C, C, C, C, C, C, C, C, C}), false, true},
        // multi-asset bar: then assetType
        {columnsOf(multiBarCols(), {S, T, C, C, C, C, C, C, C, C, C, C}), false, true},
        // interbank bond trades
        {columnsOf(bondTradeCols(), {S, T, C, C, C, C, C, C}), false, true},
        // stock tick, data type 5
        {columnsOf(stockTickIntSourceCols(), {S, C, C, C, C, C, C, C, C, C, C, C}), false, true},
        // stock tick and snapshot, data type 6
        {columnsOf(stockTickSnapshotCols(), {S, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, L, L, L, L}), false,
         true},
        // exchange bond transaction, from the columns of the same name of the bond quotation
        {columnsOf(cfetsBondQuoteCols(), {S, C, T, C, C, C, C, C, C, C, C}, {0, 1, 3, 19, 20, 21, 22, 23, 24, 25, 26}),
         false, false},
    };
    return layouts[kind];
}

int assetTypeOfAccount(int accountKind) {
    if (accountKind == STOCK) return 0;
    if (accountKind == FUTURES_ACCOUNT) return 1;
    return 2;
}

void writeMessage(MsgDict& store, MessageKind kind, const QuotationSource& source, const std::string& symbol, int row,
                  int position) {
    const MessageLayout& layout = messageLayout(kind);
    const int slot = store.count;
    std::vector<ConstantSP>& values = store.colValues[slot];
    // A slot mostly gets the symbol it had in the batch before.
    if (store.msgSymbols[slot] != symbol) store.msgSymbols[slot] = symbol;
    for (const FillColumn& c : layout.of(ColumnFill::CACHE_DOUBLE))
        values[c.target]->setDouble(source.cachedDouble(c.source, position));
    for (const FillColumn& c : layout.of(ColumnFill::CACHE_LONG))
        values[c.target]->setLong(source.cachedLong(c.source, position));
    for (const FillColumn& c : layout.of(ColumnFill::CACHE_INT))
        values[c.target]->setInt(source.cachedInt(c.source, position));
    for (const FillColumn& c : layout.of(ColumnFill::SYMBOL))
        if (values[c.target]->getStringRef() != symbol) values[c.target]->setString(symbol);
    for (const FillColumn& c : layout.of(ColumnFill::TEXT))
        values[c.target]->setString(source.cachedString(c.source, position));
    for (const FillColumn& c : layout.of(ColumnFill::CELL))
        store.msgDicts[slot]->set(new String(store.colNames[c.target]), source.cols[c.source]->get(row));
    int k = layout.columnCount();
    if (layout.frequencyFields && store.frequencyFields) {
        for (int f = BAR_OPEN; f <= BAR_HIGH; ++f) values[k++]->setDouble(source.barValue(static_cast<BarField>(f), position));
        values[k++]->setLong(source.barVolume(position));
    }
    if (layout.extraColumns) store.setExtendColumns(source.extendBuf, k, position, row);
    ++store.count;
}

// ---- snapshots ----------------------------------------------------------------------------

void SnapshotMsgDict::appendStockMarginSnapshot1(StockQuotationSource& source, const std::string& symbol, int row,
                                                 int position) {
    writeMessage(*this, MSG_STOCK_SNAPSHOT1, source, symbol, row, position);
}

void SnapshotMsgDict::appendStockMarginSnapshot2(StockQuotationSource& source, const std::string& symbol, int row,
                                                 int position) {
    writeMessage(*this, MSG_STOCK_SNAPSHOT2, source, symbol, row, position);
}

void SnapshotMsgDict::appendFutureSnapshot(FutureQuotationSource& source, const std::string& symbol, int row,
                                           int position) {
    writeMessage(*this, MSG_FUTURES_SNAPSHOT, source, symbol, row, position);
}

void SnapshotMsgDict::appendOptionSnapshot(OptionQuotationSource& source, const std::string& symbol, int row,
                                           int position) {
    writeMessage(*this, MSG_OPTION_SNAPSHOT, source, symbol, row, position);
}

void SnapshotMsgDict::appendCfetsBondSnapshot(BondQuotationSource& source, const std::string& symbol, int row,
                                              int position) {
    writeMessage(*this, MSG_CFETS_BOND_SNAPSHOT, source, symbol, row, position);
}

void SnapshotMsgDict::appendMultiSnapshot(MultiQuotationSource& source, const std::string& symbol, int row,
                                          int position) {
    writeMessage(*this, MSG_MULTI_SNAPSHOT, source, symbol, row, position);
}

void SnapshotMsgDict::appendMultiSnapshot(QuotationSource& source, int accountKind, const std::string& symbol, int row,
                                          int position) {
    const int assetType = assetTypeOfAccount(accountKind);
    colValues[count][colCount - 1]->setInt(assetType);
    static const MessageKind kinds[] = {MSG_STOCK_SNAPSHOT1, MSG_FUTURES_SNAPSHOT, MSG_OPTION_SNAPSHOT};
    writeMessage(*this, kinds[assetType], source, symbol, row, position);
}

// ---- bars ---------------------------------------------------------------------------------

void BarMsgDict::appendStockBar(StockQuotationSource& source, const std::string& symbol, int row, int position) {
    writeMessage(*this, MSG_STOCK_BAR, source, symbol, row, position);
}

void BarMsgDict::appendFutureBar(FutureQuotationSource& source, const std::string& symbol, int row, int position) {
    writeMessage(*this, MSG_FUTURES_BAR, source, symbol, row, position);
}

void BarMsgDict::appendOptionBar(OptionQuotationSource& source, const std::string& symbol, int row, int position) {
    writeMessage(*this, MSG_OPTION_BAR, source, symbol, row, position);
}

void BarMsgDict::appendCfetsBondBar(BondQuotationSource& source, const std::string& symbol, int row, int position) {
    writeMessage(*this, MSG_CFETS_BOND_BAR, source, symbol, row, position);
}

void BarMsgDict::appendMultiBar(MultiQuotationSource& source, const std::string& symbol, int row, int position) {
    writeMessage(*this, MSG_MULTI_BAR, source, symbol, row, position);
}

void BarMsgDict::appendMultiBar(QuotationSource& source, int accountKind, const std::string& symbol, int row,
                                int position) {
    const int assetType = assetTypeOfAccount(accountKind);
    colValues[count][colCount - 1]->setInt(assetType);
    static const MessageKind kinds[] = {MSG_STOCK_BAR, MSG_FUTURES_BAR, MSG_OPTION_BAR};
    writeMessage(*this, kinds[assetType], source, symbol, row, position);
}

void BarMsgDict::appendIndicatorBar(IndicatorQuotationSource& source, long long timestamp) {
    if (!source.isLoaded || source.batchStart == source.cachedNum) return;
    const ExtendQuotationBuf& extra = source.extendBuf;
    while (true) {
        if (source.batchStart + source.indicatorCursor == source.cachedNum) {
            source.cacheIndicatorFromSource();
            source.indicatorCursor = 0;
            if (source.batchStart == source.cachedNum) return;
        }
        const int c = source.indicatorCursor;
        const long long time = source.cachedLong(1, c);
        if (time > timestamp) return;
        if (time < timestamp) {
            ++source.indicatorCursor;
            continue;
        }
        if (capacity == count) expand();
        std::vector<ConstantSP>& values = colValues[count];
        msgSymbols[count] = source.cachedString(0, c);
        values[0]->setString(msgSymbols[count]);
        values[1]->setLong(time);
        for (int k = 2; k < colCount; ++k) {
            const std::pair<DATA_TYPE, int>& slot = extra.typeSlots.at(k - 2);
            switch (colTypes[k]) {
                case DT_INT: values[k]->setInt(extra.intPtrs[slot.second][c]); break;
                case DT_DOUBLE: values[k]->setDouble(extra.doublePtrs[slot.second][c]); break;
                case DT_STRING: values[k]->setString(*extra.stringPtrs[slot.second][c]); break;
                default:
                    throw RuntimeException("[PLUGIN::BACKTEST] Invalid type extend column " + std::to_string(k) + ".");
            }
        }
        ++count;
        ++source.indicatorCursor;
    }
}

// ---- ticks and exchange bond transactions ---------------------------------------------------

void TickMsgDict::appendStockTickSnapshot1(StockQuotationSource& source, const std::string& symbol, int row,
                                           int position) {
    writeMessage(*this, MSG_STOCK_TICK1, source, symbol, row, position);
}

void TickMsgDict::appendStockTickSnapshot2(StockQuotationSource& source, const std::string& symbol, int row,
                                           int position) {
    writeMessage(*this, MSG_STOCK_TICK2, source, symbol, row, position);
}

void TransactionMsgDict::appendBond(BondQuotationSource& source, const std::string& symbol, int position) {
    writeMessage(*this, MSG_XSHG_BOND_TRADE, source, symbol, 0, position);
}

}  // namespace BacktestPlugin
}  // namespace krv
