// The engines keep running sums over the holdings that each booking of the
// account moves by its own difference (the futures' floating P&L and margin,
// the written options' margin); the account values the holdings afresh.
// Over random openings, closes and price moves the two agree.
#include <algorithm>
#include <cmath>
#include <random>

#include "backtest/derivatives/deriv_fixture.h"

namespace derivtest {
namespace {

class ContractSums : public DerivTest {
protected:
    // A random opening or close of 1 to 5 contracts of a random side near
    // `base`, booked through the engine as its order roads book them.
    template <class Engine>
    void bookRandom(Engine& e, std::mt19937& rng, const std::string& symbol, double base) {
        std::uniform_real_distribution<double> move(-0.05, 0.05);
        const bool isLong = rng() % 2 == 0;
        const double price = std::round(base * (1 + move(rng)) * 100) / 100;
        const long long qty = 1 + static_cast<long long>(rng() % 5);
        auto& side = isLong ? *e.getLongPosition(symbol) : *e.getShortPosition(symbol);
        if (rng() % 3 != 0 && side.positionQty() > 0) {
            e.bookClosing(side, isLong ? Direction::CLOSE_LONG : Direction::CLOSE_SHORT, price,
                          std::min(qty, side.positionQty()));
        } else {
            e.bookOpening(side, isLong ? Direction::OPEN_LONG : Direction::OPEN_SHORT, price, qty, false);
        }
    }
};

TEST_F(ContractSums, FuturesRunningSumsAgreeWithTheAccountsValue) {
    FutureBacktestEngine& e = futures(config(FUTURES_ACCOUNT, 3, 3, 1e9),
                                      futuresReference({{"F", 10, 0.1, 1, 0.5, 1}, {"G", 5, 0.2, 2, 0.001, 2}}));
    quote(e, "F", 100);
    quote(e, "G", 50);
    std::mt19937 rng(11);
    FutureBacktestEngine::HoldingsScope scope(e);
    for (int i = 0; i < 400; ++i) {
        const bool f = rng() % 2 == 0;
        bookRandom(e, rng, f ? "F" : "G", f ? 100 : 50);
        if (i % 37 == 0) e.notePrice(f ? "F" : "G", f ? 100 + i % 7 : 50 - i % 5);
        const AccountValue v = e.account().value(DayPrices{D0, &e.lastPrices(), true});
        ASSERT_TRUE(v.priced);
        ASSERT_NEAR(e.computeFloatingPnl(), v.floatingPnl, 1e-6) << i;
        ASSERT_NEAR(e.computeRealTimeMargin(), v.margin, 1e-6) << i;
    }
}

TEST_F(ContractSums, WrittenOptionMarginAgreesWithTheAccountsValue) {
    OptionBacktestEngine& e = options(config(OPTION_ACCOUNT, 3, 3, 1e9),
                                      optionReference({{"C", 1, 1, 100, 10, 0.1, 1, 0.5, 1, D0 + 20},
                                                       {"P", 2, 2, 3000, 100, 0.12, 1, 0.5, 1, D0 + 20}}));
    quote(e, "C", 5);
    quote(e, "P", 40);
    e.underlyingPriceBook()["C"] = 102;
    e.underlyingPriceBook()["P"] = 2950;
    std::mt19937 rng(5);
    OptionBacktestEngine::HoldingsScope scope(e);
    for (int i = 0; i < 400; ++i) {
        const bool c = rng() % 2 == 0;
        bookRandom(e, rng, c ? "C" : "P", c ? 5 : 40);
        const AccountValue v = e.account().value(DayPrices{D0, &e.lastPrices(), true});
        ASSERT_TRUE(v.priced);
        ASSERT_NEAR(e.computeShortRealTimeMargin(), v.margin, 1e-6) << i;
        ASSERT_NEAR(e.computeFloatingPnl(true), v.floatingPnl, 1e-6) << i;
        ASSERT_NEAR(e.computeTotalMarketValue(), v.marketValue, 1e-6) << i;
    }
}

}  // namespace
}  // namespace derivtest
