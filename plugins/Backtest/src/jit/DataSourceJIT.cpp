#include "jit/DataSourceJIT.h"

#include <cfloat>
#include <cstdio>
#include <cstring>

#include "core/AccountPolicy.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/TableHelpers.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

using Vortan::JITKalvInstance;
using Vortan::JITKalvInstanceSP;
using Vortan::VortanValue;

namespace {

constexpr size_t INITIAL_POOL = 1024;

// Payload writes, in place at the attribute's width, keep the null mark in
// step with the value: it is set exactly when the value is the kind's null form.
// The kinds written here (numbers, dates, times, texts) carry no flag but the
// null mark, so the flags are stored without being read: a row's writes then
// wait for no slot of an instance to come in from memory.
inline void markNull(VortanValue& slot, bool null) { slot.setFlags(null ? VortanValue::FLAG_NULL : 0u); }
inline void writeInt(VortanValue& slot, int value) {
    *static_cast<int*>(slot.payloadAddress()) = value;
    markNull(slot, value == NULL_INT);
}
inline void writeLong(VortanValue& slot, long long value) {
    *static_cast<long long*>(slot.payloadAddress()) = value;
    markNull(slot, value == NULL_LONG);
}
inline void writeDouble(VortanValue& slot, double value) {
    *static_cast<double*>(slot.payloadAddress()) = value;
    markNull(slot, value == NULL_DOUBLE);
}

// The attribute's value, when it is one the writers made for the instance
// (see madeForInstance); null otherwise.
inline Constant* ownValue(const VortanValue& slot) {
    Constant* held = slot.getKind() == Vortan::COUNTER ? slot.getObjectPointer() : nullptr;
    return held != nullptr && madeForInstance(*held) ? held : nullptr;
}
// Marks the attribute's value, just assigned, as the instance's own.
inline void markOwn(VortanValue& slot) {
    if (slot.getKind() == Vortan::COUNTER && slot.getObjectPointer() != nullptr)
        markMadeForInstance(*slot.getObjectPointer());
}

// A text into the attribute's own STRING value: an instance is overwritten by
// the next batch, its values with it. An attribute without one gets a new
// value of its own; the empty text is the null string.
[[gnu::noinline]] void writeOtherText(JITKalvInstance& instance, int index, const std::string& text) {
    Constant* held = ownValue(instance.attributeSlots()[index]);
    if (held != nullptr && held->getType() == DT_STRING && held->getForm() == DF_SCALAR) {
        if (!sameText(held->getStringRef(), text)) held->setString(text);
    } else {
        VortanValue v;
        v.setObject(new String(text));
        instance.setAttribute(index, v);
        markOwn(instance.attributeSlots()[index]);
    }
    markNull(instance.attributeSlots()[index], text.empty());
}
// The common case inline: the attribute's own String takes the text unless it
// holds it already.
[[gnu::always_inline]] inline void writeText(JITKalvInstance& instance, VortanValue* slots, int index,
                                             const std::string& text) {
    VortanValue& slot = slots[index];
    Constant* held = ownValue(slot);
    if (held != nullptr && typeid(*held) == typeid(String) && held->getType() == DT_STRING &&
        held->getForm() == DF_SCALAR) {
        auto& value = *static_cast<String*>(held);
        if (!sameText(value.String::getStringRef(), text)) value.String::setString(text);
        markNull(slot, text.empty());
        return;
    }
    writeOtherText(instance, index, text);
}
inline void writeText(JITKalvInstance& instance, int index, const std::string& text) {
    writeText(instance, instance.attributeSlots(), index, text);
}

// An engine value converted to a JIT value and cast into the attribute.
void assignValue(JITKalvInstance& instance, int index, const ConstantSP& value) {
    VortanValue v;
    constantToJITValue(value, v, false);
    instance.setAttribute(index, v);
}

// `count` instances as createJITInstance makes each. A number an attribute
// starts with (its prototype's, or its null) is the same in every instance
// and is copied from the first; only an attribute holding an object (a text,
// an array) gets a prototype of its own, as there.
void newInstances(JITMsgInstances& pool, std::vector<JITKalvInstanceSP>& out, size_t count) {
    if (count == 0) return;
    const std::vector<Field> fields = krv::convertSchemaField(pool.colNames, pool.colTypes);
    out.reserve(out.size() + count);
    const JITKalvInstanceSP first = createJITInstance(pool.msgClass, fields);
    out.push_back(first);
    for (size_t n = 1; n < count; ++n) {
        JITKalvInstanceSP instance = new JITKalvInstance(pool.msgClass);
        for (size_t i = 0; i < fields.size(); ++i) {
            const int index = static_cast<int>(i);
            const VortanValue& start = first->attributeSlots()[i];
            if (start.getKind() != Vortan::COUNTER) {
                instance->attributeSlots()[i] = start;
                continue;
            }
            ConstantSP prototype = createConstantByTypeForm(fields[i].form, fields[i].type);
            if (prototype->isNull()) {
                instance->setNull(index);
                continue;
            }
            VortanValue value;
            value.setObject(prototype);
            instance->setAttribute(index, value);
        }
        out.push_back(instance);
    }
}

void buildPool(JITMsgInstances& pool, const std::string& className) {
    const std::vector<Field> fields = krv::convertSchemaField(pool.colNames, pool.colTypes);
    pool.msgClass = createJITClass(className, fields, false).first;
    newInstances(pool, pool.instances, INITIAL_POOL);
}

}  // namespace

