// Keyed tables and upserts: keyedTable, latestKeyedTable, indexedTable,
// latestIndexedTable, upsert!, tableUpsert and sliceByKey.
#include "lib/script_lib_keyed.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/memory_budget.h"
#include "krv/mutex.h"
#include "krv/operator_imp.h"
#include "krv/stream/stream_table.h"
#include "krv/table_lock_writes.h"
#include "lib/script_lib_mutation.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {

namespace {

std::vector<DATA_TYPE> keyTypes(const Table& t, const std::vector<INDEX>& keyColumns) {
    std::vector<DATA_TYPE> types;
    for (INDEX c : keyColumns) types.push_back(t.getColumnType(c));
    return types;
}

std::vector<ConstantSP> keyColumnsOf(const Table& t, const std::vector<INDEX>& keyColumns) {
    std::vector<ConstantSP> cols;
    for (INDEX c : keyColumns) cols.push_back(t.getColumn(c));
    return cols;
}

// The keys of the table's rows, a block of rows at a time (the scratch of
// one block, not of the table). The index keeps no copies: a key's position
// is its row, whose key columns change only through the index's owner.
void buildIndex(const BasicTable& t, const std::vector<INDEX>& keyColumns, RowKeys& index) {
    index.setTypes(keyTypes(t, keyColumns), false);
    const std::vector<ConstantSP> cols = keyColumnsOf(t, keyColumns);
    RowKeys::Rows compared(index, cols);
    const INDEX n = t.rows();
    index.reserve(static_cast<size_t>(n));
    RowKeys::Batch batch;
    constexpr INDEX BLOCK = 65536;
    INDEX start = 0;
    do {
        const INDEX len = std::min(BLOCK, n - start);
        index.read(cols, start, len, true, batch);
        // A key met again (rows changed in place) keeps its first row.
        index.findOrAddAll(batch, len, [&](INDEX, INDEX, bool added) {
            if (!added) index.addUnreachable();
        });
        start += len;
    } while (start < n);
}

ConstantSP gather(const ConstantSP& column, const std::vector<INDEX>& rows) {
    return detail::gatherTrustedRows(column.staticCast<Vector>(), rows.data(), static_cast<INDEX>(rows.size()));
}

// A key column holds values keys compare exactly: not floating, not ANY.
void checkKeyType(const Constant& column, const std::string& name, const char* function) {
    const DATA_CATEGORY cat = column.getCategory();
    if (cat == FLOATING || cat == MIXED) {
        throw RuntimeException(std::string(function) + ": key column " + name + " must not be a floating or ANY column.");
    }
}

void checkTimeType(const Constant& column, const char* function) {
    const DATA_CATEGORY cat = column.getCategory();
    if (cat != TEMPORAL && cat != INTEGRAL) throw RuntimeException(std::string(function) + ": the time column must be temporal or integral.");
}

// The first row of `cols` (one vector per key column, `n` rows) whose key
// an earlier row holds, or -1.
INDEX firstRepeatedKey(const std::vector<ConstantSP>& cols, INDEX n) {
    std::vector<DATA_TYPE> types;
    for (const ConstantSP& c : cols) types.push_back(c->getType());
    RowKeys keys(types, true);
    keys.reserve(static_cast<size_t>(n));
    RowKeys::Batch batch;
    constexpr INDEX BLOCK = 65536;
    for (INDEX start = 0; start < n; start += BLOCK) {
        const INDEX len = std::min(BLOCK, n - start);
        keys.read(cols, start, len, true, batch);
        INDEX repeated = -1;
        keys.findOrAddAll(batch, len, [&](INDEX i, INDEX, bool added) {
            if (!added && repeated < 0) repeated = start + i;
        });
        if (repeated >= 0) return repeated;
    }
    return -1;
}

// Takes back the rows appended from `before` on.
void dropTail(BasicTable& target, INDEX before) {
    for (INDEX c = 0; c < target.columns(); ++c) {
        ConstantSP col = target.getColumnToWrite(c);
        if (col->size() > before) static_cast<Vector*>(col.get())->resize(before);
    }
}

}  // namespace

