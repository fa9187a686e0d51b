#include "feed/DataSource.h"

#include "feed/QuotationBuffer.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr int BLOCK_ROWS = 1024;
// The mark the stores set on the dictionaries and values they reuse.
constexpr int REUSED_VALUE_FLAG = 0x8000;

[[noreturn]] void failColumn(int id) {
    throw RuntimeException("[PLUGIN::BACKTEST] Fail to get column with index " + std::to_string(id) + ".");
}

DictionarySP newMessageDictionary() {
    return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 0, 0);
}

void markReused(Constant& value) { value.setFlags(static_cast<unsigned short>(value.getFlags() | REUSED_VALUE_FLAG)); }

// The numbers of the engine's scalars, reached as their subclasses reach them.
struct FloatingPayload : FloatingScalar {
    static double* of(FloatingScalar& value) { return &(value.*(&FloatingPayload::val_)); }
};
struct IntegerPayload : IntegerScalar {
    static long long* of(IntegerScalar& value) { return &(value.*(&IntegerPayload::val_)); }
};

// The payload of a store's own value: DOUBLE and integer scalars of the
// types whose setters only store the number (nulls as the engine keeps them),
// and STRING scalars.
ValuePayload payloadOf(Constant& value) {
    ValuePayload p;
    if (!value.isScalar()) return p;
    const DATA_TYPE type = value.getType();
    if (type == DT_DOUBLE) {
        if (auto* d = dynamic_cast<FloatingScalar*>(&value)) p = {FloatingPayload::of(*d), PayloadKind::DOUBLE, 8};
    } else if (type == DT_STRING) {
        if (typeid(value) == typeid(String)) p = {&value, PayloadKind::TEXT, 0};
    } else if (type != DT_BOOL && typeCategory(type) != DENARY) {
        const int width = typeFacts(type).width;
        auto* i = dynamic_cast<IntegerScalar*>(&value);
        if (i != nullptr && (width == 4 || width == 8)) p = {IntegerPayload::of(*i), PayloadKind::INTEGER, width};
    }
    return p;
}

// Appends n values of type T to a vector of the same storage; false for a
// storage the refill does not take.
template <class T>
bool appendRun(Vector& target, const T* values, int n) {
    if constexpr (std::is_same<T, int>::value) return target.appendInt(values, n);
    else if constexpr (std::is_same<T, long long>::value) return target.appendLong(values, n);
    else if constexpr (std::is_same<T, double>::value) return target.appendDouble(values, n);
    else return false;
}

// The value a cell column's row becomes in a message: an array row as a new
// vector of its values, a scalar column's cell as a new scalar.
ConstantSP newCellValue(const ConstantSP& column, int row) { return column->get(row); }

// Row `row` of an array column of storage T into `target`, a vector of the
// same type: copied as the column holds it (its nulls noted), straight into
// the vector's own storage when it has one.
template <class T>
bool refillRow(const CellColumn& cell, Vector& target, int row) {
    const T* values = static_cast<const T*>(cell.values);
    const int begin = row == 0 ? 0 : cell.ends[row - 1];
    const int n = cell.ends[row] - begin;
    const T* from = values + begin;
    // Rows are read in order: the values and row ends a few rows on are fetched meanwhile.
    if (row + 16 < cell.rows) __builtin_prefetch(cell.ends + row + 16);
    if (row + 8 < cell.rows) __builtin_prefetch(values + cell.ends[row + 8]);
    // One call sets the size whether or not it changes.
    if (!target.resize(n)) return false;
    T* to = static_cast<T*>(target.getDataArray());
    if (to == nullptr) {
        target.clear();
        return appendRun(target, from, n);
    }
    bool nulls = false;
    for (int i = 0; i < n; ++i) {
        to[i] = from[i];
        nulls |= from[i] == nullOf<T>();
    }
    target.setNullFlag(nulls);
    return true;
}

// Once per block: the raw row ends and values of an array column, and the
// refill of its storage type.
[[gnu::noinline]] void refreshCell(CellColumn& cell, const ConstantSP& column, int blockFirst) {
    cell = CellColumn();
    cell.column = column;
    cell.blockFirst = blockFirst;
    if (const auto* av = dynamic_cast<const FastArrayVector*>(column.get())) {
        const VectorSP index = av->getIndexVector();
        const VectorSP values = av->getValueVector();
        cell.valueType = values->getType();
        if (index->getType() == DT_INT && values->getDataArray() != nullptr && index->getDataArray() != nullptr) {
            cell.ends = static_cast<const int*>(index->getDataArray());
            cell.rows = static_cast<int>(index->size());
            cell.values = values->getDataArray();
            cell.refill = visitRawType(cell.valueType, [](auto tag) -> CellColumn::Refill {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_same<T, int>::value || std::is_same<T, long long>::value ||
                              std::is_same<T, double>::value)
                    return &refillRow<T>;
                else
                    return nullptr;
            });
        }
    }
}

