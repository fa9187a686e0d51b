// Labels of matrices read as sortable keys, and the joins of two sorted
// label vectors that indexed series and matrices use to align (arithmetic,
// merge, loc).
//
// A label vector is read once, whole, as one of three key kinds: 64-bit
// integers (integral, temporal and BOOL/CHAR labels), doubles (FLOAT and
// DOUBLE) or texts (STRING, SYMBOL, BLOB). Two label vectors compare only
// when their kinds match and, for temporal labels, their types match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krv/constant.h"
#include "krv/vector.h"

namespace krv {
namespace labels {

enum class KeyKind { Long, Double, Text };

struct Keys {
    Keys() = default;
    Keys(const Keys&) = delete;  // the key pointers may point into its own copies
    Keys(Keys&&) = default;
    Keys& operator=(Keys&&) = default;
    KeyKind kind = KeyKind::Long;
    DATA_TYPE type = DT_VOID;
    INDEX size = 0;
    std::vector<long long> longs;  // a copy, unless the label's own storage is read in place
    std::vector<double> doubles;
    std::vector<std::string_view> texts;
    const long long* longData = nullptr;
    const double* doubleData = nullptr;
    ConstantSP hold;  // keeps the label (and the texts' storage) alive
    bool hasNull = false;
};

// The keys of a label vector; throws "<function>: <what> ..." for labels of
// another kind (tuples, array vectors, decimals).
Keys readKeys(const ConstantSP& label, const char* function, const char* what = "labels");

// Throws unless a and b can be compared with each other.
void checkComparable(const Keys& a, const Keys& b, const char* function);

// Calls f(const T* keys) with the typed key array of k (T is long long,
// double or std::string_view).
template <class F>
decltype(auto) visit(const Keys& k, F&& f) {
    switch (k.kind) {
        case KeyKind::Long: return f(k.longData);
        case KeyKind::Double: return f(k.doubleData);
        default: return f(k.texts.data());
    }
}
template <class F>
decltype(auto) visit2(const Keys& a, const Keys& b, F&& f) {
    switch (a.kind) {
        case KeyKind::Long: return f(a.longData, b.longData);
        case KeyKind::Double: return f(a.doubleData, b.doubleData);
        default: return f(a.texts.data(), b.texts.data());
    }
}

// The typed key array of k (T: long long, double or std::string_view; the kind must match).
template <class T> const T* keysOf(const Keys& k);
template <> inline const long long* keysOf<long long>(const Keys& k) { return k.longData; }
template <> inline const double* keysOf<double>(const Keys& k) { return k.doubleData; }
template <> inline const std::string_view* keysOf<std::string_view>(const Keys& k) { return k.texts.data(); }

// True when the keys are ascending (equal neighbours allowed) and hold no null.
bool ascending(const Keys& k);

// How two sorted label vectors join: the rows of the result, each with the
// row of the left and of the right side (-1: none). Equal runs of keys join
// every left row with every right row, in order.
enum class JoinKind { Inner, Left, Outer };
struct JoinRows {
    std::vector<INDEX> left, right;
    std::vector<char> fromRight;  // outer: the row's label comes from the right side
};
JoinRows joinSorted(const Keys& a, const Keys& b, JoinKind kind);

// The labels of the joined rows: left's label where the left row exists,
// else right's.
ConstantSP joinedLabels(const ConstantSP& left, const ConstantSP& right, const JoinRows& rows);

// The elements of v at the rows (-1: null), as one vector of v's type.
ConstantSP gather(const ConstantSP& v, const std::vector<INDEX>& rows);

// The columns of matrix m (column by column) at the rows (-1: a null row);
// a plain matrix of rows.size() rows.
ConstantSP gatherRows(const ConstantSP& m, const std::vector<INDEX>& rows);

// Aligns the operands of a binary element-wise operator when either is a
// labelled matrix. Two indexed operands are reindexed onto the union of
// their row labels (and of their column labels when both carry them), as
// pandas aligns two Series or DataFrames; one labelled operand with a
// scalar or a plain value of the same shape keeps its labels. Returns false
// (nothing to do) when neither operand carries labels; otherwise `plain`
// holds the unlabelled operands to compute with and `labelResult` must be
// called with the computed result.
struct Alignment {
    std::vector<ConstantSP> plain;
    ConstantSP rowLabel, columnLabel;
    bool indexed = false;
    ConstantSP labelResult(const ConstantSP& result) const;
};
bool alignOperands(const char* function, const std::vector<ConstantSP>& args, Alignment& out);

// Marks a label vector nobody changes any more read-only, so that
// setRowLabel and setColumnLabel take it as it is instead of copying it
// (labels are never changed in place).
ConstantSP shareable(const ConstantSP& label);

// A matrix copy of v (a vector becomes one column) without labels.
VectorSP plainMatrix(const ConstantSP& v);

}  // namespace labels
}  // namespace krv
