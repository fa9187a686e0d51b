// The multi-asset engine against its accounts run alone: synthetic minute
// bars of 500 stocks and 50 futures, 240 minutes x 5 days (660,000 rows), a
// native moving-average crossover per symbol (5 and 20 closes) submitting a
// limit order at the close on each cross. The multi-asset engine takes them
// in one table per day (unified) and in one table per asset and day
// (per-asset); the baseline is a stock engine on the stock rows plus a
// futures engine on the futures rows, with the same strategy, its time the
// sum of the two. Every order form's message is built once and refilled per
// order. Also: every run again with a strategy that does nothing (the
// engines' own cost) and a snapshot run (100 stocks and 20 futures,
// 1,000,000 rows). Figures: rows per second, the ratio to the baseline, heap
// allocations per row after the first day, what was traded (equal on both
// sides), the time inside onBar and submitOrder and the allocations of the
// strategy's own code (included in allocations per row); best of three runs.
// BENCH_MULTI_ONLY picks variants (see selected()); BENCH_MULTI_TRACE prints
// the allocations of each append.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/array_vector.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "util/Schema.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int STOCKS = 500;
constexpr int FUTURES = 50;
constexpr int MINUTES = 240;
constexpr int DAYS = 5;
constexpr int RUNS = 3;
constexpr int FIRST_DATE = 19724;  // 2024.01.02, a Tuesday
constexpr long long DAY_MS = 86400000LL;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The trading days: weekdays from the first date.
std::vector<int> tradingDays(int count) {
    std::vector<int> days;
    for (int d = FIRST_DATE; static_cast<int>(days.size()) < count; ++d)
        if ((d + 3) % 7 < 5) days.push_back(d);
    return days;
}

std::string stockName(int i) {
    char text[24];
    std::snprintf(text, sizeof(text), "%06d.XSHG", 600000 + i);
    return text;
}
std::string futuresName(int i) { return "F" + std::to_string(i); }

long long minuteTime(int date, int minute) { return date * DAY_MS + 34200000LL + minute * 60000LL; }

// Seeded random walks of closes, rounded to cents: [symbol][day * MINUTES + minute].
std::vector<std::vector<double>> walks(int symbols, double start, unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> step(0, 0.002);
    std::vector<std::vector<double>> out(symbols);
    for (auto& path : out) {
        double price = start;
        for (int k = 0; k < DAYS * MINUTES; ++k) {
            price *= 1 + step(random);
            path.push_back(std::round(price * 100) / 100);
        }
    }
    return out;
}

// The bar columns of one day of one asset (rows by minute, then symbol);
// stock rows without symbolSource and tradingDay, futures rows with them, and
// the unified layout with both plus assetType.
struct BarColumns {
    std::vector<std::string> symbols, sources;
    std::vector<long long> times, volumes;
    std::vector<int> days, assets;
    std::vector<double> closes;
};

void addRows(BarColumns& c, int date, int minute, int day, const std::vector<std::vector<double>>& paths, bool stock) {
    for (size_t s = 0; s < paths.size(); ++s) {
        c.symbols.push_back(stock ? stockName(static_cast<int>(s)) : futuresName(static_cast<int>(s)));
        c.sources.push_back(stock ? "XSHG" : "X");
        c.times.push_back(minuteTime(date, minute));
        c.days.push_back(date);
        c.closes.push_back(paths[s][day * MINUTES + minute]);
        c.volumes.push_back(1000000);
        c.assets.push_back(stock ? 0 : 1);
    }
}

VectorSP strings(const std::vector<std::string>& values, DATA_TYPE type = DT_STRING) {
    VectorSP v = Util::createVector(type, static_cast<INDEX>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) v->setString(static_cast<INDEX>(i), values[i]);
    return v;
}
VectorSP longs(const std::vector<long long>& values, DATA_TYPE type = DT_LONG) {
    VectorSP v = Util::createVector(type, static_cast<INDEX>(values.size()));
    v->setLong(0, static_cast<int>(values.size()), values.data());
    return v;
}
VectorSP ints(const std::vector<int>& values, DATA_TYPE type = DT_INT) {
    VectorSP v = Util::createVector(type, static_cast<INDEX>(values.size()));
    v->setInt(0, static_cast<int>(values.size()), values.data());
    return v;
}
VectorSP doubles(const std::vector<double>& values) {
    VectorSP v = Util::createVector(DT_DOUBLE, static_cast<INDEX>(values.size()));
    v->setDouble(0, static_cast<int>(values.size()), values.data());
    return v;
}
VectorSP zeros(size_t n) { return doubles(std::vector<double>(n, 0.0)); }

enum class Layout { STOCK_ALONE, FUTURES_ALONE, UNIFIED };

TableSP barTable(const BarColumns& c, Layout layout) {
    const size_t n = c.closes.size();
    VectorSP close = doubles(c.closes);
    if (layout == Layout::STOCK_ALONE)
        return Util::createTable(stockBarBufferCols().names,
                                 {strings(c.symbols), longs(c.times, DT_TIMESTAMP), close, close, close, close,
                                  longs(c.volumes), zeros(n), zeros(n)});
    std::vector<std::string> names{"symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high",
                                   "close", "volume", "upLimitPrice", "downLimitPrice"};
    std::vector<ConstantSP> cols{strings(c.symbols, layout == Layout::UNIFIED ? DT_SYMBOL : DT_STRING),
                                 strings(c.sources, layout == Layout::UNIFIED ? DT_SYMBOL : DT_STRING),
                                 longs(c.times, DT_TIMESTAMP),
                                 ints(c.days, DT_DATE),
                                 close,
                                 close,
                                 close,
                                 close,
                                 longs(c.volumes),
                                 zeros(n),
                                 zeros(n)};
    if (layout == Layout::UNIFIED) names.push_back("assetType"), cols.push_back(ints(c.assets));
    return Util::createTable(names, cols);
}

// The closing END row of a bar table of the layout.
void appendEnd(BarColumns& c, int date) {
    c.symbols.push_back("END");
    c.sources.push_back("X");
    c.times.push_back(minuteTime(date, MINUTES + 60));
    c.days.push_back(date);
    c.closes.push_back(0);
    c.volumes.push_back(0);
    c.assets.push_back(0);
}

struct Days {
    std::vector<TableSP> stock, futures, unified;
    long long rows = 0;
    long long firstDayRows = 0;
};

Days makeDays() {
    const std::vector<int> dates = tradingDays(DAYS);
    const auto stockPaths = walks(STOCKS, 10, 7);
    const auto futuresPaths = walks(FUTURES, 4000, 11);
    Days out;
    for (int d = 0; d < DAYS; ++d) {
        BarColumns stock, futures, unified;
        for (int m = 0; m < MINUTES; ++m) {
            addRows(stock, dates[d], m, d, stockPaths, true);
            addRows(futures, dates[d], m, d, futuresPaths, false);
            addRows(unified, dates[d], m, d, stockPaths, true);
            addRows(unified, dates[d], m, d, futuresPaths, false);
        }
        if (d == DAYS - 1) {
            appendEnd(stock, dates[d]);
            appendEnd(futures, dates[d]);
            appendEnd(unified, dates[d]);
        }
        out.stock.push_back(barTable(stock, Layout::STOCK_ALONE));
        out.futures.push_back(barTable(futures, Layout::FUTURES_ALONE));
        out.unified.push_back(barTable(unified, Layout::UNIFIED));
        const long long rows = (STOCKS + FUTURES) * MINUTES;
        out.rows += rows;
        if (d == 0) out.firstDayRows = rows;
    }
    return out;
}

