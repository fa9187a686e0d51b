// Binding strategy callbacks: positional and by dictionary, the
// cryptocurrency stream reader and the callbacks read back.
#include "test_engines.h"

namespace bttest {
namespace {

// Fixture around the one shared manager. Because getInstance hands every test the same object,
// dropAll runs both before and after each test; an engine left behind would otherwise be counted
// by engines() in a later test.
class CallbackBinding : public ::testing::Test {
protected:
    void SetUp() override {
        // The session comes first because heap is a plain pointer taken from it. The session
        // member must stay alive for as long as a test passes heap to the manager.
        session = KalveroLib::createSession();
        heap = session->getHeap();
        dropAll(heap);
    }
    void TearDown() override { dropAll(heap); }
    static BacktestManagerImpl& manager() { return BacktestManagerImpl::getInstance(); }

    // name, config, reference, then the eight positional callbacks.
    std::vector<ConstantSP> positionalArgs(const std::string& name, const std::string& group, int dataType) {
        // Stock runs without reference data, so it gets a null in that place; the other groups get
        // a table. The list has 11 entries: callbacks sit at positions 3 to 10, with market data
        // at 5 (bar or tick), snapshot at 6, afterTrading at 9 and finalize at 10. Tests overwrite
        // entries by these numbers, so the order must not change.
        ConstantSP ref = group == "stock" ? Util::createNullConstant(DT_INT) : referenceTable();
        return {new String(name),          configDict(group, dataType), ref,
                callback("init", 1),       callback("before", 1),       callback("bar", 3),
                callback("snap", 3),       callback("order", 2),        callback("trade", 2),
                callback("after", 1),      callback("fin", 1)};
    }
    // Six callbacks that need no market data. onBar and onSnapshot are left out so that each test
    // adds the one it is about. The last callback is keyed finalize here, while the positional
    // form records it as finalized.
    DictionarySP callbackDict() {
        DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        d->set(new String("initialize"), callback("init", 1));
        d->set(new String("beforeTrading"), callback("before", 1));
        d->set(new String("onOrder"), callback("order", 2));
        d->set(new String("onTrade"), callback("trade", 2));
        d->set(new String("finalize"), callback("fin", 1));
        d->set(new String("afterTrading"), callback("after", 1));
        return d;
    }
    // Calls the dictionary form with jit set to false. The reference table is an optional fifth
    // argument, added for the groups other than stock.
    ConstantSP backtester(const std::string& name, const std::string& group, int dataType, const DictionarySP& cbs) {
        std::vector<ConstantSP> args{new String(name), configDict(group, dataType), cbs, new Bool(false)};
        if (group != "stock") args.push_back(referenceTable());
        return manager().createBacktester(heap, args);
    }
    // The engine is locked only while the pointer is fetched; the tests then read its fields
    // without the lock. The cast gives null when the handle belongs to another engine type.
    template <class E>
    E* engineOf(const ConstantSP& handle) {
        LockedEngine locked(manager(), handle);
        return dynamic_cast<E*>(locked.engine.get());
    }
    size_t engines() { return manager().getBacktestEngineList(heap)->size(); }

