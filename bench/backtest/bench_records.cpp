// The backtest records on one seeded stream: 1,000 symbols, 1,000,000 orders
// and 1,000,000 fills over 10 trading days.
//
// Bookkeeping: per closing order the reservation, per fill the release and
// the opening or closing operation, per day updateDate on every position;
// through StockPosition, long and short FuturePosition, BondPosition and
// MarginBuyPosition (positions found by symbol number), against the stock and
// futures bookkeeping by hand over flat arrays. Messages and results: per
// order constructOrder and getOnOrderArgs, per fill getOnTradeInfo and
// onTradeResultJIT, per day 1,000 daily position rows and one portfolio row.
// Figures are nanoseconds and heap allocations per order and per fill after
// the first day, best of three runs.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Derivatives/PositionFutures.h"
#include "Margin/PositionMargin.h"
#include "Stock/PositionStock.h"
#include "backtest/records/records_stream.h"
#include "bench_util.h"
#include "callbacks/OrderTradeCallbacks.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "orders/OrderChecks.h"
#include "results/StatusResults.h"
#include "results/TotalPortfolios.h"
#include "util/TableHelpers.h"
// The counter's free() pairs with its own malloc-based operator new; gcc
// cannot see that through inlined vector destructors.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/allocation_counter.h"
#pragma GCC diagnostic pop

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// Symbol numbers in the stream run from 0 to SYMBOLS - 1 and index g_symbols and the position
// vectors directly, with no bounds check.
constexpr int SYMBOLS = 1000;
// Must be at least 2: day 0 is not counted, and measure divides by DAYS - 1 and by the number of
// orders after day 0.
constexpr int DAYS = 10;
constexpr int ORDERS_PER_DAY = 100000;
constexpr int RUNS = 3;
// Day index d stands for the date FIRST_DATE + d, so the dates are consecutive calendar days and
// weekends are not skipped.
constexpr int FIRST_DATE = 19723;  // 2024-01-01

// Indexed by symbol number. main fills it before any measurement, because the constructors of the
// position books loop over it.
std::vector<std::string> g_symbols;
// The stream that measure replays. main swaps it between measurements, so its content at the
// moment of the call decides what is timed.
std::vector<rectest::StreamDay> g_stream;

// Per-order and per-fill figures of one run after the first day.
struct Figures {
    // The huge start value makes std::min take the first run's time.
    double orderNs = 1e100, fillNs = 1e100, dayNs = 1e100;
    // Unlike the times, these are overwritten by each run, so the reported allocation counts are
    // those of the last run.
    double orderAllocs = 0, fillAllocs = 0;
};

// Times the orders phase, the fills phase and the day change of every day but
// the first; keeps the best of RUNS fresh runs.
template <class Make>
Figures measure(Make make) {
    Figures best;
    using Clock = std::chrono::steady_clock;
    for (int run = 0; run < RUNS; ++run) {
        // Fresh books per run, built outside the timed phases, so no position carries over from
        // the run before. A books type needs order, fill, dayChange and check.
        auto books = make();
        double orderS = 0, fillS = 0, dayS = 0;
        long long orderA = 0, fillA = 0, orders = 0, fills = 0;
        for (int d = 0; d < DAYS; ++d) {
            const rectest::StreamDay& day = g_stream[d];
            long long a0 = g_allocations.load();
            auto t0 = Clock::now();
            // All orders of the day go in before its first fill, so the day's close reservations
            // pile up before any is released. Keeping the phases apart also lets one pair of clock
            // reads cover the whole loop instead of adding a clock call to every order.
            for (const rectest::StreamOrder& o : day) books->order(o);
            auto t1 = Clock::now();
            long long a1 = g_allocations.load();
            for (const rectest::StreamOrder& o : day) books->fill(o);
            auto t2 = Clock::now();
            long long a2 = g_allocations.load();
            // The argument is the index of the day that has just ended; books that need the next
            // date add 1 themselves.
            books->dayChange(d);
            auto t3 = Clock::now();
            // Day 0 still runs in full, so its one-time growth of containers and first touches of
            // memory are done before counting starts.
            if (d == 0) continue;
            orderS += std::chrono::duration<double>(t1 - t0).count();
            fillS += std::chrono::duration<double>(t2 - t1).count();
            dayS += std::chrono::duration<double>(t3 - t2).count();
            orderA += a1 - a0, fillA += a2 - a1;
            // Each stream entry is replayed once as an order and once as a fill, so both divisors
            // are equal: with 100,000 entries a day and 9 counted days, 900,000.
            orders += static_cast<long long>(day.size()), fills += static_cast<long long>(day.size());
        }
        // Seconds to nanoseconds per order: 0.09 s over 900,000 orders gives 100 ns.
        best.orderNs = std::min(best.orderNs, orderS * 1e9 / orders);
        best.fillNs = std::min(best.fillNs, fillS * 1e9 / fills);
        // Per counted day, not per position; report turns it into microseconds.
        best.dayNs = std::min(best.dayNs, dayS * 1e9 / (DAYS - 1));
        best.orderAllocs = static_cast<double>(orderA) / orders;
        best.fillAllocs = static_cast<double>(fillA) / fills;
        // Runs after the last clock read. It stores a result of the run in g_sink, so the timed
        // work has a visible use.
        books->check();
    }
    return best;
}

