// Two decimal values of different types or scales meet in the widest type
// and the greatest scale.
#include "ops/decimal_meet.h"

#include <algorithm>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/operator_kernels.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace opimpl {

namespace {

// The decimal type of a value's elements (an array vector's too), or VOID.
DATA_TYPE elementType(const Constant& v) {
    DATA_TYPE t = v.getType();
    if (isArrayType(t)) t = static_cast<DATA_TYPE>(t - ARRAY_TYPE_BASE);
    return t;
}

// Whether the values of `t` have an exact decimal form of scale 0.
bool wholeType(DATA_TYPE t) {
    const Kind k = kindOf(t);
    return k == K_INTEGRAL || k == K_BOOL || t == DT_VOID;
}

}  // namespace

// Writes `type` and `scale` only when it returns true, so a caller must not read them after false.
// At least one side has to be decimal, and the other decimal or whole; a void side counts as
// whole, so an untyped null can meet a decimal.
bool decimalMeet(const Constant& a, const Constant& b, DATA_TYPE& type, int& scale) {
    // Values with elements only: scalars, vectors, pairs and matrices.
    for (const Constant* v : {&a, &b}) {
        const DATA_FORM f = v->getForm();
        if (f != DF_SCALAR && f != DF_VECTOR && f != DF_PAIR && f != DF_MATRIX) return false;
    }
    const DATA_TYPE ta = elementType(a), tb = elementType(b);
    const bool da = kindOf(ta) == K_DECIMAL, db = kindOf(tb) == K_DECIMAL;
    if (!da && !db) return false;
    if ((!da && !wholeType(ta)) || (!db && !wholeType(tb))) return false;
    if (da && db) {
        // Type and scale are picked independently, so the wider type may come from one side and
        // the greater scale from the other: a wider `a` of scale 2 and a narrower `b` of scale 4
        // give `a`'s type at scale 4. On equal ranks `a`'s type is kept.
        type = decimalWidthRank(ta) >= decimalWidthRank(tb) ? ta : tb;
        scale = std::max(a.getExtraParamForType(), b.getExtraParamForType());
    } else {
        const Constant& d = da ? a : b;
        // The whole side adds nothing to the choice, however wide its integers are. One too large
        // for the decimal type shows up later, as an overflow when the values are converted or
        // read.
        type = da ? ta : tb;
        scale = d.getExtraParamForType();
    }
    return true;
}

// A value already of this type and scale comes back as the same object, not a copy. `scale` must
// be no less than the value's own, as decimalMeet gives it.
ConstantSP decimalAt(const char* op, const ConstantSP& value, DATA_TYPE type, int scale) {
    const DATA_TYPE from = elementType(*value);
    if (from == type && value->getExtraParamForType() == scale) return value;
    if (kindOf(from) != K_DECIMAL && !wholeType(from))
        throw RuntimeException(std::string(op) + ": cannot convert " + typeText(*value) + " to a decimal.");
    // The scale only grows, so the conversion never rounds; the one way it
    // fails is a value beyond the type at that scale.
    const DATA_TYPE target = isArrayType(value->getType()) ? static_cast<DATA_TYPE>(type + ARRAY_TYPE_BASE) : type;
    try {
        return castTo(op, value, target, scale);
    } catch (const RuntimeException&) {
        decimal_util::throwOverflow(type, scale);
    }
}

// Each row takes the first non-null value in the order of `values`, or null when all are null. The
// values that are not scalars must have equal sizes, since the first of them alone sets the
// length.
ConstantSP firstValidDecimal(const std::vector<ConstantSP>& values, DATA_TYPE type, int scale) {
    const Constant* shapeOf = nullptr;
    for (const ConstantSP& v : values)
        if (!v->isScalar()) {
            shapeOf = v.get();
            break;
        }
    const INDEX n = shapeOf ? shapeOf->size() : 1;
    const size_t k = values.size();
    std::vector<int128> units(static_cast<size_t>(deckeys::BLOCK) * k);
    std::vector<char> exact(static_cast<size_t>(deckeys::BLOCK) * k);
    std::vector<int128> picked(static_cast<size_t>(deckeys::BLOCK));
    VectorSP out = Util::createVector(type, 0, n, true, scale);
    for (INDEX start = 0; start < n; start += deckeys::BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(deckeys::BLOCK, n - start));
        for (size_t j = 0; j < k; ++j) {
            const Constant& v = *values[j];
            int128* u = units.data() + j * deckeys::BLOCK;
            char* ok = exact.data() + j * deckeys::BLOCK;
            if (v.isScalar()) {
                int128 raw = NULL_INT128_DECIMAL;
                // A null scalar counts as exact, so the pick below skips it instead of reporting
                // an overflow.
                const char fits = v.isNull() || deckeys::exactAt(v, scale, raw);
                std::fill(u, u + len, v.isNull() ? NULL_INT128_DECIMAL : raw);
                std::fill(ok, ok + len, fits);
            } else if (v.getType() == DT_VOID) {
                std::fill(u, u + len, NULL_INT128_DECIMAL);
                std::fill(ok, ok + len, 1);
            } else {
                deckeys::readAt(static_cast<const Vector&>(v), scale, start, len, u, ok);
            }
        }
        for (int i = 0; i < len; ++i) {
            int128 r = NULL_INT128_DECIMAL;
            for (size_t j = 0; j < k; ++j) {
                // Each value owns BLOCK consecutive slots, so row 3 of value 1 is at BLOCK + 3.
                const size_t at = j * deckeys::BLOCK + static_cast<size_t>(i);
                // The exact flag is tested with the null marker because units that are not exact
                // cannot be trusted to mean null; such a value throws. Values after the picked one
                // are never looked at, so one too large there raises nothing.
                if (exact[at] && units[at] == NULL_INT128_DECIMAL) continue;
                if (!exact[at] || !decimal_util::fits(units[at], type)) decimal_util::throwOverflow(type, scale);
                r = units[at];
                break;
            }
            picked[static_cast<size_t>(i)] = r;
        }
        // Unscaled values of 16 bytes, the null as NULL_INT128_DECIMAL: each fits `type`.
        if (!out->appendBinary(reinterpret_cast<const unsigned char*>(picked.data()), len, 16))
            decimal_util::throwOverflow(type, scale);
    }
    // With scalars only, the single row is handed back as a scalar.
    if (!shapeOf) return out->get(0);
    if (shapeOf->isMatrix()) out->reshape(shapeOf->columns(), shapeOf->rows());
    return out;
}

// `y` is used only where `x` is null. An empty pointer means the pair is not handled here, so the
// caller must test the result.
ConstantSP fillDecimalNulls(const ConstantSP& x, const ConstantSP& y) {
    DATA_TYPE meetType;
    int meetScale;
    // The size test guards firstValidDecimal, which does not compare lengths itself.
    if ((x->isScalar() || x->isVector()) && (y->isScalar() || y->isVector()) && !x->isArrayVector() &&
        !y->isArrayVector() && (x->isScalar() || y->isScalar() || x->size() == y->size()) &&
        decimalMeet(*x, *y, meetType, meetScale))
        return firstValidDecimal({x, y}, meetType, meetScale);
    return ConstantSP();
}

}  // namespace opimpl
}  // namespace krv
