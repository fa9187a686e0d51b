// Remote nodes: a long built-in past the node's statement timeout is
// stopped with the limit's text, the node lives and is idle once it has
// answered: nothing of the request goes on computing. The table holds
// density estimates, decompositions, model fits, interpolations, lattice
// pricers, event pairs within a wide window and divided differences of many
// points, and a classifier's predictions over many classes. Each call here
// takes a minute or more of CPU whole, far past the limit of one second (and
// past the client's bound of a minute: unstopped, it would not be answered).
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

namespace long_builtins {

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
    {"gaussianKdePredict", "m = gaussianKde(rand(1.0, 40000)); size(gaussianKdePredict(m, rand(1.0, 40000)))"},
    {"stl", "size(stl(rand(1.0, 200000), 20000, \"periodic\")[\"trend\"])"},
    {"adfuller", "adfuller(cumsum(rand(1.0, 100000) - 0.5), 600)[\"stat\"]"},
    {"garch", "garch(rand(1.0, 15000000) - 0.5)[\"beta\"]"},
    {"neville", "x = double(til(3000)) / 3000; size(neville(x, sin(x), rand(1.0, 3000)))"},
    {"vanillaOption",
     "vanillaOption(2024.01.01, 2034.01.01, 100.0, 100.0, 0.02, 0.0, 0.2, true, \"american\", \"binomial\", 100000)"},
    {"coevent", "size(coevent(rand(100, 60000), til(60000), 30000))"},
    {"dividedDifference", "size(dividedDifference(double(til(500000)), rand(1.0, 500000)))"},
    {"randBinomial", "size(randBinomial(2000000000, 0.5, 200000000))"},
    {"gaussianNBPredict",
     "m = gaussianNB(til(8000) % 4000, reshape(rand(1.0, 8000000), 8000:1000)); "
     "size(predict(m, reshape(rand(1.0, 5000000), 5000:1000)))"},
};

class LongBuiltins : public krvtest::ParamNodeTest<Case> {
protected:
    void setOptions(NodeOptions& options) override {
        options.statementTimeoutMs = 1000;
        options.maxRequestMemory = uint64_t(1) << 30;
    }
};

}  // namespace long_builtins

using long_builtins::LongBuiltins;

TEST_P(LongBuiltins, StopAtTheLimitAndLeaveTheNodeIdle) {
    const long_builtins::Case& c = GetParam();
    ConstantSP h = xdb();
    const std::string error = errorOf([&] { script(h, c.script); });
    EXPECT_EQ(error,
              prefix() + "The request was stopped: it ran longer than the node's limit of 1 second.")
        << c.name;
    // Idle once answered: over the next second the process spends far less
    // than a processor's second (a call that went on would spend about one;
    // a busy machine gives it less, never the idle node more).
    const double before = long_builtins::cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(long_builtins::cpuSeconds() - before, 0.3) << c.name;
    EXPECT_EQ(script(h, "1 + 1")->getInt(), 2);
}

INSTANTIATE_TEST_SUITE_P(Builtins, LongBuiltins, ::testing::ValuesIn(long_builtins::CASES),
                         [](const ::testing::TestParamInfo<long_builtins::Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });
