// The handler bases of stocks, futures and crypto assets, through small
// subclasses that record each row the way the market handlers do.
#include <gtest/gtest.h>

#include "Crypto/CryptoHandler.h"
#include "Futures/FuturesHandler.h"
#include "SimulatorPlugin.h"
#include "Stock/StockHandler.h"
#include "krv/decimal.h"
#include "test_engine.h"

using namespace simtest;
using ExtraType::UserOrderInfo;

namespace {

// A whole multiple of 86400000, so the remainder of a time divided by one day is its time of day
// in milliseconds.
constexpr long long DAY = 86400000LL * 20000;  // some day, at midnight
// Turns a time of day into milliseconds on the test day. For example at(9, 15, 0, 1) is DAY +
// 33300001, as 9 * 60 + 15 = 555 minutes are 33300 seconds.
long long at(int h, int m, int s, int ms = 0) { return DAY + ((h * 60LL + m) * 60 + s) * 1000 + ms; }

// Refuses the append with the given 0-based call numbers.
class FlakyTable : public BasicTable {
public:
    FlakyTable(const std::vector<ConstantSP>& cols, const std::vector<std::string>& names) : BasicTable(cols, names) {}
    // The refusal comes before the base class is reached, so a refused call leaves the table as it
    // was and reports its reason through err and the return value.
    bool append(std::vector<ConstantSP>& values, INDEX& inserted, std::string& err) override {
        // The counter moves on refused calls too, so a given failAt hits a single call: with
        // failAt = 1 the second append fails and the third goes through.
        if (calls++ == failAt) {
            err = "disk full";
            return false;
        }
        return BasicTable::append(values, inserted, err);
    }
    int calls = 0;
    // Calls count up from 0, so -1 matches none of them and the table accepts rows like a plain
    // BasicTable until a test sets this.
    int failAt = -1;
};

// Takes the columns and names from an ordinary empty table and wraps them in a FlakyTable. The
// result is a TableSP, yet a test may cast it back to FlakyTable to set failAt, as the dynamic
// type is fixed here.
TableSP detailTable(const std::vector<DATA_TYPE>& types, const std::vector<int>& scales = {}) {
    TableSP proto = emptyTable(types, scales);
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (INDEX i = 0; i < proto->columns(); ++i) {
        cols.push_back(proto->getColumn(i));
        names.push_back(proto->getColumnName(i));
    }
    return new FlakyTable(cols, names);
}

// The trade details with the refusal text and sequence number columns.
TableSP detailTableWithRejectTextAndSeqNum() {
    // The base types fill columns 0 to 10, so the text pushed first lands at 11 and the number at
    // 12. The flush tests read those positions, so the order of the two pushes matters.
    std::vector<DATA_TYPE> types = baseDetailTypes();
    types.push_back(DT_STRING);
    types.push_back(DT_LONG);
    return detailTable(types);
}

// Sets the details table and leaves the other outputs of the list at their defaults.
OutputTableList outputs(const TableSP& details) {
    OutputTableList list;
    list.orderDetailsOutput = details;
    return list;
}

// Opens the base's protected operations and state to the tests.
class RecordingStockHandler : public StockHandler {
public:
    using StockHandler::StockHandler;
    using StockHandler::cancelRemainQty;
    using StockHandler::cancelUserOrder;
    using StockHandler::isValidUserOrder;
    using StockHandler::lastQuoteTime;
    using StockHandler::orders_;
    using StockHandler::outputEntrustInfo;
    using StockHandler::releaseWaitingOrdersAtMutualTriggerClose;
    // Stores the row in orders_.tradeDetails and writes nothing to a table; outTradeDetail moves
    // the stored rows out later. That gap lets tests inspect rows before a flush.
    void fillMatchResultTable(const std::string& sym, const UserOrderInfo& o, long long time, double tradePrice,
                              long long tradeQty, int status, long long priorQty, const std::string& message,
                              bool) override {
        StockTradeDetail d;
        d.orderId = o.orderId;
        d.symbol = sym;
        d.direction = o.isBuy ? 1 : 2;
        d.sendTime = o.orderTime;
        // Prices are held in thousandths, so an origPrice of 10500 becomes 10.5. It reads
        // origPrice since outputEntrustInfo sets price to 0 for market kinds. A refused cancel
        // reports 0.
        d.orderPrice = status == CANCEL_REJECTED ? 0 : o.origPrice / 1000.0;
        d.orderQty = o.orderQty;
        d.tradeTime = time;
        d.tradePrice = tradePrice;
        d.tradeQty = tradeQty;
        d.orderStatus = status;
        d.sysReceiveTime = o.sysReceiveTime;
        d.message = message;
        d.priorOpenVolumeAtOrderPrice = priorQty;
        // The number is taken when the row is recorded, not when it is written, so a row that is
        // lost in a flush leaves a gap in the written numbers.
        if (extraConfig->outputSeqNum) d.seqNum = extraConfig->nextSeqNum++;
        orders_.tradeDetails.push_back(d);
    }
    // The statuses come in the order of recording, which lets a test check both which rows were
    // produced and their sequence.
    std::vector<int> statuses() const {
        std::vector<int> s;
        for (auto& d : orders_.tradeDetails) s.push_back(d.orderStatus);
        return s;
    }
};

// Builds an untouched order: all of qty is still open, both price fields agree and it is effective
// from the moment it was sent. The price is in thousandths, so 10000 means 10.0. Cancel requests
// use it too, with the id of their target and zero for quantity and price.
UserOrderInfo stockOrder(long long id, bool buy, int type, long long qty, long long price, long long time) {
    UserOrderInfo o;
    o.orderId = id;
    o.isBuy = buy;
    o.orderType = type;
    o.orderQty = o.remainQty = qty;
    o.price = o.origPrice = price;
    o.orderTime = o.effectiveTime = time;
    return o;
}

// The handler gets the address of config, so a test can change config after make and the handler
// sees it. The tests set extra and replace details before they call make, because make passes on
// whatever these hold at that moment.
struct StockFixture : ::testing::Test {
    Config config;
    ExtraType::MESExtraConfig extra;
    TableSP details = detailTable(baseDetailTypes());
    std::unique_ptr<RecordingStockHandler> make(const std::string& symbol, const std::string& exchange = "XSHE") {
        return std::unique_ptr<RecordingStockHandler>(
            new RecordingStockHandler(symbol, exchange, &config, outputs(details), extra));
    }
};

}  // namespace

