// The Table interface's shared behaviour and BasicTable: appends with column
// conversions, stable in-place sorting, copies and the text form.

#include "krv/table.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/iterator.h"
#include "krv/mutex.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/nesting.h"

namespace krv {

namespace {

constexpr INDEX MAX_PRINTED_ROWS = 1000;

bool isIntegral(DATA_TYPE t) { return t == DT_CHAR || t == DT_SHORT || t == DT_INT || t == DT_LONG; }
bool isFloating(DATA_TYPE t) { return t == DT_FLOAT || t == DT_DOUBLE; }
bool isDecimal(DATA_TYPE t) { return t >= DT_DECIMAL32 && t <= DT_DECIMAL128; }
bool isText(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL; }
bool isTemporal(DATA_TYPE t) { return typeCategory(t) == TEMPORAL; }
bool isBinary(DATA_TYPE t) { return t == DT_UUID || t == DT_IPADDR || t == DT_INT128; }

// Bytes per element of fixed-width storage; 0 for the other types (SYMBOL too).
int fixedWidth(DATA_TYPE t) { return t == DT_SYMBOL ? 0 : typeWidth(t); }

std::string typeText(DATA_TYPE t, int scale) {
    std::string s = Util::getDataTypeString(t);
    if (isDecimal(arrayElementType(t))) s += "(" + std::to_string(scale) + ")";
    return s;
}

Vector* asVector(const ConstantSP& v) {
    Vector* vec = dynamic_cast<Vector*>(v.get());
    if (vec == nullptr) throw RuntimeException("A table column must be a vector.");
    return vec;
}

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

// ---- sorting ----------------------------------------------------------------------

// One sort key column, read once into plain values. Every null reads as the
// smallest value of its representation, so nulls sort first.
struct SortKey {
    enum Kind { LONG, DOUBLE, TEXT, UNSIGNED128, SIGNED128 } kind;
    bool ascending;
    std::vector<long long> longs;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned __int128> binaries;
    std::vector<int128> decimals;

