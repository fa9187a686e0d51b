// The runtime (start, stop, restart, directories), execution in a session,
// the built-in registry and the first built-in functions.
#include <gtest/gtest.h>

#include "support/test_helpers.h"

#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

using krvtest::ints;

int resourcesClosed = 0;
void countClose(Heap*, std::vector<ConstantSP>&) { ++resourcesClosed; }

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

void start(std::vector<std::string> texts) {
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(&t[0]);
    argv.push_back(nullptr);
    KalveroLib::initializeRuntime(static_cast<int>(texts.size()), argv.data());
}

using krvtest::errorOf;

ConstantSP call(const std::string& name, std::vector<ConstantSP> args) {
    FunctionDefSP function = KalveroLib::getBuiltin(name);
    if (!function) throw RuntimeException("no built-in " + name);
    return function->call(nullptr, args);
}

// Leaves the runtime stopped or running as it found it.
class RuntimeTest : public ::testing::Test {
protected:
    void TearDown() override {
        KalveroLib::finalizeRuntime();
        if (wasRunning_) start({});
    }
    bool wasRunning_ = KalveroLib::isRuntimeRunning();
};

}  // namespace

TEST_F(RuntimeTest, StartStopAndRestartSetTheDirectories) {
    KalveroLib::finalizeRuntime();
    KalveroLib::finalizeRuntime();  // stopping a stopped runtime does nothing
    EXPECT_FALSE(KalveroLib::isRuntimeRunning());

    start({});
    EXPECT_TRUE(KalveroLib::isRuntimeRunning());
    EXPECT_EQ(Util::WORKING_DIR, cwd());
    EXPECT_EQ(Util::HOME_DIR, cwd());
    EXPECT_EQ(access((Util::EXEC_DIR + "/libTervane.so").c_str(), F_OK), 0) << Util::EXEC_DIR;
    EXPECT_EQ(errorOf([] { start({}); }), "The Kalvero runtime is already running.");

    KalveroLib::finalizeRuntime();
    EXPECT_FALSE(KalveroLib::isRuntimeRunning());
    start({"-home", "/tmp/krv-home"});
    EXPECT_TRUE(KalveroLib::isRuntimeRunning());
    EXPECT_EQ(Util::HOME_DIR, "/tmp/krv-home");
    KalveroLib::finalizeRuntime();
    start({"--home", "/tmp/krv-home2"});  // the node's spelling
    EXPECT_EQ(Util::HOME_DIR, "/tmp/krv-home2");

    KalveroLib::finalizeRuntime();
    const std::string known = "; the start-up arguments are -home DIR (or --home DIR) and -workerNum N.";
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"-home"}, "The start-up argument -home needs a directory."},
        {{"--home", ""}, "The start-up argument --home needs a directory."},
        {{"-console", "0", "-home", "/tmp/krv-home"}, "Unknown start-up argument '-console'" + known},
        {{"-home", "/tmp/krv-home", "-homedir"}, "Unknown start-up argument '-homedir'" + known},
        {{"--workerNum", "2"}, "Unknown start-up argument '--workerNum'" + known},
        {{"", "x"}, "Unknown start-up argument ''" + known},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(errorOf([&] { start(c.args); }), c.error);
        EXPECT_FALSE(KalveroLib::isRuntimeRunning()) << "a failed start leaves the runtime stopped";
        EXPECT_EQ(Util::HOME_DIR, "/tmp/krv-home2") << "and changes nothing";
    }
    EXPECT_EQ(errorOf([] { KalveroLib::initializeRuntime(1, nullptr); }), "Invalid start-up arguments.");
}

// A stopped runtime refuses nothing: sessions, values and function
// definitions made before or after a stop keep working and are released safely.
TEST_F(RuntimeTest, SessionsAndFunctionsWorkWhateverTheRuntimeState) {
    KalveroLib::finalizeRuntime();
    start({});
    FunctionDefSP size = KalveroLib::getBuiltin("size");
    ASSERT_FALSE(size.isNull());
    SmartPointer<Session> early = KalveroLib::createSession();
    resourcesClosed = 0;
    early->setVariable("handle", Util::createResource(
                                     1, "r", Util::createSystemProcedure("close", &countClose, 1, 1), early->getHeap()));
    KalveroLib::finalizeRuntime();
    ConstantSP held(new Int(1));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "stopped" : "after a restart and a stop");
        SmartPointer<Session> session = KalveroLib::createSession();
        ASSERT_FALSE(session.isNull());
        std::vector<ConstantSP> args{held};
        EXPECT_EQ(KalveroLib::execute(session, "size", args)->getInt(), 1);
        std::vector<ConstantSP> direct{ints({1, 2})};
        EXPECT_EQ(size->call(nullptr, direct)->getInt(), 2);
        EXPECT_THROW(size->call(nullptr, held, Expression::void_), RuntimeException);
        EXPECT_EQ(early->getVariable("handle")->getString(), "r");
        start({});
        KalveroLib::finalizeRuntime();
    }
    EXPECT_EQ(resourcesClosed, 0);
    early.reset();  // released after the stop
    EXPECT_EQ(resourcesClosed, 1);
}

