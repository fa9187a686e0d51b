// Binding logic Python cannot reach: the refusals of remote connections and
// sessions over a test handle, heap connections and contexts, and the engine
// side of Python functions (copies, refusals, releases without the GIL).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "binding_test_module.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "session/python_function.h"
#include "session/remote.h"
#include "session/session.h"
#include "values/value_root.h"
#include "support/test_helpers.h"

namespace py = pybind11;
using namespace pybind_kalvero;

namespace {

// The dict passed to eval is fresh and empty, so an expression sees Python's builtins and nothing
// else; names imported or defined elsewhere do not resolve here.
py::object pythonEval(const char* text) { return py::module_::import("builtins").attr("eval")(text, py::dict()); }

// Reads the engine value through the wrapper instead of converting it to a Python int. The cast
// throws if the object is not one of the value classes, so a result of the wrong kind fails the
// test too.
int intOf(const py::object& wrapped) { return wrapped.cast<const TervaneConstant&>().value()->getInt(); }

// Exception has to be named by the caller, while F is deduced. An error of another class is not
// caught here and fails the test by escaping; a call that does not throw gives the fallback text,
// which matches no expected message.
template <class Exception, class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no error of that class>";
}

class SessionBindingTest : public ::testing::Test {
protected:
    // The value classes have to be registered before a test casts engine values to Python.
    // Clearing the stack gives each test the same start, which the exact stack sizes checked below
    // (1 with nothing pushed) rely on.
    void SetUp() override {
        bindingtest::valueModule();
        clearThreadContextStack();
    }
    // Runs even when a fatal assertion ends the test early, so a context left on the stack does
    // not reach the next test on this thread.
    void TearDown() override { clearThreadContextStack(); }
};

TEST_F(SessionBindingTest, RemoteConnectionRefusals) {
    // A plain engine string in place of a node's handle: the constructor takes it, and the engine
    // notices the wrong kind when something is run.
    auto connection = std::make_shared<RemoteConnection>(krv::ConstantSP(new krv::String("node")));
    // std::function lets lambdas of different types share one table. They capture connection by
    // reference, so the table must not be used after it.
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { connection->enter(); }, "Unsupported __enter__ method."},
        {[&] { connection->exit(); }, "Unsupported __exit__ method."},
        {[&] { connection->getSessionGuard(); }, "Unsupported getSessionGuard method."},
        {[&] { connection->getHeap(); }, "Unsupported getHeap method."},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf<BindProgrammingException>(c.call), c.message);
    // sql reaches the engine's remote run, which refuses a handle that is not a node's.
    const char* notNode = "remoteRun: the first argument must be the handle of a remote node (xdb).";
    // None and 5 give the same error, so a vars argument that is not a dict does not get refused
    // ahead of the handle.
    EXPECT_EQ(krvtest::errorOf([&] { connection->sql("1", py::none()); }), notNode);
    EXPECT_EQ(krvtest::errorOf([&] { connection->sql("1", py::int_(5)); }), notNode);
    EXPECT_EQ(connection->handle()->getString(), "node");
}

TEST_F(SessionBindingTest, RemoteSessionRefusals) {
    auto connection = std::make_shared<RemoteConnection>(krv::ConstantSP(new krv::String("node")));
    py::object first = connection->session();
    py::object second = connection->session();
    // Both references point into the Python objects, so first and second have to stay alive while
    // a and b are used.
    auto& a = first.cast<RemoteSession&>();
    auto& b = second.cast<RemoteSession&>();
    EXPECT_EQ(py::type::of(first).attr("__name__").cast<std::string>(), "RemoteSession");
    // Two copies over one local session and one handle.
    EXPECT_EQ(a.engineSession().get(), b.engineSession().get());
    EXPECT_EQ(a.handle().get(), b.handle().get());
    EXPECT_EQ(messageOf<BindProgrammingException>([&] { a.call("f", py::tuple()); }), "Unsupported call method.");
    EXPECT_EQ(messageOf<BindProgrammingException>([&] { a.vars(py::dict()); }), "Unsupported variable method.");
    EXPECT_EQ(messageOf<BindProgrammingException>([&] { a.undef("x"); }), "Unsupported undef method.");
    // An empty dict is already refused by the binding. With None, as below, the call goes on to
    // the engine and fails on the handle instead.
    EXPECT_EQ(messageOf<BindProgrammingException>([&] { a.exec("1", py::dict()); }),
              "RemoteSession.exec does not support the vars parameter.");
    EXPECT_EQ(krvtest::errorOf([&] { a.exec("1", py::none()); }),
              "remoteRun: the first argument must be the handle of a remote node (xdb).");
}

