// linearTimeTrend: the moving least-squares line of a series against the
// positions 0 .. window-1 of each window, as TA-Lib's LINEARREG_INTERCEPT
// and LINEARREG_SLOPE.
#include <cmath>

#include "lib/script_lib_models.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace models {
namespace {

// linearTimeTrend(X, window): a tuple (intercept, slope) of DOUBLE vectors;
// element i fits the window ending at i (null until the window is full or
// while it holds a null). Sums slide in O(1) per element and are recomputed
// exactly every 1024 elements so rounding cannot drift.
ConstantSP linearTimeTrendBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "linearTimeTrend";
    if (!args[0]->isVector() || args[0]->isMatrix()) fail(fn, "X must be a numeric vector.");
    Doubles x(args[0], fn, "X");
    const long long w = stat::integerArgument(args[1], fn, "window");
    if (w < 2) fail(fn, "window must be at least 2.");
    const INDEX n = x.size();
    double *icp, *slp;
    VectorSP intercept = doubleVector(n, icp), slope = doubleVector(n, slp);
    const double wd = static_cast<double>(w);
    const double sx = wd * (wd - 1) / 2, sxx = (wd - 1) * wd * (2 * wd - 1) / 6;
    const double denom = wd * sxx - sx * sx;
    double sy = 0, sxy = 0;
    long long nulls = 0;
    bool anyNull = false;
    auto exact = [&](INDEX end) {  // the sums of the window ending at end
        sy = sxy = 0;
        nulls = 0;
        for (long long j = 0; j < w; ++j) {
            const double v = x[end - w + 1 + j];
            if (v == NULL_DOUBLE) ++nulls;
            else {
                sy += v;
                sxy += static_cast<double>(j) * v;
            }
        }
    };
    for (INDEX i = 0; i < n; ++i) {
        if (i < w - 1) {
            icp[i] = slp[i] = NULL_DOUBLE;
            anyNull = true;
            continue;
        }
        if (i == w - 1 || (i % 1024) == 0) {
            exact(i);
        } else {
            const double out = x[i - w], in = x[i];
            const double o = out == NULL_DOUBLE ? 0.0 : out;
            sxy = sxy - (sy - o) + (wd - 1) * (in == NULL_DOUBLE ? 0.0 : in);
            sy = sy - o + (in == NULL_DOUBLE ? 0.0 : in);
            nulls += (in == NULL_DOUBLE) - (out == NULL_DOUBLE);
        }
        if (nulls > 0) {
            icp[i] = slp[i] = NULL_DOUBLE;
            anyNull = true;
            continue;
        }
        const double b = (wd * sxy - sx * sy) / denom;
        slp[i] = b;
        icp[i] = (sy - b * sx) / wd;
    }
    intercept->setNullFlag(anyNull);
    slope->setNullFlag(anyNull);
    return linalg::tupleOf({intercept, slope});
}

const bool registered = [] {
    const BuiltinEntry entries[] = {
        {"linearTimeTrend", &linearTimeTrendBody, 2, 2},  // as TA-Lib `LINEARREG_INTERCEPT` / `LINEARREG_SLOPE`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace models
}  // namespace lib
}  // namespace krv
