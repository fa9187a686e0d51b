/*
 * Checks the messages handed to a strategy's order and trade callbacks: which keys they hold, how
 * values are filled, and in what form the callback receives them. A recording callback stores its
 * arguments in globals, which the tests compare with the source objects by value and by address.
 * Order messages reuse one dictionary, while each fill gets a new one that must stay unchanged if
 * the strategy keeps it. Two-sided orders fold the state of their legs into a stored mother order.
 * The last part repeats the calls through a native entry, where the message is a class instance
 * instead of a dictionary.
 */
#include <gtest/gtest.h>

#include <set>

#include "callbacks/OrderTradeCallbacks.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "records_helpers.h"
#include "support/test_helpers.h"
#include "util/PluginTypeUtils.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using rectest::config;
using rectest::keysOf;
using rectest::member;

namespace {

// Every call of the recording callback: its two arguments as it got them.
struct Call {
    // These are references, not snapshots. A reused order dictionary seen through an earlier call
    // shows whatever was written to it last.
    ConstantSP context;
    // Either the message itself or a one-element ANY vector around it, depending on
    // createdByBacktester.
    ConstantSP message;
};
std::vector<Call> g_calls;
// Optional hook run inside the callback, with access to the live argument vector. It lets a test
// call back into the object under test.
std::function<void(std::vector<ConstantSP>&)> g_onCall;

ConstantSP recordCall(Heap*, std::vector<ConstantSP>& args) {
    // Recording comes before the hook, so when the hook triggers a nested call, the outer call is
    // at index 0 and the nested one at index 1.
    g_calls.push_back({args[0], args[1]});
    if (g_onCall) g_onCall(args);
    return Util::createConstant(DT_VOID);
}

// Clears the calls and the hook of the previous test. A test that needs a hook must therefore set
// g_onCall after calling this.
FunctionDefSP recorder() {
    g_calls.clear();
    g_onCall = nullptr;
    return Util::createSystemFunction("recorder", recordCall, 2, 2, true);
}

// A partly filled order of 300 with 100 traded. The values differ from field to field so that a
// mix-up shows, and cancelQty has a fraction so that truncation shows: 200.7 must be reported as
// 200.
GeneralOrderInfo order() {
    GeneralOrderInfo o;
    o.orderId = 7;
    o.symbol = "600000";
    o.time = 1000;
    o.qty = 300;
    o.price = 10.5;
    o.status = OrderStatus::PARTIAL;
    o.direction = Direction::OPEN_LONG;
    o.tradeQty = 100;
    o.tradeAmount = 1050;
    o.label = "lbl";
    o.updateTime = 2000;
    o.symbolSource = "XSHG";
    o.account = "stock";
    o.seqNum = 11;
    o.tradeSeqNum = 12;
    o.cancelQty = 200.7;
    return o;
}

}  // namespace

// Optional keys follow the fixed ones in a set order: symbolSource, account, seqNum, tradeSeqNum.
// symbolSource depends on the futures kind, the others on their flags.
TEST(OnOrderData, KeyListsFollowKindAndFlags) {
    const std::vector<std::string> base = {"orderId", "symbol",   "timestamp", "qty",   "price",     "status",
                                           "direction", "tradeQty", "tradeValue", "label", "updateTime"};
    // Bond orders quote both sides, so quantity, price and traded totals appear once for bid and
    // once for ask: 15 fixed keys instead of 11.
    const std::vector<std::string> bond = {"orderId",  "symbol",         "timestamp",  "bidQty",
                                           "bidPrice", "bidTotalVolume", "askQty",     "askPrice",
                                           "askTotalVolume", "status",   "direction",  "bidTradeValue",
                                           "askTradeValue",  "label",    "updateTime"};
    struct Case {
        Strategy kind;
        bool multi, seq, tradeSeq;
        std::vector<std::string> tail;
    };
    // Stock and option accounts add nothing by themselves, and the cases with only some flags set
    // show that a missing key leaves no gap in the order.
    const Case cases[] = {
        {STOCK, false, false, false, {}},
        {FUTURES_ACCOUNT, false, false, false, {"symbolSource"}},
        {OPTION_ACCOUNT, false, false, false, {}},
        {STOCK, true, true, true, {"account", "seqNum", "tradeSeqNum"}},
        {FUTURES_ACCOUNT, false, false, true, {"symbolSource", "tradeSeqNum"}},
        {BOND, true, true, false, {"account", "seqNum"}},
    };
    for (const Case& c : cases) {
        OnOrderData data(config(c.kind, true, c.multi, c.seq, c.tradeSeq));
        std::vector<std::string> expected = c.kind == BOND ? bond : base;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        ConstantSP msg = data.getOnOrderArgs(order());
        EXPECT_EQ(keysOf(msg), expected) << "kind " << c.kind;
    }
}