INDEX upsertRows(BasicTable& target, const std::vector<INDEX>& keyColumns, INDEX timeColumn,
                 std::vector<ConstantSP>& values, bool ignoreNull, RowKeys& index, bool& indexBuilt) {
    // A shared table's rows and key index are memory the node holds for
    // it: the request is charged the rows it adds, not the index built
    // or grown for the whole table, nor the columns' move into larger blocks.
    std::unique_ptr<HeldGrowth> growth;
    if (target.isShared()) growth.reset(new HeldGrowth(appendedBytesEstimate(values)));
    LockGuard<TableLock> guard(target.getLock());
    if (!indexBuilt) {
        buildIndex(target, keyColumns, index);
        indexBuilt = true;
    }
    // The rows go in as a plain append would put them (converted to the
    // column types, SYMBOL texts into the table's own base, all or nothing):
    // when every key is new, and so mostly, that is all there is to do.
    const INDEX before = target.rows();
    INDEX n = 0;
    std::string error;
    if (!target.BasicTable::append(values, n, error)) throw RuntimeException(error);
    if (n == 0) return 0;
    // From here the index takes the new keys; on a failure the rows appended
    // are taken back, the rows replaced are put back as they were (kept in
    // `savedColumns` before the first change), and the index is rebuilt when next used.
    std::vector<ConstantSP> savedColumns;
    VectorSP savedRows;
    try {
    RowKeys::Batch& keys = index.scratch();
    struct TrimScratch {
        RowKeys& index;
        INDEX rows;
        ~TrimScratch() {
            if (rows > 65536) index.releaseScratch();
        }
    } trim{index, n};
    const std::vector<ConstantSP> keyCols = keyColumnsOf(target, keyColumns);
    index.read(keyCols, before, n, true, keys);

    // One pass: a present key's row is replaced by its last (latest-keyed:
    // latest, not earlier than the row's own) row of the batch; a new key
    // takes the next row, and a later row of the batch with that key replaces it.
    std::vector<long long> newTimes;
    if (timeColumn >= 0) {
        newTimes.resize(static_cast<size_t>(n));
        ConstantSP col = target.getColumn(timeColumn);
        if (!static_cast<const Vector&>(*col).getLong(before, n, newTimes.data())) throw RuntimeException("the times cannot be read.");
    }
    std::vector<std::pair<INDEX, INDEX>> hits;  // (present row, batch row), in batch order
    // A key this batch adds is compared with a batch row holding it: the
    // entry at its position in newSource (which never grows past its
    // reserve, so the index may keep its address). Without ignoreNull a
    // later row of the key takes that entry's place; with it the first row
    // stays, and the later rows that apply follow in `again` (position in
    // newSource, batch row), in batch order, each merged in turn.
    std::vector<INDEX> newSource;
    newSource.reserve(static_cast<size_t>(n));
    std::vector<INDEX> newLatest;  // ignoreNull: the row of each new key applied last
    std::vector<std::pair<INDEX, INDEX>> again;
    index.reserve(index.size() + static_cast<size_t>(n));
    {
        RowKeys::Rows compared(index, keyCols, before, newSource.data());
        index.findOrAddAll(keys, n, [&](INDEX i, INDEX r, bool added) {
            if (added) {
                newSource.push_back(i);
                if (ignoreNull) newLatest.push_back(i);
            } else if (r >= before) {
                const size_t j = static_cast<size_t>(r - before);
                INDEX& src = ignoreNull ? newLatest[j] : newSource[j];
                if (timeColumn < 0 || newTimes[static_cast<size_t>(i)] >= newTimes[static_cast<size_t>(src)]) {
                    src = i;
                    if (ignoreNull) again.emplace_back(static_cast<INDEX>(j), i);
                }
            } else {
                hits.emplace_back(r, i);
            }
        });
    }
    if (hits.empty() && static_cast<INDEX>(newSource.size()) == n) return n;  // every row a new key, in place

    // Otherwise the batch is taken out of the table again and applied.
    std::vector<ConstantSP> rows;
    for (INDEX c = 0; c < target.columns(); ++c) rows.push_back(static_cast<const Vector&>(*target.getColumn(c)).getSubVector(before, n));
    dropTail(target, before);
    // Per present row, the batch rows replacing it in turn: its hits in
    // batch order, the first one not earlier than the row's own time, then
    // each one not earlier than the one applied before. Sorted by row, the
    // work follows the batch, not the table.
    const Vector* oldTimes = timeColumn >= 0 ? static_cast<const Vector*>(target.getColumn(timeColumn).get()) : nullptr;
    std::sort(hits.begin(), hits.end());
    std::vector<std::pair<INDEX, INDEX>> applied;  // (present row, batch row), rows ascending, then batch order
    for (size_t k = 0; k < hits.size();) {
        const INDEX r = hits[k].first;
        INDEX src = -1;
        for (; k < hits.size() && hits[k].first == r; ++k) {
            const INDEX i = hits[k].second;
            if (timeColumn < 0 ||
                newTimes[static_cast<size_t>(i)] >= (src < 0 ? oldTimes->getLong(r) : newTimes[static_cast<size_t>(src)])) {
                // Without ignoreNull only the last row applied counts.
                if (!ignoreNull && src >= 0) applied.back().second = i;
                else applied.emplace_back(r, i);
                src = i;
            }
        }
    }
    // The batch rows whose value each column takes: with ignoreNull the
    // last row applied to a key whose value is not null.
    std::vector<char> isNull;
    auto readNulls = [&](const ConstantSP& column) {
        isNull.assign(static_cast<size_t>(n), 0);
        if (!static_cast<const Vector&>(*column).hasNull()) return;
        std::vector<ConstantSP> nullArgs{column};
        ConstantSP flags = callBuiltin(nullptr, "isNull", nullArgs);
        static_cast<const Vector&>(*flags).getBool(0, n, isNull.data());
    };
    std::vector<INDEX> updTarget, updSource;
    INDEX replaced = 0;
    for (size_t k = 0; k < applied.size(); ++k)
        if (k == 0 || applied[k].first != applied[k - 1].first) ++replaced;
    if (!applied.empty()) {
        // The rows about to change, as they are, to put back on a failure.
        std::vector<INDEX> touched;
        for (const auto& hit : applied)
            if (touched.empty() || touched.back() != hit.first) touched.push_back(hit.first);
        savedRows = positionsOf(touched);
        for (INDEX c = 0; c < target.columns(); ++c) savedColumns.push_back(gather(target.getColumn(c), touched));
        for (INDEX c = 0; c < target.columns(); ++c) {
            const ConstantSP& batchColumn = rows[static_cast<size_t>(c)];
            updTarget.clear();
            updSource.clear();
            if (ignoreNull) readNulls(batchColumn);
            for (size_t k = 0; k < applied.size(); ++k) {
                const INDEX i = applied[k].second;
                if (ignoreNull && isNull[static_cast<size_t>(i)]) continue;
                if (!updTarget.empty() && updTarget.back() == applied[k].first) updSource.back() = i;
                else {
                    updTarget.push_back(applied[k].first);
                    updSource.push_back(i);
                }
            }
            if (updTarget.empty()) continue;
            std::vector<ConstantSP> a{target.getColumnToWrite(c), positionsOf(updTarget), gather(batchColumn, updSource)};
            OperatorImp::fillColumnInPlace(nullptr, a);
        }
    }
    // New keys, appended in the order they first came (with ignoreNull,
    // each column's value from the last row of the key not null there).
    if (!newSource.empty()) {
        std::vector<ConstantSP> cols;
        std::vector<INDEX> src;
        for (INDEX c = 0; c < target.columns(); ++c) {
            const ConstantSP& batchColumn = rows[static_cast<size_t>(c)];
            if (again.empty()) {
                cols.push_back(gather(batchColumn, newSource));
                continue;
            }
            readNulls(batchColumn);
            src = newSource;
            for (const auto& [j, i] : again)
                if (!isNull[static_cast<size_t>(i)]) src[static_cast<size_t>(j)] = i;
            cols.push_back(gather(batchColumn, src));
        }
        INDEX added = 0;
        if (!target.BasicTable::append(cols, added, error)) throw RuntimeException(error);
    }
    return replaced + static_cast<INDEX>(newSource.size());
    } catch (...) {
        MemoryBudgetGrace grace;  // putting the table back may not fail
        indexBuilt = false;
        index.clear();
        for (size_t c = 0; c < savedColumns.size(); ++c) {
            std::vector<ConstantSP> a{target.getColumnToWrite(static_cast<INDEX>(c)), savedRows, savedColumns[c]};
            OperatorImp::fillColumnInPlace(nullptr, a);
        }
        dropTail(target, before);
        throw;
    }
}

