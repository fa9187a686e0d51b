// Status, positions, teardown and the trading-day steps of the base engine.
#include <thread>

#include "engine_fixture.h"

namespace bttest {
namespace {

// The first argument of every call of a recorder function.
std::vector<std::string>& seenArgs() {
    // The lambda in recorder captures nothing, so it reaches the list through this function. Every
    // recorder in the file therefore writes to the same list.
    static std::vector<std::string> seen;
    return seen;
}

// A host function that records its first argument ("context" for a dictionary).
FunctionDefSP recorder(std::vector<std::string>& seen, int params) {
    // The lambda writes to seenArgs() and not to this parameter, so callers must pass seenArgs()
    // itself. Clearing here gives each new recorder an empty list, and also wipes what an earlier
    // one has recorded.
    seen.clear();
    return Util::createSystemFunction(
        "recorder",
        [](Heap*, std::vector<ConstantSP>& args) -> ConstantSP {
            // A call without arguments still adds an empty string, so the length of the list
            // equals the number of calls.
            seenArgs().push_back(args.empty() ? "" : args[0]->isDictionary() ? "context" : args[0]->getString());
            return Util::createConstant(DT_VOID);
        },
        params, params, false);
}

using Status = EngineTest;

TEST_F(Status, CheckSetPosition) {
    struct Case {
        Strategy kind;
        long long qty;
        double price;
        double last;
        bool isBond;
        std::string error;
    };
    const std::string P = "[PLUGIN::BACKTEST] ";
    // Each refused row breaks one rule. The last price may be 0 when isBond is true. Stock and
    // bond need a quantity above zero, whereas futures accept -10 as it stands. The option row
    // shows that its rule is only "not zero", with a message of its own.
    const Case cases[] = {
        {STOCK, 100, 0, 10, false, P + "OrderPrice in initial position should greater than zero."},
        {STOCK, 100, 10, 0, false, P + "LastPrice in initial position should greater than zero."},
        {BOND, 100, 10, 0, true, ""},
        {STOCK, -10, 10, 10, false, P + "OrderQty in initial position should greater than zero."},
        {BOND, 0, 10, 10, false, P + "OrderQty in initial position should greater than zero."},
        {FUTURES_ACCOUNT, -10, 10, 10, false, ""},
        {OPTION_ACCOUNT, 0, 10, 10, false, P + "OrderQty in initial position can't equal to zero."},
    };
    for (const Case& c : cases) {
        auto engine = make(makeConfig(c.kind, 1));
        SCOPED_TRACE(c.error);
        // An empty error text in a row means that the position must be accepted.
        if (c.error.empty())
            EXPECT_NO_THROW(engine->checkSetPosition(c.qty, c.price, c.last, c.isBond));
        else
            EXPECT_EQ(krvtest::errorOf([&] { engine->checkSetPosition(c.qty, c.price, c.last, c.isBond); }), c.error);
    }
}

TEST_F(Status, SetPositionBeforeTheFirstAppendOnly) {
    auto engine = make(makeConfig(STOCK, 1));
    engine->setPosition("A", 100, 10, 11, "");
    // The fifth value tells the two routes apart: 1 for a call of setPosition, 0 for a row of the
    // initial position table, as the next test shows.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"setPositionImpl(A,100,10,11,1,1)"}));
    // The re-run of initialize on the first append does not apply it twice.
    engine->indicatorInfo().resubscribing = true;
    engine->setPosition("A", 100, 10, 11, "");
    // While resubscribing is set, the repeated call is ignored without an error, so a script that
    // sets positions in initialize can run again unchanged.
    EXPECT_EQ(engine->calls.size(), 1u);
    engine->indicatorInfo().resubscribing = false;
    // With both flags cleared the engine counts as past its first append. The call that was just
    // ignored is now refused with an error.
    engine->indicatorInfo().resubscribePending = false;
    EXPECT_EQ(krvtest::errorOf([&] { engine->setPosition("A", 100, 10, 11, ""); }),
              "[PLUGIN::BACKTEST] Invoke setPosition should before appendQuotationMsg.");
    // A fresh engine is used, so the refusal comes from the kind and not from the order of calls.
    EXPECT_EQ(krvtest::errorOf([&] { make(makeConfig(SECURITIES_CREDIT, 1))->setPosition("A", 1, 1, 1, ""); }),
              "[PLUGIN::BACKTEST] only support setPosition interface in stock, bond, futures, option and multi "
              "backtest.");
    EXPECT_EQ(krvtest::errorOf([&] { make(makeConfig(STOCK, 1))->setPosition("A", -10, 1, 1, ""); }),
              "[PLUGIN::BACKTEST] OrderQty in initial position should greater than zero.");
    auto futures = make(makeConfig(FUTURES_ACCOUNT, 1));
    // The sign check depends on the kind: -10 is refused for stock just above, but here it reaches
    // setPositionImpl with its sign kept.
    futures->setPosition("F", -10, 1, 1, "");
    EXPECT_EQ(futures->calls, (std::vector<std::string>{"setPositionImpl(F,-10,1,1,1,1)"}));
}

TEST_F(Status, InitialPositionIsAppliedOnceForStockAndBond) {
    TableSP table = Util::createTable({"symbol", "qty", "price", "lastPrice"},
                                      {krvtest::strings({"A", "B"}), krvtest::longs({100, 200}),
                                       krvtest::doubles({10, 20}), krvtest::doubles({11, 21})});
    struct Case {
        Strategy kind;
        std::vector<std::string> calls;
    };
    // For BOND the table's last prices 11 and 21 are replaced by 0. FUTURES_ACCOUNT applies
    // nothing on this path, yet the loop expects its table to be cleared like the others.
    const Case cases[] = {
        {STOCK, {"setPositionImpl(A,100,10,11,0,1)", "setPositionImpl(B,200,20,21,0,1)"}},
        {BOND, {"setPositionImpl(A,100,10,0,0,1)", "setPositionImpl(B,200,20,0,0,1)"}},
        {FUTURES_ACCOUNT, {}},
    };
    for (const Case& c : cases) {
        BacktestConfig config = makeConfig(c.kind, 1);
        config.initialPosition = table;
        auto engine = make(config);
        engine->initBottomPositionHelper(heap);
        // The second call must add nothing. The first one leaves initialPosition null, as checked
        // below, so there are no rows left to apply.
        engine->initBottomPositionHelper(heap);
        EXPECT_EQ(engine->calls, c.calls) << c.kind;
        EXPECT_TRUE(engine->config().initialPosition.isNull());
    }
    // A failing row stops the loop; the rows before it stay applied.
    BacktestConfig config = makeConfig(STOCK, 1);
    config.initialPosition = Util::createTable(
        {"symbol", "qty", "price", "lastPrice"},
        {krvtest::strings({"A", "B"}), krvtest::longs({100, 0}), krvtest::doubles({10, 20}), krvtest::doubles({11, 21})});
    auto engine = make(config);
    // Row B has quantity 0 and is refused only when the loop reaches it. The rows are not checked
    // up front, so A is already booked by then and is not taken back.
    EXPECT_EQ(krvtest::errorOf([&] { engine->initBottomPosition(heap); }),
              "[PLUGIN::BACKTEST] OrderQty in initial position should greater than zero.");
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"setPositionImpl(A,100,10,11,0,1)"}));
}