// ---- class names -------------------------------------------------------------------------

std::vector<JITPoolClass> jitMessagePools(int accountKind, int dataType, BondMarket bondType, bool hasFrequency) {
    if (accountKind < STOCK || accountKind > MULTI_ASSET) return {};
    return accountPolicy(static_cast<Strategy>(accountKind)).jitMessagePools(dataType, bondType, hasFrequency);
}

std::vector<JITPoolClass> stockJitPools(int dataType, bool hasFrequency) {
    if (isSnapshot(dataType)) return {{JIT_POOL_SNAPSHOT, "JITSnapshotMsg", POOL_FROM_BUFFER}};
    if (isBar(dataType)) return {{JIT_POOL_BAR, "JITBarMsg", POOL_FROM_BUFFER}};
    if (hasFrequency)
        return {{JIT_POOL_MES_SNAPSHOT, "JITTickSnapshotMsg", POOL_FROM_SNAPSHOT_STATISTICS},
                {JIT_POOL_ENTRUST, "JITTickEntrustMsg", POOL_FROM_BUFFER},
                {JIT_POOL_TRADE, "JITTickTradeMsg", POOL_FROM_BUFFER}};
    return {{JIT_POOL_TICK_SNAPSHOT, "JITTickSnapshotMsg", POOL_FROM_BUFFER},
            {JIT_POOL_ENTRUST, "JITTickEntrustMsg", POOL_FROM_BUFFER},
            {JIT_POOL_TRADE, "JITTickTradeMsg", POOL_FROM_BUFFER}};
}

std::vector<JITPoolClass> snapshotOrBarJitPools(int dataType, const char* refusal) {
    if (dataType == DATA_SNAPSHOT) return {{JIT_POOL_SNAPSHOT, "JITSnapshotMsg", POOL_FROM_BUFFER}};
    if (isBar(dataType)) return {{JIT_POOL_BAR, "JITBarMsg", POOL_FROM_BUFFER}};
    throw RuntimeException(refusal);
}

std::vector<JITPoolClass> bondJitPools(int dataType, BondMarket bondType) {
    if (dataType == DATA_SNAPSHOT_TRADE)
        return {bondType == BondMarket::EXCHANGE ? JITPoolClass{JIT_POOL_SNAPSHOT, "JITTransactionMsg", POOL_FROM_BOND_TRANSACTION}
                              : JITPoolClass{JIT_POOL_SNAPSHOT, "JITSnapshotMsg", POOL_FROM_BUFFER}};
    if (isBar(dataType)) return {{JIT_POOL_BAR, "JITBarMsg", POOL_FROM_BUFFER}};
    throw RuntimeException("[PLUGIN::BACKTEST] Jit for Bond only support dataType 2, 3, 4");
}

std::string jitMessageKey(const JITKalvInstance& instance) {
    const VortanValue& v = instance.getAttribute(0);
    char text[64];
    switch (v.getKind()) {
        case Vortan::BOOL:
        case Vortan::CHAR:
        case Vortan::SHORT:
        case Vortan::INT: std::snprintf(text, sizeof text, "%d", static_cast<int>(v.getInteger())); return text;
        case Vortan::LONG: std::snprintf(text, sizeof text, "%lld", v.getInteger()); return text;
        case Vortan::FLOAT:
        case Vortan::DOUBLE: std::snprintf(text, sizeof text, "%f", v.getFloating()); return text;
        case Vortan::DATE:
        case Vortan::TIME:
        case Vortan::SECOND:
        case Vortan::TIMESTAMP: return v.toConstantSP(false)->getString();
        case Vortan::COUNTER: {
            Constant* held = v.getObjectPointer();
            return held == nullptr ? std::string() : held->getString();
        }
        default: throw RuntimeException("JIT internal error");
    }
}