KeyedTable::KeyedTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names,
                       std::vector<INDEX> keyColumns, INDEX timeColumn)
    : BasicTable(columns, names), keyColumns_(std::move(keyColumns)), timeColumn_(timeColumn) {}

bool KeyedTable::append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    insertedRows = 0;
    errMsg.clear();
    if (isReadOnly()) {
        errMsg = "Can't append to a read-only table.";
        return false;
    }
    try {
        insertedRows = upsertRows(*this, keyColumns_, timeColumn_, values, false, index_, indexBuilt_);
    } catch (const RuntimeException& e) {
        errMsg = e.what();
        return false;
    }
    return true;
}

INDEX KeyedTable::upsert(std::vector<ConstantSP>& values, bool ignoreNull) {
    if (isReadOnly()) throw RuntimeException("Can't append to a read-only table.");
    return upsertRows(*this, keyColumns_, timeColumn_, values, ignoreNull, index_, indexBuilt_);
}

void KeyedTable::clear() {
    LockGuard<TableLock> guard(getLock());
    BasicTable::clear();
    rowsChanged();
}

ConstantSP KeyedTable::getValue() const {
    std::vector<ConstantSP> copies;
    std::vector<std::string> names;
    copies.reserve(static_cast<size_t>(columns()));
    names.reserve(static_cast<size_t>(columns()));
    for (INDEX c = 0; c < columns(); ++c) {
        copies.push_back(getColumn(c)->getValue());
        names.push_back(getColumnName(c));
    }
    auto* copy = new KeyedTable(copies, names, keyColumns_, timeColumn_);
    ConstantSP result(copy);
    if (hasName()) copy->setName(getName());
    return result;
}