TableSP futuresReference(bool multi) {
    std::vector<std::string> symbols;
    for (int i = 0; i < FUTURES; ++i) symbols.push_back(futuresName(i));
    const size_t n = symbols.size();
    auto d = [n](double v) { return doubles(std::vector<double>(n, v)); };
    if (!multi)
        return Util::createTable({"symbol", "multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                                  "commission", "deliveryCommissionMode"},
                                 {strings(symbols), d(10), d(0.1), d(1), d(0.01), d(0.01), d(0.0001),
                                  ints(std::vector<int>(n, 2))});
    const int last = FIRST_DATE + 400;
    return Util::createTable(
        {"symbol", "assetType", "optType", "strikePrice", "multiplier", "marginRatio", "tradeUnit", "priceUnit",
         "priceTick", "commission", "deliveryCommissionMode", "lastTradingDay", "exerciseDate",
         "exerciseSettlementDate"},
        {strings(symbols), ints(std::vector<int>(n, 1)), ints(std::vector<int>(n, 1)), d(0), d(10), d(0.1), d(1),
         d(0.01), d(0.01), d(0.0001), ints(std::vector<int>(n, 2)), ints(std::vector<int>(n, last), DT_DATE),
         ints(std::vector<int>(n, last), DT_DATE), ints(std::vector<int>(n, last), DT_DATE)});
}

// The order message of each engine: the stock form, the futures form, or
// the multi-asset 12-field tuple.
enum class OrderForm { STOCK, FUTURES, MULTI };

// A moving-average crossover per symbol over the closes of each onBar: a
// limit buy at the close when the 5-close average crosses above the
// 20-close one, a sale of what is held when it crosses below (crosses within
// 1e-9 ignored). The strategy's own messages are built once and refilled for
// each order, in every order form alike: the engines read an order's fields
// while submitOrder runs and keep none of them.
class Crossover : public FunctionDef {
public:
    Crossover(ConstantSP& handle, long long& orders, double& inBar, double& inSubmit, long long& ownAllocations,
              const bool& counting, OrderForm form)
        : FunctionDef(USER_DEFINED_FUNC, "onBar", 3, 3, false, false, false, false),
          handle_(handle),
          orders_(orders),
          inBar_(inBar),
          inSubmit_(inSubmit),
          ownAllocations_(ownAllocations),
          counting_(counting),
          form_(form) {
        std::vector<ConstantSP> fields;
        if (form == OrderForm::MULTI)
            fields = {symbol_, source_, time_, new Int(5), price_, new Double(0), new Double(0), qty_, direction_,
                      new Double(0), new Int(0), new Timestamp(0)};
        else if (form == OrderForm::STOCK)
            fields = {symbol_, time_, new Int(5), price_, qty_, direction_};
        else
            fields = {symbol_, source_, time_, new Int(5), price_, new Double(0), qty_, direction_, new Int(0)};
        VectorSP order = Util::createVector(DT_ANY, 0, static_cast<INDEX>(fields.size()));
        for (const ConstantSP& f : fields) order->append(f);
        order->setFlag(Constant::FLAG_TUPLE, true);
        submitArgs_ = {ConstantSP(), order, new String("ma")};
    }

    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override {
        const Clock::time_point start = Clock::now();
        const long long allocationsAtStart = g_allocations.load();
        submitAllocations_ = 0;
        const ConstantSP& messages = args[1];
        ConstantSP keys = messages->keys();
        ConstantSP values = messages->values();
        for (INDEX i = 0; i < keys->size(); ++i) {
            const ConstantSP message = values->get(i);
            symbolText_ = keys->getString(i);
            const double close = message->getMember(closeKey_)->getDouble();
            const long long time = message->getMember(timeKey_)->getLong();
            State& s = states_[symbolText_];
            s.closes[s.count % 20] = close;
            ++s.count;
            if (s.count < 20) continue;
            double fast = 0, slow = 0;
            for (int k = 0; k < 20; ++k) {
                const double c = s.closes[(s.count - 1 - k) % 20];
                slow += c;
                if (k < 5) fast += c;
            }
            const double diff = fast / 5 - slow / 20;
            const int sign = diff > 1e-9 ? 1 : diff < -1e-9 ? -1 : 0;
            if (sign != 0 && s.lastSign != 0 && sign != s.lastSign) {
                const bool stock = symbolText_[0] != 'F';
                if (sign > 0) {
                    submit(heap, stock, time, close, 1);
                    s.held = true;
                } else if (s.held) {
                    submit(heap, stock, time, close, 3);
                    s.held = false;
                }
            }
            if (sign != 0) s.lastSign = sign;
        }
        inBar_ += seconds(start);
        if (counting_) ownAllocations_ += g_allocations.load() - allocationsAtStart - submitAllocations_;
        return result_;
    }
    using FunctionDef::call;

private:
    struct State {
        double closes[20] = {};
        long long count = 0;
        int lastSign = 0;
        bool held = false;
    };

    void submit(Heap* heap, bool stock, long long time, double price, int direction) {
        symbol_->setString(symbolText_);
        source_->setString(stock ? "XSHG" : "X");
        time_->setLong(time);
        price_->setDouble(price);
        const int qty = stock ? 100 : 1;
        if (form_ == OrderForm::MULTI)
            qty_->setInt(qty);
        else
            qty_->setLong(qty);
        direction_->setInt(direction);
        submitArgs_[0] = handle_;
        const Clock::time_point start = Clock::now();
        const long long allocationsAtStart = g_allocations.load();
        BacktestManagerImpl::getInstance().submitOrder(heap, submitArgs_);
        submitAllocations_ += g_allocations.load() - allocationsAtStart;
        inSubmit_ += seconds(start);
        ++orders_;
    }

    ConstantSP& handle_;
    long long& orders_;
    double& inBar_;
    double& inSubmit_;
    // The allocations of the strategy's own code (its reads of the message
    // dictionary: keys() and values() make vectors), counted while `counting_`.
    long long& ownAllocations_;
    const bool& counting_;
    long long submitAllocations_ = 0;
    const OrderForm form_;
    // The refilled fields of the order message (orderQty is INT in the
    // multi-asset tuple, LONG in the others).
    ConstantSP symbol_ = new String(""), source_ = new String(""), time_ = new Timestamp(0), price_ = new Double(0),
               qty_ = form_ == OrderForm::MULTI ? ConstantSP(new Int(0)) : ConstantSP(new Long(0)),
               direction_ = new Int(0);
    std::vector<ConstantSP> submitArgs_;  // engine, order, label
    std::string symbolText_;
    ConstantSP closeKey_ = new String("close");
    ConstantSP timeKey_ = new String("tradeTime");
    ConstantSP result_ = Util::createConstant(DT_VOID);
    std::unordered_map<std::string, State> states_;
};

class Noop : public FunctionDef {
public:
    Noop(const std::string& name, int params)
        : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false) {}
    // One result for every call, so the callback itself allocates nothing.
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return result_; }
    using FunctionDef::call;

