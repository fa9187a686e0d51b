// JIT query entry points over test engines, the JIT "initialize" and the
// add-on information.
#include "BacktestPlugin.h"
#include "krv/builtin_registry.h"
#include "krv/jit/vortan_value.h"
#include "test_engines.h"

namespace bttest {
namespace {

namespace bp = krv::BacktestPlugin;
using Vortan::VortanValue;

// `kinds` is declared first, so it is constructed before the session and destroyed after it. The
// heap pointer is borrowed from the session and is valid only as long as `session` holds it.
class JitQueries : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
        dropAll(heap);
    }
    void TearDown() override { dropAll(heap); }

    // Builds the argument list as a caller would: name, configuration, then the reference table
    // for groups other than "stock". A futures engine created without that third argument is
    // refused, so leaving it out would break the tests that use one.
    ConstantSP make(const std::string& name, const std::string& group) {
        std::vector<ConstantSP> args{new String(name), configDict(group)};
        if (group != "stock") args.push_back(referenceTable());
        // The same start value is passed whatever the group is; what tells the kinds apart here is
        // the configuration dictionary.
        Strategy kind = STOCK;
        return BacktestManagerImpl::getInstance().createBacktestEngine(heap, args, kind, false, false);
    }
    // Calls a native entry over `values` and returns the result slot.
    VortanValue call(void (*entry)(char*, Heap*, char*, int), std::vector<VortanValue>& values) {
        // The entry returns nothing and writes its answer into this slot through the raw pointer.
        // When it throws, the exception leaves through this helper and no slot is returned, which
        // is why refusals are tested inside errorOf.
        VortanValue result;
        // The entry sees the arguments as one contiguous block of slots, which the vector
        // guarantees. The last argument counts slots, not bytes.
        entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(values.data()),
              static_cast<int>(values.size()));
        return result;
    }
    static VortanValue object(const ConstantSP& value) {
        VortanValue v;
        v.setObject(value);
        return v;
    }

    TestKinds kinds;
    SmartPointer<Session> session;
    Heap* heap = nullptr;
};

// A number in the symbol position is turned into text according to the slot's tag. LONG -7 becomes
// "-7", while DOUBLE 1.5 becomes "1.500000" with six decimals, so the test engine echoes
// "getPositionByJIT:1.500000".
TEST_F(JitQueries, GetPositionSpellsTheSymbolByTag) {
    ConstantSP s = make("s", "stock");
    struct Case {
        int kind;
        long long integer;
        double floating;
        std::string symbol;
    } cases[] = {
        {Vortan::INT, 42, 0, "42"},       {Vortan::LONG, -7, 0, "-7"},  {Vortan::SHORT, 300, 0, "300"},
        {Vortan::DOUBLE, 0, 1.5, "1.500000"}, {Vortan::FLOAT, 0, 2.25, "2.250000"},
    };
    for (const Case& c : cases) {
        std::vector<VortanValue> values(2);
        values[0] = object(s);
        // The value has to go in through the setter that fits the tag; each row fills just one of
        // `integer` and `floating` and leaves the other at 0.
        if (c.kind == Vortan::DOUBLE || c.kind == Vortan::FLOAT)
            values[1].setFloating(c.kind, c.floating);
        else
            values[1].setInteger(c.kind, c.integer);
        VortanValue result = call(bp::jitGetPosition, values);
        EXPECT_EQ(result.getKind(), Vortan::COUNTER);
        EXPECT_EQ(result.getObject()->getString(), "getPositionByJIT:" + c.symbol);
    }
    // With the engine as the sole argument there is no symbol, so the echoed text ends right after
    // the colon.
    std::vector<VortanValue> only(1);
    only[0] = object(new Long(s->getLong()));  // the engine id works as well
    VortanValue all = call(bp::jitGetPosition, only);
    // The slot holds its own reference: the result outlives the handler.
    EXPECT_EQ(all.getObject()->getString(), "getPositionByJIT:");
    EXPECT_EQ(all.getObjectPointer()->getString(), "getPositionByJIT:");
    only[0].setInteger(Vortan::LONG, s->getLong());  // or as a number slot
    EXPECT_EQ(call(bp::jitGetPosition, only).getObject()->getString(), "getPositionByJIT:");
    // The test has created a single engine, so an id 1000 past its own reaches none and must be
    // refused instead of falling back to an existing engine.
    only[0].setInteger(Vortan::LONG, s->getLong() + 1000);
    EXPECT_EQ(krvtest::errorOf([&] { call(bp::jitGetPosition, only); }),
              "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.");

    std::vector<VortanValue> bad(2);
    bad[0] = object(s);
    // The slot is first made a proper INT. Its tag, read here as the first four bytes of the slot,
    // is then overwritten, so that just the tag is out of range.
    bad[1].setInteger(Vortan::INT, 1);
    *reinterpret_cast<int32_t*>(&bad[1]) = 13;  // a tag past COUNTER
    // The engine in slot 0 is valid, so the refusal comes from the symbol's tag. The tag is put
    // back to INT afterwards, so that the slot carries a known kind again when the vector is
    // destroyed.
    EXPECT_EQ(krvtest::errorOf([&] { call(bp::jitGetPosition, bad); }), "JIT internal error");
    *reinterpret_cast<int32_t*>(&bad[1]) = Vortan::INT;
}

