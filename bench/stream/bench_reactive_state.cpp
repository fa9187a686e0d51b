// Reactive state engine against a hand-written per-key loop doing the same work.
//
// Workload: rows of 100 symbols in random order (SYMBOL sym, DOUBLE price,
// INT qty); metrics mavg(price, 20), msum(qty, 20), mstd(price, 20); appends
// of 1000-row tables, built before timing.
//
// The engine: a reactive state engine keyed by sym, fed the tables one by
// one, writing one output row (sym and the three metrics) per input row.
// The peer: one loop over the same tables, row by row: the row's key found
// from its symbol code (each code of the symbols' base resolved once through
// a hash map of the symbol text, as the engine does), the key's last 20
// prices and quantities
// in its own rings, running sums for mavg and msum and shifted sums of
// powers for mstd (null until a key has 20 rows), the same three metrics and
// the symbol's code written to preallocated output columns. Its outputs are checked
// against the engine's on the 1M run.
//
// Reported, each the best of 3 runs: ns/row of the engine over 1M and over
// 10M rows (a fresh engine each run; target: the 10M figure <= 1.1x the 1M
// one), the peer's ns/row over the same 10M rows, their ratio, and the
// state's memory per key.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/stream/reactive_state_engine.h"
#include "krv/symbol_base.h"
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
    TableSP output;
};

constexpr int RUNS = 3;

Run runEngineOnce(const SmartPointer<Session>& session, const Data& d, INDEX rows, const std::string& name);

// The best of RUNS fresh engines, each fed the first `rows` rows; the output
// of the last one.
Run runEngine(const SmartPointer<Session>& session, const Data& d, INDEX rows, const std::string& name) {
    Run best{0, 0, TableSP()};
    for (int run = 0; run < RUNS; ++run) {
        best.output = TableSP();
        Run r = runEngineOnce(session, d, rows, name);
        if (run == 0 || r.nsPerRow < best.nsPerRow) best.nsPerRow = r.nsPerRow;
        best.bytesPerKey = r.bytesPerKey;
        best.output = r.output;
    }
    return best;
}

// A fresh engine fed the first `rows` rows.
Run runEngineOnce(const SmartPointer<Session>& session, const Data& d, INDEX rows, const std::string& name) {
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
    Run r{seconds * 1e9 / rows, static_cast<double>(engine->memoryUsed()) / engine->keyCount(), output};
    if (output->rows() != rows) std::printf("  output has %d rows, expected %d\n", output->rows(), rows);
    StreamEngineManager::instance().remove(name);
    return r;
}

constexpr int WINDOW = 20;

// One key's window: the last WINDOW prices and quantities, their sums, and
// the prices' sums of powers around the key's first price.
struct KeyWindow {
    double prices[WINDOW];
    double qtys[WINDOW];
    long long rows = 0;
    double priceSum = 0, qtySum = 0;
    double shift = 0, s1 = 0, s2 = 0;
};

// The peer's outputs, one row per input row.
struct PeerOutput {
    std::vector<int> sym;  // codes of the input's symbol base
    std::vector<double> avg, sum, std;
};

