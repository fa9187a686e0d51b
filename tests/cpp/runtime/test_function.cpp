// Function definitions: bounds, defaults, argument-count errors, native
// entries, partial application, procedures, resources and JIT hooks.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_helpers.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/scalar.h"
#include "krv/util.h"

using namespace krv;

namespace {

// Arguments of the last call of `record`.
std::vector<ConstantSP> recorded;

// Copies the argument list as it stands when the native body runs, after defaults and bound values
// have been put in, so a test can compare what was passed with what arrived. The result is the
// number of arguments, which lets tests confirm the body ran without reading `recorded`.
ConstantSP record(Heap*, std::vector<ConstantSP>& args) {
    recorded = args;
    return new Int(static_cast<int>(args.size()));
}

// "1,2,N" for recorded INT values and nothing values; "?" for anything else.
std::string describe(const std::vector<ConstantSP>& args) {
    std::string text;
    for (const ConstantSP& arg : args) {
        // Testing the text instead of an index works because every argument adds at least one
        // character.
        if (!text.empty()) text += ",";
        // The shared void_ object is matched by identity and a separately made nothing value by
        // isNothing(), so both read as N.
        if (arg.get() == Expression::void_.get() || arg->isNothing()) {
            text += "N";
        } else if (arg->getType() == DT_INT) {
            text += std::to_string(arg->getInt());
        } else {
            text += "?";
        }
    }
    return text;
}

ConstantSP I(int v) { return new Int(v); }

// Takes the list by value because call() wants a modifiable vector, while the tests pass temporary
// lists. The heap is null, so only bodies that leave it alone can be run this way.
std::string errorOf(FunctionDef& function, std::vector<ConstantSP> args) {
    return krvtest::errorOf([&] { function.call(nullptr, args); });
}

// Made while the test program is statically initialised, as plugins do.
FunctionDefSP staticFunction = Util::createSystemFunction("staticInitFunction", &record, 0, 128, false);

}  // namespace

TEST(FunctionDef, IsAFunctionScalarWithNameModuleAndBoundsFromParams) {
    // One parameter of each kind: no default, a real default of 1, and a default that is the
    // nothing value.
    std::vector<ParamSP> params{ParamSP(new Param("a", false)), ParamSP(new Param("b", false, I(1))),
                                ParamSP(new Param("c", false, Expression::void_))};
    FunctionDef def(USER_DEFINED_FUNC, "f", params, true, true, false, false);
    EXPECT_EQ(def.getType(), DT_FUNCTIONDEF);
    EXPECT_EQ(def.getForm(), DF_SCALAR);
    EXPECT_EQ(def.getObjectType(), Constant::DEF);
    EXPECT_EQ(def.getString(), "f");
    EXPECT_EQ(def.getScript(), "f");
    // Only getScript() carries the module; getString() stays the bare name before and after this
    // call.
    def.setModule("m");
    EXPECT_EQ(def.getScript(), "m::f");
    EXPECT_EQ(def.getString(), "f");
    // A nothing default counts as no default: a and c are required.
    EXPECT_EQ(def.getMinParamCount(), 2);
    EXPECT_EQ(def.getMaxParamCount(), 3);
    EXPECT_TRUE(def.isAggregation());
    EXPECT_FALSE(def.getParam(2)->hasDefault());
    EXPECT_TRUE(def.getParam(1)->hasDefault());
    // With three parameters the valid positions are 0 to 2; a position past either end gives an
    // empty pointer instead of throwing, so callers must test the result before using it.
    EXPECT_TRUE(def.getParam(3).isNull());
    EXPECT_TRUE(def.getParam(-1).isNull());

    // Bad bounds are refused when the definition is made, not at the first call: here a minimum of
    // 2 above a maximum of 1, then a negative minimum.
    EXPECT_THROW(FunctionDef(0, "bad", 2, 1, true, false, false, false), RuntimeException);
    EXPECT_THROW(FunctionDef(0, "bad", -1, 1, true, false, false, false), RuntimeException);
}

