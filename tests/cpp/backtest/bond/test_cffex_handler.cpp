// The exchange bond aggregator on its own: groups and their flushes, book
// order, trades attached at the next flush, and each flushed group fed once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bond/BondCffexQuotationHandler.h"
#include "krv/types.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

// Drives the exchange bond aggregator by hand, adding quotes and trades with chosen times and then
// checking its two outputs. Totals hold one book per bond that keeps growing until clearTotals,
// while feeds hold a separate book for each flushed group until clearFeeds. Pending quotes reach
// both only at a flush, which a later quote time, a trade after quotes or an explicit flush() sets
// off. The helpers build offers and turn either output into text, so that one comparison covers
// symbol, time, prices and trades.
BondCffexOffer offer(int id, double clean, long long qty, const std::string& party = "p") {
    BondCffexOffer o;
    o.id = id;
    o.cleanPrice = clean;
    o.dirtyPrice = clean + 1;
    o.yield = 2.0;
    o.qty = qty;
    o.party = party;
    return o;
}

// The null id marks a missing side. Passing it for both sides adds a quote that yields no book.
const BondCffexOffer NONE = offer(NULL_INT, 0, 0);

// "symbol:bidPrices/askPrices/tradeQtys" of every total quotation, in walk order.
std::vector<std::string> totals(BondCffexQuotationHandler& h) {
    std::vector<std::string> out;
    for (size_t i = 0; i < h.totalCount(); ++i) {
        const auto& book = h.total(i).extraInfo;
        // The time follows "@", and each number ends in a comma, so "B1@10:10010000,//" reads as
        // one bid, no asks and no trades.
        std::string text = h.totalSymbol(i) + "@" + std::to_string(book.timestamp) + ":";
        for (long long p : book.bidPrices) text += std::to_string(p) + ",";
        text += "/";
        for (long long p : book.askPrices) text += std::to_string(p) + ",";
        text += "/";
        for (long long q : book.trades.tradeQty) text += std::to_string(q) + ",";
        out.push_back(text);
    }
    return out;
}

// Same text form as totals(), but a symbol can appear several times here, once for each group
// flushed since the last clearFeeds.
std::vector<std::string> feeds(BondCffexQuotationHandler& h) {
    std::vector<std::string> out;
    for (size_t i = 0; i < h.feedCount(); ++i) {
        const auto& book = h.feed(i);
        std::string text = h.feedSymbol(i) + "@" + std::to_string(book.timestamp) + ":";
        for (long long p : book.bidPrices) text += std::to_string(p) + ",";
        text += "/";
        for (long long p : book.askPrices) text += std::to_string(p) + ",";
        text += "/";
        for (long long q : book.trades.tradeQty) text += std::to_string(q) + ",";
        out.push_back(text);
    }
    return out;
}

TEST(CffexHandler, OneTimeIsOneSortedGroupFlushedByALaterTime) {
    BondCffexQuotationHandler h;
    h.addQuote("B1", 10, 0.5, offer(1, 100.1, 5), offer(2, 100.5, 5));
    h.addQuote("B1", 10, 0.6, offer(3, 100.3, 5), offer(4, 100.4, 5));
    h.addQuote("B1", 10, 0.7, offer(5, 100.2, 5), NONE);
    EXPECT_FALSE(h.hasReadyQuotations);
    EXPECT_EQ(h.totalCount(), 0u);
    h.addQuote("B2", 20, 0.1, NONE, NONE);  // a later time flushes the first group
    EXPECT_TRUE(h.hasReadyQuotations);
    // Bids run from the highest price down and asks from the lowest up, whatever the arrival
    // order. Prices are integers in units of 0.00001, so 100.3 becomes 10030000.
    EXPECT_EQ(totals(h), (std::vector<std::string>{"B1@10:10030000,10020000,10010000,/10040000,10050000,/"}));
    // The group's last quote sets the accrued interest: 0.7 replaces 0.5 and 0.6.
    EXPECT_DOUBLE_EQ(h.total(0).originInfo.accruedInterest, 0.7);
    // offer() sets no settlement type, so 2 is what the book shows without one.
    EXPECT_EQ(h.total(0).extraInfo.bidSettlTypes, (std::vector<int>{2, 2, 2}));
    // Dirty prices stay unscaled and follow the order of the clean prices, each one higher.
    EXPECT_EQ(h.total(0).originInfo.bidDirtyPrices, (std::vector<double>{101.3, 101.2, 101.1}));
}

TEST(CffexHandler, PricesRoundToTheNearestTickHalvesAway) {
    BondCffexQuotationHandler h;
    h.addQuote("B1", 1, 0, offer(1, 100.000015, 1), offer(2, 100.000025, 1));
    h.flush();
    EXPECT_EQ(h.total(0).extraInfo.bidPrices[0], 10000002);
    // 100.000025 is 10000002.5 ticks. Rounding halves to even would give 10000002 here, so this
    // ask tells the two rules apart; the bid, at 10000001.5, gives 10000002 under both.
    EXPECT_EQ(h.total(0).extraInfo.askPrices[0], 10000003);
}

