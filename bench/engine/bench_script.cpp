// Script benchmark, all figures from one run (best of several runs each):
//  1. `mavg(x, 20)` over 10 million DOUBLE values, called through the
//     built-in, against a hand-written rolling-sum loop writing into a fresh
//     vector; ratio = loop time / mavg time (1.0x = as fast).
//  2. `select sym, mavg(price, 20) from t context by sym` over 1 million rows
//     and 100 symbols, and the same at 2 million rows (O(rows): about 2x).
//  3. Interpreter cost of `a + b * 2` on scalars: parsed once then evaluated,
//     and parsed and run each time (KalveroLib::execute), per evaluation.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

#include "bench_util.h"

namespace {

krv::TableSP makeTable(int rows, int symbols) {
    krv::VectorSP sym = krv::Util::createVector(krv::DT_INT, rows);
    krv::VectorSP price = krv::Util::createVector(krv::DT_DOUBLE, rows);
    auto* ps = static_cast<int*>(sym->getDataArray());
    auto* pp = static_cast<double*>(price->getDataArray());
    for (int i = 0; i < rows; ++i) {
        ps[i] = (i * 7919) % symbols;
        pp[i] = 100.0 + (i % 1000) * 0.01;
    }
    return krv::Util::createTable({"sym", "price"}, {krv::ConstantSP(sym), krv::ConstantSP(price)});
}

}  // namespace

int main() {
    constexpr int n = 10000000;
    constexpr int window = 20;
    constexpr int runs = 7;
    auto session = krv::KalveroLib::createSession();

    krv::VectorSP x = krv::Util::createVector(krv::DT_DOUBLE, n);
    auto* px = static_cast<double*>(x->getDataArray());
    for (int i = 0; i < n; ++i) px[i] = (i % 977) * 0.5;
    session->setVariable("x", x);
    krv::FunctionDefSP mavg = krv::KalveroLib::getBuiltin("mavg");

    double tMavg = bestSeconds(runs, [&] {
        std::vector<krv::ConstantSP> args{x, new krv::Int(window)};
        krv::ConstantSP r = mavg->call(session->getHeap(), args);
        if (r->size() != n) std::abort();
    });
    double tLoop = bestSeconds(runs, [&] {
        krv::VectorSP out = krv::Util::createVector(krv::DT_DOUBLE, 0, n);
        out->resize(n);
        auto* po = static_cast<double*>(out->getDataArray());
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            sum += px[i];
            if (i >= window) sum -= px[i - window];
            po[i] = i >= window - 1 ? sum / window : krv::NULL_DOUBLE;
        }
        if (po[n - 1] < 0) std::abort();
    });
    std::printf("mavg(x, %d) over %d DOUBLE: %.2f ms; rolling-sum loop %.2f ms; ratio %.2fx\n", window, n,
                tMavg * 1e3, tLoop * 1e3, tLoop / tMavg);

    for (int rows : {1000000, 2000000}) {
        session->setVariable("t", makeTable(rows, 100));
        double t = bestSeconds(3, [&] {
            krv::ConstantSP r = krv::KalveroLib::execute(session, "select sym, mavg(price, 20) from t context by sym");
            if (r->rows() != rows) std::abort();
        });
        std::printf("select sym, mavg(price, 20) from t context by sym, %d rows, 100 symbols: %.2f ms\n", rows,
                    t * 1e3);
    }

    session->setVariable("a", new krv::Int(3));
    session->setVariable("b", new krv::Int(4));
    krv::ConstantSP code = krv::Script::parseExpression("a + b * 2");
    constexpr int evals = 1000000;
    double tEval = bestSeconds(runs, [&] {
        for (int i = 0; i < evals; ++i) {
            if (krv::Script::evaluate(session->getHeap(), code)->getInt() != 11) std::abort();
        }
    });
    constexpr int execs = 200000;
    double tExec = bestSeconds(3, [&] {
        for (int i = 0; i < execs; ++i) {
            if (krv::KalveroLib::execute(session, "a + b * 2")->getInt() != 11) std::abort();
        }
    });
    std::printf("a + b * 2 on scalars: %.0f ns per evaluation (parsed once); %.0f ns parsed and run each time\n",
                tEval / evals * 1e9, tExec / execs * 1e9);
    return 0;
}
