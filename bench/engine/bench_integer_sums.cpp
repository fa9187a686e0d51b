// Integer sums and their overflow watch: sum, cumsum, rowSum, groupby and
// the query's group by sum and context by cumsum over INT and LONG columns
// (values that never overflow, so every run takes the fast path). Each
// script is parsed once and only its evaluation is timed, best of --runs
// (default 7); the query workers are as many as TERVANE_WORKER_NUM says.
//
//   bench_integer_sums [--rows N] [--runs K]    `name ms` lines
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

#include "bench_util.h"
#include "bench_vectors.h"

namespace {

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t rows = 10000000;
    int runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rows")) rows = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    }
    uint64_t s = 20240611;
    std::vector<int32_t> qty(rows), g100(rows), g5000(rows);
    std::vector<long long> big(rows);
    for (int64_t i = 0; i < rows; ++i) {
        const uint64_t r = splitmix(s);
        qty[i] = 1 + static_cast<int32_t>(r % 1000);
        big[i] = static_cast<long long>(r >> 24) - (1LL << 39);  // |big| < 2^40
        g100[i] = static_cast<int32_t>((r >> 10) % 100);
        g5000[i] = static_cast<int32_t>((r >> 20) % 5000);
    }
    auto session = krv::KalveroLib::createSession();
    krv::ConstantSP q = numberVector(krv::DT_INT, qty), b = numberVector(krv::DT_LONG, big);
    session->setVariable("q", q);
    session->setVariable("b", b);
    session->setVariable("t", krv::Util::createTable({"g100", "g5000", "qty", "big"},
                                                     {krv::ConstantSP(numberVector(krv::DT_INT, g100)),
                                                      krv::ConstantSP(numberVector(krv::DT_INT, g5000)), q, b}));
    const char* workloads[][2] = {
        {"sum_int", "sum(q)"},
        {"sum_long", "sum(b)"},
        {"cumsum_int", "cumsum(q)"},
        {"cumsum_long", "cumsum(b)"},
        {"rowsum_long", "rowSum(b, b, b)"},
        {"grp_sum_int_100", "select sum(qty) from t group by g100"},
        {"grp_sum_long_100", "select sum(big) from t group by g100"},
        {"grp_sum_long_5000", "select sum(big) from t group by g5000"},
        {"ctx_cumsum_long_100", "select cumsum(big) from t context by g100"},
        {"groupby_sum_long_100", "groupby(sum, b, exec g100 from t)"},
    };
    for (const auto& w : workloads) {
        krv::ConstantSP code = krv::Script::parseExpression(w[1]);
        krv::ConstantSP result;
        const double t = bestSeconds(runs, [&] { result = krv::Script::evaluate(session->getHeap(), code); });
        std::printf("%s %.2f\n", w[0], t * 1e3);
    }
    return 0;
}
