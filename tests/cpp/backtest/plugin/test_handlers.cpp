// The engine functions over test engines: argument checks, the operation
// each account kind reaches, and the exact refusals.
#include <thread>

#include "BacktestPlugin.h"
#include "test_engines.h"
#include "util/Schema.h"

namespace bttest {
namespace {

namespace bp = krv::BacktestPlugin;
using Args = std::vector<ConstantSP>;

// Every test gets the test engine kinds, a new session and a manager emptied of earlier engines.
// The kinds are a member, so they are installed before SetUp and removed after TearDown; engines
// are created and dropped while the table holds the test factories.
class Handlers : public ::testing::Test {
protected:
    // Engines live in the process-wide manager and not in the session, so leftovers are dropped
    // here as well as in TearDown. Otherwise a name could still be taken.
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
        dropAll(heap);
    }
    void TearDown() override { dropAll(heap); }

    // Creates an engine through the manager and returns its handle. Each group other than "stock"
    // gets the reference table as a third argument. Names must differ within a test.
    ConstantSP make(const std::string& name, const std::string& group, int dataType = 1) {
        Args args{new String(name), configDict(group, dataType)};
        if (group != "stock") args.push_back(referenceTable());
        Strategy kind = STOCK;
        return BacktestManagerImpl::getInstance().createBacktestEngine(heap, args, kind, false, false);
    }
    template <class E = TestEngine>
    E& engine(const ConstantSP& handle) {
        // The lock ends when this function returns, but the reference lives on. Take it while no
        // call is running on the engine, as the callback tests do before they start one.
        LockedEngine locked(BacktestManagerImpl::getInstance(), handle);
        // A cast to a reference throws std::bad_cast on the wrong class, so engine(h) on a crypto
        // or multi-asset handle fails the test instead of giving a bad pointer. Name the class for
        // those.
        return dynamic_cast<E&>(*locked.engine);
    }
    // Handlers take their arguments by non-const reference, which a braced list cannot bind to.
    // Taking them by value here gives each call its own list to work on.
    ConstantSP run(ConstantSP (*fn)(Heap*, Args&), Args args) { return fn(heap, args); }
    std::string text(ConstantSP (*fn)(Heap*, Args&), Args args) { return fn(heap, args)->getString(); }
    // For calls that must fail: gives the text of the exception, so that tests can compare the
    // exact refusal.
    std::string error(ConstantSP (*fn)(Heap*, Args&), Args args) {
        return krvtest::errorOf([&] { fn(heap, args); });
    }
    // Rows are added without setting their values; tests care about the row count and the single
    // column.
    static TableSP rows(INDEX n) { return Util::createTable({"symbol"}, {DT_STRING}, n, n); }
    static std::string statusOf(const ConstantSP& table) {
        // Reads the first row, which is the one engine the status call was about.
        return static_cast<Table*>(table.get())->getColumn("status")->get(0)->getString();
    }
    static VectorSP strings(std::vector<std::string> items, DATA_TYPE type = DT_STRING) {
        VectorSP v = Util::createVector(type, static_cast<INDEX>(items.size()));
        for (size_t i = 0; i < items.size(); ++i) v->setString(static_cast<INDEX>(i), items[i]);
        return v;
    }
    // A VOID value carrying the NOTHING flag, to stand for an argument skipped in the middle of a
    // call. submitOrder takes its default in that place.
    ConstantSP nothing() {
        ConstantSP v = Util::createConstant(DT_VOID);
        v->setFlag(Constant::FLAG_NOTHING, true);
        return v;
    }

