// Decimal keys by their exact values: the rows of a decimal column (or of a
// whole-number column beside one) as unscaled values at one scale, for the
// paths that hash, sort or compare keys. Two decimals are one key when
// their values are equal, whatever their widths and scales (1.50 at scale 2
// is 1.5 at scale 1); no key goes through a double, whose 53 bits merge
// keys that differ in a later digit.
#pragma once

#include "krv/constant.h"
#include "krv/types.h"
#include "krv/vector.h"

namespace krv {
namespace deckeys {

// Rows read at a time by the readers below.
constexpr int BLOCK = 1024;

// True for a value of a decimal type.
bool isDecimal(const Constant& v);
// True for a column that may be keyed beside a decimal by its value: a
// decimal, or an integral or BOOL column (not SYMBOL nor a temporal type).
bool keyableWithDecimal(const Constant& v);
// The scale of a column's own values: a decimal's scale, 0 for whole numbers.
int scaleOf(const Constant& v);

// Rows [start, start + len) of `v` (a column keyableWithDecimal, len at
// most BLOCK) as unscaled values at `scale`, the null as
// NULL_INT128_DECIMAL. A value with no exact form at `scale` (a digit past
// it, or beyond int128) gets ok[i] = 0: it equals no value at that scale.
// At the column's own scale every value has its form.
void readAt(const Vector& v, int scale, INDEX start, int len, int128* out, char* ok);

// readAt in 64 bits, for keys whose values fit LONG at `scale` (columns
// other than DECIMAL128 at their own scale): the null as NULL_LONG, and
// ok[i] = 0 also for a value beyond LONG there. At the column's own scale
// a DECIMAL32 or DECIMAL64 column is read in place.
void readAt64(const Vector& v, int scale, INDEX start, int len, long long* out, char* ok);

// A scalar (a decimal, a whole number, or a FLOAT or DOUBLE by its
// shortest decimal text) as an unscaled value at `scale`; false for a null
// and for a value with no exact form there (it equals no value at `scale`).
bool exactAt(const Constant& scalar, int scale, int128& raw);

// Whether every value of `v` (a decimal, whole or BOOL scalar or vector;
// nulls aside) has an exact form at `scale` that the decimal `type` holds.
bool allExactAt(const Constant& v, DATA_TYPE type, int scale);

// The unscaled values of a decimal vector at its own scale, widened to
// int128 (the null least): their order and equality are those of the
// values. For one decimal column, a key that sorts and compares exactly.
void unitsOf(const Vector& v, std::vector<int128>& out);

// The order codes of a decimal vector's values, an INT vector: each value's
// place among the distinct values in ascending order (from 0), the null
// kept. Functions that only order and compare values (running and window
// ranks, counts of distinct values, the mode) read a decimal through its
// codes exactly, where nearest doubles would tie values that differ in a
// later digit.
VectorSP orderCodes(const Vector& v);
// orderCodes of `v` when it is a decimal vector, else `v` itself.
ConstantSP orderCodesOfDecimal(const ConstantSP& v);

}  // namespace deckeys
}  // namespace krv
