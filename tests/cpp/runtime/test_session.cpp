// Sessions and heaps: variables, upload, undefine, run by name into the
// output, function look-ups, the self reference; DummyOutput.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// Counts writes and keeps the last value.
class CountingOutput : public DummyOutput {
public:
    bool write(const ConstantSP& value) override {
        ++writes;
        return DummyOutput::write(value);
    }
    int writes = 0;
};

ConstantSP sumOfInts(Heap*, std::vector<ConstantSP>& args) {
    long long total = 0;
    for (const ConstantSP& arg : args) total += arg->getLong();
    return new Long(total);
}

// Writes two values to the session output itself, then returns a third.
ConstantSP writesTwice(Heap* heap, std::vector<ConstantSP>&) {
    heap->getSession()->getOutput()->write(new Int(1));
    heap->getSession()->getOutput()->write(new Int(2));
    return new Int(3);
}

ConstantSP failing(Heap*, std::vector<ConstantSP>&) { throw std::out_of_range("map::at"); }

int closes = 0;
void countClose(Heap*, std::vector<ConstantSP>&) { ++closes; }

class SessionTest : public ::testing::Test {
protected:
    SmartPointer<Session> session = KalveroLib::createSession();
    FunctionDefSP sum{new SystemFunction(USER_DEFINED_FUNC, "sumOfInts", &sumOfInts, 0, 8)};
};

}  // namespace

TEST_F(SessionTest, VariablesHoldTheObjectsGiven) {
    ConstantSP value(new Int(5));
    EXPECT_FALSE(session->contains("x"));
    EXPECT_TRUE(session->getVariable("x").isNull());
    session->setVariable("x", value);
    EXPECT_TRUE(session->contains("x"));
    EXPECT_TRUE(session->getHeap()->contains("x"));
    EXPECT_EQ(session->getVariable("x").get(), value.get());
    session->setVariable("x", new Int(6));
    EXPECT_EQ(session->getVariable("x")->getInt(), 6);
    EXPECT_EQ(session->getHeap()->getSession(), session.get());

    EXPECT_THROW(session->setVariable("1x", value), RuntimeException);
    EXPECT_THROW(session->setVariable("", value), RuntimeException);
    EXPECT_THROW(session->setVariable("y", ConstantSP()), RuntimeException);
    EXPECT_FALSE(session->contains("y"));
}

TEST_F(SessionTest, UploadDefinesAllOrNothing) {
    EXPECT_TRUE(session->upload({}, {}));
    ASSERT_TRUE(session->upload({"a", "b"}, {new Int(1), new String("two")}));
    EXPECT_EQ(session->getVariable("a")->getInt(), 1);
    EXPECT_EQ(session->getVariable("b")->getString(), "two");

    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<ConstantSP> values;
        std::string error;
    };
    const Case refused[] = {
        {"length mismatch", {"c", "d"}, {new Int(1)}, "Upload got 2 names but 1 values."},
        {"invalid name", {"c", "d e"}, {new Int(1), new Int(2)}, "'d e' is not a valid variable name."},
        {"empty value", {"c", "d"}, {new Int(1), ConstantSP()}, "The value of variable d is empty."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(session->upload(c.names, c.values));
        EXPECT_EQ(session->getLastErrorMessage(), c.error);
        EXPECT_FALSE(session->contains("c")) << "nothing is defined on refusal";
    }
}

TEST_F(SessionTest, UndefineRemovesNamesOfTheGivenObjectType) {
    session->setVariable("v", new Int(1));
    session->setVariable("f", sum);
    // The object type of the stored value decides, as the binding's undef does.
    EXPECT_EQ(session->getVariable("f")->getObjectType(), Constant::DEF);
    session->undefine("v", Constant::DEF, 0);
    EXPECT_TRUE(session->contains("v")) << "a variable is not a function definition";
    session->undefine("v", session->getVariable("v")->getObjectType(), 0);
    EXPECT_FALSE(session->contains("v"));
    session->undefine("f", Constant::DEF, 0);
    EXPECT_FALSE(session->contains("f"));

    session->undefine("absent", Constant::VAR, 0);  // no error
    try {
        session->undefine("absent", Constant::VAR, Session::UNDEFINE_STRICT);
        FAIL() << "nothing thrown";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Variable absent is not defined.");
    }
}