TEST(OnOrderData, FillsValuesInPlaceAndReportsCancelledQuantity) {
    OnOrderData data(config(FUTURES_ACCOUNT, true, true, true, true));
    GeneralOrderInfo o = order();
    ConstantSP first = data.getOnOrderArgs(o);
    EXPECT_EQ(member(first, "orderId")->getLong(), 7);
    EXPECT_EQ(member(first, "symbol")->getString(), "600000");
    EXPECT_EQ(member(first, "timestamp")->getType(), DT_TIMESTAMP);
    EXPECT_EQ(member(first, "timestamp")->getLong(), 1000);
    EXPECT_EQ(member(first, "tradeQty")->getLong(), 100);
    EXPECT_DOUBLE_EQ(member(first, "tradeValue")->getDouble(), 1050);
    EXPECT_EQ(member(first, "symbolSource")->getString(), "XSHG");
    EXPECT_EQ(member(first, "account")->getString(), "stock");
    EXPECT_EQ(member(first, "seqNum")->getLong(), 11);
    EXPECT_EQ(member(first, "tradeSeqNum")->getLong(), 12);
    // Holding the scalar allows the second message to be compared by address: the same object must
    // be found there with a new value.
    ConstantSP scalarBefore = member(first, "tradeQty");

    // For a cancelled order tradeQty carries the cancelled quantity and tradeValue is 0, although
    // the order still has 100 traded for 1050.
    o.status = OrderStatus::CANCELLED;
    ConstantSP second = data.getOnOrderArgs(o);
    EXPECT_EQ(second.get(), first.get()) << "the order dictionary is reused";
    EXPECT_EQ(member(second, "tradeQty").get(), scalarBefore.get()) << "scalars are written in place";
    EXPECT_EQ(member(second, "tradeQty")->getLong(), 200) << "cancelled quantity, truncated";
    EXPECT_DOUBLE_EQ(member(second, "tradeValue")->getDouble(), 0);
    EXPECT_EQ(member(second, "status")->getInt(), 2);
}

// A bond order can be cancelled on one side. cancelBidSide selects the side whose total shows the
// cancelled quantity; the other side shows 0.
TEST(OnOrderData, BondCancelSideDecidesWhichTotalCarriesTheQuantity) {
    OnOrderData data(config(BOND, true));
    GeneralOrderInfo o = order();
    // Both sides have fills before the cancel, so the zeros expected later prove that the earlier
    // totals are overwritten and not left standing in the reused dictionary.
    o.bidQty = 500, o.askQty = 400, o.bidTradeQty = 50, o.askTradeQty = 40;
    o.bidTradeAmount = 5.5, o.askTradeAmount = 4.4;
    ConstantSP msg = data.getOnOrderArgs(o);
    EXPECT_EQ(member(msg, "bidTotalVolume")->getLong(), 50);
    EXPECT_EQ(member(msg, "askTotalVolume")->getLong(), 40);
    EXPECT_DOUBLE_EQ(member(msg, "askTradeValue")->getDouble(), 4.4);

    o.status = OrderStatus::CANCELLED;
    // With the ask side cancelled, askTotalVolume becomes 200 from cancelQty 200.7, bidTotalVolume
    // drops from 50 to 0, and both traded values become 0.
    o.cancelBidSide = false;
    msg = data.getOnOrderArgs(o);
    EXPECT_EQ(member(msg, "bidTotalVolume")->getLong(), 0);
    EXPECT_EQ(member(msg, "askTotalVolume")->getLong(), 200);
    EXPECT_DOUBLE_EQ(member(msg, "bidTradeValue")->getDouble(), 0);
    EXPECT_DOUBLE_EQ(member(msg, "askTradeValue")->getDouble(), 0);
    o.cancelBidSide = true;
    msg = data.getOnOrderArgs(o);
    EXPECT_EQ(member(msg, "bidTotalVolume")->getLong(), 200);
    EXPECT_EQ(member(msg, "askTotalVolume")->getLong(), 0);
}

