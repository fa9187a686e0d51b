// The order-detail rows and open-order tables of the futures and crypto
// handlers, and the configuration names they are switched by.
#include "test_futures_helpers.h"

namespace futtest {
namespace {

class OutputsTest : public FuturesCryptoTest {
protected:
    MatchEngineSP snapshotEngine(bool isCrypto, std::vector<std::pair<std::string, double>> c = {}) {
        return make(isCrypto ? CRYPTO_SNAPSHOT : FUTURES_SNAPSHOT, isCrypto ? "BINANCE" : "universal", c);
    }
    void quote(bool isCrypto, long long t, double last, std::vector<double> bids, std::vector<double> offers,
               const std::string& sym = "S") {
        std::vector<double> qty(bids.size(), 5), oqty(offers.size(), 5);
        if (isCrypto) {
            csnaps({{sym, t, last, bids, qty, offers, oqty}});
        } else {
            std::vector<long long> q(bids.size(), 5), oq(offers.size(), 5);
            snaps({{sym, t, last, bids, q, offers, oq}});
        }
    }
};

TEST(FuturesCryptoConfig, OutputOrderTradeFlagIsASecondNameOfOutputTradeRole) {
    struct Case {
        std::vector<std::pair<std::string, double>> keys;
        bool tradeRole;
    };
    const Case cases[] = {{{{"outputOrderTradeFlag", 1}}, true},
                          {{{"outputOrderTradeFlag", 1}, {"outputTradeRole", 0}}, false},
                          {{{"outputOrderTradeFlag", 0}, {"outputTradeRole", 1}}, true},
                          {{}, false}};
    for (const Case& c : cases) {
        Config config;
        getConfigFromArgument(doubleDict(c.keys), config);
        EXPECT_EQ(config.outputTradeRole, c.tradeRole);
    }
}

TEST_F(OutputsTest, OptionalColumnsPerSwitch) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, double>> config;
        // The fill row's optional cells after the eleven base columns, as text.
        std::vector<std::string> futures, crypto;
    };
    const Case cases[] = {
        {"none", {}, {}, {}},
        {"user order id and reject text", {{"outputUserOrderId", 1}, {"outputRejectDetails", 1}}, {"77", ""}, {"77", ""}},
        {"trade flag by its second name", {{"outputOrderTradeFlag", 1}}, {"2"}, {"2"}},
        {"queue position", {{"outputQueuePosition", 1}}, {"0", "10", "0", "", "0"}, {"0", "10", "0", "", "0"}},
        {"sequence number then times", {{"outputSeqNum", 1}, {"outputTimeInfo", 1}}, {"2", "T", "N", "N"},
         {"2", "T", "N", "N"}},
    };
    for (bool isCrypto : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (isCrypto ? " crypto" : " futures"));
            snapshotEngine(isCrypto, c.config);
            const long long t0 = at(10, 0);
            quote(isCrypto, t0, 99, {98, 97}, {100});
            FOrder buy = limitBuy("S", t0, 100, 3);
            buy.id = 77;
            order(buy);
            // The acknowledgement and the fill.
            ASSERT_EQ(details->rows(), 2);
            const std::vector<std::string>& expected = isCrypto ? c.crypto : c.futures;
            ASSERT_EQ(details->columns(), 11 + static_cast<int>(expected.size()));
            EXPECT_EQ(details->getColumn(9)->getInt(1), FILLED);
            for (size_t i = 0; i < expected.size(); ++i) {
                const ConstantSP col = details->getColumn(11 + static_cast<int>(i));
                if (expected[i] == "T")
                    EXPECT_EQ(col->getLong(1), t0) << i;  // the last quote time at entry
                else if (expected[i] == "N")
                    EXPECT_GT(col->getLong(1), 0) << i;  // a clock stamp
                else if (expected[i].empty() && col->getType() != DT_STRING)
                    EXPECT_TRUE(col->isNull(1)) << i;
                else if (col->getType() == DT_DECIMAL128)
                    EXPECT_EQ(number(col, 1), std::stod(expected[i])) << i;
                else
                    EXPECT_EQ(col->getString(1), expected[i]) << i;
            }
        }
    }
}

