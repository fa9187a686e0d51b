/*
 * Turns rows of a quotation table into one dictionary of row dictionaries, reusing the value
 * objects from call to call. A build first binds the source table's columns, then finds or makes
 * the record of each row's symbol and writes the row into it. The outer dictionary is filled again
 * only when the list of symbols or their order changes. Records outlive a change of table as long
 * as column names, types and scales stay the same; otherwise they are dropped and a new message is
 * started.
 */
#include "Crypto/CryptoSnapshotMessage.h"

#include "krv/array_vector.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

DictionarySP newMessage() { return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0); }

// Array vectors of fixed-width values refill through Vector::append; texts
// and other kinds are read afresh.
bool refillableArray(DATA_TYPE type) {
    // An array type is its element type plus ARRAY_TYPE_BASE, so the subtraction gives the
    // category of the elements.
    switch (typeCategory(type - ARRAY_TYPE_BASE)) {
        case LOGICAL:
        case INTEGRAL:
        case FLOATING:
        case TEMPORAL:
        case DENARY: return true;
        default: return false;
    }
}

}  // namespace

CryptoSnapshotMessage::CryptoSnapshotMessage() : message_(newMessage()) {}

void CryptoSnapshotMessage::bindColumns(const TableSP& source) {
    // Binding goes by table object, not by content: the same table keeps the columns and block
    // pointers taken earlier until release() drops them.
    if (source.get() == bound_.get()) return;
    const Table& table = *source;
    const INDEX n = table.columns();
    bound_ = source;
    values_.clear();
    arrays_.clear();
    for (INDEX c = 0; c < n; ++c) {
        values_.push_back(table.getColumn(c));
        const auto* array = dynamic_cast<const FastArrayVector*>(values_.back().get());
        arrays_.emplace_back(array ? array->getValueVector() : VectorSP(), array ? array->getIndexVector() : VectorSP());
    }
    // Equal names, types and scales in the same order mean the value objects of existing records
    // still fit, so they are kept.
    bool same = static_cast<INDEX>(columns_.size()) == n;
    for (INDEX c = 0; same && c < n; ++c) {
        const Column& col = columns_[static_cast<size_t>(c)];
        same = col.type == table.getColumnType(c) && col.scale == table.getColumnExtraParam(c) &&
               col.name == table.getColumnName(c);
    }
    if (!same) rebuildColumns(table);
    // The storage of the columns in one block; the table stays as it is while
    // its rows are read, as for the quotation schema's blocks.
    storage_.assign(columns_.size(), Storage{nullptr, nullptr});
    // A block pointer is taken only when the stored type matches exactly, since the raw storage is
    // then read as int128 or int without conversion. A null pointer sends fill through the
    // vector's own getters.
    for (size_t c = 0; c < columns_.size(); ++c) {
        auto block = [](const ConstantSP& v, DATA_TYPE type) {
            return v->getType() == type ? static_cast<const Vector&>(*v).getDataArray() : nullptr;
        };
        if (columns_[c].kind == CELL_DECIMAL) {
            storage_[c].values = static_cast<const int128*>(block(values_[c], DT_DECIMAL128));
        } else if (columns_[c].kind == CELL_ARRAY && !arrays_[c].first.isNull()) {
            storage_[c].values = static_cast<const int128*>(block(arrays_[c].first, DT_DECIMAL128));
            storage_[c].ends = static_cast<const int*>(block(arrays_[c].second, DT_INT));
        }
    }
}

void CryptoSnapshotMessage::rebuildColumns(const Table& table) {
    const INDEX n = table.columns();
    columns_.clear();
    for (INDEX c = 0; c < n; ++c) {
        const DATA_TYPE type = table.getColumnType(c);
        CellKind kind = CELL_OTHER;
        if (isArrayType(type)) {
            if (refillableArray(type)) kind = CELL_ARRAY;
        } else if (type == DT_STRING || type == DT_SYMBOL) {
            kind = CELL_TEXT;
        } else {
            switch (typeCategory(type)) {
                case LOGICAL: kind = CELL_BOOL; break;
                case INTEGRAL:
                case TEMPORAL: kind = CELL_INTEGER; break;
                case FLOATING: kind = CELL_FLOATING; break;
                case DENARY: kind = CELL_DECIMAL; break;
                default: break;
            }
        }
        columns_.push_back(Column{table.getColumnName(c), type, table.getColumnExtraParam(c), kind});
    }
    // Records of other columns are never refilled: a strategy holding one keeps what it saw.
    records_.clear();
    // keys_ points into records_, so it must be emptied along with it. The new message leaves the
    // old dictionary untouched for a strategy that still holds it.
    keys_.clear();
    message_ = newMessage();
}