TEST_F(Status, EndStatusAndCallbackHeap) {
    auto engine = make(makeConfig(STOCK, 1));
    // Ending with an error flag shows as FATAL in the status table, with the text in lastErrMsg,
    // and also sets isEnded.
    engine->setEnd(true, "boom");
    EXPECT_EQ(columnOf(engine->status().getStatusTable(), "status"), "FATAL");
    EXPECT_EQ(columnOf(engine->status().getStatusTable(), "lastErrMsg"), "boom");
    EXPECT_TRUE(engine->status().isEnded);

    auto other = KalveroLib::createSession();
    engine->setIsRunning(true);
    // The request is ignored while the engine runs, so the callbacks keep the heap they were
    // started with. The same call takes effect once the engine is idle.
    engine->updateCallbackHeap(other->getHeap());
    EXPECT_EQ(engine->callbackHeap(), heap);
    engine->setIsRunning(false);
    engine->updateCallbackHeap(other->getHeap());
    EXPECT_EQ(engine->callbackHeap(), other->getHeap());
}

TEST_F(Status, SharedAccountRecords) {
    auto first = make(makeConfig(STOCK, 1));
    auto second = make(makeConfig(FUTURES_ACCOUNT, 1));
    second->setAccountInfo(first->accountInfo(), true, first->portfoliosShared(), first->benchmark());
    // Both engines must hold the very same account object, hence the pointer comparison. With an
    // equal copy, bookings of one engine would not be seen by the other.
    EXPECT_EQ(second->accountInfo().get(), first->accountInfo().get());
    EXPECT_TRUE(second->separateAccountCash());
}

