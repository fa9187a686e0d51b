// Attributes of JIT class instances from script code: `x.a` reads and
// `x.a = v` writes mean the same interpreted and compiled, for every value
// kind, nulls included.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

using namespace krv;
using Vortan::JITKalvInstance;
using Vortan::VortanValue;

namespace {

// One row serves twice: SetUp declares an attribute from its name and type, and the read and write
// test assigns its value. The name is also pasted into script text after "x.", so it has to be a
// valid script identifier.
struct AttributeCase {
    const char* name;
    DATA_TYPE type;
    const char* value;  // script text of the value written, "" for an array
};

// Adding a row adds both a class attribute and a round trip through the two modes. Other tests
// look up i, d and x by name, so those rows have to stay. The x row is the eleventh, which the
// thread test relies on to differ from its second class.
const std::vector<AttributeCase> ATTRIBUTES = {
    {"b", DT_BOOL, "true"},          {"c", DT_CHAR, "char(7)"},
    {"s", DT_SHORT, "short(12)"},          {"i", DT_INT, "42"},
    {"l", DT_LONG, "1234567890123"}, {"t", DT_TIME, "09:30:00.000"},
    {"ts", DT_TIMESTAMP, "2024.01.02T09:30:00.123"},
    {"sec", DT_SECOND, "09:30:01"},  {"d", DT_DATE, "2024.01.02"},
    {"f", DT_FLOAT, "float(1.5)"},         {"x", DT_DOUBLE, "2.25"},
    {"sym", DT_SYMBOL, "`IBM"},      {"str", DT_STRING, "\"text\""},
};

class JitAttributeTest : public ::testing::Test {
protected:
    // Runs before each test, so a test gets its own class. Attributes are declared with a typed
    // null, which is what a new instance must then read back. The class is marked ready after the
    // last attribute is in, and the incremented counter gives it an id of its own.
    void SetUp() override {
        cls = new KalvClass("BacktestClass", "Probe");
        for (const AttributeCase& a : ATTRIBUTES) cls->addAttributeWithType(a.name, 0, Util::createNullConstant(a.type));
        cls->addAttributeWithType("prices", 0, Util::createVector(DT_DOUBLE, 0));
        cls->addAttributeWithType("m", 0, textDictionary());
        cls->setClassId(++KalvClass::clsIdCnt_);
        cls->setReady(true);
    }
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    // The ANY value type lets one dictionary hold class instances and also the plain numbers that
    // scripts write over them.
    static ConstantSP textDictionary() {
        return ConstantSP(Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), false, 0, 0));
    }
    // The temporary returned by run lives until the end of the full expression, so the function is
    // still held while the new pointer is made. The cast gives null if the text yields something
    // other than a function.
    FunctionDefSP define(const std::string& text) { return FunctionDefSP(dynamic_cast<FunctionDef*>(run(text).get())); }
    // The vector is taken by value, so the one handed to call belongs to this call, while its
    // elements still point at the caller's objects. A script's write to an instance is therefore
    // visible to the test.
    ConstantSP interpreted(const FunctionDefSP& f, std::vector<ConstantSP> args) {
        return f->call(session->getHeap(), args);
    }
    // The native entry takes raw addresses: a result slot, the heap, and a contiguous argument
    // array with its count. Values must not be resized once data() is taken. Numbers are passed as
    // objects here too, unlike the thread test, which passes a native INT.
    ConstantSP compiled(const FunctionDefSP& f, const std::vector<ConstantSP>& args) {
        std::vector<VortanValue> values(args.size());
        for (size_t i = 0; i < args.size(); ++i) values[i].setObject(args[i]);
        VortanValue result;
        f->getVortanJitFuncPtr()(reinterpret_cast<char*>(&result), session->getHeap(),
                                 reinterpret_cast<char*>(values.data()), static_cast<int>(values.size()));
        return result.toConstantSP(false);
    }

    // Initialized while the fixture is constructed, before SetUp. Both modes use this session's
    // heap.
    SmartPointer<Session> session = KalveroLib::createSession();
    KalvClassSP cls;
};