    int compare(INDEX a, INDEX b) const {
        switch (kind) {
            case LONG: return cmp(longs[a], longs[b]);
            case DOUBLE: return cmp(doubles[a], doubles[b]);
            case TEXT: return texts[a].compare(texts[b]);
            case UNSIGNED128: return cmp(binaries[a], binaries[b]);
            default: return cmp(decimals[a], decimals[b]);
        }
    }
    template <class T> static int cmp(const T& x, const T& y) { return x < y ? -1 : (y < x ? 1 : 0); }
};

SortKey readSortKey(const Table& table, const std::string& name, bool ascending, INDEX n) {
    ConstantSP column = table.getColumn(name);
    const Vector* vec = asVector(column);
    const DATA_TYPE t = vec->getType();
    SortKey key;
    key.ascending = ascending;
    bool ok;
    if (t == DT_BOOL || isIntegral(t) || isTemporal(t)) {
        key.kind = SortKey::LONG;
        key.longs.resize(n);
        ok = vec->getLong(0, n, key.longs.data());
    } else if (isFloating(t)) {
        key.kind = SortKey::DOUBLE;
        key.doubles.resize(n);
        ok = vec->getDouble(0, n, key.doubles.data());
    } else if (isText(t) || t == DT_BLOB) {
        key.kind = SortKey::TEXT;
        key.texts.resize(n);
        ok = vec->getString(0, n, key.texts.data());
    } else if (isBinary(t)) {
        key.kind = SortKey::UNSIGNED128;
        key.binaries.resize(n);
        auto* buf = reinterpret_cast<unsigned char*>(key.binaries.data());
        const unsigned char* p = vec->getBinaryConst(0, n, 16, buf);
        ok = p != nullptr;
        if (ok && p != buf) std::memcpy(buf, p, 16 * static_cast<size_t>(n));
    } else if (isDecimal(t)) {
        key.kind = SortKey::SIGNED128;
        key.decimals.resize(n);
        ok = vec->getDecimal128(0, n, vec->getExtraParamForType(), key.decimals.data());
    } else {
        ok = false;
    }
    if (!ok) throw RuntimeException("Can't sort by column " + name + " of type " + typeText(t, vec->getExtraParamForType()) + ".");
    return key;
}

// Writes `sorted` (same type, same length) into `column`, keeping the column object.
void assignInPlace(Vector& column, const VectorSP& sorted) {
    const INDEX n = sorted->size();
    const int width = fixedWidth(column.getType());
    void* dst = column.getDataArray();
    const void* src = sorted->getDataArray();
    if (width > 0 && dst != nullptr && src != nullptr) {
        std::memcpy(dst, src, static_cast<size_t>(width) * n);
        return;
    }
    if (column.getType() == DT_ANY) {
        for (INDEX i = 0; i < n; ++i) column.set(i, sorted->get(i));
        return;
    }
    column.clear();
    if (!column.append(sorted)) throw RuntimeException("Can't write the sorted rows back into a column.");
}

}  // namespace

// ---- gathering rows ---------------------------------------------------------------------

namespace detail {

VectorSP gatherRows(const VectorSP& column, const INDEX* rows, INDEX n) {
    const INDEX size = column->size();
    for (INDEX i = 0; i < n; ++i) {
        if (rows[i] < 0 || rows[i] >= size)
            throw RuntimeException("Row " + std::to_string(rows[i]) + " is out of range: the table has " +
                                   std::to_string(size) + " rows.");
    }
    const DATA_TYPE t = column->getType();
    const int width = fixedWidth(t);
    const char* src = static_cast<const char*>(column->getDataArray());
    if (width > 0 && src != nullptr) {
        VectorSP out = Util::createVector(t, n, n, true, column->getExtraParamForType());
        char* dst = out ? static_cast<char*>(out->getDataArray()) : nullptr;
        if (dst != nullptr) {
            visitRawType(t, [&](auto tag) {
                using U = typename decltype(tag)::type;
                if constexpr (unitWidth<U>() > 0) {
                    const U* s = reinterpret_cast<const U*>(src);
                    U* d = reinterpret_cast<U*>(dst);
                    for (INDEX i = 0; i < n; ++i) d[i] = s[rows[i]];
                }
            });
            out->setNullFlag(column->getNullFlag());
            return out;
        }
    }
    if (t == DT_ANY) {
        VectorSP out = Util::createVector(DT_ANY, n, n);
        for (INDEX i = 0; i < n; ++i) out->set(i, column->get(rows[i]));
        return out;
    }
    // Other storage: append runs of consecutive rows.
    VectorSP out = asVector(column->getInstance(n));
    for (INDEX i = 0; i < n;) {
        INDEX j = i + 1;
        while (j < n && rows[j] == rows[j - 1] + 1) ++j;
        if (!out->append(column, rows[i], j - i))
            throw RuntimeException("Can't copy rows of a " + Util::getDataTypeString(t) + " column.");
        i = j;
    }
    return out;
}

}  // namespace detail

// ---- Table ----------------------------------------------------------------------------

ConstantSP Table::getColumn(const std::string& name) const {
    const INDEX i = getColumnIndex(name);
    if (i < 0) throw RuntimeException("The table has no column named '" + name + "'.");
    return getColumn(i);
}

ConstantSP Table::get(INDEX index) const {
    if (index < 0 || index >= rows())
        throw RuntimeException("Row " + std::to_string(index) + " is out of range: the table has " +
                               std::to_string(rows()) + " rows.");
    const INDEX n = columns();
    DictionarySP row(new Dictionary(DT_STRING, DT_ANY, true));
    for (INDEX c = 0; c < n; ++c) row->set(ConstantSP(new String(getColumnName(c))), getColumn(c)->get(index));
    return row;
}

ConstantSP Table::getMember(const ConstantSP& key) const {
    if (!key || !key->isScalar() || !isText(key->getType()))
        throw RuntimeException("A table member must be named by a column name.");
    return getColumn(key->getString());
}

ConstantSP Table::keys() const {
    const INDEX n = columns();
    std::vector<std::string> names(n);
    for (INDEX i = 0; i < n; ++i) names[i] = getColumnName(i);
    VectorSP vec = Util::createVector(DT_STRING, 0, n);
    vec->appendString(names.data(), n);
    return vec;
}

ConstantSP Table::values() const {
    const INDEX n = columns();
    VectorSP vec = Util::createVector(DT_ANY, n, n);
    for (INDEX i = 0; i < n; ++i) vec->set(i, getColumn(i));
    return vec;
}

std::string Table::getString() const {
    const INDEX n = columns();
    const INDEX total = rows();
    const INDEX m = std::min(total, MAX_PRINTED_ROWS);
    std::vector<std::vector<std::string>> cells(n);
    // Per cell: the width it needs in its column, and the width of its last
    // line (where the next column continues).
    std::vector<std::vector<size_t>> cellWidths(n), tailWidths(n);
    std::vector<size_t> widths(n);
    for (INDEX c = 0; c < n; ++c) {
        const ConstantSP column = getColumn(c);
        const Vector* col = asVector(column);
        cells[c].resize(m);
        cellWidths[c].resize(m);
        tailWidths[c].resize(m);
        bool ok = false;
        try {
            ok = col->getString(0, m, cells[c].data());
        } catch (const std::exception&) {
        }
        for (INDEX r = 0; ok && r < m; ++r) cellWidths[c][r] = tailWidths[c][r] = cells[c][r].size();
        // Cells that are whole values (tables, dictionaries, vectors in an
        // ANY column) print one nesting level deeper. Their text spans lines
        // and counts by its widest line, so a table nested in a cell adds its
        // width once rather than its whole text.
        for (INDEX r = 0; !ok && r < m; ++r) {
            const ConstantSP cell = col->get(r);
            std::string& s = cells[c][r];
            if (TextDepth::elided()) {
                s = ELIDED_TEXT;
            } else {
                TextDepth level;
                try {
                    s = cell->getString();
                } catch (const std::exception&) {
                    s = Util::getDataFormString(cell->getForm());
                }
            }
            if (cell->isScalar()) {
                cellWidths[c][r] = tailWidths[c][r] = s.size();
                continue;
            }
            size_t widest = 0, lineStart = 0;
            for (size_t i = 0; i < s.size(); ++i) {
                if (s[i] != '\n') continue;
                widest = std::max(widest, i - lineStart);
                lineStart = i + 1;
            }
            tailWidths[c][r] = s.size() - lineStart;
            cellWidths[c][r] = std::max(widest, tailWidths[c][r]);
        }
        widths[c] = getColumnName(c).size();
        for (size_t w : cellWidths[c]) widths[c] = std::max(widths[c], w);
    }
    std::string text;
    auto line = [&](auto cellOf, auto tailOf) {
        for (INDEX c = 0; c < n; ++c) {
            text += cellOf(c);
            if (c + 1 < n) text.append(widths[c] - tailOf(c) + 1, ' ');
        }
        text += '\n';
    };
    line([&](INDEX c) { return getColumnName(c); }, [&](INDEX c) { return getColumnName(c).size(); });
    line([&](INDEX c) { return std::string(widths[c], '-'); }, [&](INDEX c) { return widths[c]; });
    for (INDEX r = 0; r < m; ++r)
        line([&](INDEX c) -> const std::string& { return cells[c][r]; }, [&](INDEX c) { return tailWidths[c][r]; });
    if (total > m) text += "... (" + std::to_string(total) + " rows)\n";
    return text;
}

ConstantSP Table::getIterator(const ConstantSP& self) const { return ConstantSP(new Iterator(self)); }

// ---- BasicTable -------------------------------------------------------------------------

BasicTable::BasicTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names) {
    if (columns.size() != names.size())
        throw RuntimeException("A table needs one name per column: " + std::to_string(names.size()) +
                               " names for " + std::to_string(columns.size()) + " columns.");
    columns_.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i] || !columns[i]->isVector() || dynamic_cast<Vector*>(columns[i].get()) == nullptr)
            throw RuntimeException("Column " + names[i] + " is not a vector.");
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) throw RuntimeException("Duplicate column name " + names[i] + ".");
        columns_.emplace_back(static_cast<Vector*>(columns[i].get()));
    }
    names_ = names;
}