TableSP KeyedTable::copyOfKind(const TableSP& rows) const {
    // The rows are this table's (unique by key): the copy indexes them when first used.
    std::vector<ConstantSP> columns;
    std::vector<std::string> names;
    columns.reserve(static_cast<size_t>(rows->columns()));
    names.reserve(static_cast<size_t>(rows->columns()));
    for (INDEX c = 0; c < rows->columns(); ++c) {
        columns.push_back(rows->getColumn(c));
        names.push_back(rows->getColumnName(c));
    }
    return TableSP(new KeyedTable(columns, names, keyColumns_, timeColumn_));
}

bool KeyedTable::isKeyColumn(INDEX c) const {
    for (INDEX k : keyColumns_)
        if (k == c) return true;
    return false;
}

void KeyedTable::columnsReordered(const std::vector<INDEX>& order) {
    std::vector<INDEX> where(order.size());
    for (size_t i = 0; i < order.size(); ++i) where[order[i]] = static_cast<INDEX>(i);
    for (INDEX& k : keyColumns_) k = where[k];
    if (timeColumn_ >= 0) timeColumn_ = where[timeColumn_];
}

void KeyedTable::dropKeyedColumns(const std::vector<std::string>& names) {
    LockGuard<TableLock> guard(getLock());
    for (const std::string& name : names) {
        const INDEX c = getColumnIndex(name);
        if (c >= 0 && isKeyColumn(c)) throw RuntimeException("The key column " + name + " of a keyed table can't be dropped.");
        if (c >= 0 && c == timeColumn_) throw RuntimeException("The time column " + name + " of a keyed table can't be dropped.");
    }
    std::vector<std::string> keyNames;
    for (INDEX k : keyColumns_) keyNames.push_back(getColumnName(k));
    const std::string timeName = timeColumn_ >= 0 ? getColumnName(timeColumn_) : std::string();
    BasicTable::dropColumns(names);
    // The columns left keep their order; the key and time columns their names.
    for (size_t k = 0; k < keyNames.size(); ++k) keyColumns_[k] = getColumnIndex(keyNames[k]);
    if (timeColumn_ >= 0) timeColumn_ = getColumnIndex(timeName);
}