// With createdByBacktester the callback receives the dictionary directly; otherwise it receives a
// vector with that dictionary as its single element.
TEST(OnOrderData, CallFormsAndEmptyCallback) {
    ConstantSP context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    OrderTable orders;
    for (bool byBacktester : {true, false}) {
        OnOrderData data(config(STOCK, byBacktester));
        // recorder() runs again on each pass, which is why exactly one call is expected each time.
        data.initOnOrderFunc(recorder(), false);
        data.callOnOrder(nullptr, order(), context, orders);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].context.get(), context.get());
        if (byBacktester) {
            EXPECT_EQ(g_calls[0].message.get(), data.orderDict.get());
        } else {
            ASSERT_EQ(g_calls[0].message->getType(), DT_ANY);
            ASSERT_EQ(g_calls[0].message->size(), 1);
            EXPECT_EQ(g_calls[0].message->get(0).get(), data.orderDict.get());
        }
    }
    OnOrderData data(config(STOCK));
    g_calls.clear();
    // An empty callback is never invoked, but the order dictionary is still filled, so code that
    // reads orderDict afterwards finds the current order.
    data.initOnOrderFunc(new JITEmptyFunctionDef(), false);
    data.callOnOrder(nullptr, order(), context, orders);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(member(data.orderDict, "orderId")->getLong(), 7) << "the message is still built";
}

// A strategy may cause another order event while it handles one. The nested call must not
// overwrite the argument vector the outer callback is still using.
TEST(OnOrderData, NestedCallKeepsTheOuterArguments) {
    OnOrderData data(config(STOCK, true));
    data.initOnOrderFunc(recorder(), false);
    ConstantSP outer = new String("outer"), inner = new String("inner");
    OrderTable orders;
    ConstantSP seenAfterNested;
    g_onCall = [&](std::vector<ConstantSP>& args) {
        // The nested call arrives here too, with the inner context. Returning at once keeps the
        // recursion one level deep.
        if (args[0].get() != outer.get()) return;
        data.callOnOrder(nullptr, order(), inner, orders);
        // Read after the nested call has returned; shared argument storage would show the inner
        // context here.
        seenAfterNested = args[0];
    };
    data.callOnOrder(nullptr, order(), outer, orders);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].context.get(), inner.get());
    EXPECT_EQ(seenAfterNested.get(), outer.get());
}

// A child order is one leg of a two-sided mother order. Its status is stored on its side first,
// and the mother's status then follows from both sides.
TEST(UpdateMotherOrderStatus, FoldsOneLegIntoTheMother) {
    struct Case {
        int bidBefore, askBefore, motherBefore;
        int childDirection, childStatus;
        int expectedMother;
    };
    // Directions 1 and 3 belong to the bid side, 2 and 4 to the ask side. In the first row the bid
    // is filled (1) and the ask goes from new (4) to cancelled (2), so the mother becomes filled
    // (1). The 9 in the sixth row is no result the rules produce, so finding it again proves that
    // the status was left alone.
    const Case cases[] = {
        {1, 4, 0, 2, 2, 1},     // bid filled, ask cancelled
        {2, 4, 0, 4, 2, 2},     // both cancelled
        {4, 4, 4, 1, -2, -2},   // bid cancel rejected
        {4, 4, 4, 3, 0, 0},     // one side still new, report partly filled
        {4, 4, 4, 1, 1, 0},     // bid filled, ask still new
        {4, 4, 9, 1, 2, 9},     // bid cancelled, ask new: unchanged
        {-1, 4, 0, 2, -1, -1},  // both rejected
        {-2, 4, 0, 2, 1, -2},   // bid cancel rejected, ask filled
    };
    for (const Case& c : cases) {
        GeneralOrderInfo mother;
        mother.bidOrderStatus = static_cast<OrderStatus>(c.bidBefore);
        mother.askOrderStatus = static_cast<OrderStatus>(c.askBefore);
        mother.status = static_cast<OrderStatus>(c.motherBefore);
        GeneralOrderInfo child;
        child.direction = static_cast<Direction>(c.childDirection);
        child.status = static_cast<OrderStatus>(c.childStatus);
        child.tradeQty = 30;
        child.cancelQty = 70.9;
        child.seqNum = 5;
        child.tradeSeqNum = 6;
        updateMotherOrderStatus(mother, child);
        EXPECT_EQ(toCode(mother.status), c.expectedMother) << c.bidBefore << "/" << c.askBefore << " dir " << c.childDirection
                                                    << " status " << c.childStatus;
        bool bid = c.childDirection == 1 || c.childDirection == 3;
        // A cancelled child adds its truncated cancelQty to the side, 70.9 giving 70; for any
        // other status the child's tradeQty of 30 is taken.
        EXPECT_EQ(bid ? mother.bidTradeQty : mother.askTradeQty, c.childStatus == 2 ? 70 : 30);
        EXPECT_EQ(mother.seqNum, 5);
        EXPECT_EQ(mother.tradeSeqNum, 6);
    }
}