TEST(FunctionDef, BaseDefinitionWithoutBodyRefusesCallsAndSerialisation) {
    FunctionDef def(0, "emptyJIT", 0, 0, false, false, false, false);
    // With bounds of 0 to 0 an empty list has the right count, so the exception below comes from
    // the absent body and not from the argument check.
    std::vector<ConstantSP> none;
    EXPECT_THROW(def.call(nullptr, none), RuntimeException);
    EXPECT_THROW(def.serialize(nullptr, SmartPointer<ByteArrayCodeBuffer>()), RuntimeException);
    EXPECT_EQ(def.getVortanJitFuncPtr(), nullptr);
    // Nothing is read back: the step holds as long as an empty class pointer is accepted without
    // an exception.
    def.setJitResultClass(ObjectPtr<KalvClass>());
}

TEST(FunctionDef, DefaultMarksAndMissingTrailingArgumentsTakeParameterDefaults) {
    // x, y = 10, z (no default).
    FunctionDefSP withParams(new SystemFunction(
        SYSTEM_FUNC, "p", &record,
        std::vector<ParamSP>{ParamSP(new Param("x", false)), ParamSP(new Param("y", false, I(10))),
                             ParamSP(new Param("z", false))}));
    // Built from bounds alone, so it has no Param objects to take defaults from: a mark becomes
    // nothing and absent trailing arguments are not padded.
    FunctionDefSP boundsOnly(new SystemFunction(SYSTEM_FUNC, "b", &record, 1, 3));
    struct Case {
        const char* name;
        FunctionDefSP function;
        std::vector<ConstantSP> args;
        std::string passed;
    };
    // In "mark then missing", x is 1, the mark for y becomes its default 10, and the absent z,
    // which has no default, is padded with nothing: "1,10,N". The bounds-only function given just
    // 1 receives just 1.
    const Case cases[] = {
        {"all given", withParams, {I(1), I(2), I(3)}, "1,2,3"},
        {"default mark", withParams, {I(1), Expression::default_, I(3)}, "1,10,3"},
        {"new default mark object", withParams, {I(1), new Void(false, true), I(3)}, "1,10,3"},
        {"mark without default", withParams, {I(1), I(2), Expression::default_}, "1,2,N"},
        {"missing trailing", withParams, {I(1), I(2)}, "1,2,N"},
        {"mark then missing", withParams, {I(1), Expression::default_}, "1,10,N"},
        {"bounds only: mark", boundsOnly, {I(1), Expression::default_}, "1,N"},
        {"bounds only: no padding", boundsOnly, {I(1)}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // call() may fill in the list it is given, and the case is const, so each run works on its
        // own copy.
        std::vector<ConstantSP> args = c.args;
        // Without this, a call that never reached the body could pass on the arguments left by the
        // case before.
        recorded.clear();
        c.function->call(nullptr, args);
        EXPECT_EQ(describe(recorded), c.passed);
    }
}

TEST(FunctionDef, ArgumentCountOutsideTheBoundsNamesTheFunction) {
    SystemFunction exact(SYSTEM_FUNC, "f", &record, 2, 2);
    SystemFunction range(SYSTEM_FUNC, "g", &record, 1, 3);
    range.setModule("m");
    SystemFunction one(SYSTEM_FUNC, "h", &record, 1, 1);
    // The wording follows the numbers: equal bounds give one figure, different bounds give "1 to
    // 3", "argument" is singular for a bound of 1, and "was" is used only when exactly one was
    // given.
    EXPECT_EQ(errorOf(exact, {I(1), I(2), I(3)}), "Function f takes 2 arguments but 3 were given.");
    EXPECT_EQ(errorOf(exact, {I(1)}), "Function f takes 2 arguments but 1 was given.");
    EXPECT_EQ(errorOf(range, {}), "Function m::g takes 1 to 3 arguments but 0 were given.");
    EXPECT_EQ(errorOf(one, {I(1), I(2)}), "Function h takes 1 argument but 2 were given.");
    // Emptied first so that the check after the refused call can show that the body was not
    // entered.
    recorded.clear();
    EXPECT_EQ(errorOf(range, {I(1), I(2), I(3), I(4)}), "Function m::g takes 1 to 3 arguments but 4 were given.");
    EXPECT_TRUE(recorded.empty()) << "the entry must not run";
}

namespace {

// A standard library exception, standing for errors that native code raises without knowing the
// engine's own types.
ConstantSP throwsOutOfRange(Heap*, std::vector<ConstantSP>&) { throw std::out_of_range("map::at"); }
ConstantSP throwsIllegalArgument(Heap*, std::vector<ConstantSP>&) {
    throw IllegalArgumentException("createTable", "should be DOUBLE type.");
}
// An empty pointer, which is different from a pointer to the nothing value; the caller has to be
// given the latter.
ConstantSP returnsEmpty(Heap*, std::vector<ConstantSP>&) { return ConstantSP(); }

}  // namespace

TEST(SystemFunction, NativeErrorsBecomeEngineExceptionsAndEmptyResultsNothing) {
    SystemFunction nonEngine(SYSTEM_FUNC, "lookup", &throwsOutOfRange, 0, 0);
    std::vector<ConstantSP> none;
    try {
        nonEngine.call(nullptr, none);
        FAIL() << "nothing thrown";
    } catch (const RuntimeException& e) {
        // The foreign exception is rethrown as a RuntimeException with the called function's name
        // put before its text.
        EXPECT_STREQ(e.what(), "lookup: map::at");
    }
    SystemFunction engine(SYSTEM_FUNC, "t", &throwsIllegalArgument, 0, 0);
    try {
        engine.call(nullptr, none);
        FAIL() << "nothing thrown";
    } catch (const IllegalArgumentException& e) {  // passes unchanged
        EXPECT_STREQ(e.what(), "should be DOUBLE type.");
        // The function called is "t", yet the name stays "createTable": an engine exception keeps
        // its type, its text and the function it already names.
        EXPECT_EQ(e.getFunctionName(), "createTable");
    }
    SystemFunction empty(SYSTEM_FUNC, "e", &returnsEmpty, 0, 0);
    ConstantSP result = empty.call(nullptr, none);
    // Has to stop the test on failure, since the next line reads through the pointer.
    ASSERT_FALSE(result.isNull());
    EXPECT_TRUE(result->isNothing());
}

// Allocation failures of a native body: one that does not say where gets the
// function's name (std::bad_alloc included); one that names its function passes.
TEST(SystemFunction, AllocationFailuresNameTheFunction) {
    struct Case {
        SystemFunctionEntry body;
        const char* expected;
    };
    // The third case shows that detail survives: the name is put in front and the capital of "Out"
    // is lowered, giving "grow: out of memory: failed to allocate 8 bytes." The fourth already
    // begins with a function's name, so "grow" is not added.
    const Case cases[] = {
        {[](Heap*, std::vector<ConstantSP>&) -> ConstantSP { throw std::bad_alloc(); }, "grow: out of memory"},
        {[](Heap*, std::vector<ConstantSP>&) -> ConstantSP { throw MemoryException(); }, "grow: out of memory"},
        {[](Heap*, std::vector<ConstantSP>&) -> ConstantSP {
             throw MemoryException("Out of memory: failed to allocate 8 bytes.");
         },
         "grow: out of memory: failed to allocate 8 bytes."},
        {[](Heap*, std::vector<ConstantSP>&) -> ConstantSP { throw MemoryException("inner: out of memory"); },
         "inner: out of memory"},
    };
    for (const Case& c : cases) {
        SystemFunction grow(SYSTEM_FUNC, "grow", c.body, 0, 0);
        std::vector<ConstantSP> none;
        try {
            grow.call(nullptr, none);
            ADD_FAILURE() << "nothing thrown";
        } catch (const MemoryException& e) {
            // The bad_alloc case must arrive here as a MemoryException too; any other type would
            // escape this handler and fail the test.
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

namespace {

FunctionDefSP inner(new SystemFunction(SYSTEM_FUNC, "inner", &record, 2, 2));

// Calls `inner` with (b, a) through the two-argument form, then reports its own arguments.
ConstantSP outerBody(Heap* heap, std::vector<ConstantSP>& args) {
    // The arguments are swapped so that the two levels can be told apart. If both calls shared one
    // argument buffer on the thread, `args` would read as the inner list afterwards.
    inner->call(heap, args[1], args[0]);
    std::string innerSaw = describe(recorded);
    return new String(innerSaw + "|" + describe(args));
}

// An argument that still has to be evaluated: getValue() makes the constant and counts each
// evaluation through a pointer, so the counter must outlive the object.
class Evaluated : public Object {
public:
    explicit Evaluated(int v, int* evaluations) : v_(v), evaluations_(evaluations) {}
    ConstantSP getValue(Heap*) const override {
        ++*evaluations_;
        return new Int(v_);
    }

private:
    int v_;
    int* evaluations_;
};

}  // namespace

TEST(FunctionDef, TwoArgumentAndUnevaluatedArgumentCalls) {
    SystemFunction outer(SYSTEM_FUNC, "outer", &outerBody, 2, 2);
    // Nested two-argument calls on one thread keep each level's arguments.
    ConstantSP result = outer.call(nullptr, I(1), I(2));
    // For (1, 2) the inner body sees "2,1" and the outer list, described after that call returned,
    // is still "1,2".
    EXPECT_EQ(result->getString(), "2,1|1,2");
    EXPECT_EQ(outer.call(nullptr, I(3), I(4))->getString(), "4,3|3,4");

    int evaluations = 0;
    std::vector<ObjectSP> objects{new Evaluated(7, &evaluations), new Evaluated(8, &evaluations)};
    recorded.clear();
    // This overload takes unevaluated objects; the body must receive their values, and a count of
    // 2 for two objects shows that neither was evaluated twice.
    inner->call(nullptr, objects);
    EXPECT_EQ(describe(recorded), "7,8");
    EXPECT_EQ(evaluations, 2);
}

TEST(FunctionDef, FlagsCopiesAndJitEntry) {
    SystemFunction f(SYSTEM_FUNC, "f", &record, 0, 2, true, true);
    f.setAggregationCount(2);
    EXPECT_EQ(f.getAggregationCount(), 2);
    // getValue() hands out a separate definition, so the flags set through `copy` can be compared
    // with those of `f`.
    FunctionDefSP copy = f.getValue().staticCast<FunctionDef>();
    copy->setSequential(true);
    copy->setAggregationCount(0);
    EXPECT_TRUE(copy->isSequential());
    EXPECT_FALSE(f.isSequential()) << "a copy's flags leave the original alone";
    EXPECT_EQ(f.getAggregationCount(), 2);
    EXPECT_TRUE(copy->isAggregation());
    std::vector<ConstantSP> args{I(5)};
    // `record` returns the argument count, so one argument gives 1 whatever its value.
    EXPECT_EQ(copy->call(nullptr, args)->getInt(), 1) << "the copy keeps the body";

    auto entry = [](char*, Heap*, char*, int) {};
    f.registerVortanImplementation(entry);
    // The lambda captures nothing, so it converts to a plain function pointer that can be compared
    // with the stored one.
    EXPECT_EQ(f.getVortanJitFuncPtr(), static_cast<VortanJitEntry>(entry));
}

namespace {
// A definition class that gives no copy of its own, as add-on classes may.
class Doubling : public FunctionDef {
public:
    Doubling() : FunctionDef(USER_DEFINED_FUNC, "doubling", 1, 1, true, false, false, false) {}
    // An override replaces the base handling of the list, so it prepares the arguments itself
    // before reading args[0]. Declaring it also hides the other call() overloads, which the
    // using-declaration below makes visible again.
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        prepareArguments(args);
        return new Int(2 * args[0]->getInt());
    }
    using FunctionDef::call;
};
}  // namespace

TEST(FunctionDef, CopiesOfASubclassKeepItsBodyWithFlagsOfTheirOwn) {
    FunctionDefSP original(new Doubling());
    auto entry = [](char*, Heap*, char*, int) {};
    original->registerVortanImplementation(entry);
    // Three routes to a copy: getValue(), getInstance() and a copy of a copy, the last to show
    // that a copy can itself be copied without losing the subclass.
    for (FunctionDefSP copy : {original->getValue().staticCast<FunctionDef>(),
                               original->getInstance().staticCast<FunctionDef>(),
                               original->getValue()->getValue().staticCast<FunctionDef>()}) {
        ASSERT_NE(copy.get(), original.get());
        EXPECT_EQ(copy->getName(), "doubling");
        EXPECT_EQ(copy->getMaxParamCount(), 1);
        std::vector<ConstantSP> args{I(21)};
        // 42 from 21 shows that the call reaches Doubling's body; a copy cut down to the base
        // class would have no body to run.
        EXPECT_EQ(copy->call(nullptr, args)->getInt(), 42);
        EXPECT_EQ(copy->getVortanJitFuncPtr(), static_cast<VortanJitEntry>(entry));
        copy->setSequential(true);
        // Checked inside the loop, so a flag shared with the original shows at the copy that
        // leaked it.
        EXPECT_FALSE(original->isSequential());
    }
}

TEST(SystemFunction, CreatedDuringStaticInitialisationAsPluginFunction) {
    ASSERT_FALSE(staticFunction.isNull());
    EXPECT_EQ(staticFunction->getName(), "staticInitFunction");
    // Util::createSystemFunction() marks its functions as plugin ones, unlike the SystemFunction
    // objects built directly in these tests with SYSTEM_FUNC.
    EXPECT_EQ(staticFunction->getFunctionDefType(), PLUGIN_SYSTEM_FUNC);
    EXPECT_EQ(staticFunction->getMinParamCount(), 0);
    EXPECT_EQ(staticFunction->getMaxParamCount(), 128);
    EXPECT_FALSE(staticFunction->isSequential());
    EXPECT_EQ(staticFunction->getAggregationCount(), 0);
    std::vector<ConstantSP> args{I(1), I(2)};
    EXPECT_EQ(staticFunction->call(nullptr, args)->getInt(), 2);
    EXPECT_EQ(describe(recorded), "1,2");
}

namespace {
int procedureCalls = 0;
void countingProcedure(Heap*, std::vector<ConstantSP>&) { ++procedureCalls; }
}  // namespace

TEST(SystemProcedure, RunsItsEntryAndGivesTheNothingValue) {
    // The name holds a space and parentheses, so it is taken as free text and not checked as an
    // identifier.
    FunctionDefSP proc = Util::createSystemProcedure("backtestEngine onClose()", &countingProcedure, 1, 1);
    EXPECT_EQ(proc->getFunctionDefType(), PLUGIN_SYSTEM_PROC);
    EXPECT_FALSE(proc->hasReturnValue());
    procedureCalls = 0;
    std::vector<ConstantSP> args{I(1)};
    ConstantSP result = proc->call(nullptr, args);
    EXPECT_EQ(procedureCalls, 1);
    // The entry returns void, so call() supplies the nothing value; callers still get a pointer
    // they can read.
    EXPECT_TRUE(result->isNothing());
    std::vector<ConstantSP> none;
    // Procedures keep the same argument bounds as functions: none given where one is required.
    EXPECT_THROW(proc->call(nullptr, none), RuntimeException);
}

TEST(PartialFunction, OpenSlotsAreFilledInOrderAndExtraArgumentsFollow) {
    FunctionDefSP three(new SystemFunction(SYSTEM_FUNC, "three", &record, 3, 3));
    FunctionDefSP upToFour(new SystemFunction(SYSTEM_FUNC, "four", &record, 1, 4));
    // In a bound list this value marks a slot left open for the caller; it is not passed on as an
    // argument.
    const ConstantSP& open = Expression::void_;
    struct Case {
        const char* name;
        FunctionDefSP target;
        std::vector<ConstantSP> bound;
        std::vector<ConstantSP> args;
        std::string passed;
        // The bounds expected of the partial function, which count only the arguments still to be
        // given.
        int minParams, maxParams;
    };
    // Fixing one of three required arguments leaves 2 to 2. For the target taking 1 to 4, fixing
    // the optional second leaves a maximum of 3, but the minimum stays 1 because the required
    // first slot is still open. In "fix middle, extra follows", 1 fills the open slot, 2 is bound
    // and 3 goes after them.
    const Case cases[] = {
        {"fix first by position", three, {I(1)}, {I(2), I(3)}, "1,2,3", 2, 2},
        {"fix last, two open slots", three, {open, open, I(3)}, {I(1), I(2)}, "1,2,3", 2, 2},
        {"fix middle, extra follows", three, {open, I(2)}, {I(1), I(3)}, "1,2,3", 2, 2},
        {"nothing fixed", three, {}, {I(1), I(2), I(3)}, "1,2,3", 3, 3},
        {"optional tail", upToFour, {open, I(2)}, {I(1)}, "1,2", 1, 3},
        {"optional tail, extras", upToFour, {open, I(2)}, {I(1), I(3), I(4)}, "1,2,3,4", 1, 3},
        {"open slot a new nothing value", three, {new Void(), I(2), I(3)}, {I(1)}, "1,2,3", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FunctionDefSP partial = Util::createPartialFunction(c.target, c.bound);
        EXPECT_EQ(partial->getName(), c.target->getName());
        EXPECT_EQ(partial->getFunctionDefType(), PARTIAL_FUNC);
        EXPECT_EQ(partial->getMinParamCount(), c.minParams);
        EXPECT_EQ(partial->getMaxParamCount(), c.maxParams);
        std::vector<ConstantSP> args = c.args;
        recorded.clear();
        partial->call(nullptr, args);
        EXPECT_EQ(describe(recorded), c.passed);
    }
}

TEST(PartialFunction, KeepsOpenParametersNestsAndRefusesBadBindings) {
    FunctionDefSP f(new SystemFunction(
        SYSTEM_FUNC, "f", &record,
        std::vector<ParamSP>{ParamSP(new Param("a", false)), ParamSP(new Param("b", false)),
                             ParamSP(new Param("c", false, I(30)))}));
    // Only b is fixed. The open parameters are a and c, renumbered 0 and 1; c keeps its default,
    // so one argument is enough and two are the most.
    FunctionDefSP fixB = Util::createPartialFunction(f, {Expression::void_, I(2)});
    ASSERT_EQ(fixB->getParamCount(), 2);
    EXPECT_EQ(fixB->getParam(0)->getName(), "a");
    EXPECT_EQ(fixB->getParam(1)->getName(), "c");
    EXPECT_EQ(fixB->getMinParamCount(), 1);
    EXPECT_EQ(fixB->getMaxParamCount(), 2);
    std::vector<ConstantSP> args{I(1)};
    fixB->call(nullptr, args);
    EXPECT_EQ(describe(recorded), "1,2,30") << "the open c takes its default";

    // Binding counts over the open parameters of fixB, so the 1 goes to a. Nothing required is
    // left, and a call without arguments gives a = 1, b = 2 and the default c = 30.
    FunctionDefSP fixA = Util::createPartialFunction(fixB, {I(1)});
    std::vector<ConstantSP> none;
    fixA->call(nullptr, none);
    EXPECT_EQ(describe(recorded), "1,2,30");

    // Refused when binding, before any call: four values for three parameters, no target function,
    // and an empty pointer, which does not count as an open slot.
    EXPECT_THROW(Util::createPartialFunction(f, {I(1), I(2), I(3), I(4)}), RuntimeException);
    EXPECT_THROW(Util::createPartialFunction(FunctionDefSP(), {I(1)}), RuntimeException);
    EXPECT_THROW(Util::createPartialFunction(f, {ConstantSP()}), RuntimeException);
    // One more than fixB's maximum of two, though the underlying function has three parameters.
    std::vector<ConstantSP> tooMany{I(1), I(2), I(3)};
    EXPECT_THROW(fixB->call(nullptr, tooMany), RuntimeException);
}

namespace {
std::vector<std::string> closed;
// Receives the handle itself as its only argument, still readable at that point: its id, name and
// type are noted as one line of text.
void recordClose(Heap* heap, std::vector<ConstantSP>& args) {
    EXPECT_EQ(heap, nullptr);
    closed.push_back(std::to_string(args[0]->getLong()) + " " + args[0]->getString() + " " +
                     Util::getDataTypeString(args[0]->getType()));
}
void throwingClose(Heap*, std::vector<ConstantSP>&) { throw std::runtime_error("close failed"); }
}  // namespace

TEST(Resource, ReadsAsIdAndNameAndRunsItsCloseProcedureOnRelease) {
    FunctionDefSP onClose = Util::createSystemProcedure("backtestEngine onClose()", &recordClose, 1, 1);
    closed.clear();
    {
        ConstantSP handle = Util::createResource(0x1234, "engine1", onClose, nullptr);
        EXPECT_EQ(handle->getType(), DT_RESOURCE);
        EXPECT_EQ(handle->getForm(), DF_SCALAR);
        EXPECT_EQ(handle->getLong(), 0x1234);
        EXPECT_EQ(handle->getString(), "engine1");
        // A second reference to the same resource; the close procedure must wait until both are
        // gone at the end of this block.
        ConstantSP second = handle;
        EXPECT_TRUE(closed.empty());
    }
    // One entry for two references: the procedure runs once per resource, not once per pointer.
    ASSERT_EQ(closed.size(), 1u);
    // The id reads as a decimal number, so the line is "4660 engine1 RESOURCE".
    EXPECT_EQ(closed[0], std::to_string(0x1234) + " engine1 RESOURCE");

    // A failing close procedure, or none, does not disturb the release.
    Util::createResource(1, "x", Util::createSystemProcedure("bad", &throwingClose, 1, 1), nullptr);
    // The handle is a temporary, released at the end of the statement. There is nothing to
    // compare; reaching the end of the test shows that the release let no exception out.
    Util::createResource(2, "y", FunctionDefSP(), nullptr);
}

namespace {
// Reports the thread the body runs on, as a hash of its id, since the id itself is no engine
// value.
ConstantSP threadName(Heap*, std::vector<ConstantSP>&) {
    return new Long(static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id())));
}
}  // namespace

TEST(FunctionDef, CallableFromAnotherThread) {
    FunctionDefSP f(new SystemFunction(SYSTEM_FUNC, "tid", &threadName, 0, 2));
    long long here = f->call(nullptr, I(1), I(2))->getLong();
    long long there = 0;
    // The same definition object is used from both threads, one after the other, through the
    // two-argument form.
    std::thread worker([&] { there = f->call(nullptr, I(1), I(2))->getLong(); });
    // Joined before `there` is read, so the worker's write is complete and visible here.
    worker.join();
    EXPECT_NE(here, there);
    // Confirms that the body ran on the calling thread itself and was not handed to another one.
    EXPECT_EQ(here, static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id())));
}