// baseline may be null; the ratio is then left out.
void report(const char* name, const Figures& f, const Figures* baseline = nullptr) {
    std::printf("%-34s order %7.1f ns %6.3f alloc | fill %7.1f ns %6.3f alloc | day %9.0f us", name, f.orderNs,
                f.orderAllocs, f.fillNs, f.fillAllocs, f.dayNs / 1000);
    // The ratio compares the sums, not the two phases separately: 30 + 50 ns against 10 + 10 ns
    // prints x4.00. The day change is not part of it.
    if (baseline)
        std::printf(" | x%.2f of flat (order+fill)",
                    (f.orderNs + f.fillNs) / (baseline->orderNs + baseline->fillNs));
    std::printf("\n");
}

// A write to a volatile object may not be optimized away, so storing a result here keeps the
// computation behind it alive.
volatile double g_sink;

// ---- bookkeeping variants ---------------------------------------------------------------------

struct FlatStock {
    rectest::FlatBooks<false> books{SYMBOLS};
    double sum = 0;
    void order(const rectest::StreamOrder& o) { books.reserve(o); }
    void fill(const rectest::StreamOrder& o) { sum += books.fill(o); }
    void dayChange(int) { books.dayChange(); }
    void check() { g_sink = sum; }
};

struct FlatFutures {
    // 300 is the same number that futuresReferences enters as the multiplier.
    rectest::FlatBooks<true> books{SYMBOLS, 300, 1};
    double sum = 0;
    void order(const rectest::StreamOrder& o) { books.reserve(o); }
    void fill(const rectest::StreamOrder& o) { sum += books.fill(o); }
    void dayChange(int) { books.dayChange(); }
    void check() { g_sink = sum; }
};

struct Stocks {
    // Built in the order of g_symbols, so the symbol number finds the position without a text
    // lookup. One object serves both sides; isLong is passed to each call.
    std::vector<std::unique_ptr<StockPosition>> positions;
    // Holds a price of 10 for every symbol and is never changed, so each day change works on the
    // same prices.
    PriceBook lastPrices;
    double sum = 0;
    Stocks() {
        for (const std::string& s : g_symbols) {
            positions.emplace_back(new StockPosition(s));
            lastPrices[s] = 10;
        }
    }
    void order(const rectest::StreamOrder& o) {
        // Opening orders reserve nothing; fill tests the same flag, so a release always has its
        // reservation.
        if (o.close) positions[o.symbol]->increaseUnfinishedCloseNum(o.qty, o.isLong);
    }
    void fill(const rectest::StreamOrder& o) {
        StockPosition& p = *positions[o.symbol];
        if (!o.close) return p.addOpenTrade(o.isLong, o.qty, o.price);
        // Releases exactly the quantity and side that order reserved, before the close itself is
        // booked.
        p.decreaseUnfinishedCloseNum(o.qty, o.isLong);
        sum += p.addCloseTrade(o.isLong, o.qty, o.price);
    }
    void dayChange(int) {
        for (auto& p : positions) {
            p->clearUnfinishedCloseNum();
            p->updateDate(lastPrices);
        }
    }
    void check() { g_sink = sum; }
};

// Two levels: symbol, then field name to value. Every symbol gets a dictionary of its own with the
// same values.
DictionarySP futuresReferences() {
    DictionarySP refs = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    for (const std::string& s : g_symbols) {
        DictionarySP entry = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        entry->set(new String("multiplier"), new Double(300));
        entry->set(new String("marginRatio"), new Double(0.12));
        entry->set(new String("tradeUnit"), new Double(1));
        entry->set(new String("commission"), new Double(0.00005));
        entry->set(new String("deliveryCommissionMode"), new Int(2));
        refs->set(new String(s), entry);
    }
    return refs;
}

