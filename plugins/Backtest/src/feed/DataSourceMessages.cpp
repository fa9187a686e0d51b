/*
 * Turns one row of a quotation source's cached block into one message slot of a store. A constant
 * layout per message kind says where each column's value comes from, and writeMessage interprets
 * it, either through raw payload addresses or through the values' setters. Most append methods
 * only choose the kind; the overloads that take an account kind also write the asset type, and
 * indicator bars bypass the layouts and pull rows from their source by timestamp. A message goes
 * to the slot at the store's count, which is raised last, and the source must already have cached
 * the block that holds the given position.
 */
#include "feed/DataSourceMessages.h"

#include <cmath>

#include "core/AccountPolicy.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Fills as the tables write them; C, a cached number, takes the cache of the
// source column's type.
constexpr ColumnFill S = ColumnFill::SYMBOL;
constexpr ColumnFill C = ColumnFill::CACHE_INT;
constexpr ColumnFill T = ColumnFill::TEXT;
constexpr ColumnFill L = ColumnFill::CELL;

// The cache picked here has to agree with the list that holds the column in cachedColumnLayout,
// because cacheBlock fills just the listed caches. Types not named in the switch fall through to
// the LONG cache.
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
        // A given sources list needs at least as many entries as fills. For the exchange bond
        // transaction, message column 3 has sources[3] = 19, so it reads quotation column 19 and
        // takes its cache from the type of that column.
        const int source = sources.empty() ? k : sources[k];
        out.push_back({f == C ? cacheOf(schema.types[source]) : f, source});
        ++k;
    }
    return out;
}

}  // namespace

// The argument is moved into the member before the body runs, so the loop has to read columns and
// not the emptied parameter.
MessageLayout::MessageLayout(std::vector<MessageColumn> cols, bool frequency, bool extras)
    : columns(std::move(cols)), frequencyFields(frequency), extraColumns(extras) {
    for (int k = 0; k < columnCount(); ++k) {
        // Each group entry keeps the message position beside the quotation position, since
        // grouping loses the original order. Message column 3 fed by quotation column 19 becomes
        // target 3, source 19 in the group of its fill.
        byFill[static_cast<int>(columns[k].fill)].push_back({k, columns[k].source});
        fillMask |= 1u << static_cast<int>(columns[k].fill);
    }
}

const MessageLayout& messageLayout(MessageKind kind) {
    // The entries are indexed by MessageKind without a range check, so their order must follow the
    // enum and a new kind needs its entry at the same place. The array is built once, on the first
    // call, and the references handed out stay valid afterwards.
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
    // The range is tested before the cast, so the rules are looked up only for kinds from STOCK to
    // MULTI_ASSET. Callers use the result as an index into arrays of three kinds, so it has to
    // stay within 0 to 2.
    if (accountKind < STOCK || accountKind > MULTI_ASSET) return 2;
    return accountRules(static_cast<Strategy>(accountKind)).multiAssetType;
}

