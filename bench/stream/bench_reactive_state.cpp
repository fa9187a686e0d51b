// Reactive state engine against the batch window built-ins.
//
// Workload: rows of 100 symbols in random order (SYMBOL sym, DOUBLE price,
// INT qty); metrics mavg(price, 20), msum(qty, 20), mstd(price, 20); appends
// of 1000 rows, built before timing. Reported: ns/row over 1M and over 10M
// rows (each on a fresh engine; target: the 10M figure <= 1.1x the 1M one),
// the peer (the three batch built-ins over the whole 10M-row columns; target:
// the engine <= 3x the peer per row) and the state's memory per key.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "krv/builtin_registry.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/stream/reactive_state_engine.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

constexpr INDEX ROWS = 10000000;
constexpr INDEX BATCH = 1000;

struct Data {
    VectorSP sym, price, qty;
    std::vector<TableSP> batches;
};

Data makeData() {
    std::mt19937_64 rng(42);
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("SYM" + std::to_string(i));
    std::vector<int> codes(ROWS);
    std::vector<double> price(ROWS);
    std::vector<int> qty(ROWS);
    for (INDEX i = 0; i < ROWS; ++i) {
        codes[i] = static_cast<int>(rng() % 100);
        price[i] = 10 + static_cast<double>(rng() % 100000) / 1000.0;
        qty[i] = static_cast<int>(rng() % 1000) + 1;
    }
    Data d;
    d.sym = Util::createVector(DT_SYMBOL, 0, ROWS);
    std::vector<std::string> texts(BATCH);
    for (INDEX start = 0; start < ROWS; start += BATCH) {
        for (INDEX i = 0; i < BATCH; ++i) texts[i] = names[codes[start + i]];
        d.sym->appendString(texts.data(), BATCH);
    }
    d.price = Util::createVector(DT_DOUBLE, 0, ROWS);
    d.price->appendDouble(price.data(), ROWS);
    d.qty = Util::createVector(DT_INT, 0, ROWS);
    d.qty->appendInt(qty.data(), ROWS);
    for (INDEX start = 0; start < ROWS; start += BATCH) {
        d.batches.push_back(Util::createTable({"sym", "price", "qty"},
                                              {d.sym->getSubVector(start, BATCH), d.price->getSubVector(start, BATCH),
                                               d.qty->getSubVector(start, BATCH)}));
    }
    return d;
}

struct Run {
    double nsPerRow;
    double bytesPerKey;
};

// A fresh engine fed the first `rows` rows.
Run runEngine(const SmartPointer<Session>& session, const Data& d, INDEX rows, const std::string& name) {
    ConstantSP metrics = KalveroLib::execute(
        session, "[parseExpr(\"mavg(price, 20)\"), parseExpr(\"msum(qty, 20)\"), parseExpr(\"mstd(price, 20)\")]");
    // The output's storage is written once before timing, so the figures
    // measure the engine rather than the kernel's first touch of fresh pages.
    TableSP output = Util::createTable({"sym", "a", "b", "c"}, {DT_SYMBOL, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE}, rows, rows);
    output->clear();
    std::vector<ConstantSP> args{new String(name), metrics, d.batches[0]->getInstance(0), output, new String("sym")};
    ConstantSP created = KalveroLib::execute(session, "createReactiveStateEngine", args);
    auto* engine = static_cast<ReactiveStateEngine*>(created.get());
    double seconds = bestSeconds(1, [&] {
        for (INDEX b = 0; b < rows / BATCH; ++b) engine->appendMsg(d.batches[b], 1);
    });
    Run r{seconds * 1e9 / rows, static_cast<double>(engine->memoryUsed()) / engine->keyCount()};
    if (output->rows() != rows) std::printf("  output has %d rows, expected %d\n", output->rows(), rows);
    StreamEngineManager::instance().remove(name);
    return r;
}

double peerNsPerRow(const Data& d) {
    FunctionDefSP mavg = BuiltinRegistry::find("mavg"), msum = BuiltinRegistry::find("msum"),
                  mstd = BuiltinRegistry::find("mstd");
    ConstantSP w = new Int(20);
    double seconds = bestSeconds(3, [&] {
        std::vector<ConstantSP> a{d.price, w}, b{d.qty, w}, c{d.price, w};
        ConstantSP x = mavg->call(nullptr, a), y = msum->call(nullptr, b), z = mstd->call(nullptr, c);
        if (x->size() + y->size() + z->size() != 3 * ROWS) std::printf("  unexpected peer sizes\n");
    });
    return seconds * 1e9 / ROWS;
}

}  // namespace

int main() {
    Data d = makeData();
    SmartPointer<Session> session = KalveroLib::createSession();
    Run small = runEngine(session, d, 1000000, "bench_rse_1m");
    Run large = runEngine(session, d, ROWS, "bench_rse_10m");
    double peer = peerNsPerRow(d);
    std::printf("reactive state engine, 100 symbols, mavg/msum/mstd(20), appends of %d rows\n", BATCH);
    std::printf("  1M rows:  %.1f ns/row\n", small.nsPerRow);
    std::printf("  10M rows: %.1f ns/row  (%.2fx the 1M figure; target <= 1.1x)\n", large.nsPerRow,
                large.nsPerRow / small.nsPerRow);
    std::printf("  peer (batch built-ins over whole 10M columns): %.1f ns/row; engine %.2fx the peer (target <= 3x)\n",
                peer, large.nsPerRow / peer);
    std::printf("  state memory per key: %.0f bytes\n", large.bytesPerKey);
    return 0;
}