TEST_F(JitAttributeTest, ReadsAndWritesOfEveryKindAgree) {
    for (const AttributeCase& a : ATTRIBUTES) {
        SCOPED_TRACE(a.name);
        // For the row i these are "def (x) { return x.i }" and "def (x, v) { x.i = v; return x.i
        // }". The writer returns what it reads back rather than v, so a conversion on assignment
        // shows in the result.
        FunctionDefSP read = define(std::string("def (x) { return x.") + a.name + " }");
        FunctionDefSP write = define(std::string("def (x, v) { x.") + a.name + " = v; return x." + a.name + " }");
        // A fresh instance holds nulls of the attribute's type.
        ConstantSP fresh(new JITKalvInstance(cls));
        ConstantSP nullRead = interpreted(read, {fresh});
        EXPECT_TRUE(nullRead->isNull());
        // The type is compared as well, because a null of the wrong type would still pass isNull.
        EXPECT_EQ(nullRead->getType(), a.type);
        ConstantSP compiledNull = compiled(read, {fresh});
        EXPECT_TRUE(compiledNull->isNull());
        EXPECT_EQ(compiledNull->getType(), a.type);
        // Written interpreted, read compiled, and the other way round.
        ConstantSP one(new JITKalvInstance(cls)), two(new JITKalvInstance(cls));
        ConstantSP value = run(a.value);
        ConstantSP viaInterpreter = interpreted(write, {one, value});
        ConstantSP viaCompiled = compiled(write, {two, value});
        EXPECT_EQ(viaInterpreter->getString(), viaCompiled->getString());
        EXPECT_EQ(viaInterpreter->getType(), viaCompiled->getType());
        EXPECT_EQ(compiled(read, {one})->getString(), interpreted(read, {two})->getString());
        // Comparing texts alone would also pass if both modes lost the value, so this checks that
        // something was really stored.
        EXPECT_FALSE(compiled(read, {one})->isNull());
    }
}

TEST_F(JitAttributeTest, AttributesKeepTheirValuesAcrossCalls) {
    // A counter written by one callback and read by the next, mixing both modes.
    FunctionDefSP bump = define("def (ctx) { if (isNull(ctx.i)) ctx.i = 0; ctx.i = ctx.i + 1; return ctx.i }");
    ConstantSP ctx(new JITKalvInstance(cls));
    // The attribute starts null, so the first call sets 0 and returns 1. The later calls skip that
    // step and reach 2 and 3 only if the instance kept what the other mode wrote.
    EXPECT_EQ(compiled(bump, {ctx})->getInt(), 1);
    EXPECT_EQ(interpreted(bump, {ctx})->getInt(), 2);
    EXPECT_EQ(compiled(bump, {ctx})->getInt(), 3);
    // An array attribute takes a vector; the numbers convert into their attribute's type.
    FunctionDefSP arrays = define("def (ctx) { ctx.prices = [1.0, 2.0]; ctx.x = 3; ctx.i = 2.6; return sum(ctx.prices) + ctx.x + ctx.i }");
    // The sum is 3.0 for the vector, 3.0 for x and 3 for i, because 2.6 rounds into the INT
    // attribute. Truncation would give 8.0.
    EXPECT_EQ(compiled(arrays, {ctx})->getDouble(), 9.0);
    EXPECT_EQ(interpreted(arrays, {ctx})->getDouble(), 9.0);
}

TEST_F(JitAttributeTest, APayloadWrittenInPlaceIsReadAsTheValue) {
    // Writers fill numeric attributes through the payload of a slot that was null.
    auto* probe = new JITKalvInstance(cls);
    // ctx owns the instance, and probe is just a plain pointer to it. The raw writes below bypass
    // setAttribute, so each pointer type must match the attribute's storage: int for the DATE,
    // double for the DOUBLE.
    ConstantSP ctx(probe);
    *static_cast<int*>(probe->attributeSlot(cls->getAttributeIndex("d")).payloadAddress()) = 19724;
    *static_cast<double*>(probe->attributeSlot(cls->getAttributeIndex("x")).payloadAddress()) = 1.25;
    FunctionDefSP f = define("def (ctx) { return [string(ctx.d), string(ctx.x), string(isNull(ctx.i))] }");
    // Day 19723 after 1970.01.01 is 2024.01.01, so 19724 prints as the next day. The attribute i
    // was not written and must still read as null.
    EXPECT_EQ(interpreted(f, {ctx})->getString(), "[\"2024.01.02\",\"1.25\",\"true\"]");
    EXPECT_EQ(compiled(f, {ctx})->getString(), interpreted(f, {ctx})->getString());
}