void KeyedTable::checkColumnReplacement(INDEX c, const ConstantSP& column, const char* function) const {
    if (c == timeColumn_) checkTimeType(*column, function);
    if (!isKeyColumn(c)) return;
    checkKeyType(*column, getColumnName(c), function);
    std::vector<ConstantSP> cols;
    for (INDEX k : keyColumns_) cols.push_back(k == c ? column : getColumn(k));
    const INDEX repeated = firstRepeatedKey(cols, column->size());
    if (repeated >= 0) {
        throw RuntimeException(std::string(function) + ": the new key column " + getColumnName(c) + " repeats the key of row " +
                               std::to_string(repeated) + "; a keyed table holds one row per key.");
    }
}

std::vector<INDEX> KeyedTable::findRows(const std::vector<ConstantSP>& keys, INDEX n) {
    LockGuard<TableLock> guard(getLock());
    tableWriteUnchanged(guard.target());  // a lookup (the index is the table's own cache)
    ensureIndex();
    RowKeys::Batch batch;
    index_.read(keys, 0, n, false, batch);
    const std::vector<ConstantSP> cols = keyColumnsOf(*this, keyColumns_);
    RowKeys::Rows compared(index_, cols);
    std::vector<INDEX> out(static_cast<size_t>(n), -1);
    for (INDEX i = 0; i < n; ++i) out[static_cast<size_t>(i)] = index_.find(batch, i);
    return out;
}

void KeyedTable::ensureIndex() {
    if (indexBuilt_) return;
    buildIndex(*this, keyColumns_, index_);
    indexBuilt_ = true;
}

void keyedRowsChanged(Table& t) {
    if (auto* keyed = dynamic_cast<KeyedTable*>(&t)) keyed->rowsChanged();
}

