// _create_engine: the engine function's name per kind, and a kind whose
// function the engine lacks.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "binding_test_module.h"
#include "core/exceptions.h"
#include "krv/function_def.h"
#include "stream/stream_engine_classes.h"
#include "support/test_helpers.h"

namespace py = pybind11;
using namespace pybind_kalvero;

namespace {

// noFunction is a plain function and can capture nothing, so the names it is asked for are kept
// here for the test to read.
std::vector<std::string> asked;

// A lookup that finds nothing: it records the name and returns an empty pointer.
krv::FunctionDefSP noFunction(const std::string& name) {
    asked.push_back(name);
    return krv::FunctionDefSP();
}

TEST(CreateEngine, MissingEngineFunctionIsRefusedNotCalled) {
    bindingtest::valueModule();
    const std::pair<EngineType, const char*> cases[] = {
        {StreamFilterEngine, "streamFilter"},
        {ExtensionEngine, "createExtensionEngine"},
        {ReactiveStateEngine, "createReactiveStateEngine"},
        {TimeSeriesEngine, "createTimeSeriesEngine"},
    };
    for (const auto& c : cases) {
        // Emptied for each kind, so the comparison below proves exactly one lookup, under exactly
        // that name.
        asked.clear();
        py::args args = py::make_tuple(py::none(), 1);
        try {
            createEngine(c.first, args, &noFunction);
            // Unlike FAIL, this does not leave the test, so the remaining kinds are still checked.
            ADD_FAILURE() << c.second << " did not fail";
        } catch (const BindProgrammingException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.second) + " is not a function of this engine.");
        }
        EXPECT_EQ(asked, std::vector<std::string>{c.second});
    }
    // 9 is none of the kinds above, so the kind itself is refused, even with no arguments.
    EXPECT_EQ(krvtest::errorOf([] { createEngine(static_cast<EngineType>(9), py::make_tuple(), &noFunction); }),
              "Unrecongnized engine type.");
}

}  // namespace
