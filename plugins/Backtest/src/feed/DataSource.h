// Quotation-side records of a backtest engine: the extra quotation columns,
// the interpreted-mode message stores and the JIT message pools.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krv/dictionary.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/kalv_class.h"
#include "krv/table.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class QuotationBuffer;
class QuotationSource;
class StockQuotationSource;
class FutureQuotationSource;
class OptionQuotationSource;
class MultiQuotationSource;
class IndicatorQuotationSource;

// The extra (non-schema) quotation columns that a quotation source reads.
class ExtendQuotationBuf {
public:
    ExtendQuotationBuf() = default;
    ~ExtendQuotationBuf();
    ExtendQuotationBuf(const ExtendQuotationBuf&) = delete;
    ExtendQuotationBuf& operator=(const ExtendQuotationBuf&) = delete;

    // Registers the next extra column: INT, DOUBLE, STRING, or DOUBLE[] named "signal".
    void push(DATA_TYPE type, const std::string& name);
    // Reads rows firstRow .. firstRow + rowCount - 1 (at most 1024) of column `id`.
    void cache(const ConstantSP& column, int firstRow, int rowCount, int id);
    // The block's values of a DOUBLE column.
    const double* getUnderlyingPtr(int id) const;
    // VOID and "" for an unregistered id.
    DATA_TYPE getType(int id) const;
    std::string getName(int id) const;
    // The last n columns of a message table are the extra columns, in id order.
    void checkMsgDict(const TableSP& table, int n) const;
    // Back to the constructed state: no columns, no buffers.
    void reset();

    int nextId = 0;
    int extendNum = 0;
    int underlyingId = -1;
    std::unordered_map<int, std::pair<DATA_TYPE, int>> typeSlots;
    std::unordered_map<int, std::string> idNames;
    std::vector<const int*> intPtrs;
    std::vector<const double*> doublePtrs;
    std::vector<KalvString* const*> stringPtrs;
    std::vector<int*> intBufs;
    std::vector<double*> doubleBufs;
    std::vector<KalvString**> stringBufs;
    std::vector<ConstantSP> arrayCols;
};

// A message dictionary of a store. It notes a set made by anyone but its
// store (a strategy replacing a value), so the store knows whether the cell
// values it refills in place are still the ones the dictionary holds.
//
// The cell values (array rows, texts) the store puts in carry the temporary
// mark: the store may refill them in place. Reading a value out of the
// message hands it over, and the mark goes: the dictionary's reads (get,
// values, a copy) clear it, as the Python binding clears it on every value
// it wraps. A value handed over is never written again; the next message
// of its slot gets a new one, so whatever a strategy took out of a message
// keeps its values.
class MessageDictionary : public Dictionary {
public:
    MessageDictionary();
    bool set(const ConstantSP& key, const ConstantSP& value) override;
    using Dictionary::set;
    // The store's own set, which leaves the mark alone.
    bool storeSet(const ConstantSP& key, const ConstantSP& value) { return Dictionary::set(key, value); }

    ConstantSP get(const ConstantSP& key) const override;
    using Dictionary::get;
    ConstantSP getMember(const ConstantSP& key) const override { return get(key); }
    ConstantSP values() const override;
    ConstantSP getValue() const override;

    bool setByOthers = false;
};

// Where a builder writes a slot's scalar without a call: the number of a
// DOUBLE or integer value, or the STRING value itself (SETTER: through its setter).
enum class PayloadKind : unsigned char { SETTER, DOUBLE, INTEGER, TEXT };
struct ValuePayload {
    void* at = nullptr;  // double*, long long* or String*
    PayloadKind kind = PayloadKind::SETTER;
    int width = 0;       // bytes of an INTEGER value's type
};

// One message column of a fill: its index in the message and its source.
struct FillColumn {
    int target;
    int source;
};

