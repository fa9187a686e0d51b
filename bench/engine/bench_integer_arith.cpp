// Integer operator benchmark: `add`, `sub` and `multiply` of INT and LONG
// vectors (vector with vector and vector with scalar, without and with
// nulls), with DOUBLE `add` beside them, at two sizes: 64K elements, which
// stay in the cache and on the calling thread (the kernels' own cost), and
// 10M elements (memory traffic; run with TERVANE_WORKER_NUM=1 to keep it on
// one thread). Each figure is the best of several runs, in microseconds per
// call; compare builds by running them one after another on the same machine.
#include <cstdio>
#include <string>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

#include "bench_util.h"

using namespace krv;

namespace {

using Op = ConstantSP (*)(Heap*, std::vector<ConstantSP>&);

// Small values, so no product or sum leaves the type; every 16th element
// null when asked.
VectorSP values(DATA_TYPE type, int n, int seed, bool nulls) {
    VectorSP v = Util::createVector(type, n);
    for (int i = 0; i < n; ++i) {
        const long long x = (i * 7919LL + seed) % 20001 - 10000;
        if (type == DT_INT) v->setInt(i, nulls && i % 16 == 3 ? NULL_INT : static_cast<int>(x));
        else if (type == DT_LONG) v->setLong(i, nulls && i % 16 == 3 ? NULL_LONG : x);
        else v->setDouble(i, nulls && i % 16 == 3 ? NULL_DOUBLE : x * 0.5);
    }
    v->setNullFlag(nulls);
    return v;
}

double sink = 0;

void measure(const char* label, Op op, const ConstantSP& a, const ConstantSP& b, int calls, int runs) {
    std::vector<ConstantSP> args{a, b};
    const double t = bestSeconds(runs, [&] {
        for (int c = 0; c < calls; ++c) {
            ConstantSP r = op(nullptr, args);
            sink += r->getDouble(7);
        }
    });
    std::printf("%-34s %10.1f us\n", label, t / calls * 1e6);
}

}  // namespace

int main() {
    struct Size {
        int n, calls, runs;
    };
    for (Size size : {Size{1 << 16, 200, 15}, Size{10000000, 1, 9}}) {
        std::printf("-- %d elements\n", size.n);
        for (DATA_TYPE type : {DT_INT, DT_LONG, DT_DOUBLE}) {
            const std::string t = Util::getDataTypeString(type);
            for (bool nulls : {false, true}) {
                VectorSP a = values(type, size.n, 1, nulls), b = values(type, size.n, 5, nulls);
                ConstantSP k = type == DT_INT ? ConstantSP(new Int(3)) : type == DT_LONG ? ConstantSP(new Long(3)) : ConstantSP(new Double(3));
                const std::string tag = t + (nulls ? " nulls" : "");
                measure((tag + " add v+v").c_str(), OperatorImp::add, a, b, size.calls, size.runs);
                if (type == DT_DOUBLE) continue;
                measure((tag + " sub v-v").c_str(), OperatorImp::sub, a, b, size.calls, size.runs);
                measure((tag + " mul v*v").c_str(), OperatorImp::multiply, a, b, size.calls, size.runs);
                measure((tag + " add v+k").c_str(), OperatorImp::add, a, k, size.calls, size.runs);
                measure((tag + " mul v*k").c_str(), OperatorImp::multiply, a, k, size.calls, size.runs);
            }
        }
    }
    std::printf("(checksum %.1f)\n", sink);
    return 0;
}
