// Decimal keys by their exact values (decimal_keys.h).
#include "vector/decimal_keys.h"

#include <algorithm>
#include <charconv>

#include "krv/decimal.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {
namespace deckeys {

// Brings decimal and whole-number keys to unscaled integers at a common scale, so that equal
// values become equal integers. readAt does this block by block with a flag per row, readAt64
// narrows its result to 64 bits, and allExactAt uses it to test a whole column. exactAt is the
// counterpart for one scalar and also takes floating values. Ordering works on a decimal column
// alone: unitsOf widens it and orderCodes replaces each value by its rank.
bool isDecimal(const Constant& v) { return isDecimalType(v.getType()); }

bool keyableWithDecimal(const Constant& v) {
    const DATA_CATEGORY c = v.getCategory();
    // SYMBOL is ruled out by its type, because a test by category alone could not tell it from a
    // number.
    return c == DENARY || ((c == INTEGRAL || c == LOGICAL) && v.getType() != DT_SYMBOL);
}

int scaleOf(const Constant& v) { return isDecimal(v) ? v.getExtraParamForType() : 0; }

void readAt(const Vector& v, int scale, INDEX start, int len, int128* out, char* ok) {
    const int own = scaleOf(v);
    if (isDecimal(v)) {
        v.getDecimal128(start, len, own, out);
    } else {
        // The fixed buffer is why len must not exceed BLOCK.
        long long buf[BLOCK];
        const long long* p = v.getLongConst(start, len, buf);
        for (int i = 0; i < len; ++i) out[i] = p[i] == NULL_LONG ? NULL_INT128_DECIMAL : static_cast<int128>(p[i]);
    }
    if (scale == own) {
        std::fill(ok, ok + len, 1);
        return;
    }
    for (int i = 0; i < len; ++i) {
        ok[i] = 1;
        if (out[i] == NULL_INT128_DECIMAL) continue;
        int128 at;
        // 1.50 held as 150 at scale 2 becomes 15 at scale 1, but 125 has no exact form there. A
        // result equal to the null marker is refused too, as it would read as a null.
        if (decimal_util::rescaleExact(out[i], own, scale, at) && at != NULL_INT128_DECIMAL) {
            out[i] = at;
        } else {
            // out[i] still holds the value at the column's own scale, so callers must look at
            // ok[i] before using it.
            ok[i] = 0;
        }
    }
}

void readAt64(const Vector& v, int scale, INDEX start, int len, long long* out, char* ok) {
    if (scale == scaleOf(v) && v.getType() != DT_DECIMAL128) {
        const long long* p = isDecimal(v) ? v.getDecimal64Const(start, len, scale, out) : v.getLongConst(start, len, out);
        if (p != out) std::copy(p, p + len, out);
        std::fill(ok, ok + len, 1);
        return;
    }
    int128 wide[BLOCK];
    readAt(v, scale, start, len, wide, ok);
    for (int i = 0; i < len; ++i) {
        // A null keeps ok[i] = 1 from readAt, so it has to be told apart before the range test.
        if (wide[i] == NULL_INT128_DECIMAL) {
            out[i] = NULL_LONG;
        } else if (ok[i] && fitsUnit<long long>(wide[i])) {
            out[i] = static_cast<long long>(wide[i]);
        } else {
            ok[i] = 0;
        }
    }
}

bool exactAt(const Constant& scalar, int scale, int128& raw) {
    if (scalar.isNull()) return false;
    const DATA_CATEGORY c = scalar.getCategory();
    if (c == DENARY) {
        const int own = scalar.getExtraParamForType();
        return decimal_util::rescaleExact(scalar.getDecimal128(own), own, scale, raw) && raw != NULL_INT128_DECIMAL;
    }
    if ((c == INTEGRAL || c == LOGICAL) && scalar.getType() != DT_SYMBOL)
        return decimal_util::rescaleExact(scalar.getLong(), 0, scale, raw) && raw != NULL_INT128_DECIMAL;
    if (c != FLOATING) return false;
    // The shortest text that reads back as the value, in fixed notation:
    // exact at `scale` when it has no more fraction digits than that.
    char buf[400];
    // A FLOAT is printed as a float: 0.1f gives "0.1", while widened to double it would give
    // 0.10000000149011612 and match no short decimal.
    const auto res = scalar.getType() == DT_FLOAT
                         ? std::to_chars(buf, buf + sizeof buf, scalar.getFloat(), std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, scalar.getDouble(), std::chars_format::fixed);
    if (res.ec != std::errc()) return false;
    const size_t len = static_cast<size_t>(res.ptr - buf);
    // The digit count is tested before parsing, so 1.25 at scale 1 is refused however parse treats
    // an extra digit.
    return decimal_util::fractionDigits(buf, len) <= scale && decimal_util::parse(buf, len, scale, raw) &&
           raw != NULL_INT128_DECIMAL;
}

bool allExactAt(const Constant& v, DATA_TYPE type, int scale) {
    if (v.isScalar()) {
        int128 raw;
        // exactAt returns false for a null, so nulls are accepted before it is asked.
        return v.isNull() || (exactAt(v, scale, raw) && decimal_util::fits(raw, type));
    }
    if (v.getType() == DT_VOID) return true;
    // This also refuses FLOAT and DOUBLE vectors, although a floating scalar is accepted above.
    if (!keyableWithDecimal(v)) return false;
    const auto& vec = static_cast<const Vector&>(v);
    int128 units[BLOCK];
    char ok[BLOCK];
    for (INDEX start = 0, n = vec.size(); start < n; start += BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - start));
        readAt(vec, scale, start, len, units, ok);
        for (int i = 0; i < len; ++i)
            if (units[i] != NULL_INT128_DECIMAL && (!ok[i] || !decimal_util::fits(units[i], type))) return false;
    }
    return true;
}

