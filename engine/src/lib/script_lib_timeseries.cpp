// Time-series built-ins.
//
// linearTimeTrend(X, window, [minPeriods]): the least-squares line of each
// moving window of X on time, the window's positions 0, 1, ..., n - 1 (the
// oldest row at 0), as TA-Lib's LINEARREG_INTERCEPT / LINEARREG_SLOPE; nulls
// are left out of a window, and a line needs two values. The result is the
// tuple (intercept, slope), as mslr gives.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

ConstantSP linearTimeTrendBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "linearTimeTrend";
    moving::requireNumeric(args[0], fn, "X");
    const moving::Rule rule = moving::ruleOf(args, 1, fn);
    Doubles x(args[0], fn, "X");
    const INDEX n = x.size();
    const INDEX w = rule.window;
    double *a, *b;
    VectorSP intercept = doubleVector(n, a);
    VectorSP slope = doubleVector(n, b);
    // Sums over the window's non-null values, positions t relative to the
    // window's first row and values y relative to `anchor`; rebuilt from the
    // window every period so rounding never accumulates.
    double cnt = 0, st = 0, st2 = 0, sy = 0, sty = 0, anchor = 0;
    const INDEX period = moving::period(rule.window);
    INDEX sinceRebuild = period;
    for (INDEX i = 0; i < n; ++i) {
        const INDEX start = std::max<INDEX>(0, i - w + 1);
        if (sinceRebuild >= period) {
            sinceRebuild = 0;
            cnt = st = st2 = sy = sty = 0;
            anchor = 0;
            for (INDEX j = start; j <= i; ++j) {
                if (x[j] != NULL_DOUBLE) {
                    anchor = x[j];
                    break;
                }
            }
            for (INDEX j = start; j <= i; ++j) {
                if (x[j] == NULL_DOUBLE) continue;
                const double t = static_cast<double>(j - start), y = x[j] - anchor;
                cnt += 1, st += t, st2 += t * t, sy += y, sty += t * y;
            }
        } else {
            ++sinceRebuild;
            if (start > 0) {
                // The row leaving sat at position 0; everything else moves down by one.
                const double old = x[start - 1];
                if (old != NULL_DOUBLE) cnt -= 1, sy -= old - anchor;
                st2 += cnt - 2 * st;
                sty -= sy;
                st -= cnt;
            }
            if (x[i] != NULL_DOUBLE) {
                if (cnt == 0) sy = sty = 0, anchor = x[i];  // an empty window takes its anchor afresh
                const double t = static_cast<double>(i - start), y = x[i] - anchor;
                cnt += 1, st += t, st2 += t * t, sy += y, sty += t * y;
            }
        }
        a[i] = b[i] = NULL_DOUBLE;
        if (!rule.ready(i, static_cast<INDEX>(cnt), 2)) continue;
        const double den = cnt * st2 - st * st;
        if (!(den > 0)) continue;
        const double k = (cnt * sty - st * sy) / den;
        b[i] = k;
        a[i] = (sy - k * st) / cnt + anchor;
    }
    VectorSP both = Util::createVector(DT_ANY, 0, 2);
    both->append(intercept);
    both->append(slope);
    return both;
}

const bool registered = [] {
    const BuiltinEntry entries[] = {
        {"linearTimeTrend", &linearTimeTrendBody, 2, 3},  // as TA-Lib `LINEARREG_INTERCEPT` / `LINEARREG_SLOPE`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