TEST(CffexHandler, EqualPricesKeepArrivalOrder) {
    BondCffexQuotationHandler h;
    // Six bids at one price leave only arrival to order them, so a sort that is not stable could
    // fail here.
    for (int i = 0; i < 6; ++i) h.addQuote("B1", 1, 0, offer(i, 100.0, 1, "p" + std::to_string(i)), NONE);
    h.flush();
    const auto& parties = h.total(0).extraInfo.bidParties;
    EXPECT_EQ(parties, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5"}));
}

TEST(CffexHandler, TradesSplitGroupsAndJoinTheNextFlush) {
    BondCffexQuotationHandler h;
    h.addQuote("B1", 10, 0, offer(1, 100.1, 5), NONE);
    h.addTrade("B1", 10, 100.15, 7, 2.1);  // flushes the first group; the trade waits
    EXPECT_FALSE(h.hasPendingOffers);
    EXPECT_EQ(totals(h), (std::vector<std::string>{"B1@10:10010000,//"}));
    // The time is still 10, but the trade has already closed the first group, so this ask starts a
    // second one.
    h.addQuote("B1", 10, 0, NONE, offer(2, 100.2, 5));
    h.addQuote("B1", 11, 0, offer(3, 100.0, 5), NONE);  // flushes the second group with the trade
    // The strategy's book keeps both groups, each sorted on its own.
    EXPECT_EQ(totals(h), (std::vector<std::string>{"B1@10:10010000,/10020000,/7,"}));
    // The matching engine gets each group once, as its own book.
    EXPECT_EQ(feeds(h), (std::vector<std::string>{"B1@10:10010000,//", "B1@10:/10020000,/7,"}));
    // Without this, the two groups already checked would show up again beside the one at time 11.
    h.clearFeeds();
    h.flush();
    EXPECT_EQ(feeds(h), (std::vector<std::string>{"B1@11:10000000,//"}));
}

TEST(CffexHandler, ABookOfTradesAloneTakesItsLastTradeTime) {
    BondCffexQuotationHandler h;
    h.addTrade("B1", 30, 100.1, 1, 2.0);
    h.addTrade("B1", 40, 100.2, 2, 2.0);
    h.flush();
    EXPECT_EQ(totals(h), (std::vector<std::string>{"B1@40:/" "/1,2,"}));
    EXPECT_EQ(h.total(0).originInfo.tradeCleanPrices, (std::vector<double>{100.1, 100.2}));
    EXPECT_EQ(feeds(h), (std::vector<std::string>{"B1@40:/" "/1,2,"}));
}

TEST(CffexHandler, WalksFollowFirstEntryAndNoOffersMakeNoBook) {
    BondCffexQuotationHandler h;
    h.addQuote("Z", 1, 0, offer(1, 99, 1), NONE);
    h.addQuote("A", 1, 0, NONE, NONE);  // no offer: no book, but the group goes on
    h.addQuote("M", 1, 0, NONE, offer(2, 101, 1));
    h.flush();
    ASSERT_EQ(h.totalCount(), 2u);
    EXPECT_EQ(h.totalSymbol(0), "Z");
    EXPECT_EQ(h.totalSymbol(1), "M");
    h.clearTotals();
    EXPECT_FALSE(h.hasTotals());
    // Clearing the totals leaves the offer caches in place.
    EXPECT_TRUE(h.hasOfferCaches());
    // A new book of an old symbol after the delivery starts empty.
    h.addQuote("Z", 2, 0, NONE, offer(3, 98, 1));
    h.flush();
    // The bid of 99 from the first book must not reappear beside the new ask.
    EXPECT_EQ(totals(h), (std::vector<std::string>{"Z@2:/9800000,/"}));
}

TEST(CffexHandler, AnEarlierTimeStaysInTheGroup) {
    BondCffexQuotationHandler h;
    h.addQuote("B1", 10, 0, offer(1, 100, 1), NONE);
    h.addQuote("B1", 5, 0, offer(2, 101, 1), NONE);
    EXPECT_FALSE(h.hasReadyQuotations);
    // The recorded time is that of the latest quote, even when it is lower: 5, not 10.
    EXPECT_EQ(h.lastOfferTime, 5);
    h.flush();
    EXPECT_EQ(h.total(0).extraInfo.bidPrices.size(), 2u);
}

TEST(CffexHandler, LongPartyNamesStayWithTheirOffersAcrossGroups) {
    // Names too long to live inside a string object are reused between
    // groups; every book still carries its own offers' names, also when a
    // bond's depth shrinks and grows again.
    BondCffexQuotationHandler h;
    const std::string longName = "Industrial and Commercial Bank of China, ";
    // B1's depth goes 2, 1, 3, 0, 2, so it shrinks, grows, vanishes and returns.
    std::vector<std::vector<std::string>> groups{{"a", "b"}, {"c"}, {"d", "e", "f"}, {}, {"g", "h"}};
    long long time = 1;
    for (const auto& names : groups) {
        std::vector<std::string> bids;
        for (const std::string& n : names) {
            h.addQuote("B1", time, 0, offer(1, 100, 1, longName + n), offer(2, 101, 1, n));
            bids.push_back(longName + n);
        }
        h.addQuote("B2", time, 0, NONE, offer(3, 102, 1, longName + "B2"));
        h.flush();
        ++time;
        // The time has already been advanced, so a failure in the first group is traced as 2.
        SCOPED_TRACE(time);
        // B2 is quoted in every round, but B1 has a book only when the round has names.
        ASSERT_EQ(h.totalCount(), names.empty() ? 1u : 2u);
        if (!names.empty()) {
            EXPECT_EQ(h.total(0).extraInfo.bidParties, bids);
            EXPECT_EQ(h.total(0).extraInfo.askParties, names);
            EXPECT_EQ(h.feed(0).bidParties, bids);
        }
        // B2 is added after B1, so its book is the last one whether or not B1 has any.
        const size_t b2 = h.totalCount() - 1;
        EXPECT_EQ(h.totalSymbol(b2), "B2");
        EXPECT_EQ(h.total(b2).extraInfo.askParties, std::vector<std::string>{longName + "B2"});
        EXPECT_TRUE(h.total(b2).extraInfo.bidParties.empty());
        // Both lists must be emptied each round, or B1's book would gather earlier groups' names
        // and feed(0) would still be the first round's.
        h.clearTotals();
        h.clearFeeds();
    }
}

}  // namespace