// Order and trade messages for a leg of a two-sided order describe the mother, found through
// motherOrderId. The two forms differ in what they show as remaining on a cancelled side.
TEST(OnOrderData, BilateralMessagesShowRemainingByForm) {
    OnOrderData onOrder(config(STOCK, true, false, true, false, true));
    OnTradeData onTrade(config(STOCK, true, false, true, false, true));
    OrderTable orders;
    GeneralOrderInfo mother;
    mother.orderId = 1;
    mother.algoType = AlgoType::BILATERAL;
    mother.bidQty = 100;
    mother.askQty = 80;
    mother.bidOrderId = 2;
    mother.askOrderId = 3;
    mother.askOrderStatus = OrderStatus::FILLED;
    mother.askTradeQty = 80;
    // The mother is stored under its own id, the key by which the child's motherOrderId finds it.
    orders[1] = mother;
    GeneralOrderInfo child;
    child.orderId = 2;
    child.motherOrderId = 1;
    child.motherAlgoType = AlgoType::BILATERAL;
    child.direction = Direction::OPEN_LONG;
    child.status = OrderStatus::CANCELLED;
    child.cancelQty = 60;
    child.seqNum = 4;

    // The cancelled bid leg is folded into a mother whose ask side is already filled. One side
    // filled and one cancelled gives status 1 for the whole order.
    ConstantSP msg = onOrder.getOnOrderBilateralArgs(child, orders);
    EXPECT_EQ(keysOf(msg), (std::vector<std::string>{"orderId", "algoOrderType", "symbolSource", "orderType",
                                                      "bidOffsetFlag", "bidPrice", "bidVolume", "askOffsetFlag",
                                                      "askPrice", "askVolume", "bidOrderId", "askOrderId",
                                                      "bidOrderStatus", "askOrderStatus", "orderStatus", "seqNum",
                                                      "bidVolumeRemain", "bidTradeVolume", "askVolumeRemain",
                                                      "askTradeVolume"}));
    EXPECT_EQ(member(msg, "orderStatus")->getInt(), 1);
    EXPECT_EQ(member(msg, "bidVolumeRemain")->getLong(), 0) << "a cancelled side shows nothing remaining";
    EXPECT_EQ(member(msg, "bidTradeVolume")->getLong(), 60);
    EXPECT_EQ(toCode(orders[1].status), 1) << "the stored mother is updated";

    // The trade form computes bidQty 100 less 60 and shows 40, where the order form shows 0 for
    // the same cancelled side.
    DictionarySP trade = onTrade.setTradeDict(child, 1, 2, 3, 4, 5, 6, 7, orders, -1);
    EXPECT_EQ(member(trade, "bidVolumeRemain")->getLong(), 40) << "quantity less traded in the onTrade form";
    EXPECT_TRUE(member(trade, "symbol")->isNull());

    child.motherOrderId = 99;
    // The scalar is kept to show that a failed lookup does not replace the entry in the reused
    // dictionary.
    ConstantSP before = member(onOrder.bilateralDict, "orderStatus");
    EXPECT_EQ(krvtest::errorOf([&] { onOrder.getOnOrderBilateralArgs(child, orders); }),
              "[PLUGIN::BACKTEST] Can't get mother order info, order id is 99");
    EXPECT_EQ(member(onOrder.bilateralDict, "orderStatus").get(), before.get());
    EXPECT_EQ(krvtest::errorOf([&] { onTrade.setTradeDict(child, 1, 2, 3, 4, 5, 6, 7, orders, -1); }),
              "[PLUGIN::BACKTEST] Can't get mother order info, order id is 99");

    // With enableAlgoOrder off, a child of a bilateral order is refused although its mother
    // exists. Only the function name in the error is checked.
    OnOrderData withoutAlgo(config(STOCK, true));
    child.motherOrderId = 1;
    EXPECT_NE(krvtest::errorOf([&] { withoutAlgo.callOnOrder(nullptr, child, ConstantSP(), orders); })
                  .find("getOnOrderBilateralArgs"),
              std::string::npos);
}