namespace {

// Whether every column `kind` writes is one whose values keep their number
// where the store can write it with the results of its setter: DOUBLE values
// for cached doubles (a non-finite value is the null), 64-bit integer values
// for cached LONGs, integer values for cached INTs (the INT null is the integer
// null) and STRING values for texts.
bool writesInPlace(const MsgDict& store, const MessageLayout& layout) {
    // Payload kinds are recorded per column, not per slot, so one answer can stand for the whole
    // store only when the slots are uniform and each column has an entry.
    if (!store.payloadsUniform || store.colPayloads.size() != static_cast<size_t>(store.colCount)) return false;
    // Tests the columns of one fill against a payload predicate. A fill without columns passes,
    // and a target beyond the store's columns refuses direct writing.
    auto all = [&](ColumnFill fill, auto ok) {
        for (const FillColumn& c : layout.of(fill))
            if (c.target >= store.colCount || !ok(store.colPayloads[c.target])) return false;
        return true;
    };
    auto isDouble = [](const ValuePayload& p) { return p.kind == PayloadKind::DOUBLE; };
    // The width is checked as well because putLong stores a full 64-bit number at the address.
    auto isLong = [](const ValuePayload& p) { return p.kind == PayloadKind::INTEGER && p.width == 8; };
    auto isInt = [](const ValuePayload& p) { return p.kind == PayloadKind::INTEGER; };
    auto isText = [](const ValuePayload& p) { return p.kind == PayloadKind::TEXT; };
    if (!all(ColumnFill::CACHE_DOUBLE, isDouble) || !all(ColumnFill::CACHE_LONG, isLong) ||
        !all(ColumnFill::CACHE_INT, isInt) || !all(ColumnFill::SYMBOL, isText) || !all(ColumnFill::TEXT, isText))
        return false;
    // Frequency fields are not part of the layout's columns, so they are checked apart: four
    // doubles directly behind the layout, then the volume as a LONG. For a futures snapshot with
    // its 15 columns these are 15 to 18 and 19, so the store needs at least 20 columns.
    if (layout.frequencyFields && store.frequencyFields) {
        const int k = layout.columnCount();
        if (k + 5 > store.colCount) return false;
        for (int f = 0; f < 4; ++f)
            if (!isDouble(store.colPayloads[k + f])) return false;
        if (!isLong(store.colPayloads[k + 4])) return false;
    }
    return true;
}

// Writing to the address skips the value's setter, so NaN and infinities are turned into the
// DOUBLE null here.
inline void putDouble(void* at, double v) { *static_cast<double*>(at) = std::isfinite(v) ? v : NULL_DOUBLE; }
inline void putLong(void* at, long long v) { *static_cast<long long*>(at) = v; }
// The target is a 64-bit number, so the INT null must be translated to the LONG null; widening it
// alone would leave an ordinary looking number.
inline void putInt(void* at, int v) { *static_cast<long long*>(at) = v == NULL_INT ? NULL_LONG : v; }
inline void putText(void* at, const std::string& v) {
    auto& text = *static_cast<String*>(at);
    // The qualified calls bind to String itself and skip virtual dispatch, which is why
    // writesInPlace demands text payloads first. Equal text is left alone to save the assignment.
    if (!sameText(text.String::getStringRef(), v)) text.String::setString(v);
}
// Counterpart of putText for values whose concrete class is not known; it works through the
// Constant interface but skips equal text in the same way.
inline void setText(Constant& value, const std::string& v) {
    if (!sameText(value.getStringRef(), v)) value.setString(v);
}

}  // namespace