// ---- the pool ----------------------------------------------------------------------------

JITMsgInstances::~JITMsgInstances() {
    colIndexes.clear();
    tableInstances.clear();
    instances.clear();
    msgClass = KalvClassSP();
    colTypes.clear();
    colNames.clear();
}
SnapshotJITMsgInstances::~SnapshotJITMsgInstances() = default;
TickJITMsgInstances::~TickJITMsgInstances() = default;
BarJITMsgInstances::~BarJITMsgInstances() = default;
SnapshotJITMsgFromMESInstance::~SnapshotJITMsgFromMESInstance() = default;

void JITMsgInstances::init(const QuotationBuffer& buffer, const std::string& className) {
    if (!colNames.empty()) return;
    colNames = buffer.names;
    colTypes = buffer.types;
    extendColCount = static_cast<int>(buffer.extraNames.size());
    colNames.insert(colNames.end(), buffer.extraNames.begin(), buffer.extraNames.end());
    colTypes.insert(colTypes.end(), buffer.extraTypes.begin(), buffer.extraTypes.end());
    buildPool(*this, className);
    const size_t attributes = colNames.size();
    std::vector<char> marked(attributes, 0);
    for (int i = 0; i < buffer.colNum; ++i) {
        const int position = buffer.nameToIdx.at(buffer.names[i]);
        marked[static_cast<size_t>(position)] = 1;
        colIndexes.push_back(position);
    }
    for (size_t p = 0; p < attributes; ++p)
        if (!marked[p]) colIndexes.push_back(static_cast<int>(p));
}

void JITMsgInstances::init(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
                           const std::string& className) {
    if (!colNames.empty()) return;
    colNames = names;
    colTypes = types;
    extendColCount = 0;
    buildPool(*this, className);
}

void SnapshotJITMsgInstances::init(const QuotationBuffer& buffer, bool withFrequencyFields,
                                   const std::string& className) {
    JITMsgInstances::init(buffer, className);
    frequencyFields = withFrequencyFields;
}

void JITMsgInstances::ensureMemory() {
    if (count == instances.size()) expand();
}

void JITMsgInstances::expand() {
    if (msgClass.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] The JIT message pool is not initialized.");
    // Doubles; a pool whose list is lent starts a small one of its own.
    newInstances(*this, instances, instances.empty() ? 16 : instances.size());
}

JITMsgInstances::LentBatch::LentBatch(JITMsgInstances& pool)
    : pool_(&pool), instances_(std::move(pool.instances)), count_(pool.count) {
    pool.instances.clear();
    pool.count = 0;
    pool.lent_ = true;
}

JITMsgInstances::LentBatch::LentBatch(LentBatch&& other) noexcept
    : pool_(other.pool_), instances_(std::move(other.instances_)), count_(other.count_) {
    other.pool_ = nullptr;
}

JITMsgInstances::LentBatch::~LentBatch() {
    if (pool_ == nullptr) return;
    // The pool's own instances come back; any a nested batch filled meanwhile
    // stay with whoever still holds them.
    pool_->instances = std::move(instances_);
    pool_->count = 0;
    pool_->lent_ = false;
}

void JITMsgInstances::fillInstanceByIndex(std::vector<JITKalvInstanceSP>& target, const std::vector<ConstantSP>& columns,
                                          const ConstantSP& indexes) {
    const INDEX n = indexes->size();
    if (target.size() < static_cast<size_t>(n)) newInstances(*this, target, static_cast<size_t>(n) - target.size());
    const KalvClass& cls = *msgClass;
    if (cls.getAttributeCount() < static_cast<int>(columns.size()))
        throw RuntimeException("[PLUGIN::BACKTEST] The table has more columns than the message class.");
    VortanValue v;
    for (INDEX k = 0; k < n; ++k) {
        const INDEX row = indexes->getIndex(k);
        JITKalvInstance& instance = *target[static_cast<size_t>(k)];
        for (size_t j = 0; j < columns.size(); ++j) {
            const int attr = static_cast<int>(j);
            VortanValue& slot = instance.attributeSlots()[attr];
            switch (colTypes[j]) {
                case DT_INT: writeInt(slot, columns[j]->getInt(row)); break;
                case DT_LONG:
                case DT_TIMESTAMP: writeLong(slot, columns[j]->getLong(row)); break;
                case DT_DOUBLE: writeDouble(slot, columns[j]->getDouble(row)); break;
                default:
                    constantToJITValue(columns[j]->get(row), v, false);
                    JITKalvInstance::castAssignment(slot, v, cls, attr);
            }
        }
    }
}

