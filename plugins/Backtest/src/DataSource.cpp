/*
 * Holds the extra quotation columns block by block and turns rows into reusable message
 * dictionaries. Columns are registered with push, which gives each an id and a slot among the
 * buffers of its type, and cache then points that slot at the current block of rows. A MsgDict is
 * initialized once, grows through expand, and has its slot number count filled by
 * setExtendColumns. The wrapper methods then expose the slots below count by symbol, and a reset
 * lets the next batch overwrite the same dictionaries.
 */
#include "DataSource.h"

#include "BacktestUtilTables.h"
#include "QuotationBuffer.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The length of each column buffer, and so the largest rowCount that cache can be given.
constexpr int BLOCK_ROWS = 1024;
// The mark the stores set on the dictionaries and values they reuse.
constexpr int REUSED_VALUE_FLAG = 0x8000;

[[noreturn]] void failColumn(int id) {
    throw RuntimeException("[PLUGIN::BACKTEST] Fail to get column with index " + std::to_string(id) + ".");
}

DictionarySP newMessageDictionary() {
    return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 0, 0);
}

// Adds the mark to the flags already set instead of replacing them.
void markReused(Constant& value) { value.setFlags(static_cast<unsigned short>(value.getFlags() | REUSED_VALUE_FLAG)); }

// Shared by the destructor and reset. For strings it frees the arrays of pointers but not the
// strings they point to, which are not owned here. Clearing the vectors keeps a second call from
// freeing anything twice.
void releaseBuffers(ExtendQuotationBuf& buf) {
    for (int* p : buf.intBufs) delete[] p;
    for (double* p : buf.doubleBufs) delete[] p;
    for (KalvString** p : buf.stringBufs) delete[] p;
    buf.intBufs.clear();
    buf.doubleBufs.clear();
    buf.stringBufs.clear();
}

}  // namespace

// ---- extra quotation columns ----------------------------------------------------------

ExtendQuotationBuf::~ExtendQuotationBuf() { releaseBuffers(*this); }

// The cached pointers may point into the buffers just freed, so they are dropped too. Ids start
// again from 0, and the columns have to be pushed anew before the next cache.
void ExtendQuotationBuf::reset() {
    releaseBuffers(*this);
    nextId = 0;
    extendNum = 0;
    underlyingId = -1;
    typeSlots.clear();
    idNames.clear();
    intPtrs.clear();
    doublePtrs.clear();
    stringPtrs.clear();
    arrayCols.clear();
}

// Ids count across all types, slots within one type. Pushing an int, then two doubles gives id 0
// int slot 0, id 1 double slot 0 and id 2 double slot 1. The slot number is the vector's size
// before the buffer is added, so that order matters. A rejected type throws before nextId moves,
// leaving the id free.
void ExtendQuotationBuf::push(DATA_TYPE type, const std::string& name) {
    idNames[nextId] = name;
    switch (type) {
        case DT_INT:
            typeSlots[nextId] = {type, static_cast<int>(intBufs.size())};
            intBufs.push_back(new int[BLOCK_ROWS]);
            // Keeps the pointer list as long as the buffer list; the entry stays null until cache
            // fills it.
            intPtrs.push_back(nullptr);
            break;
        case DT_DOUBLE:
            // Remembered only for a double column; under another type the name leaves underlyingId
            // at -1.
            if (name == "underlyingPrice") underlyingId = nextId;
            typeSlots[nextId] = {type, static_cast<int>(doubleBufs.size())};
            doubleBufs.push_back(new double[BLOCK_ROWS]);
            doublePtrs.push_back(nullptr);
            break;
        case DT_STRING:
            typeSlots[nextId] = {type, static_cast<int>(stringBufs.size())};
            stringBufs.push_back(new KalvString*[BLOCK_ROWS]);
            stringPtrs.push_back(nullptr);
            break;
        default:
            if (type == ARRAY_TYPE_BASE + DT_DOUBLE) {
                if (name != "signal")
                    throw RuntimeException("[PLUGIN::BACKTEST] Only signal column support double array vector.");
                typeSlots[nextId] = {type, static_cast<int>(arrayCols.size())};
                arrayCols.emplace_back();
                break;
            }
            throw RuntimeException("[PLUGIN::BACKTEST] Not support " + Util::getDataTypeString(type) +
                                   " in extend columns.");
    }
    ++nextId;
    ++extendNum;
}