// Trade messages of a bond split the totals into bid and ask; other kinds have one totalVolume and
// totalValue. The optional keys come last, as in order messages.
TEST(OnTradeData, TradeDictionaryKeysAndValues) {
    OrderTable orders;
    GeneralOrderInfo o = order();
    o.bidTradeQty = 3, o.askTradeQty = 4, o.bidTradeAmount = 30, o.askTradeAmount = 40;
    struct Case {
        Strategy kind;
        bool multi, seq, tradeSeq;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {STOCK, false, false, false,
         {"orderId", "symbol", "tradePrice", "tradeQty", "tradeValue", "totalFee", "totalVolume", "totalValue",
          "direction", "tradeTime", "orderPrice", "label"}},
        {BOND, true, true, true,
         {"orderId", "symbol", "tradePrice", "tradeQty", "tradeValue", "totalFee", "bidTotalQty", "bidTotalValue",
          "askTotalQty", "askTotalValue", "direction", "tradeTime", "orderPrice", "label", "account", "seqNum",
          "tradeSeqNum"}},
    };
    for (const Case& c : cases) {
        OnTradeData data(config(c.kind, false, c.multi, c.seq, c.tradeSeq));
        // tradeValue is the trade price times the fill's quantity, 10.5 * 20 = 210; the order
        // price of 10.25 plays no part in it. The last argument is the side of the fill.
        DictionarySP d = data.setTradeDict(o, 10.25, 5000, 10.5, 20, 1.5, 31, 32, orders, 2);
        EXPECT_EQ(keysOf(d), c.keys);
        EXPECT_DOUBLE_EQ(member(d, "tradeValue")->getDouble(), 210);
        EXPECT_EQ(member(d, "tradeTime")->getType(), DT_TIMESTAMP);
        if (c.kind == BOND) {
            // The order's own direction is 1, so the 2 here can only come from the side argument.
            // Other kinds ignore that argument and report the order's direction.
            EXPECT_EQ(member(d, "direction")->getInt(), 2) << "the fill's side";
            EXPECT_EQ(member(d, "askTotalQty")->getLong(), 4);
            EXPECT_EQ(member(d, "tradeSeqNum")->getLong(), 32);
        } else {
            EXPECT_EQ(member(d, "direction")->getInt(), 1) << "the order's direction";
            // The total is what the order has traded so far, 100, not the 20 of this fill.
            EXPECT_EQ(member(d, "totalVolume")->getLong(), 100);
        }
        // The first dictionary is still alive during the comparison, so a different address does
        // mean a different object.
        EXPECT_NE(data.setTradeDict(o, 1, 1, 1, 1, 1, 1, 1, orders, 2).get(), d.get()) << "new per fill";
    }
}

TEST(OnTradeData, EveryFillGetsANewMessageAndAKeptOneStaysAsItWas) {
    OrderTable orders;
    OnTradeData data(config(FUTURES_ACCOUNT, false));
    GeneralOrderInfo o = order();
    DictionarySP first = data.setTradeDict(o, 10, 1000, 10.5, 20, 1, 0, 0, orders, -1);
    // Holds one value without going through its dictionary, to show later that the scalar itself
    // is not rewritten either.
    ConstantSP price = member(first, "tradePrice");
    // The strategy changes the message it keeps: later messages keep their keys.
    first->set(new String("note"), new String("mine"));
    // The same order object is changed and passed again, so a message that only referred to the
    // order would change along with it.
    o.symbol = "600001";
    o.label = "second";
    DictionarySP second = data.setTradeDict(o, 11, 2000, 11.5, 30, 2, 0, 0, orders, -1);
    EXPECT_NE(second.get(), first.get());
    // Twelve keys, the same number as for a stock: the strategy's note key has not carried over,
    // and futures add no symbolSource to trade messages.
    EXPECT_EQ(keysOf(second).size(), 12u);
    EXPECT_EQ(member(second, "symbol")->getString(), "600001");
    EXPECT_DOUBLE_EQ(member(second, "tradePrice")->getDouble(), 11.5);
    EXPECT_EQ(member(second, "tradeTime")->getType(), DT_TIMESTAMP);
    // What was kept still shows the first fill.
    EXPECT_EQ(member(first, "symbol")->getString(), "600000");
    EXPECT_EQ(member(first, "label")->getString(), "lbl");
    EXPECT_EQ(member(first, "tradeQty")->getLong(), 20);
    EXPECT_EQ(member(first, "tradeTime")->getLong(), 1000);
    EXPECT_DOUBLE_EQ(price->getDouble(), 10.5);
    // No value object is shared between two messages.
    for (const std::string& key : keysOf(second))
        EXPECT_NE(member(first, key).get(), member(second, key).get()) << key;
}

