// Rows of the row-wise built-ins (script_lib_row*.cpp): a matrix (its
// columns), a table (its numeric columns), a tuple of vectors or several
// vector arguments (the i-th elements form row i), an array vector (each of
// its rows) or one plain vector (one value per row). Values are read as T
// (double, long long, or int128 for decimal units; nulls as T's null).
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "lib/script_lib_cumulative.h"

namespace krv {
namespace lib {
namespace row {

template <class T>
constexpr T nullValue();
template <>
constexpr double nullValue<double>() { return NULL_DOUBLE; }
template <>
constexpr long long nullValue<long long>() { return NULL_LONG; }
template <>
constexpr int128 nullValue<int128>() { return NULL_INT128_DECIMAL; }

inline bool numericType(DATA_TYPE t) {
    DATA_CATEGORY c = typeCategory(t);
    return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY;
}

// A decimal unit read saturated (Rows): the largest int128, or its negation.
constexpr int128 SATURATED_UNITS = ~(static_cast<int128>(1) << 127);

template <class T>
class Rows {
public:
    // `args[first, last)` as described above. Decimal rows (T int128) read
    // the values as unscaled units at `scale`; with `saturate`, a value that
    // does not fit there reads as the largest (or smallest non-null) unit, so
    // that order is kept for the extremes and only a kept one is an overflow.
    Rows(const std::vector<ConstantSP>& args, size_t first, size_t last, const char* function, const char* what,
         int scale = 0, bool saturate = false)
        : function_(function), what_(what), scale_(scale), saturate_(saturate) {
        if (last - first > 1) {
            for (size_t i = first; i < last; ++i) addColumn(args[i]);
            finishColumns(-1);
            return;
        }
        const ConstantSP& x = args[first];
        if (!x) fail();
        if (x->isTable()) {
            const Table& t = static_cast<const Table&>(*x);
            for (INDEX c = 0; c < t.columns(); ++c) {
                ConstantSP col = t.getColumn(c);
                if (numericType(col->getType())) addColumn(col);
            }
            finishColumns(t.rows());
            return;
        }
        if (x->isTuple()) {
            for (INDEX i = 0; i < x->size(); ++i) addColumn(x->get(i));
            finishColumns(-1);
            return;
        }
        if (x->isVector() && isArrayType(x->getType())) {
            auto* av = dynamic_cast<const FastArrayVector*>(x.get());
            if (!av || !numericType(static_cast<DATA_TYPE>(x->getType() - ARRAY_TYPE_BASE))) fail();
            readArray(*av);
            return;
        }
        if (x->isMatrix()) {
            if (!numericType(x->getType())) fail();
            readMatrix(x);
            return;
        }
        if ((x->isVector() || x->isScalar()) && numericType(x->getType())) {
            addColumn(x);
            finishColumns(-1);
            return;
        }
        fail();
    }

    bool isArray() const { return array_; }
    INDEX rows() const { return rows_; }
    // Column-major forms: the number of columns and column c.
    INDEX columns() const { return columns_; }
    const T* column(INDEX c) const { return columnData_[c]; }
    // Array vectors: row r is values [begin(r), end(r)).
    INDEX begin(INDEX r) const { return r == 0 ? 0 : ends_[r - 1]; }
    INDEX end(INDEX r) const { return ends_[r]; }
    const T* values() const { return base_; }
    INDEX length(INDEX r) const { return array_ ? end(r) - begin(r) : columns_; }
    // Whether a value read may be T's null: false when every input is a
    // vector whose null flag is clear, read exactly (DOUBLE or integers as
    // double, integers as long long), or a non-null scalar.
    bool mayHoldNull() const { return mayHoldNull_; }

