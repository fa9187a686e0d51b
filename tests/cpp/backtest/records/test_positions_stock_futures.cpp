/*
 * Drives stock, bond, futures and option positions through trades, day changes and corporate
 * actions, then compares totals, money and remaining lots with hand-computed numbers. Each trade
 * changes both the running totals and the lot ledger, so several tests read both and expect them
 * to agree. Closes take the oldest lots first, and an oversized close must raise an error and
 * leave totals and lots as they were. Futures and options also read contract terms from a
 * reference dictionary, which the helpers further down build entry by entry.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "Derivatives/PositionFutures.h"
#include "Stock/PositionStock.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using krvtest::errorOf;

namespace {

// Flattens a ledger into (price, quantity) pairs in the order forEachLot visits them, so a
// comparison checks lot order as well as content. The day record and the flag passed to the
// callback are ignored.
std::vector<std::pair<double, long long>> lotsOf(const PositionLedger<TradeData>& lots) {
    std::vector<std::pair<double, long long>> out;
    lots.forEachLot([&](const TradeData& lot, const NoDayRecord*, bool) { out.emplace_back(lot.price, lot.qty); });
    return out;
}

// Compares the two sides through a tuple of the fields listed here. A field that is not in the
// tuple can differ without any test noticing, so extend the list when the struct grows.
bool sameSide(const StockPositionSide& a, const StockPositionSide& b) {
    auto fields = [](const StockPositionSide& s) {
        return std::make_tuple(s.unfinishedCloseQty, s.positionQty, s.dividendRecordQty, s.extraQty, s.dividendCash,
                               s.lastDayQty, s.todayOpenQty, s.todayOpenValue, s.todayCloseQty, s.todayCloseValue,
                               s.totalOpenQty, s.totalOpenValue);
    };
    return fields(a) == fields(b);
}

}  // namespace

TEST(StockPosition, OpenCloseAndDayChange) {
    StockPosition p("600000");
    p.addOpenTrade(true, 100, 10);
    p.addOpenTrade(true, 200, 11);
    p.increaseUnfinishedCloseNum(150, true);
    // 300 units are held and 150 are reserved by the unfinished close, which leaves 150 free.
    EXPECT_EQ(p.getFreePositionQty(true), 150);
    // Takes the 300 units bought today from the 150 free ones; the result may go below zero and is
    // not clamped.
    EXPECT_EQ(p.getRestrictSellClosePosQty(), -150) << "today's buys exceed the free quantity";
    p.decreaseUnfinishedCloseNum(150, true);
    // The return value is the cost of the closed lots, not the sale value: the whole first lot at
    // 10 and 50 units of the second at 11 give 1550.
    EXPECT_DOUBLE_EQ(p.addCloseTrade(true, 150, 12), 100 * 10 + 50 * 11.0);
    EXPECT_EQ(lotsOf(p.lots(true)), (std::vector<std::pair<double, long long>>{{11, 150}}));
    // This has to refer to the position's own data, because the checks after the day change read
    // new values through it.
    const StockPositionSide& s = p.getData().longSide;
    EXPECT_EQ(s.positionQty, 150);
    EXPECT_EQ(s.todayCloseQty, 150);
    EXPECT_DOUBLE_EQ(s.todayCloseValue, 1800);
    EXPECT_EQ(s.totalOpenQty, 300) << "a close does not reduce the open totals";
    // Only the lot at 11 is left, so the gain is (12 - 11) * 150.
    EXPECT_DOUBLE_EQ(p.computeFloatingPnl(12), 150);
    EXPECT_DOUBLE_EQ(p.addCloseTrade(true, 0, 12), 0);

    // A side that still holds units needs a price at the day change. The call fails when the map
    // has no entry for the symbol, and the same change succeeds below once a price is supplied.
    EXPECT_EQ(errorOf([&] { p.updateDate({}); }),
              "[PLUGIN::BACKTEST] Market data for symbol 600000 has not been received yet, and its last price is "
              "unavailable.");
    p.updateDate({{"600000", 12.5}});
    EXPECT_DOUBLE_EQ(p.getData().lastPrice, 12.5);
    // The day change turns the 150 units still held into the previous day's quantity and restarts
    // today's counters.
    EXPECT_EQ(s.lastDayQty, 150);
    EXPECT_EQ(s.todayOpenQty, 0);

    // Closes the rest, so the next day change runs on a flat position. The open total of 300 that
    // survived the earlier partial close is then back at 0.
    p.addCloseTrade(true, 150, 13);
    p.updateDate({});
    EXPECT_DOUBLE_EQ(p.getData().lastPrice, 0) << "flat on both sides needs no price";
    EXPECT_EQ(s.totalOpenQty, 0);
}

TEST(StockPosition, ShortSideMarketValue) {
    StockPosition p("X");
    p.addOpenTrade(false, 100, 10);
    p.addOpenTrade(true, 10, 5);
    // long 10 * 8, short lot (2 * 10 - 8) * 100
    EXPECT_DOUBLE_EQ(p.computeMarketValue(8), 80 + 1200);
    // Long gains (8 - 5) * 10 = 30 and short gains (10 - 8) * 100 = 200; the short side profits
    // from a falling price.
    EXPECT_DOUBLE_EQ(p.computeFloatingPnl(8), 10 * 3 + 100 * 2);
    EXPECT_TRUE(p.isHoldingPosition());
}

// Walks through a dividend in the order the position expects: record the cash rate, credit extra
// units on the exclusion, drop the recorded quantity, collect the cash, then turn the extra units
// into a real lot.
TEST(StockPosition, DividendCycle) {
    StockPosition p("X");
    p.setPosition(150, 10, 11, true);
    p.addOpenTrade(false, 40, 10);
    EXPECT_EQ(p.getData().longSide.lastDayQty, 150);
    p.setDividendRecord(0.5);
    // The three ratios add up to 0.25 extra units per unit held: 37.5 becomes 37 on the long side,
    // and 40 * 0.25 gives 10 on the short side. The returned allotment money covers both sides,
    // 190 * 0.1 * 2 = 38.
    double allot = p.handleExclude(0.05, 0.1, 0.1, 2);
    EXPECT_EQ(p.getData().longSide.extraQty, 37) << "150 * 0.25 truncated";
    EXPECT_EQ(p.getData().shortSide.extraQty, 10);
    EXPECT_DOUBLE_EQ(allot, (150 + 40) * 0.1 * 2);
    p.clearDividendPos();
    // Extra units already count here, 150 + 37, although they become part of positionQty only in
    // convertExtraPos.
    EXPECT_EQ(p.getPositionQty(true), 187);
    // The long side receives 150 * 0.5 = 75 and the short side owes 40 * 0.5 = 20. Collecting uses
    // the amount up, so a second call returns 0.
    EXPECT_DOUBLE_EQ(p.receiveDividendCash(), 75 - 20);
    EXPECT_DOUBLE_EQ(p.receiveDividendCash(), 0);
    p.convertExtraPos();
    EXPECT_EQ(p.getData().longSide.positionQty, 187);
    EXPECT_EQ(lotsOf(p.lots(true)), (std::vector<std::pair<double, long long>>{{10, 150}, {0, 37}}));
    p.convertExtraPos();  // nothing credited: a lot of 0 that the next close removes
    EXPECT_EQ(p.lots(true).lotCount(), 3u);
    // Converted units sit in a lot with price 0, so closing all 187 costs only 150 * 10. The same
    // close also has to clear the zero-quantity lot, or the ledger would not be empty.
    EXPECT_DOUBLE_EQ(p.addCloseTrade(true, 187, 1), 1500);
    EXPECT_TRUE(p.lots(true).empty());
}

TEST(StockPosition, OversizedCloseLeavesThePositionUnchanged) {
    StockPosition p("X");
    p.addOpenTrade(true, 100, 10);
    p.addOpenTrade(true, 50, 11);
    // Taken by value on purpose: a reference would compare the side with itself after the failed
    // close.
    StockPositionSide before = p.getData().longSide;
    // 151 is one more than the two lots hold together, so the close would use up both lots before
    // running short.
    EXPECT_EQ(errorOf([&] { p.addCloseTrade(true, 151, 12); }), "[PLUGIN::BACKTEST] Close position failed.");
    EXPECT_TRUE(sameSide(p.getData().longSide, before));
    EXPECT_EQ(lotsOf(p.lots(true)), (std::vector<std::pair<double, long long>>{{10, 100}, {11, 50}}));
    // The short side was never opened, so even one unit is too many; the long holding does not
    // cover it.
    EXPECT_EQ(errorOf([&] { p.addCloseTrade(false, 1, 12); }), "[PLUGIN::BACKTEST] Close position failed.");
}

// ---- bond ------------------------------------------------------------------------------

TEST(BondPosition, SellsEarlierDaysFirstAndAccrues) {
    BondSecuRefData ref{0.0365, 0, 0, 1};
    BondPosition p(ref, 100, true);
    p.initBottomPosition(10, 99, true);
    p.addBuyTrade(20, 101);
    EXPECT_EQ(p.lastDayQty(), 10);
    EXPECT_DOUBLE_EQ(p.dayPrice(), 99);
    p.addSellTrade(15, 102);  // 10 from the bottom position, 5 from today
    // Profit is scaled by 1/100: the sale brings 1530, the cost is 990 + 505 = 1495, and the
    // result is 0.35.
    EXPECT_DOUBLE_EQ(p.realizedProfit(), (15 * 102.0 - (10 * 99 + 5 * 101)) / 100);
    EXPECT_EQ(p.positionQty(), 15);
    // The bottom position counts as bought, 10 + 20, and the sale does not lower this total.
    EXPECT_EQ(p.totalBuyQty(), 30);

    p.updateDate(103, 100);  // three days of coupon on 15 units
    double daily = 100 * 0.0365 * 15 / 365;
    // One day is worth 100 * 0.0365 * 15 / 365 = 0.15, so three days come to 0.45.
    EXPECT_DOUBLE_EQ(p.interestIncome(), daily + daily + daily);
    EXPECT_EQ(p.lots().dayCount(), 2u);
    p.updateDate(103, 100);
    EXPECT_EQ(p.lots().dayCount(), 3u) << "an empty day still adds an entry";
    EXPECT_DOUBLE_EQ(p.getFloatingProfit(103), 15 * (103 - 101.0) / 100);
    double income = p.interestIncome();
    // A day count of zero or below must add no interest, so the income read just before stays the
    // same.
    p.updateInterest(0);
    p.updateInterest(-2);
    EXPECT_DOUBLE_EQ(p.interestIncome(), income);
}

TEST(BondPosition, OversizedSellLeavesThePositionUnchanged) {
    BondPosition p(BondSecuRefData{}, 1, false);
    p.initBottomPosition(10, 99, false);
    p.addBuyTrade(5, 100);
    // 16 units exceed the 10 from the bottom position plus the 5 bought later. Neither the
    // quantity, the profit nor any lot may change, including the older lot that would be consumed
    // first.
    EXPECT_EQ(errorOf([&] { p.addSellTrade(16, 100); }), "[PLUGIN::BACKTEST] fatal error occurs in closing position.");
    EXPECT_EQ(p.positionQty(), 15);
    EXPECT_DOUBLE_EQ(p.realizedProfit(), 0);
    EXPECT_EQ(lotsOf(p.lots()), (std::vector<std::pair<double, long long>>{{99, 10}, {100, 5}}));
}

// ---- futures and options -------------------------------------------------------------------

namespace {

// The value type is ANY so that one dictionary can hold numbers, strings and nested dictionaries.
DictionarySP dict() { return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr); }

// The mode is passed as a ready constant rather than an int, which lets a test supply a value of
// the wrong type.
DictionarySP contract(double multiplier, double marginRatio, double tradeUnit, double commission, ConstantSP mode) {
    DictionarySP d = dict();
    d->set(new String("multiplier"), new Double(multiplier));
    d->set(new String("marginRatio"), new Double(marginRatio));
    d->set(new String("tradeUnit"), new Double(tradeUnit));
    d->set(new String("commission"), new Double(commission));
    d->set(new String("deliveryCommissionMode"), mode);
    return d;
}

// Wraps one contract entry in the outer dictionary, keyed by symbol, that the position
// constructors look up.
DictionarySP references(const std::string& symbol, const DictionarySP& entry) {
    DictionarySP d = dict();
    d->set(new String(symbol), entry);
    return d;
}

}  // namespace

TEST(FuturePosition, ClosesEarlierDaysFirstAndReportsMoney) {
    DictionarySP refs = references("IF", contract(300, 0.1, 1, 0.5, new Int(1)));
    FuturePosition p("IF", refs);
    p.openPosition(4000, 2);
    p.updateDate();
    p.openPosition(3900, 1);
    // The two contracts opened before the day change go first, although today's contract is
    // cheaper: (8200 - 8000) * 300 = 60000.
    EXPECT_DOUBLE_EQ(p.closePosition(4100, 2, true, false), (2 * 4100.0 - 8000) * 300 * 1);
    EXPECT_EQ(p.positionQty(), 1);
    EXPECT_DOUBLE_EQ(p.positionValue(), 3900);
    EXPECT_DOUBLE_EQ(p.todayCloseValue(), 300 * (2 * 4100.0) * 1);
    EXPECT_DOUBLE_EQ(p.computeMargin(4000), 4000 * 1 * 300 * 1 * 0.1);
    // In mode 1 the commission is a fixed amount per contract, 0.5 * 2, and the price plays no
    // part.
    EXPECT_DOUBLE_EQ(p.terms().fee(4000, 2), 1.0);
    EXPECT_EQ(p.lots().dayCount(), 1u);
    EXPECT_TRUE(p.lots().dayLots(0).empty()) << "emptied day lists remain";

    FuturePosition s("IF", refs);
    s.openPosition(4000, 1);
    // Closing a short side reverses the sign: a rise from 4000 to 4100 loses 100 * 300.
    EXPECT_DOUBLE_EQ(s.closePosition(4100, 1, false, true), (4000 - 4100.0) * 300);
    FuturePosition l("IF", refs);
    l.openPosition(4000, 1);
    EXPECT_DOUBLE_EQ(l.closePosition(3000, 1, true, true), 3000.0 * 300) << "premium mode: full sale value";
}

TEST(FuturePosition, OversizedCloseLeavesThePositionUnchanged) {
    FuturePosition p("IF", references("IF", contract(300, 0.1, 1, 0.5, new Int(2))));
    p.openPosition(4000, 2);
    p.updateDate();
    p.openPosition(3900, 1);
    EXPECT_EQ(errorOf([&] { p.closePosition(4100, 4, true, false); }), "[PLUGIN::BACKTEST] Close num invalid.");
    EXPECT_EQ(p.positionQty(), 3);
    EXPECT_DOUBLE_EQ(p.positionValue(), 11900);
    EXPECT_EQ(p.todayCloseQty(), 0);
    EXPECT_DOUBLE_EQ(p.todayCloseValue(), 0);
    EXPECT_EQ(lotsOf(p.lots()), (std::vector<std::pair<double, long long>>{{4000, 2}, {3900, 1}}));
    // In mode 2 the commission is a rate on turnover, so the price and multiplier enter and the
    // fee grows to 1200000.
    EXPECT_DOUBLE_EQ(p.terms().fee(4000, 2), 0.5 * 300 * 1 * 4000 * 2);
}

TEST(ContractTerms, ReferenceErrorsInOrderAndNothingStoredOnFailure) {
    struct Case {
        DictionarySP refs;
        std::string error;
    };
    // The mode has a valid value but is a DOUBLE, so only the type check can reject it.
    DictionarySP badMode = contract(300, 0.1, 1, 0.5, new Double(1));
    DictionarySP nullRatio = contract(300, 0.1, 1, 0.5, new Int(1));
    nullRatio->set(new String("marginRatio"), Util::createNullConstant(DT_DOUBLE));
    const Case cases[] = {
        {references("IC", contract(1, 1, 1, 1, new Int(1))),
         "[PLUGIN::BACKTEST] Can't get security reference data of symbol IF."},
        {references("IF", badMode), "[PLUGIN::BACKTEST] Invalid security reference data: deliveryCommissionMode should be INT type."},
        {references("IF", nullRatio), "[PLUGIN::BACKTEST] Invalid security reference data: marginRatio is NULL."},
        {references("IF", contract(1, 1, 1, 1, new Int(3))),
         "[PLUGIN::BACKTEST] Invalid deliveryCommissionMode, should be 1 or 2."},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { FuturePosition("IF", c.refs); }), c.error);

    DictionarySP refs = references("IF", contract(300, 0.1, 1, 0.5, new Int(1)));
    FuturePosition p("IF", refs);
    // Replaces the entry in the dictionary the position was built from; the refresh reads that
    // dictionary again and meets the null ratio.
    refs->set(new String("IF"), nullRatio);
    EXPECT_EQ(errorOf([&] { p.updateDateSecurityReferenceData(); }),
              "[PLUGIN::BACKTEST] Invalid security reference data: marginRatio is NULL.");
    EXPECT_DOUBLE_EQ(p.terms().multiplier, 300);
    EXPECT_DOUBLE_EQ(p.terms().marginRatio, 0.1) << "a failed refresh changes nothing";
}

TEST(OptionPosition, OptionTerms) {
    DictionarySP entry = contract(10000, 0.1, 1, 2, new Int(1));
    entry->set(new String("underlyingAssetType"), new Int(3));
    entry->set(new String("type"), new Int(2));
    entry->set(new String("strikePrice"), new Double(2.5));
    entry->set(new String("underlyingCode"), Util::createNullConstant(DT_STRING));
    OptionPosition p("OP", references("OP", entry));
    EXPECT_EQ(p.type(), 2);
    EXPECT_DOUBLE_EQ(p.strikePrice(), 2.5);
    EXPECT_EQ(p.underlyingCode(), "");
    // The entry has no last trading day, and a missing optional value is reported as a null int
    // rather than an error.
    EXPECT_EQ(p.lastTradingDay(), NULL_INT);
    entry->set(new String("type"), new Int(3));
    EXPECT_EQ(errorOf([&] { OptionPosition("OP", references("OP", entry)); }),
              "[PLUGIN::BACKTEST] Invalid option type, should be 1(call) or 2(put).");
    // Puts the type back to a valid value so that the asset type is the only thing left to reject.
    entry->set(new String("type"), new Int(1));
    entry->set(new String("underlyingAssetType"), new Int(0));
    EXPECT_EQ(errorOf([&] { OptionPosition("OP", references("OP", entry)); }),
              "[PLUGIN::BACKTEST] Invalid option underlyingAssetType, should be 1, 2 or 3.");
}