namespace {

// keyedTable(keyColumns, table) or keyedTable(keyColumns, capacity:size,
// colNames, colTypes) or keyedTable(keyColumns, columns...): a table whose
// rows are unique by the key columns (later rows replace earlier ones).
ConstantSP makeKeyedTable(std::vector<ConstantSP>& args, size_t skip, const ConstantSP& keys, const ConstantSP& time,
                          const char* function) {
    std::vector<ConstantSP> rest(args.begin() + static_cast<long>(skip), args.end());
    if (rest.empty()) throw RuntimeException(std::string(function) + ": give a table or the columns.");
    TableSP source;
    if (rest.size() == 1 && rest[0]->isTable()) {
        source = rest[0].staticCast<Table>();
    } else {
        ConstantSP made = OperatorImp::streamTable(nullptr, rest);
        source = static_cast<StreamTable*>(made.get())->getValue().staticCast<Table>();
    }
    TableSP empty = source->getInstance(0);
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (INDEX c = 0; c < empty->columns(); ++c) {
        cols.push_back(empty->getColumn(c));
        names.push_back(empty->getColumnName(c));
    }
    std::vector<INDEX> keyPositions;
    for (const std::string& name : columnNameList(keys, function, "keyColumns")) {
        INDEX c = columnPosition(*empty, name, function);
        checkKeyType(*empty->getColumn(c), name, function);
        keyPositions.push_back(c);
    }
    INDEX timePos = -1;
    if (time) {
        if (!time->isScalar() || time->getCategory() != LITERAL) throw RuntimeException(std::string(function) + ": timeColumn must be a column name.");
        timePos = columnPosition(*empty, time->getString(), function);
        checkTimeType(*empty->getColumn(timePos), function);
    }
    auto* table = new KeyedTable(cols, names, keyPositions, timePos);
    TableSP result(table);
    if (source->rows() > 0) {
        std::vector<ConstantSP> whole{source};
        table->upsert(whole, false);
    }
    return result;
}

ConstantSP keyedTableBody(Heap*, std::vector<ConstantSP>& args) { return makeKeyedTable(args, 1, args[0], nullptr, "keyedTable"); }
ConstantSP indexedTableBody(Heap*, std::vector<ConstantSP>& args) { return makeKeyedTable(args, 1, args[0], nullptr, "indexedTable"); }
ConstantSP latestKeyedTableBody(Heap*, std::vector<ConstantSP>& args) {
    return makeKeyedTable(args, 2, args[0], args[1], "latestKeyedTable");
}
ConstantSP latestIndexedTableBody(Heap*, std::vector<ConstantSP>& args) {
    return makeKeyedTable(args, 2, args[0], args[1], "latestIndexedTable");
}

// Whether `names` name exactly the columns at `positions` (in any order).
bool namesTheColumns(const Table& t, const std::vector<std::string>& names, const std::vector<INDEX>& positions) {
    if (names.size() != positions.size()) return false;
    for (const std::string& name : names) {
        const INDEX c = t.getColumnIndex(name);
        if (std::find(positions.begin(), positions.end(), c) == positions.end()) return false;
    }
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (names[i] == names[j]) return false;
    return true;
}

std::string joinedNames(const Table& t, const std::vector<INDEX>& positions) {
    std::string out;
    for (INDEX c : positions) out += (out.empty() ? "" : ", ") + t.getColumnName(c);
    return out;
}

// upsert!(table, newData[, ignoreNull, keyColNames, sortColumns]): inserts
// newData's rows (a table, same columns by position) or replaces the rows
// of the same keys, then sorts the rows by sortColumns when given. A keyed
// table uses its keys (keyColNames, when given, must name them); other
// tables the columns in keyColNames. A stream table takes the rows as an
// append (its own key rule applies): it takes no ignoreNull, no other keys
// and no sort.
INDEX upsertInto(const ConstantSP& target, std::vector<ConstantSP>& args, const char* function) {
    if (!target->isTable()) throw RuntimeException(std::string(function) + ": the first argument must be a table.");
    const ConstantSP& data = args[1];
    if (!data->isTable()) throw RuntimeException(std::string(function) + ": newData must be a table.");
    auto given = [&](size_t i) { return args.size() > i && !args[i]->isNothing() && !(args[i]->isScalar() && args[i]->isNull()); };
    const bool ignoreNull = given(2) && args[2]->getBool();
    const bool keyNames = given(3);
    const bool sorted = given(4);
    std::vector<ConstantSP> values{data};
    auto* t = static_cast<Table*>(target.get());
    try {
        std::vector<std::string> sortNames;
        if (sorted) {
            sortNames = columnNameList(args[4], function, "sortColumns");
            for (const std::string& name : sortNames) columnPosition(*t, name, function);
        }
        std::vector<std::string> keyList;
        if (keyNames) {
            keyList = columnNameList(args[3], function, "keyColNames");
            for (const std::string& name : keyList) columnPosition(*t, name, function);
        }
        if (t->getTableType() == STREAMTBL) {
            if (ignoreNull) throw RuntimeException("a stream table keeps the rows it takes as they come; ignoreNull does not apply.");
            if (sorted) throw RuntimeException("a stream table's rows can't be sorted; it only grows.");
            if (keyNames) {
                std::vector<INDEX> keys;
                for (INDEX c = 0; c < t->columns(); ++c)
                    if (t->isKeyColumn(c)) keys.push_back(c);
                if (!namesTheColumns(*t, keyList, keys)) {
                    throw RuntimeException(keys.empty() ? std::string("a stream table without keys takes every row; keyColNames does not apply.")
                                                        : "keyColNames must name the table's key columns (" + joinedNames(*t, keys) + ").");
                }
            }
            INDEX added = 0;
            std::string error;
            if (!t->append(values, added, error)) throw RuntimeException(error);
            return added;
        }
        INDEX count = 0;
        auto* keyed = dynamic_cast<KeyedTable*>(t);
        BasicTable& basic = keyed ? *keyed : rowChangeableTable(target, function);
        // The upsert and the sort as one change of the table.
        LockGuard<TableLock> guard(basic.getLock());
        if (keyed) {
            if (keyed->isReadOnly()) throw RuntimeException("the table is read-only.");
            if (keyNames && !namesTheColumns(*keyed, keyList, keyed->keyColumns()))
                throw RuntimeException("keyColNames must name the table's key columns (" + joinedNames(*keyed, keyed->keyColumns()) + ").");
            count = keyed->upsert(values, ignoreNull);
        } else {
            if (!keyNames) throw RuntimeException("keyColNames must name the key columns of a table without keys.");
            std::vector<INDEX> keys;
            for (const std::string& name : keyList) keys.push_back(columnPosition(basic, name, function));
            RowKeys index;
            bool built = false;
            count = upsertRows(basic, keys, -1, values, ignoreNull, index, built);
        }
        if (sorted) callBuiltin(nullptr, "sortBy!", {target, args[4]});
        return count;
    } catch (const RuntimeException& e) {
        std::string message = e.what();
        if (message.rfind(function, 0) == 0) throw;
        throw RuntimeException(std::string(function) + ": " + message);
    }
}

// upsertInto as one write, applied whole or not at all.
INDEX wholeUpsert(const ConstantSP& target, std::vector<ConstantSP>& args, const char* function) {
    WholeWrite write(target->isTable() && static_cast<const Table&>(*target).getTableType() == DFSTBL);
    const INDEX rows = upsertInto(target, args, function);
    write.applied();
    return rows;
}

ConstantSP upsertBody(Heap*, std::vector<ConstantSP>& args) {
    wholeUpsert(args[0], args, "upsert!");
    return args[0];
}

ConstantSP tableUpsertBody(Heap*, std::vector<ConstantSP>& args) { return new Int(wholeUpsert(args[0], args, "tableUpsert")); }

// sliceByKey(table, rowKeys[, preserveOrder]): the rows of a keyed table
// whose keys are given (a scalar or vector for one key column, a tuple of
// them for several), in the order of the keys; absent keys give no row.
ConstantSP sliceByKeyBody(Heap*, std::vector<ConstantSP>& args) {
    auto* keyed = dynamic_cast<KeyedTable*>(args[0].get());
    if (!keyed) throw RuntimeException("sliceByKey: the first argument must be a keyed or indexed table.");
    const ConstantSP& rowKeys = args[1];
    const size_t nkeys = keyed->keyColumns().size();
    std::vector<ConstantSP> parts;
    if (nkeys == 1) {
        parts.push_back(rowKeys);
    } else {
        if (!rowKeys->isVector() || rowKeys->getType() != DT_ANY || rowKeys->size() != static_cast<INDEX>(nkeys)) {
            throw RuntimeException("sliceByKey: give a tuple of " + std::to_string(nkeys) + " key values or vectors.");
        }
        for (size_t k = 0; k < nkeys; ++k) parts.push_back(rowKeys->get(static_cast<INDEX>(k)));
    }
    INDEX n = -1;
    for (size_t k = 0; k < nkeys; ++k) {
        ConstantSP& p = parts[k];
        if (p->isScalar()) {
            // A VOID key (NULL) is a null of the key column's type, as `in`
            // takes it: it compares with every key type.
            const INDEX c = keyed->keyColumns()[k];
            const bool isVoid = p->getType() == DT_VOID;
            VectorSP v = isVoid ? Util::createVector(keyed->getColumnType(c), 0, 1, true, keyed->getColumnExtraParam(c))
                                : Util::createVector(p->getType(), 0, 1, true, p->getExtraParamForType());
            if (!v) throw RuntimeException("sliceByKey: a key cannot be read.");
            if (isVoid) {
                v->resize(1);
                v->setNull(0);
            } else if (!v->append(p)) {
                throw RuntimeException("sliceByKey: a key cannot be read.");
            }
            p = v;
        }
        if (!p->isVector()) throw RuntimeException("sliceByKey: the keys must be scalars or vectors.");
        if (n >= 0 && p->size() != n) throw RuntimeException("sliceByKey: the key vectors must have the same length.");
        n = p->size();
    }
    std::vector<char> absent(static_cast<size_t>(n), 0);
    for (size_t k = 0; k < nkeys; ++k) {
        const INDEX c = keyed->keyColumns()[k];
        const DATA_TYPE type = keyed->getColumnType(c);
        const int scale = keyed->getColumnExtraParam(c);
        // Keys of a type that `in` refuses beside the key column's are
        // refused here too (one rule for both): `in` itself says so.
        try {
            std::vector<ConstantSP> inArgs{parts[k], ConstantSP(Util::createVector(type, 0, 0, true, scale))};
            OperatorImp::in(nullptr, inArgs);
        } catch (const RuntimeException&) {
            throw RuntimeException("sliceByKey: keys of type " + Util::getDataTypeString(parts[k]->getType()) +
                                   " do not compare with the key column " + keyed->getColumnName(c) + " of type " +
                                   Util::getDataTypeString(type) + ", as `in` refuses them.");
        }
        parts[k] = keysInColumnType(parts[k], type, scale, absent);
    }
    std::vector<INDEX> found = keyed->findRows(parts, n);
    std::vector<INDEX> rows;
    for (INDEX i = 0; i < n; ++i)
        if (found[static_cast<size_t>(i)] >= 0 && !absent[static_cast<size_t>(i)]) rows.push_back(found[static_cast<size_t>(i)]);
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (INDEX c = 0; c < keyed->columns(); ++c) {
        // Checked: the table may have changed since its rows were found.
        cols.push_back(detail::gatherRows(keyed->getColumn(c).staticCast<Vector>(), rows.data(), static_cast<INDEX>(rows.size())));
        names.push_back(keyed->getColumnName(c));
    }
    return Util::createTable(names, cols);
}

const bool registeredKeyed = [] {
    const BuiltinEntry entries[] = {
        {"keyedTable", &keyedTableBody, 2, 1024},            // as pandas `set_index(keys)` with unique keys, last row wins
        {"indexedTable", &indexedTableBody, 2, 1024},        // the same, as pandas `set_index(keys)`
        {"latestKeyedTable", &latestKeyedTableBody, 3, 1024},   // keyed, a key's row replaced only by a later time
        {"latestIndexedTable", &latestIndexedTableBody, 3, 1024},
        {"upsert!", &upsertBody, 2, 5},                      // as SQL `INSERT ... ON CONFLICT (keys) DO UPDATE`
        {"tableUpsert", &tableUpsertBody, 2, 5},             // upsert!, giving the number of rows inserted or replaced
        {"sliceByKey", &sliceByKeyBody, 2, 3},               // as pandas `df.loc[keys]` on a unique index
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