struct Futures {
    std::vector<std::unique_ptr<FuturePosition>> longs, shorts;
    double sum = 0;
    Futures() {
        // One dictionary is built per run and passed to the constructors of all 2,000 positions.
        DictionarySP refs = futuresReferences();
        for (const std::string& s : g_symbols) {
            longs.emplace_back(new FuturePosition(s, refs));
            shorts.emplace_back(new FuturePosition(s, refs));
        }
    }
    // isLong names the side of the position and not the direction of the trade: an order closing a
    // long position also has isLong set and must reach longs.
    FuturePosition& at(const rectest::StreamOrder& o) { return *(o.isLong ? longs : shorts)[o.symbol]; }
    void order(const rectest::StreamOrder& o) {
        if (o.close) at(o).reserveClose(o.qty);
    }
    void fill(const rectest::StreamOrder& o) {
        FuturePosition& p = at(o);
        if (!o.close) return p.openPosition(o.price, o.qty);
        p.releaseClose(o.qty);
        sum += p.closePosition(o.price, o.qty, o.isLong, false);
    }
    void dayChange(int) {
        // Two objects per symbol, so the day figure covers 2,000 updates, against 1,000 in Stocks.
        for (auto& p : longs) p->updateDate();
        for (auto& p : shorts) p->updateDate();
    }
    void check() { g_sink = sum; }
};

struct Bonds {
    // One position per symbol and no side: isLong is never read here, which is why main supplies a
    // stream of the long side alone.
    std::vector<std::unique_ptr<BondPosition>> positions;
    Bonds() {
        for (size_t i = 0; i < g_symbols.size(); ++i)
            positions.emplace_back(new BondPosition(BondSecuRefData{0.03, 0, 0, 1}, FIRST_DATE, false));
    }
    void order(const rectest::StreamOrder& o) {
        if (o.close) positions[o.symbol]->freeze(o.qty);
    }
    void fill(const rectest::StreamOrder& o) {
        BondPosition& p = *positions[o.symbol];
        if (!o.close) return p.addBuyTrade(o.qty, o.price);
        // freeze takes a signed quantity. The negative call undoes the one in order: freeze(200)
        // there, freeze(-200) here.
        p.freeze(-o.qty);
        p.addSellTrade(o.qty, o.price);
    }
    void dayChange(int d) {
        // Moves to the date after the one that ended: d = 0 gives 19724.
        for (auto& p : positions) p->updateDate(FIRST_DATE + d + 1, 100);
    }
    void check() {
        double s = 0;
        // fill collects no profit from the sales, so the result is summed here, outside the
        // timing.
        for (auto& p : positions) s += p->realizedProfit();
        g_sink = s;
    }
};

// Three levels: symbol, then date as an integer, then field name to value.
DictionarySP marginReferences() {
    DictionarySP refs = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    for (const std::string& s : g_symbols) {
        DictionarySP days = Util::createDictionary(DT_INT, nullptr, DT_ANY, nullptr);
        // The bound is inclusive because the change after the last day, d = 9, asks for FIRST_DATE
        // + 10. That makes 11 dates, 19723 to 19733.
        for (int d = 0; d <= DAYS; ++d) {
            DictionarySP values = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
            values->set(new String("conversionRatio"), new Double(0.7));
            values->set(new String("tradingMargin"), new Double(0.5));
            values->set(new String("lendingMargin"), new Double(0.5));
            days->set(new Int(FIRST_DATE + d), values);
        }
        refs->set(new String(s), days);
    }
    return refs;
}

struct MarginBuys {
    std::vector<std::unique_ptr<MarginBuyPosition>> positions;
    // One set of account figures for all positions, handed into their calls.
    double cash = 1e12, frozen = 0, interest = 0;
    MarginBuys() {
        DictionarySP refs = marginReferences();
        for (const std::string& s : g_symbols) positions.emplace_back(new MarginBuyPosition(s, refs, FIRST_DATE, 0.08));
    }
    void order(const rectest::StreamOrder& o) {
        if (o.close) positions[o.symbol]->reserveCloseQty(o.qty);
    }
    void fill(const rectest::StreamOrder& o) {
        MarginBuyPosition& p = *positions[o.symbol];
        if (!o.close) {
            p.addTradeOrder(o.price, 0, o.price, o.qty, 0.0003);
            return;
        }
        p.releaseCloseQty(o.qty);
        p.addCloseOrder(o.price, o.qty, 0.0013, cash, frozen);
    }
    void dayChange(int d) {
        for (auto& p : positions) {
            p->clearUnfinishedTrade();
            p->updateInterest(interest);
            p->updateInsufficientCash(cash);
            p->updateDate();
            // The reference data moves to the next date last, after interest, cash and date have
            // been processed for the day that ended.
            p->updateDateSecurityReferenceData(FIRST_DATE + d + 1);
        }
    }
    void check() { g_sink = cash + interest; }
};

