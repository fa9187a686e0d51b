// Fill booking (including batches with a failing row), equity and margin
// figures, the maintenance stop, the day end and the return summary.
#include "backtest/support/fill_events.h"
#include "core/MultiAssetAccount.h"
#include "deriv_fixture.h"

namespace derivtest {
namespace {

// Checks how booked fills and the day end change the cash, margins, positions and result tables of
// the futures and options accounts. Some tests put orders straight into the engine's book, queue
// matching-engine fills against them and let deliverFills book the queue. Others set positions
// directly and read the margin, equity and settlement figures. Quotes and the trade date have to
// be in place before the figures that depend on them are read. The default capital of 1005 runs
// through the expected values, which can be worked out by hand.
class Fills : public DerivTest {
protected:
    // A fill of the matching engine's order `matchingId`.
    static Fill tradeRow(BacktestEngine&, long long matchingId, const std::string& symbol, double price, long long qty,
                         int status) {
        // The direction is OPEN_LONG whatever the order was, and both times are T0. Booking takes
        // the side from the open order instead: the row for an order of direction 7 fails with
        // that 7.
        Fill fill;
        fill.orderId = matchingId;
        fill.symbol = symbol;
        fill.direction = Direction::OPEN_LONG;
        fill.sendTime = T0;
        fill.orderPrice = price;
        fill.orderQty = qty;
        fill.tradeTime = T0;
        fill.tradePrice = price;
        fill.tradeQty = qty;
        fill.orderStatus = static_cast<OrderStatus>(status);
        return fill;
    }
    // Queues fills as the simulator hands them over.
    static void queue(BacktestEngine& e, const std::vector<Fill>& fills) { bttest::post(e, fills); }
    // An open order as the matching road leaves it.
    static GeneralOrderInfo& openOrder(BacktestEngine& e, long long id, const std::string& symbol, int direction,
                                       long long qty, double frozen) {
        GeneralOrderInfo order;
        order.orderId = id;
        order.symbol = symbol;
        order.direction = static_cast<Direction>(direction);
        order.qty = qty;
        order.orderType = OrderTypeCode::LIMIT;
        order.price = 100;
        order.frozenCash = frozen;
        // Fills carry the matching engine's id, not the backtest id, so the two are kept 100
        // apart. The map entry below leads from 101 back to order 1.
        order.matchingOrderId = 100 + id;
        e.orders().orderIdsSingle()[100 + id] = id;
        // The account notes the reservation as the accept road does.
        if (auto* f = dynamic_cast<FutureBacktestEngine*>(&e)) f->account().reserve(order.direction, frozen);
        if (auto* o = dynamic_cast<OptionBacktestEngine*>(&e)) o->account().reserve(order.direction, frozen);
        // Returns the element stored in the book, not the local copy, so a caller can still change
        // the order, for example to give it a label.
        return e.orders().openOrders()[id] = order;
    }
    long long tradeCalls() const {
        return std::count_if(log.calls.begin(), log.calls.end(),
                             [](const std::string& s) { return s.rfind("onTrade", 0) == 0; });
    }
};

// The first order has an unknown direction, the second is a plain buy of 2. The error leaves
// deliverFills only after the rest of the batch was booked, so a bad row does not cost its
// neighbours their fills.
TEST_F(Fills, FailingRowChangesNothingAndLaterRowsAreBooked) {
    FutureBacktestEngine& e = futures(config(FUTURES_ACCOUNT, 1), futuresReference({{"F"}}));
    quote(e, "F", 100);
    bind(e);
    openOrder(e, 1, "F", 7, 1, 0);
    // Two lots at 100 reserve 2 x (100 x 10 x 0.1 + 0.5) = 201, which is margin plus a fee of 0.5
    // a lot. That fee gives the total of 1 checked below.
    openOrder(e, 2, "F", 1, 2, 201);
    queue(e, {tradeRow(e, 101, "F", 100, 1, toCode(OrderStatus::FILLED)), tradeRow(e, 102, "F", 100, 2, toCode(OrderStatus::FILLED))});
    EXPECT_EQ(krvtest::errorOf([&] { e.orders().deliverFills(heap); }),
              "[PLUGIN::BACKTEST] Unknown trade direction 7.");
    // The bad row left its order as it was.
    ASSERT_EQ(e.orders().openOrders().count(1), 1u);
    EXPECT_EQ(e.orders().openOrders()[1].tradeQty, 0);
    EXPECT_EQ(toCode(e.orders().openOrders()[1].status), toCode(OrderStatus::NEW));
    // The later row was booked, reported and finished.
    EXPECT_EQ(e.getLongPosition("F")->positionQty(), 2);
    EXPECT_EQ(e.orders().openOrders().count(2), 0u);
    EXPECT_DOUBLE_EQ(e.ledger().summary().totalFee, 1);
    EXPECT_EQ(tradeCalls(), 1);
    // The flag has to drop although deliverFills was left by an exception.
    EXPECT_FALSE(e.orders().handlingTradeRecords());
}

TEST_F(Fills, PartialFillsReleaseTheirShareOfTheReservation) {
    FutureBacktestEngine& e = futures(config(FUTURES_ACCOUNT, 1), futuresReference({{"F"}}));
    quote(e, "F", 100);
    bind(e);
    // 301.5 is 3 x 100.5, the margin and fee of three lots at the order price of 100.
    openOrder(e, 1, "F", 1, 3, 301.5);
    queue(e, {tradeRow(e, 101, "F", 90, 1, toCode(OrderStatus::PARTIAL))});
    e.orders().deliverFills(heap);
    // 301.5 - (90 x 10 x 0.1 + 0.5) at the fill price.
    EXPECT_DOUBLE_EQ(e.orders().openOrders()[1].frozenCash, 211);
    // The cancel row takes off the remaining 2 lots and has no price. The 211 still frozen must be
    // given back in full, or the pre-deducted margin would stay above 0 with no order left to
    // explain it.
    queue(e, {tradeRow(e, 101, "F", 0, 2, toCode(OrderStatus::CANCELLED))});
    e.orders().deliverFills(heap);
    EXPECT_TRUE(e.orders().openOrders().empty());
    EXPECT_DOUBLE_EQ(e.computePreDeductedMargin(), 0);
    EXPECT_EQ(orderStatuses, (std::vector<int>{toCode(OrderStatus::PARTIAL), toCode(OrderStatus::CANCELLED)}));
}

TEST_F(Fills, RefusedCancelKeepsTheOptionReservation) {
    OptionBacktestEngine& e = options(config(OPTION_ACCOUNT, 1), optionReference({{"O"}}));
    quote(e, "O", 2);
    bind(e);
    // An option buy reserves cash: 10 lots x 2 x 10 for the premium plus 10 x 0.5 for the fee, 205
    // in all. The helper only notes the reservation, so the test lowers the cash itself.
    openOrder(e, 1, "O", 1, 10, 205);
    e.accountInfo()->cash -= 205;  // taken at hand-over
    // After a refused cancel the order is still alive, so neither the remaining cash of 800 nor
    // the 205 it holds may move.
    queue(e, {tradeRow(e, 101, "O", 0, 0, toCode(OrderStatus::CANCEL_REJECTED))});
    e.orders().deliverFills(heap);
    EXPECT_DOUBLE_EQ(e.accountInfo()->cash, 800);
    EXPECT_DOUBLE_EQ(e.orders().openOrders()[1].frozenCash, 205);
    // Equity counts the cash the open buy-open order holds.
    e.clock().tradeDate() = D0;
    TableSP row = e.computeRealTimeTotalPortfolios().staticCast<Table>();
    EXPECT_DOUBLE_EQ(row->getColumn("totalEquity")->getDouble(0), 1005);
    EXPECT_DOUBLE_EQ(row->getColumn("netValue")->getDouble(0), 1);
    // Filled in full at a lower price: cash ends lower by exactly premium + fee.
    queue(e, {tradeRow(e, 101, "O", 1.5, 10, toCode(OrderStatus::FILLED))});
    e.orders().deliverFills(heap);
    // The premium is 10 x 1.5 x 10 = 150 and the fee 5. The 50 reserved above the real price comes
    // back: 800 + 205 - 155 = 850.
    EXPECT_DOUBLE_EQ(e.accountInfo()->cash, 1005 - 150 - 5);
    EXPECT_TRUE(e.orders().openOrders().empty());
}

TEST_F(Fills, FuturesEquityMarginAndMaintenanceLine) {
    BacktestConfig c = config(FUTURES_ACCOUNT, 3, 3, 1000);
    c.maintenanceMargin = 0.5;
    FutureBacktestEngine& e = futures(c, futuresReference({{"F", 10, 0.1, 1, 0}}));
    quote(e, "F", 100);
    bind(e);
    // Margin exactly the cash is accepted.
    e.account().setPositionImpl("F", 10, 100, 100, true, false);
    // 10 lots x 100 x 10 x 0.1 = 1000, the whole capital. The reference sets the fee to 0 so that
    // the two can meet exactly.
    EXPECT_DOUBLE_EQ(e.computeRealTimeMargin(), 1000);
    EXPECT_DOUBLE_EQ(e.getEnableCashHelper(), 0);
    // A negative quantity asks for a short position. With nothing left to draw on, even one lot is
    // refused.
    EXPECT_EQ(krvtest::errorOf([&] { e.account().setPositionImpl("F", -1, 100, 100, true, false); }),
              "Insufficient available cash to setPosition. (Available cash: 0.000000)");
    // Equity 500 equals 1000 x 0.5: still trading.
    quote(e, "F", 95);
    // The fall from 100 to 95 costs 10 x 5 x 10 = 500. The stop acts below the line, not on it.
    EXPECT_DOUBLE_EQ(e.totalEquity(), 500);
    EXPECT_EQ(krvtest::errorOf([&] { e.checkMaintenanceMargin(); }), "<no error>");
    // The loss is now 550 and the equity 450, under the line of 500. The submitted order has
    // direction 3, a close, so the stop refuses closing orders as well.
    quote(e, "F", 94.5);
    EXPECT_EQ(krvtest::errorOf([&] { submit(e, {order("F", 3, 1, 94.5)}); }),
              "[PLUGIN::BACKTEST] Maintainance margin has exceeded.");
    // A long and a short in one symbol both take full margin.
    FutureBacktestEngine& both = futures(config(FUTURES_ACCOUNT), futuresReference({{"F", 10, 0.1, 1, 0}}));
    quote(both, "F", 100);
    // Each side takes 2 x 100 x 10 x 0.1 = 200. The sides are added, not netted, which gives the
    // 400 below.
    both.account().setPositionImpl("F", 2, 100, 100, true, false);
    both.account().setPositionImpl("F", -2, 100, 100, true, false);
    EXPECT_DOUBLE_EQ(both.computeRealTimeMargin(), 400);
    both.computeMaxMarginRatio();
    EXPECT_DOUBLE_EQ(both.ledger().summary().maxMarginRatio, 400.0 / 1005);
}

// Both accounts gain 10 on their first day: the future 1 x (101 - 100) x 10, the option 1 x (3 -
// 2) x 10. Only the futures account counts it as a winning day, and settlement reached through the
// base class has to keep that difference.
TEST_F(Fills, FirstDayWinningRuleDiffersByKind) {
    FutureBacktestEngine& f = futures(config(FUTURES_ACCOUNT), futuresReference({{"F", 10, 0.1, 1, 0}}));
    OptionBacktestEngine& o = options(config(OPTION_ACCOUNT), optionReference({{"O", 1, 1, 100, 10, 0.1, 1, 0}}));
    f.account().setPositionImpl("F", 1, 100, 100, true, false);
    quote(f, "F", 101);
    o.account().setPositionImpl("O", 1, 2, 2, true, false);
    quote(o, "O", 3);
    for (BacktestEngine* e : {static_cast<BacktestEngine*>(&f), static_cast<BacktestEngine*>(&o)}) {
        e->clock().tradeDate() = D0;
        e->capabilities().multiAssetAccount->handleAccountSettment(true);
    }
    EXPECT_EQ(f.ledger().summary().winningDays, 1);
    EXPECT_EQ(o.ledger().summary().winningDays, 0);
    EXPECT_DOUBLE_EQ(f.ledger().portfolios().dailyTable->getColumn("pnl")->getDouble(0), 10);
    EXPECT_DOUBLE_EQ(o.ledger().portfolios().dailyTable->getColumn("pnl")->getDouble(0), 10);
    // A zero stored equity gives a null ratio.
    TableSP daily = f.ledger().portfolios().dailyTable;
    // Overwrites the stored equity of the settled day, which is the base of the next ratio.
    // Dividing by it must give null, not an infinity.
    daily->getColumn("totalEquity")->setDouble(0, 0);
    TableSP row = f.computeRealTimeTotalPortfolios().staticCast<Table>();
    EXPECT_TRUE(row->getColumn("ratio")->isNull(0));
}

TEST_F(Fills, FlatSymbolCountsOnlyWhenHeldOrTraded) {
    FutureBacktestEngine& e = futures(config(FUTURES_ACCOUNT), futuresReference({{"F", 10, 0.1, 1, 0}}));
    quote(e, "F", 100);
    bind(e);
    // Bought and closed on the same day. Nothing is held at the close, so there is no daily
    // position row, but the trades still make it an active day with a statistics row.
    submit(e, {order("F", 1, 1, 100)});
    submit(e, {order("F", 3, 1, 100)});
    e.clock().tradeDate() = D0;
    e.computeDailyPosition(true);
    EXPECT_EQ(e.ledger().summary().countedDays, 1);
    EXPECT_EQ(e.ledger().positionResult().dailyPositionTable->rows(), 0);
    EXPECT_EQ(e.ledger().intradayPosStat().dailyStatisticsTable->rows(), 1);
    // The next day the symbol is flat, was flat yesterday and is not traded.
    e.updateAllDates(D0 + 1);
    e.clock().tradeDate() = D0 + 1;
    e.computeDailyPosition(true);
    EXPECT_EQ(e.ledger().summary().countedDays, 1);
}

TEST_F(Fills, AccountSettlementRows) {
    // No positions: a settled day and a portfolio row, no active day.
    FutureBacktestEngine& alone = futures(config(FUTURES_ACCOUNT), futuresReference({{"F"}}));
    alone.clock().tradeDate() = D0;
    // Every settlement counts as a settled day, while countedDays needs a holding or a trade, so
    // the two counters part here.
    alone.handleAccountSettment(true);
    EXPECT_EQ(alone.ledger().summary().settledDays, 1);
    EXPECT_EQ(alone.ledger().summary().countedDays, 0);
    EXPECT_EQ(alone.ledger().portfolios().dailyTable->rows(), 1);
    // A multi-asset account sharing its record writes positions, not portfolios.
    BacktestConfig c = config(FUTURES_ACCOUNT);
    c.isMultiAssetAccount = true;
    FutureBacktestEngine& shared = futures(c, futuresReference({{"F", 10, 0.1, 1, 0}}));
    quote(shared, "F", 100);
    shared.account().setPositionImpl("F", 1, 100, 100, true, false);
    shared.clock().tradeDate() = D0;
    shared.handleAccountSettment(true);
    EXPECT_EQ(shared.ledger().positionResult().dailyPositionTable->rows(), 1);
    EXPECT_EQ(shared.ledger().summary().countedDays, 1);
    EXPECT_EQ(shared.ledger().portfolios().dailyTable->rows(), 0);
}

TEST_F(Fills, ExpiringOptionWithoutLastPriceFailsBeforeBooking) {
    OptionBacktestEngine& e =
        options(config(OPTION_ACCOUNT), optionReference({{"O", 1, 1, 100, 10, 0.1, 1, 0, 1, D0}}));
    bind(e);
    // Both sides booked as setPosition books them, but no price stored.
    e.bookOpening(*e.sidePosition("O", Direction::OPEN_LONG), Direction::OPEN_LONG, 2, 2, false);
    e.bookOpening(*e.sidePosition("O", Direction::OPEN_SHORT), Direction::OPEN_SHORT, 2, 1, false);
    e.clock().tradeDate() = D0;
    // Read after both openings, so the comparisons show what the failing and the succeeding
    // settlement each did to the cash.
    const double cash = e.accountInfo()->cash;
    // The missing price is noticed before either side is closed, which is why the same call can
    // simply be repeated once a price is there.
    EXPECT_EQ(krvtest::errorOf([&] { e.handleAfterTrade(heap, false); }),
              "[PLUGIN::BACKTEST] Market data for symbol O has not been received yet, and its last price is "
              "unavailable.");
    EXPECT_EQ(e.getLongPosition("O")->positionQty(), 2);
    // The failed lookup may not leave an entry behind, or a default price of 0 would look like a
    // received one.
    EXPECT_EQ(e.lastPrices().count("O"), 0u);
    EXPECT_DOUBLE_EQ(e.accountInfo()->cash, cash);
    // With a price both sides close at it, without fee or callbacks.
    quote(e, "O", 3);
    log.calls.clear();
    const INDEX details = e.getTradeDetails()->rows();
    e.handleAfterTrade(heap, false);
    EXPECT_EQ(e.getLongPosition("O")->positionQty(), 0);
    EXPECT_EQ(e.getShortPosition("O")->positionQty(), 0);
    // The two long lots bring their full value, 2 x 3 x 10 = 60. The written lot was opened at 2
    // and closes at 3, so it settles only the difference of -10. Cash rises by 50.
    EXPECT_DOUBLE_EQ(e.accountInfo()->cash, cash + 2 * 3 * 10 + (2 - 3) * 10);
    EXPECT_EQ(e.getTradeDetails()->rows(), details + 2);
    // Entries that begin with "on" are callbacks. The expiry adds two trade detail rows but calls
    // none of them.
    EXPECT_EQ(std::count_if(log.calls.begin(), log.calls.end(),
                            [](const std::string& s) { return s.rfind("on", 0) == 0; }),
              0);
}

// Net value, total return and ratio would divide by a capital of 0 and have to be null. The margin
// ratio is a plain 0 with nothing held.
TEST_F(Fills, ZeroCapitalGivesNullRatiosNotInfinities) {
    FutureBacktestEngine& e = futures(config(FUTURES_ACCOUNT, 3, 3, 0), futuresReference({{"F"}}));
    e.clock().tradeDate() = D0;
    TableSP row = e.computeRealTimeTotalPortfolios().staticCast<Table>();
    for (const char* column : {"netValue", "totalReturn", "ratio"})
        EXPECT_TRUE(row->getColumn(column)->isNull(0)) << column;
    EXPECT_DOUBLE_EQ(row->getColumn("marginRatio")->getDouble(0), 0);
}

// The margin of a written option follows its price: that part goes from 2 x 10 = 20 to 4 x 10 =
// 40. A figure worked out at 2, before the scope opened, may not be the answer inside it.
TEST_F(Fills, WrittenOptionMarginInAScopeIsAtThePricesOfTheScope) {
    OptionBacktestEngine& o = options(config(OPTION_ACCOUNT, 3, 3, 10000), optionReference({{"O", 1, 1, 100, 10, 0.1, 1, 0}}));
    quote(o, "O", 2);
    // The underlying price enters the written margin too; at 100 it adds 100 x 10 x 0.1 = 100.
    o.underlyingPriceBook()["O"] = 100;
    o.account().setPositionImpl("O", -1, 2, 2, true, false);
    const double atTwo = o.computeShortRealTimeMargin();  // read outside a scope
    quote(o, "O", 4);
    double inScope = 0;
    {
        OptionBacktestEngine::HoldingsScope scope(o);
        inScope = o.computeShortRealTimeMargin();
    }
    const double atFour = o.computeShortRealTimeMargin();  // outside a scope: walked
    EXPECT_NE(atTwo, atFour);
    EXPECT_DOUBLE_EQ(inScope, atFour);
}

TEST_F(Fills, SharedAccountRecordKeepsBothMargins) {
    // A futures and an options account of one multi-asset engine share a record.
    BacktestConfig fc = config(FUTURES_ACCOUNT, 3, 3, 10000);
    BacktestConfig oc = config(OPTION_ACCOUNT, 3, 3, 10000);
    fc.isMultiAssetAccount = oc.isMultiAssetAccount = true;
    FutureBacktestEngine& f = futures(fc, futuresReference({{"F", 10, 0.1, 1, 0}}));
    OptionBacktestEngine& o = options(oc, optionReference({{"O", 1, 1, 100, 10, 0.1, 1, 0}}));
    auto shared = std::make_shared<AccountInfo>();
    shared->initialCash = shared->cash = 10000;
    // Both engines get the same record before either opens a position, so cash and margins are
    // common from the start.
    f.setAccountInfo(shared, false, nullptr, nullptr);
    o.setAccountInfo(shared, false, nullptr, nullptr);
    quote(f, "F", 100);
    quote(o, "O", 2);
    o.underlyingPriceBook()["O"] = 100;
    f.account().setPositionImpl("F", 1, 100, 100, true, false);  // margin 100
    o.account().setPositionImpl("O", -1, 2, 2, true, false);     // written margin 20 + 100
    // Each engine writes its own margin field and must leave the other's alone. Available cash
    // subtracts both, so either engine reports 9780, but only after both updates have run.
    f.updateAccountCash();
    o.updateAccountCash();
    EXPECT_DOUBLE_EQ(shared->futuresMargin, 100);
    EXPECT_DOUBLE_EQ(shared->optionMargin, 120);
    EXPECT_DOUBLE_EQ(f.getEnableCashHelper(), 10000 - 100 - 120);
    EXPECT_DOUBLE_EQ(o.getEnableCashHelper(), 10000 - 100 - 120);
    AccountPortfoliosInfo info;
    // Each call adds its part to info instead of replacing what is there. The asset map below is
    // filled by both engines in the same way.
    f.updateAccountPortfolios(info);
    o.updateAccountPortfolios(info);
    EXPECT_DOUBLE_EQ(info.margin, 220);
    EXPECT_DOUBLE_EQ(info.heldValue, 100 + 120);
    std::unordered_map<std::string, Strategy> assets;
    f.setSymbolAssetMap(assets);
    o.setSymbolAssetMap(assets);
    EXPECT_EQ(assets["F"], FUTURES_ACCOUNT);
    EXPECT_EQ(assets["O"], OPTION_ACCOUNT);
}

TEST_F(Fills, ReturnSummaryAndOpenOrders) {
    FutureBacktestEngine& e = futures(config(FUTURES_ACCOUNT), futuresReference({{"F"}}));
    TableSP summary = e.getReturnSummary(heap).staticCast<Table>();
    ASSERT_EQ(summary->columns(), 15);
    EXPECT_EQ(summary->getColumnName(14), "maxMarginRatio");
    EXPECT_EQ(summary->rows(), 1);
    // The last argument asks the matching engine instead of the book. This config has no
    // outputQueuePosition, so the call is refused.
    EXPECT_EQ(krvtest::errorOf([&] { e.getOpenOrders(heap, "", {}, "", true); }),
              "[PLUGIN::BACKTEST] Invalid config: need outputQueuePosition config great than 0.");
    // The matching engine's table gets backtest ids and labels; an unknown id fails.
    openOrder(e, 7, "F", 1, 1, 0).label = "mine";
    TableSP open = Util::createTable({"orderId", "symbol"}, {krvtest::longs({107}), krvtest::strings({"F"})});
    // Id 107 becomes backtest id 7, and the label found in the book is added as a third column.
    TableSP mapped = e.getOpenOrdersFromMatchingEngine(open);
    EXPECT_EQ(mapped->getColumn(0)->getLong(0), 7);
    EXPECT_EQ(mapped->getColumn("label")->getString(0), "mine");
    EXPECT_EQ(mapped->columns(), 3);
    TableSP empty = Util::createTable({"orderId"}, {krvtest::longs({})});
    // An empty table comes back as the very same object, without a label column, so a reader has
    // to check the row count before asking for labels.
    EXPECT_EQ(e.getOpenOrdersFromMatchingEngine(empty).get(), empty.get());
    TableSP unknown = Util::createTable({"orderId"}, {krvtest::longs({999})});
    EXPECT_EQ(krvtest::errorOf([&] { e.getOpenOrdersFromMatchingEngine(unknown); }),
              "[PLUGIN::BACKTEST] Miss corresponding backtest id.");
}

}  // namespace
}  // namespace derivtest
