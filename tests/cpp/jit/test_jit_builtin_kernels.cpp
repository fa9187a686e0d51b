// Built-ins that compiled code runs through their kernels (aggregates of
// DOUBLE, LONG and INT vectors, elementary functions of numbers): the same
// results and error texts as the interpreter over the edge cases of each
// type, read from a local and from an attribute.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "jit/jit_function_test.h"
#include "support/test_helpers.h"

using namespace krv;
using Vortan::VortanValue;

namespace {

// Checks compiled code against the interpreter by running one script function both ways and
// comparing the outcomes as strings. Helper functions turn C++ lists into typed vectors, and
// outcome() reduces a call to the type, form and text of its result or to its error message. The
// first test crosses a table of calls with a table of arguments, the second pins one overflow
// message, and the third grows a vector inside a loop. Functions are defined in the fixture's
// session, and both kinds of call use that session's heap.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// The vector starts at length 0 and grows by append, so an empty list gives an empty vector that
// still has its type. NULL_DOUBLE entries mark nulls and are separate cases from NaN.
ConstantSP doubles(const std::vector<double>& xs) {
    VectorSP v = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(xs.size()));
    for (double x : xs) v->append(ConstantSP(new Double(x)));
    return v;
}
ConstantSP longs(const std::vector<long long>& xs) {
    VectorSP v = Util::createVector(DT_LONG, 0, static_cast<INDEX>(xs.size()));
    for (long long x : xs) v->append(ConstantSP(new Long(x)));
    return v;
}
ConstantSP ints(const std::vector<int>& xs) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(xs.size()));
    for (int x : xs) v->append(ConstantSP(new Int(x)));
    return v;
}

using jittest::jitValue;

class JitBuiltinKernelTest : public jittest::JitFunctionTest {
protected:
    // The result (type, form and text) or the error text of one call.
    std::string outcome(const FunctionDefSP& f, const ConstantSP& arg, bool compiled) {
        // Stays empty if the ASSERT below fails, since that only leaves the lambda and not
        // outcome().
        std::string text;
        std::string error = krvtest::errorOf([&] {
            ConstantSP result;
            if (compiled) {
                VortanValue value = jitValue(arg), out;
                VortanJitEntry entry = f->getVortanJitFuncPtr();
                ASSERT_NE(entry, nullptr);
                // The compiled entry takes untyped pointers: where to write the result, the heap,
                // the first argument and the argument count. Both values must outlive the call, so
                // they are locals here.
                entry(reinterpret_cast<char*>(&out), session->getHeap(), reinterpret_cast<char*>(&value), 1);
                result = out.toConstantSP(false);
            } else {
                std::vector<ConstantSP> args{arg->getValue()};
                result = f->call(session->getHeap(), args);
            }
            // Type and form are part of the text so that an INT 3 and a LONG 3 do not compare
            // equal. The null mark separates a null scalar from a value that prints the same.
            text = std::to_string(result->getType()) + "/" + std::to_string(result->getForm()) + "/" +
                   result->getString() + (result->isScalar() && result->isNull() ? "/null" : "");
        });
        // errorOf() gives "<no error>" when nothing was thrown. The prefix keeps an error message
        // from matching a result's text.
        return error == "<no error>" ? text : "error: " + error;
    }
};

