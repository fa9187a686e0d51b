// Elements of the dictionaries and vectors a class instance's attributes
// hold, read and written by compiled code (ctx.fast[k], ctx.fast[k] = v, a
// strategy's context state): the same values, conversions, refusals and
// errors as interpreted, numbers stored in place, and a container that
// another holder shares never written through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/kalvero_lib.h"
#include "krv/ownership.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "support/jit_values.h"
#include "support/test_helpers.h"

using namespace krv;
using Vortan::JITKalvInstance;
using Vortan::VortanValue;

namespace {

// The containers of a fresh context, by attribute.
const std::vector<std::pair<const char*, const char*>> CONTAINERS = {
    {"fast", "dict([\"a\", \"b\"], [1.0, 2.0])"},
    {"ints", "dict([\"a\", \"b\"], [1, 2])"},
    {"any", "d = dict(\"STRING\", \"ANY\"); d[\"a\"] = 1.5; d[\"b\"] = \"x\"; d"},
    {"v", "[1.0, 2.0, 3.0]"},
    {"iv", "[1, 2, 3]"},
    {"lv", "long([1, 2, 3])"},
};

class JitAttributeElementTest : public ::testing::Test {
protected:
    void SetUp() override {
        cls = new KalvClass("BacktestClass", "ElementProbe");
        for (const auto& [name, text] : CONTAINERS) cls->addAttributeWithType(name, 0, run(text));
        cls->addAttributeWithType("n", 0, Util::createNullConstant(DT_INT));
        cls->setClassId(++KalvClass::clsIdCnt_);
        cls->setReady(true);
    }
    ConstantSP run(const std::string& script) { return KalveroLib::execute(session, script); }
    FunctionDefSP define(const std::string& text) { return FunctionDefSP(dynamic_cast<FunctionDef*>(run(text).get())); }

    // A context holding containers of its own, made anew by each call.
    ConstantSP context() {
        auto* instance = new JITKalvInstance(cls);
        ConstantSP held(instance);
        for (const auto& [name, text] : CONTAINERS) setAttribute(held, name, run(text));
        return held;
    }
    void setAttribute(const ConstantSP& instance, const char* name, const ConstantSP& value) {
        VortanValue slot;
        slot.setObject(value);
        static_cast<JITKalvInstance&>(*instance).setAttribute(cls->getAttributeIndex(name), slot);
    }
    ConstantSP attribute(const ConstantSP& instance, const char* name) {
        return static_cast<JITKalvInstance&>(*instance).getAttributeValue(cls->getAttributeIndex(name));
    }
    // What the context's containers hold.
    std::string state(const ConstantSP& ctx) {
        std::string text;
        for (const auto& container : CONTAINERS) text += attribute(ctx, container.first)->getString() + "; ";
        return text;
    }
    ConstantSP call(bool compiled, const FunctionDefSP& f, const std::vector<ConstantSP>& args) {
        if (!compiled) {
            std::vector<ConstantSP> copy(args);
            return f->call(session->getHeap(), copy);
        }
        std::vector<VortanValue> values;
        for (const ConstantSP& a : args) values.push_back(jittest::jitValue(a));
        VortanValue result;
        f->getVortanJitFuncPtr()(reinterpret_cast<char*>(&result), session->getHeap(),
                                 reinterpret_cast<char*>(values.data()), static_cast<int>(values.size()));
        return result.toConstantSP(false);
    }
    // The result (its type and text) or the error, then the context's containers.
    std::string outcome(bool compiled, const FunctionDefSP& f) {
        ConstantSP ctx = context();
        ConstantSP msg = run("dict([\"a\", \"b\", \"c\"], [10.0, 20.0, 30.0])");
        std::string result;
        std::string error = krvtest::errorOf([&] {
            ConstantSP r = call(compiled, f, {ctx, msg});
            result = r->getString() + " (" + Util::getDataTypeString(r->getType()) + ")";
        });
        return (error == "<no error>" ? result : error) + " | " + state(ctx);
    }