void JITMsgInstances::setExtendColumns(const ExtendQuotationBuf& buffer, int firstAttribute, int position, int row) {
    JITKalvInstance& instance = *instances[count];
    for (int i = 0; i < extendColCount; ++i) {
        const int a = firstAttribute + i;
        const std::pair<DATA_TYPE, int>& slot = buffer.typeSlots.at(i);
        switch (colTypes[a]) {
            case DT_INT: writeInt(instance.attributeSlot(a), buffer.intPtrs[slot.second][position]); break;
            case DT_DOUBLE: writeDouble(instance.attributeSlot(a), buffer.doublePtrs[slot.second][position]); break;
            case DT_STRING: writeText(instance, a, *buffer.stringPtrs[slot.second][position]); break;
            default:
                if (colTypes[a] != ARRAY_TYPE_BASE + DT_DOUBLE)
                    throw RuntimeException("[PLUGIN::BACKTEST] Invalid type extend column " + std::to_string(a) + ".");
                assignValue(instance, a, buffer.arrayCols[slot.second]->get(row));
        }
    }
}

DictionarySP JITMsgInstances::convertQuotationTable(const TableSP& window, const ConstantSP& indexes) {
    const auto* sub = dynamic_cast<const SubTable*>(window.get());
    const TableSP table = sub != nullptr ? sub->getTable() : window;
    std::vector<ConstantSP> columns;
    columns.reserve(static_cast<size_t>(table->columns()));
    for (int position : colIndexes) columns.push_back(table->getColumn(position));
    fillInstanceByIndex(tableInstances, columns, indexes);
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 0, 0);
    for (INDEX k = 0; k < indexes->size(); ++k) {
        const JITKalvInstanceSP& instance = tableInstances[static_cast<size_t>(k)];
        dict->set(new String(jitMessageKey(*instance)), instance);
    }
    return dict;
}

// ---- the JIT writer ----------------------------------------------------------------------