TEST_F(JitBuiltinKernelTest, CompiledBuiltinsGiveTheInterpretersResults) {
    // The limits are chosen around overflow: LLONG_MAX - 1 plus 1 just fits a LONG, while
    // LLONG_MAX plus 2 does not. INT_MAX twice minus 7 is 4294967287, beyond INT.
    const std::vector<std::pair<const char*, ConstantSP>> args = {
        {"empty DOUBLE", doubles({})},
        {"all-null DOUBLE", doubles({NULL_DOUBLE, NULL_DOUBLE})},
        {"DOUBLE with nulls", doubles({1.5, NULL_DOUBLE, -2.5, 4.0})},
        {"DOUBLE with NaN", doubles({1.0, NaN, NULL_DOUBLE})},
        {"DOUBLE with infinities", doubles({-Inf, 2.0, Inf})},
        {"DOUBLE with +inf", doubles({Inf, 2.0})},
        {"empty LONG", longs({})},
        {"all-null LONG", longs({NULL_LONG, NULL_LONG})},
        {"LONG near its limits", longs({LLONG_MAX - 1, NULL_LONG, 1})},
        {"LONG extremes", longs({LLONG_MAX, -LLONG_MAX, NULL_LONG})},
        {"LONG sum past the range", longs({LLONG_MAX, 2})},
        {"empty INT", ints({})},
        {"all-null INT", ints({NULL_INT})},
        {"INT with nulls", ints({INT_MAX, NULL_INT, INT_MAX, -7})},
        {"INT", ints({3, -1, 4})},
        {"long DOUBLE", run("v = (til(1500) + 1) * 0.1; v[7] = NULL; v[1400] = NULL; v")},
        {"long LONG", run("v = long(til(1500) + 1) * 3000000000000000; v[1499] = NULL; v")},
        {"long INT", run("v = til(1500) + 1; v[0] = NULL; v")},
        {"STRING vector", run("[\"a\", \"b\"]")},
        {"FLOAT vector", run("float([1.5, 2.5])")},
        {"DOUBLE", new Double(2.25)},
        {"negative DOUBLE", new Double(-4.0)},
        {"zero", new Double(0.0)},
        {"NaN", new Double(NaN)},
        {"null DOUBLE", new Double(NULL_DOUBLE)},
        {"INT scalar", new Int(-5)},
        {"null INT", new Int(NULL_INT)},
        {"LONG scalar", new Long(-LLONG_MAX)},
        {"large DOUBLE", new Double(1000.0)},
        {"STRING", new String("x")},
    };
    // X stands for the argument. Tail lengths of 1200 and 1030 cut into the 1500-element vectors
    // and exceed the short ones; for the long DOUBLE vector they leave out the null at index 7 but
    // keep the one at 1400.
    const char* calls[] = {"size(X)", "count(X)", "sum(X)",  "avg(X)",     "min(X)",      "max(X)",
                           "first(X)", "last(X)", "tail(X)", "tail(X, 2)", "X.tail(0)",   "tail(X, 10)",
                           "tail(X, -1)", "tail(X, 1.5)", "abs(X)", "sqrt(X)", "log(X)", "exp(X)",
                           "sum(X) + 1", "avg(X.tail(2)) * 2", "sum(X.tail(3))", "count(tail(X, 3))",
                           "min(tail(X, 2))", "max(tail(X))", "first(tail(X, 2))", "last(tail(X, 0))",
                           "size(tail(X, 10))", "sum(tail(X, 1200))", "max(tail(X, 1030))", "avg(tail(X, 1.5))"};
    for (const char* call : calls) {
        std::string body = call;
        std::string local = body, member = body;
        // Each pass replaces one X until find() reports none, so the replacement must not contain
        // an X itself or the loop would not end. For the attribute form, "avg(X.tail(2)) * 2"
        // becomes "avg(d.v.tail(2)) * 2".
        for (size_t at; (at = local.find('X')) != std::string::npos;) local.replace(at, 1, "v");
        for (size_t at; (at = member.find('X')) != std::string::npos;) member.replace(at, 1, "d.v");
        // From a local, and from an attribute of a dictionary holding the value.
        FunctionDefSP fromLocal = define("def (x) { v = x; return " + local + " }");
        FunctionDefSP fromMember = define("def (x) { d = dict([\"v\"], [x]); return " + member + " }");
        for (const auto& [name, arg] : args) {
            SCOPED_TRACE(std::string(call) + " of " + name);
            const std::string expected = outcome(fromLocal, arg, false);
            EXPECT_EQ(outcome(fromLocal, arg, true), expected);
            // Compared with its own interpreted run and not with the local's, because error texts
            // carry a column and the two function bodies differ in length.
            EXPECT_EQ(outcome(fromMember, arg, true), outcome(fromMember, arg, false));
        }
    }
}

// A LONG sum past LONG's range: compiled code refuses it with the
// interpreter's error, as a whole vector and as a tail.
TEST_F(JitBuiltinKernelTest, CompiledIntegerSumsOverflowAsTheInterpreter) {
    // Column 25 is where the call starts after "def (x) { v = x; return ", so each call below must
    // begin with sum for the text to match.
    const std::string expected =
        "error: Integer overflow in sum of LONG values: the exact result does not fit the type; cast to DOUBLE (or "
        "DECIMAL128) first at line 1, column 25.";
    for (const char* call : {"sum(v)", "sum(v.tail(2))", "sum(v) + 1"}) {
        FunctionDefSP f = define(std::string("def (x) { v = x; return ") + call + " }");
        // The second sum is exactly LLONG_MIN, which 64 bits can hold, yet it must be refused too.
        // Both vectors have two elements, so tail(2) covers the whole vector.
        for (const ConstantSP& arg : {longs({LLONG_MAX, 2}), longs({-LLONG_MAX, -1})}) {
            SCOPED_TRACE(call);
            EXPECT_EQ(outcome(f, arg, true), expected);
            EXPECT_EQ(outcome(f, arg, false), expected);
        }
    }
}

// A vector the compiled code changes between calls: the kernels read it as it is now.
TEST_F(JitBuiltinKernelTest, KernelsReadAVectorChangedInPlace) {
    // At i = 3, h is [0, 1.5, 3, 4.5]: the average of the last three is 3, the sum 9, the maximum
    // 4.5 and the size 4, giving 20.5. A length or data pointer kept from an earlier pass would
    // change these numbers.
    FunctionDefSP f = define(
        "def (n) { h = take(0.0, 0); out = take(0.0, 0); for (i in 0:n) { h.append!(i * 1.5); "
        "out.append!(avg(h.tail(3)) + sum(h) + max(h) + size(h)) }; return out }");
    std::vector<ConstantSP> args{new Int(6)};
    ConstantSP expected = f->call(session->getHeap(), args);
    VortanValue value, out;
    value.setInteger(Vortan::INT, 6);
    f->getVortanJitFuncPtr()(reinterpret_cast<char*>(&out), session->getHeap(), reinterpret_cast<char*>(&value), 1);
    EXPECT_EQ(out.toConstantSP(false)->getString(), expected->getString());
    // The literal values catch the case where both ways agree on a wrong result.
    EXPECT_EQ(expected->getString(), "[1,5.75,12,20.5,30.5,42]");
}

}  // namespace