TEST_F(SessionBindingTest, ConnectToAnUnreachableNodeFails) {
    // Nothing listens on port 1 of loopback.
    EXPECT_EQ(krvtest::errorOf([] { RemoteConnection::connect("127.0.0.1", 1, "u", "p"); }),
              "remote node 127.0.0.1:1: can't connect: Connection refused");
}

TEST_F(SessionBindingTest, HeapConnectionLendsTheHeapForOneCall) {
    EngineSession session = krv::KalveroLib::createSession();
    session->setVariable("lent", new krv::Int(3));
    // Declared outside the block so that the Python object outlives the context that lent it the
    // heap.
    py::object lentSession;
    {
        // The end of this scope ends the loan. Nothing here calls popContext, yet the stack is
        // back at 1 after the block, so the context leaves the stack when it is destroyed.
        HeapContext context(session->getHeap());
        pushContext(&context);
        // A raw pointer obtained from the context; it is not used after the block.
        TervaneConnection* connection = context.getConnection();
        EXPECT_EQ(getCurrentHeap(), session->getHeap());
        EXPECT_EQ(messageOf<BindNotSupportedException>([&] { context.enter(); }), "Unsupported __enter__ method.");
        EXPECT_EQ(messageOf<BindNotSupportedException>([&] { context.exit(); }), "Unsupported __exit__ method.");
        EXPECT_EQ(messageOf<BindNotSupportedException>([&] { connection->enter(); }), "Unsupported __enter__ method.");
        EXPECT_EQ(messageOf<BindNotSupportedException>([&] { connection->exit(); }), "Unsupported __exit__ method.");
        // The variable was set to 3 on the engine session, so 4 shows that sql runs against that
        // session's own variables and not a new session.
        EXPECT_EQ(intOf(connection->sql("lent + 1", py::none())), 4);
        EXPECT_EQ(threadContextStackSize(), 2u);  // sql's own context is gone again
        {
            // The inner block drops the guard before the connection is asked for a session and
            // that session runs a script.
            SessionGuard guard = connection->getSessionGuard();
            EXPECT_EQ(guard.session().get(), session.get());
        }
        lentSession = connection->session();
        EXPECT_EQ(intOf(lentSession.cast<TervaneSession&>().exec("lent", py::none())), 3);
    }
    EXPECT_EQ(threadContextStackSize(), 1u);
    // After the call the lent session is gone for its holders; the engine session lives on.
    EXPECT_EQ(messageOf<BindInterfaceException>([&] { lentSession.cast<TervaneSession&>().exec("1", py::none()); }),
              "Invalid Reference of Object.");
    // Ending the loan neither closed the engine session nor cleared its variables.
    EXPECT_EQ(session->getVariable("lent")->getInt(), 3);
}