private:
    ConstantSP result_ = Util::createConstant(DT_VOID);
};

DictionarySP baseConfig(const std::string& group, int dataType, int lastDate) {
    DictionarySP config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    config->set(new String("startDate"), new Date(FIRST_DATE));
    config->set(new String("endDate"), new Date(lastDate));
    config->set(new String("strategyGroup"), new String(group));
    config->set(new String("dataType"), new Int(dataType));
    config->set(new String("matchingMode"), new Int(1));
    config->set(new String("commission"), new Double(0.0001));
    config->set(new String("tax"), new Double(0.0));
    return config;
}

struct Run {
    double seconds = 0;
    long long allocations = 0;  // after the first day
    long long orders = 0;
    long long trades = 0;  // trade rows with a price and a quantity
    double traded = 0;     // their sum of price x quantity
    double inBar = 0;      // seconds inside onBar (the strategy, its submissions included)
    double inSubmit = 0;   // seconds inside submitOrder
    long long inStrategy = 0;  // of the allocations, those of onBar's own code (submitOrder not included)
};

// Creates an engine through the manager with the crossover (or a no-op
// onBar/onSnapshot) and feeds it the appends, the first one untimed for
// allocations.
template <class Append>
Run runEngine(Heap* heap, const std::string& name, const DictionarySP& config, const ConstantSP& reference,
              OrderForm form, bool noop, int appends, Append append) {
    Run run;
    ConstantSP handle;
    bool counting = false;
    FunctionDefSP onBar =
        noop ? FunctionDefSP(new Noop("onBar", 3))
             : FunctionDefSP(new Crossover(handle, run.orders, run.inBar, run.inSubmit, run.inStrategy, counting, form));
    std::vector<ConstantSP> args{new String(name),          config,
                                 reference,                 new Noop("initialize", 1),
                                 new Noop("beforeTrading", 1), onBar,
                                 new Noop("onSnapshot", 3), new Noop("onOrder", 2),
                                 new Noop("onTrade", 2),    new Noop("afterTrading", 1),
                                 new Noop("finalize", 1)};
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    handle = manager.createAndInitBacktestEngine(heap, args);
    long long before = 0;
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < appends; ++k) {
        if (k == 1) {
            before = g_allocations.load();
            counting = true;
        }
        const long long at = g_allocations.load();
        append(handle, k);
        if (std::getenv("BENCH_MULTI_TRACE"))
            std::printf("%s append %d: %lld allocations\n", name.c_str(), k, g_allocations.load() - at);
    }
    run.seconds = seconds(start);
    run.allocations = g_allocations.load() - before;
    // What the run traded: trade rows and the sum of price x quantity, the
    // same for the multi-asset engine as for the baseline's two engines.
    std::vector<ConstantSP> query{handle};
    TableSP trades = manager.getTradeDetails(heap, query).staticCast<Table>();
    ConstantSP prices = trades->getColumn("tradePrice"), quantities = trades->getColumn("tradeQty");
    for (INDEX i = 0; i < trades->rows(); ++i) {
        if (prices->isNull(i) || quantities->isNull(i)) continue;
        ++run.trades;
        run.traded += prices->getDouble(i) * quantities->getDouble(i);
    }
    std::vector<ConstantSP> drop{handle};
    manager.destroyBacktestEngine(heap, drop);
    return run;
}

