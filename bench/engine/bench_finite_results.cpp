// Cost of the pass that turns NaN and the infinities of a built-in's DOUBLE
// result into the null (FunctionDef::call of a built-in), against the same
// built-in's entry called directly, without it: cumsum, add and mavg of 10M
// doubles. The two are timed in turn, round after round; each figure is the
// best of its rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

constexpr INDEX N = 10000000;
constexpr int ROUNDS = 9;

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

VectorSP randomDoubles(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> v(static_cast<size_t>(N));
    for (double& x : v) x = unit(rng);
    VectorSP out = Util::createVector(DT_DOUBLE, 0, N);
    out->appendDouble(v.data(), static_cast<int>(N));
    return out;
}

}  // namespace

int main() {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    const VectorSP x = randomDoubles(1), y = randomDoubles(2);
    struct Case {
        const char* name;
        std::vector<ConstantSP> args;
    };
    const Case cases[] = {
        {"cumsum", {x}},
        {"add", {x, y}},
        {"mavg", {x, new Int(20)}},
    };
    for (const Case& c : cases) {
        FunctionDefSP function = BuiltinRegistry::find(c.name);
        auto* system = dynamic_cast<SystemFunction*>(function.get());
        if (system == nullptr) return 1;
        SystemFunctionEntry entry = system->getEntry();
        double direct = 1e100, called = 1e100;
        for (int r = 0; r < ROUNDS; ++r) {
            std::vector<ConstantSP> a = c.args, b = c.args;
            ConstantSP keep;
            direct = std::min(direct, seconds([&] { keep = entry(heap, a); }));
            keep = ConstantSP();
            called = std::min(called, seconds([&] { keep = function->call(heap, b); }));
        }
        std::printf("%s of %d doubles: entry %.2f ms, call with the pass %.2f ms, ratio %.3f\n", c.name,
                    static_cast<int>(N), direct * 1e3, called * 1e3, called / direct);
    }
    return 0;
}
