// BasicTable appends: every path that adds rows, with the column
// conversions that lose nothing.

#include <exception>
#include <memory>
#include <vector>

#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/mutex.h"
#include "krv/table.h"
#include "krv/table_lock_writes.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/table_internal.h"

namespace krv {

using namespace tableimpl;

namespace {

// The scalar or vector `value` as a vector of its own type.
VectorSP toVector(const ConstantSP& value) {
    if (!value->isScalar()) return VectorSP(asVector(value));
    VectorSP vec = Util::createVector(value->getType(), 0, 1, true, value->getExtraParamForType());
    if (!vec || !vec->append(value)) throw RuntimeException("Can't make a vector of a " + Util::getDataTypeString(value->getType()) + " value.");
    return vec;
}

// Integers (NULL_LONG = null) into a new vector of integral type `t`; false when one does not fit.
bool integralsTo(DATA_TYPE t, const std::vector<long long>& v, VectorSP& out) {
    const INDEX n = static_cast<INDEX>(v.size());
    out = Util::createVector(t, 0, n);
    return visitRawType(t, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, long long>::value) {
            return out->appendLong(v.data(), n);
        } else if constexpr (std::is_same<T, char>::value || std::is_same<T, short>::value ||
                             std::is_same<T, int>::value) {
            std::vector<T> units(n);
            for (INDEX i = 0; i < n; ++i) {
                if (v[i] == NULL_LONG) units[i] = nullOf<T>();
                else if (fitsUnit<T>(v[i])) units[i] = static_cast<T>(v[i]);
                else return false;
            }
            if constexpr (std::is_same<T, char>::value) return out->appendChar(units.data(), n);
            else if constexpr (std::is_same<T, short>::value) return out->appendShort(units.data(), n);
            else return out->appendInt(units.data(), n);
        } else {
            return false;
        }
    });
}

// Unscaled decimals (NULL_INT128_DECIMAL = null) into a new decimal vector; false when one does not fit.
bool decimalsTo(DATA_TYPE t, int scale, const std::vector<int128>& v, VectorSP& out) {
    const INDEX n = static_cast<INDEX>(v.size());
    out = Util::createVector(t, 0, n, true, scale);
    if (t == DT_DECIMAL128) return out->appendBinary(reinterpret_cast<const unsigned char*>(v.data()), n, 16);
    const int128 hi = t == DT_DECIMAL32 ? INT_MAX : LLONG_MAX;
    for (int128 x : v)
        if (x != NULL_INT128_DECIMAL && (x < -hi || x > hi)) return false;
    if (t == DT_DECIMAL32) {
        std::vector<int> buf(n);
        for (INDEX i = 0; i < n; ++i) buf[i] = v[i] == NULL_INT128_DECIMAL ? NULL_INT : static_cast<int>(v[i]);
        return out->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 4);
    }
    std::vector<long long> buf(n);
    for (INDEX i = 0; i < n; ++i) buf[i] = v[i] == NULL_INT128_DECIMAL ? NULL_LONG : static_cast<long long>(v[i]);
    return out->appendBinary(reinterpret_cast<const unsigned char*>(buf.data()), n, 8);
}

