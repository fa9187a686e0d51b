// Remote nodes: a lattice pricer of many steps, pairs of events within a
// wide window and the divided differences of many points, past the node's
// statement timeout, are stopped with the limit's text, and the node is idle
// once it has answered. Each call takes minutes of CPU whole, far past the
// limit of two seconds (and past the client's bound of a minute: unstopped,
// it would not be answered).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "remote/param_node_fixture.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;

namespace long_builtins_sweep {

// The CPU time the process has used (every thread, its own code and the
// kernel's), in seconds.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Case {
    const char* name;
    const char* script;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    {"vanillaOption",
     "vanillaOption(2024.01.01, 2034.01.01, 100.0, 100.0, 0.02, 0.0, 0.2, true, \"american\", \"binomial\", 100000)"},
    {"coevent", "size(coevent(rand(100, 60000), til(60000), 30000))"},
    {"dividedDifference", "size(dividedDifference(double(til(500000)), rand(1.0, 500000)))"},
};

class LongBuiltinsSweep : public krvtest::ParamNodeTest<Case> {
protected:
    void setOptions(NodeOptions& options) override {
        options.statementTimeoutMs = 2000;
        options.maxRequestMemory = uint64_t(1) << 30;
    }
};

}  // namespace long_builtins_sweep

using long_builtins_sweep::LongBuiltinsSweep;

TEST_P(LongBuiltinsSweep, StopAtTheLimitAndLeaveTheNodeIdle) {
    const long_builtins_sweep::Case& c = GetParam();
    ConstantSP h = xdb();
    const std::string error = errorOf([&] { script(h, c.script); });
    EXPECT_EQ(error,
              prefix() + "The request was stopped: it ran longer than the node's limit of 2 seconds.")
        << c.name;
    // Idle once answered: over the next second the process spends far less
    // than a processor's second (a call that went on would spend about one;
    // a busy machine gives it less, never the idle node more).
    const double before = long_builtins_sweep::cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(long_builtins_sweep::cpuSeconds() - before, 0.3) << c.name;
    EXPECT_EQ(script(h, "1 + 1")->getInt(), 2);
}

INSTANTIATE_TEST_SUITE_P(Builtins, LongBuiltinsSweep, ::testing::ValuesIn(long_builtins_sweep::CASES),
                         [](const ::testing::TestParamInfo<long_builtins_sweep::Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });
