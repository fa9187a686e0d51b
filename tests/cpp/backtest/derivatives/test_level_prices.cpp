// The bulk level-price kernel against the simulator's own scaling, level by level.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Derivatives/LevelPrices.h"
#include "MESExtraType.h"
#include "krv/matching_engine.h"
#include "krv/types.h"

namespace {

using krv::BacktestPlugin::scaleLevelPrices;

long long reference(double price, double scale) {
    if (price == std::numeric_limits<double>::min()) price = 0;
    return krv::MatchingEnginePlugin::scalePrice(price, scale);
}

// Halves on both sides of zero, empty levels, prices near the 2^31 limit:
// every usual level comes out as scalePrice gives it.
TEST(LevelPrices, UsualLevelsMatchTheSimulatorsScaling) {
    const double scale = 10000;
    std::vector<double> in = {100.0,     100.00005, 100.00015,  -3.00005, -3.00015, 0.0, -0.0,
                              std::numeric_limits<double>::min(), 214748.3646, -214748.3646, 0.00004999,
                              12.34565,  1e-9,      -1e-9};
    std::vector<long long> out(in.size(), -1);
    ASSERT_TRUE(scaleLevelPrices(in.data(), out.data(), static_cast<int>(in.size()), scale));
    for (size_t k = 0; k < in.size(); ++k) EXPECT_EQ(out[k], reference(in[k], scale)) << "level " << k;
}

// A null, NaN or too large level hands the side to the level-by-level path.
TEST(LevelPrices, UnusualLevelsAreLeftToTheCaller) {
    const double unusual[] = {krv::NULL_DOUBLE, std::nan(""), 214748.3648, -1e12, INFINITY};
    for (double bad : unusual) {
        double in[] = {10.0, bad, 11.0};
        long long out[3];
        EXPECT_FALSE(scaleLevelPrices(in, out, 3, 10000)) << bad;
    }
    long long none[1];
    EXPECT_TRUE(scaleLevelPrices(nullptr, none, 0, 10000));
}

}  // namespace