BasicTable::~BasicTable() = default;

INDEX BasicTable::rows() const { return columns_.empty() ? 0 : columns_[0]->size(); }

ConstantSP BasicTable::getColumn(INDEX index) const {
    if (index < 0 || index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    return columns_[index];
}

const std::string& BasicTable::getColumnName(INDEX index) const {
    if (index < 0 || index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    return names_[index];
}

DATA_TYPE BasicTable::getColumnType(INDEX index) const { return getColumn(index)->getType(); }

int BasicTable::getColumnExtraParam(INDEX index) const { return getColumn(index)->getExtraParamForType(); }

INDEX BasicTable::getColumnIndex(const std::string& name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<INDEX>(i);
    return -1;
}

void BasicTable::enableLock() {
    if (!lock_) lock_.reset(new Mutex());
}

void BasicTable::setShared(bool shared) {
    Table::setShared(shared);
    if (shared) enableLock();
}

bool BasicTable::append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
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

    LockGuard<Mutex> guard(lock_.get());
    for (INDEX c = 0; c < ncols; ++c) {
        ConstantSP value = prepared[c];
        if (value.get() == columns_[c].get()) value = value->getValue();  // appending a column to itself
        // An ANY column keeps whatever one append gives it as one element, so
        // the rows of a vector go in as a range.
        const bool ok = columns_[c]->getType() == DT_ANY && !value->isScalar()
                            ? columns_[c]->append(value, 0, value->size())
                            : columns_[c]->append(value);
        if (!ok) {
            // A refused append adds nothing; undo the columns already done.
            for (INDEX k = 0; k < c; ++k) columns_[k]->resize(columns_[k]->size() - rowsToAdd);
            errMsg = "Can't append " + typeText(value->getType(), value->getExtraParamForType()) + " values to column " +
                     names_[c] + " of type " + typeText(columns_[c]->getType(), columns_[c]->getExtraParamForType()) + ".";
            return false;
        }
    }
    insertedRows = rowsToAdd;
    return true;
}

void BasicTable::clear() {
    if (isReadOnly()) throw RuntimeException("Can't clear a read-only table.");
    LockGuard<Mutex> guard(lock_.get());
    for (auto& c : columns_) c->clear();
}

void BasicTable::sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) {
    (void)heap;
    if (isReadOnly()) throw RuntimeException("Can't sort a read-only table.");
    std::vector<std::string> names;
    if (key && key->isScalar() && isText(key->getType())) {
        names.push_back(key->getString());
    } else if (key && key->isVector() && isText(key->getType()) && key->size() > 0) {
        for (INDEX i = 0; i < key->size(); ++i) names.push_back(key->getString(i));
    } else {
        throw RuntimeException("The sort key must be a column name or a vector of column names.");
    }
    const INDEX nkeys = static_cast<INDEX>(names.size());
    std::vector<bool> asc(nkeys, true);
    if (ascending && ascending->getType() != DT_VOID) {
        if (ascending->getType() == DT_BOOL && ascending->isScalar()) {
            std::fill(asc.begin(), asc.end(), ascending->getBool() != 0);
        } else if (ascending->getType() == DT_BOOL && ascending->isVector() && ascending->size() == nkeys) {
            for (INDEX i = 0; i < nkeys; ++i) asc[i] = ascending->getBool(i) != 0;
        } else {
            throw RuntimeException("The sort order must be a BOOL scalar or one BOOL per sort column.");
        }
    }
    const INDEX n = rows();
    for (const auto& c : columns_)
        if (c->size() != n) throw RuntimeException("A table whose columns differ in length can't be sorted.");

    std::vector<SortKey> keys;
    keys.reserve(nkeys);
    for (INDEX k = 0; k < nkeys; ++k) keys.push_back(readSortKey(*this, names[k], asc[k], n));

    std::vector<INDEX> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::stable_sort(perm.begin(), perm.end(), [&](INDEX a, INDEX b) {
        for (const SortKey& k : keys) {
            const int c = k.compare(a, b);
            if (c != 0) return k.ascending ? c < 0 : c > 0;
        }
        return false;
    });
    bool identity = true;
    for (INDEX i = 0; i < n && identity; ++i) identity = perm[i] == i;
    if (identity) return;

    // Every column is reordered into a copy first, so a failure changes nothing.
    std::vector<VectorSP> sorted;
    sorted.reserve(columns_.size());
    for (const auto& c : columns_) sorted.push_back(detail::gatherRows(c, perm.data(), n));
    LockGuard<Mutex> guard(lock_.get());
    for (size_t c = 0; c < columns_.size(); ++c) assignInPlace(*columns_[c], sorted[c]);
}