void unitsOf(const Vector& v, std::vector<int128>& out) {
    const INDEX n = v.size();
    out.resize(static_cast<size_t>(n));
    if (n > 0) v.getDecimal128(0, n, v.getExtraParamForType(), out.data());
}

VectorSP orderCodes(const Vector& v) {
    std::vector<int128> units;
    unitsOf(v, units);
    const INDEX n = static_cast<INDEX>(units.size());
    std::vector<INDEX> order(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) order[i] = i;
    // Row numbers are sorted, not the units, so each code can be written back to its row. At scale
    // 2 the rows 150, null, 70, 150 are visited as null, 70, 150, 150 and get the codes 1, null,
    // 0, 1. Equal units share a code, so an unstable sort does no harm.
    std::sort(order.begin(), order.end(), [&](INDEX a, INDEX b) { return units[a] < units[b]; });
    VectorSP out = Util::createVector(DT_INT, n);
    int* codes = static_cast<int*>(out->getDataArray());
    int next = -1;
    bool nulls = false;
    for (INDEX k = 0; k < n; ++k) {
        const int128 u = units[order[k]];
        if (u == NULL_INT128_DECIMAL) {
            codes[order[k]] = NULL_INT;
            nulls = true;
            continue;
        }
        // next < 0 marks the first value after the nulls and also keeps k - 1 from being read when
        // k is 0.
        if (next < 0 || units[order[k - 1]] != u) ++next;
        codes[order[k]] = next;
    }
    // The codes were written straight into the array, so the null flag has to be set by hand.
    out->setNullFlag(nulls);
    return out;
}

ConstantSP orderCodesOfDecimal(const ConstantSP& v) {
    // Matrices and an empty pointer also come back unchanged, so callers can pass their arguments
    // through without testing them.
    if (!v || !v->isVector() || v->isMatrix() || !isDecimal(*v)) return v;
    return orderCodes(static_cast<const Vector&>(*v));
}

}  // namespace deckeys
}  // namespace krv
