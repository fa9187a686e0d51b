// The futures and options engines on day bars with native callbacks (the
// engines' own cost): 1,000 contracts x 250 day bars, matchingMode 3, an
// onBar that does nothing, so every bar is parsed, priced and handed to the
// strategy and every day settled. Figures: nanoseconds per bar of each
// engine, their ratio, and heap allocations per bar; best of three runs.
#include <cstdio>
#include <string>
#include <vector>

#include "Derivatives/FutureBacktestEngine.h"
#include "Derivatives/OptionBacktestEngine.h"
#include "bench_util.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

constexpr int SYMBOLS = 1000;
constexpr int DAYS = 250;
constexpr int RUNS = 3;
constexpr int FIRST_DATE = 19724;  // 2024-01-02
constexpr long long DAY_MS = 86400000LL;

// A callback that does nothing: what remains is the engine's own work.
class NoOp : public FunctionDef {
public:
    explicit NoOp(int params) : FunctionDef(USER_DEFINED_FUNC, "noop", params, params, false, false, false, false) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return Util::createConstant(DT_VOID); }
};

std::vector<std::string> symbols() {
    std::vector<std::string> out;
    for (int s = 0; s < SYMBOLS; ++s) out.push_back("C" + std::to_string(s));
    return out;
}

TableSP reference(bool options) {
    const std::vector<std::string> s = symbols();
    auto doubles = [&](double v) {
        VectorSP c = Util::createVector(DT_DOUBLE, SYMBOLS);
        for (int i = 0; i < SYMBOLS; ++i) c->setDouble(i, v);
        return c;
    };
    auto ints = [&](int v, DATA_TYPE t = DT_INT) {
        VectorSP c = Util::createVector(t, SYMBOLS);
        for (int i = 0; i < SYMBOLS; ++i) c->setInt(i, v);
        return c;
    };
    VectorSP names = Util::createVector(DT_STRING, SYMBOLS);
    for (int i = 0; i < SYMBOLS; ++i) names->setString(i, s[i]);
    if (!options)
        return Util::createTable({"symbol", "multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                                  "commission", "deliveryCommissionMode"},
                                 {names, doubles(10), doubles(0.1), doubles(1), doubles(1), doubles(1),
                                  doubles(0.0001), ints(2)});
    return Util::createTable({"symbol", "underlyingAssetType", "multiplier", "type", "strikePrice", "marginRatio",
                              "tradeUnit", "priceUnit", "priceTick", "commission", "deliveryCommissionMode",
                              "lastTradingDay", "exerciseDate", "exerciseSettlementDate"},
                             {names, ints(1), doubles(10), ints(1), doubles(100), doubles(0.1), doubles(1),
                              doubles(1), doubles(1), doubles(0.0001), ints(2), ints(FIRST_DATE + 400, DT_DATE),
                              ints(FIRST_DATE + 400, DT_DATE), ints(FIRST_DATE + 400, DT_DATE)});
}

TableSP bars(bool options) {
    const int rows = SYMBOLS * DAYS + 1;
    const std::vector<std::string> s = symbols();
    VectorSP sym = Util::createVector(DT_STRING, rows), src = Util::createVector(DT_STRING, rows);
    VectorSP time = Util::createVector(DT_TIMESTAMP, rows), day = Util::createVector(DT_DATE, rows);
    std::vector<VectorSP> prices;
    for (int k = 0; k < 4; ++k) prices.push_back(Util::createVector(DT_DOUBLE, rows));
    VectorSP volume = Util::createVector(DT_LONG, rows);
    VectorSP up = Util::createVector(DT_DOUBLE, rows), down = Util::createVector(DT_DOUBLE, rows);
    VectorSP underlying = Util::createVector(DT_DOUBLE, rows);
    for (int r = 0; r < rows; ++r) {
        const int d = r / SYMBOLS;
        const bool end = r == rows - 1;
        sym->setString(r, end ? "END" : s[r % SYMBOLS]);
        src->setString(r, "X");
        time->setLong(r, (FIRST_DATE + (end ? DAYS : d)) * DAY_MS + 15 * 3600000LL);
        day->setInt(r, FIRST_DATE + (end ? DAYS - 1 : d));
        const double p = 100 + (r % 7) - 3;
        for (auto& c : prices) c->setDouble(r, p);
        volume->setLong(r, 100);
        up->setDouble(r, 0);
        down->setDouble(r, 0);
        underlying->setDouble(r, 100);
    }
    std::vector<std::string> names{"symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                   "close", "volume", "upLimitPrice", "downLimitPrice"};
    std::vector<ConstantSP> cols{sym, src, time, day, prices[0], prices[1], prices[2], prices[3], volume, up, down};
    if (options) names.push_back("underlyingPrice"), cols.push_back(underlying);
    return Util::createTable(names, cols);
}

template <class Engine>
double runOnce(Heap* heap, bool options, const TableSP& table, long long& allocations) {
    static int n = 0;
    BacktestConfig c;
    c.strategy = options ? OPTION_ACCOUNT : FUTURES_ACCOUNT;
    c.dataType = 4;
    c.matchingMode = 3;
    c.startDate = FIRST_DATE;
    c.endDate = FIRST_DATE + 400;
    c.cash = 1e9;
    c.maintenanceMargin = 0.75;
    c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    SmartPointer<Engine> engine(new Engine(heap, "bench" + std::to_string(++n), c, reference(options)));
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[2] = new NoOp(3);
    engine->initializeEngine(heap, callbacks, engine->contextDict);
    const long long before = g_allocations.load();
    const double seconds = bestSeconds(1, [&] { engine->appendQuotationMsg(heap, table); });
    allocations = g_allocations.load() - before;
    engine->Uninitialize(heap);
    return seconds;
}

}  // namespace

int main() {
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    const TableSP futuresBars = bars(false);
    const TableSP optionBars = bars(true);
    double futures = 1e100, options = 1e100;
    long long futuresAllocs = 0, optionAllocs = 0;
    for (int r = 0; r < RUNS; ++r) {
        long long a = 0;
        futures = std::min(futures, runOnce<FutureBacktestEngine>(heap, false, futuresBars, a));
        futuresAllocs = a;
        options = std::min(options, runOnce<OptionBacktestEngine>(heap, true, optionBars, a));
        optionAllocs = a;
    }
    const double bars = static_cast<double>(SYMBOLS) * DAYS;
    std::printf("futures day bars: %.1f ns/bar (%.3f s), %.3f allocations/bar\n", futures * 1e9 / bars, futures,
                futuresAllocs / bars);
    std::printf("options day bars: %.1f ns/bar (%.3f s), %.3f allocations/bar\n", options * 1e9 / bars, options,
                optionAllocs / bars);
    std::printf("options / futures time: %.2f\n", options / futures);
    return 0;
}