// The messages of a batch are all held until its onTrade returns; those the
// strategy keeps from it keep their fills through any later batch.
TEST(OnTradeData, KeptMessagesOfABatchKeepTheirFills) {
    OrderTable orders;
    OnTradeData data(config(STOCK, false));
    GeneralOrderInfo o = order();
    // Message i of a batch gets price + i and time 1000 + i, so every message can be matched to
    // its fill later.
    auto batch = [&](int size, double price) {
        std::vector<DictionarySP> held;
        for (int i = 0; i < size; ++i)
            held.push_back(data.setTradeDict(o, 1, 1000 + i, price + i, 10, 0, 0, 0, orders, -1));
        return held;
    };
    std::vector<DictionarySP> first = batch(300, 100);
    // All 300 messages are alive at this point, so 300 different addresses prove 300 separate
    // dictionaries.
    std::set<const Dictionary*> made;
    for (const DictionarySP& d : first) made.insert(d.get());
    EXPECT_EQ(made.size(), 300u) << "every fill of a batch has its own message";
    // The strategy keeps every third message of the first batch.
    std::vector<DictionarySP> keptByStrategy;
    // Keeps indices 0, 3, up to 297, which is 100 messages spread over the whole batch.
    for (size_t i = 0; i < first.size(); i += 3) keptByStrategy.push_back(first[i]);
    // Drops the other 200 messages, leaving kept and released ones mixed when the second batch is
    // built. Storage may be used again only where nobody holds the message any more.
    first.clear();
    std::vector<DictionarySP> second = batch(300, 500);
    for (size_t i = 0; i < second.size(); ++i)
        EXPECT_DOUBLE_EQ(member(second[i], "tradePrice")->getDouble(), 500.0 + static_cast<double>(i));
    for (size_t k = 0; k < keptByStrategy.size(); ++k) {
        // Kept message k was fill 3 * k of the first batch: for k = 2 that is fill 6, with price
        // 106 and time 1006.
        EXPECT_DOUBLE_EQ(member(keptByStrategy[k], "tradePrice")->getDouble(), 100.0 + 3 * static_cast<double>(k));
        EXPECT_EQ(member(keptByStrategy[k], "tradeTime")->getLong(), 1000 + 3 * static_cast<long long>(k));
    }
}

// A fill the engine completes itself (matching mode 3) reaches onTrade with a
// message of its own in both call forms.
TEST(OnTradeData, OneTradeCallsGiveEachFillItsOwnMessage) {
    ConstantSP context = new String("ctx");
    for (bool byBacktester : {false, true}) {
        OnTradeData data(config(STOCK, byBacktester));
        data.initOnTradeFunc(recorder(), false);
        GeneralOrderInfo o = order();
        data.callOnOneTrade(nullptr, context, o, 10, 1000, 10.5, 100, 1, 0, 0);
        // The order is edited between the calls while the first message is still held in g_calls,
        // so the first message must have taken its values already.
        o.orderId = 8;
        o.symbol = "600001";
        data.callOnOneTrade(nullptr, context, o, 11, 2000, 11.5, 200, 2, 0, 0);
        ASSERT_EQ(g_calls.size(), 2u);
        auto messageOf = [&](const Call& call) {
            // Unwraps the one-element vector of the plain form, so the checks below read the same
            // in both forms.
            return byBacktester ? call.message : call.message->get(0);
        };
        ConstantSP kept = messageOf(g_calls[0]);
        EXPECT_NE(kept.get(), messageOf(g_calls[1]).get());
        if (!byBacktester) {
            // In the wrapped form the outer vector must be new as well. A reused one would make
            // the first call show the second message.
            EXPECT_NE(g_calls[0].message.get(), g_calls[1].message.get());
        }
        EXPECT_EQ(member(kept, "orderId")->getLong(), 7);
        EXPECT_EQ(member(kept, "symbol")->getString(), "600000");
        EXPECT_EQ(member(kept, "tradeQty")->getLong(), 100);
        EXPECT_EQ(member(kept, "tradeTime")->getLong(), 1000);
        EXPECT_EQ(keysOf(kept), keysOf(messageOf(g_calls[1])));
        EXPECT_EQ(member(messageOf(g_calls[1]), "symbol")->getString(), "600001");
    }
}