void appendTable(Heap* heap, const ConstantSP& handle, const TableSP& table) {
    std::vector<ConstantSP> args{handle, table};
    BacktestManagerImpl::getInstance().appendQuotationMsg(heap, args);
}

void appendDict(Heap* heap, const ConstantSP& handle, const std::vector<std::pair<std::string, TableSP>>& tables) {
    DictionarySP msg = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    for (const auto& entry : tables) msg->set(new String(entry.first), entry.second);
    std::vector<ConstantSP> args{handle, msg};
    BacktestManagerImpl::getInstance().appendQuotationMsg(heap, args);
}

DictionarySP multiConfig(int dataType, bool unified, int lastDate) {
    DictionarySP config = baseConfig("multiAsset", dataType, lastDate);
    DictionarySP cash = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    cash->set(new String("stock"), new Double(1e9));
    cash->set(new String("futures"), new Double(1e9));
    config->set(new String("cash"), cash);
    config->set(new String("multiAssetQuoteUnifiedInput"), new Bool(unified));
    return config;
}

void reportBars(const char* label, const Run& run, const Days& days, double baseline) {
    const double later = static_cast<double>(days.rows - days.firstDayRows);
    if (run.seconds >= 1e99) return;  // not run (BENCH_MULTI_ONLY)
    std::printf("%-28s %7.3f s %10.0f rows/s  %5.2fx  %7.3f allocations/row  %lld orders  %lld trades  %.6e traded\n",
                label, run.seconds, days.rows / run.seconds, baseline > 0 ? run.seconds / baseline : 1.0,
                run.allocations / later, run.orders, run.trades, run.traded);
    if (run.inBar > 0)
        std::printf("%-28s engine %.3f s, onBar %.3f s (of it submitOrder %.3f s); of the allocations %.3f/row "
                    "the strategy's own\n",
                    "", run.seconds - run.inBar, run.inBar - run.inSubmit, run.inSubmit, run.inStrategy / later);
}

// BENCH_MULTI_ONLY=<variant>[,...] (stock, futures, unified, noop, perasset,
// snapshots) runs only those variants, for profiling one of them.
bool selected(const char* variant) {
    const char* only = std::getenv("BENCH_MULTI_ONLY");
    if (only == nullptr || *only == 0) return true;
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + variant + ",") != std::string::npos;
}

