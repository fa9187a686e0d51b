// Python errors on their way through the engine: the text the engine keeps
// (also for an exception whose str() raises), the error restored as itself,
// and the engine's bound on calls into Python nested in engine code.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pybind11/eval.h>

#include <string>
#include <vector>

#include "binding_test_module.h"
#include "core/context.h"
#include "core/helpers.h"
#include "core/pybind.h"
#include "krv/call_depth.h"
#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/script.h"
#include "krv/session.h"
#include "session/python_function.h"
#include "session/session.h"

namespace py = pybind11;
using namespace pybind_kalvero;

namespace {

class PythonErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        bindingtest::valueModule();
        clearThreadContextStack();
        py::exec(R"(
class BadStr(Exception):
    __str__ = lambda self: (_ for _ in ()).throw(BadStr())
bad_str_error = BadStr()
def raise_bad_str():
    raise bad_str_error
)", globals_);
    }
    void TearDown() override { clearThreadContextStack(); }

    // The PythonCallbackError of calling `callable` through the engine.
    PythonCallbackError errorOf(const py::object& callable) {
        krv::ConstantSP function(new PythonFunctionDef("f", {}, false, callable));
        std::vector<krv::ConstantSP> none;
        EngineSession session = krv::KalveroLib::createSession();
        try {
            static_cast<PythonFunctionDef*>(function.get())->call(session->getHeap(), none);
        } catch (const PythonCallbackError& e) {
            return e;
        }
        ADD_FAILURE() << "no PythonCallbackError";
        throw std::logic_error("no error");
    }

    py::dict globals_;
};

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

TEST_F(PythonErrorTest, TextsOfPythonErrors) {
    struct Case {
        const char* callable;
        const char* start;
    };
    const Case cases[] = {
        // str() raising: a fixed text naming the type, str() not called again.
        {"raise_bad_str", "BadStr: <message unavailable: str() raised BadStr>\n\nAt:\n  <string>(6): raise_bad_str\n"},
        {"lambda: (_ for _ in ()).throw(KeyError('k'))", "KeyError: 'k'\n\nAt:\n  <string>(1): <genexpr>\n"},
        {"lambda: (_ for _ in ()).throw(ValueError())", "ValueError: <EMPTY MESSAGE>\n\nAt:\n  <string>(1): <genexpr>\n"},
        {"lambda: (_ for _ in ()).throw(ValueError('caf\\xe9 \\udc80'))", "ValueError: caf\xc3\xa9 \\udc80\n\nAt:\n"},
    };
    for (const Case& c : cases) {
        const std::string text = errorOf(py::eval(c.callable, globals_)).what();
        EXPECT_TRUE(startsWith(text, c.start)) << c.callable << " -> " << text;
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST_F(PythonErrorTest, TheErrorIsRestoredAsItselfAnyNumberOfTimes) {
    PythonCallbackError error = errorOf(globals_["raise_bad_str"]);
    for (int i = 0; i < 2; ++i) {
        PythonCallbackError copy = error;
        copy.restore();
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        EXPECT_EQ(value, globals_["bad_str_error"].ptr());
        EXPECT_NE(trace, nullptr);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    }
}

constexpr const char* CALL_DEPTH_TEXT = "Function calls are nested too deeply (more than 256 levels).";
constexpr const char* STACK_DEPTH_TEXT = "The nesting of expressions and calls is too deep for the thread's stack.";

std::string nestHostCalls(int levels) {
    if (levels == 0) return "";
    try {
        krv::HostCallDepth depth;
        return nestHostCalls(levels - 1);
    } catch (const krv::RuntimeException& e) {
        return e.what();
    }
}

TEST(HostCallDepth, CountsWithTheScriptsFunctionCalls) {
    EXPECT_EQ(nestHostCalls(256), "");
    EXPECT_EQ(nestHostCalls(257), CALL_DEPTH_TEXT);
    EXPECT_EQ(nestHostCalls(256), "");  // every level let go of its count

    // 250 host calls leave room for 6 script calls, not 7.
    EngineSession session = krv::KalveroLib::createSession();
    auto nestedScript = [&](int hostLevels, const char* script) -> std::string {
        std::vector<krv::HostCallDepth*> levels;
        std::string error;
        for (int i = 0; i < hostLevels; ++i) levels.push_back(new krv::HostCallDepth);
        try {
            krv::Script::run(session->getHeap(), script);
        } catch (const krv::RuntimeException& e) {
            error = e.what();
        }
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) delete *it;
        return error;
    };
    const char* sixCalls = "def f(n) { if (n > 1) return f(n - 1) else return 0 }\nf(6)";
    const char* sevenCalls = "def f(n) { if (n > 1) return f(n - 1) else return 0 }\nf(7)";
    EXPECT_EQ(nestedScript(250, sixCalls), "");
    EXPECT_TRUE(startsWith(nestedScript(250, sevenCalls), "Function calls are nested too deeply (more than 256 levels)"))
        << nestedScript(250, sevenCalls);
}

// Levels of 8 KiB each on a thread of 256 KiB: the stack's bound comes first.
std::string nestOnTheStack(int levels) {
    volatile char frame[8192];
    frame[0] = static_cast<char>(levels);
    if (levels == 0) return "";
    try {
        krv::HostCallDepth depth;
        std::string inner = nestOnTheStack(levels - 1);
        return frame[0] == static_cast<char>(levels) ? inner : "<frame overwritten>";
    } catch (const krv::RuntimeException& e) {
        return e.what();
    }
}

TEST(HostCallDepth, StopsBeforeASmallStackEnds) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    std::string result = "<not run>";
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* out) -> void* {
                      *static_cast<std::string*>(out) = nestOnTheStack(200);
                      return nullptr;
                  },
                  &result),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, STACK_DEPTH_TEXT);
}

}  // namespace