// A batch reaches a backtester callback as one call per message, in order. Otherwise the callback
// is called once with the batch vector itself.
TEST(OnTradeData, BatchCallPatterns) {
    ConstantSP context = new String("ctx");
    for (bool byBacktester : {false, true}) {
        OnTradeData data(config(STOCK, byBacktester));
        data.initOnTradeFunc(recorder(), false);
        // Size 0 with room for 3, so the same vector serves first as the empty batch and then as
        // the full one.
        VectorSP batch = Util::createVector(DT_ANY, 0, 3);
        data.callOnTrade(nullptr, batch, context);
        EXPECT_TRUE(g_calls.empty()) << "no call for an empty batch";
        OrderTable orders;
        for (int i = 0; i < 3; ++i) batch->append(data.setTradeDict(order(), 1, 1, 1, 1, 1, 1, 1, orders, -1));
        data.callOnTrade(nullptr, batch, context);
        if (byBacktester) {
            ASSERT_EQ(g_calls.size(), 3u);
            EXPECT_EQ(g_calls[2].message.get(), batch->get(2).get());
        } else {
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].message.get(), batch.get());
        }
        g_calls.clear();
        // This overload takes a single message and has its last two arguments the other way round:
        // context first, then message. The message is wrapped in a vector when the callback is not
        // a backtester's.
        data.callOnTrade(nullptr, context, batch->get(0));
        ASSERT_EQ(g_calls.size(), 1u);
        if (byBacktester)
            EXPECT_EQ(g_calls[0].message.get(), batch->get(0).get());
        else
            EXPECT_EQ(g_calls[0].message->get(0).get(), batch->get(0).get());
    }
}

// The batch size given to the constructor reserves room only; the message vector starts empty.
TEST(FillBatch, PreparesJITFillsAndKeepsNoMessagesOfAnother) {
    FillBatch batch(3);
    EXPECT_EQ(batch.tradeMsgs->size(), 0);
    EXPECT_GE(batch.tradeMsgs->capacity(), 3);

    Fill fill;
    fill.tradeQty = 40;
    fill.tradePrice = 2.5;
    fill.tradeTime = 77;
    fill.orderPrice = 2.6;
    // Set beforehand so that the check below can tell an untouched field from one written with the
    // order's seqNum of 11.
    batch.jitTradeInfo.seqNum = 123;
    // The totals come from the order, 100 and 1050, and the fill's own value from its trade price:
    // 40 * 2.5 = 100, not from the order price of 2.6.
    batch.onTradeResultJIT(order(), fill, 0.75);
    const GeneralOnTradeInfo& info = batch.jitTradeInfo;
    EXPECT_EQ(info.orderId, 7);
    EXPECT_EQ(info.totalVolume, 100);
    EXPECT_DOUBLE_EQ(info.totalValue, 1050);
    EXPECT_DOUBLE_EQ(info.tradeValue, 100);
    EXPECT_DOUBLE_EQ(info.totalFee, 0.75);
    EXPECT_EQ(info.seqNum, 123) << "left to the engine";

    // Messages held by the caller stay; the next batch gets a vector of its own.
    batch.tradeMsgs->append(new String("m"));
    // A second reference keeps the old vector alive, so the next batch cannot get the same address
    // by chance.
    VectorSP firstMessages = batch.tradeMsgs;
    FillBatch next(1);
    EXPECT_NE(next.tradeMsgs.get(), firstMessages.get());
    EXPECT_EQ(next.tradeMsgs->size(), 0);
    EXPECT_EQ(firstMessages->size(), 1);
}

// ---- JIT paths through a native entry registered from C++ --------------------------------

namespace {

// One call through the native entry. The attribute values are taken out while the call runs, in
// the order of the class's attributes.
struct JITCall {
    int count;
    Vortan::VortanValue context;
    std::vector<ConstantSP> attributes;
};
std::vector<JITCall> g_jitCalls;

void recordJIT(char*, Heap*, char* args, int count) {
    // The native entry receives its arguments as one raw block of values: the context at index 0
    // and the message instance at index 1.
    auto* values = reinterpret_cast<Vortan::VortanValue*>(args);
    JITCall call{count, values[0], {}};
    // If the second argument is no class instance, the cast gives null, the loop is skipped and
    // the call is recorded without attributes.
    auto* instance = dynamic_cast<Vortan::JITKalvInstance*>(values[1].getObjectPointer());
    for (int i = 0; instance && i < instance->getAttributeCount(); ++i)
        call.attributes.push_back(instance->getAttributeValue(i));
    g_jitCalls.push_back(call);
}

// recordCall is the interpreted body and recordJIT the native one. As they fill different globals,
// an entry in g_jitCalls proves that the native path was taken.
FunctionDefSP jitRecorder() {
    g_jitCalls.clear();
    FunctionDefSP f = Util::createSystemFunction("jitRecorder", recordCall, 2, 2, true);
    f->registerVortanImplementation(recordJIT);
    return f;
}

}  // namespace

