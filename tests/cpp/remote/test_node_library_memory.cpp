// Remote nodes: what built-ins allocate through other libraries (a linear
// algebra library's matrices and workspaces) counts against the request's
// memory budget as the engine's own vectors do (the test program counts its
// allocations as tervane-node does). A request that would need more ends
// with its budget's text, at once, without the memory; its connection and
// the node go on.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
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

namespace library_memory {

constexpr uint64_t MIB = uint64_t(1) << 20;

// The most memory the process has held at once, in bytes (0 where unknown).
uint64_t peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

struct Case {
    const char* name;
    const char* script;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each needs some gigabytes of the library's matrices, from inputs of a few
// megabytes.
const Case CASES[] = {
    // The lag search's regressors: 300,000 rows of 3,001 columns.
    {"adfuller", "adfuller(cumsum(rand(1.0, 300000) - 0.5), 3000)[\"stat\"]"},
    {"adfuller with fewer lags", "adfuller(cumsum(rand(1.0, 150000) - 0.5), 700)[\"stat\"]"},
    // The complete Q (the U) of a tall matrix: 12,000 by 12,000.
    {"qr", "size(qr(reshape(rand(1.0, 24000), 12000:2), \"complete\")[0])"},
    {"svd", "size(svd(reshape(rand(1.0, 24000), 12000:2))[0])"},
};

class LibraryMemory : public krvtest::ParamNodeTest<Case> {
protected:
    void setOptions(NodeOptions& options) override {
        options.maxRequestMemory = 128 * MIB;
    }
};

}  // namespace library_memory

using library_memory::LibraryMemory;

TEST_P(LibraryMemory, CountsAgainstTheRequestsBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under a sanitizer the node keeps the sanitizer's allocator and counts operator new only";
#endif
    const library_memory::Case& c = GetParam();
    ConstantSP h = xdb();
    const uint64_t before = library_memory::peakResident();
    EXPECT_EQ(errorOf([&] { script(h, c.script); }),
              prefix() + "The request was stopped: it ran past its memory budget of 128 MiB.")
        << c.name;
    // Refused as it asked, not after it had the memory: the process never
    // held much more than it had before (the inputs take some megabytes).
    const uint64_t after = library_memory::peakResident();
    if (before > 0) {
        EXPECT_LT(after, before + 512 * library_memory::MIB) << c.name << ": the peak went from " << before / library_memory::MIB << " to "
                                             << after / library_memory::MIB << " MiB";
    }
    // The connection and the node go on.
    EXPECT_EQ(script(h, "1 + 1")->getInt(), 2);
}

INSTANTIATE_TEST_SUITE_P(Builtins, LibraryMemory, ::testing::ValuesIn(library_memory::CASES),
                         [](const ::testing::TestParamInfo<library_memory::Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });
