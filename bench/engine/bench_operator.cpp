// Operator benchmark: `add` of two 10-million-element DOUBLE vectors without
// nulls against a hand-written loop over raw arrays. Both read the same input
// storage and write into fresh output memory allocated the same way: `add`
// makes a new vector, and the loop writes through the raw data pointer of a
// new, empty vector with room for n elements, released after each run like
// `add`'s result. Both are timed in the same run, best of several runs; the
// ratio is raw time / operator time (1.0x = as fast).
#include <cstdio>
#include <vector>

#include "krv/operator_imp.h"
#include "krv/util.h"
#include "krv/vector.h"

#include "bench_util.h"

int main() {
    constexpr int n = 10000000;
    constexpr int runs = 9;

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

    double checksum = 0;
    double rawTime = bestSeconds(runs, [&] {
        krv::VectorSP out = krv::Util::createVector(krv::DT_DOUBLE, 0, n);
        double* z = static_cast<double*>(out->getDataArray());
        for (int i = 0; i < n; ++i) z[i] = pa[i] + pb[i];
        checksum += z[n / 2];
    });

    std::vector<krv::ConstantSP> args{a, b};
    double opTime = bestSeconds(runs, [&] {
        krv::ConstantSP c = krv::OperatorImp::add(nullptr, args);
        checksum += c->getDouble(n / 2);
    });

    std::printf("add_double_10M: %.2fx of raw loop (raw %.2f ms, add %.2f ms; checksum %.1f)\n", rawTime / opTime,
                rawTime * 1e3, opTime * 1e3, checksum);
    return 0;
}
