// Scaling a snapshot side's level prices into the simulator's integer
// prices, the bulk of a derivative snapshot feed's work.
#pragma once

namespace krv {
namespace BacktestPlugin {

// Scales the `n` level prices `in` by `scale` into `out` as the simulator's
// scalePrice does (round half away from zero), an empty level (the smallest
// positive double) as 0. Covers the usual case only: returns false, with
// `out` not to be used, when a level is null, NaN or scales to 2^31 or more
// in magnitude; the caller then scales the side level by level.
bool scaleLevelPrices(const double* in, long long* out, int n, double scale);

}  // namespace BacktestPlugin
}  // namespace krv