void ExtendQuotationBuf::cache(const ConstantSP& column, int firstRow, int rowCount, int id) {
    auto it = typeSlots.find(id);
    if (it == typeSlots.end()) failColumn(id);
    const DATA_TYPE type = it->second.first;
    const size_t slot = static_cast<size_t>(it->second.second);
    const Vector& v = static_cast<const Vector&>(*column);
    switch (type) {
        case DT_INT:
            if (slot >= intBufs.size()) failColumn(id);
            // Later reads go through the returned pointer and not through the buffer, so a column
            // may hand back its own memory. The pointer serves this block and is replaced by the
            // next call.
            intPtrs[slot] = v.getIntConst(firstRow, rowCount, intBufs[slot]);
            return;
        case DT_DOUBLE:
            if (slot >= doubleBufs.size()) failColumn(id);
            doublePtrs[slot] = v.getDoubleConst(firstRow, rowCount, doubleBufs[slot]);
            return;
        case DT_STRING:
            if (slot >= stringBufs.size()) failColumn(id);
            stringPtrs[slot] = v.getStringConst(firstRow, rowCount, stringBufs[slot]);
            return;
        default:
            if (slot >= arrayCols.size()) failColumn(id);
            // An array column is kept whole, ignoring firstRow, which is why setExtendColumns
            // reads it by row and the other types by position in the block.
            arrayCols[slot] = column;
    }
}

// Throws for an unknown id, including the -1 of an unset underlyingId, and for a column that is
// not double. Before the first cache the result is null.
const double* ExtendQuotationBuf::getUnderlyingPtr(int id) const {
    auto it = typeSlots.find(id);
    if (it == typeSlots.end() || it->second.first != DT_DOUBLE ||
        static_cast<size_t>(it->second.second) >= doubleBufs.size())
        failColumn(id);
    return doublePtrs[static_cast<size_t>(it->second.second)];
}

DATA_TYPE ExtendQuotationBuf::getType(int id) const {
    auto it = typeSlots.find(id);
    return it == typeSlots.end() ? DT_VOID : it->second.first;
}

std::string ExtendQuotationBuf::getName(int id) const {
    auto it = idNames.find(id);
    // A push that failed leaves a name without a slot, so the name counts only when the id has
    // both.
    return it == idNames.end() || typeSlots.count(id) == 0 ? std::string() : it->second;
}

// Expects the extra columns to be the last n of the table, in id order. With 8 columns and n = 2,
// id 0 is matched with column 6 and id 1 with column 7. Types must be equal, as nothing is
// converted, and a table with fewer than n columns fails on the negative index.
void ExtendQuotationBuf::checkMsgDict(const TableSP& table, int n) const {
    if (n <= 0) return;
    const int m = table->columns();
    for (int i = 0; i < n; ++i) {
        auto it = typeSlots.find(i);
        bool ok = it != typeSlots.end() && m - n + i >= 0 && table->getColumnType(m - n + i) == it->second.first;
        if (ok) {
            const size_t slot = static_cast<size_t>(it->second.second);
            switch (it->second.first) {
                case DT_INT: ok = slot < intBufs.size() && slot < intPtrs.size(); break;
                case DT_DOUBLE: ok = slot < doubleBufs.size() && slot < doublePtrs.size(); break;
                case DT_STRING: ok = slot < stringBufs.size() && slot < stringPtrs.size(); break;
                default: ok = it->second.first == ARRAY_TYPE_BASE + DT_DOUBLE && slot < arrayCols.size();
            }
        }
        if (!ok) throw RuntimeException("[PLUGIN::BACKTEST] Fail to init extend columns in msg dict.");
    }
}

// ---- message stores -------------------------------------------------------------------

MsgDict::MsgDict() : wrapperDict(newMessageDictionary()) {}

MsgDict::~MsgDict() {
    wrapperDict = DictionarySP();
    colValues.clear();
    colTypes.clear();
    colNames.clear();
    msgTags.clear();
    msgSymbols.clear();
    msgDicts.clear();
}

// A repeated call changes nothing, so the first layout stays. Both lists must be equally long,
// because expandHelper reads a type for each name.
void MsgDict::init(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    if (initialized) return;
    colNames = names;
    colTypes = types;
    initialized = true;
    colCount = static_cast<int>(colNames.size());
    markReused(*wrapperDict);
}