TEST_F(StockFixture, ValidityOfNewOrders) {
    // One order and the refusal text expected for it; an empty reason means that the order is
    // accepted.
    struct Case {
        const char* what;
        std::string symbol, exchange;
        int dataType;
        bool buy;
        int type;
        long long qty;
        long long time;
        std::string reason;
    };
    const std::string hours = "User orders must be placed during trading hours.";
    const std::string qty = "The order qty does not match the requirements.";
    // The rows sit on both sides of each limit. Both ends of the trading hours are excluded:
    // 09:15:00.000 fails and 09:15:00.001 passes, 14:59:59.999 passes and 15:00:00.000 fails. A
    // buy of 150 is refused where a sell of 150 passes, and the upper limit of 100000 on board 1
    // is not applied to day bars.
    const Case cases[] = {
        {"09:15:00.000", "000001", "XSHE", 1, true, 5, 100, at(9, 15, 0), hours},
        {"09:15:00.001", "000001", "XSHE", 1, true, 5, 100, at(9, 15, 0, 1), ""},
        {"14:59:59.999", "000001", "XSHE", 1, true, 5, 100, at(14, 59, 59, 999), ""},
        {"15:00:00.000", "000001", "XSHE", 1, true, 5, 100, at(15, 0, 0), hours},
        {"day bars ignore hours", "000001", "XSHE", 5, true, 5, 100, at(20, 0, 0), ""},
        {"buy 150", "000001", "XSHE", 1, true, 5, 150, at(10, 0, 0), qty},
        {"sell 150", "000001", "XSHE", 1, false, 5, 150, at(10, 0, 0), ""},
        {"zero", "000001", "XSHE", 1, false, 5, 0, at(10, 0, 0), qty},
        {"board 1 limit 100001", "688001", "XSHG", 1, true, 5, 100001, at(10, 0, 0), qty},
        {"board 1 limit 100001 day bar", "688001", "XSHG", 5, true, 5, 100001, at(10, 0, 0), ""},
        {"board 1 market 50001", "688001", "XSHG", 1, true, 1, 50001, at(10, 0, 0), qty},
        {"board 1 199", "688001", "XSHG", 1, false, 5, 199, at(10, 0, 0), qty},
        {"board 2 XSHG 15", "110001", "XSHG", 1, true, 5, 15, at(10, 0, 0), qty},
        {"board 2 XSHE 20", "123001", "XSHE", 1, true, 5, 20, at(10, 0, 0), ""},
    };
    // Symbol and exchange enter through the constructor, so each case needs its own handler, built
    // after its dataType is set.
    for (const Case& c : cases) {
        config.dataType = c.dataType;
        auto h = make(c.symbol, c.exchange);
        EXPECT_EQ(h->isValidUserOrder(stockOrder(1, c.buy, c.type, c.qty, 10000, c.time)), c.reason) << c.what;
    }
    // a late order checked against a later quote time
    config.dataType = 1;
    auto h = make("000001");
    // The order time of 14:00 would pass by itself; the quote time of 15:00 is what makes the
    // handler refuse it.
    h->lastQuoteTime = at(15, 0, 0);
    EXPECT_EQ(h->isValidUserOrder(stockOrder(1, true, 5, 100, 10000, at(14, 0, 0))), hours);
    // the price band includes its ends; no band lets every price pass
    h->lastQuoteTime = 0;
    // Clearing lastQuoteTime first matters: otherwise the hours text would come back in place of a
    // verdict on the price.
    EXPECT_EQ(h->isValidUserOrder(stockOrder(1, true, 5, 100, 999999999, at(10, 0, 0))), "");
    // The limits use the same thousandths as the order price, so the band is 9.0 to 11.0 and 11001
    // is the smallest price above it.
    h->orders_.upLimitPrice = 11000;
    h->orders_.downLimitPrice = 9000;
    EXPECT_EQ(h->isValidUserOrder(stockOrder(1, true, 5, 100, 11000, at(10, 0, 0))), "");
    EXPECT_EQ(h->isValidUserOrder(stockOrder(1, true, 5, 100, 9000, at(10, 0, 0))), "");
    EXPECT_EQ(h->isValidUserOrder(stockOrder(1, true, 5, 100, 11001, at(10, 0, 0))),
              "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.");
    EXPECT_EQ(h->isValidUserOrder(stockOrder(1, true, 1, 100, 11001, at(10, 0, 0))), "");  // market kinds skip it
}

