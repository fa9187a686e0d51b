// Query benchmark, the engine's side: whole-vector aggregates, group by,
// context by, filters, sorts, an equality join and arithmetic over seeded market-like data; the
// query workers are as many as TERVANE_WORKER_NUM says (else the cores). Each script is parsed once and
// only its evaluation is timed (best of several runs).
//
//   bench_query                     1M rows, times printed as a table
//   bench_query --rows N --save DIR  builds the data, saves its columns to DIR
//                                    (raw little-endian arrays) and exits
//   bench_query --rows N --data DIR [--runs K] [--results DIR]
//                                    times the workloads on the same data and
//                                    prints `name ms` lines; with --results,
//                                    writes each result's columns there; with
//                                    --only NAME[,NAME...], runs those alone
//   bench_query --sizes N,N,...      times short inputs of each size (whole-
//                                    column work that may be split over the
//                                    query workers): `size name us` lines;
//                                    run with TERVANE_WORKER_NUM=1 and with
//                                    more to find where splitting pays
//
// It times the evaluation alone, in C++ (the place to profile a workload
// from); bench/engine/bench_query_peers.py runs the same workloads through the
// Python module, fetching their results, against polars, DuckDB, numpy and
// pandas, and times every side from Python.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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

// The data: sym100 and sym5000 symbol numbers drawn uniformly, date in 20
// trading days (ascending), price uniform in [100, 110), qty in 1..1000,
// a and b standard-ish doubles.
struct Data {
    std::vector<int32_t> sym100, sym5000, date, qty;
    std::vector<double> price, a, b;
};

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double uniform(uint64_t& s) { return (splitmix(s) >> 11) * (1.0 / 9007199254740992.0); }

Data makeData(int64_t rows) {
    Data d;
    uint64_t s = 20261212;
    d.sym100.resize(rows);
    d.sym5000.resize(rows);
    d.date.resize(rows);
    d.qty.resize(rows);
    d.price.resize(rows);
    d.a.resize(rows);
    d.b.resize(rows);
    for (int64_t i = 0; i < rows; ++i) {
        d.sym100[i] = static_cast<int32_t>(splitmix(s) % 100);
        d.sym5000[i] = static_cast<int32_t>(splitmix(s) % 5000);
        d.date[i] = 20000 + static_cast<int32_t>(i * 20 / rows);
        d.qty[i] = 1 + static_cast<int32_t>(splitmix(s) % 1000);
        d.price[i] = 100.0 + 10.0 * uniform(s);
        d.a[i] = uniform(s) * 2 - 1;
        d.b[i] = uniform(s) * 2 - 1;
    }
    return d;
}

template <class T>
void saveArray(const std::string& path, const std::vector<T>& v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(v.data(), sizeof(T), v.size(), f) != v.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

template <class T>
std::vector<T> loadArray(const std::string& path, int64_t rows) {
    std::vector<T> v(rows);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(v.data(), sizeof(T), v.size(), f) != v.size()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
    return v;
}

std::string symbolText(int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "S%04d", code);
    return buf;
}

krv::VectorSP symbolVector(const std::vector<int32_t>& codes, int symbols) {
    std::vector<std::string> texts;
    for (int c = 0; c < symbols; ++c) texts.push_back(symbolText(c));
    std::vector<const char*> rowTexts(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) rowTexts[i] = texts[codes[i]].c_str();
    krv::VectorSP v = krv::Util::createVector(krv::DT_SYMBOL, 0, static_cast<krv::INDEX>(codes.size()));
    for (size_t start = 0; start < codes.size(); start += 1 << 20) {
        int len = static_cast<int>(std::min<size_t>(1 << 20, codes.size() - start));
        if (!v->appendString(rowTexts.data() + start, len)) std::abort();
    }
    return v;
}

std::vector<int32_t> joinKeys(int64_t rows);

krv::TableSP marketTable(const Data& d, const std::vector<int32_t>& sym, int symbols) {
    return krv::Util::createTable(
        {"sym", "date", "price", "qty", "k"},
        {krv::ConstantSP(symbolVector(sym, symbols)), krv::ConstantSP(numberVector(krv::DT_DATE, d.date)),
         krv::ConstantSP(numberVector(krv::DT_DOUBLE, d.price)), krv::ConstantSP(numberVector(krv::DT_INT, d.qty)),
         krv::ConstantSP(numberVector(krv::DT_INT, joinKeys(static_cast<int64_t>(d.qty.size()))))});
}