    // Declared before the session, so it is constructed before SetUp runs and destroyed after
    // TearDown and after the session has gone.
    TestKinds kinds;
    SmartPointer<Session> session;
    Heap* heap = nullptr;
};

// Argument n lands in slot n - 3 of bound: initialize from 3 to 0, onBar from 5 to 2, the null
// onSnapshot from 6 to 3 and finalize from 10 to 7. Slot 8 has no positional argument and stays
// null.
TEST_F(CallbackBinding, PositionalRecordsAndBinds) {
    std::vector<ConstantSP> args = positionalArgs("p", "stock", 3);
    args[6] = Util::createNullConstant(DT_INT);  // onSnapshot may be null
    ConstantSP handle = manager().createAndInitBacktestEngine(heap, args);
    TestEngine* engine = engineOf<TestEngine>(handle);
    // An assertion that stops the test, because the lines below index up to slot 8.
    ASSERT_EQ(engine->bound.size(), 9u);
    EXPECT_EQ(engine->bound[0]->getName(), "init");
    EXPECT_EQ(engine->bound[2]->getName(), "bar");
    EXPECT_TRUE(engine->bound[3].isNull());
    EXPECT_EQ(engine->bound[7]->getName(), "fin");
    EXPECT_TRUE(engine->bound[8].isNull());
    DictionarySP recorded = engine->config().eventCallbacks;
    ConstantSP keys = recorded->keys();
    std::set<std::string> names;
    // The names go into a set so that the dictionary's key order does not matter. Seven are
    // expected from eight positions, as the null onSnapshot is not recorded.
    for (INDEX i = 0; i < keys->size(); ++i) names.insert(keys->getString(i));
    EXPECT_EQ(names, (std::set<std::string>{"initialize", "beforeTrading", "onOrder", "onTrade", "finalized",
                                             "onBar", "afterTrading"}));
}

// Each case spoils one argument of a valid list. Position 5 is reported as onTick with data type 1
// and as onBar with data type 3, so the same bad function gives two messages.
TEST_F(CallbackBinding, PositionalRefusalsDropTheEngine) {
    struct Case {
        int dataType;
        size_t position;
        ConstantSP value;
        std::string message;
    } cases[] = {
        {1, 5, callback("bad", 2), "[PLUGIN::BACKTEST] The onTick param must be a function scalar with 3 parameter."},
        {3, 5, callback("bad", 2), "[PLUGIN::BACKTEST] The onBar param must be a function scalar with 3 parameter."},
        {1, 3, Util::createNullConstant(DT_INT),
         "[PLUGIN::BACKTEST] The initialize param must be a function scalar with 1 parameter."},
        {1, 9, Util::createNullConstant(DT_INT),
         "[PLUGIN::BACKTEST] The afterTrading param must be a function scalar with 1 parameter."},
        {1, 10, new Int(1), "[PLUGIN::BACKTEST] The finalized param must be a function scalar with 1 parameter."},
    };
    for (const Case& c : cases) {
        // The list is rebuilt for each case so that one case's bad value does not carry over, and
        // the engine name is the same every time, so a leftover engine would get in the way of the
        // next case.
        std::vector<ConstantSP> args = positionalArgs("bad", "stock", c.dataType);
        args[c.position] = c.value;
        EXPECT_EQ(krvtest::errorOf([&] { manager().createAndInitBacktestEngine(heap, args); }), c.message);
        EXPECT_EQ(engines(), 0u);  // the engine was dropped and the name is free
    }
    std::vector<ConstantSP> args = positionalArgs("bad", "stock", 1);
    // Dropping finalize leaves 10 arguments, one short of the 11 required.
    args.pop_back();
    EXPECT_EQ(krvtest::errorOf([&] { manager().createAndInitBacktestEngine(heap, args); }),
              "[PLUGIN::BACKTEST] createBacktestEngine expects at least 11 argument(s).");
    // The engine's own binding error also drops the engine.
    std::vector<ConstantSP> ok = positionalArgs("late", "stock", 1);
    // Kind 0 is stock. These arguments are all valid, so the refusal has to come from the engine
    // itself, through initError, after the factory has already built it.
    setBacktestEngineFactory(0, [](Heap* h, const std::string& n, const BacktestConfig& c, const ConstantSP& r) {
        auto* engine = new TestEngine(h, n, c, r);
        engine->initError = "[PLUGIN::BACKTEST] Must set onSnapshot in tick data type.";
        return BacktestEngineSP(engine);
    });
    EXPECT_EQ(krvtest::errorOf([&] { manager().createAndInitBacktestEngine(heap, ok); }),
              "[PLUGIN::BACKTEST] Must set onSnapshot in tick data type.");
    EXPECT_EQ(engines(), 0u);
}

// The cryptocurrency reader is more lenient than the stock one: a non-function in the afterTrading
// place becomes an empty callback, where stock refuses even a null there.
TEST_F(CallbackBinding, CryptocurrencyStreamReader) {
    std::vector<ConstantSP> args = positionalArgs("c", "cryptocurrency", 1);
    args[5] = Util::createNullConstant(DT_INT);  // onBar
    args[6] = Util::createNullConstant(DT_INT);  // onSnapshot
    args[9] = new Int(1);                        // afterTrading: not a function, left empty
    ConstantSP handle = manager().createAndInitBacktestEngine(heap, args);
    TestCrypto* crypto = engineOf<TestCrypto>(handle);
    ASSERT_NE(crypto, nullptr);
    // All eight callbacks have an entry, including the three left empty.
    EXPECT_EQ(crypto->callbacks.size(), 8u);
    EXPECT_TRUE(crypto->callbacks[CB_ON_BAR].isNull());
    EXPECT_TRUE(crypto->callbacks[CB_AFTER_TRADING].isNull());
    EXPECT_EQ(crypto->callbacks[CB_FINALIZE]->getName(), "fin");
    // The order matters to this check: security info is set before the user policy is initialized.
    EXPECT_EQ(crypto->calls, (std::vector<std::string>{"setSecurityInfo", "initializeUserPolicy"}));
    EXPECT_TRUE(crypto->config().eventCallbacks->getMember(new String("afterTrading"))->isNull());

    std::vector<ConstantSP> bad = positionalArgs("c2", "cryptocurrency", 1);
    // Being lenient stops at functions: one with the wrong number of parameters is still refused,
    // and the message names the function and its count.
    bad[9] = callback("after2", 2);
    EXPECT_EQ(krvtest::errorOf([&] { manager().createAndInitBacktestEngine(heap, bad); }),
              "[PLUGIN::BACKTEST] afterTrading expect 1 parameter(s), but after2 has 2");
    bad = positionalArgs("c2", "cryptocurrency", 1);
    bad[7] = callback("order3", 3);
    EXPECT_EQ(krvtest::errorOf([&] { manager().createAndInitBacktestEngine(heap, bad); }),
              "[PLUGIN::BACKTEST] The onOrder param must be a function scalar with 2 parameter.");

    CallbackMap map;
    // Two values cannot fill the eight callbacks, and the error names finalize as the missing one.
    IArgStream stream(std::vector<ConstantSP>{callback("i", 1), new Int(1)}, 0);
    EXPECT_EQ(krvtest::errorOf([&] { stream >> map; }), "[PLUGIN::BACKTEST] finalize is undefined");
}

// Starts from six callbacks, removes two and adds two, so six entries must be read back. The extra
// entry is no callback at all, yet it neither stops the binding nor gets lost.
TEST_F(CallbackBinding, DictionaryFormAndReadBack) {
    DictionarySP cbs = callbackDict();
    cbs->remove(new String("initialize"));
    cbs->remove(new String("finalize"));
    cbs->set(new String("onBar"), callback("bar", 3));
    cbs->set(new String("extra"), new Int(5));
    ConstantSP handle = backtester("d", "stock", 1, cbs);
    TestEngine* engine = engineOf<TestEngine>(handle);
    EXPECT_EQ(engine->bound[0]->getName(), "emptyJIT");  // absent required callbacks do nothing
    EXPECT_EQ(engine->bound[7]->getName(), "emptyJIT");
    EXPECT_EQ(engine->bound[2]->getName(), "bar");  // onBar for snapshots in the dictionary form

    std::vector<ConstantSP> args{handle};
    ConstantSP back = manager().getEventCallbacks(heap, args);
    EXPECT_EQ(back->size(), cbs->size());
    EXPECT_EQ(back->getMember(new String("extra"))->getInt(), 5);
    // The same handle is used from a session of another user, so the owner is the only thing that
    // differs from the successful read above.
    SmartPointer<Session> other = KalveroLib::createSession();
    other->setUser("guest");
    EXPECT_EQ(krvtest::errorOf([&] { manager().getEventCallbacks(other->getHeap(), args); }),
              "[PLUGIN::BACKTEST] Can't get event callbacks from a backtest engine created by another user.");

    DictionarySP wrong = callbackDict();
    wrong->set(new String("onOrder"), callback("order3", 3));
    EXPECT_EQ(krvtest::errorOf([&] { backtester("w", "stock", 1, wrong); }),
              "[PLUGIN::BACKTEST] The onOrder param must be a function scalar with 2 parameter.");
    // Only engine d is left; the refused w was not kept.
    EXPECT_EQ(engines(), 1u);
}

// Several lists are wrong in more than one place, which fixes the order of the checks. With 1 as
// the configuration, the callback keys are reported first; with an empty name and the same bad
// configuration, jit is reported first.
TEST_F(CallbackBinding, BacktesterArgumentChecks) {
    DictionarySP intKeys = Util::createDictionary(DT_INT, nullptr, DT_ANY, nullptr);
    std::vector<ConstantSP> args{new String("x"), new Int(1), intKeys};
    EXPECT_EQ(krvtest::errorOf([&] { manager().createBacktester(heap, args); }),
              "[PLUGIN::BACKTEST] param eventCallbacks should be a dictionary with string as key type.");
    args = {new String(""), new Int(1), callbackDict(), new Int(1)};
    EXPECT_EQ(krvtest::errorOf([&] { manager().createBacktester(heap, args); }),
              "[PLUGIN::BACKTEST] param jit should be a bool scalar.");
    // A null bool passes the jit check, so the call gets as far as the null reference data, which
    // futures does not accept.
    args = {new String("x"), configDict("futures"), callbackDict(), Util::createNullConstant(DT_BOOL),
            Util::createNullConstant(DT_INT)};
    EXPECT_EQ(krvtest::errorOf([&] { manager().createBacktester(heap, args); }),
              "[PLUGIN::BACKTEST] Invalid security reference data, should be a table.");
    args = {new String("x"), configDict("stock")};
    EXPECT_EQ(krvtest::errorOf([&] { manager().createBacktester(heap, args); }),
              "[PLUGIN::BACKTEST] createBacktester expects at least 3 argument(s).");
}

// The dictionary form must fill the same callback slots and make the same two engine calls, in the
// same order, as the positional form.
TEST_F(CallbackBinding, CryptocurrencyDictionary) {
    DictionarySP cbs = callbackDict();
    cbs->set(new String("onSnapshot"), callback("snap", 3));
    ConstantSP handle = backtester("cd", "cryptocurrency", 1, cbs);
    TestCrypto* crypto = engineOf<TestCrypto>(handle);
    EXPECT_EQ(crypto->callbacks[CB_ON_SNAPSHOT]->getName(), "snap");
    EXPECT_EQ(crypto->callbacks[CB_AFTER_TRADING]->getName(), "after");
    EXPECT_EQ(crypto->calls, (std::vector<std::string>{"setSecurityInfo", "initializeUserPolicy"}));
}

}  // namespace
}  // namespace bttest