namespace {

constexpr uint64_t NULL_DOUBLE_BITS = 0xffefffffffffffffULL;  // -DBL_MAX
constexpr uint64_t NULL_LONG_BITS = 0x8000000000000000ULL;
static_assert(NULL_DOUBLE == -DBL_MAX && NULL_LONG == static_cast<long long>(NULL_LONG_BITS), "null forms");

inline void write8(VortanValue& slot, const void* value, uint64_t nullBits) {
    uint64_t bits;
    std::memcpy(&bits, value, sizeof bits);
    std::memcpy(slot.payloadAddress(), &bits, sizeof bits);
    markNull(slot, bits == nullBits);
}

// The cells of a row: texts of plain columns, arrays refilled in place (the
// instance is overwritten by the next batch, its arrays with it); an array of
// another storage, or none yet, is replaced by a new value.
void writeCells(JITMsgInstances& pool, JITKalvInstance& instance, VortanValue* slots, const MessageLayout& layout,
                const QuotationSource& source, int row, int position) {
    for (const FillColumn& c : layout.of(ColumnFill::CELL)) {
        if (!isArrayType(pool.colTypes[c.target])) {
            writeText(instance, c.target, source.cols[c.source]->getString(row));
            continue;
        }
        if (pool.cellColumns.size() < pool.colTypes.size()) pool.cellColumns.resize(pool.colTypes.size());
        Constant* held = ownValue(slots[c.target]);
        if (held == nullptr || !refillCell(pool.cellColumns[c.target], source.cols[c.source], row, position, *held)) {
            assignValue(instance, c.target, source.cols[c.source]->get(row));
            markOwn(slots[c.target]);
        }
    }
}

// Rows of eight-byte numbers in a cache line, and how many rows ahead a
// column is fetched.
constexpr int ROWS_PER_LINE = 8;
constexpr int FETCH_AHEAD = 4 * ROWS_PER_LINE;

// The JIT writer, inlined into each builder with its layout.
[[gnu::always_inline]] inline void writeRow(JITMsgInstances& pool, const MessageLayout& layout,
                                            const QuotationSource& source, const std::string& symbol, int row,
                                            int position, bool frequencyFields) {
    if (pool.count == pool.instances.size()) pool.expand();
    JITKalvInstance& instance = *pool.instances[pool.count];
    VortanValue* slots = instance.attributeSlots();
    // Rows mostly fill instances in order: the next one is fetched meanwhile.
    if (pool.count + 1 < pool.instances.size()) __builtin_prefetch(pool.instances[pool.count + 1]->attributeSlots(), 1);
    // Numbers go as their bits: the null forms are neither zero nor NaN, so
    // comparing bits is comparing values. A block's numbers are mostly the
    // table's own columns, read a row at a time across them: each column is
    // fetched some rows ahead (a fetch past the block's end is dropped).
    const bool fetch = position % ROWS_PER_LINE == 0;
    for (const FillColumn& c : layout.of(ColumnFill::CACHE_DOUBLE)) {
        const double* values = source.cachedDoubles(c.source) + position;
        if (fetch) __builtin_prefetch(values + FETCH_AHEAD);
        write8(slots[c.target], values, NULL_DOUBLE_BITS);
    }
    for (const FillColumn& c : layout.of(ColumnFill::CACHE_LONG)) {
        const long long* values = source.cachedLongs(c.source) + position;
        if (fetch) __builtin_prefetch(values + FETCH_AHEAD);
        write8(slots[c.target], values, NULL_LONG_BITS);
    }
    if (layout.has(ColumnFill::CACHE_INT))
        for (const FillColumn& c : layout.of(ColumnFill::CACHE_INT))
            writeInt(slots[c.target], source.cachedInt(c.source, position));
    for (const FillColumn& c : layout.of(ColumnFill::SYMBOL)) writeText(instance, slots, c.target, symbol);
    if (layout.has(ColumnFill::TEXT))
        for (const FillColumn& c : layout.of(ColumnFill::TEXT))
            writeText(instance, slots, c.target, source.cachedString(c.source, position));
    if (layout.has(ColumnFill::CELL)) writeCells(pool, instance, slots, layout, source, row, position);
    int k = layout.columnCount();
    if (layout.frequencyFields && frequencyFields) {
        for (int f = BAR_OPEN; f <= BAR_HIGH; ++f) writeDouble(slots[k++], source.barValue(static_cast<BarField>(f), position));
        writeLong(slots[k++], source.barVolume(position));
    }
    if (layout.extraColumns && pool.extendColCount > 0) pool.setExtendColumns(source.extendBuf, k, position, row);
    ++pool.count;
}

[[gnu::always_inline]] inline const MessageLayout& layoutOf(MessageKind kind) {
    static const MessageLayout* const layouts = &messageLayout(MessageKind(0));
    return layouts[kind];
}

}  // namespace

// ---- builders ------------------------------------------------------------------------------

void SnapshotJITMsgInstances::appendStockMarginSnapshot1(StockQuotationSource& source, const std::string& symbol,
                                                         int row, int position) {
    writeRow(*this, layoutOf(MSG_STOCK_SNAPSHOT1), source, symbol, row, position, frequencyFields);
}

void SnapshotJITMsgInstances::appendStockMarginSnapshot2(StockQuotationSource& source, const std::string& symbol,
                                                         int row, int position) {
    writeRow(*this, layoutOf(MSG_STOCK_SNAPSHOT2), source, symbol, row, position, frequencyFields);
}

void SnapshotJITMsgInstances::appendFutureSnapshot(FutureQuotationSource& source, const std::string& symbol, int row,
                                                   int position) {
    writeRow(*this, layoutOf(MSG_FUTURES_SNAPSHOT), source, symbol, row, position, frequencyFields);
}

void SnapshotJITMsgInstances::appendCfetsBondSnapshot(QuotationSource& source, const std::string& symbol, int row,
                                                      int position) {
    writeRow(*this, layoutOf(MSG_CFETS_BOND_SNAPSHOT), source, symbol, row, position, false);
}

void SnapshotJITMsgInstances::appendCffexBondTransaction(QuotationSource& source, const std::string& symbol,
                                                         int position) {
    writeRow(*this, layoutOf(MSG_XSHG_BOND_TRADE), source, symbol, 0, position, false);
}

void TickJITMsgInstances::appendStockTickSnapshot(StockQuotationSource& source, const std::string& symbol, int row,
                                                  int position, int dataType) {
    if (dataType == DATA_TICK_FREQUENCY)
        appendStockTickSnapshot1(source, symbol, row, position);
    else
        appendStockTickSnapshot2(source, symbol, row, position);
}