[[gnu::always_inline]] inline bool refillCellInline(CellColumn& cell, const ConstantSP& column, int row, int position,
                                                    Constant& target) {
    if (cell.column.get() != column.get() || cell.blockFirst != row - position) refreshCell(cell, column, row - position);
    if (target.hasFlag(Constant::FLAG_READONLY)) return false;
    if (cell.values != nullptr) {
        if (cell.refill == nullptr || !target.isVector() || target.getType() != cell.valueType) return false;
        return cell.refill(cell, static_cast<Vector&>(target), row);
    }
    if (target.isScalar() && target.getType() == column->getType() && typeid(target) == typeid(String)) {
        auto& text = static_cast<String&>(target);
        const std::string cellText = column->getString(row);
        if (text.String::getStringRef() != cellText) text.String::setString(cellText);
        return true;
    }
    return false;
}

}  // namespace

bool refillCell(CellColumn& cell, const ConstantSP& column, int row, int position, Constant& target) {
    return refillCellInline(cell, column, row, position, target);
}

namespace {

// The key of the DOUBLE array extra column, whatever the column's name.
const ConstantSP& signalKey() {
    static const ConstantSP key(new String("signal"));
    return key;
}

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

void ExtendQuotationBuf::push(DATA_TYPE type, const std::string& name) {
    idNames[nextId] = name;
    switch (type) {
        case DT_INT:
            typeSlots[nextId] = {type, static_cast<int>(intBufs.size())};
            intBufs.push_back(new int[BLOCK_ROWS]);
            intPtrs.push_back(nullptr);
            break;
        case DT_DOUBLE:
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
            arrayCols[slot] = column;
    }
}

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
    return it == idNames.end() || typeSlots.count(id) == 0 ? std::string() : it->second;
}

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

MessageDictionary::MessageDictionary() : Dictionary(DT_STRING, DT_ANY, true, 0, 0) {}

bool MessageDictionary::set(const ConstantSP& key, const ConstantSP& value) {
    setByOthers = true;
    return Dictionary::set(key, value);
}

ConstantSP MessageDictionary::get(const ConstantSP& key) const {
    ConstantSP value = Dictionary::get(key);
    if (value) value->setTemporary(false);
    return value;
}

ConstantSP MessageDictionary::values() const {
    for (INDEX slot = 0, n = entrySlots(); slot < n; ++slot)
        if (entryLive(slot) && entryValue(slot)) entryValue(slot)->setTemporary(false);
    return Dictionary::values();
}

ConstantSP MessageDictionary::getValue() const {
    for (INDEX slot = 0, n = entrySlots(); slot < n; ++slot)
        if (entryLive(slot) && entryValue(slot)) entryValue(slot)->setTemporary(false);
    return Dictionary::getValue();
}

MsgDict::MsgDict() : wrapperDict(newMessageDictionary()), handOverKey(new String("")) {}

MsgDict::~MsgDict() {
    wrapperDict = DictionarySP();
    colValues.clear();
    colTypes.clear();
    colNames.clear();
    msgTags.clear();
    msgSymbols.clear();
    msgDicts.clear();
}

void MsgDict::init(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    if (initialized) return;
    colNames = names;
    colTypes = types;
    initialized = true;
    colCount = static_cast<int>(colNames.size());
    markReused(*wrapperDict);
    initColumns();
}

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
    initColumns();
}

void MsgDict::initColumns() {
    colKeys.clear();
    for (const std::string& name : colNames) colKeys.emplace_back(new String(name));
    cellColumns.assign(colNames.size(), CellColumn());
}

void MsgDict::expand() {
    const int n = capacity == 0 ? 1 : capacity;
    // The values of all new slots are made first, one after another, so the
    // slots a batch walks lie next to each other in memory.
    std::vector<std::vector<ConstantSP>> fresh(static_cast<size_t>(n));
    for (std::vector<ConstantSP>& values : fresh) values = newSlotValues();
    for (std::vector<ConstantSP>& values : fresh) addSlot(DictionarySP(new MessageDictionary()), std::move(values));
    capacity = capacity == 0 ? 1 : capacity * 2;
    msgTags.resize(static_cast<size_t>(capacity), 0);
}

void MsgDict::expandHelper(const DictionarySP& dict) { addSlot(dict, newSlotValues()); }

std::vector<ConstantSP> MsgDict::newSlotValues() const {
    std::vector<ConstantSP> values(static_cast<size_t>(colCount));
    for (int k = 0; k < colCount; ++k)
        values[k] = isArrayType(colTypes[k]) ? ConstantSP(new Void(false, false)) : getDefaultValue(colTypes[k]);
    return values;
}