// The value to append to `column` for `value` (`rows` rows), converted where
// that loses nothing; false with `err` naming the column and both types.
bool prepareColumn(const Vector& column, const std::string& name, const ConstantSP& value, INDEX rows,
                   ConstantSP& out, std::string& err) {
    const DATA_TYPE ct = column.getType();
    const int cs = column.getExtraParamForType();
    const DATA_TYPE st = value->getType();
    const int ss = value->getExtraParamForType();
    auto refuse = [&](const char* why) {
        err = "Can't convert " + typeText(st, ss) + " to " + typeText(ct, cs) + " for column " + name + why;
        return false;
    };
    if (!(value->isScalar() || value->isVector() || value->isPair())) {
        err = "Can't append a " + Util::getDataFormString(value->getForm()) + " to column " + name + " of type " +
              typeText(ct, cs) + ".";
        return false;
    }
    if (ct == DT_ANY) {
        out = value;
        return true;
    }
    if (isArrayType(ct)) {
        if (value->isScalar() || !(st == ct || st == DT_ANY)) return refuse(".");
        out = value;
        return true;
    }
    if (st == DT_VOID) {  // nulls
        VectorSP nulls = Util::createVector(ct, 0, rows, true, cs);
        if (!nulls || !nulls->resize(rows)) return refuse(".");
        out = nulls;
        return true;
    }
    if (isArrayType(st) || st == DT_ANY) return refuse(".");
    if (st == ct && ss == cs) {
        out = value;
        return true;
    }
    const bool srcIntegral = isIntegral(st) || st == DT_BOOL;
    VectorSP src = toVector(value);
    const INDEX n = src->size();
    VectorSP conv;
    if (srcIntegral && isIntegral(ct)) {
        std::vector<long long> v(n);
        if (!src->getLong(0, n, v.data())) return refuse(".");
        if (!integralsTo(ct, v, conv)) return refuse(": a value is out of range.");
    } else if ((isIntegral(st) || isFloating(st)) && isFloating(ct)) {
        std::vector<double> v(n);
        if (!src->getDouble(0, n, v.data())) return refuse(".");
        conv = Util::createVector(ct, 0, n);
        if (ct == DT_DOUBLE) {
            conv->appendDouble(v.data(), n);
        } else {
            std::vector<float> f(n);
            for (INDEX i = 0; i < n; ++i) {
                if (v[i] == NULL_DOUBLE) { f[i] = NULL_FLOAT; continue; }
                if (v[i] > FLT_MAX || v[i] < -FLT_MAX) return refuse(": a value is out of range.");
                f[i] = static_cast<float>(v[i]);
            }
            conv->appendFloat(f.data(), n);
        }
    } else if (isText(st) && isText(ct)) {
        if (ct == DT_SYMBOL) {
            conv = src;  // a SYMBOL column takes STRING values as they are
        } else {
            std::vector<std::string> v(n);
            if (!src->getString(0, n, v.data())) return refuse(".");
            conv = Util::createVector(DT_STRING, 0, n);
            conv->appendString(v.data(), n);
        }
    } else if (isDecimal(st) && isDecimal(ct)) {
        std::vector<int128> v(n);
        bool ok;
        try {
            ok = src->getDecimal128(0, n, cs, v.data());
        } catch (const std::exception&) {
            return refuse(": a value is out of range.");
        }
        if (!ok) return refuse(".");
        if (!decimalsTo(ct, cs, v, conv)) return refuse(": a value is out of range.");
    } else {
        return refuse(".");
    }
    out = conv;
    return true;
}

}  // namespace