void TickJITMsgInstances::appendStockTickSnapshot1(StockQuotationSource& source, const std::string& symbol, int row,
                                                   int position) {
    writeRow(*this, layoutOf(MSG_STOCK_TICK1), source, symbol, row, position, false);
}

void TickJITMsgInstances::appendStockTickSnapshot2(StockQuotationSource& source, const std::string& symbol, int row,
                                                   int position) {
    writeRow(*this, layoutOf(MSG_STOCK_TICK2), source, symbol, row, position, false);
}

void BarJITMsgInstances::appendStockBar(StockQuotationSource& source, const std::string& symbol, int row,
                                        int position) {
    writeRow(*this, layoutOf(MSG_STOCK_BAR), source, symbol, row, position, false);
}

void BarJITMsgInstances::appendFutureBar(FutureQuotationSource& source, const std::string& symbol, int row,
                                         int position) {
    writeRow(*this, layoutOf(MSG_FUTURES_BAR), source, symbol, row, position, false);
}

void BarJITMsgInstances::appendCfetsBondBar(QuotationSource& source, const std::string& symbol, int row,
                                            int position) {
    writeRow(*this, layoutOf(MSG_CFETS_BOND_BAR), source, symbol, row, position, false);
}

namespace {

// The STRING key object in an instance's key attribute, or null.
const Constant* stringKeyOf(JITKalvInstance& instance) {
    const VortanValue& key = instance.attributeSlots()[0];
    const Constant* text = key.getKind() == Vortan::COUNTER ? key.getObjectPointer() : nullptr;
    return text != nullptr && text->getType() == DT_STRING && text->isScalar() ? text : nullptr;
}

}  // namespace

DictionarySP BarJITMsgInstances::getWrapperDict(const LentBatch& batch) {
    // The same instances under the same keys as the last batch, in the same
    // order, each once, and the last dictionary unchanged since: it is handed
    // out again (the script callbacks, too, get one dictionary batch after
    // batch). Setting 1,000 keys one by one was 40% of the per-bar cost of an
    // empty JIT onBar over day bars, copying the last dictionary instead 20%
    // (bench/backtest/bench_jit_backtest.py).
    const INDEX n = static_cast<INDEX>(batch.size());
    if (n > 0 && !lastWrapper.isNull() && lastWrapper->version() == lastWrapperVersion && lastWrapper->size() == n &&
        lastWrapper->entrySlots() == n) {
        const Dictionary& last = *lastWrapper;
        bool same = true;
        for (INDEX i = 0; same && i < n; ++i) {
            const JITKalvInstanceSP& instance = batch[static_cast<size_t>(i)];
            const Constant* text = stringKeyOf(*instance);
            // The keys of an unchanged dictionary are the texts it was built
            // with: compared inline, not through the dictionary, rather than
            // a library call per symbol (bench/backtest/bench_jit_backtest.py).
            same = text != nullptr && last.entryLive(i) && last.entryValue(i).get() == instance.get() &&
                   sameText(text->getStringRef(), lastKeys[static_cast<size_t>(i)]);
        }
        if (same) return lastWrapper;
    }
    lastWrapper = DictionarySP();
    lastKeys.clear();
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true, 0, 0);
    for (uint64_t i = 0; i < batch.size(); ++i) {
        // A STRING key attribute is the key itself: the dictionary keeps its text, not the object.
        if (const Constant* text = stringKeyOf(*batch[i])) {
            lastKeys.push_back(text->getStringRef());
            dict->set(ConstantSP(const_cast<Constant*>(text)), batch[i]);
        } else {
            lastKeys.push_back(jitMessageKey(*batch[i]));
            dict->set(new String(lastKeys.back()), batch[i]);
        }
    }
    if (n > 0) {
        lastWrapper = dict;
        lastWrapperVersion = dict->version();
    }
    return dict;
}

void SnapshotJITMsgFromMESInstance::appendSnapshot(const TableSP& table) {
    const INDEX n = table->rows();
    std::vector<ConstantSP> columns;
    columns.reserve(static_cast<size_t>(table->columns()));
    for (INDEX i = 0; i < table->columns(); ++i) columns.push_back(table->getColumn(i));
    fillInstanceByIndex(instances, columns, Util::createIndexVector(0, n));
    count = static_cast<uint64_t>(n);
}

}  // namespace BacktestPlugin
}  // namespace krv