TEST_F(SessionBindingTest, PythonFunctionCopiesAndRefusals) {
    py::object callable = pythonEval("lambda x: x");
    // Counts are compared with this starting value, since the absolute count depends on who else
    // holds the lambda.
    const auto before = Py_REFCNT(callable.ptr());
    krv::ConstantSP copy;
    {
        krv::ConstantSP original(new PythonFunctionDef("f", {}, false, callable));
        EXPECT_EQ(Py_REFCNT(callable.ptr()), before + 1);
        // getValue makes a second function object with a reference of its own: before + 1 for the
        // original, before + 2 with the copy, and before + 1 again once the block destroys the
        // original.
        copy = original->getValue();
        EXPECT_NE(copy.get(), original.get());
        EXPECT_EQ(Py_REFCNT(callable.ptr()), before + 2);
    }
    EXPECT_EQ(Py_REFCNT(callable.ptr()), before + 1);  // the copy keeps its own reference
    // Borrowed from copy, so it must not be used once the thread below resets copy.
    auto* function = static_cast<PythonFunctionDef*>(copy.get());
    EXPECT_EQ(function->getFunctionDefType(), PythonFunctionDef::DEF_TYPE);
    // Null and empty arguments are enough, because the refusal comes before they matter.
    EXPECT_EQ(messageOf<BindNotSupportedException>([&] { function->serialize(nullptr, {}); }),
              "unsupport serialize PythonFunctionDef.");
    EXPECT_EQ(messageOf<BindNotSupportedException>([&] { function->getInstance(); }),
              "unsupport getInstance of PythonFunctionDef.");
    EXPECT_EQ(krvtest::errorOf([&] { function->registerVortanImplementation(nullptr); }),
              "registerVortanImplementation not implemented.");
    EXPECT_EQ(krvtest::errorOf([&] { function->getVortanJitFuncPtr(); }),
              "f is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
    // The last reference released on a thread that does not hold the GIL.
    {
        // The GIL has to be released before join: if dropping the Python reference waits for the
        // GIL while this thread holds it and waits in join, neither can go on. No Python object
        // may be touched here until the block ends.
        py::gil_scoped_release release;
        std::thread([&] { copy = krv::ConstantSP(); }).join();
    }
    // Read after the GIL is held again. Back at the starting count, so the release on the other
    // thread gave up the reference exactly once.
    EXPECT_EQ(Py_REFCNT(callable.ptr()), before);
}

TEST_F(SessionBindingTest, PythonErrorsCrossTheEngineUnchanged) {
    // A lambda cannot contain a raise statement, so the error is thrown into an empty generator,
    // which raises it to the caller.
    py::object raising = pythonEval("lambda: (_ for _ in ()).throw(KeyError('k'))");
    krv::ConstantSP function(new PythonFunctionDef("f", {}, false, raising));
    std::vector<krv::ConstantSP> none;
    EngineSession session = krv::KalveroLib::createSession();
    try {
        static_cast<PythonFunctionDef*>(function.get())->call(session->getHeap(), none);
        FAIL() << "no error";
    } catch (const PythonCallbackError& e) {
        // rfind from position 0 can match at the start alone, so this checks the prefix and leaves
        // open what follows it, such as a traceback.
        EXPECT_EQ(std::string(e.what()).rfind("KeyError: 'k'", 0), 0u) << e.what();
        // Puts the error back into Python's error indicator, where PyErr_ExceptionMatches looks.
        // It must be cleared afterwards, or later Python calls would run with an error pending.
        e.restore();
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
        PyErr_Clear();
    }
    EXPECT_EQ(threadContextStackSize(), 1u);  // the call's context is gone
}

}  // namespace

namespace {

// Calls by name on one session from two threads take turns: neither crashes
// nor takes the other's result.
TEST_F(SessionBindingTest, CallsByNameOnOneSessionFromTwoThreadsEachGetTheirOwnResult) {
    EngineSession session = krv::KalveroLib::createSession();
    std::atomic<int> finished{0};
    auto work = [&] {
        // Threads started by C++ need the GIL before they create Python objects. As the first
        // local it is destroyed last, after each round's result.
        py::gil_scoped_acquire gil;
        for (int i = 0; i < 300; ++i) {
            // The expected value changes each round, from 1 for i = 0 to 300 for i = 299, so a
            // result from a different round shows up.
            py::object result = callInSession(session, "add", py::make_tuple(i, 1));
            EXPECT_EQ(intOf(result), i + 1);
        }
        ++finished;
    };
    {
        // The workers cannot start while this thread holds the GIL, and joining them with it held
        // would deadlock.
        py::gil_scoped_release release;
        std::thread a(work), b(work);
        a.join();
        b.join();
    }
    // Two means that both loops ran to their end.
    EXPECT_EQ(finished.load(), 2);
    EXPECT_TRUE(session->getOutput());
    // The session still answers calls after the concurrent use.
    EXPECT_EQ(intOf(callInSession(session, "add", py::make_tuple(2, 3))), 5);
}

}  // namespace