// A table column that messages take cells of, as the current block reads it.
struct CellColumn {
    ConstantSP column;  // held, so the raw pointers below stay valid
    int blockFirst = -1;
    const int* ends = nullptr;       // an array column's row ends (row r ends at ends[r])
    const void* values = nullptr;    // and its values; null when read through the column
    int rows = 0;
    DATA_TYPE valueType = DT_VOID;
    // Writes a row into a vector of valueType; null for a storage not refilled in place.
    using Refill = bool (*)(const CellColumn&, Vector&, int);
    Refill refill = nullptr;
};

// Writes the cell of `column` at table row `row` (block position `position`)
// into `target`, a vector of the column's value type or a STRING scalar of a
// text column; false, with `target` unchanged, when it cannot. `cell` keeps
// the column's raw arrays for the block.
bool refillCell(CellColumn& cell, const ConstantSP& column, int row, int position, Constant& target);

// The interpreted-mode message store of one message kind.
class MsgDict {
public:
    MsgDict();
    ~MsgDict();

    // symbol -> message dictionary of the current batch; the same object on
    // every call. With reset the message count goes back to 0.
    DictionarySP getWrapperDict(bool reset);

    // Sets the columns once: from names and types, or from a quotation buffer
    // (schema columns, extra columns, then "assetType" when asked).
    void init(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types);
    void init(const QuotationBuffer& buffer, bool withFrequencyFields, bool withAssetType);
    // Adds slots: one at first, then as many as there are.
    void expand();
    void expandHelper(const DictionarySP& dict);
    // Puts the batch into `dict` (not cleared first) and ends the batch.
    void setAssetWrapperDict(const DictionarySP& dict);
    // Writes the extra columns of one row into slot `count`, from column `firstColumn`.
    void setExtendColumns(const ExtendQuotationBuf& buffer, int firstColumn, int position, int row);

    // Whether slot `count`'s dictionary still holds exactly what the store put
    // there, so its cell values may be refilled in place.
    bool slotIntact() const;
    // Makes the column keys and cell-column records of the columns set by init.
    void initColumns();
    // A new slot's values (default scalars, void for arrays), and the slot made of them.
    std::vector<ConstantSP> newSlotValues() const;
    void addSlot(const DictionarySP& dict, std::vector<ConstantSP> values);
    // Column k of slot `count` takes the cell of `column` at table row `row`
    // (block position `position`), under the key `key`. The value the
    // dictionary holds is refilled in place when `intact` and it was never
    // handed over (see MessageDictionary); otherwise a new value replaces it,
    // and a value a strategy took stays as it was.
    void setCell(int k, const ConstantSP& key, const ConstantSP& column, int row, int position, bool intact);
    // A new value of the cell under column k of slot `count`, stored under its key.
    void storeNewCell(int k, const ConstantSP& key, const ConstantSP& column, int row);
    // setCell for each of `cells`, message column c.target from table column cols[c.source].
    void setCells(const std::vector<FillColumn>& cells, const std::vector<ConstantSP>& cols, int row, int position,
                  bool intact);

    int count = 0;
    std::vector<DictionarySP> msgDicts;
    std::vector<std::string> msgSymbols;
    std::vector<int> msgTags;
    bool frequencyFields = false;
    bool initialized = false;
    int capacity = 0;
    int colCount = 0;
    int extendColCount = 0;
    std::vector<std::string> colNames;
    std::vector<DATA_TYPE> colTypes;
    std::vector<std::vector<ConstantSP>> colValues;
    DictionarySP wrapperDict;
    // Per slot: its dictionary when the store made it, where each value of
    // colValues keeps its number (or the STRING value itself), and the value
    // each cell column last stored.
    std::vector<MessageDictionary*> ownDicts;
    std::vector<std::vector<void*>> payloadAt;
    std::vector<std::vector<ConstantSP>> cellValues;
    // The same cell values as one flat list (slot-major), read by the
    // refill's fast path without going through each slot's list.
    std::vector<Constant*> cellObjects;
    // Per column: how its values are written, alike in every slot (else
    // payloadsUniform is false and every value goes through its setter); per
    // message kind, whether all of its columns are written in place (-1: not known yet).
    std::vector<ValuePayload> colPayloads;
    bool payloadsUniform = true;
    std::vector<signed char> directKinds;
    // Per column: its key, and the table column its cells come from.
    std::vector<ConstantSP> colKeys;
    std::vector<CellColumn> cellColumns;
    // The key the hand-over reuses for every symbol.
    ConstantSP handOverKey;
};