struct Workload {
    const char* name;
    const char* table;  // the table `t` stands for: t100 or t5000 (none for vectors)
    const char* script;
};

const Workload WORKLOADS[] = {
    {"arith", "", "a + b * 2"},
    {"sum", "", "sum(price)"},
    {"avg", "", "avg(price)"},
    {"max", "", "max(price)"},
    {"sum_mul_100", "t100", "exec sum(price * qty) from t"},
    {"mavg", "", "mavg(price, 20)"},
    {"ctx_mavg_100", "t100", "select sym, mavg(price, 20) from t context by sym"},
    {"ctx_mavg_5000", "t5000", "select sym, mavg(price, 20) from t context by sym"},
    {"grp_sum_avg_100", "t100", "select sum(qty), avg(price) from t group by sym"},
    {"grp_sum_avg_5000", "t5000", "select sum(qty), avg(price) from t group by sym"},
    {"filter", "t100", "select sym, price, qty from t where price > 109.0"},
    {"grp_count_100", "t100", "select count(sym) from t group by sym"},
    {"grp_two_keys_100", "t100", "select sum(qty) from t group by sym, date"},
    {"grp_last_100", "t100", "select last(price) from t group by sym"},
    {"ctx_cumsum_100", "t100", "select sym, cumsum(qty) from t context by sym"},
    {"ctx_ratios_100", "t100", "select sym, ratios(price) from t context by sym"},
    {"where_100", "t100", "select * from t where price > 105.0"},
    {"order_by_100", "t100", "select sym, price, qty from t order by price"},
    {"sort", "", "sort(price)"},
    {"isort", "", "isort(price)"},
    {"join_100", "t100", "ej(t, r, `k)"},
};

// The join key of row i: spread over the right table's rows (a tenth of the
// left's), the same formula as the Python peers use.
std::vector<int32_t> joinKeys(int64_t rows) {
    const int64_t right = std::max<int64_t>(1, rows / 10);
    std::vector<int32_t> k(rows);
    for (int64_t i = 0; i < rows; ++i) k[i] = static_cast<int32_t>(i * 2654435761LL % right);
    return k;
}

// The right table of the join: k = 0 .. rows/10 - 1 and w = k / 2.
krv::TableSP rightTable(int64_t rows) {
    const int64_t n = std::max<int64_t>(1, rows / 10);
    std::vector<int32_t> k(n);
    std::vector<double> w(n);
    for (int64_t i = 0; i < n; ++i) {
        k[i] = static_cast<int32_t>(i);
        w[i] = i * 0.5;
    }
    return krv::Util::createTable({"k", "w"}, {krv::ConstantSP(numberVector(krv::DT_INT, k)),
                                              krv::ConstantSP(numberVector(krv::DT_DOUBLE, w))});
}

// Writes a result's columns: numbers as doubles (nulls as NaN), texts one per line.
void writeResult(const std::string& dir, const char* name, const krv::ConstantSP& r) {
    std::vector<krv::ConstantSP> columns;
    std::vector<std::string> names;
    if (r->isScalar()) {
        // One value: a column of one row.
        krv::VectorSP v = krv::Util::createVector(r->getType(), 0, 1);
        v->append(r);
        columns.push_back(v);
        names.push_back("c0");
    } else if (r->isTable()) {
        krv::Table* t = static_cast<krv::Table*>(r.get());
        for (krv::INDEX c = 0; c < t->columns(); ++c) {
            columns.push_back(t->getColumn(c));
            names.push_back("c" + std::to_string(c));
        }
    } else {
        columns.push_back(r);
        names.push_back("c0");
    }
    for (size_t c = 0; c < columns.size(); ++c) {
        const krv::ConstantSP& col = columns[c];
        std::string base = dir + "/" + name + "." + names[c];
        krv::INDEX n = col->size();
        if (col->getCategory() == krv::LITERAL) {
            FILE* f = std::fopen((base + ".txt").c_str(), "w");
            for (krv::INDEX i = 0; i < n; ++i) std::fprintf(f, "%s\n", col->getString(i).c_str());
            std::fclose(f);
        } else {
            std::vector<double> values(n);
            for (krv::INDEX i = 0; i < n; ++i) values[i] = col->isNull(i) ? NAN : col->getDouble(i);
            saveArray(base + ".f64", values);
        }
    }
}

}  // namespace

