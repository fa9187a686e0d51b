// Decimal times of the as-of and window joins (script_lib_joins.h): read as
// unscaled values at one scale, so times that differ past a double's digits
// stay apart and a window's bounds hold exactly the times they should.
#include <algorithm>
#include <string>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/vector.h"
#include "lib/script_lib_joins.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {

int decimalTimeScale(const Constant& a, const Constant& b) {
    return std::max(deckeys::scaleOf(a), deckeys::scaleOf(b));
}

int decimalWindowScale(const Constant& a, const Constant& b, const ConstantSP& window, const char* function) {
    int scale = decimalTimeScale(a, b);
    const int most = decimal_util::maxScale(DT_DECIMAL128);
    for (INDEX k = 0; k < 2; ++k) {
        const ConstantSP bound = window->get(k);
        int128 raw;
        while (scale <= most && !deckeys::exactAt(*bound, scale, raw)) ++scale;
        if (scale > most)
            throw RuntimeException(std::string(function) + ": the window bound " + bound->getString() +
                                   " is not a decimal of at most 38 fraction digits.");
    }
    return scale;
}

void readDecimalTimes(const Constant& column, int scale, int128* out, const char* function) {
    const auto refuse = [&] {
        throw RuntimeException(std::string(function) + ": a time does not fit a decimal at scale " +
                               std::to_string(scale) + ".");
    };
    if (column.isScalar()) {
        if (column.isNull()) out[0] = NULL_INT128_DECIMAL;
        else if (!deckeys::exactAt(column, scale, out[0])) refuse();
        return;
    }
    const auto& v = static_cast<const Vector&>(column);
    const INDEX n = v.size();
    char ok[deckeys::BLOCK];
    for (INDEX start = 0; start < n; start += deckeys::BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(deckeys::BLOCK, n - start));
        deckeys::readAt(v, scale, start, len, out + start, ok);
        if (std::find(ok, ok + len, 0) != ok + len) refuse();
    }
}

}  // namespace lib
}  // namespace krv