TEST_F(JitQueries, CryptocurrencyAndPortfolios) {
    ConstantSP s = make("s", "stock");
    ConstantSP f = make("f", "futures");
    ConstantSP c = make("c", "cryptocurrency");
    std::vector<VortanValue> two(2);
    two[0] = object(c);
    two[1] = object(new String("A"));
    // The position query needs exactly the shape in the usage text; two slots are refused although
    // the engine and the symbol are both good.
    EXPECT_EQ(krvtest::errorOf([&] { call(bp::jitGetCryptocurrencyPosition, two); }),
              "[PLUGIN::BACKTEST] Usage: getCryptocurrencyPosition(engine, symbol, account)");
    std::vector<VortanValue> three(3);
    three[0] = object(c);
    three[1] = object(new String("A"));
    three[2] = object(new String("option"));
    EXPECT_EQ(call(bp::jitGetCryptocurrencyPosition, three).getObject()->getString(), "position:option:A");
    // A stock engine is a valid engine, so it gets past the handle lookup and fails at the cast to
    // the cryptocurrency type. The error is therefore the cast message and not the one for an
    // invalid engine.
    three[0] = object(s);
    EXPECT_EQ(krvtest::errorOf([&] { call(bp::jitGetCryptocurrencyPosition, three); }),
              "cast from type<krv::BacktestPlugin::BacktestEngine> to type<krv::BacktestPlugin::Cryptocurrency> is not "
              "allowed");
    two[0] = object(c);
    two[1] = object(new String(""));
    EXPECT_EQ(call(bp::jitGetCryptocurrencyPortfolios, two).getObject()->getString(), "equity:");  // no "spot" default
    // `three` still has the stock engine in slot 0, yet the usage error is what comes out: the
    // argument count is checked before the engine's type.
    EXPECT_EQ(krvtest::errorOf([&] { call(bp::jitGetCryptocurrencyPortfolios, three); }),
              "[PLUGIN::BACKTEST] Usage: getCryptocurrencyTotalPortfolio(engine, account)");

    std::vector<VortanValue> engine(1);
    engine[0] = object(f);
    // The same futures engine is refused by the option query and answered by the futures one
    // below, so the entries check the kind of engine and not just that one was passed.
    EXPECT_EQ(krvtest::errorOf([&] { call(bp::jitGetOptionTotalPortfolios, engine); }),
              "[PLUGIN::BACKTEST] only option engine support getOptionTotalPortfolios");
    EXPECT_EQ(call(bp::jitGetFuturesTotalPortfolios, engine).getObject()->getString(),
              "computeRealTimeTotalPortfolios");
    engine[0] = object(s);
    EXPECT_EQ(call(bp::jitGetStockTotalPortfolios, engine).getObject()->getString(), "computeRealTimeTotalPortfolios");
}