void peerRun(const Data& d, INDEX rows, PeerOutput& out) {
    std::unordered_map<std::string, int> slots;
    std::vector<int> slotOfCode;
    std::vector<KeyWindow> windows;
    INDEX r = 0;
    double priceBuf[BATCH];
    int qtyBuf[BATCH];
    for (INDEX b = 0; b < rows / BATCH; ++b) {
        const TableSP& batch = d.batches[b];
        const Vector& sym = static_cast<Vector&>(*batch->getColumn(0));
        const int* codes = static_cast<const int*>(sym.getDataArray());
        SymbolBaseSP base = sym.getSymbolBase();
        const double* price = static_cast<Vector&>(*batch->getColumn(1)).getDoubleConst(0, BATCH, priceBuf);
        const int* qty = static_cast<Vector&>(*batch->getColumn(2)).getIntConst(0, BATCH, qtyBuf);
        for (INDEX i = 0; i < BATCH; ++i, ++r) {
            const int code = codes[i];
            if (static_cast<size_t>(code) >= slotOfCode.size()) slotOfCode.resize(code + 1, -1);
            int& slot = slotOfCode[code];
            if (slot < 0) {
                auto found = slots.emplace(base->getSymbol(code), static_cast<int>(windows.size())).first;
                if (found->second == static_cast<int>(windows.size())) windows.emplace_back();
                slot = found->second;
            }
            KeyWindow& w = windows[slot];
            const double p = price[i], q = qty[i];
            const int at = static_cast<int>(w.rows % WINDOW);
            if (w.rows == 0) w.shift = p;
            if (w.rows >= WINDOW) {
                const double leaving = w.prices[at] - w.shift;
                w.priceSum -= w.prices[at];
                w.qtySum -= w.qtys[at];
                w.s1 -= leaving;
                w.s2 -= leaving * leaving;
            }
            w.prices[at] = p;
            w.qtys[at] = q;
            w.priceSum += p;
            w.qtySum += q;
            const double entering = p - w.shift;
            w.s1 += entering;
            w.s2 += entering * entering;
            ++w.rows;
            out.sym[r] = code;
            if (w.rows < WINDOW) {
                out.avg[r] = out.sum[r] = out.std[r] = NULL_DOUBLE;
                continue;
            }
            out.avg[r] = w.priceSum / WINDOW;
            out.sum[r] = w.qtySum;
            const double var = (w.s2 - w.s1 * w.s1 / WINDOW) / (WINDOW - 1);
            out.std[r] = std::sqrt(var < 0 ? 0 : var);
        }
    }
}

double peerNsPerRow(const Data& d, INDEX rows, PeerOutput& out) {
    out.sym.assign(rows, 0);
    out.avg.assign(rows, 0);
    out.sum.assign(rows, 0);
    out.std.assign(rows, 0);
    return bestSeconds(RUNS, [&] { peerRun(d, rows, out); }) * 1e9 / rows;
}

// The largest difference between the peer's and the engine's metrics, relative
// to the value; a row null on one side only counts as 1.
double largestDifference(const Data& d, const PeerOutput& peer, const TableSP& engine) {
    double worst = 0;
    const INDEX rows = engine->rows();
    if (rows != static_cast<INDEX>(peer.avg.size())) return 1;
    const std::vector<double>* columns[] = {&peer.avg, &peer.sum, &peer.std};
    for (int c = 0; c < 3; ++c) {
        const ConstantSP column = engine->getColumn(c + 1);
        for (INDEX r = 0; r < rows; ++r) {
            const double e = column->getDouble(r), p = (*columns[c])[r];
            if ((e == NULL_DOUBLE) != (p == NULL_DOUBLE)) return 1;
            if (e == NULL_DOUBLE) continue;
            worst = std::max(worst, std::fabs(e - p) / std::max(1.0, std::fabs(e)));
        }
    }
    const ConstantSP sym = engine->getColumn(0);
    for (INDEX r = 0; r < rows; ++r)
        if (sym->getString(r) != d.sym->getSymbolBase()->getSymbol(peer.sym[r])) return 1;
    return worst;
}

}  // namespace

int main() {
    Data d = makeData();
    SmartPointer<Session> session = KalveroLib::createSession();
    Run small = runEngine(session, d, 1000000, "bench_rse_1m");
    PeerOutput check;
    peerNsPerRow(d, 1000000, check);
    const double difference = largestDifference(d, check, small.output);
    small.output = TableSP();
    Run large = runEngine(session, d, ROWS, "bench_rse_10m");
    large.output = TableSP();
    PeerOutput out;
    double peer = peerNsPerRow(d, ROWS, out);
    std::printf("reactive state engine, 100 symbols, mavg/msum/mstd(20), appends of %d rows\n", BATCH);
    std::printf("  engine, 1M rows:  %.1f ns/row\n", small.nsPerRow);
    std::printf("  engine, 10M rows: %.1f ns/row  (%.2fx the 1M figure; target <= 1.1x)\n", large.nsPerRow,
                large.nsPerRow / small.nsPerRow);
    std::printf("  peer, hand-written per-key loop over the same 10M rows: %.1f ns/row; engine / peer %.2fx\n", peer,
                large.nsPerRow / peer);
    std::printf("  peer's metrics against the engine's over 1M rows: largest relative difference %.2g%s\n",
                difference, difference < 1e-9 ? "" : "  <- NOT the same");
    std::printf("  state memory per key: %.0f bytes\n", large.bytesPerKey);
    return 0;
}