// Runs in a fixed order: cached columns, frequency fields, table cells, extra columns, then the
// count. It does not grow the store, so slot count must exist before the call. Position indexes
// the source's cached block while row indexes the whole table; mixing them up would combine values
// of different rows.
void writeMessage(MsgDict& store, MessageKind kind, const QuotationSource& source, const std::string& symbol, int row,
                  int position) {
    // Element 0 of the layout array serves as its base address, so later calls index it directly
    // instead of going through messageLayout again.
    static const MessageLayout* const layouts = &messageLayout(MessageKind(0));
    const MessageLayout& layout = layouts[kind];
    const int slot = store.count;
    // A slot mostly gets the symbol it had in the batch before.
    if (!sameText(store.msgSymbols[slot], symbol)) store.msgSymbols[slot] = symbol;
    // One entry per kind: -1 is undecided, 0 means setters, 1 means direct writes. The check runs
    // once per store and kind, so payload kinds must not change after the first message of that
    // kind.
    if (store.directKinds.empty()) store.directKinds.assign(MSG_KIND_COUNT, -1);
    signed char& direct = store.directKinds[kind];
    if (direct < 0) direct = writesInPlace(store, layout) ? 1 : 0;
    // Both sides must agree: the kind has to carry the fields and the store has to ask for them.
    // Otherwise the extra columns follow the layout's columns at once.
    const bool bars = layout.frequencyFields && store.frequencyFields;
    // Next free message column. An option snapshot starts it at 16; when the five frequency fields
    // are written it ends at 21, which is where the extra columns begin.
    int k = layout.columnCount();
    if (direct) {
        // Addresses of the slot's payloads, one per message column. One loop per fill keeps type
        // decisions out of the inner loops.
        void* const* at = store.payloadAt[slot].data();
        for (const FillColumn& c : layout.of(ColumnFill::CACHE_DOUBLE))
            putDouble(at[c.target], source.cachedDouble(c.source, position));
        for (const FillColumn& c : layout.of(ColumnFill::CACHE_LONG))
            putLong(at[c.target], source.cachedLong(c.source, position));
        for (const FillColumn& c : layout.of(ColumnFill::CACHE_INT))
            putInt(at[c.target], source.cachedInt(c.source, position));
        for (const FillColumn& c : layout.of(ColumnFill::SYMBOL)) putText(at[c.target], symbol);
        for (const FillColumn& c : layout.of(ColumnFill::TEXT))
            putText(at[c.target], source.cachedString(c.source, position));
        if (bars) {
            // Writes the fields in enum order from BAR_OPEN to BAR_HIGH, with the volume after
            // them, matching the payload checks in writesInPlace.
            for (int f = BAR_OPEN; f <= BAR_HIGH; ++f) putDouble(at[k++], source.barValue(static_cast<BarField>(f), position));
            putLong(at[k++], source.barVolume(position));
        }
    } else {
        // Same steps as the direct branch, through the setters, for stores whose values may have
        // another type than the cache. A change to one branch has to be made in the other, or the
        // two kinds of store would get different messages.
        ConstantSP* values = store.colValues[slot].data();
        for (const FillColumn& c : layout.of(ColumnFill::CACHE_DOUBLE))
            values[c.target]->setDouble(source.cachedDouble(c.source, position));
        for (const FillColumn& c : layout.of(ColumnFill::CACHE_LONG))
            values[c.target]->setLong(source.cachedLong(c.source, position));
        for (const FillColumn& c : layout.of(ColumnFill::CACHE_INT))
            values[c.target]->setInt(source.cachedInt(c.source, position));
        for (const FillColumn& c : layout.of(ColumnFill::SYMBOL)) setText(*values[c.target], symbol);
        for (const FillColumn& c : layout.of(ColumnFill::TEXT))
            setText(*values[c.target], source.cachedString(c.source, position));
        if (bars) {
            for (int f = BAR_OPEN; f <= BAR_HIGH; ++f)
                values[k++]->setDouble(source.barValue(static_cast<BarField>(f), position));
            values[k++]->setLong(source.barVolume(position));
        }
    }
    const std::vector<FillColumn>& cells = layout.of(ColumnFill::CELL);
    const bool extras = layout.extraColumns && store.extendColCount > 0;
    // The slot is asked about its state only when there are cells or extra columns to write;
    // setCells receives the answer. When there are neither, intact is false and the flag below is
    // cleared.
    const bool intact = (!cells.empty() || extras) && store.slotIntact();
    if (!cells.empty()) store.setCells(cells, source.cols, row, position, intact);
    // Relies on k having moved past the frequency fields above; a stale k would put the extra
    // columns over them.
    if (extras) store.setExtendColumns(source.extendBuf, k, position, row);
    // Every cell now holds what the store put there.
    if (!intact && store.ownDicts[slot] != nullptr) store.ownDicts[slot]->setByOthers = false;
    // Raised last because the steps above, setCells and setExtendColumns included, work on the
    // slot that count still names.
    ++store.count;
}

// ---- snapshots ----------------------------------------------------------------------------

void SnapshotMsgDict::appendStockMarginSnapshot1(StockQuotationSource& source, const std::string& symbol, int row,
                                                 int position) {
    writeMessage(*this, MSG_STOCK_SNAPSHOT1, source, symbol, row, position);
}

// Differs from the first snapshot kind by message columns 12 and 13, which are taken as cells at
// the table row, so row matters here as well as position.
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

// Columns 3 to 14 of this kind are cells, so the source's cols must still be bound when this is
// called.
void SnapshotMsgDict::appendCfetsBondSnapshot(QuotationSource& source, const std::string& symbol, int row,
                                              int position) {
    writeMessage(*this, MSG_CFETS_BOND_SNAPSHOT, source, symbol, row, position);
}

// Here the asset type is read from the quotation's own column 15, unlike the overload below, which
// derives it from the account kind.
void SnapshotMsgDict::appendMultiSnapshot(MultiQuotationSource& source, const std::string& symbol, int row,
                                          int position) {
    writeMessage(*this, MSG_MULTI_SNAPSHOT, source, symbol, row, position);
}