    SmartPointer<Session> session = KalveroLib::createSession();
    KalvClassSP cls;
};

TEST_F(JitAttributeElementTest, ReadsAndWritesMeanWhatTheyMeanInterpreted) {
    const std::vector<const char*> bodies = {
        // By the loop's key over another dictionary: present keys, an absent
        // one (the null of the value type, VOID for ANY), a new key written.
        "s = 0.0; n = 0; for (k in msg.keys()) { f = ctx.fast[k]; if (isNull(f)) n = n + 1 else s = s + f }; "
        "return [s, n]",
        "for (k in msg.keys()) { i = ctx.ints[k]; y = ctx.any[k] }; return [typestr(i), isNull(i), typestr(y), isNull(y)]",
        "for (k in msg.keys()) { ctx.fast[k] = msg[k] * 2; ctx.ints[k] = 7; ctx.any[k] = 0.5 }; return size(ctx.fast)",
        "for (k in msg.keys()) { x = msg[k]; ctx.fast[k] = x; ctx.fast[k] = ctx.fast[k] + 1 }; return ctx.fast[\"c\"]",
        // By a local or a literal key.
        "m = dict([\"c\", \"b\", \"a\"], [1.0, 2.0, 3.0]); for (k in m.keys()) { ctx.fast[k] = ctx.fast[k] + m[k]; "
        "ctx.any[k] = m[k] }; return ctx.fast[\"a\"]",
        "k = \"b\"; ctx.fast[k] = 8.5; ctx.any[k] = 2; return [ctx.fast[k], ctx.any[\"b\"], ctx.ints[\"zz\"]]",
        // Numbers of another type, nulls and values of another kind.
        "ctx.fast[\"a\"] = 3; ctx.fast[\"b\"] = long(4); return ctx.fast[\"a\"] + ctx.fast[\"b\"]",
        "ctx.ints[\"a\"] = 2.6; return ctx.ints[\"a\"]",
        "ctx.ints[\"a\"] = 5000000000; return ctx.ints[\"a\"]",
        "ctx.ints[\"a\"] = long(3); return ctx.ints[\"a\"]",
        "ctx.fast[\"a\"] = NULL; ctx.fast[\"b\"] = double(NULL); return [isNull(ctx.fast[\"a\"]), isNull(ctx.fast[\"b\"])]",
        "ctx.fast[\"a\"] = \"x\"; return 0",
        "ctx.fast[\"a\"] = true; return ctx.fast[\"a\"]",
        "ctx.fast[1] = 1.0; return 0",
        // Vectors by a position: in place, converted, from the end, outside.
        "for (i in 0:3) ctx.v[i] = ctx.v[i] * 10 + i; ctx.iv[1] = 5; ctx.lv[2] = 9; return [ctx.v[2], ctx.iv[1], ctx.lv[2]]",
        "ctx.v[0] = 4; ctx.v[1] = long(5); ctx.lv[0] = 6; return ctx.v[0] + ctx.v[1] + ctx.lv[0]",
        "ctx.iv[0] = 2.6; return ctx.iv[0]",
        "ctx.iv[0] = 5000000000; return ctx.iv[0]",
        "ctx.iv[0] = long(3); ctx.lv[1] = 2.5; return [ctx.iv[0], ctx.lv[1]]",
        "ctx.v[0] = NULL; ctx.iv[0] = int(NULL); return [isNull(ctx.v[0]), isNull(ctx.iv[0]), ctx.v[1]]",
        "ctx.v[0] = \"x\"; return 0",
        "ctx.v[-1] = 7.0; return [ctx.v[-1], ctx.v[2]]",
        "ctx.v[3] = 1.0; return 0",
        "return ctx.v[3]",
        "i = 1; j = long(2); return [ctx.v[i], ctx.iv[j], ctx.lv[0]]",
        "ctx.v[\"a\"] = 1.0; return 0",
        // What is not a dictionary or a vector, or no attribute at all.
        "ctx.n[0] = 1; return 0",
        "return ctx.n[0]",
        "ctx.missing[\"a\"] = 1.0; return 0",
        "return ctx.missing[\"a\"]",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        FunctionDefSP f = define(std::string("def (ctx, msg) { ") + body + " }");
        EXPECT_EQ(outcome(true, f), outcome(false, f));
    }
}

TEST_F(JitAttributeElementTest, ANumberWrittenIntoAContextDictionaryIsStoredAsANumber) {
    // Each write of the loop's number into the context's own dictionary goes
    // into the entry in place, with no scalar object made for it.
    FunctionDefSP f = define("def (ctx, msg) { for (k in msg.keys()) { ctx.fast[k] = msg[k]; ctx.ints[k] = 7 } }");
    ConstantSP ctx = context();
    call(true, f, {ctx, run("dict([\"a\", \"b\"], [10.5, 20.5])")});
    const auto& fast = static_cast<const Dictionary&>(*attribute(ctx, "fast"));
    const auto& ints = static_cast<const Dictionary&>(*attribute(ctx, "ints"));
    for (INDEX slot = 0; slot < 2; ++slot) {
        double x = 0;
        long long i = 0;
        EXPECT_TRUE(fast.entryDouble(slot, x));
        EXPECT_EQ(x, 10.5 + 10 * slot);
        EXPECT_TRUE(ints.entryInteger(slot, i));
        EXPECT_EQ(i, 7);
    }
}

TEST_F(JitAttributeElementTest, AContainerAnotherHolderSharesIsNotWrittenThrough) {
    // The context's container is also an argument of the running call, or an
    // element of another container's copy (marked shared): the write
    // replaces it by a changed copy of the context's own. A read-only one is
    // never written either (refused, or replaced, as interpreted).
    struct Case {
        const char* name;
        const char* attribute;
        const char* write;  // then d, the argument, read back
        const char* read;
    };
    const std::vector<Case> cases = {
        {"fast", "fast", "ctx.fast[\"a\"] = 5.0", "d[\"a\"]"},
        {"v", "v", "ctx.v[0] = 5.0", "d[0]"},
        {"ints by a loop key", "ints", "for (k in d.keys()) ctx.ints[k] = 5", "d[\"a\"]"},
    };
    enum Holder { LENT, SHARED, READ_ONLY };
    const char* holderNames[] = {"lent", "shared", "read-only"};
    for (const Case& c : cases) {
        FunctionDefSP f = define(std::string("def (ctx, d) { ") + c.write + "; return " + c.read + " }");
        for (Holder holder : {LENT, SHARED, READ_ONLY}) {
            std::string outcomes[2];
            for (bool compiled : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + holderNames[holder] + (compiled ? ", compiled" : ", interpreted"));
                ConstantSP ctx = context();
                ConstantSP held = attribute(ctx, c.attribute);
                ConstantSP other;  // the other holder
                if (holder == SHARED) {
                    VectorSP tuple = Util::createVector(DT_ANY, 2);
                    tuple->set(0, held);
                    tuple->set(1, ConstantSP(new Int(0)));
                    other = ownedCopy(tuple);
                    ASSERT_TRUE(held->hasFlag(Constant::FLAG_SHARED));
                } else if (holder == READ_ONLY) {
                    held->setReadOnly(true);
                }
                const std::string before = held->getString();
                ConstantSP seen;
                const std::string error = krvtest::errorOf(
                    [&] { seen = call(compiled, f, {ctx, holder == LENT ? held : held->getValue()}); });
                EXPECT_EQ(held->getString(), before);
                ConstantSP now = attribute(ctx, c.attribute);
                outcomes[compiled] = error + " | " + now->getString() + (now.get() == held.get() ? " (kept)" : " (replaced)");
                if (holder == READ_ONLY) continue;
                ASSERT_EQ(error, "<no error>");
                if (holder == LENT) {
                    EXPECT_EQ(seen->getString(), "1");
                }
                EXPECT_NE(now.get(), held.get());
                EXPECT_NE(now->getString().find('5'), std::string::npos) << now->getString();
            }
            EXPECT_EQ(outcomes[1], outcomes[0]);
        }
    }
}

}  // namespace