TEST(KalveroLib, ExecuteRunsFunctionsByNameAndScriptText) {
    SmartPointer<Session> session = KalveroLib::createSession();
    std::vector<ConstantSP> args{new Int(7)};
    ConstantSP result = KalveroLib::execute(session, "typestr", args);
    EXPECT_EQ(result->getString(), "INT");

    std::vector<ConstantSP> none;
        EXPECT_EQ(KalveroLib::execute(session, "1 + 2")->getInt(), 3);
    EXPECT_EQ(KalveroLib::execute(session, "x + 1", {{"x", ConstantSP(new Int(1))}})->getInt(), 2);
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session, "convertExcelFormula", none); }),
              "Function convertExcelFormula is not defined.");
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(session, "size", none); }),
              "Function size takes 1 argument but 0 were given.");
    EXPECT_EQ(errorOf([&] { KalveroLib::execute(SmartPointer<Session>(), "size", args); }),
              "The session is not available.");
}

TEST(BuiltinRegistry, PublishedNamesAreFoundOnlyWhereTheEngineHasABody) {
    const std::vector<std::string>& names = KalveroLib::builtinFunctionNames();
    ASSERT_EQ(names.size(), 947u);
    EXPECT_EQ(names.front(), "abs");
    EXPECT_EQ(names.back(), "zscore");
    std::set<std::string> bang;
    for (const std::string& n : names) {
        if (n.back() == '!') bang.insert(n);
    }
    EXPECT_EQ(bang.size(), 34u);
    EXPECT_TRUE(bang.count("append!") && bang.count("sortBy!") && bang.count("winsorize!"));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 947u) << "no duplicates";

    // A published name is found exactly when the library registered a body
    // under it; the body is a native function of that name.
    for (const char* n : {"abs", "sum", "mavg", "sqrt", "clip!", "isAlpha", "regexFind"}) {
        FunctionDefSP f = KalveroLib::getBuiltin(n);
        ASSERT_FALSE(f.isNull()) << n;
        EXPECT_EQ(f->getFunctionDefType(), SYSTEM_FUNC) << n;
    }
    for (const std::string& n : names) {
        FunctionDefSP f = KalveroLib::getBuiltin(n);
        if (!f.isNull()) {
            EXPECT_EQ(f.get(), BuiltinRegistry::find(n).get()) << n;
        }
    }
    EXPECT_TRUE(KalveroLib::getBuiltin("convertExcelFormula").isNull());
    EXPECT_TRUE(KalveroLib::getBuiltin("noSuchFunction").isNull());
    EXPECT_FALSE(KalveroLib::getBuiltin("callOnThread").isNull()) << "the registry is open to other names";

    // Registration from elsewhere: found under the name, replaced on re-registration.
    FunctionDefSP first = KalveroLib::registerBuiltin("registryTestProbe", [](Heap*, std::vector<ConstantSP>&) {
        return ConstantSP(new Int(1));
    }, 0, 0);
    EXPECT_EQ(KalveroLib::getBuiltin("registryTestProbe").get(), first.get());
    EXPECT_EQ(first->getFunctionDefType(), SYSTEM_FUNC);
    FunctionDefSP second = KalveroLib::registerBuiltin("registryTestProbe", [](Heap*, std::vector<ConstantSP>&) {
        return ConstantSP(new Int(2));
    }, 0, 0);
    EXPECT_EQ(KalveroLib::getBuiltin("registryTestProbe").get(), second.get());
    EXPECT_THROW(KalveroLib::registerBuiltin(FunctionDefSP()), RuntimeException);
}

TEST(BuiltinRegistry, KalveroLibForwardsToTheOneRegistry) {
    EXPECT_EQ(&BuiltinRegistry::names(), &KalveroLib::builtinFunctionNames());
    FunctionDefSP viaRegistry = BuiltinRegistry::add("registryForwardProbe", [](Heap*, std::vector<ConstantSP>&) {
        return ConstantSP(new Int(3));
    }, 0, 0, true);
    EXPECT_EQ(KalveroLib::getBuiltin("registryForwardProbe").get(), viaRegistry.get());
    EXPECT_TRUE(viaRegistry->isAggregation());
    FunctionDefSP viaFacade = KalveroLib::registerBuiltin("registryForwardProbe", [](Heap*, std::vector<ConstantSP>&) {
        return ConstantSP(new Int(4));
    }, 0, 0);
    EXPECT_EQ(BuiltinRegistry::find("registryForwardProbe").get(), viaFacade.get());
    // Sessions and scripts resolve names through the same registry.
    auto session = KalveroLib::createSession();
    EXPECT_EQ(session->getFunctionDef("registryForwardProbe").get(), viaFacade.get());
    EXPECT_EQ(KalveroLib::execute(session, "registryForwardProbe()")->getInt(), 4);
    EXPECT_THROW(BuiltinRegistry::add(FunctionDefSP()), RuntimeException);
}