// ---- messages and results ------------------------------------------------------------------------

struct Messages {
    // Must stay declared before the members built from it, since members are initialized in
    // declaration order.
    BacktestConfig config;
    OnOrderData onOrder;
    OnTradeData onTrade;
    PositionResult positions;
    PortfoliosData portfolios;
    FillBatch trades{1};
    long long nextOrderId = 1;
    // Carries the order from the orders phase into the fills phase. As all orders of a day come
    // first, every fill works on the day's last order with symbol and traded amounts replaced; its
    // remaining fields, such as the direction, are not those of the order being filled.
    GeneralOrderInfo last;
    const std::string label = "lbl";
    const std::string account = "stock";
    Messages() : config(makeConfig()), onOrder(config), onTrade(config), positions(config), portfolios(STOCK, config) {}
    static BacktestConfig makeConfig() {
        BacktestConfig c;
        c.strategy = STOCK;
        return c;
    }
    void order(const rectest::StreamOrder& o) {
        // The direction is 3 for closing and 1 for opening orders; isLong is not read, so both
        // sides look alike here.
        last = constructOrder(nextOrderId, g_symbols[o.symbol], o.time, OrderTypeCode::MARKET, o.qty, o.price,
                              static_cast<Direction>(o.close ? 3 : 1), label,
                              account);
        g_sink = onOrder.getOnOrderArgs(last)->size();
    }
    void fill(const rectest::StreamOrder& o) {
        last.symbol = g_symbols[o.symbol];
        last.tradeQty = o.qty;
        // Quantity times price: 200 at 10.5 gives 2100.
        last.tradeAmount = o.qty * o.price;
        onTrade.getOnTradeInfo(last, o.price, o.time, o.price, o.qty, 1.5);
        Fill record;
        record.tradeQty = o.qty;
        record.tradePrice = o.price;
        record.tradeTime = o.time;
        record.orderPrice = o.price;
        trades.onTradeResultJIT(last, record, 1.5);
        // Reads one value from each of the two paths, so neither can be dropped as unused.
        g_sink = trades.jitTradeInfo.tradeValue + onTrade.tradeInfo.tradeValue;
    }
    void dayChange(int d) {
        std::vector<ConstantSP> cols;
        // One column vector per table column, of the same type, starting empty with room for
        // SYMBOLS rows. The day's rows are gathered here and reach the table in a single append.
        for (INDEX i = 0; i < positions.dailyPositionTable->columns(); ++i)
            cols.push_back(Util::createVector(positions.dailyPositionTable->getColumnType(i), 0, SYMBOLS));
        for (int i = 0; i < SYMBOLS; ++i)
            positions.appendToMultiRes(cols, PosResData(false, g_symbols[i], 100, 0, 200, 10.5, 0, 0, 100, 1050, 0, 0),
                                       false, FIRST_DATE + d);
        appendTableCols(positions.dailyPositionTable, cols);
        // Column 0 is the date and is set as an integer; the loop below therefore starts at 1 and
        // fills the others as doubles.
        portfolios.setInt(0, FIRST_DATE + d, false, false);
        for (size_t c = 1; c < portfolios.colNames.size(); ++c)
            portfolios.setDouble(static_cast<int>(c), 1.0 * d, false, false);
        appendTableCols(portfolios.dailyTable, portfolios.dailyRowCols);
    }
    void check() { g_sink = positions.dailyPositionTable->rows(); }
};

// ---- allocation checks outside the day loop --------------------------------------------------

double allocationsPer(int n, const std::function<void(int)>& f) {
    // This call is left out of the count, so first-use allocations do not enter the average. f(0)
    // thus runs twice in all.
    f(0);  // warm
    long long a0 = g_allocations.load();
    for (int i = 0; i < n; ++i) f(i);
    // Average per call: 25,000 allocations over 10,000 calls give 2.5. n must be above zero.
    return static_cast<double>(g_allocations.load() - a0) / n;
}

}  // namespace