// Compiled order calls: the registered engine functions carry the native
// entries, which answer and refuse as the interpreted calls of the same
// functions do, for short and long argument lists alike.
TEST_F(JitQueries, OrderEntriesMatchTheInterpretedCalls) {
    ConstantSP s = make("s", "stock");
    for (const char* name : {"submitOrder", "cancelOrder"}) {
        // The lookup uses the "Backtest::" prefix of the built-in registry. The pointer is
        // asserted before the next line dereferences it, so a missing registration stops the test
        // with the function's name.
        FunctionDefSP function = BuiltinRegistry::find(std::string("Backtest::") + name);
        ASSERT_TRUE(function) << name;
        EXPECT_EQ(function->getVortanJitFuncPtr(), name == std::string("submitOrder") ? &bp::jitSubmitOrder
                                                                                       : &bp::jitCancelOrder);
    }
    // The order message mixes a string and a number, so the vector has to be of type ANY.
    VectorSP tuple = Util::createVector(DT_ANY, 0);
    tuple->append(new String("A"));
    tuple->append(new Long(5));
    VortanValue label = object(new String("ma")), type, none = object(Util::createConstant(DT_VOID)),
                bad = object(new Int(3));
    type.setInteger(Vortan::INT, 2);
    // The engine id as a number slot: a valid one, an unknown one, a null one.
    VortanValue id, unknownId, nullId;
    id.setInteger(Vortan::LONG, s->getLong());
    unknownId.setInteger(Vortan::LONG, s->getLong() + 1000);
    // The null id is given its LONG kind first and is then marked null, which makes it a null
    // number slot and not an empty object.
    nullId.setInteger(Vortan::LONG, 0);
    nullId.setNull();
    struct Case {
        const char* name;
        void (*entry)(char*, Heap*, char*, int);
        std::vector<VortanValue> values;
    };
    // The rows hold no expected results, because the interpreted call supplies them at run time.
    // Good and bad calls can therefore share one table, and the last row of each function goes up
    // to ten arguments.
    const Case cases[] = {
        {"submitOrder", bp::jitSubmitOrder, {object(s), object(tuple), label, type}},
        {"submitOrder", bp::jitSubmitOrder, {object(s), object(tuple), label, type, label}},
        {"submitOrder", bp::jitSubmitOrder, {object(s)}},
        {"submitOrder", bp::jitSubmitOrder, {id, object(tuple), label, type}},
        {"submitOrder", bp::jitSubmitOrder, {unknownId, object(tuple), label}},
        {"submitOrder", bp::jitSubmitOrder, {nullId, object(tuple), label}},
        {"submitOrder", bp::jitSubmitOrder, {id}},
        {"submitOrder", bp::jitSubmitOrder, {object(new String("nope")), object(tuple), label}},
        {"submitOrder", bp::jitSubmitOrder, {object(s), bad, label}},
        {"submitOrder", bp::jitSubmitOrder, {object(s), object(tuple), bad}},
        {"submitOrder", bp::jitSubmitOrder, {object(s), object(tuple), label, label}},
        {"submitOrder", bp::jitSubmitOrder,
         {object(s), object(tuple), label, type, label, none, none, none, none, none}},
        {"cancelOrder", bp::jitCancelOrder, {object(s), object(new String("A"))}},
        {"cancelOrder", bp::jitCancelOrder, {object(s)}},
        {"cancelOrder", bp::jitCancelOrder, {object(s), bad}},
        {"cancelOrder", bp::jitCancelOrder, {object(s), none, none, label, none, none, none, none, none, none}},
    };
    for (const Case& c : cases) {
        // The trace reads like "submitOrder of 4". Several rows share a name and a count, so it
        // narrows a failure down without always naming one row.
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.values.size()));
        std::vector<ConstantSP> boxed;
        // The interpreted side takes boxed constants, so each slot is boxed from the very values
        // that the native entry gets further down.
        for (const VortanValue& v : c.values) boxed.push_back(v.toConstantSP(false));
        FunctionDefSP function = BuiltinRegistry::find(std::string("Backtest::") + c.name);
        ConstantSP expected;
        // If the interpreted call throws, `expected` stays null and its message is kept. The null
        // then skips the value comparison below, leaving the two error texts to be compared.
        const std::string expectedError = krvtest::errorOf([&] { expected = function->call(heap, boxed); });
        // The table is const while the native entry takes a mutable pointer to its slots, so it
        // works on a copy.
        std::vector<VortanValue> values = c.values;
        VortanValue result;
        const std::string error = krvtest::errorOf([&] { result = call(c.entry, values); });
        EXPECT_EQ(error, expectedError);
        if (expected) {
            EXPECT_EQ(result.toConstantSP(false)->getString(), expected->getString());
        }
    }
}