TEST_F(StockFixture, CancelWindowsAndLookups) {
    config.dataType = 1;
    struct Case {
        const char* what;
        long long cancelTime;
        int status;
        std::string message;
    };
    const std::string window = "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].";
    // Both ends of a window belong to it: 09:20:00.000 and 09:25:00.000 are refused, one
    // millisecond after 09:25 is accepted. The last row sits outside the windows, at the very time
    // of the resting order, so that the rule on the order time alone refuses it.
    const Case cases[] = {
        {"09:25:00.000", at(9, 25, 0), CANCEL_REJECTED, window},
        {"09:25:00.001", at(9, 25, 0, 1), CANCELLED, ""},
        {"09:20:00.000", at(9, 20, 0), CANCEL_REJECTED, window},
        {"15:00:00.000", at(15, 0, 0), CANCEL_REJECTED, window},
        {"14:56:59.999", at(14, 56, 59, 999), CANCELLED, ""},
        {"same time", at(9, 16, 0), CANCEL_REJECTED,
         "The cancelation of an order must be made later than the order time."},
    };
    for (const Case& c : cases) {
        auto h = make("000001");
        UserOrderInfo resting = stockOrder(7, false, 5, 300, 10000, at(9, 16, 0));
        // The order asked for 300, has 250 still open and 40 ahead of it at its price. The cancel
        // row must report 250 and 40, not the original 300.
        h->orders_.rest(resting, OrderRemainInfo{250, 40});
        // The request says buy while the resting order is a sell. Direction 2 in the cancelled row
        // therefore proves that the row describes the resting order, not the request.
        UserOrderInfo cancel = stockOrder(7, true, CANCEL_ORDER, 0, 0, c.cancelTime);
        h->cancelUserOrder(cancel, c.cancelTime, false);
        // A fatal check, since the next line reads element 0 and would be out of range on an empty
        // list.
        ASSERT_EQ(h->orders_.tradeDetails.size(), 1u) << c.what;
        const StockTradeDetail& d = h->orders_.tradeDetails[0];
        EXPECT_EQ(d.orderStatus, c.status) << c.what;
        EXPECT_EQ(d.message, c.message) << c.what;
        if (c.status == CANCELLED) {
            EXPECT_EQ(d.tradeQty, 250);
            EXPECT_EQ(d.priorOpenVolumeAtOrderPrice, 40);
            EXPECT_EQ(d.direction, 2);
            EXPECT_TRUE(h->orders_.sellOrders.empty());
        } else {
            EXPECT_EQ(d.direction, 1);  // the refused request is cleared
            EXPECT_EQ(d.orderQty, 0);
            EXPECT_EQ(h->orders_.sellOrders.size(), 1u);
        }
    }
    // unknown id; a pending order is cancelled only when allowed
    auto h = make("000001");
    // The order waits in pendingOrders and does not rest in the book, so with the last argument
    // false the cancel reports it as not found and leaves it waiting.
    h->orders_.pendingOrders.push_back(stockOrder(9, true, 5, 100, 10000, at(10, 0, 0)));
    UserOrderInfo cancel = stockOrder(9, true, CANCEL_ORDER, 0, 0, at(10, 0, 1));
    h->cancelUserOrder(cancel, at(10, 0, 1), false);
    EXPECT_EQ(h->orders_.tradeDetails.back().message, "The order to be canceled does not exist or has been fully traded.");
    EXPECT_EQ(h->orders_.pendingOrders.size(), 1u);
    // The request is built anew because a refusal clears the one that was passed in, and its id
    // would no longer be sure to match.
    cancel = stockOrder(9, true, CANCEL_ORDER, 0, 0, at(10, 0, 1));
    h->cancelUserOrder(cancel, at(10, 0, 1), true);
    // The first row is the refusal from the first attempt. The second attempt adds two rows: the
    // waiting order had not been acknowledged yet, so its acknowledgement comes before its
    // cancellation.
    EXPECT_EQ(h->statuses(), (std::vector<int>{CANCEL_REJECTED, ACKNOWLEDGED, CANCELLED}));
    EXPECT_TRUE(h->orders_.pendingOrders.empty());
}

