// Sum kernels over runs of storage units, written as loops the compiler
// vectorises (sum_kernels.cpp carries clones of most of them for wider
// vector units, picked when the library loads):
//
// - the exact sum and count of the non-null units of an integral run (sum
//   and the folds built on it);
// - the row sums of LONG columns and of DOUBLE columns (rowSum);
// - the scans of a block of units the moving integer sums make before
//   stepping its rows (msum, mavg, mcount);
// - a block of rows of the moving window sums of doubles (window_sum_blocks.h).
//
// Integer sums are exact or refused. LONG values are added in 64-bit lanes
// tested once a block, not once a value: a block whose lanes did not wrap,
// or whose values lie in a range where no order of adding them can wrap, is
// exact as added; only another block is added again in 128 bits.
#pragma once

#include <type_traits>

#include "krv/types.h"

namespace krv {
namespace lib {
namespace sums {

using Wide = __int128;

struct RunSum {
    Wide total = 0;         // exact
    long long present = 0;  // non-null units added
};

// The exact sum and count of the non-null units of p[0, len). Nulls are
// looked for only when `nulls` (a run of a vector whose null flag is clear
// holds none).
RunSum runSum(const char* p, INDEX len, bool nulls);
RunSum runSum(const short* p, INDEX len, bool nulls);
RunSum runSum(const int* p, INDEX len, bool nulls);
RunSum runSum(const long long* p, INDEX len, bool nulls);

// The rows [0, len) (len at most 1024) of `columns` LONG columns, column c
// at cols[c]: out[k] the sum of row k's non-null values, the null for a row
// without one. Returns false when a row's 64-bit total wrapped or landed on
// LONG's null; `out` then holds no result the caller may keep (it adds the
// block again exactly). `nulls`: whether a column may hold a null.
bool longRowSums(const long long* const* cols, INDEX columns, int len, long long* out, bool nulls);

// The same for DOUBLE columns: each row's non-null values added in column
// order from 0.0; the null for a row without one or whose sum is not finite.
void doubleRowSums(const double* const* cols, INDEX columns, int len, double* out, bool nulls);

// What a block of LONG units holds: a null, a non-null unit outside
// [-bound, bound] (bound >= 0).
struct LongBlock {
    bool null = false;
    bool big = false;
};
LongBlock scanLongs(const long long* p, int len, long long bound);

// Whether a block of narrower units holds their null.
bool hasNull(const char* p, int len);
bool hasNull(const short* p, int len);
bool hasNull(const int* p, int len);

// A block of rows of the moving window sums of doubles (window::SumCount's
// compensated sums): row k's sum, carry and count of non-null values.
constexpr int WINDOW_BLOCK = 128;
struct WindowSums {
    double sum[WINDOW_BLOCK];
    double carry[WINDOW_BLOCK];
    int count[WINDOW_BLOCK];
};

// Steps the window sums (sum, carry, count; drift, the bound of their
// rounding, as window::SumCount keeps them) over the rows x[0 .. WINDOW_BLOCK),
// x[k - w] leaving the window at row k, with the same operations as
// SumCount::step and so the same results, and writes each row's sums to
// `rows`. It checks the block's rounding once, at its end (window_sum_blocks.h
// says how); where that check fails, or a window of the block holds no value,
// it returns false and leaves the state as it was (`rows` then holds nothing
// to keep). The rows are stepped in three passes: what enters and leaves
// each row, for all rows at once; the running sums, row after row; the
// bounds of the check, for all rows at once. Given `means`, it writes row
// k's mean (sum + carry over count) to means[k] as well, or the null where
// the row's window holds fewer than `least` values: where it returns false,
// those are not results either.
bool windowSums(const double* x, int w, double& sum, double& carry, int& count, double& drift, WindowSums& rows,
                double* means = nullptr, int least = 0);

// The results of a checked block's rows: out[k] row k's total (sum + carry)
// or count, or the null where the row's window holds fewer than `least`
// values.
void windowTotals(const WindowSums& rows, int least, double* out);
void windowCounts(const WindowSums& rows, int least, int* out);

}  // namespace sums
}  // namespace lib
}  // namespace krv