void benchBars(Heap* heap) {
    const Days days = makeDays();
    const int lastDate = tradingDays(DAYS).back();
    Run stock{1e100}, futures{1e100}, unified{1e100}, perAsset{1e100}, unifiedNoop{1e100}, perAssetNoop{1e100};
    Run stockNoop{1e100}, futuresNoop{1e100};
    static int n = 0;
    auto best = [](Run& slot, const Run& run) {
        if (run.seconds < slot.seconds) slot = run;
    };
    // The runs of one round, interleaved so that a change of machine load
    // reaches every variant alike.
    auto stockRun = [&](bool noop) {
        DictionarySP config = baseConfig("stock", 3, lastDate);
        config->set(new String("cash"), new Double(1e9));
        return runEngine(heap, "mbs" + std::to_string(++n), config, Util::createConstant(DT_VOID), OrderForm::STOCK,
                         noop, DAYS, [&](const ConstantSP& h, int k) { appendTable(heap, h, days.stock[k]); });
    };
    auto futuresRun = [&](bool noop) {
        DictionarySP config = baseConfig("futures", 3, lastDate);
        config->set(new String("cash"), new Double(1e9));
        return runEngine(heap, "mbf" + std::to_string(++n), config, futuresReference(false), OrderForm::FUTURES, noop,
                         DAYS, [&](const ConstantSP& h, int k) { appendTable(heap, h, days.futures[k]); });
    };
    auto unifiedRun = [&](bool noop) {
        return runEngine(heap, "mbu" + std::to_string(++n), multiConfig(3, true, lastDate), futuresReference(true),
                         OrderForm::MULTI, noop, DAYS,
                         [&](const ConstantSP& h, int k) { appendDict(heap, h, {{"multiAsset", days.unified[k]}}); });
    };
    auto perAssetRun = [&](bool noop) {
        return runEngine(heap, "mba" + std::to_string(++n), multiConfig(3, false, lastDate), futuresReference(true),
                         OrderForm::MULTI, noop, DAYS, [&](const ConstantSP& h, int k) {
                             appendDict(heap, h, {{"stock", days.stock[k]}, {"futures", days.futures[k]}});
                         });
    };
    for (int r = 0; r < RUNS; ++r) {
        if (selected("stock")) best(stock, stockRun(false));
        if (selected("futures")) best(futures, futuresRun(false));
        if (selected("unified")) best(unified, unifiedRun(false));
        if (selected("perasset")) best(perAsset, perAssetRun(false));
        if (selected("noop")) {
            best(stockNoop, stockRun(true));
            best(futuresNoop, futuresRun(true));
            best(unifiedNoop, unifiedRun(true));
            best(perAssetNoop, perAssetRun(true));
        }
    }
    const double baseline = stock.seconds + futures.seconds;
    std::printf("minute bars: %d stocks and %d futures x %d minutes x %d days (%lld rows), best of %d\n", STOCKS,
                FUTURES, MINUTES, DAYS, days.rows, RUNS);
    Run sum{baseline, stock.allocations + futures.allocations, stock.orders + futures.orders,
            stock.trades + futures.trades, stock.traded + futures.traded, stock.inBar + futures.inBar,
            stock.inSubmit + futures.inSubmit, stock.inStrategy + futures.inStrategy};
    reportBars("baseline (stock + futures)", sum, days, 0);
    reportBars("multi-asset, unified", unified, days, baseline);
    reportBars("multi-asset, per-asset", perAsset, days, baseline);
    // The engines' own cost: every run again with an onBar that does nothing.
    const double noopBaseline = stockNoop.seconds + futuresNoop.seconds;
    Run noopSum{noopBaseline, stockNoop.allocations + futuresNoop.allocations, 0};
    reportBars("no-op baseline", noopSum, days, 0);
    reportBars("no-op multi-asset, unified", unifiedNoop, days, noopBaseline);
    reportBars("no-op multi-asset, per-asset", perAssetNoop, days, noopBaseline);
}