TEST_F(StockFixture, AcknowledgementOnceAndRemainder) {
    auto h = make("000001");
    UserOrderInfo o = stockOrder(1, true, 1, 100, 10500, at(10, 0, 0));
    h->outputEntrustInfo(o, at(10, 0, 0), 0, false);
    // Repeating the call with the same order must add no second row.
    h->outputEntrustInfo(o, at(10, 0, 0), 0, false);
    EXPECT_EQ(h->statuses(), (std::vector<int>{ACKNOWLEDGED}));
    EXPECT_EQ(o.price, 0);  // market kinds report no price
    // Nothing was traded, so the first call cancels the full 100. The second finds nothing more to
    // report and adds no row.
    h->cancelRemainQty(o, at(10, 0, 1), 0, true);
    h->cancelRemainQty(o, at(10, 0, 2), 0, true);
    EXPECT_EQ(h->statuses(), (std::vector<int>{ACKNOWLEDGED, CANCELLED}));
    EXPECT_EQ(h->orders_.tradeDetails[1].tradeQty, 100);

    // The handler already exists here; the switch reaches it through the pointer to config. The
    // row count then stays at the 2 from above.
    config.outputOrderAcknowledgement = false;
    UserOrderInfo quiet = stockOrder(2, true, 5, 100, 10500, at(10, 0, 0));
    h->outputEntrustInfo(quiet, at(10, 0, 0), 0, true);
    EXPECT_EQ(h->orders_.tradeDetails.size(), 2u);
}

TEST_F(StockFixture, MutualTriggerCloseAt1500) {
    extra.mutualTrigger = true;
    auto h = make("000001");
    // One waiting item for each outcome at the close: a cancel, a market order, a valid limit
    // order and a limit buy of 150, which breaks the lot rule.
    h->orders_.pendingCancels.push_back(stockOrder(3, true, CANCEL_ORDER, 0, 0, at(14, 59, 0)));
    h->orders_.pendingOrders.push_back(stockOrder(4, true, 1, 100, 10000, at(14, 59, 0)));
    h->orders_.pendingOrders.push_back(stockOrder(5, true, 5, 100, 10000, at(14, 59, 0)));
    h->orders_.pendingOrders.push_back(stockOrder(6, true, 5, 150, 10000, at(14, 59, 0)));
    h->releaseWaitingOrdersAtMutualTriggerClose(at(15, 0, 0));
    // Read by item: the cancel gives the first row, order 4 an acknowledgement and a refusal,
    // order 5 an acknowledgement, order 6 an acknowledgement and a refusal. Waiting cancels are
    // handled before waiting orders, and orders are acknowledged even if they are refused next.
    EXPECT_EQ(h->statuses(), (std::vector<int>{CANCEL_REJECTED, ACKNOWLEDGED, ORDER_REJECTED, ACKNOWLEDGED,
                                               ACKNOWLEDGED, ORDER_REJECTED}));
    EXPECT_EQ(h->orders_.tradeDetails[2].message,
              "In mutualTrigger mode, market orders cannot be handled after the quote at 15:00. ");
    EXPECT_TRUE(h->orders_.pendingOrders.empty() && h->orders_.pendingCancels.empty());
    // Order 5 is the one order that enters the book; the refused ones must not rest there.
    ASSERT_EQ(h->orders_.buyOrders.size(), 1u);
    EXPECT_EQ(h->orders_.buyOrders.begin()->first.orderId, 5);
}

TEST_F(StockFixture, FlushWritesRowsByPositionAndKeepsTheRestOnFailure) {
    // The two switches go with the two extra columns of the table below. Rows are written by
    // position, so switches and table layout have to agree.
    config.outputRejectDetails = true;
    extra.outputSeqNum = true;
    details = detailTableWithRejectTextAndSeqNum();
    auto h = make("000001");
    // None of these ids exists in the book, so each cancel yields one refusal row: four rows
    // waiting, with ids 1 to 4.
    for (long long id = 1; id <= 4; ++id) {
        UserOrderInfo cancel = stockOrder(id, true, CANCEL_ORDER, 0, 0, at(10, 0, 0));
        h->cancelUserOrder(cancel, at(10, 0, 0), false);
    }
    // Row 1 is written by append call 0, row 2 is refused by call 1, and rows 3 and 4 are not
    // tried in this flush.
    static_cast<FlakyTable*>(details.get())->failAt = 1;
    EXPECT_EQ(errorOf([&] { h->outTradeDetail(); }), "append matchResult Table Fail for disk full");
    EXPECT_EQ(details->rows(), 1);
    ASSERT_EQ(h->orders_.tradeDetails.size(), 2u);  // the failed row is not sent again
    EXPECT_EQ(h->orders_.tradeDetails[0].orderId, 3);
    // The second flush uses append calls 2 and 3, which no longer match failAt. The table ends
    // with ids 1, 3 and 4, so id 4 is at row 2.
    h->outTradeDetail();
    EXPECT_EQ(details->rows(), 3);
    EXPECT_TRUE(h->orders_.tradeDetails.empty());
    EXPECT_EQ(details->getColumn(0)->getLong(2), 4);
    EXPECT_EQ(details->getColumn(1)->getString(0), "000001");
    EXPECT_EQ(details->getColumn(9)->getInt(0), CANCEL_REJECTED);
    EXPECT_EQ(details->getColumn(11)->getString(0),
              "The order to be canceled does not exist or has been fully traded.");
    // Row 1 holds order 3, whose number is 3: counting starts at 1, and the number 2 went with the
    // refused row.
    EXPECT_EQ(details->getColumn(12)->getLong(1), 3);  // sequence numbers
}

