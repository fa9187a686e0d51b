// Cost of calling a native system function through FunctionDef::call with two
// scalar arguments, against a direct C++ call of the same entry point.
#include <cstdio>
#include <vector>

#include "krv/function_def.h"
#include "krv/scalar.h"
#include "krv/util.h"

#include "bench_util.h"

using namespace krv;

namespace {

ConstantSP addLongs(Heap*, std::vector<ConstantSP>& args) { return new Long(args[0]->getLong() + args[1]->getLong()); }

constexpr int kCalls = 5000000;
constexpr int kRounds = 5;

// Best of kRounds, in nanoseconds per call.
template <class F>
double nsPerCall(F&& body, long long& sink) {
    return bestSeconds(kRounds, [&] {
               for (int i = 0; i < kCalls; ++i) sink += body();
           }) * 1e9 / kCalls;
}

}  // namespace

int main() {
    FunctionDefSP function = Util::createSystemFunction("addLongs", &addLongs, 2, 2, true);
    std::vector<ConstantSP> args{new Long(1), new Long(2)};
    ConstantSP a = args[0];
    ConstantSP b = args[1];
    // Called through a volatile pointer so the compiler cannot inline the entry.
    SystemFunctionEntry volatile entry = &addLongs;
    long long sink = 0;

    const double direct = nsPerCall([&] { return entry(nullptr, args)->getLong(); }, sink);
    const double viaVector = nsPerCall([&] { return function->call(nullptr, args)->getLong(); }, sink);
    const double viaPair = nsPerCall([&] { return function->call(nullptr, a, b)->getLong(); }, sink);

    std::printf("direct_entry_call: %.1f ns/call\n", direct);
    std::printf("functiondef_call: %.1f ns/call\n", viaVector);
    std::printf("functiondef_call_two_args: %.1f ns/call\n", viaPair);
    std::printf("functiondef_call_ratio_vs_direct: %.2f\n", viaVector / direct);
    std::printf("functiondef_call_two_args_ratio_vs_direct: %.2f\n", viaPair / direct);
    return sink == 0 ? 1 : 0;
}
