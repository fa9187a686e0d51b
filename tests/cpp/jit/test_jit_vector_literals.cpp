// Vector literals of compiled code give the interpreter's vector: the same
// type (one type, the widest number, or a tuple), the same nulls and, in a
// tuple, the same element types, for short and long literals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/jit_values.h"

using namespace krv;
using Vortan::VortanValue;

namespace {

struct LiteralCase {
    std::string function;
    std::vector<const char*> args;  // script expressions
};

TEST(JitVectorLiterals, CompiledLiteralsGiveTheInterpretersVectors) {
    SmartPointer<Session> session = KalveroLib::createSession();
    auto run = [&](const std::string& script) { return KalveroLib::execute(session, script); };
    const std::string many = "[s, a, 1, b, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, t]";
    const std::vector<LiteralCase> cases = {
        {"def (a, b) { return [a, b, 3] }", {"1", "2"}},                      // all INT
        {"def (a, b) { return [a, 2.5, b] }", {"1", "2"}},                    // INT and DOUBLE: DOUBLE
        {"def (a, b) { return [a, b] }", {"1", "long(2)"}},                   // INT and LONG: LONG
        {"def (a, b) { return [a, b, 1] }", {"float(1.5)", "short(2)"}},      // FLOAT and INT: DOUBLE
        {"def (s, t, p) { return [s, t, 5, p, 1000, 1] }", {"\"600000.XSHG\"", "2024.01.02T15:00:00.000", "10.5"}},
        {"def (s, t) { return [s, t] }", {"`sym", "\"str\""}},                // SYMBOL and STRING: a tuple
        {"def (a, b) { return [a, NULL, b] }", {"int()", "7"}},               // nulls in a typed vector
        {"def (a, b) { return [a, b] }", {"NULL", "NULL"}},                   // nothing but nulls: a tuple
        {"def (s, a) { return [s, NULL, a] }", {"\"x\"", "double()"}},        // null elements of a tuple
        {"def (v, a) { return [v, a, \"lbl\"] }", {"[1, 2]", "3"}},           // a vector inside a tuple
        {"def (d, t) { return [d, t] }", {"2024.01.02", "2024.01.02T15:00:00.000"}},  // two temporal types
        {"def (s, a, b, t) { return " + many + " }", {"\"s\"", "1", "2.5", "09:30:00"}},
        {"def (s, a, b, t) { return " + many + " }", {"1", "2", "3", "long(4)"}},
    };
    for (const LiteralCase& c : cases) {
        SCOPED_TRACE(c.function);
        ConstantSP defined = run(c.function);
        FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
        ASSERT_TRUE(f);
        std::vector<ConstantSP> args;
        std::vector<VortanValue> values;
        for (const char* a : c.args) {
            args.push_back(run(a));
            values.push_back(jittest::jitValue(args.back()));
        }
        ConstantSP expected = f->call(session->getHeap(), args);
        VortanJitEntry entry = f->getVortanJitFuncPtr();
        ASSERT_NE(entry, nullptr);
        // Twice: a second run of the same literal builds a vector of its own.
        for (int round = 0; round < 2; ++round) {
            VortanValue result;
            entry(reinterpret_cast<char*>(&result), session->getHeap(), reinterpret_cast<char*>(values.data()),
                  static_cast<int>(values.size()));
            ConstantSP actual = result.toConstantSP(false);
            ASSERT_EQ(actual->getForm(), DF_VECTOR);
            EXPECT_EQ(actual->getType(), expected->getType());
            ASSERT_EQ(actual->size(), expected->size());
            EXPECT_EQ(actual->getString(), expected->getString());
            for (INDEX i = 0; i < expected->size(); ++i) {
                EXPECT_EQ(actual->isNull(i), expected->isNull(i)) << i;
                EXPECT_EQ(actual->get(i)->getType(), expected->get(i)->getType()) << i;
                EXPECT_EQ(actual->get(i)->getForm(), expected->get(i)->getForm()) << i;
            }
            EXPECT_EQ(static_cast<Vector&>(*actual).hasNull(), static_cast<Vector&>(*expected).hasNull());
            // The vector is the caller's: changing it leaves the next run's literal alone.
            actual->set(0, expected->get(expected->size() - 1));
        }
    }
}


// A function with a native entry that takes its second argument, written as
// a vector literal, as the literal's elements: what each entry saw.
struct ElementsProbe {
    static inline std::vector<std::string> seen;
    static inline bool take = true;