// The builders write one row (table row `row`, block position `position`)
// into slot `count` and count it; the caller has made room.
class SnapshotMsgDict : public MsgDict {
public:
    void appendStockMarginSnapshot1(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendStockMarginSnapshot2(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendFutureSnapshot(FutureQuotationSource& source, const std::string& symbol, int row, int position);
    void appendOptionSnapshot(OptionQuotationSource& source, const std::string& symbol, int row, int position);
    void appendCfetsBondSnapshot(QuotationSource& source, const std::string& symbol, int row, int position);
    void appendMultiSnapshot(MultiQuotationSource& source, const std::string& symbol, int row, int position);
    // One asset of a multi-asset snapshot, on a store with the assetType column.
    void appendMultiSnapshot(QuotationSource& source, int accountKind, const std::string& symbol, int row,
                             int position);
};

class BarMsgDict : public MsgDict {
public:
    void appendStockBar(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendFutureBar(FutureQuotationSource& source, const std::string& symbol, int row, int position);
    void appendOptionBar(OptionQuotationSource& source, const std::string& symbol, int row, int position);
    void appendCfetsBondBar(QuotationSource& source, const std::string& symbol, int row, int position);
    void appendMultiBar(MultiQuotationSource& source, const std::string& symbol, int row, int position);
    void appendMultiBar(QuotationSource& source, int accountKind, const std::string& symbol, int row, int position);
    // Every indicator row of time `timestamp`, one message each; the table is read in time order.
    void appendIndicatorBar(IndicatorQuotationSource& source, long long timestamp);
};

class TickMsgDict : public MsgDict {
public:
    void appendStockTickSnapshot1(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendStockTickSnapshot2(StockQuotationSource& source, const std::string& symbol, int row, int position);
};

class TransactionMsgDict : public MsgDict {
public:
    void appendBond(QuotationSource& source, const std::string& symbol, int position);
};

struct TickMsgDicts {
    TickMsgDict snapshot;
    TickMsgDict entrust;
    TickMsgDict trade;
};

// The JIT message pool of one message kind.
class JITMsgInstances {
public:
    JITMsgInstances() = default;
    virtual ~JITMsgInstances();

    // Builds the class and 1024 instances once: from a quotation buffer (with
    // the column order of the appended table) or from names and types.
    void init(const QuotationBuffer& buffer, const std::string& className);
    void init(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
              const std::string& className);
    // Doubles the pool when `count` has reached its size.
    void ensureMemory();
    void expand();
    // Instance k of `target` (grown to the index count) takes row indexes[k];
    // attribute j from columns[j].
    void fillInstanceByIndex(std::vector<Vortan::JITKalvInstanceSP>& target, const std::vector<ConstantSP>& columns,
                             const ConstantSP& indexes);
    // The extra columns of one row into the instance at `count`, from attribute `firstAttribute`.
    void setExtendColumns(const ExtendQuotationBuf& buffer, int firstAttribute, int position, int row);
    // symbol -> instance of the listed rows of the table behind `window`.
    DictionarySP convertQuotationTable(const TableSP& window, const ConstantSP& indexes);

    // The instances of the current batch, lent to the strategy's callback.
    // The pool's list moves into the batch and comes back when the batch ends,
    // however it ends, with the count back at 0; the next batch overwrites the
    // same instances. Rows built while a batch is lent (a callback that feeds
    // the same engine again) fill instances of their own, never the lent ones.
    class LentBatch {
    public:
        LentBatch(const LentBatch&) = delete;
        LentBatch& operator=(const LentBatch&) = delete;
        LentBatch(LentBatch&& other) noexcept;
        LentBatch& operator=(LentBatch&&) = delete;
        ~LentBatch();

        uint64_t size() const { return count_; }
        const Vortan::JITKalvInstanceSP& operator[](uint64_t i) const { return instances_[i]; }

    private:
        friend class JITMsgInstances;
        explicit LentBatch(JITMsgInstances& pool);

        JITMsgInstances* pool_;
        std::vector<Vortan::JITKalvInstanceSP> instances_;
        uint64_t count_;
    };
    // Lends the `count` instances of the current batch.
    LentBatch lendBatch() { return LentBatch(*this); }
    // Whether a batch is lent now.
    bool lent() const { return lent_; }

    uint64_t count = 0;
    int extendColCount = 0;
    std::vector<std::string> colNames;
    std::vector<DATA_TYPE> colTypes;
    KalvClassSP msgClass;
    std::vector<Vortan::JITKalvInstanceSP> instances;
    std::vector<Vortan::JITKalvInstanceSP> tableInstances;
    std::vector<int> colIndexes;
    // Per attribute, the table column its cells come from.
    std::vector<CellColumn> cellColumns;

private:
    bool lent_ = false;
};

class SnapshotJITMsgInstances : public JITMsgInstances {
public:
    ~SnapshotJITMsgInstances() override;

    using JITMsgInstances::init;
    void init(const QuotationBuffer& buffer, bool withFrequencyFields, const std::string& className);
    void appendStockMarginSnapshot1(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendStockMarginSnapshot2(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendFutureSnapshot(FutureQuotationSource& source, const std::string& symbol, int row, int position);
    void appendCfetsBondSnapshot(QuotationSource& source, const std::string& symbol, int row, int position);
    void appendCffexBondTransaction(QuotationSource& source, const std::string& symbol, int position);
    bool frequencyFields = false;
};

class TickJITMsgInstances : public JITMsgInstances {
public:
    ~TickJITMsgInstances() override;

    // Data type 5 fills the twelve tick attributes, any other the combined 21.
    void appendStockTickSnapshot(StockQuotationSource& source, const std::string& symbol, int row, int position,
                                 int dataType);
    void appendStockTickSnapshot1(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendStockTickSnapshot2(StockQuotationSource& source, const std::string& symbol, int row, int position);
};

class BarJITMsgInstances : public JITMsgInstances {
public:
    ~BarJITMsgInstances() override;

    void appendStockBar(StockQuotationSource& source, const std::string& symbol, int row, int position);
    void appendFutureBar(FutureQuotationSource& source, const std::string& symbol, int row, int position);
    void appendCfetsBondBar(QuotationSource& source, const std::string& symbol, int row, int position);
    // The dictionary symbol -> instance over a lent batch.
    DictionarySP getWrapperDict(const LentBatch& batch);

private:
    // The dictionary handed to the last batch and its version then. A batch
    // of the same instances under the same keys, in the same order (every bar
    // of a fixed universe), gets that dictionary again while nobody changed
    // it: it holds exactly what a new one would. Otherwise a new one is built.
    DictionarySP lastWrapper;
    uint64_t lastWrapperVersion = 0;
    std::vector<std::string> lastKeys;  // its keys, slot by slot
};

class SnapshotJITMsgFromMESInstance : public JITMsgInstances {
public:
    ~SnapshotJITMsgFromMESInstance() override;

    // Instance k holds row k of the simulator's snapshot table; `count` is its row count.
    void appendSnapshot(const TableSP& table);
};

}  // namespace BacktestPlugin
}  // namespace krv