TEST_F(Status, UninitializeDropsNamedIndicatorEngines) {
    auto engine = make(makeConfig(STOCK, 3));
    std::vector<std::string>& dropped = seenArgs();
    engine->callbacks().functions().dropStreamEngine = recorder(dropped, 1);
    engine->indicatorInfo().klineEngine.name = "rec_reactiveState_kline";
    engine->indicatorInfo().tradeEngine.name = "rec_reactiveState_trade";
    engine->indicatorInfo().transactionEngine.name = "kept";
    ConstantSP result = engine->Uninitialize(heap);
    EXPECT_TRUE(result->getBool());
    // Only the two names containing "reactiveState" reach dropStreamEngine, kline before trade.
    // The engine named "kept" is left alone although its record is filled in.
    EXPECT_EQ(dropped, (std::vector<std::string>{"rec_reactiveState_kline", "rec_reactiveState_trade"}));
    // Dropping the engine does not clear its name in the record, so a name that is still there
    // does not prove that the engine exists.
    EXPECT_EQ(engine->indicatorInfo().klineEngine.name, "rec_reactiveState_kline");
}

TEST_F(Status, MarginStepAtMostOncePerMinute) {
    auto engine = make(makeConfig(FUTURES_ACCOUNT, 1));
    for (long long time : {at(JAN02, 9, 30), at(JAN02, 9, 31), at(JAN02, 9, 31, 0, 1), at(JAN02, 9, 31, 30)})
        engine->computeMaxMarginRatioOnFrequency(time);
    // Four times spread over a minute and a half give one step in all.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"computeMaxMarginRatio"}));
    // The stored time is later than each time passed in, the last being half a minute past 9:31.
    // It is thus a minute boundary ahead and not the time of the latest call.
    EXPECT_EQ(engine->clock().lastMarginRatioTime(), at(JAN02, 9, 32));
}

TEST_F(Status, TriggerDailySettlement) {
    auto engine = make(makeConfig(STOCK, 1));
    // Backtest mode is still on as well, so this also fixes the order of the two checks: the
    // trade-handling refusal comes first.
    engine->orders().handlingTradeRecords() = true;
    EXPECT_EQ(krvtest::errorOf([&] { engine->triggerDailySettlement(heap); }),
              "[PLUGIN::BACKTEST] Not support to invoke triggerDailySettlement when handling trade orders.");
    engine->orders().handlingTradeRecords() = false;
    EXPECT_EQ(krvtest::errorOf([&] { engine->triggerDailySettlement(heap); }),
              "[PLUGIN::BACKTEST] Not support to invoke triggerDailySettlement when isBacktestMode is true.");
    // Neither refusal may have started the settlement; both checks come before any work.
    EXPECT_TRUE(engine->calls.empty());
    engine->setBacktestMode(false);
    engine->triggerDailySettlement(heap);
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"handleAfterTrade(1)"}));
    // From then on the loops' day ends are skipped.
    engine->ledger().summary().dayOpen = true;
    // A return of true tells the caller that the day end is already dealt with. The day is still
    // marked closed, even though the settlement is not run again.
    EXPECT_TRUE(engine->prepareHandleAfterTrade(heap, false));
    EXPECT_FALSE(engine->ledger().summary().dayOpen);
}

TEST_F(Status, BeforeTradeOpensTheDayInBothModes) {
    for (bool jit : {false, true}) {
        BacktestConfig config = makeConfig(STOCK, 1);
        config.isJIT = jit;
        auto engine = make(config);
        std::vector<std::string>& seen = seenArgs();
        engine->callbacks().functions().beforeTrading = recorder(seen, 1);
        engine->beforeTrade(heap, JAN02, 0);
        EXPECT_TRUE(engine->ledger().summary().dayOpen);
        // In JIT mode the day opens in the same way, but the beforeTrading function set here is
        // not called.
        EXPECT_EQ(seen, jit ? std::vector<std::string>{} : std::vector<std::string>{"context"});
    }
}

TEST_F(Status, TradeTimeRecordsTheStatusTimeAndHonoursAStopInBothModes) {
    for (bool jit : {false, true}) {
        BacktestConfig config = makeConfig(STOCK, 1);
        config.isJIT = jit;
        auto engine = make(config);
        // This is the context's own tradeTime entry, the one a script reads, so what setTradeTime
        // writes into it can be checked through the same pointer.
        ConstantSP value = engine->callbacks().contextDict()->getMember(new String("tradeTime"));
        engine->setTradeTime(123, value);
        EXPECT_EQ(engine->status().snapshotTimestamp, 123);
        // In JIT mode the context entry stays 0, and only the status carries the time.
        EXPECT_EQ(value->getLong(), jit ? 0 : 123);
        // The join comes before the next call, so the flag set by the other thread is certain to
        // be visible when setTradeTime looks at it.
        std::thread([&] { engine->status().forceStop.store(true); }).join();
        EXPECT_EQ(krvtest::errorOf([&] { engine->setTradeTime(456, value); }),
                  "[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
        // The time is stored before the stop is noticed, so after the error the status shows the
        // moment at which the engine was stopped.
        EXPECT_EQ(engine->status().snapshotTimestamp, 456);
    }
}

}  // namespace
}  // namespace bttest