// Lays the columns out as schema, extras, then assetType. With 8 schema columns and 2 extras, the
// extras sit at 8 and 9 and assetType at 10. The firstColumn given to setExtendColumns has to
// match this order. It must run before expand, which builds the slots from these lists.
void MsgDict::init(const QuotationBuffer& buffer, bool withFrequencyFields, bool withAssetType) {
    if (initialized) return;
    frequencyFields = withFrequencyFields;
    colNames = buffer.names;
    colTypes = buffer.types;
    extendColCount = static_cast<int>(buffer.extraNames.size());
    colNames.insert(colNames.end(), buffer.extraNames.begin(), buffer.extraNames.end());
    colTypes.insert(colTypes.end(), buffer.extraTypes.begin(), buffer.extraTypes.end());
    if (withAssetType) {
        colNames.emplace_back("assetType");
        colTypes.push_back(DT_INT);
    }
    initialized = true;
    colCount = static_cast<int>(colNames.size());
    markReused(*wrapperDict);
}

// Doubles the number of slots, from 0 to 1, 2, 4 and so on, adding as many as already exist.
// Existing slots and their tags are kept, and new tags start at 0.
void MsgDict::expand() {
    const int n = capacity == 0 ? 1 : capacity;
    for (int i = 0; i < n; ++i) expandHelper(newMessageDictionary());
    capacity = capacity == 0 ? 1 : capacity * 2;
    msgTags.resize(static_cast<size_t>(capacity), 0);
}

void MsgDict::expandHelper(const DictionarySP& dict) {
    // The slot's values are made one after another, so a builder writing a
    // row touches few cache lines.
    std::vector<ConstantSP> values(static_cast<size_t>(colCount));
    // An array column starts with a void placeholder, since its real value is set in the
    // dictionary for each message.
    for (int k = 0; k < colCount; ++k)
        values[k] = isArrayType(colTypes[k]) ? ConstantSP(new Void(false, false)) : getDefaultValue(colTypes[k]);
    for (int k = 0; k < colCount; ++k) {
        ConstantSP key(new String(colNames[k]));
        dict->set(key, values[k]);
        // Keeps the object the dictionary returns, not the one passed in, because setExtendColumns
        // writes through these references and the change has to show in the message.
        values[k] = dict->get(key);
        markReused(*values[k]);
    }
    markReused(*dict);
    // The dictionary, symbol and value lists grow together, so one index addresses the same slot
    // in all three.
    msgDicts.push_back(dict);
    msgSymbols.emplace_back();
    colValues.push_back(std::move(values));
}

// Rebuilds the wrapper from the slots below count. If a symbol occurs twice, the later message
// replaces the earlier one. After a reset the returned messages stay valid until the next batch
// writes into the same slots.
DictionarySP MsgDict::getWrapperDict(bool reset) {
    wrapperDict->clear();
    for (int s = 0; s < count; ++s) wrapperDict->set(new String(msgSymbols[s]), msgDicts[s]);
    if (reset) count = 0;
    return wrapperDict;
}

// Adds to the caller's dictionary without clearing it, so several stores can be gathered in one.
void MsgDict::setAssetWrapperDict(const DictionarySP& dict) {
    for (int s = 0; s < count; ++s) dict->set(new String(msgSymbols[s]), msgDicts[s]);
    count = 0;
}

// Writes into slot count, so expand must have made that slot beforehand. Position counts within
// the cached block and row within the whole column: in a block starting at row 1024, position 5 is
// row 1029. The pointers are read without a check, so each column needs a cache call for the block
// first.
void MsgDict::setExtendColumns(const ExtendQuotationBuf& buffer, int firstColumn, int position, int row) {
    std::vector<ConstantSP>& values = colValues[count];
    for (int i = 0; i < extendColCount; ++i) {
        const int k = firstColumn + i;
        const std::pair<DATA_TYPE, int>& slot = buffer.typeSlots.at(i);
        switch (colTypes[k]) {
            case DT_INT: values[k]->setInt(buffer.intPtrs[slot.second][position]); break;
            case DT_DOUBLE: values[k]->setDouble(buffer.doublePtrs[slot.second][position]); break;
            case DT_STRING: values[k]->setString(*buffer.stringPtrs[slot.second][position]); break;
            default:
                if (colTypes[k] != ARRAY_TYPE_BASE + DT_DOUBLE)
                    throw RuntimeException("[PLUGIN::BACKTEST] Invalid type extend column " + std::to_string(k) + ".");
                // The array value replaces the dictionary entry itself, so the matching entry in
                // colValues remains the placeholder.
                msgDicts[count]->set(new String("signal"), buffer.arrayCols[slot.second]->get(row));
        }
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