TEST(Builtins, SizeTypestrAndVersion) {
    VectorSP doubles = Util::createVector(DT_DOUBLE, 5);
    ASSERT_FALSE(doubles.isNull());
    struct Case {
        const char* name;
        ConstantSP value;
        int size;
        std::string type;
    };
    const Case cases[] = {
        {"int scalar", new Int(3), 1, "INT"},
        {"string scalar", new String("abc"), 1, "STRING"},
        {"double vector", doubles, 5, "DOUBLE VECTOR"},
        {"function", KalveroLib::getBuiltin("size"), 1, "FUNCTIONDEF"},
        {"nothing", Expression::void_, 1, "VOID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("size", {c.value})->getInt(), c.size);
        EXPECT_EQ(call("typestr", {c.value})->getString(), c.type);
    }
    EXPECT_THROW(call("size", {ConstantSP()}), RuntimeException);

    // version ignores its arguments, empty ones included.
    std::string info = call("version", {ConstantSP(), ConstantSP()})->getString();
    EXPECT_EQ(info.substr(0, info.find(' ')), "0.1.0");
    EXPECT_EQ(call("version", {})->getString(), info);
}

TEST(Builtins, ArithmeticGoesThroughTheOperators) {
    struct Case {
        const char* function;
        std::vector<ConstantSP> args;
        long long result;
    };
    const Case cases[] = {
        {"add", {new Int(2), new Int(3)}, 5},
        {"sub", {new Int(2), new Int(3)}, -1},
        {"mul", {new Int(4), new Int(3)}, 12},
        {"div", {new Int(7), new Int(2)}, 3},
        {"div", {new Int(-7), new Int(2)}, -4},
        {"neg", {new Int(5)}, -5},
        {"abs", {new Int(-5)}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(call(c.function, c.args)->getLong(), c.result);
    }
    EXPECT_TRUE(call("add", {new Int(1), new Int(NULL_INT)})->isNull());
}

TEST(Builtins, AppendGrowsTheVectorInPlace) {
    VectorSP v = Util::createVector(DT_INT, 0, 4);
    EXPECT_EQ(call("append!", {v, new Int(1)}).get(), v.get());
    VectorSP more = Util::createVector(DT_LONG, 0, 2);
    more->append(new Long(2));
    more->append(new Long(NULL_LONG));
    call("append!", {v, more});  // elements converted to the vector's type
    ASSERT_EQ(v->size(), 3);
    EXPECT_EQ(v->getType(), DT_INT);
    EXPECT_EQ(v->getInt(1), 2);
    EXPECT_TRUE(v->isNull(2));

    auto errorOfAppend = [&](std::vector<ConstantSP> args) {
        return errorOf([&] { call("append!", std::move(args)); });
    };
    EXPECT_EQ(errorOfAppend({new Int(1), new Int(2)}), "append!: the first argument must be a vector, not a SCALAR.");
    EXPECT_EQ(errorOfAppend({v, new String("x")}), "append!: cannot append data of type STRING to a vector of type INT.");
    EXPECT_EQ(v->size(), 3) << "a refused append changes nothing";
    v->setReadOnly(true);
    EXPECT_EQ(errorOfAppend({v, new Int(4)}), "append!: the vector is read-only.");
}

namespace {
ConstantSP currentThread(Heap*, std::vector<ConstantSP>& args) {
    return new Long(static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id())) +
                    (args.empty() ? 0 : args[0]->getLong()));
}
ConstantSP failsWithMapAt(Heap*, std::vector<ConstantSP>&) { throw std::out_of_range("map::at"); }
}  // namespace

TEST(Builtins, CallAndCallOnThreadApplyTheirFunctionArgument) {
    ConstantSP probe(new SystemFunction(SYSTEM_FUNC, "currentThread", &currentThread, 0, 1));
    const long long here = static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    EXPECT_EQ(call("call", {probe, new Long(10)})->getLong(), here + 10);
    const long long there = call("callOnThread", {probe, new Long(10)})->getLong();
    EXPECT_NE(there, here + 10) << "the function ran on another thread";
    EXPECT_EQ(call("callOnThread", {KalveroLib::getBuiltin("size"), new Int(1)})->getInt(), 1);

    // Errors come back to the caller from either thread.
    ConstantSP failing(new SystemFunction(SYSTEM_FUNC, "failing", &failsWithMapAt, 0, 0));
    for (const char* name : {"call", "callOnThread"}) {
        SCOPED_TRACE(name);
        try {
            call(name, {failing});
            FAIL() << "nothing thrown";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "failing: map::at");
        }
        try {
            call(name, {new Int(1)});
            FAIL() << "nothing thrown";
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(name) + ": the first argument must be a function.");
        }
    }
}