TEST_F(StockFixture, RefusalTextsStayExactAcrossFlushes) {
    // Written rows leave their texts to later rows: each row still shows its own.
    config.outputRejectDetails = true;
    extra.outputSeqNum = true;
    details = detailTableWithRejectTextAndSeqNum();
    const std::string tooEarly = "The cancelation of an order must be made later than the order time.";
    const std::string notFound = "The order to be canceled does not exist or has been fully traded.";
    auto h = make("000001");
    // Order 7 is used in each round. Its cancel bears the same time as the order, so it is refused
    // and the order stays in the book for the next round.
    h->orders_.rest(stockOrder(7, false, 5, 300, 10000, at(9, 16, 0)), OrderRemainInfo{300, 0});
    h->orders_.rest(stockOrder(8, false, 5, 300, 10000, at(9, 16, 0)), OrderRemainInfo{300, 0});
    std::vector<std::string> expected;
    // The rounds record 2, 4, 4 and 5 rows, 15 in all. With changing counts, a reused row often
    // gets a text other than the one it held before, so a leftover text would show up as a
    // mismatch.
    for (int round = 0; round < 4; ++round) {
        UserOrderInfo early = stockOrder(7, true, CANCEL_ORDER, 0, 0, at(9, 16, 0));
        h->cancelUserOrder(early, at(9, 16, 0), false);
        expected.push_back(tooEarly);
        // Order 8 can be cancelled once. Its row has an empty text and comes after round 0 was
        // flushed, so it checks that an earlier refusal text does not linger in a row without one.
        if (round == 1) {
            UserOrderInfo cancel = stockOrder(8, true, CANCEL_ORDER, 0, 0, at(10, 0, 0));
            h->cancelUserOrder(cancel, at(10, 0, 0), false);
            expected.push_back("");
        }
        for (int k = 0; k <= round; ++k) {
            UserOrderInfo unknown = stockOrder(100 + k, true, CANCEL_ORDER, 0, 0, at(10, 0, 0));
            h->cancelUserOrder(unknown, at(10, 0, 0), false);
            expected.push_back(notFound);
        }
        // Flushing within the loop is what makes rows available for reuse; a single flush at the
        // end would not test this.
        h->outTradeDetail();
    }
    ASSERT_EQ(details->rows(), static_cast<INDEX>(expected.size()));
    for (size_t r = 0; r < expected.size(); ++r)
        EXPECT_EQ(details->getColumn(11)->getString(static_cast<INDEX>(r)), expected[r]) << "row " << r;
}

namespace {

class RecordingFuturesHandler : public FuturesHandler {
public:
    using FuturesHandler::FuturesHandler;
    using FuturesHandler::cancelAllOrders;
    using FuturesHandler::cancelUserOrder;
    using FuturesHandler::orders_;
    using FuturesHandler::outputEntrustInfo;
    using FuturesHandler::priceScale;
    // Keeps just the fields that the futures tests read. The unnamed parameters, such as the trade
    // price, are dropped.
    void fillMatchResultTable(const std::string& sym, const FuturesUserOrderInfo& o, long long time, double,
                              long long qty, int status, long long, const std::string& message, bool) override {
        FutureTradeDetail d;
        d.orderId = o.orderId;
        d.symbol = sym;
        d.tradeTime = time;
        d.tradeQty = qty;
        d.orderStatus = status;
        d.message = message;
        orders_.tradeDetails.push_back(d);
    }
};

// Sets no direction, and the tests below find such orders in sellOrders. The quantity is 2 and
// both times are equal, so the order is active from the start.
FuturesUserOrderInfo futuresOrder(long long id, long long time) {
    FuturesUserOrderInfo o;
    o.orderId = id;
    o.orderType = 5;
    o.orderQty = o.remainQty = 2;
    o.timestamp = o.activeTime = time;
    return o;
}

}  // namespace