void BasicTable::dropColumns(const std::vector<std::string>& names) {
    if (isReadOnly()) throw RuntimeException("Can't drop columns of a read-only table.");
    std::vector<bool> drop(columns_.size(), false);
    size_t dropped = 0;
    for (const std::string& name : names) {
        const INDEX index = getColumnIndex(name);
        if (index < 0) throw RuntimeException("The table has no column " + name + ".");
        if (!drop[index]) ++dropped;
        drop[index] = true;
    }
    if (dropped == columns_.size()) throw RuntimeException("Can't drop every column of a table.");
    LockGuard<Mutex> guard(lock_.get());
    size_t kept = 0;
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (drop[c]) continue;
        if (kept != c) {
            columns_[kept] = std::move(columns_[c]);
            names_[kept] = std::move(names_[c]);
        }
        ++kept;
    }
    columns_.resize(kept);
    names_.resize(kept);
}

void BasicTable::renameColumns(const std::vector<std::string>& oldNames, const std::vector<std::string>& newNames) {
    if (isReadOnly()) throw RuntimeException("Can't rename columns of a read-only table.");
    if (oldNames.size() != newNames.size())
        throw RuntimeException("The numbers of old and new column names differ (" + std::to_string(oldNames.size()) +
                               " and " + std::to_string(newNames.size()) + ").");
    std::vector<std::string> renamed = names_;
    std::vector<bool> seen(names_.size(), false);
    for (size_t i = 0; i < oldNames.size(); ++i) {
        const INDEX index = getColumnIndex(oldNames[i]);
        if (index < 0) throw RuntimeException("The table has no column " + oldNames[i] + ".");
        if (seen[index]) throw RuntimeException("Column " + oldNames[i] + " is renamed twice.");
        if (newNames[i].empty()) throw RuntimeException("A column name can't be empty.");
        seen[index] = true;
        renamed[index] = newNames[i];
    }
    for (size_t i = 0; i < renamed.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (renamed[i] == renamed[j]) throw RuntimeException("Duplicate column name " + renamed[i] + ".");
    LockGuard<Mutex> guard(lock_.get());
    names_ = std::move(renamed);
}

ConstantSP BasicTable::get(INDEX index) const {
    if (index < 0 || index >= rows())
        throw RuntimeException("Row " + std::to_string(index) + " is out of range: the table has " +
                               std::to_string(rows()) + " rows.");
    DictionarySP row(new Dictionary(DT_STRING, DT_ANY, true));
    for (size_t c = 0; c < columns_.size(); ++c)
        row->set(ConstantSP(new String(names_[c])), columns_[c]->get(index));
    return row;
}

ConstantSP BasicTable::getValue() const {
    std::vector<ConstantSP> copies;
    copies.reserve(columns_.size());
    for (const auto& c : columns_) copies.push_back(c->getValue());
    BasicTable* copy = new BasicTable(copies, names_);
    ConstantSP result(copy);
    if (hasName()) copy->setName(getName());
    return result;
}

TableSP BasicTable::getInstance(INDEX capacity) const {
    std::vector<ConstantSP> empty;
    empty.reserve(columns_.size());
    for (const auto& c : columns_) empty.push_back(c->getInstance(capacity));
    return TableSP(new BasicTable(empty, names_));
}

}  // namespace krv