TEST_F(SessionTest, UndefineSharedForgetsTheSharedName) {
    TableSP table = Util::createTable({"x"}, {ConstantSP(Util::createVector(DT_INT, 1))});
    std::vector<ConstantSP> args{table, new String("sessionTestShared")};
    OperatorImp::share(session->getHeap(), args);
    session->setVariable("sessionTestShared", table);  // a variable of the same name is another thing

    session->undefine("sessionTestShared", Constant::SHARED, 0);
    EXPECT_TRUE(OperatorImp::getSharedTable("sessionTestShared").isNull());
    EXPECT_FALSE(table->isShared()) << "no name holds the table any more";
    EXPECT_EQ(session->getVariable("sessionTestShared").get(), table.get());

    session->undefine("sessionTestShared", Constant::SHARED, 0);  // no longer shared: no error
    try {
        session->undefine("sessionTestShared", Constant::SHARED, Session::UNDEFINE_STRICT);
        FAIL() << "nothing thrown";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Shared object sessionTestShared is not defined.");
    }
    // The name is free for another table.
    TableSP other = Util::createTable({"x"}, {ConstantSP(Util::createVector(DT_INT, 1))});
    std::vector<ConstantSP> again{other, new String("sessionTestShared")};
    OperatorImp::share(nullptr, again);
    EXPECT_EQ(OperatorImp::getSharedTable("sessionTestShared").get(), other.get());
    session->undefine("sessionTestShared", Constant::SHARED, Session::UNDEFINE_STRICT);
}

TEST_F(SessionTest, RunByNameWritesTheResultOnceToTheOutput) {
    SmartPointer<CountingOutput> counting(new CountingOutput());
    session->setOutput(counting);
    session->setVariable("sumOfInts", sum);
    std::vector<ConstantSP> args{new Int(2), new Int(3)};
    ASSERT_TRUE(session->run("sumOfInts", args)) << session->getLastErrorMessage();
    EXPECT_EQ(counting->writes, 1);
    EXPECT_EQ(counting->getLastValue()->getLong(), 5);

    // A function that writes values itself: the result is still written once, last.
    session->setVariable("writesTwice", FunctionDefSP(new SystemFunction(USER_DEFINED_FUNC, "writesTwice",
                                                                         &writesTwice, 0, 0)));
    std::vector<ConstantSP> none;
    counting->writes = 0;
    ASSERT_TRUE(session->run("writesTwice", none));
    EXPECT_EQ(counting->writes, 3);
    EXPECT_EQ(counting->getLastValue()->getInt(), 3);
}

