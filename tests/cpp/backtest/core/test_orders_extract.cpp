// Strategy order messages into order records: the form of each account kind
// and algorithm type, chunked reading with consecutive ids, the row checks
// with their exact refusals, limit-price rejections and the status setter.
#include <memory>

#include "test_orders_fixture.h"

namespace bttest {
namespace {

// An empty subclass that gives these tests a suite name of their own; the engine and message
// builders they use come in through the fixture header.
class OrderExtraction : public OrdersTest {};

// The record fields a form fills, as one text.
std::string describe(const GeneralOrderInfo& o) {
    // Default stream formatting keeps the expected texts short: 10.0 reads "10" and 9.5 reads
    // "9.5", where std::to_string would give "10.000000". It also rounds to six significant
    // digits, so prices that differ further down compare as equal in these texts.
    auto num = [](double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    // This head is written for each record. Both times are printed so that an update time that
    // differs from the order time shows up in the comparison.
    std::string text = o.symbol + " id" + std::to_string(o.orderId) + " t" + std::to_string(o.time) + "/" +
                       std::to_string(o.updateTime) + " type" + std::to_string(toCode(o.orderType)) + " dir" +
                       std::to_string(toCode(o.direction)) + " " + num(o.price) + "x" + std::to_string(o.qty) + " st" +
                       std::to_string(toCode(o.status)) + " [" + o.label + "|" + o.account + "]";
    // From here on a group is printed if at least one of its tested fields differs from its idle
    // value, and then the group is printed whole. A plain option row has stop 0 and tif 0, yet its
    // source alone brings out " srcXSHE stop0 tif0".
    if (!o.symbolSource.empty() || o.stopPrice != 0 || o.timeInForce != 0)
        text += " src" + o.symbolSource + " stop" + num(o.stopPrice) + " tif" + std::to_string(o.timeInForce);
    if (o.algoType != AlgoType::NONE) text += " algo" + std::to_string(toCode(o.algoType));
    // The idle expiry is NULL_LONG, not 0, so an expiry of 0 would make this group appear.
    if (o.takeProfitPrice != 0 || o.slippage != 0 || o.expireTime != NULL_LONG)
        text += " tp" + num(o.takeProfitPrice) + " slip" + num(o.slippage) + " exp" + std::to_string(o.expireTime);
    // Prices alone do not bring this group out: a record with a bid price but both quantities 0
    // and settlement type 0 prints nothing here. A new field tested through this text needs its
    // own trigger, or a wrong value stays unseen.
    if (o.bidQty != 0 || o.askQty != 0 || o.settlType != 0)
        text += " bid" + num(o.bidPrice) + "x" + std::to_string(o.bidQty) + " ask" + num(o.askPrice) + "x" +
                std::to_string(o.askQty) + " settl" + std::to_string(o.settlType) + " ch" + o.channel;
    // For the two flags -1 means not filled. The bond case relies on this: its expected text ends
    // at the channel, so a bond record must leave both flags at -1.
    if (o.bidOffsetFlag != -1 || o.askOffsetFlag != -1)
        text += " flags" + std::to_string(o.bidOffsetFlag) + "/" + std::to_string(o.askOffsetFlag);
    if (o.repayQty != 0) text += " repay" + std::to_string(o.repayQty);
    return text;
}

// Each case sends one row through an engine of its own and compares the whole record as text. A
// field filled by mistake therefore fails a case just as a missing one does.
TEST_F(OrderExtraction, EachKindReadsItsFormIntoTheRecord) {
    OrderRow plain;
    // The same row with all its extras set serves several accounts, so the expected texts differ
    // just by what each account takes from it: the take-profit 11 shows up for the stock stop
    // order but not for the futures account.
    OrderRow stop = plain;
    stop.stop = 9.5;
    stop.takeProfit = 11;
    stop.slippage = 0.01;
    stop.expire = T0 + 60000;
    stop.tif = 2;
    OrderRow bond;
    bond.symbol = "220001.IB";
    bond.type = 1;
    bond.direction = 3;
    bond.bidPrice = 99.5;
    bond.bidQty = 100;
    bond.askPrice = 100.5;
    // The ask side has a price but no quantity. The price must still reach the record, as
    // "ask100.5x0".
    bond.askQty = 0;
    bond.settlType = 1;
    bond.channel = "c1";
    // The copy carries the plain row's direction, price and quantity, yet the expected text says
    // "dir-1 0x0": a bilateral quote leaves the one-sided fields of the record alone and fills the
    // bid and ask pairs and flags instead.
    OrderRow quote = plain;
    quote.symbol = "IF2401";
    quote.bidPrice = 3500;
    quote.bidQty = 2;
    quote.askPrice = 3510;
    quote.askQty = 3;
    quote.bidFlag = 3;
    quote.askFlag = 4;
    OrderRow credit = plain;
    credit.direction = 4;
    // Shared start of the cases that keep the default symbol. The update time is expected to equal
    // the order time, and the id is 1 because each case has a new engine. The bond and the
    // bilateral quote have other symbols and spell out their own start.
    const std::string head = "000001.XSHE id1 t" + std::to_string(T0) + "/" + std::to_string(T0) + " type5 ";
    struct Case {
        const char* name;
        Strategy kind;
        bool multiAsset;
        int algoType;
        Form form;
        OrderRow row;
        std::string expected;
    };
    // The pairs to compare are those sharing the twelve-field form. With algorithm type 5 a stock
    // account keeps source, stop, tif, take-profit, slippage and expiry. In a multi-asset engine
    // the stock account drops all of these, and the futures account keeps just source, stop and
    // tif. For credit, direction 4 copies the quantity 100 into the repay quantity.
    const Case cases[] = {
        {"stock, basic form", STOCK, false, 0, BASIC, plain, head + "dir1 10x100 st4 [lb|stock]"},
        {"stock type 9 stays plain but keeps its type", STOCK, false, 9, BASIC, plain,
         head + "dir1 10x100 st4 [lb|stock] algo9"},
        {"credit, direction 4 repays", SECURITIES_CREDIT, false, 0, BASIC, credit,
         head + "dir4 10x100 st4 [lb|] repay100"},
        {"futures, nine fields", FUTURES_ACCOUNT, false, 0, FUTURES, stop,
         head + "dir1 10x100 st4 [lb|futures] srcXSHE stop9.5 tif2"},
        {"option, nine fields", OPTION_ACCOUNT, false, 0, FUTURES, plain,
         head + "dir1 10x100 st4 [lb|option] srcXSHE stop0 tif0"},
        {"stock stop order, twelve fields", STOCK, false, 5, ALGO, stop,
         head + "dir1 10x100 st4 [lb|stock] srcXSHE stop9.5 tif2 algo5 tp11 slip0.01 exp" +
             std::to_string(T0 + 60000)},
        {"stock account of a multi-asset engine, twelve fields without levels", STOCK, true, 0, ALGO, stop,
         head + "dir1 10x100 st4 [lb|stock]"},
        {"futures account of a multi-asset engine keeps source, stop and tif", FUTURES_ACCOUNT, true, 0, ALGO, stop,
         head + "dir1 10x100 st4 [lb|futures] srcXSHE stop9.5 tif2"},
        {"bond, eleven fields", BOND, false, 0, BOND_FORM, bond,
         "220001.IB id1 t" + std::to_string(T0) + "/" + std::to_string(T0) +
             " type1 dir3 0x0 st4 [lb|] bid99.5x100 ask100.5x0 settl1 chc1"},
        {"bilateral quote", FUTURES_ACCOUNT, false, 8, BILATERAL, quote,
         "IF2401 id1 t" + std::to_string(T0) + "/" + std::to_string(T0) +
             " type5 dir-1 0x0 st4 [lb|futures] srcXSHE stop0 tif0 algo8 bid3500x2 ask3510x3 settl0 ch flags3/4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine per case keeps the id at 1 and keeps the field map of one form from helping
        // or spoiling the next.
        auto e = engine(c.kind, c.multiAsset);
        std::vector<GeneralOrderInfo> orders;
        e->extractUserOrderInfo(message(c.form, {c.row}), "lb", c.algoType, orders);
        // An assertion, not an expectation, since orders[0] is read right after it.
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(describe(orders[0]), c.expected);
        // One row uses up one id, so the counter moves from 1 to 2.
        EXPECT_EQ(e->orders().nextOrderId(), 2);
    }
}

// One engine reads messages of different forms one after another, with a
// refused one between them: each reads as on a fresh engine (the engine keeps
// its field map from message to message), and no message stays referenced.
TEST_F(OrderExtraction, FormsInTurnOnOneEngineReadAsOnAFreshOne) {
    OrderRow stop;
    stop.stop = 9.5;
    stop.takeProfit = 11;
    stop.slippage = 0.01;
    stop.expire = T0 + 60000;
    stop.tif = 2;
    OrderRow bad;
    bad.qty = 0;
    struct Step {
        int algoType;
        Form form;
        OrderRow row;
        bool refused;
    };
    // The order is the point of the test: short form, long form, a refused short one, then short,
    // long and short again. This covers both changes of form and the state left behind when a
    // message is refused halfway.
    const Step steps[] = {{0, BASIC, OrderRow{}, false}, {5, ALGO, stop, false}, {0, BASIC, bad, true},
                          {0, BASIC, OrderRow{}, false}, {6, ALGO, stop, false}, {0, BASIC, OrderRow{}, false}};
    auto e = engine(STOCK);
    for (const Step& step : steps) {
        // The table is kept in a variable so that its reference count can be looked at after the
        // extraction.
        TableSP table = message(step.form, {step.row});
        std::vector<GeneralOrderInfo> orders;
        const std::string error = krvtest::errorOf([&] { e->extractUserOrderInfo(table, "lb", step.algoType, orders); });
        // The two references are the table's own and the handle getColumn returns; a column still
        // held by the engine would make it three. The check stands before the branch on refusal,
        // so the error path must let go of the message as well.
        EXPECT_EQ(table->getColumn(0).count(), 2) << "the engine keeps no reference to the message";
        if (step.refused) {
            EXPECT_EQ(error, "[PLUGIN::BACKTEST] Order qty must greater than zero.");
            continue;
        }
        ASSERT_EQ(error, "<no error>");
        auto fresh = engine(STOCK);
        // A new engine would start at id 1 while the shared one has moved on, and the id is part
        // of the compared text. Taking it from the record also avoids assuming here which ids a
        // refused message uses.
        fresh->orders().nextOrderId() = orders.at(0).orderId;
        std::vector<GeneralOrderInfo> expected;
        fresh->extractUserOrderInfo(message(step.form, {step.row}), "lb", step.algoType, expected);
        EXPECT_EQ(describe(orders.at(0)), describe(expected.at(0)));
    }
}

// With 1500 rows the message does not fit into one chunk of 1024, so ids, row order and values
// must carry on across the border between row 1023 and row 1024.
TEST_F(OrderExtraction, LongMessagesKeepRowOrderAndConsecutiveIds) {
    auto e = engine(STOCK);
    // Starting at 40 shows that the ids follow the engine's counter and not the row index: they
    // run from 40 to 1539.
    e->orders().nextOrderId() = 40;
    std::vector<OrderRow> rows(1500);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Quantity and time differ in each row, so a shifted or repeated chunk is noticed. The
        // quantity starts at 1 because 0 would be refused.
        rows[i].qty = static_cast<long long>(i + 1);
        rows[i].time = T0 + static_cast<long long>(i);
    }
    std::vector<GeneralOrderInfo> orders;
    e->extractUserOrderInfo(message(BASIC, rows), "", 0, orders);
    ASSERT_EQ(orders.size(), 1500u);
    for (size_t i = 0; i < orders.size(); ++i) {
        // Assertions stop at the first wrong row instead of reporting up to 1500 of them.
        ASSERT_EQ(orders[i].orderId, 40 + static_cast<long long>(i));
        ASSERT_EQ(orders[i].qty, static_cast<long long>(i + 1));
        ASSERT_EQ(orders[i].time, T0 + static_cast<long long>(i));
    }
    EXPECT_EQ(e->orders().nextOrderId(), 1540);

    // A bad row in the second chunk: the first chunk's ids stay used.
    rows[1200].qty = 0;
    orders.clear();
    // Row 1200 lies in the second chunk, rows 1024 to 1499. What the list holds after the refusal
    // is not fixed by this test.
    EXPECT_EQ(krvtest::errorOf([&] { e->extractUserOrderInfo(message(BASIC, rows), "", 0, orders); }),
              "[PLUGIN::BACKTEST] Order qty must greater than zero.");
    // The first chunk took ids 1540 to 2563, so the next one is 2564. The refused chunk takes
    // none, not even for its good rows before row 1200.
    EXPECT_EQ(e->orders().nextOrderId(), 1540 + 1024);

    // No rows: no record, no id.
    orders.clear();
    e->extractUserOrderInfo(message(BASIC, {}), "", 0, orders);
    EXPECT_TRUE(orders.empty());
    EXPECT_EQ(e->orders().nextOrderId(), 1540 + 1024);
}

TEST_F(OrderExtraction, ExtractionLeavesTheRunLoopsChunkAlone) {
    // A callback submits orders while the loop still reads its chunk.
    auto e = engine(STOCK);
    char text[] = "loop";
    // The marks sit in slot 0, the first one a three-row extraction would write if it shared these
    // buffers with the loop. Overwriting them would change the rows the loop has still to handle.
    e->cursor().buffers().syms[0] = text;
    e->cursor().buffers().times[0] = 42;
    e->cursor().buffers().dates[0] = 7;
    std::vector<OrderRow> rows(3);
    std::vector<GeneralOrderInfo> orders;
    e->extractUserOrderInfo(message(BASIC, rows), "", 0, orders);
    EXPECT_EQ(e->cursor().buffers().syms[0], text);
    EXPECT_EQ(e->cursor().buffers().times[0], 42);
    EXPECT_EQ(e->cursor().buffers().dates[0], 7);
}

// Each case starts from a row its form accepts, changes it, and expects either the exact message
// or acceptance. The texts are compared in full, so a reworded message has to be changed here too.
TEST_F(OrderExtraction, RowRefusals) {
    struct Case {
        const char* name;
        Strategy kind;
        bool multiAsset;
        int algoType;
        Form form;
        // Empty where the unchanged row is itself the case, such as a message of the wrong form.
        std::function<void(OrderRow&)> change;
        const char* error;  // null: accepted
    };
    using R = OrderRow&;
    // Ranges are pinned from both sides. For a stock account directions 0 and 5 are refused and 4
    // is taken; for a credit account 0 and 9 are refused and 8 is taken. The credit message says
    // "order flag" where the stock one says "order direction", so the two checks cannot be merged
    // without changing a text.
    const Case cases[] = {
        {"direction 5", STOCK, false, 0, BASIC, [](R r) { r.direction = 5; },
         "[PLUGIN::BACKTEST] Invalid order direction 5."},
        {"order type 6", STOCK, false, 0, BASIC, [](R r) { r.type = 6; }, "[PLUGIN::BACKTEST] Invalid order type 6."},
        {"order type 11", FUTURES_ACCOUNT, false, 0, FUTURES, [](R r) { r.type = 11; },
         "[PLUGIN::BACKTEST] Invalid order type 11."},
        // The edges of the code ranges each account reads its rows with.
        {"direction 0", STOCK, false, 0, BASIC, [](R r) { r.direction = 0; },
         "[PLUGIN::BACKTEST] Invalid order direction 0."},
        {"direction 4", STOCK, false, 0, BASIC, [](R r) { r.direction = 4; }, nullptr},
        {"order type -1", STOCK, false, 0, BASIC, [](R r) { r.type = -1; },
         "[PLUGIN::BACKTEST] Invalid order type -1."},
        {"order type 10", STOCK, false, 0, BASIC, [](R r) { r.type = 10; }, nullptr},
        {"futures direction 0", FUTURES_ACCOUNT, false, 0, FUTURES, [](R r) { r.direction = 0; },
         "[PLUGIN::BACKTEST] Invalid order direction 0."},
        {"option direction 0", OPTION_ACCOUNT, false, 0, FUTURES, [](R r) { r.direction = 0; },
         "[PLUGIN::BACKTEST] Invalid order direction 0."},
        {"option order type 4", OPTION_ACCOUNT, false, 0, FUTURES, [](R r) { r.type = 4; },
         "[PLUGIN::BACKTEST] Invalid order type 4."},
        {"credit direction 0", SECURITIES_CREDIT, false, 0, BASIC, [](R r) { r.direction = 0; },
         "[PLUGIN::BACKTEST] Invalid order flag 0."},
        {"credit direction 8", SECURITIES_CREDIT, false, 0, BASIC, [](R r) { r.direction = 8; }, nullptr},
        {"credit type 6", SECURITIES_CREDIT, false, 0, BASIC, [](R r) { r.type = 6; },
         "[PLUGIN::BACKTEST] Invalid order type 6."},
        {"type 4 on XSHE", STOCK, false, 0, BASIC, [](R r) { r.type = 4; }, nullptr},
        {"type 4 on XSHG", STOCK, false, 0, BASIC,
         [](R r) {
             // The type stays valid in itself; the exchange suffix of the symbol decides. The case
             // above takes the same type with the default XSHE symbol.
             r.type = 4;
             r.symbol = "600000.XSHG";
         },
         "[PLUGIN::BACKTEST] Only xshe stock support order type 4."},
        {"type 4 without a dot", STOCK, false, 0, BASIC,
         [](R r) {
             r.type = 4;
             // Without a suffix the exchange is not known to be XSHE, and the stock account
             // refuses the row.
             r.symbol = "000001";
         },
         "[PLUGIN::BACKTEST] Only xshe stock support order type 4."},
        {"quantity 0", STOCK, false, 0, BASIC, [](R r) { r.qty = 0; },
         "[PLUGIN::BACKTEST] Order qty must greater than zero."},
        {"negative price", STOCK, false, 0, BASIC, [](R r) { r.price = -0.01; },
         "[PLUGIN::BACKTEST] Order price can't less than zero."},
        // A limit order at 0 would fill at 0; a market order's price is not used.
        {"limit price 0", STOCK, false, 0, BASIC, [](R r) { r.price = 0; },
         "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."},
        {"market price 0", STOCK, false, 0, BASIC,
         [](R r) {
             // The type has to change along with the price: the default type 5 counts as a limit
             // order, and the case before the previous ones shows it refused at price 0.
             r.type = 0;
             r.price = 0;
         },
         nullptr},
        {"null price", STOCK, false, 0, BASIC, [](R r) { r.price = NULL_DOUBLE; },
         "[PLUGIN::BACKTEST] Order price is not a number."},
        {"option limit price 0", OPTION_ACCOUNT, false, 0, FUTURES, [](R r) { r.price = 0; },
         "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."},
        {"option limit price 0 in a multi-asset engine", OPTION_ACCOUNT, true, 0, ALGO, [](R r) { r.price = 0; },
         "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."},
        {"credit limit price 0", SECURITIES_CREDIT, false, 0, BASIC, [](R r) { r.price = 0; },
         "[PLUGIN::BACKTEST] Order price of a limit order must be greater than zero."},
        {"bond limit bid at 0", BOND, false, 0, BOND_FORM,
         [](R r) {
             // The ask side is emptied as well, so the zero bid with its quantity of 1 is what
             // remains to be refused, not the ask price.
             r.bidPrice = 0;
             r.askQty = 0;
             r.askPrice = 0;
         },
         "[PLUGIN::BACKTEST] Bid or ask price of a limit order must be greater than zero."},
        {"bond last-price bid at 0", BOND, false, 0, BOND_FORM,
         [](R r) {
             // The same prices as in the case above, accepted because type 5 in a bond account is
             // not held to the rule for limit prices.
             r.type = 5;
             r.bidPrice = 0;
             r.askQty = 0;
             r.askPrice = 0;
         },
         nullptr},
        {"bond null ask price", BOND, false, 0, BOND_FORM, [](R r) { r.askPrice = NULL_DOUBLE; },
         "[PLUGIN::BACKTEST] Bid or ask price is not a number."},
        {"bilateral limit ask at 0", FUTURES_ACCOUNT, false, 8, BILATERAL, [](R r) { r.askPrice = 0; },
         "[PLUGIN::BACKTEST] Order bid price and ask price of a limit order must be greater than zero."},
        {"option type 3", OPTION_ACCOUNT, false, 0, FUTURES, [](R r) { r.type = 3; },
         "[PLUGIN::BACKTEST] Invalid order type 3."},
        {"stand-alone option direction 5", OPTION_ACCOUNT, false, 0, FUTURES, [](R r) { r.direction = 5; },
         "[PLUGIN::BACKTEST] Invalid order direction 5."},
        {"option account of a multi-asset engine: direction 5, no quantity rule", OPTION_ACCOUNT, true, 0, ALGO,
         [](R r) {
             // Three changes in one row: a stand-alone option account refuses direction 5, as the
             // case above shows, while in a multi-asset engine the row is taken.
             r.direction = 5;
             r.qty = 0;
             r.price = -1;
         },
         nullptr},
        {"credit type 11", SECURITIES_CREDIT, false, 0, BASIC, [](R r) { r.type = 11; },
         "[PLUGIN::BACKTEST] Invalid order type 11."},
        {"credit direction 9", SECURITIES_CREDIT, false, 0, BASIC, [](R r) { r.direction = 9; },
         "[PLUGIN::BACKTEST] Invalid order flag 9."},
        {"credit type 4 on XSHG", SECURITIES_CREDIT, false, 0, BASIC,
         [](R r) {
             r.type = 4;
             r.symbol = "600000.XSHG";
         },
         "[PLUGIN::BACKTEST] xshg stock doesn't support order type 4."},
        {"credit type 4 on XBJE", SECURITIES_CREDIT, false, 0, BASIC,
         [](R r) {
             // The credit account refuses type 4 by naming XSHG, whereas the stock account asks
             // for XSHE. A third exchange tells the two rules apart: here it is accepted.
             r.type = 4;
             r.symbol = "430001.XBJE";
         },
         nullptr},
        {"credit direction 5 with quantity 0", SECURITIES_CREDIT, false, 0, BASIC,
         [](R r) {
             // Direction 5 is exempt from the quantity rule, and the next case shows that
             // direction 6 is not; its message names the direction.
             r.direction = 5;
             r.qty = 0;
         },
         nullptr},
        {"credit direction 6 with quantity 0", SECURITIES_CREDIT, false, 0, BASIC,
         [](R r) {
             r.direction = 6;
             r.qty = 0;
         },
         "[PLUGIN::BACKTEST] Order qty must greater than zero in direction 6."},
        {"credit negative price", SECURITIES_CREDIT, false, 0, BASIC, [](R r) { r.price = -1; },
         "[PLUGIN::BACKTEST] Order price can't less than zero."},
        {"bond type 2", BOND, false, 0, BOND_FORM, [](R r) { r.type = 2; },
         "[PLUGIN::BACKTEST] Only support 1,3,4,5,7,8 order type in bond backtest."},
        {"bond type 8", BOND, false, 0, BOND_FORM, [](R r) { r.type = 8; }, nullptr},
        {"bond negative ask price", BOND, false, 0, BOND_FORM, [](R r) { r.askPrice = -1; },
         "[PLUGIN::BACKTEST] Bid or ask price can't less than 0."},
        {"bond ask quantity -1", BOND, false, 0, BOND_FORM, [](R r) { r.askQty = -1; },
         "[PLUGIN::BACKTEST] Bid or ask qty can't less than 0."},
        {"bond one-sided quote", BOND, false, 0, BOND_FORM,
         [](R r) {
             r.bidQty = 100;
             r.askQty = 0;
         },
         nullptr},
        {"bilateral bid flag 2", FUTURES_ACCOUNT, false, 8, BILATERAL, [](R r) { r.bidFlag = 2; },
         "[PLUGIN::BACKTEST] Invalid bid order direction, should be 1 or 3."},
        {"bilateral ask flag 3", FUTURES_ACCOUNT, false, 8, BILATERAL, [](R r) { r.askFlag = 3; },
         "[PLUGIN::BACKTEST] Invalid ask order direction, should be 2 or 4."},
        {"bilateral type 3 in an option account", OPTION_ACCOUNT, false, 8, BILATERAL, [](R r) { r.type = 3; },
         "[PLUGIN::BACKTEST] Invalid order type 3 for option backtest."},
        {"bilateral type 6 in a futures account", FUTURES_ACCOUNT, false, 8, BILATERAL, [](R r) { r.type = 6; },
         "[PLUGIN::BACKTEST] Invalid order type 6 for futures backtest."},
        {"bilateral zero ask quantity", FUTURES_ACCOUNT, false, 8, BILATERAL, [](R r) { r.askQty = 0; },
         "[PLUGIN::BACKTEST] Order bid qty and ask qty must greater than zero."},
        {"bilateral negative bid price", FUTURES_ACCOUNT, false, 8, BILATERAL, [](R r) { r.bidPrice = -1; },
         "[PLUGIN::BACKTEST] Order bid price and ask price can't less than zero."},
        {"bilateral in JIT mode", FUTURES_ACCOUNT, false, 8, BILATERAL, nullptr,
         "[PLUGIN::BACKTEST] Not support bilateral order in JIT mode yet."},
        {"a kind without a form", CRYPTOCURRENCY, false, 0, BASIC, nullptr,
         "[PLUGIN::BACKTEST] Invalid strategy group during extract user order info."},
        {"a stock message of the futures form", STOCK, false, 0, FUTURES, nullptr,
         "[PLUGIN::BACKTEST] User order msg need symbol, timestamp, order type, price, order quantity and order flag "
         "these six fields."},
        {"a bond message of the basic form", BOND, false, 0, BASIC, nullptr,
         "[PLUGIN::BACKTEST] User order msg need symbol, timestamp, orderType, settlType, bidPrice, bidQty, askPrice, "
         "askQty, direction, orderId and channel these eleven fields."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderRow row;
        // Both sides get a price and a quantity, and the flags 1 and 2 are valid for bid and ask,
        // so a quote row is acceptable until a case changes it.
        row.bidPrice = 10;
        row.bidQty = 1;
        row.askPrice = 11;
        row.askQty = 1;
        row.bidFlag = 1;
        row.askFlag = 2;
        // Bond rows begin as type 1, which the limit-price case needs. This must come before the
        // change, or it would overwrite the types 2, 5 and 8 that other cases set.
        if (c.form == BOND_FORM) row.type = 1;
        // Calling an empty std::function throws, so cases without a change skip this step.
        if (c.change) c.change(row);
        // JIT mode is chosen by the case's name, not by a field of the table. Renaming that case
        // without this text would run it on an engine without JIT, and the expected refusal would
        // not come.
        const bool jit = std::string(c.name) == "bilateral in JIT mode";
        auto e = engine(c.kind, c.multiAsset, jit);
        std::vector<GeneralOrderInfo> orders;
        std::string error =
            krvtest::errorOf([&] { e->extractUserOrderInfo(message(c.form, {row}), "", c.algoType, orders); });
        EXPECT_EQ(error, c.error ? c.error : "<no error>");
        // A refused row must leave no half-filled record in the list.
        EXPECT_EQ(orders.size(), c.error ? 0u : 1u);
    }
}

TEST_F(OrderExtraction, BilateralQuotesOnlyInFuturesAndOptionAccounts) {
    // The bilateral form lacks the fields the other kinds read: refused
    // before any column is read, whatever the message looks like.
    for (Strategy kind : {STOCK, SECURITIES_CREDIT, BOND, MULTI_ASSET}) {
        SCOPED_TRACE(kind);
        auto e = engine(kind);
        std::vector<GeneralOrderInfo> orders;
        // Three different forms must give the same message. A stock engine has its own refusal for
        // a message with the wrong fields, so getting this one each time shows that the algorithm
        // type is checked first.
        for (Form form : {BILATERAL, BOND_FORM, BASIC})
            EXPECT_EQ(krvtest::errorOf([&] { e->extractUserOrderInfo(message(form, {OrderRow{}}), "", 8, orders); }),
                      "[PLUGIN::BACKTEST] Only futures and option backtest support algorithm type 8 and 9.");
        // The refused messages of all three forms used no id.
        EXPECT_EQ(e->orders().nextOrderId(), 1);
    }
}

TEST_F(OrderExtraction, TupleMessagesOfScalarsAndDefaults) {
    // A one-row tuple of scalars; the bond engine's default fills a null orderId.
    auto e = engine(BOND);
    // Slot 9 is the place of orderId among the eleven bond fields, the same place the tuple below
    // leaves null. Without a default the null would have nothing to stand in for it.
    e->orders().orderColumns()[9] = new Int(0);
    // The order is that of the bond form, so the fourth value 2 is the settlement type and the
    // ninth value 1 the direction. The expected text has them as settl2 and dir1, which would show
    // a swap.
    std::vector<ConstantSP> fields{new String("220001.IB"), new Timestamp(T0),   new Int(1),      new Int(2),
                                   new Double(99.5),        new Long(100),       new Double(0),   new Long(0),
                                   new Int(1),              Util::createNullConstant(DT_VOID), new String("ch")};
    // Size 0 with room for 11: the fields are appended, so a size of 11 would put them behind
    // eleven empty entries.
    VectorSP tuple = Util::createVector(DT_ANY, 0, 11);
    for (const ConstantSP& f : fields) tuple->append(f);
    std::vector<GeneralOrderInfo> orders;
    e->extractUserOrderInfo(tuple, "t", 0, orders);
    ASSERT_EQ(orders.size(), 1u);
    // The id 1 comes from the engine's counter, not from the message's orderId, whose default is
    // 0.
    EXPECT_EQ(describe(orders[0]), "220001.IB id1 t" + std::to_string(T0) + "/" + std::to_string(T0) +
                                       " type1 dir1 0x0 st4 [t|] bid99.5x100 ask0x0 settl2 chch");
}

TEST_F(OrderExtraction, TupleColumnsOfTheOtherNumericKind) {
    // A tuple may give a price as integers and a quantity as doubles.
    auto e = engine(STOCK);
    VectorSP tuple = Util::createVector(DT_ANY, 0, 6);
    // Prices are integers and quantities doubles, the reverse of what the form usually brings. Two
    // rows are sent so that the conversion must also keep the rows apart.
    for (const ConstantSP& f : std::vector<ConstantSP>{krvtest::strings({"000001.XSHE", "000002.XSHE"}),
                                                       krvtest::longs({T0, T0 + 1}, DT_TIMESTAMP),
                                                       krvtest::ints({5, 5}), krvtest::ints({10, 11}),
                                                       krvtest::doubles({100, 200}), krvtest::ints({1, 2})})
        tuple->append(f);
    std::vector<GeneralOrderInfo> orders;
    e->extractUserOrderInfo(tuple, "", 0, orders);
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[1].symbol, "000002.XSHE");
    // The second row is the one checked: 11 from the integer column and 200 from the double
    // column. A conversion that reads the first value for each row would give 10 and 100.
    EXPECT_EQ(orders[1].price, 11);
    EXPECT_EQ(orders[1].qty, 200);
    EXPECT_EQ(toCode(orders[1].direction), 2);
    EXPECT_EQ(orders[1].time, T0 + 1);
}

// The two readings are compared with each other and not with a fixed text, so the test holds them
// together without saying what either should be.
TEST_F(OrderExtraction, TupleOfScalarsReadsAsTheSameTupleOfColumns) {
    // One order as scalars, and the same order as one-value columns: the
    // same record, or the same refusal.
    struct Case {
        const char* name;
        Strategy kind;
        std::vector<ConstantSP> fields;
    };
    // Builds the six values in the order of the basic form: symbol, time, type, price, quantity,
    // direction. The symbol comes last as a parameter so that just the case that needs another one
    // has to give it.
    auto fields = [](ConstantSP price, ConstantSP qty, int direction, ConstantSP symbol = new String("000001.XSHE")) {
        return std::vector<ConstantSP>{symbol, new Timestamp(T0), new Int(5), price, qty, new Int(direction)};
    };
    const Case cases[] = {
        {"plain", STOCK, fields(new Double(10.5), new Long(100), 1)},
        {"price as an integer, quantity as a double", STOCK, fields(new Int(10), new Double(200), 3)},
        {"a credit account's closing order repays its quantity", SECURITIES_CREDIT,
         fields(new Double(10), new Long(300), 3)},
        {"a text price", STOCK, fields(new String("x"), new Long(100), 1)},
        {"an empty price", STOCK, fields(Util::createNullConstant(DT_VOID), new Long(100), 1)},
        {"a zero quantity", STOCK, fields(new Double(10), new Long(0), 1)},
        {"direction 5", STOCK, fields(new Double(10), new Long(100), 5)},
        {"a numeric symbol", STOCK, fields(new Double(10), new Long(100), 1, new Int(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string read[2];
        // Round 0 sends the scalars as they are, round 1 wraps them into columns.
        for (int columns = 0; columns < 2; ++columns) {
            VectorSP tuple = Util::createVector(DT_ANY, 0, 6);
            for (const ConstantSP& f : c.fields) {
                // An untyped null stays a scalar in both rounds, so in the second round it stands
                // beside one-value columns.
                if (!columns || f->getType() == DT_VOID) {
                    tuple->append(f);
                    continue;
                }
                // The column takes the type of its scalar. An integer price thus becomes an
                // integer column and goes through the same conversion question as the scalar did.
                VectorSP column = Util::createVector(f->getType(), 0, 1);
                column->append(f);
                tuple->append(column);
            }
            // A new engine for each round gives both records id 1; with a shared one the texts
            // would differ by the id alone.
            auto e = engine(c.kind);
            std::vector<GeneralOrderInfo> orders;
            // Error text and records go into one string, so a refusal that leaves records behind
            // in one round and not in the other is noticed too.
            read[columns] = krvtest::errorOf([&] { e->extractUserOrderInfo(tuple, "lbl", 0, orders); });
            for (const GeneralOrderInfo& o : orders) read[columns] += " " + describe(o);
        }
        EXPECT_EQ(read[0], read[1]);
    }
}

TEST_F(OrderExtraction, LimitPriceRejections) {
    struct Case {
        const char* name;
        int dataType;
        int direction;
        double price;
        double up, down, last, high, low;
        const char* reason;  // null: not rejected
    };
    // A buy is measured against the limit up, a sell against the limit down. The order price comes
    // first; if it is inside, data types 1 and 2 look at the last price: 9.8 is below 10, but a
    // last price of 10 still rejects. Type 3 uses the low or high instead, so with last 10 and low
    // 9.5 the buy passes. A limit up of 0 means no limit, or a buy at 20 would be rejected.
    const Case cases[] = {
        {"data type 0 never rejects", 0, 1, 11, 10, 9, 10, 10, 10, nullptr},
        {"buy at the limit up", 1, 1, 10, 10, 9, 9.5, 0, 0,
         "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."},
        {"buy-close (4) is a buy", 1, 4, 10.5, 10, 9, 9.5, 0, 0,
         "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."},
        {"buy below the limit, last at the limit", 1, 1, 9.8, 10, 9, 10, 0, 0,
         "[PLUGIN::BACKTEST] The latest price is greater than or equal to the limit up price."},
        {"limit up 0 never rejects a buy", 1, 1, 20, 0, 9, 20, 0, 0, nullptr},
        {"sell at the limit down", 1, 2, 9, 10, 9, 9.5, 0, 0,
         "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."},
        {"sell-close (3) is a sell, last at the limit down", 2, 3, 9.5, 10, 9, 9, 0, 0,
         "[PLUGIN::BACKTEST] The latest price is less than or equal to the limit down price."},
        {"minute bars: buy with the low at the limit up", 3, 1, 9.9, 10, 9, 9.5, 10, 10,
         "[PLUGIN::BACKTEST] The low price is greater than or equal to the limit up price."},
        {"minute bars: sell with the high at the limit down", 3, 2, 9.5, 10, 9, 9.5, 9, 9,
         "[PLUGIN::BACKTEST] The high price is less than or equal to the limit down price."},
        {"minute bars: inside the limits", 3, 1, 9.9, 10, 9, 10, 10, 9.5, nullptr},
        {"day bars look at the order price only", 4, 1, 9.9, 10, 9, 10, 10, 10, nullptr},
    };
    if (!priceLookupsBuilt()) GTEST_SKIP() << "price lookups not available";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = engine(STOCK, false, false, c.dataType);
        const std::string s = "000001.XSHE";
        // All five prices are set for each case, including those its data type should ignore. The
        // day-bar case puts last, high and low at the limit up to show that they do not count.
        e->upLimitPrices()[s] = c.up;
        e->downLimitPrices()[s] = c.down;
        e->lastPrices()[s] = c.last;
        e->highPrices()[s] = c.high;
        e->lowPrices()[s] = c.low;
        // A marker text, so that the check below can tell whether an accepted order leaves the
        // caller's reason as it was.
        std::string reason = "untouched";
        const bool rejected = e->checkRejectLimitPrice(s, static_cast<Direction>(c.direction), c.price, reason);
        EXPECT_EQ(rejected, c.reason != nullptr);
        EXPECT_EQ(reason, c.reason ? c.reason : "untouched");
    }
}

TEST_F(OrderExtraction, OrderStates) {
    auto e = engine(STOCK);
    GeneralOrderInfo order;
    // The accepted codes run from -2 to 4 with a gap at 3, so a plain range check in the setter
    // would not do. The list ends with 4, which the refusals below rely on.
    for (int status : {-2, -1, 0, 1, 2, 4}) {
        e->setOrderState(order, static_cast<OrderStatus>(status));
        EXPECT_EQ(toCode(order.status), status);
    }
    for (int status : {3, -3, 5}) {
        EXPECT_EQ(krvtest::errorOf([&] { e->setOrderState(order, static_cast<OrderStatus>(status)); }),
                  "[PLUGIN::BACKTEST] wrong trade order state " + std::to_string(status) + ".");
        // Still the 4 from the loop above: the setter must refuse before it writes.
        EXPECT_EQ(toCode(order.status), 4);
    }
}

TEST_F(OrderExtraction, SubmissionIdsAndOrderListsOfTheirOwnWhileInUse) {
    auto e = engine(STOCK);
    auto ids = [](const ConstantSP& v) {
        std::vector<int> out;
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getInt(i));
        return out;
    };
    // The arguments are the first id and the count, so 5 and 3 give 5, 6 and 7.
    ConstantSP first = e->submittedOrderIds(5, 3);
    EXPECT_EQ(first->getType(), DT_INT);
    EXPECT_EQ(ids(first), (std::vector<int>{5, 6, 7}));
    // Held: the next submission's ids are another vector.
    ConstantSP second = e->submittedOrderIds(8, 1);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(ids(first), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(ids(second), (std::vector<int>{8}));
    // Each submission's ids are a vector of their own, kept or let go, to any
    // length: a kept one never changes under the strategy.
    second = ConstantSP();
    // The second vector has just been released while the first is still held. Its storage may be
    // used again, but the ids in the first must not change.
    ConstantSP third = e->submittedOrderIds(9, 4);
    EXPECT_NE(third.get(), first.get());
    EXPECT_EQ(ids(third), (std::vector<int>{9, 10, 11, 12}));
    EXPECT_EQ(ids(first), (std::vector<int>{5, 6, 7}));
    third = ConstantSP();
    // A count of 0 gives an empty vector, not a null pointer, so callers can ask for its size.
    EXPECT_EQ(e->submittedOrderIds(13, 0)->size(), 0);
    // The ids are of type INT. Starting at 2147483647 a second id would be 2147483648, which does
    // not fit; the call refuses rather than wrap to a negative id.
    EXPECT_EQ(krvtest::errorOf([&] { e->submittedOrderIds(2147483647LL, 2); }),
              "An index vector cannot go beyond 2147483647.");

    // A submission inside another (from its callbacks) reads into a list of its own.
    auto outer = e->lendSubmittedOrders();
    e->extractUserOrderInfo(message(BASIC, {OrderRow(), OrderRow()}), "outer", 0, *outer);
    {
        // The inner list is lent while the outer one is still in use, and goes back at the end of
        // this block.
        auto inner = e->lendSubmittedOrders();
        // Compares the addresses of the lists behind the two handles, since the handles themselves
        // are different objects anyway.
        EXPECT_NE(&*inner, &*outer);
        EXPECT_TRUE(inner->empty());
        e->extractUserOrderInfo(message(BASIC, {OrderRow()}), "inner", 0, *inner);
        EXPECT_EQ(inner->size(), 1u);
    }
    // Checked after the inner list is returned: neither filling it nor giving it back may clear or
    // relabel the outer two orders.
    ASSERT_EQ(outer->size(), 2u);
    EXPECT_EQ((*outer)[1].label, "outer");
}

}  // namespace
}  // namespace bttest