    [[noreturn]] void fail() const {
        throw RuntimeException(std::string(function_) + ": the " + what_ +
                               " must be a numeric matrix, table, tuple of vectors or array vector.");
    }

private:
    // The values of `v` (n of them; a scalar repeated): its own storage when
    // it holds T already, else a converted copy kept in `copies_`.
    const T* read(const Constant& v, INDEX n) {
        if constexpr (std::is_same<T, int128>::value) {
            return readUnits(v, n);
        } else {
            return readValues(v, n);
        }
    }
    const T* readValues(const Constant& v, INDEX n) {
        constexpr DATA_TYPE own = std::is_same<T, double>::value ? DT_DOUBLE : DT_LONG;
        const DATA_CATEGORY category = v.getCategory();
        const bool exact = v.getType() == DT_DOUBLE || category == INTEGRAL || category == LOGICAL;
        mayHoldNull_ = mayHoldNull_ || (v.isScalar() ? v.isNull() : !exact || static_cast<const Vector&>(v).getNullFlag());
        if (!v.isScalar() && v.getType() == own) {
            const void* data = static_cast<const Vector&>(v).getDataArray();
            if (data) return static_cast<const T*>(data);
        }
        copies_.emplace_back(static_cast<size_t>(n));
        T* out = copies_.back().data();
        if (n == 0) return out;
        if (v.isScalar()) {
            T one = v.isNull() ? nullValue<T>()
                               : static_cast<T>(std::is_same<T, double>::value ? v.getDouble() : v.getLong());
            std::fill(out, out + n, one);
            return out;
        }
        const Vector& vec = static_cast<const Vector&>(v);
        for (INDEX start = 0; start < n; start += CHUNK) {
            int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            if constexpr (std::is_same<T, double>::value) {
                vec.getDouble(start, len, out + start);
            } else {
                vec.getLong(start, len, out + start);
            }
        }
        return out;
    }
    // Decimal, integral and logical values as units at scale_ (whole
    // numbers scaled up); one that does not fit is a decimal overflow.
    const int128* readUnits(const Constant& v, INDEX n) {
        mayHoldNull_ = true;
        if (!v.isScalar() && v.getType() == DT_DECIMAL128 && v.getExtraParamForType() == scale_) {
            const void* data = static_cast<const Vector&>(v).getDataArray();
            if (data) return static_cast<const int128*>(data);
        }
        copies_.emplace_back(static_cast<size_t>(n));
        int128* out = copies_.back().data();
        if (n == 0) return out;
        const int own = isDecimalType(v.getType()) ? v.getExtraParamForType() : 0;
        if (saturate_ && own < scale_ && !v.isScalar() && isDecimalType(v.getType())) {
            // Each value at its own scale, then moved to scale_ one by one.
            const Vector& vec = static_cast<const Vector&>(v);
            if (!vec.getDecimal128(0, n, own, out)) decimal_util::throwOverflow(DT_DECIMAL128, own);
            const int128 unit = decimal_util::pow10_128(scale_ - own);
            for (INDEX k = 0; k < n; ++k)
                if (out[k] != NULL_INT128_DECIMAL) out[k] = saturated(out[k], unit);
            return out;
        }
        if (v.isScalar()) {
            int128 u = NULL_INT128_DECIMAL;
            if (!v.isNull()) {
                u = saturate_ && isDecimalType(v.getType())
                        ? saturated(v.getDecimal128(own), decimal_util::pow10_128(scale_ - own))
                        : v.getDecimal128(scale_);
            }
            std::fill(out, out + n, u);
            return out;
        }
        const Vector& vec = static_cast<const Vector&>(v);
        if (isDecimalType(v.getType())) {
            if (!vec.getDecimal128(0, n, scale_, out)) decimal_util::throwOverflow(DT_DECIMAL128, scale_);
            return out;
        }
        const int128 unit = decimal_util::pow10_128(scale_);
        long long whole[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            vec.getLong(start, len, whole);
            for (int k = 0; k < len; ++k) {
                int128& o = out[start + k];
                if (whole[k] == NULL_LONG) o = NULL_INT128_DECIMAL;
                else if (__builtin_mul_overflow(static_cast<int128>(whole[k]), unit, &o) || o == NULL_INT128_DECIMAL) {
                    if (!saturate_) decimal_util::throwOverflow(DT_DECIMAL128, scale_);
                    o = whole[k] < 0 ? -SATURATED_UNITS : SATURATED_UNITS;
                }
            }
        }
        return out;
    }
    static int128 saturated(int128 v, int128 unit) {
        int128 o;
        if (__builtin_mul_overflow(v, unit, &o) || o == NULL_INT128_DECIMAL) return v < 0 ? -SATURATED_UNITS : SATURATED_UNITS;
        return o;
    }
    void readMatrix(const ConstantSP& x) {
        rows_ = x->rows();
        columns_ = x->columns();
        const T* base = read(*x, x->size());
        for (INDEX c = 0; c < columns_; ++c) columnData_.push_back(base + static_cast<size_t>(c) * rows_);
    }
    void readArray(const FastArrayVector& av) {
        rows_ = av.size();
        ends_.resize(static_cast<size_t>(rows_));
        if (rows_ > 0) av.getIndexVector()->getInt(0, static_cast<int>(rows_), ends_.data());
        VectorSP values = av.getValueVector();
        base_ = read(*values, values->size());
        array_ = true;
    }
    void addColumn(const ConstantSP& v) {
        bool null = v && v->isScalar() && v->getType() == DT_VOID;
        if (!null && (!v || !(v->isScalar() || v->isVector() || v->isPair()) || isArrayType(v->getType()) ||
                      !numericType(v->getType()))) {
            fail();
        }
        pending_.push_back(v);
    }
    // `rows`: the row count when known (a table), else -1: the length of the
    // vectors (all scalars: one row).
    void finishColumns(INDEX rows) {
        INDEX n = rows;
        for (const ConstantSP& v : pending_) {
            if (v->isScalar()) continue;
            if (n >= 0 && v->size() != n) {
                throw RuntimeException(std::string(function_) + ": the columns must have the same length.");
            }
            n = v->size();
        }
        if (n < 0) n = pending_.empty() ? 0 : 1;
        rows_ = n;
        columns_ = static_cast<INDEX>(pending_.size());
        copies_.reserve(pending_.size());
        // The columns stay held: a DOUBLE column is read in place.
        for (const ConstantSP& v : pending_) columnData_.push_back(read(*v, rows_));
    }