TEST(FuturesHandlerBase, CancelWindowsByExchange) {
    struct Case {
        std::string exchange;
        long long time;
        bool refused;
    };
    // The windows depend on the exchange: at 20:59:30 a commodity cancel is refused and an equity
    // cancel passes. For commodities 08:59:00.000 is refused and 09:00:00.001 is allowed again.
    const Case cases[] = {{"commodity", at(20, 59, 30), true},  {"equity", at(20, 59, 30), false},
                          {"universal", at(9, 22, 0), false},   {"commodity", at(8, 59, 0), true},
                          {"commodity", at(9, 0, 0, 1), false}, {"equity", at(9, 25, 0), true}};
    for (const Case& c : cases) {
        Config config;
        ExtraType::MESExtraConfig extra;
        RecordingFuturesHandler h("IF2401", c.exchange, &config, outputs(emptyTable(baseDetailTypes())), extra);
        // The order dates from 08:00, before each of the cancel times, so the rule that a cancel
        // must be later than its order cannot cause a refusal here.
        h.orders_.rest(futuresOrder(1, at(8, 0, 0)), OrderRemainInfo{2, 0});
        FuturesUserOrderInfo cancel = futuresOrder(1, c.time);
        cancel.orderType = CANCEL_ORDER;
        h.cancelUserOrder(cancel, c.time);
        ASSERT_EQ(h.orders_.tradeDetails.size(), 1u);
        EXPECT_EQ(h.orders_.tradeDetails[0].orderStatus, c.refused ? CANCEL_REJECTED : CANCELLED) << c.exchange << c.time;
        if (c.refused) {
            // futuresOrder leaves direction alone, so this value shows that the refusal reset the
            // caller's request.
            EXPECT_EQ(cancel.direction, 1);
        }
    }
    Config config;
    ExtraType::MESExtraConfig extra;
    // The scale depends on the exchange. With 100000 the price 3500.5 becomes 350050000; the
    // commodity result of 3500500 corresponds to a scale of 1000.
    RecordingFuturesHandler universal("X", "universal", &config, outputs(emptyTable(baseDetailTypes())), extra);
    EXPECT_EQ(universal.priceScale, 100000.0);
    EXPECT_EQ(scalePrice(3500.5, universal.priceScale), 350050000);
    RecordingFuturesHandler commodity("X", "commodity", &config, outputs(emptyTable(baseDetailTypes())), extra);
    EXPECT_EQ(scalePrice(3500.5, commodity.priceScale), 3500500);
    // no once-only guard on futures acknowledgements
    FuturesUserOrderInfo o = futuresOrder(2, at(10, 0, 0));
    commodity.outputEntrustInfo(o, at(10, 0, 0), 0, true);
    commodity.outputEntrustInfo(o, at(10, 0, 0), 0, true);
    EXPECT_EQ(commodity.orders_.tradeDetails.size(), 2u);
}

TEST(FuturesHandlerBase, CancelAllOrdersAtTheDayCut) {
    Config config;
    ExtraType::MESExtraConfig extra;
    RecordingFuturesHandler h("IF2401", "equity", &config, outputs(emptyTable(baseDetailTypes())), extra);
    // These two orders lie on either side of the cut at 08:55: one millisecond before it is
    // cancelled, exactly on it is kept.
    h.orders_.rest(futuresOrder(1, at(8, 54, 59, 999)), OrderRemainInfo{2, 0});
    h.orders_.rest(futuresOrder(2, at(8, 55, 0)), OrderRemainInfo{2, 0});
    h.orders_.pendingOrders.push_back(futuresOrder(3, at(8, 0, 0)));
    // With false as the last argument the cut decides which resting orders go; with true, used at
    // the end of the test, the resting orders go whatever their time.
    h.cancelAllOrders(at(10, 0, 0), false);
    // the pending order (acknowledged, then cancelled) and the buy before 08:55
    std::vector<std::pair<long long, int>> rows;
    for (auto& d : h.orders_.tradeDetails) rows.push_back({d.orderId, d.orderStatus});
    // The order of the rows matters as well: waiting orders are dealt with before the resting
    // ones.
    EXPECT_EQ(rows, (std::vector<std::pair<long long, int>>{{3, ACKNOWLEDGED}, {3, CANCELLED}, {1, CANCELLED}}));
    EXPECT_EQ(h.orders_.sellOrders.size(), 1u);

    // at 08:00 the cut is 08:55 of the previous day
    h.orders_.tradeDetails.clear();
    // Sent at 07:00 on the day before, so it precedes that day's cut at 08:55 and is cancelled.
    // Order 2, from 08:55 of the current day, is later than the cut and stays.
    h.orders_.rest(futuresOrder(4, at(7, 0, 0) - 86400000), OrderRemainInfo{1, 0});
    h.cancelAllOrders(at(8, 0, 0), false);
    ASSERT_EQ(h.orders_.tradeDetails.size(), 1u);
    EXPECT_EQ(h.orders_.tradeDetails[0].orderId, 4);
    EXPECT_EQ(h.orders_.sellOrders.size(), 1u);
    h.cancelAllOrders(at(8, 0, 0), true);
    EXPECT_TRUE(h.orders_.sellOrders.empty());
}

TEST(FuturesHandlerBase, WaitingOrdersKeepTheirOrderWhenNodesAreReused) {
    Config config;
    ExtraType::MESExtraConfig extra;
    RecordingFuturesHandler h("IF2401", "equity", &config, outputs(emptyTable(baseDetailTypes())), extra);
    // A reference to the handler's own list, so the edits below reach the handler and the last
    // check sees the list after the cancel.
    auto& pending = h.orders_.pendingOrders;
    for (long long id = 1; id <= 4; ++id) pending.push_back(futuresOrder(id, at(9, 30, 0)));
    // Orders 2 and 3 leave; the next ones take their nodes, one at the front.
    pending.erase(std::next(pending.begin()));
    // After the first erase the list is 1, 3, 4, so the same position now holds order 3 and 1, 4
    // remain.
    pending.erase(std::next(pending.begin()));
    pending.push_back(futuresOrder(5, at(9, 31, 0)));
    pending.push_front(futuresOrder(6, at(9, 31, 0)));
    pending.push_back(futuresOrder(7, at(9, 32, 0)));
    // Appending 5, putting 6 in front and appending 7 gives 6, 1, 4, 5, 7. The cancel must walk
    // the list in that order, wherever the nodes lie in memory.
    h.cancelAllOrders(at(10, 0, 0), true);
    std::vector<long long> cancelled;
    // A waiting order also yields an acknowledgement row, so the rows are filtered to count each
    // order once.
    for (auto& d : h.orders_.tradeDetails)
        if (d.orderStatus == CANCELLED) cancelled.push_back(d.orderId);
    EXPECT_EQ(cancelled, (std::vector<long long>{6, 1, 4, 5, 7}));
    EXPECT_TRUE(pending.empty());
}

namespace {

class RecordingCryptoHandler : public CryptoHandler {
public:
    using CryptoHandler::CryptoHandler;
    using CryptoHandler::cancelUserOrder;
    using CryptoHandler::openOrderColumnTypes;
    using CryptoHandler::orders_;
    // Prices and quantities stay scaled integers here, with no conversion to double, so the flush
    // gets their exact digits.
    void fillMatchResultTable(const std::string& sym, const CryptoUserOrderInfo& o, long long time, int128 price,
                              int128 qty, int status, int128, const std::string& message, bool) override {
        CryptoTradeDetail d;
        d.orderId = o.orderId;
        d.symbol = sym;
        d.tradeTime = time;
        d.tradePrice = price;
        d.tradeQty = qty;
        d.orderQty = o.orderQty;
        d.orderPrice = o.orderPrice;
        d.orderStatus = status;
        d.message = message;
        // Fixed, distinct marks for the two queue volumes, so that a test can tell from the table
        // which of them was written to a column.
        d.openVolumeWithBetterPrice = 5;
        d.priorOpenVolumeAtOrderPrice = 7;
        orders_.tradeDetails.push_back(d);
    }
};

}  // namespace

TEST(CryptoHandlerBase, ScaledQuantitiesAndCancels) {
    Config config;
    config.dataType = CRYPTO_SNAPSHOT;
    // Goes with the five extra columns, 11 to 15, at the end of the types below.
    config.outputQueuePosition = 1;
    ExtraType::MESExtraConfig extra;
    std::vector<DATA_TYPE> types = {DT_LONG,    DT_STRING,     DT_INT,        DT_TIMESTAMP,  DT_DECIMAL128, DT_DECIMAL128,
                                    DT_TIMESTAMP, DT_DECIMAL128, DT_DECIMAL128, DT_INT,        DT_NANOTIMESTAMP,
                                    DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_INT};
    TableSP details = emptyTable(types, {0, 0, 0, 0, 8, 8, 0, 8, 8, 0, 0, 8, 8, 8, 8, 0});
    RecordingCryptoHandler h("BTC", "any", &config, outputs(details), 8, extra);
    EXPECT_EQ(h.openOrderColumnTypes[3], DT_DECIMAL128);

    CryptoUserOrderInfo resting;
    resting.orderId = 1;
    resting.timestamp = at(3, 0, 0);
    // The cast makes the product 128 bits wide. 100 * 100000000 is 10000000000, which overflows a
    // 32-bit int; at scale 8 it stands for 100.
    resting.price = resting.orderPrice = 100 * static_cast<int128>(100000000);
    resting.orderQty = 100000000;
    h.orders_.rest(resting, CryptoOrderRemainInfo{50000000, 0});  // 0.5 open
    CryptoUserOrderInfo cancel;
    cancel.orderId = 1;
    cancel.orderType = CANCEL_ORDER;
    cancel.timestamp = at(23, 59, 0);  // any time of day
    h.cancelUserOrder(cancel, cancel.timestamp);
    // A copy with an id that is not in the book. It carries no price or quantity, and its row must
    // show zeros with eight decimals in those columns.
    CryptoUserOrderInfo unknown = cancel;
    unknown.orderId = 2;
    h.cancelUserOrder(unknown, cancel.timestamp);
    h.outTradeDetail();

    ASSERT_EQ(details->rows(), 2);
    EXPECT_EQ(details->getColumn(9)->getInt(0), CANCELLED);
    EXPECT_EQ(details->getColumn(8)->getString(0), "0.50000000");
    EXPECT_EQ(details->getColumn(4)->getString(0), "100.00000000");
    // The mark 5 set in fillMatchResultTable, read at scale 8.
    EXPECT_EQ(details->getColumn(11)->getString(0), "0.00000005");
    EXPECT_TRUE(details->getColumn(14)->isNull(0));  // no prior open volume in crypto rows
    EXPECT_EQ(details->getColumn(9)->getInt(1), CANCEL_REJECTED);
    EXPECT_EQ(details->getColumn(8)->getString(1), "0.00000000");
    EXPECT_EQ(details->getColumn(4)->getString(1), "0.00000000");
}