    // Interpreted, and the general native entry: the message as it came.
    static ConstantSP body(Heap*, std::vector<ConstantSP>& args) { return args[1]; }
    static void native(char* result, Heap*, char* args, int count) {
        auto* values = reinterpret_cast<VortanValue*>(args);
        seen.push_back("native " + std::to_string(count));
        *reinterpret_cast<VortanValue*>(result) = values[1];
    }
    static bool elements(char* result, Heap*, char* args, int count, char* elements, int elementCount) {
        auto* values = reinterpret_cast<VortanValue*>(args);
        auto* items = reinterpret_cast<VortanValue*>(elements);
        std::string line = "elements " + std::to_string(count) + " " + std::to_string(elementCount);
        line += values[1].getKind() == Vortan::COUNTER && !values[1].getObjectPointer() ? " empty" : " held";
        for (int i = 0; i < elementCount; ++i) line += " " + items[i].toConstantSP(false)->getString();
        if (result == nullptr) line += " dropped";
        seen.push_back(line);
        if (!take) return false;
        if (result != nullptr)
            reinterpret_cast<VortanValue*>(result)->setInteger(Vortan::LONG, values[0].getInteger() + elementCount);
        return true;
    }
};

TEST(JitVectorLiterals, AnEntryForTheElementsTakesALiteralAfterWhichOnlyLocalsAndConstantsCome) {
    SmartPointer<Session> session = KalveroLib::createSession();
    auto run = [&](const std::string& script) { return KalveroLib::execute(session, script); };
    FunctionDefSP probe = Util::createSystemFunction("probe", &ElementsProbe::body, 2, 3, true);
    probe->registerVortanImplementation(&ElementsProbe::native);
    probe->registerVortanElementsImplementation(1, &ElementsProbe::elements);
    struct Case {
        const char* body;
        bool take;
        std::vector<std::string> seen;
        long long result;  // the elements entry's, or -1: the message
    };
    const std::vector<Case> cases = {
        // Taken: the elements as they are, the message's slot empty, the entry's result.
        {"f(a, [a, x, s, 7], \"lbl\")", true, {"elements 3 4 empty 40 2.5 txt 7"}, 44},
        {"f(a, [s, x])", true, {"elements 2 2 empty txt 2.5"}, 42},
        {"alone f(a, [s, x])", true, {"elements 2 2 empty txt 2.5 dropped"}, 1},
        {"alone f(a, [s, x])", false, {"elements 2 2 empty txt 2.5 dropped", "native 2"}, 1},
        // Declined: then the vector the interpreter makes, through the general entry.
        {"f(a, [a, x, s, 7], \"lbl\")", false, {"elements 3 4 empty 40 2.5 txt 7", "native 3"}, -1},
        // A call after the literal could see the elements before the vector is made.
        {"f(a, [a, x], string(x))", true, {"native 3"}, -1},
        {"f(a, [a, x], x + 1)", true, {"native 3"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A call of its own, as a statement: its value is not read, which the entry is told.
        const bool alone = std::string(c.body).rfind("alone ", 0) == 0;
        const std::string call = alone ? std::string(c.body).substr(6) : c.body;
        const std::string text = alone ? "def (f, a, x, s) { " + call + "\n return 1 }"
                                       : "def (f, a, x, s) { return " + call + " }";
        FunctionDefSP f(dynamic_cast<FunctionDef*>(run(text).get()));
        ASSERT_TRUE(f);
        std::vector<ConstantSP> args = {probe, run("40"), run("2.5"), run("\"txt\"")};
        std::vector<VortanValue> values;
        for (const ConstantSP& a : args) values.push_back(jittest::jitValue(a));
        ConstantSP interpreted = f->call(session->getHeap(), args);
        ElementsProbe::seen.clear();
        ElementsProbe::take = c.take;
        VortanValue result;
        f->getVortanJitFuncPtr()(reinterpret_cast<char*>(&result), session->getHeap(),
                                 reinterpret_cast<char*>(values.data()), static_cast<int>(values.size()));
        EXPECT_EQ(ElementsProbe::seen, c.seen);
        ConstantSP compiled = result.toConstantSP(false);
        if (c.result >= 0) {
            EXPECT_EQ(compiled->getLong(), c.result);
            EXPECT_EQ(compiled->getType(), alone ? DT_INT : DT_LONG);
        } else {
            // The general entry got the interpreter's message.
            ASSERT_EQ(compiled->getForm(), DF_VECTOR);
            EXPECT_EQ(compiled->getType(), interpreted->getType());
            EXPECT_EQ(compiled->getString(), interpreted->getString());
            for (INDEX i = 0; i < interpreted->size(); ++i)
                EXPECT_EQ(compiled->get(i)->getType(), interpreted->get(i)->getType()) << i;
        }
    }
}

}  // namespace