// The class is built from the key list, so attribute i belongs to keys[i]. Here that means 11
// fixed keys, then symbolSource at 11 and seqNum at 12.
TEST(OnOrderData, JITCallFillsTheInstanceInKeyOrder) {
    OnOrderData data(config(FUTURES_ACCOUNT, false, false, true, false));
    // The second argument selects the native path; it looks up the callback's native entry and
    // prepares the message class.
    data.initOnOrderFunc(jitRecorder(), true);
    ASSERT_FALSE(data.jitClass.isNull());
    EXPECT_EQ(data.jitClass->getName(), "onOrderMsg");
    EXPECT_EQ(data.jitClass->getAttributeNames(), data.keys);
    Vortan::VortanValue context;
    // A plain integer stands for the context, which the call has to pass through unchanged.
    context.setInteger(Vortan::LONG, 42);
    data.callOnOrderJIT(nullptr, order(), context);
    ASSERT_EQ(g_jitCalls.size(), 1u);
    const JITCall& call = g_jitCalls[0];
    EXPECT_EQ(call.count, 2);
    EXPECT_EQ(call.context.getInteger(), 42);
    ASSERT_EQ(call.attributes.size(), data.keys.size());
    EXPECT_EQ(call.attributes[0]->getLong(), 7);
    EXPECT_EQ(call.attributes[1]->getString(), "600000");
    EXPECT_DOUBLE_EQ(call.attributes[4]->getDouble(), 10.5);
    EXPECT_EQ(call.attributes[11]->getString(), "XSHG");
    EXPECT_EQ(call.attributes[12]->getLong(), 11);
}

TEST(OnTradeData, JITSingleAndBatchCalls) {
    OnTradeData data(config(STOCK, false, true, true, true));
    data.initOnTradeFunc(jitRecorder(), true);
    EXPECT_EQ(data.jitClass->getName(), "onOrderMsg");
    // Twelve fixed attributes plus account, seqNum and tradeSeqNum. The class for trades has the
    // same name as the one for orders.
    EXPECT_EQ(data.jitClass->getAttributeCount(), 15);
    Vortan::VortanValue context;
    // Stores the fill inside data, and the next call sends it. The order of the two calls matters,
    // since callOnTradeJIT is given only the account and the sequence numbers.
    data.getOnTradeInfo(order(), 10.25, 5000, 10.5, 20, 1.5);
    data.callOnTradeJIT(nullptr, context, "acct", 8, 9);
    ASSERT_EQ(g_jitCalls.size(), 1u);
    const auto& a = g_jitCalls[0].attributes;
    EXPECT_DOUBLE_EQ(a[4]->getDouble(), 210);
    EXPECT_EQ(a[9]->getLong(), 5000);
    EXPECT_EQ(a[12]->getString(), "acct");
    EXPECT_EQ(a[13]->getLong(), 8);
    EXPECT_EQ(a[14]->getLong(), 9);

    g_jitCalls.clear();
    data.callOnTradeJIT(nullptr, std::vector<JITTrade>{}, context);
    EXPECT_TRUE(g_jitCalls.empty());
    GeneralOnTradeInfo first, second;
    first.orderId = 1, first.seqNum = 100, first.symbol = "A";
    second.orderId = 2, second.seqNum = 200, second.symbol = "B";
    // The batch form makes one native call per trade. Each entry brings its own account, and the
    // sequence number comes from its trade info instead of a separate argument.
    data.callOnTradeJIT(nullptr, {{first, "x"}, {second, "y"}}, context);
    ASSERT_EQ(g_jitCalls.size(), 2u);
    EXPECT_EQ(g_jitCalls[0].attributes[1]->getString(), "A");
    EXPECT_EQ(g_jitCalls[1].attributes[1]->getString(), "B");
    EXPECT_EQ(g_jitCalls[1].attributes[12]->getString(), "y");
    EXPECT_EQ(g_jitCalls[1].attributes[13]->getLong(), 200);
}

TEST(GetJITVersionFunction, ReportsAFunctionWithoutEntry) {
    // A system function without a registered native entry. Asking for the native path fails during
    // initialisation, not at the first fill, and the error names the callback.
    FunctionDefSP plain = Util::createSystemFunction("plain", recordCall, 2, 2, true);
    OnTradeData data(config(STOCK));
    EXPECT_EQ(krvtest::errorOf([&] { data.initOnTradeFunc(plain, true); }),
              "compile function onTrade fail, reason: onTrade does not have a JIT version");
    OnOrderData empty(config(STOCK));
    // An empty callback needs no registration by the test: initialisation succeeds and leaves an
    // entry that is not null.
    empty.initOnOrderFunc(new JITEmptyFunctionDef(), true);
    EXPECT_NE(empty.jitEntry, nullptr);
}