TEST(CryptoHandlerBase, DecimalsWrittenAtTheHandlersScaleWhateverTheColumnScale) {
    // A remainder of 0.5 at price 100 from a handler at scale 8.
    Config config;
    config.dataType = CRYPTO_SNAPSHOT;
    ExtraType::MESExtraConfig extra;
    const std::vector<DATA_TYPE> types = {DT_LONG,       DT_STRING,     DT_INT, DT_TIMESTAMP,    DT_DECIMAL128,
                                          DT_DECIMAL128, DT_TIMESTAMP,  DT_DECIMAL128, DT_DECIMAL128, DT_INT,
                                          DT_NANOTIMESTAMP};
    struct Case {
        int columnScale;
        std::string qty, price;
    };
    // The handler holds 0.5 as 50000000 at scale 8. A column at scale 4 needs 5000 and one at
    // scale 10 needs 5000000000, so the expected texts differ in their digits but not in value.
    for (const Case& c : {Case{4, "0.5000", "100.0000"}, Case{8, "0.50000000", "100.00000000"},
                          Case{10, "0.5000000000", "100.0000000000"}}) {
        const int s = c.columnScale;
        TableSP details = detailTable(types, {0, 0, 0, 0, s, s, 0, s, s, 0, 0});
        RecordingCryptoHandler h("BTC", "any", &config, outputs(details), 8, extra);
        CryptoUserOrderInfo resting;
        resting.orderId = 1;
        resting.orderPrice = 100 * static_cast<int128>(100000000);
        h.orders_.tradeDetails.clear();
        h.orders_.rest(resting, CryptoOrderRemainInfo{50000000, 0});
        CryptoUserOrderInfo cancel;
        cancel.orderId = 1;
        // The resting order keeps its default time, so a time of 1 is enough to count as later.
        cancel.timestamp = 1;
        h.cancelUserOrder(cancel, 1);
        h.outTradeDetail();
        ASSERT_EQ(details->rows(), 1) << s;
        EXPECT_EQ(details->getColumn(8)->getString(0), c.qty) << s;
        EXPECT_EQ(details->getColumn(4)->getString(0), c.price) << s;
    }

    // A column that cannot hold a value refuses it; the rows after it wait for the next flush.
    TableSP tight = detailTable(types, {0, 0, 0, 0, 38, 38, 0, 38, 38, 0, 0});
    RecordingCryptoHandler h("BTC", "any", &config, outputs(tight), 8, extra);
    for (long long id : {1, 2, 3}) {
        CryptoUserOrderInfo resting;
        resting.orderId = id;
        resting.price = id;
        // A 128-bit integer at scale 38 reaches no further than about 1.7, so a price of 100
        // cannot be stored, while a quantity of 1 at scale 8, or 0.00000001, fits. Order 2 alone
        // gets a price that fails.
        resting.orderPrice = id == 2 ? 100 * static_cast<int128>(100000000) : 0;
        h.orders_.rest(resting, CryptoOrderRemainInfo{1, 0});
    }
    for (long long id : {1, 2, 3}) {
        CryptoUserOrderInfo cancel;
        cancel.orderId = id;
        cancel.timestamp = 1;
        h.cancelUserOrder(cancel, 1);
    }
    // The error names the column by index and name and gives the value at the handler's scale.
    EXPECT_EQ(errorOf([&] { h.outTradeDetail(); }),
              "append matchResult Table Fail for the column 4 (c4), which cannot hold the decimal 100.00000000.");
    EXPECT_EQ(tight->rows(), 1);
    // As with a refused append, the failing row is dropped: order 1 is in the table, order 2 is
    // gone and order 3 waits. The next flush brings the table to 2 rows.
    ASSERT_EQ(h.orders_.tradeDetails.size(), 1u);
    EXPECT_EQ(h.orders_.tradeDetails[0].orderId, 3);
    h.outTradeDetail();
    EXPECT_EQ(tight->rows(), 2);
}