// The short-input timings of --sizes: each workload best of enough runs
// to fill about 50 ms.
void timeSizes(const std::string& list) {
    auto session = krv::KalveroLib::createSession();
    const char* scripts[][2] = {
        {"arith", "a + b * 2"},
        {"sum", "sum(price)"},
        {"where", "select * from t where price > 105.0"},
        {"grp_sum_avg", "select sum(qty), avg(price) from t group by sym"},
        {"sort", "sort(price)"},
    };
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const int64_t n = std::atoll(list.substr(at, comma - at).c_str());
        at = comma + 1;
        if (n <= 0) continue;
        Data d = makeData(n);
        session->setVariable("a", numberVector(krv::DT_DOUBLE, d.a));
        session->setVariable("b", numberVector(krv::DT_DOUBLE, d.b));
        session->setVariable("price", numberVector(krv::DT_DOUBLE, d.price));
        session->setVariable("t", marketTable(d, d.sym100, 100));
        for (const auto& w : scripts) {
            krv::ConstantSP code = krv::Script::parseExpression(w[1]);
            const int runs = static_cast<int>(std::max<int64_t>(20, 100000000 / (n * 20)));
            double t = 1e100;
            for (int r = 0; r < runs; ++r) {
                krv::ConstantSP result;
                t = std::min(t, bestSeconds(1, [&] { result = krv::Script::evaluate(session->getHeap(), code); }));
            }
            std::printf("%" PRId64 " %s %.1f\n", n, w[0], t * 1e6);
        }
    }
}

int main(int argc, char** argv) {
    int64_t rows = 1000000;
    int runs = 5;
    std::string save, data, results, only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--rows") rows = std::atoll(argv[i + 1]);
        else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
        else if (flag == "--save") save = argv[i + 1];
        else if (flag == "--data") data = argv[i + 1];
        else if (flag == "--results") results = argv[i + 1];
        else if (flag == "--only") only = argv[i + 1];
        else if (flag == "--sizes") {
            timeSizes(argv[i + 1]);
            return 0;
        }
    }
    if (!save.empty()) {
        Data d = makeData(rows);
        saveArray(save + "/sym100.i32", d.sym100);
        saveArray(save + "/sym5000.i32", d.sym5000);
        saveArray(save + "/date.i32", d.date);
        saveArray(save + "/qty.i32", d.qty);
        saveArray(save + "/price.f64", d.price);
        saveArray(save + "/a.f64", d.a);
        saveArray(save + "/b.f64", d.b);
        return 0;
    }
    Data d;
    if (data.empty()) {
        d = makeData(rows);
    } else {
        d.sym100 = loadArray<int32_t>(data + "/sym100.i32", rows);
        d.sym5000 = loadArray<int32_t>(data + "/sym5000.i32", rows);
        d.date = loadArray<int32_t>(data + "/date.i32", rows);
        d.qty = loadArray<int32_t>(data + "/qty.i32", rows);
        d.price = loadArray<double>(data + "/price.f64", rows);
        d.a = loadArray<double>(data + "/a.f64", rows);
        d.b = loadArray<double>(data + "/b.f64", rows);
    }
    auto session = krv::KalveroLib::createSession();
    session->setVariable("a", numberVector(krv::DT_DOUBLE, d.a));
    session->setVariable("b", numberVector(krv::DT_DOUBLE, d.b));
    session->setVariable("price", numberVector(krv::DT_DOUBLE, d.price));
    krv::TableSP t100 = marketTable(d, d.sym100, 100);
    krv::TableSP t5000 = marketTable(d, d.sym5000, 5000);
    session->setVariable("r", rightTable(rows));
    if (data.empty()) std::printf("%-18s %10s   (%" PRId64 " rows, best of %d)\n", "workload", "engine ms", rows, runs);
    for (const Workload& w : WORKLOADS) {
        if (!only.empty() && ("," + only + ",").find("," + std::string(w.name) + ",") == std::string::npos) continue;
        std::string table = w.table;
        if (!table.empty()) session->setVariable("t", table == "t100" ? t100 : t5000);
        krv::ConstantSP code = krv::Script::parseExpression(w.script);
        krv::ConstantSP result;
        double t = 1e100;
        for (int r = 0; r < runs; ++r) {
            result = krv::ConstantSP();  // the previous result is freed outside the timing
            t = std::min(t, bestSeconds(1, [&] { result = krv::Script::evaluate(session->getHeap(), code); }));
        }
        if (!results.empty()) writeResult(results, w.name, result);
        std::printf("%s %.3f\n", w.name, t * 1e3);
        std::fflush(stdout);
    }
    return 0;
}
