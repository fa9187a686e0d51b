// The money rules against the grouped hand formulas, and the kind rows.
#include <algorithm>
#include <cmath>

#include "deriv_fixture.h"

namespace derivtest {
namespace {

// Builds the reference data an OptionPosition is made from: an outer dictionary keyed by symbol,
// here just "O", holding the contract's own fields. The position must therefore be created with
// the name "O". Trade unit 1, commission 0.5 and commission mode 1 are the same for every test;
// the parameters vary what the margin depends on.
DictionarySP optionEntry(int assetType, int type, double strike, double multiplier, double ratio) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("multiplier"), new Double(multiplier));
    d->set(new String("marginRatio"), new Double(ratio));
    d->set(new String("tradeUnit"), new Double(1));
    d->set(new String("commission"), new Double(0.5));
    d->set(new String("deliveryCommissionMode"), new Int(1));
    d->set(new String("underlyingAssetType"), new Int(assetType));
    d->set(new String("type"), new Int(type));
    d->set(new String("strikePrice"), new Double(strike));
    DictionarySP all = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    all->set(new String("O"), d);
    return all;
}

// K goes into the reference entry as strikePrice, while P, U and q are handed to optionMargin()
// directly.
struct MarginCase {
    const char* name;
    int assetType, type;
    double K, U, P;
    long long q;
};

// The grouped formulas, written out per rule.
double handMargin(const MarginCase& c, double M, double r) {
    const double q = static_cast<double>(c.q);
    const bool put = c.type == 2;
    // The out-of-the-money amount never goes below zero: a put with K 100 and U 90 gives 0, not
    // -10, so being in the money does not raise the margin.
    const double otm = put ? std::max(c.U - c.K, 0.0) : std::max(c.K - c.U, 0.0);
    switch (c.assetType) {
        case 1: return q * M * c.P + std::max(q * M * c.U * r - 0.5 * q * M * otm, 0.5 * q * M * c.U * r);
        case 2:
            // The floor of an index put is taken on the strike, that of a call on the underlying.
            // Only the commodity rule uses the ratio r; the other two have their rates built in.
            return q * M * c.P + std::max(0.12 * q * M * c.U - q * M * otm, 0.5 * 0.12 * q * M * (put ? c.K : c.U));
        default: {
            const double inner = c.P + std::max(0.12 * c.U - otm, 0.07 * c.U);
            return put ? q * M * std::min(inner, c.K) : q * M * inner;
        }
    }
}

TEST(DerivativeMoney, WrittenOptionMarginByUnderlyingType) {
    const MarginCase cases[] = {
        {"commodity call deep out of the money: the floor", 1, 1, 100, 80, 2, 3},
        {"commodity call at the money: the full ratio", 1, 1, 100, 100, 2, 3},
        {"commodity put in the money", 1, 2, 100, 90, 12, 2},
        {"stock index call out of the money", 2, 1, 120, 100, 1, 1},
        {"stock index put: the floor on the strike", 2, 2, 50, 100, 1, 1},
        {"ETF call", 3, 1, 3.5, 3, 0.25, 4},
        {"ETF put capped at the strike", 3, 2, 1, 3, 0.9, 1},
        {"ETF put below the cap", 3, 2, 4, 3.5, 0.6, 2},
    };
    for (const MarginCase& c : cases) {
        OptionPosition position("O", optionEntry(c.assetType, c.type, c.K, 10, 0.1));
        const double expected = handMargin(c, 10, 0.1);
        // The tolerance is relative because the two sides may group the factors differently and so
        // round differently in the last digits.
        EXPECT_NEAR(optionMargin(position, c.P, c.U, c.q), expected, std::fabs(expected) * 1e-12) << c.name;
    }
    // Hand values of the four boundary cases.
    EXPECT_DOUBLE_EQ(optionMargin(OptionPosition("O", optionEntry(1, 1, 100, 10, 0.1)), 2, 80, 1), 60);
    // 20 premium plus max(100 - 0, 50).
    EXPECT_DOUBLE_EQ(optionMargin(OptionPosition("O", optionEntry(1, 1, 100, 10, 0.1)), 2, 100, 1), 120);
    // 0.9 + max(0.36 - 2, 0.21) is 1.11, above the strike of 1, so the cap gives 10 x 1.
    EXPECT_DOUBLE_EQ(optionMargin(OptionPosition("O", optionEntry(3, 2, 1, 10, 0.1)), 0.9, 3, 1), 10);
    // 10 premium plus the floor 0.06 x 10 x 50 = 30, since 120 - 500 is negative.
    EXPECT_DOUBLE_EQ(optionMargin(OptionPosition("O", optionEntry(2, 2, 50, 10, 0.1)), 1, 100, 1), 40);
}

TEST(DerivativeMoney, ContractRules) {
    DictionarySP ref = optionEntry(1, 1, 100, 10, 0.1);
    OptionPosition p("O", ref);
    // Mode 1: per contract; mode 2: on the contract value.
    EXPECT_DOUBLE_EQ(p.terms().fee(100, 3), 1.5);
    // 100 x 3 contracts x multiplier 10 x ratio 0.1; the opening cost below adds the fee of 1.5.
    EXPECT_DOUBLE_EQ(futuresMargin(p.terms(), 100, 3), 300);
    EXPECT_DOUBLE_EQ(futuresOpeningCost(p.terms(), 100, 3), 301.5);
    EXPECT_DOUBLE_EQ(optionPremium(p.terms(), 2.5, 4), 100);
    // A copy, so switching the mode leaves the position's own terms alone.
    ContractTerms terms = p.terms();
    terms.deliveryCommissionMode = 2;
    terms.commission = 0.001;
    // 100 x 3 x 10 x 0.001: in this mode the multiplier counts, in mode 1 neither it nor the price
    // does.
    EXPECT_DOUBLE_EQ(terms.fee(100, 3), 3);
    EXPECT_DOUBLE_EQ(priceScaleOf("universal"), 100000);
    EXPECT_DOUBLE_EQ(priceScaleOf("commodity"), 1000);
}

}  // namespace
}  // namespace derivtest