// Lets a single-asset source fill a multi-asset message. The row goes through the layout of its
// own asset type, and the asset type lands in the store's last column, which must be an integer
// column outside the columns that layout writes.
void SnapshotMsgDict::appendMultiSnapshot(QuotationSource& source, int accountKind, const std::string& symbol, int row,
                                          int position) {
    const int assetType = assetTypeOfAccount(accountKind);
    // Has to come before writeMessage, which raises count; afterwards the same expression would
    // name the next slot.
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

void BarMsgDict::appendCfetsBondBar(QuotationSource& source, const std::string& symbol, int row, int position) {
    writeMessage(*this, MSG_CFETS_BOND_BAR, source, symbol, row, position);
}

void BarMsgDict::appendMultiBar(MultiQuotationSource& source, const std::string& symbol, int row, int position) {
    writeMessage(*this, MSG_MULTI_BAR, source, symbol, row, position);
}

// Works as the snapshot overload does: the account kind gives 0, 1 or 2, that number goes into the
// last column of the current slot, and it also selects the stock, futures or option bar layout.
void BarMsgDict::appendMultiBar(QuotationSource& source, int accountKind, const std::string& symbol, int row,
                                int position) {
    const int assetType = assetTypeOfAccount(accountKind);
    colValues[count][colCount - 1]->setInt(assetType);
    static const MessageKind kinds[] = {MSG_STOCK_BAR, MSG_FUTURES_BAR, MSG_OPTION_BAR};
    writeMessage(*this, kinds[assetType], source, symbol, row, position);
}

// Appends every indicator row whose time equals the timestamp. Earlier rows are skipped for good
// and the first later row stays for a later call, so both the table's times and the timestamps of
// successive calls must ascend. With times 10, 20, 20, 30 and timestamp 20, the first row is
// dropped, two messages are written and the cursor rests on 30.
void BarMsgDict::appendIndicatorBar(IndicatorQuotationSource& source, long long timestamp) {
    if (!source.isLoaded || source.batchStart == source.cachedNum) return;
    const ExtendQuotationBuf& extra = source.extendBuf;
    while (true) {
        // The cursor counts within the block. With batchStart 100 and cachedNum 103, cursor 3
        // means the block is used up. After loading, equal batchStart and cachedNum mean that no
        // rows were left.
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
        // Growth comes before the reference to the slot is taken, so that the reference cannot be
        // left pointing at moved storage.
        if (capacity == count) expand();
        std::vector<ConstantSP>& values = colValues[count];
        msgSymbols[count] = source.cachedString(0, c);
        values[0]->setString(msgSymbols[count]);
        values[1]->setLong(time);
        for (int k = 2; k < colCount; ++k) {
            // Symbol and time fill columns 0 and 1, so message column k belongs to extra column k
            // - 2. The second part of the pair is the position among the cached arrays of its
            // type, and at() throws if the store has more columns than the source has extras.
            const std::pair<DATA_TYPE, int>& slot = extra.typeSlots.at(k - 2);
            switch (colTypes[k]) {
                case DT_INT: values[k]->setInt(extra.intPtrs[slot.second][c]); break;
                case DT_DOUBLE: values[k]->setDouble(extra.doublePtrs[slot.second][c]); break;
                case DT_STRING: values[k]->setString(*extra.stringPtrs[slot.second][c]); break;
                default:
                    // Thrown before count and cursor move, so the half-written slot is not counted
                    // as a message.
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

// Message columns 17 to 20 of this kind are cells read at the table row; the 16 before them come
// from the cached block.
void TickMsgDict::appendStockTickSnapshot2(StockQuotationSource& source, const std::string& symbol, int row,
                                           int position) {
    writeMessage(*this, MSG_STOCK_TICK2, source, symbol, row, position);
}

// Row 0 is only a filler: this kind has no cell columns and no extra columns, so nothing reads the
// table row.
void TransactionMsgDict::appendBond(QuotationSource& source, const std::string& symbol, int position) {
    writeMessage(*this, MSG_XSHG_BOND_TRADE, source, symbol, 0, position);
}

}  // namespace BacktestPlugin
}  // namespace krv