int main() {
    // Gives 600000.XSHG to 600999.XSHG, all distinct.
    for (int i = 0; i < SYMBOLS; ++i) g_symbols.push_back(std::to_string(600000 + i) + ".XSHG");
    // The fixed seed makes every program run replay the same stream.
    g_stream = rectest::generateStream(SYMBOLS, DAYS, ORDERS_PER_DAY, 20240101);
    // A copy, because g_stream is replaced for the one-sided books and restored from here
    // afterwards.
    std::vector<rectest::StreamDay> bothSides = g_stream;
    std::printf("bench_records: %d symbols, %d orders and %d fills over %d days; after day 1, best of %d\n", SYMBOLS,
                DAYS * ORDERS_PER_DAY, DAYS * ORDERS_PER_DAY, DAYS, RUNS);

    // The flat variants serve as baselines, so their figures must exist before report is called
    // for the matching position class.
    Figures flatStock = measure([] { return std::make_unique<FlatStock>(); });
    Figures stock = measure([] { return std::make_unique<Stocks>(); });
    Figures flatFutures = measure([] { return std::make_unique<FlatFutures>(); });
    Figures futures = measure([] { return std::make_unique<Futures>(); });
    report("flat arrays, stock", flatStock);
    report("StockPosition", stock, &flatStock);
    report("flat arrays, futures", flatFutures);
    report("FuturePosition (long and short)", futures, &flatFutures);

    // Bonds and margin buying hold one side: the same stream on its long side only.
    g_stream = rectest::generateStream(SYMBOLS, DAYS, ORDERS_PER_DAY, 20240101, false);
    report("BondPosition", measure([] { return std::make_unique<Bonds>(); }));
    report("MarginBuyPosition", measure([] { return std::make_unique<MarginBuys>(); }));
    // Messages and the lookups below use the two-sided stream again.
    g_stream = bothSides;
    report("messages and results", measure([] { return std::make_unique<Messages>(); }));

    // Lookups by symbol text through a PositionMap.
    PositionMap<StockPosition> map;
    for (const std::string& s : g_symbols) map.findOrCreate(s, [&] { return new StockPosition(s); });
    // A reference into g_stream, so the stream must not be replaced from here on.
    const rectest::StreamDay& day = g_stream[1];
    double lookupNs = bestSeconds(RUNS, [&] {
                          long long n = 0;
                          // Relies on the map holding every symbol of the stream, which the loop
                          // over g_symbols ensures. Adding up the sizes gives each lookup a use.
                          for (const rectest::StreamOrder& o : day) n += map.find(g_symbols[o.symbol])->getSymbol().size();
                          g_sink = static_cast<double>(n);
                      }) * 1e9 / day.size();
    std::printf("PositionMap lookup by symbol text: %.1f ns\n", lookupNs);

    // Allocations of single calls.
    BacktestConfig config;
    config.strategy = STOCK;
    OnOrderData onOrder(config);
    OnTradeData onTrade(config);
    PositionResult positions(config);
    long long nextId = 1;
    // Built once, outside the counted calls, so the cost of constructOrder is not in the figures
    // below.
    GeneralOrderInfo order = constructOrder(nextId, g_symbols[0], 1, OrderTypeCode::MARKET, 100, 10, static_cast<Direction>(1), "lbl", "stock");
    OrderTable orders;
    // C++ does not fix the order in which these three arguments are evaluated, so the counts must
    // not depend on one another. Each does its own warm call.
    std::printf("allocations per call: getOnOrderArgs %.3f, getSingleRes (one symbol) %.3f, setTradeDict %.1f\n",
                allocationsPer(10000, [&](int i) {
                    // Cycles through all the symbols, ten rounds in 10,000 calls. The assignment
                    // is inside the counted call.
                    order.symbol = g_symbols[i % SYMBOLS];
                    g_sink = onOrder.getOnOrderArgs(order)->size();
                }),
                allocationsPer(10000, [&](int i) {
                    g_sink = positions
                                 .getSingleRes(PosResData(false, g_symbols[i % SYMBOLS], 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
                                               false)
                                 ->rows();
                }),
                allocationsPer(10000, [&](int) {
                    g_sink = onTrade.setTradeDict(order, 10, 1, 10, 100, 1, 0, 0, orders, -1)->size();
                }));
    // Seconds of the best pass, scaled to nanoseconds and divided by the 100,000 calls in a pass.
    double setTradeDictNs = bestSeconds(RUNS, [&] {
                                for (int i = 0; i < 100000; ++i)
                                    g_sink = onTrade.setTradeDict(order, 10, 1, 10, 100, 1, 0, 0, orders, -1)->size();
                            }) * 1e9 / 100000;
    std::printf("setTradeDict per fill: %.1f ns\n", setTradeDictNs);
    return 0;
}
