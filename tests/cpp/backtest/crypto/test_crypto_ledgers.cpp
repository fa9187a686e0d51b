// The two crypto ledgers (spot and futures) on small fixtures, as exact
// 8-place decimals.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Crypto/FutureManager.h"
#include "Crypto/SecurityManager.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// "12.345" -> exact decimal.
Dec d(const std::string& text) {
    // The sign is taken off first and put back on the finished raw number, so the digit loop sees
    // digits alone. The text may hold nothing but a leading minus, digits and one dot.
    bool negative = !text.empty() && text[0] == '-';
    std::string body = negative ? text.substr(1) : text;
    size_t dot = body.find('.');
    std::string whole = body.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : body.substr(dot + 1);
    // Padding the fraction to 8 digits sets the scale: "12.345" becomes "12" and "34500000", raw
    // 1234500000. Digits after the eighth place are cut, not rounded.
    frac.resize(8, '0');
    int128 raw = 0;
    for (char c : whole + frac) raw = raw * 10 + (c - '0');
    return Dec::fromRaw(negative ? -raw : raw);
}

// The reverse of d, written digit by digit because the standard library has no to_string for a
// 128-bit integer. Zeros are added up to 9 digits so that one digit stands before the dot: raw 5
// gives "000000005" and then "0.00000005".
std::string str(Dec v) {
    int128 raw = v.raw();
    bool negative = raw < 0;
    if (negative) raw = -raw;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(raw % 10)));
        raw /= 10;
    } while (raw != 0);
    while (digits.size() < 9) digits.insert(digits.begin(), '0');
    std::string out = digits.substr(0, digits.size() - 8) + "." + digits.substr(digits.size() - 8);
    while (out.back() == '0') out.pop_back();
    // The dot stops the removal of zeros, so zeros of the whole part survive: "10.00000000"
    // shrinks to "10." and then to "10".
    if (out.back() == '.') out.pop_back();
    return (negative ? "-" : "") + out;
}

// A security with deliveryCommissionMode 2 (fee on value) unless `perQty`.
Security makeSecurity(const std::string& maker, const std::string& taker, const std::string& marginRatio = "0",
                      const std::string& multiplier = "1", bool perQty = false) {
    Security s;
    s.multiplier = d(multiplier);
    s.makerRate = d(maker);
    s.takerRate = d(taker);
    // An order is placed before it is known whether it fills as maker or taker, so the reservation
    // uses the higher rate and covers both.
    s.reserveRate = s.takerRate >= s.makerRate ? s.takerRate : s.makerRate;
    // One of the two fee factors is 0, which makes a fee depend on either the quantity or the
    // value. The multiplier enters through the value factor.
    s.qtyFeeFactor = perQty ? Dec(1) : Dec(0);
    s.valueFeeFactor = perQty ? Dec(0) : s.multiplier;
    s.marginFactor = d(marginRatio) * s.multiplier;
    return s;
}

// Directions: 1 opens a long, 2 opens a short, 3 closes a long, 4 closes a short. The spot cases
// use 1 as buy and 3 as sell.
SecurityOrder order(int direction, const std::string& qty, const std::string& price) {
    SecurityOrder o;
    o.longSide = direction == 1 || direction == 3;
    o.opening = direction == 1 || direction == 2;
    o.quantity = d(qty);
    o.price = d(price);
    return o;
}

// Places and books an order whole; returns false when prepareOrder refuses it.
bool place(SecurityManager& m, long long id, const std::string& sym, SecurityOrder o) {
    // A refused order is not committed, so no entry exists under its id and a later fill would
    // throw at its lookup.
    if (!m.prepareOrder(sym, o)) return false;
    m.commitOrder(id, sym, o);
    return true;
}

// Opening or closing is read from the booked order, so the order must be placed first and its
// entry must still exist. Without the last argument the fill pays the maker rate.
void fill(SecurityManager& m, long long id, const std::string& sym, const std::string& qty,
          const std::string& price, bool taker = false) {
    const SecurityOrder& o = m.security(sym).orders.at(id);
    SecurityData f{d(qty), d(price)};
    if (o.opening)
        m.openPosition(id, sym, f, taker);
    else
        m.closePosition(id, sym, f, taker);
}