TEST_F(OutputsTest, QueuePositionsOfRows) {
    // With queue positions the futures handler leaves them null on the
    // acknowledgement before a reject and on the reject; the crypto handler
    // computes them for every row.
    for (bool isCrypto : {false, true}) {
        SCOPED_TRACE(isCrypto);
        snapshotEngine(isCrypto, {{"outputQueuePosition", 1}});
        const long long t0 = at(10, 0);
        // Two orders wait for the first quote: one to be refused, one to rest.
        order(limitBuy("S", t0 - 1, 0, 0));
        order(limitBuy("S", t0 - 1, 97.5, 3));
        quote(isCrypto, t0, 99, {98, 97}, {100});
        ASSERT_EQ(details->rows(), 3);  // acknowledgement and reject, then the resting order's acknowledgement
        for (INDEX r = 0; r < 3; ++r) {
            SCOPED_TRACE(r);
            EXPECT_TRUE(details->getColumn(14)->isNull(r));  // the prior volume is null in every row
            EXPECT_EQ(details->getColumn(11)->isNull(r), !isCrypto && r < 2);
        }
        // Better 5 (the bid at 98), worse 5 (97), 1 better level.
        EXPECT_EQ(number(details->getColumn(11), 2), 5);
        EXPECT_EQ(number(details->getColumn(12), 2), 5);
        EXPECT_EQ(details->getColumn(15)->getInt(2), 1);
    }
}

TEST_F(OutputsTest, SequenceNumbersRunAcrossSymbolsAndRestartAfterReset) {
    for (bool isCrypto : {false, true}) {
        SCOPED_TRACE(isCrypto);
        snapshotEngine(isCrypto, {{"outputSeqNum", 1}});
        const long long t0 = at(10, 0);
        quote(isCrypto, t0, 99, {98}, {100}, "A");
        quote(isCrypto, t0, 99, {98}, {100}, "B");
        order(limitBuy("A", t0, 100, 1));
        order(limitBuy("B", t0, 100, 1));
        std::vector<int> seq;
        for (INDEX r = 0; r < details->rows(); ++r) seq.push_back(static_cast<int>(details->getColumn(11)->getLong(r)));
        EXPECT_EQ(seq, (std::vector<int>{1, 2, 3, 4}));
        reset(false);
        order(marketOf("A", t0, true, 1));
        EXPECT_EQ(details->getColumn(11)->getLong(details->rows() - 1), 2);  // acknowledgement 1, reject 2 (no quote)
    }
}

TEST_F(OutputsTest, ResetWithCancelReportsEveryOpenOrder) {
    struct Case {
        int dataType;
        const char* exchange;
    };
    for (const Case c : {Case{FUTURES_SNAPSHOT, "universal"}, Case{CRYPTO_SNAPSHOT, "BINANCE"},
                         Case{FUTURES_MINUTE, "universal"}, Case{CRYPTO_DAY, "BINANCE"}}) {
        SCOPED_TRACE(c.dataType);
        make(c.dataType, c.exchange);
        const long long t0 = at(10, 0);
        // A resting order, then a waiting order and a waiting cancel request.
        long long resting = 0;
        if (snapshot(c.dataType)) {
            quote(crypto(c.dataType), t0, 99, {98}, {100});
            resting = order(limitBuy("S", t0, 97, 3));
        }
        const long long waiting = order(limitSell("S", t0 + 60000, 101, 2));
        order(cancelOf("S", t0 + 60000, 99));
        const INDEX from = details->rows();
        reset(true);
        // Every row at the time of the last request: none is stamped before
        // a row already written, nor a cancel's row before the cancel was sent.
        const long long t = t0 + 60000;
        std::vector<Row> expected = {{waiting, t, 0, 0, ACKNOWLEDGED}, {waiting, t, 0, 2, CANCELLED}};
        // A waiting cancel request is answered first: its order does not exist.
        // (Day bars take a cancel request at once: it never waits.)
        if (c.dataType != CRYPTO_DAY) expected.insert(expected.begin(), Row{99, t, 0, 0, CANCEL_REJECTED});
        if (resting != 0) expected.push_back({resting, t0, 0, 3, CANCELLED});
        EXPECT_EQ(rows(from), expected);
        EXPECT_EQ(openOrders()->size(), 0);
        // reset(false) writes nothing.
        order(limitSell("S", t0 + 60000, 101, 2));
        const INDEX after = details->rows();
        reset(false);
        EXPECT_EQ(details->rows(), after);
    }
}