    TestKinds kinds;
    SmartPointer<Session> session;
    Heap* heap = nullptr;
};

TEST_F(Handlers, ShortCallsAreRefused) {
    struct Case {
        // A plain function pointer works because the handlers share one signature.
        ConstantSP (*fn)(Heap*, Args&);
        std::string name;
        size_t n;
    } cases[] = {
        {bp::createBacktestEngine, "createBacktestEngine", 11}, {bp::createBacktester, "createBacktester", 3},
        {bp::appendQuotationMsg, "appendQuotationMsg", 2},     {bp::submitOrder, "submitOrder", 2},
        {bp::setUniverse, "setUniverse", 2},                   {bp::getPosition, "getPosition", 1},
        {bp::dropBacktestEngine, "dropBacktestEngine", 1},     {bp::setRealTimeOutputTable, "setRealTimeOutputTable", 2},
        {bp::updatePosition, "updatePosition", 3},             {bp::getConfig, "getConfig", 1},
    };
    // No arguments at all are passed, so the number appears only in the message. For setUniverse
    // the expected text ends in "expects at least 2 argument(s)."
    for (const Case& c : cases)
        EXPECT_EQ(error(c.fn, {}), "[PLUGIN::BACKTEST] " + c.name + " expects at least " + std::to_string(c.n) +
                                       " argument(s).");
}

TEST_F(Handlers, QuotationInputAndEnd) {
    ConstantSP h = make("q", "stock");
    // A table without rows returns VOID before the engine is reached, which the empty log on the
    // next line confirms.
    EXPECT_EQ(run(bp::appendQuotationMsg, {h, rows(0)})->getType(), DT_VOID);
    EXPECT_TRUE(engine(h).calls.empty());  // an empty table changes nothing
    run(bp::appendQuotationMsg, {h, rows(2)});
    EXPECT_EQ(engine(h).calls, std::vector<std::string>{"appendQuotationMsg"});
    run(bp::appendEndMarker, {h});
    const std::string ended =
        "[PLUGIN::BACKTEST] [PLUGIN::BACKTEST] The engine was terminated due to receiving the END quotation.";
    // The table is empty on purpose: on an ended engine even input that would otherwise do nothing
    // is refused, so the ended state is checked before the row count.
    EXPECT_EQ(error(bp::appendQuotationMsg, {h, rows(0)}), ended);
    EXPECT_EQ(error(bp::appendEndMarker, {h}), ended);
    // An ended engine stays registered and can still be asked for its status.
    EXPECT_EQ(statusOf(run(bp::getBacktestEngineStat, {h})), "END");

    // A wrong message ends the engine with FATAL.
    ConstantSP f = make("f", "stock");
    // The first error is kept and quoted. The second call passes a proper table, yet it is refused
    // with the message of the first call inside the new one.
    EXPECT_EQ(error(bp::appendQuotationMsg, {f, Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr)}),
              "[PLUGIN::BACKTEST] The 2nd arg must be a table.");
    EXPECT_EQ(error(bp::appendQuotationMsg, {f, rows(1)}),
              "[PLUGIN::BACKTEST] The engine was terminated due to receiving an error.(Error msg: [PLUGIN::BACKTEST] "
              "The 2nd arg must be a table.)");
    // For a multi-asset engine the rule is reversed: a dictionary is right and a table is wrong.
    // The mistake ends m for good, so the valid input below needs a second engine.
    ConstantSP m = make("m", "multiAsset");
    EXPECT_EQ(error(bp::appendQuotationMsg, {m, rows(1)}), "[PLUGIN::BACKTEST] The 2nd arg must be a dictionary.");
    ConstantSP m2 = make("m2", "multiAsset");
    DictionarySP quotes = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // An empty dictionary is the counterpart of an empty table. Two calls are made, but the log
    // must hold a single entry, from the one that carried rows.
    run(bp::appendQuotationMsg, {m2, quotes});
    quotes->set(new String("stock"), rows(1));
    run(bp::appendQuotationMsg, {m2, quotes});
    EXPECT_EQ(engine<TestMulti>(m2).calls, std::vector<std::string>{"appendMultiQuotationMsg"});

    // The whole log is compared: "setSecurityInfo" comes from the creation, and the append sits
    // between pushing and popping the caller's heap.
    ConstantSP c = make("c", "cryptocurrency");
    run(bp::appendQuotationMsg, {c, rows(1)});
    EXPECT_EQ(engine<TestCrypto>(c).calls,
              (std::vector<std::string>{"setSecurityInfo", "pushHeap", "appendQuotation", "popHeap"}));
}

TEST_F(Handlers, CallbacksOfTheRunningEngine) {
    ConstantSP h = make("cb", "stock");
    // Taken before the append starts, because engine() locks the engine and the hook runs while it
    // is in use.
    TestEngine& e = engine(h);
    std::string nested, endMarker, stop;
    // Runs inside the outer append, on the same thread. Both refusals are caught here, so they do
    // not reach the outer call, which succeeds and leaves the engine usable. The inner lambdas
    // exist to give the handlers a named argument list.
    e.onAppend = [&](Heap* hp) {
        nested = krvtest::errorOf([&] { [&] { Args a{h, rows(1)}; return bp::appendQuotationMsg(hp, a); }(); });
        endMarker = krvtest::errorOf([&] { [&] { Args a{h}; return bp::appendEndMarker(hp, a); }(); });
    };
    run(bp::appendQuotationMsg, {h, rows(1)});
    EXPECT_EQ(nested, "[PLUGIN::BACKTEST] Can't appendQuotationMsg during appendQuotationMsg.");
    EXPECT_EQ(endMarker, "[PLUGIN::BACKTEST] Can't appendEndMarker during appendQuotationMsg.");
    EXPECT_EQ(statusOf(run(bp::stopBacktestEngine, {h})), "OK");  // idle: nothing stopped

    // The stop comes from the engine's own callback, so there is no other thread to wait for. The
    // error must surface from the append that is running, and the engine ends as FATAL.
    e.onAppend = [&](Heap* hp) { [&] { Args a{h}; return bp::stopBacktestEngine(hp, a); }(); };
    EXPECT_EQ(error(bp::appendQuotationMsg, {h, rows(1)}),
              "[PLUGIN::BACKTEST] Engine has been stopped by itself on callback.");
    EXPECT_EQ(statusOf(run(bp::getBacktestEngineStat, {h})), "FATAL");
}