void MsgDict::addSlot(const DictionarySP& dict, std::vector<ConstantSP> values) {
    if (colKeys.size() != static_cast<size_t>(colCount)) initColumns();
    auto* own = dynamic_cast<MessageDictionary*>(dict.get());
    std::vector<void*> slotPayloads(static_cast<size_t>(colCount));
    const bool firstSlot = msgDicts.empty();
    if (firstSlot) colPayloads.assign(static_cast<size_t>(colCount), ValuePayload());
    for (int k = 0; k < colCount; ++k) {
        const ConstantSP& key = colKeys[k];
        if (own != nullptr)
            own->storeSet(key, values[k]);
        else
            dict->set(key, values[k]);
        values[k] = dict->get(key);
        markReused(*values[k]);
        const ValuePayload p = payloadOf(*values[k]);
        slotPayloads[k] = p.at;
        if (firstSlot) {
            colPayloads[k] = p;
        } else if (p.kind != colPayloads[k].kind || p.width != colPayloads[k].width) {
            payloadsUniform = false;
            directKinds.clear();
        }
    }
    markReused(*dict);
    msgDicts.push_back(dict);
    ownDicts.push_back(own);
    msgSymbols.emplace_back();
    colValues.push_back(std::move(values));
    payloadAt.push_back(std::move(slotPayloads));
    cellValues.emplace_back(static_cast<size_t>(colCount));
    cellObjects.resize(cellObjects.size() + static_cast<size_t>(colCount), nullptr);
}

namespace {

// Whether the dictionary's entries are keyed, slot by slot and with no gap,
// by exactly the first `count` symbols, in their order. The texts are
// compared as they are: copying each symbol into a key object first was 8%
// of an empty script onBar's run over day bars of 1000 symbols
// (bench/backtest/bench_jit_backtest.py).
bool keyedBySymbols(const Dictionary& dict, const std::vector<std::string>& symbols, int count) {
    if (dict.getKeyType() != DT_STRING || dict.size() != count || dict.entrySlots() != count) return false;
    for (int s = 0; s < count; ++s)
        if (!dict.entryLive(s) || !dict.entryKeyTextIs(s, symbols[s])) return false;
    return true;
}

}  // namespace

// The hand-over's keys are copied into the dictionary, so one key value serves every symbol.
DictionarySP MsgDict::getWrapperDict(bool reset) {
    // The symbols of the last call again, in the same order (every bar of a
    // daily backtest of a fixed universe): the values go in by position, no
    // key hashed or set again. Clearing and setting each key was 3% of the
    // instructions of bench/backtest/bench_bar_backtest.py's per-symbol run
    // (callgrind). The dictionary ends up the same either way.
    if (count > 0 && keyedBySymbols(*wrapperDict, msgSymbols, count)) {
        std::vector<ConstantSP> values(msgDicts.begin(), msgDicts.begin() + count);
        if (wrapperDict->setValuesInKeyOrder(values)) {
            if (reset) count = 0;
            return wrapperDict;
        }
    }
    wrapperDict->clear();
    for (int s = 0; s < count; ++s) {
        handOverKey->setString(msgSymbols[s]);
        wrapperDict->set(handOverKey, msgDicts[s]);
    }
    if (reset) count = 0;
    return wrapperDict;
}

void MsgDict::setAssetWrapperDict(const DictionarySP& dict) {
    for (int s = 0; s < count; ++s) {
        handOverKey->setString(msgSymbols[s]);
        dict->set(handOverKey, msgDicts[s]);
    }
    count = 0;
}

bool MsgDict::slotIntact() const {
    const MessageDictionary* own = ownDicts[count];
    return own != nullptr && !own->setByOthers && own->Dictionary::size() == colCount;
}

void MsgDict::setCells(const std::vector<FillColumn>& cells, const std::vector<ConstantSP>& cols, int row,
                       int position, bool intact) {
    Constant* const* held = cellObjects.data() + static_cast<size_t>(count) * colCount;
    for (const FillColumn& c : cells) {
        // In place: a value the message never handed over.
        Constant* value = held[c.target];
        if (intact && value != nullptr && value->isTemporary() &&
            refillCellInline(cellColumns[c.target], cols[c.source], row, position, *value))
            continue;
        storeNewCell(c.target, colKeys[c.target], cols[c.source], row);
    }
}

void MsgDict::setCell(int k, const ConstantSP& key, const ConstantSP& column, int row, int position, bool intact) {
    ConstantSP& held = cellValues[count][k];
    // In place: a value the message never handed over.
    if (intact && held && held->isTemporary() && refillCellInline(cellColumns[k], column, row, position, *held))
        return;
    storeNewCell(k, key, column, row);
}

void MsgDict::storeNewCell(int k, const ConstantSP& key, const ConstantSP& column, int row) {
    ConstantSP& held = cellValues[count][k];
    held = newCellValue(column, row);
    markReused(*held);
    // The store's own until the message hands it over.
    held->setTemporary(true);
    cellObjects[static_cast<size_t>(count) * colCount + k] = held.get();
    MessageDictionary* own = ownDicts[count];
    if (own != nullptr)
        own->storeSet(key, held);
    else
        msgDicts[count]->set(key, held);
}

void MsgDict::setExtendColumns(const ExtendQuotationBuf& buffer, int firstColumn, int position, int row) {
    std::vector<ConstantSP>& values = colValues[count];
    const bool intact = slotIntact();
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
                setCell(k, signalKey(), buffer.arrayCols[slot.second], row, position, intact);
        }
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