// Amounts are held as text, so a comparison is exact and a failure prints readable numbers. The
// expected values of the cases are given by position: cash, fees, floating, realized, market
// value, margin, funding.
struct Totals {
    std::string cash, fees, floating, realized, marketValue, margin, funding;
};

Totals totals(const SecurityManager& m) {
    const Pnl& p = m.pnl;
    return {str(p.cash), str(p.fees), str(p.floatingPnl), str(p.realizedPnl), str(p.marketValue), str(p.margin),
            str(p.funding)};
}

struct LedgerCase {
    const char* name;
    bool futures;
    std::function<void(SecurityManager&)> run;
    Totals expected;
};

// Sets the cash directly and books the symbol X before pricing it. A last price of "0" means that
// updatePrice is not called.
void start(SecurityManager& m, const std::string& cash, Security s, const std::string& last = "0") {
    m.pnl.cash = d(cash);
    m.securities["X"] = std::move(s);
    if (last != "0") m.updatePrice("X", d(last));
}

// A mark of "0" means the entry has no mark price; the settlement then works with the last price
// of the symbol.
FundingRate funding(long long time, const std::string& rate, const std::string& mark = "0") {
    FundingRate f;
    f.settlementTime = time;
    f.lastFundingRate = d(rate);
    f.markPrice = d(mark);
    f.hasMarkPrice = f.markPrice > Dec(0);
    return f;
}

// Long 2 and short 1 at 100 with no fees and no margin, last price 100.
void hedged(SecurityManager& m, std::vector<FundingRate> rates) {
    Security s = makeSecurity("0", "0");
    // The rates must be in place before start, which takes its own copy of the security. The net
    // position is long 1, so a rate of 0.0001 at 100 moves 0.01.
    s.fundingRates = std::move(rates);
    start(m, "1000", s, "100");
    place(m, 1, "X", order(1, "2", "100"));
    fill(m, 1, "X", "2", "100");
    place(m, 2, "X", order(2, "1", "100"));
    fill(m, 2, "X", "1", "100");
}

}  // namespace