TEST_F(JitAttributeTest, ThreadsSharingCompiledCodeReadTheirOwnClassesAttributes) {
    // Two classes with the attribute at different positions, one per thread:
    // the attribute lookups the code keeps never mix the classes.
    KalvClassSP other = new KalvClass("BacktestClass", "Other");
    // The padding puts x second in this class. A position remembered from the fixture's class
    // would therefore miss it.
    other->addAttributeWithType("pad", 0, Util::createNullConstant(DT_LONG));
    other->addAttributeWithType("x", 0, Util::createNullConstant(DT_DOUBLE));
    other->setReady(true);
    FunctionDefSP f = define("def (ctx, n) { s = 0.0; for (i in 0:n) s = s + ctx.x; return s }");
    // Fetched once before the threads start, so all four run the same compiled code.
    VortanJitEntry entry = f->getVortanJitFuncPtr();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // instance, arguments and result are local to the thread.
        threads.emplace_back([&, t] {
            auto* instance = new JITKalvInstance(t % 2 ? other : cls);
            ConstantSP hold(instance);
            VortanValue x;
            // Ten additions give 20.0 for odd threads and 10.0 for even ones. Both sums are exact
            // in a double, so the comparison below needs no tolerance.
            x.setFloating(Vortan::DOUBLE, t % 2 ? 2.0 : 1.0);
            instance->setAttribute(instance->getClass()->getAttributeIndex("x"), x);
            VortanValue args[2], result;
            args[0].setObject(hold);
            args[1].setInteger(Vortan::INT, 10);
            for (int k = 0; k < 2000; ++k) {
                entry(reinterpret_cast<char*>(&result), session->getHeap(), reinterpret_cast<char*>(args), 2);
                if (result.getFloating() != (t % 2 ? 20.0 : 10.0)) ++wrong;
            }
        });
    }
    // Joining comes first because the threads use this test's locals by reference, and the count
    // is final only once they have ended.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(JitAttributeTest, AnInstanceReadFromADictionaryOutlivesItsEntry) {
    // `m` is also ctx.m: each function reads an instance out of m by the
    // loop's key, then changes m's entries some other way (an element write
    // through another local, an attribute-form write, a call), then reads the
    // instance it holds, which only that local may still keep alive.
    const std::vector<const char*> functions = {
        "def (m, ctx) { s = 0.0; for (k in m.keys()) { b = m[k]; s = s + b.x }; return [s, b.x] }",
        "def (m, ctx) { s = 0.0; for (k in m.keys()) { b = m[k]; e = ctx.m; e[k] = 0.5; s = s + b.x * 10 + e[k] }; return [s, b.x] }",
        "def (m, ctx) { s = 0.0; for (k in m.keys()) { b = m[k]; e = ctx.m; e.a = 0.5; s = s + b.x }; return [s, b.x] }",
        "def (m, ctx) { s = 0.0; for (k in m.keys()) { b = m[k]; if (k == \"b\") { clear!(ctx.m); s = s + b.x * 100; break }; "
        "s = s + b.x }; return [s, b.x, size(m)] }",
        "def (m, ctx) { s = 0.0; for (k in m.keys()) { b = m[k]; if (b.x > 1.5) clear!(ctx.m); s = s + b.x }; return s }",
    };
    // Builds a new dictionary and context on each call, since the functions overwrite or clear the
    // entries. The instances under a, b and c hold x = 1.0, 2.0 and 3.0, so the first function
    // sums to 6.0.
    auto fixture = [&] {
        ConstantSP m = textDictionary();
        for (int i = 0; i < 3; ++i) {
            auto* instance = new JITKalvInstance(cls);
            VortanValue x;
            x.setFloating(Vortan::DOUBLE, 1.0 + i);
            instance->setAttribute(cls->getAttributeIndex("x"), x);
            m->set(ConstantSP(new String(std::string(1, char('a' + i)))), ConstantSP(instance));
        }
        ConstantSP ctx(new JITKalvInstance(cls));
        VortanValue held;
        // Storing m itself makes ctx.m and the first argument one dictionary, so a change through
        // ctx reaches the entries being looped over.
        held.setObject(m);
        static_cast<JITKalvInstance*>(ctx.get())->setAttribute(cls->getAttributeIndex("m"), held);
        return std::vector<ConstantSP>{m, ctx};
    };
    for (const char* text : functions) {
        SCOPED_TRACE(text);
        FunctionDefSP f = define(text);
        // The result, or the error once the entries are gone.
        auto outcome = [&](auto call) {
            // Hides the loop's script text of the same name; this one receives the result.
            std::string text;
            std::string error = krvtest::errorOf([&] { text = call()->getString(); });
            return error == "<no error>" ? text : error;
        };
        // Each side calls fixture() for itself, so the first run's changes cannot affect the
        // second. Only agreement is checked, whether that is a value or an error.
        EXPECT_EQ(outcome([&] { return compiled(f, fixture()); }), outcome([&] { return interpreted(f, fixture()); }));
    }
}