// Snapshots of 100 stocks and 20 futures, 10 levels a side, unified input,
// a strategy that does nothing.
void benchSnapshots(Heap* heap) {
    constexpr int SNAP_STOCKS = 100, SNAP_FUTURES = 20, LEVELS = 10;
    constexpr long long ROWS = 1000000;
    const int symbols = SNAP_STOCKS + SNAP_FUTURES;
    const long long steps = ROWS / symbols;
    const std::vector<int> dates = tradingDays(DAYS);
    const long long perDay = steps / DAYS;
    std::vector<TableSP> tables;
    long long rows = 0, firstDayRows = 0;
    std::mt19937_64 random(5);
    std::uniform_int_distribution<int> tick(-1, 1);
    std::vector<double> mids(symbols);
    for (int s = 0; s < symbols; ++s) mids[s] = s < SNAP_STOCKS ? 10.0 : 4000.0;
    for (int d = 0; d < DAYS; ++d) {
        std::vector<std::string> names, sources;
        std::vector<long long> times, totals, qtyValues;
        std::vector<int> days, assets, rowEnds;
        std::vector<double> lasts, bidValues, askValues;
        for (long long k = 0; k < perDay; ++k) {
            for (int s = 0; s < symbols; ++s) {
                const bool stock = s < SNAP_STOCKS;
                const double tickSize = stock ? 0.01 : 0.2;
                mids[s] = std::round((mids[s] + tick(random) * tickSize) / tickSize) * tickSize;
                names.push_back(stock ? stockName(s) : futuresName(s - SNAP_STOCKS));
                sources.push_back(stock ? "XSHG" : "X");
                times.push_back(dates[d] * DAY_MS + 34200000LL + k * 3000);
                days.push_back(dates[d]);
                assets.push_back(stock ? 0 : 1);
                lasts.push_back(mids[s]);
                totals.push_back(1000);
                for (int l = 0; l < LEVELS; ++l) {
                    bidValues.push_back(mids[s] - (l + 1) * tickSize);
                    askValues.push_back(mids[s] + (l + 1) * tickSize);
                    qtyValues.push_back(100);
                }
                rowEnds.push_back(static_cast<int>(bidValues.size()));
            }
        }
        const size_t n = names.size();
        auto arrays = [&](const std::vector<double>* d, const std::vector<long long>* l) -> ConstantSP {
            VectorSP values = d ? doubles(*d) : longs(*l);
            return new FastArrayVector(ints(rowEnds), values);
        };
        std::vector<std::string> colNames = multiSnapshotCols().names;
        std::vector<ConstantSP> cols{strings(names),
                                     strings(sources),
                                     longs(times, DT_TIMESTAMP),
                                     ints(days, DT_DATE),
                                     doubles(lasts),
                                     zeros(n),
                                     zeros(n),
                                     longs(totals),
                                     longs(totals),
                                     arrays(&bidValues, nullptr),
                                     arrays(nullptr, &qtyValues),
                                     arrays(&askValues, nullptr),
                                     arrays(nullptr, &qtyValues),
                                     zeros(n),
                                     zeros(n),
                                     ints(assets)};
        tables.push_back(Util::createTable(colNames, cols));
        rows += static_cast<long long>(n);
        if (d == 0) firstDayRows = static_cast<long long>(n);
    }
    static int counter = 0;
    Run best{1e100};
    for (int r = 0; r < RUNS; ++r) {
        DictionarySP config = multiConfig(1, true, dates.back() + 1);
        Run run = runEngine(heap, "mbsnap" + std::to_string(++counter), config, futuresReference(true),
                            OrderForm::MULTI, true, DAYS,
                            [&](const ConstantSP& h, int k) { appendDict(heap, h, {{"multiAsset", tables[k]}}); });
        if (run.seconds < best.seconds) best = run;
    }
    std::printf("snapshots: %d stocks and %d futures, %lld rows, no-op onSnapshot: %.3f s, %.0f rows/s, %.3f "
                "allocations/row\n",
                SNAP_STOCKS, SNAP_FUTURES, rows, best.seconds, rows / best.seconds,
                best.allocations / static_cast<double>(rows - firstDayRows));
}

}  // namespace

int main() {
    BacktestManagerImpl::getInstance();
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    benchBars(heap);
    if (selected("snapshots")) benchSnapshots(heap);
    return 0;
}