TEST(CryptoLedgers, TotalsAfterOperations) {
    const LedgerCase cases[] = {
        {"spot maker buy: 200.4 reserved, fee 0.198, 2.202 back", false,
         [](SecurityManager& m) {
             start(m, "10000", makeSecurity("0.001", "0.002"), "100");
             ASSERT_TRUE(place(m, 1, "X", order(1, "2", "100")));
             // Reserved at the taker rate although the fill is a maker one: 2 * 100 * 1.002 =
             // 200.4.
             EXPECT_EQ(str(m.pnl.cash), "9799.6");
             fill(m, 1, "X", "2", "99");
             EXPECT_EQ(str(m.pnl.cash + m.calcPreductCash()), "9801.802");
         },
         {"9801.802", "-0.198", "2", "-0.198", "200", "0", "0"}},
        {"spot buy cancelled before any fill returns its reservation", false,
         [](SecurityManager& m) {
             start(m, "10000", makeSecurity("0.001", "0.002"), "100");
             place(m, 1, "X", order(1, "2", "100"));
             // The returned value is the account's cash, not the 200.4 that was given back.
             EXPECT_EQ(str(m.cancelOrder(1, "X")), "10000");
             EXPECT_TRUE(m.security("X").orders.empty());
         },
         {"10000", "0", "0", "0", "0", "0", "0"}},
        {"spot sell of 1.5 over two lots", false,
         [](SecurityManager& m) {
             start(m, "100", makeSecurity("0", "0"), "15");
             place(m, 1, "X", order(1, "1", "10"));
             fill(m, 1, "X", "1", "10");
             place(m, 2, "X", order(1, "1", "12"));
             fill(m, 2, "X", "1", "12");
             place(m, 3, "X", order(3, "1.5", "15"));
             fill(m, 3, "X", "1.5", "15");
             const Security& s = m.security("X");
             // Lots are sold oldest first: 1 * (15 - 10) + 0.5 * (15 - 12) = 6.5. Newest first
             // would give 5.5, and the average cost of 11 would give 6.
             EXPECT_EQ(str(s.realizedPnl), "6.5");
             EXPECT_EQ(str(s.longPosition), "0.5");
             EXPECT_EQ(str(s.longAvgPrice), "12");
             ASSERT_EQ(s.longLots.lotCount(), 1u);
             s.longLots.forEachLot([](const SecurityData& lot, const NoDayRecord*, bool) {
                 EXPECT_EQ(str(lot.qty), "0.5");
                 EXPECT_EQ(str(lot.price), "12");
             });
         },
         {"100.5", "0", "1.5", "6.5", "7.5", "0", "0"}},
        {"spot sell beyond long available is refused", false,
         [](SecurityManager& m) {
             start(m, "100", makeSecurity("0", "0"), "10");
             place(m, 1, "X", order(1, "1", "10"));
             fill(m, 1, "X", "1", "10");
             EXPECT_FALSE(place(m, 2, "X", order(3, "1.5", "10")));
         },
         {"90", "0", "0", "0", "10", "0", "0"}},
        {"spot cancel of a sell returns its quantity, not cash", false,
         [](SecurityManager& m) {
             start(m, "100", makeSecurity("0.001", "0.001"), "10");
             place(m, 1, "X", order(1, "1", "10"));
             fill(m, 1, "X", "1", "10");
             place(m, 2, "X", order(3, "1", "10"));
             // Placing the sell already takes its quantity out of the available amount, so a
             // second sell could not use it again before the fill.
             EXPECT_EQ(str(m.security("X").longAvailable), "0");
             m.cancelOrder(2, "X");
             EXPECT_EQ(str(m.security("X").longAvailable), "1");
         },
         {"89.99", "-0.01", "0", "-0.01", "10", "0", "0"}},
        {"futures long 2 at 100, then a move to 110", true,
         [](SecurityManager& m) {
             start(m, "1000", makeSecurity("0.0002", "0.0005", "0.1"), "100");
             place(m, 1, "X", order(1, "2", "100"));
             // Margin 0.1 * 200 = 20 plus a fee at the taker rate, 0.0005 * 200 = 0.1, leave
             // 979.9. The maker fill costs 0.04, so 0.06 comes back.
             EXPECT_EQ(str(m.pnl.cash), "979.9");
             fill(m, 1, "X", "2", "100");
             EXPECT_EQ(str(m.pnl.cash), "979.96");
             // Margin follows the last price: at 110 it is 22 instead of 20, and the extra 2
             // leaves cash, 979.96 - 2 = 977.96. The gain of 20 stays in floating profit and does
             // not reach cash.
             EXPECT_EQ(m.updatePrice("X", d("110")), 0);
         },
         {"977.96", "-0.04", "20", "-0.04", "0", "-22", "0"}},
        {"futures short closed by a buy: gained 10 plus the freed margin", true,
         [](SecurityManager& m) {
             start(m, "1000", makeSecurity("0", "0", "0.1"), "50");
             place(m, 1, "X", order(2, "1", "50"));
             fill(m, 1, "X", "1", "50");
             // The fall to 40 lowers the margin from 5 to 4, so cash is 996 before the close; 4 of
             // margin and 10 of profit then make 1010.
             m.updatePrice("X", d("40"));
             place(m, 2, "X", order(4, "1", "40"));
             fill(m, 2, "X", "1", "40");
             EXPECT_EQ(str(m.security("X").realizedPnl), "10");
             EXPECT_EQ(str(m.security("X").shortPosition), "0");
         },
         {"1010", "0", "0", "10", "0", "0", "0"}},
        {"futures closing order refused while cash is negative", true,
         [](SecurityManager& m) {
             start(m, "10", makeSecurity("0", "0", "0.1"), "100");
             place(m, 1, "X", order(1, "1", "100"));
             fill(m, 1, "X", "1", "100");
             // Set by hand because the margin of 10 uses the cash up to exactly 0, and an
             // unchanged price would not take it below.
             m.pnl.cash = d("-1");
             EXPECT_FALSE(place(m, 2, "X", order(3, "1", "100")));
             EXPECT_EQ(m.updatePrice("X", d("100")), 3) << "a held symbol reports negative cash";
         },
         {"-1", "0", "0", "0", "0", "-10", "0"}},
        {"funding: long pays, the short side receives", true,
         [](SecurityManager& m) {
             // The long side pays 2 * 100 * 0.0001 = 0.02 and the short side receives 0.01. The
             // net -0.01 is booked in funding and also in the fee total.
             hedged(m, {funding(5, "0.0001")});
             EXPECT_TRUE(m.checkSettlement(5));
         },
         {"999.99", "-0.01", "0", "0", "0", "0", "-0.01"}},
        {"funding: a negative rate charges the short side", true,
         [](SecurityManager& m) {
             hedged(m, {funding(5, "-0.0001")});
             m.checkSettlement(5);
         },
         {"1000.01", "0.01", "0", "0", "0", "0", "0.01"}},
        {"funding at the first row settles, before it is skipped", true,
         [](SecurityManager& m) {
             hedged(m, {funding(4, "0.5"), funding(5, "0.0001")});
             // Skipping to 5 drops the entry at 4, which would have cost 0.5 * 100 = 50, but keeps
             // the one at 5 itself.
             m.skipSettlement(5);
             m.checkSettlement(5);
         },
         {"999.99", "-0.01", "0", "0", "0", "0", "-0.01"}},
        {"funding: two entries at one row, the second at its mark price", true,
         [](SecurityManager& m) {
             hedged(m, {funding(5, "0.0001"), funding(6, "0.0001", "200"), funding(9, "0.0001")});
             // The entry at 5 costs 0.01 at the last price 100 and the one at 6 costs 0.02 at its
             // mark of 200, 0.03 together. The entry at 9 is still ahead, so the cursor stops at
             // 2.
             m.checkSettlement(7);
             EXPECT_EQ(m.security("X").fundingCursor, 2u);
         },
         {"999.97", "-0.03", "0", "0", "0", "0", "-0.03"}},
        {"funding per quantity ignores the price", true,
         [](SecurityManager& m) {
             // Charged by quantity, the cost is 3 * 0.01 = 0.03; by value at the mark of 300 it
             // would be 9.
             Security s = makeSecurity("0", "0", "0", "1", true);
             s.fundingRates = {funding(5, "0.01", "300")};
             start(m, "1000", s, "100");
             place(m, 1, "X", order(1, "3", "100"));
             fill(m, 1, "X", "3", "100");
             m.checkSettlement(5);
         },
         {"999.97", "-0.03", "0", "0", "0", "0", "-0.03"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpotManager spot;
        FutureManager futures;
        // The cast gives both branches the base type; the two manager classes do not convert to
        // each other.
        SecurityManager& m = c.futures ? static_cast<SecurityManager&>(futures) : spot;
        // A failed ASSERT inside a case leaves that lambda alone, so the totals below are still
        // compared.
        c.run(m);
        Totals t = totals(m);
        EXPECT_EQ(t.cash, c.expected.cash);
        EXPECT_EQ(t.fees, c.expected.fees);
        EXPECT_EQ(t.floating, c.expected.floating);
        EXPECT_EQ(t.realized, c.expected.realized);
        EXPECT_EQ(t.marketValue, c.expected.marketValue);
        EXPECT_EQ(t.margin, c.expected.margin);
        EXPECT_EQ(t.funding, c.expected.funding);
    }
}

TEST(CryptoLedgers, CloseOutReturnsOnlyOpeningReservations) {
    // A buy filled in two parts and a filled sell: dropping the entries at the
    // end returns what the buy still holds reserved (nothing) and charges
    // nothing for the sell's fee estimate.
    SpotManager m;
    start(m, "1000", makeSecurity("0.001", "0.001"), "10");
    place(m, 1, "X", order(1, "3", "10"));
    fill(m, 1, "X", "1", "10");
    fill(m, 1, "X", "2", "10");
    place(m, 2, "X", order(3, "3", "10"));
    fill(m, 2, "X", "3", "10");
    Dec before = m.pnl.cash + m.calcPreductCash();
    m.releaseOrders();
    EXPECT_EQ(str(m.pnl.cash), str(before));
    // The buy costs 30 plus a fee of 0.03 and the sell brings 30 less 0.03, so 1000 becomes
    // 999.94.
    EXPECT_EQ(str(m.pnl.cash), "999.94");
    EXPECT_TRUE(m.security("X").orders.empty());
}

TEST(CryptoLedgers, FillsReportTheirFee) {
    FutureManager m;
    start(m, "1000", makeSecurity("0.0002", "0.0005", "0.1"), "100");
    place(m, 1, "X", order(1, "2", "100"));
    // On a value of 200 the taker rate gives 0.0005 * 200 = 0.1, while the maker close below gives
    // 0.0002 * 200 = 0.04.
    EXPECT_EQ(str(m.openPosition(1, "X", {d("2"), d("100")}, true).fee), "0.1");
    place(m, 2, "X", order(3, "2", "100"));
    EXPECT_EQ(str(m.closePosition(2, "X", {d("2"), d("100")}, false).fee), "0.04");
}

TEST(CryptoLedgers, UnknownSymbolOrOrderIsOutOfRange) {
    SpotManager m;
    start(m, "1000", makeSecurity("0", "0"));
    SecurityOrder o = order(1, "1", "1");
    EXPECT_THROW(m.prepareOrder("Y", o), std::out_of_range);
    EXPECT_THROW(m.openPosition(7, "X", {d("1"), d("1")}, false), std::out_of_range);
    // Unlike a fill, a cancel of an unknown order does not throw; it returns the present cash.
    EXPECT_EQ(str(m.cancelOrder(7, "X")), "1000") << "an unknown order changes nothing";
}

TEST(CryptoLedgers, RetiredFilledEntriesKeepTheirReservationCounted) {
    // The same fills booked twice, once retiring each filled entry: the
    // reserved cash of the spot account and the cash after the close-out
    // must not tell them apart.
    struct Case {
        const char* name;
        bool futures;
        std::function<void(SecurityManager&, bool retire)> run;
    };
    const Case cases[] = {
        {"spot buy filled below its price, then a sell", false,
         [](SecurityManager& m, bool retire) {
             start(m, "10000", makeSecurity("0.001", "0.002"), "100");
             // Prices of 8 places: the reservation left by the fills is not 0.
             place(m, 1, "X", order(1, "2", "99.99999999"));
             // The fee part of the reservation is 0.002 * 199.99999998 = 0.39999999996, more than
             // 8 places can hold, so the shares released by the two fills need not add up to it.
             fill(m, 1, "X", "0.5", "99");
             fill(m, 1, "X", "1.5", "99.5");
             if (retire) m.retireOrder(1, "X");
             place(m, 2, "X", order(3, "1", "101"));
             fill(m, 2, "X", "1", "101", true);
             if (retire) m.retireOrder(2, "X");
             place(m, 3, "X", order(1, "1", "90"));  // still open at the end
         }},
        {"futures long and short filled in parts", true,
         [](SecurityManager& m, bool retire) {
             start(m, "10000", makeSecurity("0.0002", "0.0005", "0.1"), "100");
             place(m, 1, "X", order(1, "2", "99.99999999"));
             fill(m, 1, "X", "1.25", "99.9");
             fill(m, 1, "X", "0.75", "99.7", true);
             if (retire) m.retireOrder(1, "X");
             place(m, 2, "X", order(2, "1", "101"));
             fill(m, 2, "X", "1", "101.3");
             if (retire) m.retireOrder(2, "X");
             place(m, 3, "X", order(3, "1", "102"));
             fill(m, 3, "X", "1", "102");
             if (retire) m.retireOrder(3, "X");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpotManager spotKept, spotRetired;
        FutureManager futuresKept, futuresRetired;
        SecurityManager& kept = c.futures ? static_cast<SecurityManager&>(futuresKept) : spotKept;
        SecurityManager& retired = c.futures ? static_cast<SecurityManager&>(futuresRetired) : spotRetired;
        c.run(kept, false);
        c.run(retired, true);
        // The spot case ends with its third order open, so one entry remains; the futures case has
        // retired all three of its orders.
        EXPECT_LE(retired.security("X").orders.size(), 1u) << "only the open order keeps its entry";
        // Compared before the close-out, while the reservation of the open spot order still
        // counts. Dropping the rounding remainder of a retired order would show up here.
        EXPECT_EQ(str(retired.calcPreductCash()), str(kept.calcPreductCash()));
        EXPECT_EQ(totals(retired).cash, totals(kept).cash);
        kept.releaseOrders();
        retired.releaseOrders();
        EXPECT_EQ(totals(retired).cash, totals(kept).cash);
        // A second close-out finds nothing left to return.
        retired.releaseOrders();
        EXPECT_EQ(totals(retired).cash, totals(kept).cash);
    }
    // Unknown ids and symbols change nothing.
    SpotManager m;
    start(m, "1000", makeSecurity("0", "0"));
    m.retireOrder(7, "X");
    // Retiring accepts even an unknown symbol, where prepareOrder would throw.
    m.retireOrder(7, "Y");
    m.releaseOrders();
    EXPECT_EQ(str(m.pnl.cash), "1000");
}
