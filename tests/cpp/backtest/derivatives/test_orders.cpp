// The order roads of both accounts: what each check refuses (with its exact
// reason), what an accepted order books, and the reservations of the
// matching road through the real simulator.
#include <functional>

#include "core/PositionSetting.h"
#include "deriv_fixture.h"
#include "krv/matching_engine.h"

namespace derivtest {
namespace {

// One scenario of the immediate road: `prepare` may be empty or set up a holding, the orders are
// then submitted, and the last trade detail row is compared with `reason`. The three amounts
// include what `prepare` booked, so a refused order can still show a fee and a loss.
struct RoadCase {
    const char* name;
    Strategy kind;
    std::function<void(DerivTest&, BacktestEngine&)> prepare;
    std::vector<OrderRow> orders;
    std::string reason;  // empty: filled
    double cash;         // the account record's cash afterwards
    double pnl;          // realized P&L afterwards
    double fee;          // total fee afterwards
};

class Roads : public DerivTest {
protected:
    // Returns an engine ready for orders. The reference data comes first, then a quote for F or O,
    // then the binding of the engine to the fixture. G gets no quote here, so a test that trades
    // it must set one.
    BacktestEngine& make(Strategy kind, int matchingMode = 3) {
        BacktestConfig c = config(kind, matchingMode);
        c.outputOrderInfo = true;
        BacktestEngine* e;
        if (kind == FUTURES_ACCOUNT) {
            e = &futures(c, futuresReference({{"F"}, {"G"}}));
        } else {
            OptionBacktestEngine& o = options(c, optionReference({{"O"}}));
            // The margin of a written option needs the price of its underlying, which the quote
            // for O does not supply. With 100 here one written contract takes a margin of 120.
            o.underlyingPriceBook()["O"] = 100;
            e = &o;
        }
        quote(*e, kind == FUTURES_ACCOUNT ? "F" : "O", kind == FUTURES_ACCOUNT ? 100 : 2);
        bind(*e);
        return *e;
    }
    // A position set as the strategy sets one, at `price` for both prices.
    static void holdPosition(BacktestEngine& e, const std::string& symbol, long long qty, double price) {
        // A negative quantity sets a short holding. Setting a position is not free: it charges the
        // opening fee, so 2 futures contracts already leave a fee of 1 and a P&L of -1, and a long
        // option also pays its premium out of cash.
        e.capabilities().positionSetting->setPositionImpl(symbol, qty, price, price, true, false);
    }
    // The two engine classes are tried in turn; the reference cast throws for anything else, so a
    // wrong engine kind fails the test instead of giving a made-up figure.
    static double pnlOf(BacktestEngine& e) {
        if (auto* f = dynamic_cast<FutureBacktestEngine*>(&e)) return f->account().realizedPnl();
        return dynamic_cast<OptionBacktestEngine&>(e).account().realizedPnl();
    }
};

// Futures book gains and fees in the realized P&L and leave the record's cash at 1005 throughout,
// whereas options move cash as well. Closing 2 long contracts from 100 to 110 earns 2 x 10 x 10 =
// 200, less 1 fee for the set position and 1 for the close: 198. Ten contracts cost 1000 margin
// plus 5 fee, exactly the cash, and are accepted, so the check refuses only a cost above the
// available money.
TEST_F(Roads, ImmediateRoadChecksAndBooking) {
    auto hold = [](const std::string& symbol, long long qty, double price) {
        return [=](DerivTest&, BacktestEngine& e) { holdPosition(e, symbol, qty, price); };
    };
    // An option's sell-open leaves the premium received out of cash: one contract takes cash from
    // 1005 to 1004.5, the fee alone. The writer's gain appears at the close: 3 contracts sold at 2
    // and bought back at 1 book 30.
    const RoadCase cases[] = {
        // Futures: margin 100 and fee 0.5 per contract at 100; cash 1005.
        {"futures buy-open costing exactly the cash", FUTURES_ACCOUNT, {}, {order("F", 1, 10, 100)}, "", 1005, -5, 5},
        {"futures buy-open one contract more", FUTURES_ACCOUNT, {}, {order("F", 1, 11, 100)},
         "Insufficient available cash. (Available cash: 1005.000000)", 1005, 0, 0},
        {"futures sell-open", FUTURES_ACCOUNT, {}, {order("F", 2, 4, 100)}, "", 1005, -2, 2},
        {"futures sell-close of the whole holding at a profit", FUTURES_ACCOUNT, hold("F", 2, 100),
         {order("F", 3, 2, 110)}, "", 1005, 198, 2},
        {"futures buy-close of the short holding at a loss", FUTURES_ACCOUNT, hold("F", -2, 100),
         {order("F", 4, 2, 110)}, "", 1005, -202, 2},
        {"futures close beyond the holding", FUTURES_ACCOUNT, hold("F", 2, 100), {order("F", 3, 3, 100)},
         "Insufficient position to close. (Order quantity: 3, closable position: 2)", 1005, -1, 1},
        // Options: premium 20 per contract at 2, fee 0.5; the written call's
        // margin is 10 x 2 + max(100, 50) = 120.
        {"option buy-open pays premium and fee from cash", OPTION_ACCOUNT, {}, {order("O", 1, 40, 2)}, "", 185,
         -820, 20},
        {"option buy-open beyond the cash", OPTION_ACCOUNT, {}, {order("O", 1, 50, 2)},
         "Insufficient available cash. (Available cash: 1005.000000)", 1005, 0, 0},
        {"option sell-open moves only the fee", OPTION_ACCOUNT, {}, {order("O", 2, 1, 2)}, "", 1004.5, -0.5, 0.5},
        {"option sell-open beyond the margin", OPTION_ACCOUNT, {}, {order("O", 2, 9, 2)},
         "Insufficient available cash. (Available cash: 1005.000000)", 1005, 0, 0},
        {"option sell-close returns the proceeds", OPTION_ACCOUNT, hold("O", 3, 2), {order("O", 3, 3, 4)}, "",
         1005 - 60 - 1.5 + 120 - 1.5, -61.5 + 118.5, 3},
        {"option buy-close books the writer's profit", OPTION_ACCOUNT, hold("O", -3, 2), {order("O", 4, 3, 1)},
         "", 1005 - 1.5 + 30 - 1.5, -1.5 + 28.5, 3},
    };
    for (const RoadCase& c : cases) {
        log.calls.clear();
        BacktestEngine& e = make(c.kind);
        if (c.prepare) c.prepare(*this, e);
        submit(e, c.orders);
        // The last row holds the final state of the order, whether it was filled or refused.
        const int status = e.getTradeDetails()->getColumn("orderStatus")->getInt(e.getTradeDetails()->rows() - 1);
        if (c.reason.empty()) {
            EXPECT_EQ(status, toCode(OrderStatus::FILLED)) << c.name;
        } else {
            EXPECT_EQ(status, toCode(OrderStatus::REJECTED)) << c.name;
            EXPECT_EQ(lastReason(e), c.reason) << c.name;
        }
        EXPECT_DOUBLE_EQ(e.accountInfo()->cash, c.cash) << c.name;
        EXPECT_DOUBLE_EQ(pnlOf(e), c.pnl) << c.name;
        EXPECT_DOUBLE_EQ(e.ledger().summary().totalFee, c.fee) << c.name;
    }
}

// Within one message each order is checked against the money the earlier
// ones booked; a later message sees prices that changed in between.
TEST_F(Roads, OrdersOfAMessageSeeEachOthersMoney) {
    struct Case {
        const char* name;
        Strategy kind;
        long long held;        // contracts of F (or O) held before, at 100 (2)
        double quoteBefore;    // last price set just before the message; 0: unchanged
        std::vector<OrderRow> orders;
        std::string reason;    // of the last order; empty: every order filled
    };
    // Futures: margin 10 x price x 0.1 and fee 0.5 per contract; cash 1005.
    // Options: written margin 120 and fee 0.5 per contract.
    const Case cases[] = {
        {"two symbols fill the cash exactly, one contract more is refused", FUTURES_ACCOUNT, 0, 0,
         {order("F", 1, 5, 100), order("G", 1, 5, 100), order("F", 1, 1, 100)},
         "Insufficient available cash. (Available cash: 0.000000)"},
        {"a close frees its margin for the next order", FUTURES_ACCOUNT, 10, 0,
         {order("F", 3, 10, 100), order("F", 1, 9, 100), order("F", 1, 1, 100)},
         "Insufficient available cash. (Available cash: 90.500000)"},
        {"a price set between messages is seen", FUTURES_ACCOUNT, 10, 110, {order("F", 1, 9, 110)},
         "Insufficient available cash. (Available cash: 900.000000)"},
        {"written options add up their margin", OPTION_ACCOUNT, 0, 0,
         {order("O", 2, 4, 2), order("O", 2, 4, 2), order("O", 2, 1, 2)},
         "Insufficient available cash. (Available cash: 41.000000)"},
    };
    for (const Case& c : cases) {
        BacktestEngine& e = make(c.kind);
        const std::string symbol = c.kind == FUTURES_ACCOUNT ? "F" : "O";
        if (c.kind == FUTURES_ACCOUNT) quote(e, "G", 100);
        if (c.held != 0) holdPosition(e, symbol, c.held, 100);
        // The quote has to follow the holding, which is set at 100; only then does the move to 110
        // count as a floating gain and a higher margin.
        if (c.quoteBefore != 0) quote(e, symbol, c.quoteBefore);
        submit(e, c.orders);
        TableSP details = e.getTradeDetails();
        const INDEX rows = details->rows();
        const int last = details->getColumn("orderStatus")->getInt(rows - 1);
        if (c.reason.empty()) {
            EXPECT_EQ(last, toCode(OrderStatus::FILLED)) << c.name;
            continue;
        }
        EXPECT_EQ(last, toCode(OrderStatus::REJECTED)) << c.name;
        EXPECT_EQ(lastReason(e), c.reason) << c.name;
        // The orders before the last one filled.
        int filled = 0;
        // Each filled order leaves one FILLED row, and a position set directly leaves none: the
        // case with a single refused order expects 0 although 10 contracts are held.
        for (INDEX r = 0; r < rows; ++r) filled += details->getColumn("orderStatus")->getInt(r) == toCode(OrderStatus::FILLED);
        EXPECT_EQ(filled, static_cast<int>(c.orders.size()) - 1) << c.name;
        // The account agrees with a fresh valuation after the message.
        EXPECT_EQ(krvtest::errorOf([&] { submit(e, {c.orders.back()}); }), "<no error>") << c.name;
        EXPECT_EQ(lastReason(e), c.reason) << c.name;
    }
}

TEST_F(Roads, ImmediateFillReportsOrderTwiceThenTrade) {
    BacktestEngine& e = make(FUTURES_ACCOUNT);
    // One contract fits the cash of 1005, 99 do not. Both still get an id, so the returned vector
    // matches the message order by order.
    ConstantSP ids = submit(e, {order("F", 1, 1, 100), order("F", 1, 99, 100)});
    ASSERT_EQ(ids->size(), 2);
    EXPECT_EQ(ids->getType(), DT_INT);
    // The accepted order reports NEW and then FILLED; the refused one goes straight to REJECTED
    // without a NEW before it.
    EXPECT_EQ(orderStatuses, (std::vector<int>{toCode(OrderStatus::NEW), toCode(OrderStatus::FILLED), toCode(OrderStatus::REJECTED)}));
    // Only log entries that begin with onTrade count, so the refused order must not have caused a
    // trade callback.
    EXPECT_EQ(std::count_if(log.calls.begin(), log.calls.end(),
                            [](const std::string& s) { return s.rfind("onTrade", 0) == 0; }),
              1);
}

TEST_F(Roads, InvalidDirectionFailsTheWholeMessage) {
    // The message is checked before any of its orders is handled.
    BacktestEngine& e = make(FUTURES_ACCOUNT);
    EXPECT_EQ(krvtest::errorOf([&] { submit(e, {order("F", 1, 1, 100), order("F", 7, 1, 100)}); }),
              "[PLUGIN::BACKTEST] Invalid order direction 7.");
    // The first order was valid and affordable, so a quantity of 0 proves that nothing was booked
    // before the second one was found invalid.
    EXPECT_EQ(dynamic_cast<FutureBacktestEngine&>(e).getLongPosition("F")->positionQty(), 0);
    // Exercise is only for the option account of a multi-asset engine.
    BacktestEngine& o = make(OPTION_ACCOUNT);
    EXPECT_EQ(krvtest::errorOf([&] { submit(o, {order("O", 5, 1, 2)}); }),
              "[PLUGIN::BACKTEST] Invalid order direction 5.");
}

TEST_F(Roads, PositionRowsAndTradingStatistics) {
    BacktestConfig c = config(FUTURES_ACCOUNT, 3, 3, 100000);
    FutureBacktestEngine& e = futures(c, futuresReference({{"F"}}));
    quote(e, "F", 100);
    bind(e);
    // Buy 3 at 100, close 1 of them at 110, then open 2 short at 104. Long and short are held side
    // by side, so the sell-open does not reduce the long.
    submit(e, {order("F", 1, 3, 100), order("F", 3, 1, 110), order("F", 2, 2, 104)});
    TableSP row = e.getPosition(heap, "F").staticCast<Table>();
    // The close takes the long from 3 to 2 and leaves its average price at 100.
    EXPECT_EQ(row->getColumn("longPosition")->getLong(0), 2);
    EXPECT_DOUBLE_EQ(row->getColumn("longPositionAvgPrice")->getDouble(0), 100);
    EXPECT_EQ(row->getColumn("shortPosition")->getLong(0), 2);
    EXPECT_DOUBLE_EQ(row->getColumn("shortPositionAvgPrice")->getDouble(0), 104);
    EXPECT_EQ(row->getColumn("todayBuyVolume")->getLong(0), 3);
    // Values include the multiplier: 3 x 100 x 10.
    EXPECT_DOUBLE_EQ(row->getColumn("todayBuyValue")->getDouble(0), 3000);
    // Only the sell-open counts here. The contract sold to close is kept in the todaySellClose
    // figures, checked below as 1 contract worth 110 x 10.
    EXPECT_EQ(row->getColumn("todaySellVolume")->getLong(0), 2);
    // An empty symbol asks for all positions. The long and the short of F share one row, so the
    // count is 1.
    EXPECT_EQ(e.getPosition(heap, "").staticCast<Table>()->rows(), 1);
    // An unknown symbol gives the empty result and creates no entry.
    EXPECT_EQ(e.getPosition(heap, "G").staticCast<Table>()->rows(), 0);
    // Looks into the map itself, since a lookup through operator[] would have left an empty entry
    // for G without changing the table.
    EXPECT_EQ(e.account().longs().count("G"), 0u);
    DictionarySP stats = e.getTodayTradingStatistics("F").staticCast<Dictionary>();
    EXPECT_EQ(stats->getMember(new String("todaySellCloseTradeVolume"))->getLong(), 1);
    EXPECT_DOUBLE_EQ(stats->getMember(new String("todaySellCloseTradeValue"))->getDouble(), 1100);
    // The first of the two flags separates this call from holdPosition(), which passes true and is
    // accepted.
    EXPECT_EQ(krvtest::errorOf([&] { e.account().setPositionImpl("F", 1, 100, 100, false, false); }),
              "[PLUGIN::BACKTEST] Not support setLastDayPosition config in futures backtest.");
}

// An order the simulator refuses (its engine dropped behind the backtest's
// back) keeps neither cash nor closable contracts: the option premium taken
// at hand-over comes back, the close reservation is undone.
TEST_F(Roads, AnOrderTheSimulatorRefusesHoldsNothing) {
    for (Strategy kind : {FUTURES_ACCOUNT, OPTION_ACCOUNT}) {
        const bool futures = kind == FUTURES_ACCOUNT;
        const std::string symbol = futures ? "F" : "O";
        const double price = futures ? 100 : 2;
        BacktestEngine& e = make(kind, 1);
        holdPosition(e, symbol, 2, price);
        // What can still be closed is the holding less the contracts reserved by open closing
        // orders, so a reservation that is not undone shows up as a figure below 2.
        auto closable = [&] {
            if (auto* f = dynamic_cast<FutureBacktestEngine*>(&e)) return f->closable(*f->getLongPosition(symbol));
            auto& o = dynamic_cast<OptionBacktestEngine&>(e);
            return o.closable(*o.getLongPosition(symbol));
        };
        // This pointer keeps the simulator alive once it is removed from the registry, so the same
        // object can be registered again further down.
        MatchingEnginePlugin::MatchEngineSP simulator = MatchingEnginePlugin::SimulatorManager::findEngine(e.matchingEngine());
        ASSERT_FALSE(simulator.isNull()) << symbol;
        ASSERT_TRUE(MatchingEnginePlugin::SimulatorManager::removeEngine(
            MatchingEnginePlugin::SimulatorManager::identity(simulator.get())));
        // Read after the holding is set, because that already took the fee and, for the option,
        // the premium.
        const double cash = e.accountInfo()->cash;
        // Direction 1 is the one that takes an option's premium, direction 3 the one that reserves
        // contracts. Both run on the same engine, so anything the first leaves behind would also
        // spoil the checks of the second.
        for (int direction : {1, 3}) {
            // The simulator's error reaches the caller as an exception, so the engine has to give
            // back the money, the reservation and the open order while that exception is passing
            // through.
            EXPECT_EQ(krvtest::errorOf([&] { submit(e, {order(symbol, direction, 1, price)}); }),
                      "must pass a engine to insertMsg")
                << symbol << " " << direction;
            EXPECT_DOUBLE_EQ(e.accountInfo()->cash, cash) << symbol << " " << direction;
            EXPECT_EQ(closable(), 2) << symbol << " " << direction;
            EXPECT_TRUE(e.orders().openOrders().empty()) << symbol << " " << direction;
        }
        // Registered again, a close reserves its contracts as usual.
        MatchingEnginePlugin::SimulatorManager::registerEngine(simulator);
        submit(e, {order(symbol, 3, 1, price * 2)});
        // One of the 2 contracts is now asked for. Had the failed close kept its reservation, the
        // result would be 0.
        EXPECT_EQ(closable(), 1) << symbol;
    }
}

TEST_F(Roads, AutomaticOpenOrCloseTurnsIntoClose) {
    BacktestConfig c = config(FUTURES_ACCOUNT);
    c.enableAlgoOrder = true;
    FutureBacktestEngine& e = futures(c, futuresReference({{"F"}}));
    quote(e, "F", 100);
    bind(e);
    e.account().setPositionImpl("F", 2, 100, 100, true, false);
    // The order says direction 1, but with 2 long contracts held it takes the long to 0 instead of
    // raising it to 4.
    submit(e, {order("F", 1, 2, 100)}, 9);
    EXPECT_EQ(e.getLongPosition("F")->positionQty(), 0);
    // The same kind of order now finds nothing to close and opens 3 contracts.
    submit(e, {order("F", 1, 3, 100)}, 9);
    EXPECT_EQ(e.getLongPosition("F")->positionQty(), 3);
}

TEST_F(Roads, TradeDetailRowsFollowTheTableTheyGoTo) {
    BacktestEngine& e = make(FUTURES_ACCOUNT);
    // The table is fetched once and read again after each message: rows are appended to this very
    // object, so the pointer stays current.
    TableSP details = e.getTradeDetails();
    submit(e, {order("F", 1, 1, 100)});
    // The number of rows per order is measured, not assumed, and serves as the unit for the later
    // counts.
    const INDEX perOrder = details->rows();
    ASSERT_GT(perOrder, 0);
    // A shared table (it has a lock now) takes the same rows.
    details->setShared(true);
    submit(e, {order("F", 3, 1, 100.5)});
    ASSERT_EQ(details->rows(), 2 * perOrder);
    const INDEX last = details->rows() - 1;
    EXPECT_EQ(details->getColumn("orderId")->getLong(last), 2);
    EXPECT_EQ(details->getColumn("symbol")->getString(last), "F");
    EXPECT_EQ(details->getColumn("direction")->getInt(last), 3);
    EXPECT_DOUBLE_EQ(details->getColumn("tradePrice")->getDouble(last), 100.5);
    EXPECT_EQ(details->getColumn("tradeQty")->getLong(last), 1);
    EXPECT_EQ(details->getColumn("orderStatus")->getInt(last), 1);
    EXPECT_EQ(details->getColumn("label")->getString(last), "lbl");
    EXPECT_TRUE(details->getColumn("orderInfo")->isNull(last));
    // With a column dropped the row no longer fits: refused, no column grows.
    static_cast<BasicTable&>(*details).dropColumns({"label"});
    try {
        submit(e, {order("F", 1, 1, 100)});
        ADD_FAILURE() << "a row wider than the table was appended";
    } catch (const RuntimeException& ex) {
        EXPECT_STREQ(ex.what(),
                     "[PLUGIN::BACKTEST] Append table failed: The table has 11 columns but 12 values were given.");
    }
    // Equal sizes in every column show that the width is checked before the first value is
    // appended; a failure halfway would leave some columns longer than others.
    for (INDEX c = 0; c < details->columns(); ++c) EXPECT_EQ(details->getColumn(c)->size(), 2 * perOrder) << c;
}

}  // namespace
}  // namespace derivtest