TEST_F(JitAttributeTest, ErrorsAreTheSameInBothModes) {
    ConstantSP ctx(new JITKalvInstance(cls));
    // Columns count from 1 and point at the start of the attribute expression: in the first text,
    // "return" fills columns 11 to 16 and x stands at 18.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"def (x) { return x.missing }", "Class 'Probe' has no attribute 'missing' at line 1, column 18."},
        {"def (x) { x.missing = 1 }", "Class 'Probe' has no attribute 'missing' at line 1, column 11."},
        {"def (x) { x.i = `abc }",
         "JIT: Data type does not match when assign value to attribute 'i' in class 'Probe' at line 1, column 11."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Defined outside errorOf, so the definition has to succeed and the error has to come from
        // the call.
        FunctionDefSP f = define(c.first);
        EXPECT_EQ(krvtest::errorOf([&] { interpreted(f, {ctx}); }), c.second);
        EXPECT_EQ(krvtest::errorOf([&] { compiled(f, {ctx}); }), c.second);
    }
    EXPECT_EQ(krvtest::errorOf([&] { run("y = 1; y.a"); }),
              "Attribute 'a' is read from a value that is not a class instance at line 1, column 8.");
}

}  // namespace

TEST_F(JitAttributeTest, AnInstanceIsSharedByAssignmentReturnAndVectors) {
    // Another name, a returned value and a vector literal hold the instance
    // itself: a write through any of them reaches it, in both modes.
    FunctionDefSP alias = define("def (ctx) { c = ctx; c.i = 5; return ctx.i }");
    FunctionDefSP give = define("def (m) { return m[\"a\"] }");
    FunctionDefSP listed = define("def (ctx) { v = [ctx, 1]; w = v[0]; w.i = 7; return ctx.i }");
    for (bool compiledMode : {false, true}) {
        SCOPED_TRACE(compiledMode ? "compiled" : "interpreted");
        auto call = [&](const FunctionDefSP& f, const std::vector<ConstantSP>& args) {
            return compiledMode ? compiled(f, args) : interpreted(f, args);
        };
        // A new instance for each mode, so a value left by the interpreted round cannot satisfy
        // the compiled one.
        ConstantSP ctx(new JITKalvInstance(cls));
        EXPECT_EQ(call(alias, {ctx})->getInt(), 5);
        // Reads the attribute from C++, which shows that the write reached the object itself and
        // not just the script's view of it.
        EXPECT_EQ(static_cast<JITKalvInstance&>(*ctx).getAttributeValue(cls->getAttributeIndex("i"))->getInt(), 5);
        ConstantSP m = textDictionary();
        static_cast<Dictionary&>(*m).set(new String("a"), ctx);
        // Compares addresses, because an equal copy would have passed a comparison of texts.
        EXPECT_EQ(call(give, {m}).get(), ctx.get());
        // i still holds 5 from the first call, so 7 can come only from the write through the
        // vector's element.
        EXPECT_EQ(call(listed, {ctx})->getInt(), 7);
    }
}