    const char* function_;
    const char* what_;
    int scale_;
    bool saturate_ = false;
    INDEX rows_ = 0;
    INDEX columns_ = 0;
    bool array_ = false;
    bool mayHoldNull_ = false;
    std::vector<int> ends_;
    const T* base_ = nullptr;
    std::vector<const T*> columnData_;
    std::vector<std::vector<T>> copies_;
    std::vector<ConstantSP> pending_;  // the columns given, held while their values are read
};

// Folds every row with a fresh `Acc` (add(value, position) per value, in
// order; result() at the end) into out[0, rows).
template <class T, class Acc, class R>
void foldRows(const Rows<T>& in, const Acc& proto, R* out) {
    INDEX n = in.rows();
    if (in.isArray()) {
        const T* v = in.values();
        for (INDEX r = 0; r < n; ++r) {
            Acc acc = proto;
            INDEX b = in.begin(r), e = in.end(r);
            for (INDEX j = b; j < e; ++j) acc.add(v[j], j - b);
            out[r] = acc.result();
        }
        return;
    }
    Acc block[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        std::fill(block, block + len, proto);
        for (INDEX c = 0; c < in.columns(); ++c) {
            const T* col = in.column(c) + start;
            for (int k = 0; k < len; ++k) block[k].add(col[k], c);
        }
        for (int k = 0; k < len; ++k) out[start + k] = block[k].result();
    }
}

// As foldRows over two inputs of one shape (pairs add(x, y)).
template <class Acc, class R>
void foldRowPairs(const Rows<double>& a, const Rows<double>& b, const Acc& proto, R* out, const char* function) {
    bool same = a.rows() == b.rows() && a.isArray() == b.isArray();
    if (same && !a.isArray()) same = a.columns() == b.columns();
    for (INDEX r = 0; same && a.isArray() && r < a.rows(); ++r) same = a.end(r) == b.end(r);
    if (!same) throw RuntimeException(std::string(function) + ": the two arguments must have the same shape.");
    INDEX n = a.rows();
    if (a.isArray()) {
        const double* x = a.values();
        const double* y = b.values();
        for (INDEX r = 0; r < n; ++r) {
            Acc acc = proto;
            for (INDEX j = a.begin(r); j < a.end(r); ++j) acc.add(x[j], y[j]);
            out[r] = acc.result();
        }
        return;
    }
    Acc block[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        std::fill(block, block + len, proto);
        for (INDEX c = 0; c < a.columns(); ++c) {
            const double* x = a.column(c) + start;
            const double* y = b.column(c) + start;
            for (int k = 0; k < len; ++k) block[k].add(x[k], y[k]);
        }
        for (int k = 0; k < len; ++k) out[start + k] = block[k].result();
    }
}

// Decimal rows (script_lib_row_decimal.cpp): whether the arguments' numeric
// columns hold decimals and no floating values, with the type and scale of
// their exact row sums and extremes; and those sums (`which` 0) or maxima
// (1) or minima (-1).
bool decimalRows(const std::vector<ConstantSP>& args, DATA_TYPE& type, int& scale);
ConstantSP decimalRowFold(std::vector<ConstantSP>& args, const char* name, DATA_TYPE type, int scale, int which);

}  // namespace row
}  // namespace lib
}  // namespace krv