// Three threads besides the hook's work have to be kept in order: the runner sits in an append,
// this thread probes the busy engine and then blocks in the stop, and the releaser opens the latch
// once the stop has been requested. This thread cannot do that last part, since it is inside the
// stop by then.
TEST_F(Handlers, StopFromAnotherThread) {
    ConstantSP h = make("stop", "stock");
    ConstantSP other = make("other", "stock");
    TestEngine& e = engine(h);
    Latch inside;
    std::string created;
    // Executed by the runner thread, with the engine marked as running and in use throughout.
    e.onAppend = [&](Heap* hp) {
        inside.wait();
        // While the stop waits, this callback creates and drops an engine:
        // the stop does not hold the creation mutex during its wait.
        Args args{new String("inner"), configDict("stock")};
        Strategy kind = STOCK;
        ConstantSP inner = BacktestManagerImpl::getInstance().createBacktestEngine(hp, args, kind, false, false);
        [&] { Args a{inner}; return bp::dropBacktestEngine(hp, a); }();
        // Set once both the creation and the drop have gone through. The loop after it has no
        // other exit than the exception thrown by checkForceStop when the stop request is seen.
        created = "done";
        while (true) e.checkForceStop();
    };
    std::string appendError;
    // The error is caught inside the thread, because an exception leaving a thread function would
    // end the whole program.
    std::thread runner([&] { appendError = krvtest::errorOf([&] { run(bp::appendQuotationMsg, {h, rows(1)}); }); });
    // Without this wait the refusals below would depend on timing: the runner might not have
    // entered the engine yet.
    inside.waitReached();
    // A second thread's handler and drop fail at once; other engines are free.
    EXPECT_EQ(error(bp::getPosition, {h}), "[PLUGIN::BACKTEST] Other threads is using this backtest engine.");
    EXPECT_EQ(error(bp::dropBacktestEngine, {h}), "[PLUGIN::BACKTEST] Other threads is using this backtest engine.");
    // Shows that the use of one engine does not block another. No symbol is given, so nothing
    // follows the colon.
    EXPECT_EQ(text(bp::getPosition, {other}), "getPosition:");
    // The callback goes on once the stop asked the engine to stop, that is
    // once it waits for the callback.
    std::thread releaser([&] {
        while (!e.status().forceStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.release();
    });
    ConstantSP status = run(bp::stopBacktestEngine, {h});
    // Both threads are joined before created and appendError are read; the joins also make the
    // runner's writes visible here.
    releaser.join();
    runner.join();
    EXPECT_EQ(created, "done");
    EXPECT_EQ(appendError, "[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
    EXPECT_EQ(statusOf(status), "FATAL");
    EXPECT_EQ(static_cast<Table*>(status.get())->getColumn("lastErrMsg")->get(0)->getString(),
              "[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
    // The request must be withdrawn once the stop is complete.
    EXPECT_FALSE(e.status().forceStop.load());
    EXPECT_EQ(error(bp::stopBacktestEngine, {new String("stop")}),
              "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.");
}

TEST_F(Handlers, Orders) {
    ConstantSP s = make("s", "stock");
    ConstantSP c = make("c", "cryptocurrency");
    ConstantSP m = make("m", "multiAsset");
    // An empty ANY vector serves as the tuple form of an order message.
    ConstantSP tuple = Util::createVector(DT_ANY, 0);
    ConstantSP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    EXPECT_EQ(error(bp::submitOrder, {s, dict, new Int(1)}), "[PLUGIN::BACKTEST] Msg must be a table or a tuple.");
    // The defaults are an empty label, type 0 and an empty strategy, giving "submitUserOrder::0:".
    EXPECT_EQ(text(bp::submitOrder, {s, rows(1)}), "submitUserOrder::0:");
    // The skipped type becomes 0, and the surplus sixth argument is ignored for a stock engine.
    EXPECT_EQ(text(bp::submitOrder, {s, tuple, new String("l"), nothing(), new String("x"), new Int(9)}),
              "submitUserOrder:l:0:x");
    EXPECT_EQ(text(bp::submitOrder, {s, tuple, new String("l"), new Int(5)}), "submitUserOrder:l:5:");
    EXPECT_EQ(error(bp::submitOrder, {s, tuple, new Int(1)}), "[PLUGIN::BACKTEST] Label must be a string scalar.");
    // The type is strict: a LONG is refused although its value 5 would fit.
    EXPECT_EQ(error(bp::submitOrder, {s, tuple, new String("l"), new Long(5)}),
              "[PLUGIN::BACKTEST] OrderType must be a int scalar.");
    EXPECT_EQ(error(bp::submitOrder, {s, tuple, new String("l"), new Int(5), new Int(1)}),
              "[PLUGIN::BACKTEST] Strategy must be a string scalar.");
    // For crypto the count is exact. Four arguments and six arguments get the same refusal.
    const std::string need5 =
        "[PLUGIN::BACKTEST] cryptocurrency submitOrder(engine, msg, label, algoType, account) need 5 arguments";
    EXPECT_EQ(error(bp::submitOrder, {c, tuple, new String("l"), new Int(0)}), need5);
    EXPECT_EQ(error(bp::submitOrder, {c, tuple, new String("l"), new Int(0), new String("spot"), new Int(1)}), need5);
    run(bp::submitOrder, {c, tuple, new String("l"), new Int(0), new String("spot")});
    EXPECT_EQ(engine<TestCrypto>(c).calls.back(), "popHeap");
    EXPECT_EQ(engine<TestCrypto>(c).calls[engine<TestCrypto>(c).calls.size() - 2], "submitOrder:spot:l");

    const std::string noCondition = "[PLUGIN::BACKTEST] Must specify at least one condition in cancelOrder.";
    // Cancelling without a single filter would hit every open order, and stock and multi-asset
    // engines refuse it. The crypto call further down is accepted in the same form and returns
    // VOID.
    EXPECT_EQ(error(bp::cancelOrder, {s}), noCondition);
    EXPECT_EQ(error(bp::cancelOrder, {m}), noCondition);
    VectorSP ids = Util::createVector(DT_LONG, 2);
    // The fifth argument depends on the engine: a stock engine ignores the 7, while a multi-asset
    // engine reads the account there.
    EXPECT_EQ(text(bp::cancelOrder, {s, new String("A"), ids, new String("l"), new Int(7)}), "cancelOrder:A:2:l");
    EXPECT_EQ(text(bp::cancelOrder, {m, new String("A"), ids, new String(""), new String("futures")}),
              "cancelAccountOrder:A:2::futures");
    EXPECT_EQ(run(bp::cancelOrder, {c})->getType(), DT_VOID);
    // A single id must still be wrapped in a vector.
    EXPECT_EQ(error(bp::cancelOrder, {s, new String("A"), new Long(1)}),
              "[PLUGIN::BACKTEST] Invalid data form of argument orders, should be VECTOR.");

    // Crypto cancels read every argument in place; VOID and missing ones keep
    // their defaults, and the id list of one call does not leak into the next.
    auto longs = [](std::initializer_list<long long> values) {
        VectorSP v = Util::createVector(DT_LONG, 0);
        for (long long x : values) v->append(ConstantSP(new Long(x)));
        return v;
    };
    // Ids may also come as a tuple that mixes INT and LONG; this one must read as 4,9.
    VectorSP idTuple = Util::createVector(DT_ANY, 0);
    idTuple->append(ConstantSP(new Int(4)));
    idTuple->append(ConstantSP(new Long(9)));
    // Runs one cancel and returns a copy of its log entry, so that later calls cannot change it.
    auto lastCancel = [&](std::vector<ConstantSP> args) {
        run(bp::cancelOrder, std::move(args));
        const auto& calls = engine<TestCrypto>(c).calls;
        return calls[calls.size() - 2];  // the last call is popHeap
    };
    struct CancelCase {
        std::vector<ConstantSP> args;
        std::string call;
    };
    // The second case follows one with ids 3 and 5 and must show 7 alone. In the fourth, VOID
    // leaves symbol and label empty while the ids and account after them are still read, giving
    // "cancelOrder:futures:::4,9,". The last has no ids and one surplus argument, which is
    // ignored.
    const CancelCase cancels[] = {
        {{c, new String("X"), longs({3, 5}), new String("l"), new String("spot")}, "cancelOrder:spot:l:X:3,5,"},
        {{c, new String("X"), longs({7}), new String("l"), new String("spot")}, "cancelOrder:spot:l:X:7,"},
        {{c, new String("X")}, "cancelOrder:::X:"},
        {{c, Util::createConstant(DT_VOID), idTuple, Util::createConstant(DT_VOID), new String("futures")},
         "cancelOrder:futures:::4,9,"},
        {{c, new String("X"), Util::createVector(DT_INT, 0), new String("l"), new String("spot"), new Int(1)},
         "cancelOrder:spot:l:X:"},
    };
    for (const CancelCase& k : cancels) EXPECT_EQ(lastCancel(k.args), k.call);
    VectorSP badTuple = Util::createVector(DT_ANY, 0);
    badTuple->append(ConstantSP(new String("a")));
    struct CancelError {
        std::vector<ConstantSP> args;
        std::string message;
    };
    // Each case breaks one argument: symbol, ids, account, then label. The last passes a null
    // pointer, which is an error, whereas a VOID value in that place would keep the default.
    const CancelError cancelErrors[] = {
        {{c, new Int(1)}, "[PLUGIN::BACKTEST] Invalid data type of argument symbol, should be STRING."},
        {{c, new String("X"), badTuple},
         "[PLUGIN::BACKTEST] Invalid data category of arg orders, should be INTEGRAL type."},
        {{c, new String("X"), longs({1}), new String("l"), new Int(2)},
         "[PLUGIN::BACKTEST] Invalid data type of argument account, should be STRING."},
        {{c, new String("X"), longs({1}), ConstantSP()}, "[PLUGIN::BACKTEST] Failed to read argument label."},
    };
    for (const CancelError& k : cancelErrors) EXPECT_EQ(error(bp::cancelOrder, k.args), k.message);
    // An empty label is a valid label; the count rule is still met by five arguments.
    run(bp::submitOrder, {c, tuple, new String(""), new Int(0), new String("option")});
    EXPECT_EQ(engine<TestCrypto>(c).calls[engine<TestCrypto>(c).calls.size() - 2], "submitOrder:option:");

    EXPECT_EQ(text(bp::backtestGetOpenOrders, {s}), "getOpenOrders::0::0");
    EXPECT_EQ(text(bp::backtestGetOpenOrders, {m, new String("A"), ids, new String(""), new Bool(true),
                                               new String("option")}),
              "getAccountOpenOrders:A:1:option");
    EXPECT_EQ(text(bp::backtestGetOpenOrders, {c, new String("B")}), "openOrders:B");
    // The refusal comes from getAccount of the test engine, so it is raised after the heap was
    // pushed.
    EXPECT_EQ(error(bp::backtestGetOpenOrders, {c, new String(""), ids, new String(""), new String("swap")}),
              "[PLUGIN::BACKTEST] unknown accountType: swap");
    EXPECT_EQ(engine<TestCrypto>(c).calls.back(), "popHeap");  // popped after the failure
}

TEST_F(Handlers, RealTimeOutputTables) {
    ConstantSP s = make("s", "stock");
    TableSP ohlc = rows(0), kline = rows(0);
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // Outputs that are not given hold a null value and not a null pointer, which is why isNull()
    // can be called on them.
    run(bp::setRealTimeOutputTable, {s, out});
    EXPECT_TRUE(engine(s).outputs.position->isNull());
    // "kline" is accepted as another name for the ohlc output. Comparing pointers shows that the
    // caller's own table is kept, not a copy.
    out->set(new String("kline"), kline);
    run(bp::setRealTimeOutputTable, {s, out});
    EXPECT_EQ(engine(s).outputs.ohlc.get(), kline.get());
    // With both names present "ohlc" wins over "kline". "snapshot_kline" likewise fills the
    // snapshotOhlc output.
    out->set(new String("ohlc"), ohlc);
    out->set(new String("snapshot_kline"), kline);
    run(bp::setRealTimeOutputTable, {s, out});
    EXPECT_EQ(engine(s).outputs.ohlc.get(), ohlc.get());
    EXPECT_EQ(engine(s).outputs.snapshotOhlc.get(), kline.get());
    out->set(new String("tradeDetails"), Util::createVector(DT_INT, 1));
    EXPECT_EQ(error(bp::setRealTimeOutputTable, {s, out}),
              "[PLUGIN::BACKTEST] tradeDetails must be a Table for setTradingOutput");
    // The key type is checked strictly: SYMBOL keys are not taken for STRING ones.
    EXPECT_EQ(error(bp::setRealTimeOutputTable, {s, Util::createDictionary(DT_SYMBOL, nullptr, DT_ANY, nullptr)}),
              "[PLUGIN::BACKTEST] output must be a <string, any> dictionary.");

    // A multi-asset engine expects one inner dictionary per asset. Assets left out, such as
    // futures here, get an empty set of outputs.
    ConstantSP m = make("m", "multiAsset");
    DictionarySP multi = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    DictionarySP stock = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    stock->set(new String("position"), ohlc);
    multi->set(new String("stock"), stock);
    run(bp::setRealTimeOutputTable, {m, multi});
    EXPECT_EQ(engine<TestMulti>(m).stockOutputs.position.get(), ohlc.get());
    EXPECT_TRUE(engine<TestMulti>(m).futuresOutputs.position->isNull());
    // The one-column table does not fit this output. Only the start of the message is compared:
    // rfind with position 0 returns 0 exactly when the text begins with the prefix.
    stock->set(new String("dailyTotalPortfolios"), rows(0));
    EXPECT_EQ(error(bp::setRealTimeOutputTable, {m, multi}).rfind("[PLUGIN::BACKTEST] wrong table structure for ", 0), 0u);
    // The stock entry is still wrong at this point, yet the complaint is about futures, whose
    // value is a table where a dictionary is needed.
    multi->set(new String("futures"), rows(0));
    EXPECT_EQ(error(bp::setRealTimeOutputTable, {m, multi}),
              "[PLUGIN::BACKTEST] output member futures must be a dictionary.");
}

TEST_F(Handlers, Setters) {
    ConstantSP s = make("s", "stock");
    ConstantSP b = make("b", "cfets_bond");
    ConstantSP m = make("m", "multiAsset");
    ConstantSP c = make("c", "cryptocurrency");
    // Repeated symbols count once, so A, B, A makes a universe of two. A SYMBOL vector is accepted
    // too.
    run(bp::setUniverse, {s, strings({"A", "B", "A"}, DT_SYMBOL)});
    EXPECT_EQ(engine(s).universe().size(), 2u);
    EXPECT_EQ(error(bp::setUniverse, {s, new String("A")}),
              "[PLUGIN::BACKTEST] Symbol list must be a string vector in setUniverse.");

    EXPECT_EQ(error(bp::setSecurityReferenceData, {s, new Int(1)}),
              "[PLUGIN::BACKTEST] argument security reference data must be a table.");
    EXPECT_EQ(error(bp::setSecurityReferenceData, {s, rows(0)}),
              "[PLUGIN::BACKTEST] Only securityCreditAccount or futures backtest engine support setSecurityReference "
              "interface.");
    // A multi-asset engine must be told which account the reference data belongs to; there is no
    // default.
    EXPECT_EQ(error(bp::setSecurityReferenceData, {m, rows(0)}),
              "[PLUGIN::BACKTEST] Fail to get account argumnet, should be string scalar type.");
    // Named "credit" but created as a futures engine, a kind that accepts reference data.
    ConstantSP credit = make("credit", "futures");
    run(bp::setSecurityReferenceData, {credit, rows(0)});
    EXPECT_EQ(engine(credit).calls.back(), "setSecurityReferenceData");

    // Without a last price the position price is used, so 10.5 appears twice.
    run(bp::setPosition, {s, new String("A"), new Long(100), new Double(10.5)});
    EXPECT_EQ(engine(s).calls.back(), "setPosition:A:100:10.5:10.5:");
    // A last price of 0 gives the same result as none, and the account of a stock engine is
    // dropped from the call.
    run(bp::setPosition, {s, new String("A"), new Long(100), new Double(10.5), new Double(0),
                                    new String("ignored")});
    EXPECT_EQ(engine(s).calls.back(), "setPosition:A:100:10.5:10.5:");
    // The quantity must be a LONG; an INT with the same value is refused.
    EXPECT_EQ(error(bp::setPosition, {s, new String("A"), new Int(100), new Double(10.5)}),
              "[PLUGIN::BACKTEST] Invalid data type of argument qty, should be LONG.");

    // The first argument is no engine at all, yet the complaint is about the quantity: the zero
    // check comes before the handle is looked at.
    EXPECT_EQ(error(bp::updatePosition, {new Int(1), new String("A"), new Int(0)}),
              "[PLUGIN::BACKTEST] in updatePosition, qty cannot be 0.");
    EXPECT_EQ(error(bp::updatePosition, {s, new String("A"), new Int(5)}),
              "[PLUGIN::BACKTEST] only bond backtest support updatePosition.");
    EXPECT_EQ(error(bp::updatePosition, {b, new String("A"), new Double(5)}),
              "[PLUGIN::BACKTEST] The 3rd arg qty must be a integral scalar.");
    // The price type is strict as well, an INT is not converted.
    EXPECT_EQ(error(bp::updatePosition, {b, new String("A"), new Int(5), new Int(1)}),
              "[PLUGIN::BACKTEST] The 4th arg price must be a double scalar.");
    // Negative quantities are allowed, and a missing price is passed on as 0.
    EXPECT_EQ(text(bp::updatePosition, {b, new String("A"), new Int(-5)}), "updatePosition:A:-5:0.000000");

    // Again the value is checked before the invalid handle.
    EXPECT_EQ(error(bp::setSimulatorTradingMode, {new Int(1), new Int(1)}),
              "[PLUGIN::BACKTEST] mode should be a bool scalar.");
    run(bp::setSimulatorTradingMode, {s, new Bool(true)});
    EXPECT_TRUE(engine(s).isBacktestMode());

    DictionarySP indicators = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // The name "ohlc" reaches a stock engine as "kline". The crypto call below passes it on
    // unchanged.
    EXPECT_EQ(text(bp::subscribeIndicator, {s, new String("ohlc"), indicators}), "SubscribeIndicator finished.");
    EXPECT_EQ(engine(s).calls.back(), "subscribeIndicator:kline:");
    EXPECT_EQ(error(bp::subscribeIndicator, {s, new String("ohlc"), new Int(1)}),
              "[PLUGIN::BACKTEST] dict should be a dictionary.");
    run(bp::subscribeIndicator, {c, new String("ohlc"), indicators, new String("spot")});
    // Searches the whole log, so the check does not depend on which entries follow the
    // subscription.
    EXPECT_NE(std::find(engine<TestCrypto>(c).calls.begin(), engine<TestCrypto>(c).calls.end(),
                        "subscribeIndicator:ohlc:spot"),
              engine<TestCrypto>(c).calls.end());
    run(bp::genIndicatorColumns, {s});
    EXPECT_EQ(engine(s).calls.back(), "genIndicatorColumns:");
    // The name is translated here too, from "snapshot_ohlc" to "snapshot_kline", and the account
    // left out becomes "stock".
    run(bp::genIndicatorColumns, {m, new String("snapshot_ohlc")});
    EXPECT_EQ(engine<TestMulti>(m).calls.back(), "genAccountIndicatorColumns:snapshot_kline:stock");
    EXPECT_EQ(error(bp::genIndicatorColumns, {new Int(1), new Int(1)}),
              "[PLUGIN::BACKTEST] marketDataType must be a string scalar.");
    // The engine parses the new table (here one of the wrong shape).
    EXPECT_EQ(error(bp::setStockDividend, {s, rows(0)}),
              "[PLUGIN::BACKTEST] Invalid config: invalid schema of stockDividend, the num of columns should be 12.");
    EXPECT_EQ(error(bp::setStockDividend, {s, new Int(1)}), "[PLUGIN::BACKTEST] param stockDividend should be a basic table.");
}

TEST_F(Handlers, Queries) {
    ConstantSP s = make("s", "stock");
    ConstantSP f = make("f", "futures");
    ConstantSP m = make("m", "multiAsset");
    ConstantSP c = make("c", "cryptocurrency");
    // The surplus argument is ignored; the multi-asset call below reads an account in the same
    // place.
    EXPECT_EQ(text(bp::getPosition, {s, new String("A"), new Double(1)}), "getPosition:A");
    EXPECT_EQ(text(bp::getCryptocurrencyPosition, {c}), "position::");
    EXPECT_EQ(text(bp::getPosition, {m, new String("A"), new String("futures")}), "getAccountPosition:A:futures");
    EXPECT_EQ(text(bp::getDailyPosition, {c, new String("option")}), "positionHistory:option");
    // TestEngine does not override this query, so the answer comes from the base class.
    EXPECT_EQ(run(bp::getDailyPosition, {s, new String("A")})->rows(), 0);  // the engine's own, empty
    EXPECT_EQ(text(bp::getAvailableCash, {s, new Int(3)}), "getEnableCash");
    // The 1 is the starting cash of a test account.
    EXPECT_EQ(run(bp::getAvailableCash, {c})->getDouble(), 1);
    EXPECT_EQ(error(bp::getAvailableCash, {c, new String("swap")}), "[PLUGIN::BACKTEST] unknown accountType: swap");
    // Without an account a crypto engine answers for "spot".
    EXPECT_EQ(text(bp::getTotalPortfolios, {c}), "equity:spot");
    EXPECT_EQ(text(bp::getCryptocurrencyTotalPortfolios, {c, new String("option")}), "equity:option");
    EXPECT_EQ(text(bp::getTotalPortfolios, {s}), "computeRealTimeTotalPortfolios");
    // The symbol has no default here, unlike in getPosition.
    EXPECT_EQ(error(bp::getTodayPnl, {s}), "[PLUGIN::BACKTEST] Failed to read argument symbol.");
    EXPECT_EQ(text(bp::getTodayPnl, {m, new String("A"), new String("stock")}), "getTodayPnl:A:stock");
    EXPECT_EQ(error(bp::getTradeDetails, {s, new Int(1)}), "[PLUGIN::BACKTEST] Param account should be string scalar.");
    EXPECT_EQ(text(bp::getTradeDetails, {m, new String("futures")}), "getAccountTradeDetails:futures");
    EXPECT_EQ(error(bp::getMarginSecuPosition, {s, new String("A")}),
              "[PLUGIN::BACKTEST] Only margin backtest support this interface.");
    EXPECT_EQ(error(bp::getStockTotalPortfolios, {f}), "[PLUGIN::BACKTEST] only stock engine support getStockTotalPortfolios");
    EXPECT_EQ(text(bp::getFuturesTotalPortfolios, {f}), "computeRealTimeTotalPortfolios");
    // The base answers for futures and option engines only.
    EXPECT_EQ(error(bp::getDailyTradingStatistics, {s}), "Not support getDailyTradingStatistics interface.");
    // TestMulti leaves this query out. The next check passes a wrong account type and gets an
    // argument error instead, so arguments are read before the operation is tried.
    EXPECT_EQ(error(bp::getTodayTradingStatistics, {m, new String("A"), new String("stock")}),
              "[PLUGIN::BACKTEST] Not implement function getTodayTradingStatistics in current strategy.");
    EXPECT_EQ(error(bp::getTodayTradingStatistics, {m, new String("A"), new Int(1)}),
              "[PLUGIN::BACKTEST] Invalid data type of argument account, should be STRING.");
    ConstantSP config = run(bp::getConfig, {s});
    // Settings that the engine fills in by itself must not show up. The size of 5 is the number of
    // keys set by configDict.
    EXPECT_TRUE(config->getMember(new String("matchingMode"))->isNull());  // the caller's keys only
    EXPECT_EQ(config->size(), 5);
}

TEST_F(Handlers, MarginBooks) {
    // Built by hand because make() has no way to add the extra settings a securities credit
    // account is given below.
    DictionarySP config = configDict("securityCreditAccount");
    for (const char* key : {"lineOfCredit", "marginTradingInterestRate", "secuLendingInterestRate"})
        config->set(new String(key), new Double(0.1));
    VectorSP maintenance = Util::createVector(DT_DOUBLE, 3);
    config->set(new String("maintenanceMargin"), maintenance);
    Args args{new String("credit"), config, referenceTable()};
    Strategy kind = STOCK;
    ConstantSP h = BacktestManagerImpl::getInstance().createBacktestEngine(heap, args, kind, false, false);
    EXPECT_EQ(text(bp::getMarginSecuPosition, {h}), "getMarginSecuPosition:all");
    EXPECT_EQ(text(bp::getMarginSecuPosition, {h, strings({"A"})}), "getMarginSecuPosition:list");
    // Even a single symbol has to come as a vector.
    EXPECT_EQ(error(bp::getMarginSecuPosition, {h, new String("A")}),
              "[PLUGIN::BACKTEST] Symbol list should be a string or symbol vector.");
    // The handler is called getMarginTradingPosition, but the engine operation it reaches is
    // getMarginBuyPosition, which is the name in the message.
    EXPECT_EQ(error(bp::getMarginTradingPosition, {h}),
              "[PLUGIN::BACKTEST] Not implement function getMarginBuyPosition in current strategy.");

    // The reference layout of a securities credit account is checked here.
    const NameTypeList& cols = marginSecurityReferenceCols();
    ASSERT_EQ(cols.size(), 10u);
    std::vector<std::string> names = cols.names;
    std::vector<DATA_TYPE> types = cols.types;
    // Dropping the last name and type leaves nine columns, so the count is refused before any
    // column is compared.
    EXPECT_EQ(error(bp::setSecurityReferenceData,
                    {h, Util::createTable(std::vector<std::string>(names.begin(), names.end() - 1),
                                          std::vector<DATA_TYPE>(types.begin(), types.end() - 1), 0, 0)}),
              "[PLUGIN::BACKTEST] Invalid security info: the num of margin trading table columns should be 10.");
    // The message numbers columns from zero: changing names[2] is reported as column 2, with the
    // expected name and type.
    names[2] = "renamed";
    EXPECT_EQ(error(bp::setSecurityReferenceData, {h, Util::createTable(names, types, 0, 0)}),
              "[PLUGIN::BACKTEST] Invalid security info: column 2 is invalid, should be " + cols.names[2] + " (" +
                  Util::getDataTypeString(cols.types[2]) + " type).");
    // With the exact layout the table passes, even without rows, and the engine is reached.
    run(bp::setSecurityReferenceData, {h, Util::createTable(cols.names, cols.types, 0, 0)});
    EXPECT_EQ(engine(h).calls.back(), "setSecurityReferenceData");
}

}  // namespace
}  // namespace bttest