TEST_F(OutputsTest, OpenOrderTables) {
    struct Case {
        bool isCrypto;
        bool withPosition;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.isCrypto) + std::to_string(c.withPosition));
        snapshotEngine(c.isCrypto, {{"outputQueuePosition", c.withPosition ? 1.0 : 0.0}});
        TableSP empty = openOrders();
        EXPECT_EQ(empty->columns(), c.withPosition ? 14 : 8);
        EXPECT_EQ(empty->size(), 0);
        if (c.isCrypto) {
            EXPECT_EQ(empty->getColumnExtraParam(3), SCALE);
        }
        // A waiting sell (direction 3) before any quote.
        order({"S", at(9, 59), 5, 1.5, 4, 3});
        TableSP open = openOrders();
        ASSERT_EQ(open->size(), 1);
        EXPECT_EQ(number(open->getColumn(3), 0), 1.5);  // futures: 150000 at the price scale 100000
        EXPECT_EQ(open->getColumn(6)->getInt(0), 3);
        EXPECT_FALSE(open->getColumn(7)->getBool(0));
        if (c.withPosition) {
            for (int k = 8; k <= 12; ++k) EXPECT_TRUE(open->getColumn(k)->isNull(0)) << k;
            // The update time before any quote: null (futures) or 0 (crypto).
            EXPECT_EQ(open->getColumn(13)->isNull(0), !c.isCrypto);
        }
        // Buys, then sells, then waiting orders; a partly filled buy lists its open quantity.
        const long long t0 = at(10, 0);
        quote(c.isCrypto, t0, 99, {98, 97}, {100});
        const long long sell = order(limitSell("S", t0, 101, 2));
        const long long buy = order(limitBuy("S", t0, 100, 8));
        const long long later = order(limitBuy("S", t0 + 5000, 99, 1));
        open = openOrders("S");
        ASSERT_EQ(open->size(), 3);
        EXPECT_EQ(open->getColumn(0)->getLong(0), buy);
        EXPECT_EQ(number(open->getColumn(4), 0), 8);
        EXPECT_EQ(number(open->getColumn(5), 0), 3);
        EXPECT_EQ(open->getColumn(0)->getLong(1), sell);
        EXPECT_EQ(open->getColumn(0)->getLong(2), later);
        EXPECT_TRUE(open->getColumn(7)->getBool(1));
        EXPECT_FALSE(open->getColumn(7)->getBool(2));
        if (c.withPosition) {
            // Both bids are worse than the buy at 100; the update time is the quote's.
            EXPECT_EQ(number(open->getColumn(8), 0), 0);
            EXPECT_EQ(number(open->getColumn(9), 0), 10);
            EXPECT_EQ(open->getColumn(12)->getInt(0), 0);
            EXPECT_TRUE(open->getColumn(11)->isNull(0));
            EXPECT_EQ(open->getColumn(13)->getLong(0), t0);
            EXPECT_EQ(open->getColumn(13)->getLong(2), t0);
        }
        // All symbols joined.
        quote(c.isCrypto, t0, 99, {98}, {100}, "T");
        order({"T", t0, 5, 97, 1, 1});
        EXPECT_EQ(openOrders()->size(), 4);
    }
}

}  // namespace
}  // namespace futtest