bool BasicTable::append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    TableWriteRefusable write(lock_.get());
    insertedRows = 0;
    errMsg.clear();
    if (isReadOnly()) {
        errMsg = "Can't append to a read-only table.";
        return false;
    }
    const INDEX ncols = columns();
    std::vector<ConstantSP> tableColumns;  // filled only when a table is appended
    const std::vector<ConstantSP>* given = &values;
    if (values.size() == 1 && values[0] && values[0]->isTable()) {
        const Table& other = static_cast<const Table&>(*values[0]);
        if (other.columns() != ncols) {
            errMsg = "The table has " + std::to_string(ncols) + " columns but the appended table has " +
                     std::to_string(other.columns()) + ".";
            return false;
        }
        tableColumns.resize(ncols);
        for (INDEX c = 0; c < ncols; ++c) tableColumns[c] = other.getColumn(c);
        given = &tableColumns;
    } else {
        if (static_cast<INDEX>(values.size()) != ncols) {
            errMsg = "The table has " + std::to_string(ncols) + " columns but " + std::to_string(values.size()) +
                     " values were given.";
            return false;
        }
    }
    const std::vector<ConstantSP>& sources = *given;

    // The row count comes from the first column that is not ANY or an array
    // type; in those, a lone non-scalar value of another length is one cell.
    INDEX rowsToAdd = -1;
    INDEX rowsFrom = 0;
    for (INDEX c = 0; c < ncols; ++c) {
        const DATA_TYPE ct = columns_[c]->getType();
        const ConstantSP& v = sources[c];
        if (!v) {
            errMsg = "No value was given for column " + names_[c] + ".";
            return false;
        }
        if (!(v->isScalar() || v->isVector() || v->isPair()) && ct != DT_ANY) {
            errMsg = "Can't append a " + Util::getDataFormString(v->getForm()) + " to column " + names_[c] +
                     " of type " + typeText(ct, columns_[c]->getExtraParamForType()) + ".";
            return false;
        }
    }
    // A scalar is one row, and so is a dictionary, table or other whole value
    // held by an ANY column.
    auto rowsOf = [](const ConstantSP& v) {
        return v->isVector() || v->isPair() ? v->size() : 1;
    };
    for (INDEX c = 0; c < ncols; ++c) {
        const DATA_TYPE ct = columns_[c]->getType();
        if (ct != DT_ANY && !isArrayType(ct)) {
            rowsToAdd = rowsOf(sources[c]);
            rowsFrom = c;
            break;
        }
    }
    if (rowsToAdd < 0 && ncols > 0) rowsToAdd = rowsOf(sources[0]);
    if (ncols == 0) rowsToAdd = 0;

    // Row-at-a-time appends (order and fill rows) are the common case: keep
    // the prepared columns on the stack unless the table is wide.
    constexpr INDEX STACK_COLUMNS = 48;
    ConstantSP stackPrepared[STACK_COLUMNS];
    std::vector<ConstantSP> heapPrepared;
    if (ncols > STACK_COLUMNS) heapPrepared.resize(ncols);
    ConstantSP* prepared = ncols > STACK_COLUMNS ? heapPrepared.data() : stackPrepared;
    for (INDEX c = 0; c < ncols; ++c) {
        ConstantSP value = sources[c];
        const INDEX r = rowsOf(value);
        const DATA_TYPE ct = columns_[c]->getType();
        const bool wholeValue = !(value->isScalar() || value->isVector() || value->isPair());
        if (r != rowsToAdd) {
            errMsg = "The values have different lengths: " + std::to_string(rowsToAdd) + " rows for column " +
                     names_[rowsFrom] + ", " + std::to_string(r) + " for column " + names_[c] + ".";
            if (rowsToAdd != 1 || !(ct == DT_ANY || isArrayType(ct))) return false;
            errMsg.clear();
        }
        if (wholeValue || (r != rowsToAdd)) {
            VectorSP cell = Util::createVector(DT_ANY, 1, 1);
            cell->set(0, value);
            value = cell;
        }
        if (!prepareColumn(*columns_[c], names_[c], value, rowsToAdd, prepared[c], errMsg)) return false;
    }

    // A shared table's columns are memory the node holds for it: the
    // append is charged the rows it adds, not the moment its columns move
    // into larger blocks or are copied from under a reader.
    std::unique_ptr<HeldGrowth> growth;
    if (isShared()) {
        long long bytes = 0;
        for (INDEX c = 0; c < ncols; ++c) bytes += columnBytesEstimate(*prepared[c]);
        growth.reset(new HeldGrowth(bytes));
    }
    LockGuard<TableLock> guard(lock_.get());
    const INDEX rowsBefore = columns_.empty() ? 0 : columns_[0]->size();
    // Rows that went in are taken back when a column runs out of memory (the
    // request's budget, the node's limit) half way: an append applies whole.
    struct TakeBack {
        std::vector<VectorSP>& columns;
        const INDEX rows;
        bool done = false;
        ~TakeBack() {
            if (done) return;
            MemoryBudgetGrace grace;
            for (VectorSP& column : columns)
                if (column->size() > rows) column->resize(rows);
        }
    } takeBack{columns_, rowsBefore};
    for (INDEX c = 0; c < ncols; ++c) {
        ConstantSP value = prepared[c];
        if (value.get() == columns_[c].get()) value = value->getValue();  // appending a column to itself
        Vector& column = ownColumn(static_cast<size_t>(c));
        // An ANY column keeps whatever one append gives it as one element, so
        // the rows of a vector go in as a range.
        const bool ok = column.getType() == DT_ANY && !value->isScalar() ? column.append(value, 0, value->size())
                                                                         : column.append(value);
        if (!ok) {
            // A refused append adds nothing; the columns already done are
            // taken back (TakeBack).
            errMsg = "Can't append " + typeText(value->getType(), value->getExtraParamForType()) + " values to column " +
                     names_[c] + " of type " + typeText(columns_[c]->getType(), columns_[c]->getExtraParamForType()) + ".";
            return false;
        }
    }
    takeBack.done = true;
    insertedRows = rowsToAdd;
    if (rowsToAdd > 0) write.applied();
    if (isShared()) noteHeld();
    return true;
}

void BasicTable::clear() {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    if (isReadOnly()) throw RuntimeException("Can't clear a read-only table.");
    LockGuard<TableLock> guard(lock_.get());
    for (size_t c = 0; c < columns_.size(); ++c) ownColumn(c).clear();
    if (isShared()) noteHeld();
}

}  // namespace krv