TEST_F(JitQueries, CallsInsideARunOfTheNamedEngine) {
    // Inside a run the engine of the running id is the run's; another id and
    // a boxed handle go through the registry; a run's engine dropped from its
    // own callback is refused as an unknown one.
    ConstantSP s = make("s", "stock");
    ConstantSP t = make("t", "stock");
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    // The guard starts out empty and unlocked; lockBacktestEngine fills it. It lives to the end of
    // the test, so this thread holds the engine's lock during the queries below.
    LockGuard<GraphMutex> guard(nullptr, false);
    BacktestEngineSP running = manager.lockBacktestEngine(s, guard);
    std::vector<VortanValue> values(2);
    values[1] = object(new String("A"));
    // Gives the error text of one query, or "<no error>" when it succeeds. Slot 1 keeps the symbol
    // "A", so the handle in slot 0 is all that changes between calls.
    auto query = [&](const VortanValue& handle) {
        values[0] = handle;
        return krvtest::errorOf([&] { call(bp::jitGetPosition, values); });
    };
    VortanValue sId, tId;
    sId.setInteger(Vortan::LONG, s->getLong());
    tId.setInteger(Vortan::LONG, t->getLong());
    {
        RunningEngineScope scope(s->getLong(), running.get());
        EXPECT_EQ(RunningEngineScope::find(s->getLong()), running.get());
        EXPECT_EQ(RunningEngineScope::find(t->getLong()), nullptr);
        EXPECT_EQ(query(sId), "<no error>");
        EXPECT_EQ(query(tId), "<no error>");
        EXPECT_EQ(query(object(s)), "<no error>");
        {
            // The inner scope names another id and a null engine. Looking up the outer id must now
            // give null, since only the innermost run counts.
            RunningEngineScope inner(t->getLong(), nullptr);
            EXPECT_EQ(RunningEngineScope::find(s->getLong()), nullptr) << "the inner run hides the outer one";
        }
        EXPECT_EQ(RunningEngineScope::find(s->getLong()), running.get()) << "and gives it back when it ends";
        // This sets the engine's dropped flag without going through the manager, so the refusal
        // that follows depends on the flag being checked for a running engine too.
        running->markDropped();
        EXPECT_EQ(query(sId), "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.");
    }
    EXPECT_EQ(RunningEngineScope::find(s->getLong()), nullptr);
}

// A body for the functions registered below. The test never calls it; the functions just have to
// exist so that an entry can be attached to them.
ConstantSP noop(Heap*, std::vector<ConstantSP>&) { return Util::createConstant(DT_VOID); }

TEST_F(JitQueries, InitializeAttachesEntriesToRegisteredNames) {
    std::vector<ConstantSP> none;
    EXPECT_EQ(bp::initialize(heap, none)->getType(), DT_VOID);  // nothing registered: nothing happens
    // `names` and `entries` are parallel arrays: the function at index i must receive the entry at
    // index i, so a new name has to be added at the same place in both.
    const char* names[] = {"getPosition", "getCryptocurrencyPosition", "getCryptocurrencyTotalPortfolios",
                           "getStockTotalPortfolios", "getFuturesTotalPortfolios", "getOptionTotalPortfolios"};
    void (*entries[])(char*, Heap*, char*, int) = {
        bp::jitGetPosition, bp::jitGetCryptocurrencyPosition, bp::jitGetCryptocurrencyPortfolios,
        bp::jitGetStockTotalPortfolios, bp::jitGetFuturesTotalPortfolios, bp::jitGetOptionTotalPortfolios};
    std::vector<FunctionDefSP> functions;
    for (const char* name : names) {
        functions.push_back(Util::createSystemFunction(name, &noop, 0, 3, false));
        // These names are looked up in the session's heap under "BacktestPlugin::", unlike the
        // order functions, which come from the registry under "Backtest::".
        heap->setVariable(std::string("BacktestPlugin::") + name, functions.back());
    }
    bp::initialize(heap, none);
    bp::initialize(heap, none);  // again: the same entries
    for (size_t i = 0; i < functions.size(); ++i) EXPECT_EQ(functions[i]->getVortanJitFuncPtr(), entries[i]) << i;
}

TEST(BacktestPluginInfo, Entries) {
    std::vector<ConstantSP> none;
    ConstantSP info = bp::pluginInfo(nullptr, none);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"pluginName", "Backtest"}, {"repositoryUrl", ""},    {"pluginVersion", "3.00.4.3"},
        {"serverVersion", "3.00.3"}, {"architecture", "x86_64"}, {"platform", "Linux"}, {"feature", "JIT"}};
    // Seven text entries from the table plus "openSource" make eight. That one is checked
    // separately because it is a BOOL and its type matters.
    EXPECT_EQ(info->size(), 8);
    for (const auto& e : expected) EXPECT_EQ(info->getMember(new String(e.first))->getString(), e.second) << e.first;
    ConstantSP open = info->getMember(new String("openSource"));
    EXPECT_EQ(open->getType(), DT_BOOL);
    EXPECT_FALSE(open->getBool());
    EXPECT_EQ(bp::endWaitAPI(nullptr, none)->getType(), DT_VOID);
}

}  // namespace
}  // namespace bttest
