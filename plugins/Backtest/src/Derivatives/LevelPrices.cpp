#include "Derivatives/LevelPrices.h"

#include <cmath>
#include <limits>

#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

bool scaleLevelPrices(const double* in, long long* out, int n, double scale) {
    // No branch per level, so the loop runs several levels at a time; a
    // level outside the usual case only clears `usual` and stores a 0.
    bool usual = true;
    for (int k = 0; k < n; ++k) {
        const double raw = in[k];
        const double price = raw == std::numeric_limits<double>::min() ? 0.0 : raw;
        const double x = price * scale;
        const bool fits = (price != NULL_DOUBLE) & (std::fabs(x) < 2147483647.0);  // false for NaN
        usual &= fits;
        const double safe = fits ? x : 0.0;
        const int truncated = static_cast<int>(safe);  // exact: below 2^31
        const double frac = safe - truncated;
        out[k] = static_cast<long long>(truncated) + (frac >= 0.5) - (frac <= -0.5);
    }
    return usual;
}

}  // namespace BacktestPlugin
}  // namespace krv