void CryptoSnapshotMessage::fill(Record& record, INDEX r) {
    const size_t n = columns_.size();
    // Later rows overwrite the objects made here, so this branch also fixes the type of each value
    // for the in-place setters below.
    if (record.values.empty()) {
        // The first row of this symbol: the values as a row of the table reads them.
        record.row = new Dictionary(DT_STRING, DT_ANY, true);
        for (size_t c = 0; c < n; ++c) {
            ConstantSP value = values_[c]->get(r);
            record.row->set(ConstantSP(new String(columns_[c].name)), value);
            record.values.push_back(value);
        }
        return;
    }
    for (size_t c = 0; c < n; ++c) {
        const Column& col = columns_[c];
        const ConstantSP& column = values_[c];
        Constant& value = *record.values[c];
        // In this switch, continue means the value was refilled in place, while break falls
        // through to the fresh read after it.
        switch (col.kind) {
            case CELL_BOOL: value.setBool(column->getBool(r)); continue;
            case CELL_INTEGER: value.setLong(column->getLong(r)); continue;
            case CELL_FLOATING: value.setDouble(column->getDouble(r)); continue;
            case CELL_TEXT: value.setString(column->getString(r)); continue;
            case CELL_DECIMAL: {
                // Both paths give the raw integer at the column's own scale, which is what the
                // value object was made with, so no rescaling is needed.
                int128 raw = 0;
                if (storage_[c].values != nullptr)
                    raw = storage_[c].values[r];
                else
                    static_cast<const Vector&>(*column).getDecimal128(r, 1, col.scale, &raw);
                value.setDecimalRaw(raw);
                continue;
            }
            case CELL_ARRAY: {
                const VectorSP& from = arrays_[c].first;
                const VectorSP& ends = arrays_[c].second;
                if (from.isNull()) break;
                const Storage& block = storage_[c];
                // Row ends are cumulative: with ends {3, 5, 9}, row 1 begins at 3 and holds 5 - 3
                // = 2 values. Row 0 has no end before it and begins at 0.
                const INDEX begin = r == 0 ? 0 : block.ends != nullptr ? block.ends[r - 1] : ends->getInt(r - 1);
                const INDEX count = (block.ends != nullptr ? block.ends[r] : ends->getInt(r)) - begin;
                Vector& levels = static_cast<Vector&>(value);
                // Decimals of a row as long as the last are written over it (a
                // null among them marks the vector); anything else is appended afresh.
                if (typeCategory(from->getType()) == DENARY && count == levels.size()) {
                    // The values are read and written at this one scale, so the raw integers can
                    // be copied as they are.
                    const int scale = from->getExtraParamForType();
                    const int128* raw = block.values;
                    if (raw != nullptr) {
                        raw += begin;
                    } else {
                        // levels_ is a buffer kept between calls, so it seldom needs to grow. The
                        // pointer returned is used rather than the buffer itself, as the getter
                        // may point elsewhere.
                        levels_.resize(static_cast<size_t>(count));
                        raw = from->getDecimal128Const(begin, count, scale, levels_.data());
                    }
                    if (levels.setDecimal128(0, count, scale, raw)) continue;
                }
                // This is reached when the length differs, the elements are not decimals or the
                // overwrite was refused. Clearing first keeps levels of the last row from staying
                // in front of the new ones.
                levels.clear();
                if (levels.append(from, begin, count)) continue;
                break;
            }
            case CELL_OTHER: break;
        }
        // A value that cannot be refilled is read afresh.
        record.values[c] = column->get(r);
        // The record and the row dictionary must take the same new object, or later refills would
        // change a value the strategy cannot see.
        record.row->set(ConstantSP(new String(col.name)), record.values[c]);
    }
}

ConstantSP CryptoSnapshotMessage::build(const TableSP& messages, const VectorSP& rows) {
    TableSP source = messages;
    const bool window = messages->getTableType() == SUBTBL;
    if (window) {
        // Row numbers refer to the underlying table, so that table is bound instead of the window,
        // and a steady run of windows over it binds only once.
        source = static_cast<const SubTable&>(*messages).getTable();
        // Only the window this backtester selected is read through its row numbers.
        if (rows.isNull() || rows->size() != messages->rows())
            return parseTableMsgToDict(messages, messageKeyColumn(*messages));
    }
    const INDEX n = messages->rows();
    // With no rows there is nothing to refill, so the records and the last message stay as they
    // are.
    if (n == 0) return parseTableMsgToDict(messages, messageKeyColumn(*messages));
    bindColumns(source);
    const ConstantSP& symbols = values_[static_cast<size_t>(messageKeyColumn(*source))];
    scratch_.clear();
    ++calls_;
    for (INDEX i = 0; i < n; ++i) {
        const INDEX r = window ? rows->getInt(i) : i;
        symbol_ = symbols->getString(r);
        // Pointers to the elements of an unordered_map survive rehashing, so scratch_ and keys_
        // may hold them while new symbols are added.
        auto found = records_.find(symbol_);
        if (found == records_.end()) {
            found = records_.emplace(symbol_, Record()).first;
            found->second.key = new String(symbol_);
        }
        Record& record = found->second;
        fill(record, r);
        // Stamping the record with the call number lists a symbol once without resetting flags
        // between calls. For rows A, B, A the keys are A, B, and A holds the third row.
        if (record.listed != calls_) {
            record.listed = calls_;
            scratch_.push_back(&record);
        }
    }
    // The row dictionaries were already refilled in place, so with the same records in the same
    // order the message is up to date. Otherwise it is cleared first, which drops absent symbols
    // and restores the row order of the keys.
    if (scratch_ != keys_) {
        message_->clear();
        for (Record* record : scratch_) message_->set(record->key, record->row);
        // The swap keeps this key order for the next comparison and reuses the old list's memory
        // as scratch.
        keys_.swap(scratch_);
    }
    return message_;
}

}  // namespace BacktestPlugin
}  // namespace krv
