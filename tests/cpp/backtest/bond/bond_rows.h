// Interbank snapshot tables shared by the bond engine tests.
#pragma once

#include <string>
#include <vector>

#include "backtest/support/backtest_helpers.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace bttest {

// Interbank snapshot rows (symbol, time, trade price or 0 for none): one bid
// 99.9 / yield 2.0 and one ask 100.1 / yield 2.1.
inline krv::TableSP interbankRows(const std::vector<std::string>& symbols, const std::vector<long long>& times,
                                     const std::vector<double>& trades) {
    const int n = static_cast<int>(symbols.size());
    std::vector<int> one(n, 1), tradeCounts;
    std::vector<double> tradePrices, tradeYields;
    for (double t : trades) {
        tradeCounts.push_back(t > 0 ? 1 : 0);
        if (t > 0) tradePrices.push_back(t), tradeYields.push_back(2.5);
    }
    const size_t k = tradePrices.size();
    auto doubles = [&](double v) { return arrayColumn(krvtest::doubles(std::vector<double>(n, v)), one); };
    auto longs = [&](long long v) { return arrayColumn(krvtest::longs(std::vector<long long>(n, v)), one); };
    auto ints = [&](int v) { return arrayColumn(krvtest::ints(std::vector<int>(n, v)), one); };
    std::vector<krv::ConstantSP> cols{krvtest::strings(symbols), krvtest::strings(std::vector<std::string>(n, "X_BOND")),
                                 krvtest::longs(times, krv::DT_TIMESTAMP), ints(1), longs(10000000), doubles(99.9),
                                 doubles(2.0), ints(1), longs(10000000), doubles(100.1), doubles(2.1),
                                 arrayColumn(krvtest::doubles(tradePrices), tradeCounts),
                                 arrayColumn(krvtest::longs(std::vector<long long>(k, 1000000)), tradeCounts),
                                 arrayColumn(krvtest::ints(std::vector<int>(k, 1)), tradeCounts),
                                 arrayColumn(krvtest::doubles(tradeYields), tradeCounts)};
    return krv::Util::createTable(krv::BacktestPlugin::xbondSnapshotCols().names, cols);
}

}  // namespace bttest
