// Operator benchmark: `add` of two 10-million-element DOUBLE vectors without
// nulls against a hand-written loop over raw arrays that allocates its output
// (as `add` must: its result is a new vector). Both are timed in the same
// run, best of several runs; the ratio is raw time / operator time (1.0x = as
// fast). For reference, a second line compares with the same loop writing
// into an output that is already allocated and touched, which leaves out the
// cost of fresh memory (page faults) that any new result pays.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double bestSeconds(int runs, F f) {
    double best = 1e100;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    constexpr int n = 10000000;
    constexpr int runs = 7;

    krv::VectorSP a = krv::Util::createVector(krv::DT_DOUBLE, n);
    krv::VectorSP b = krv::Util::createVector(krv::DT_DOUBLE, n);
    auto* pa = static_cast<double*>(a->getDataArray());
    auto* pb = static_cast<double*>(b->getDataArray());
    for (int i = 0; i < n; ++i) {
        pa[i] = i * 0.5;
        pb[i] = 1000.0 - i;
    }
    a->setNullFlag(false);
    b->setNullFlag(false);

    std::unique_ptr<double[]> ra(new double[n]), rb(new double[n]);
    std::copy(pa, pa + n, ra.get());
    std::copy(pb, pb + n, rb.get());

    double checksum = 0;
    double rawTime = bestSeconds(runs, [&] {
        std::unique_ptr<double[]> c(new double[n]);
        const double* x = ra.get();
        const double* y = rb.get();
        double* z = c.get();
        for (int i = 0; i < n; ++i) z[i] = x[i] + y[i];
        checksum += z[n / 2];
    });

    std::unique_ptr<double[]> rc(new double[n]);
    std::fill(rc.get(), rc.get() + n, 0.0);
    double reusedTime = bestSeconds(runs, [&] {
        const double* x = ra.get();
        const double* y = rb.get();
        double* z = rc.get();
        for (int i = 0; i < n; ++i) z[i] = x[i] + y[i];
        checksum += z[n / 2];
    });

    std::vector<krv::ConstantSP> args{a, b};
    double opTime = bestSeconds(runs, [&] {
        krv::ConstantSP c = krv::OperatorImp::add(nullptr, args);
        checksum += c->getDouble(n / 2);
    });

    std::printf("add_double_10M: %.2fx of raw loop (raw %.2f ms, add %.2f ms; checksum %.1f)\n", rawTime / opTime,
                rawTime * 1e3, opTime * 1e3, checksum);
    std::printf("add_double_10M: %.2fx of raw loop into a preallocated output (%.2f ms)\n", reusedTime / opTime,
                reusedTime * 1e3);
    return 0;
}