TEST_F(SessionTest, RunByNameFailuresWriteNothingAndKeepTheError) {
    SmartPointer<CountingOutput> counting(new CountingOutput());
    session->setOutput(counting);
    session->setVariable("failing", FunctionDefSP(new SystemFunction(USER_DEFINED_FUNC, "failing", &failing, 0, 0)));
    session->setVariable("sumOfInts", sum);
    struct Case {
        const char* name;
        std::string function;
        std::vector<ConstantSP> args;
        std::string error;
    };
    const Case cases[] = {
        {"unknown", "noSuchFunction", {}, "Function noSuchFunction is not defined."},
        {"not implemented", "convertExcelFormula", {}, "Function convertExcelFormula is not defined."},
        {"throws", "failing", {}, "failing: map::at"},
        {"argument count", "sumOfInts", std::vector<ConstantSP>(9, ConstantSP(new Int(1))),
         "Function sumOfInts takes 0 to 8 arguments but 9 were given."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ConstantSP> args = c.args;
        EXPECT_FALSE(session->run(c.function, args));
        EXPECT_EQ(session->getLastErrorMessage(), c.error);
        EXPECT_EQ(counting->writes, 0);
    }
    std::vector<ConstantSP> none;
    EXPECT_TRUE(session->run("sumOfInts", none));
    EXPECT_EQ(session->getLastErrorMessage(), "") << "a successful run clears the error";
}

TEST_F(SessionTest, OutputCanBeSwappedForOneCallAndPutBack) {
    OutputSP own = session->getOutput();
    ASSERT_FALSE(own.isNull());
    session->setVariable("sumOfInts", sum);
    SmartPointer<DummyOutput> capture(new DummyOutput());
    session->setOutput(capture);
    std::vector<ConstantSP> args{new Int(4)};
    ASSERT_TRUE(session->run("sumOfInts", args));
    session->setOutput(own);
    EXPECT_EQ(capture->takeLastValue()->getLong(), 4);
    EXPECT_TRUE(capture->getLastValue()->isNothing());
    EXPECT_EQ(session->getOutput().get(), own.get());
}

TEST_F(SessionTest, TwoLookupsByName) {
    // The engine's own functions: the same in every session.
    FunctionDefSP size = session->getFunctionDef("size");
    ASSERT_FALSE(size.isNull());
    EXPECT_EQ(session->getFunctionDefByName("size").get(), size.get());
    EXPECT_EQ(KalveroLib::createSession()->getFunctionDef("size").get(), size.get());
    EXPECT_TRUE(session->getFunctionDef("convertExcelFormula").isNull()) << "a published name without a body";
    EXPECT_TRUE(session->getFunctionDef("noSuchFunction").isNull());

    // A definition in the session is found by the second look-up only, and shadows a built-in.
    FunctionDefSP mySize(new SystemFunction(USER_DEFINED_FUNC, "size", &sumOfInts, 0, 8));
    session->setVariable("size", mySize);
    session->setVariable("notAFunction", new Int(1));
    EXPECT_EQ(session->getFunctionDefByName("size").get(), mySize.get());
    EXPECT_EQ(session->getFunctionDef("size").get(), size.get());
    EXPECT_TRUE(session->getFunctionDefByName("notAFunction").isNull());
    EXPECT_EQ(Util::getFuncDefFromHeap(session->getHeap(), "size").get(), mySize.get());
    EXPECT_EQ(Util::getFuncDefFromHeap(nullptr, "size").get(), size.get());

    // A qualified name registered by an add-on.
    FunctionDefSP qualified(new SystemFunction(PLUGIN_SYSTEM_FUNC, "sessionTestProbe", &sumOfInts, 0, 8));
    qualified->setModule("SessionTest");
    KalveroLib::registerBuiltin(qualified);
    EXPECT_EQ(Util::getFuncDefFromHeap(session->getHeap(), "SessionTest::sessionTestProbe").get(), qualified.get());
    EXPECT_TRUE(Util::getFuncDefFromHeap(session->getHeap(), "sessionTestProbe").isNull());
}

TEST(Session, SelfReferenceDoesNotKeepTheSessionAlive) {
    closes = 0;
    FunctionDefSP onClose = Util::createSystemProcedure("close", &countClose, 1, 1);
    {
        SmartPointer<Session> session = KalveroLib::createSession();
        session->setVariable("handle", Util::createResource(1, "r", onClose, session->getHeap()));
        EXPECT_EQ(session.count(), 1);
        {
            SmartPointer<Session> self = session->getSelfReference();
            EXPECT_EQ(self.get(), session.get());
            EXPECT_EQ(session.count(), 2) << "the self reference shares the owning record";
        }
        EXPECT_EQ(session.count(), 1);
        EXPECT_THROW(session->setSelfReference(KalveroLib::createSession()), RuntimeException);
        EXPECT_EQ(closes, 0);
    }
    EXPECT_EQ(closes, 1) << "releasing the last holder destroys the session and its heap";

    Session plain;
    EXPECT_TRUE(plain.getSelfReference().isNull());
    EXPECT_EQ(plain.getUser(), "admin");
}

TEST(DummyOutput, KeepsOnlyTheLastValueWritten) {
    DummyOutput out;
    EXPECT_EQ(out.getLastValue().get(), Expression::void_.get());
    ConstantSP a(new Int(1));
    ConstantSP b(new Int(2));
    EXPECT_TRUE(out.write(a));
    EXPECT_TRUE(out.write(b));
    EXPECT_TRUE(out.write(b));
    EXPECT_EQ(out.getLastValue().get(), b.get());
    EXPECT_TRUE(out.message("ignored"));
    EXPECT_TRUE(out.timeElapsed(10));
    EXPECT_TRUE(out.start());
    EXPECT_TRUE(out.start("x"));
    EXPECT_EQ(out.done(), 0);
    EXPECT_EQ(out.done("x"), 0);
    EXPECT_EQ(out.writeReady(), 0);
    EXPECT_EQ(out.flush(), 0);
    EXPECT_EQ(out.getOutputType(), -1);
    EXPECT_EQ(out.takeLastValue().get(), b.get());
    EXPECT_EQ(out.getLastValue().get(), Expression::void_.get());
}
