// Credit-account engines made through the manager over real simulator
// engines: configuration and reference tables, day bars and snapshots,
// order messages and recording native callbacks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Margin/MarginTradingEngine.h"
#include "backtest/support/backtest_helpers.h"
#include "krv/function_def.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

namespace margintest {

using namespace krv;
using namespace krv::BacktestPlugin;

// Milliseconds in a day; being long long, it keeps products with int day numbers in 64 bits.
constexpr long long DAY_MS = 86400000LL;

// Day numbers count from 1970.01.01. The jump from FRI to NEXT_MON leaves out the two weekend
// days, so tests can cross a gap in trading.
constexpr int WED = 19725;
constexpr int THU = 19726;
constexpr int FRI = 19727;
constexpr int NEXT_MON = 19730;
constexpr int NEXT_TUE = 19731;

// Turns a day number and a clock time into a millisecond timestamp: at(WED, 9, 30) is 19725 *
// 86400000 + 570 * 60000 = 1704274200000.
inline long long at(int day, int hour, int minute = 0) { return day * DAY_MS + (hour * 60LL + minute) * 60000; }

// One reference row: symbol, day and the three flags.
struct RefRow {
    // Rows are built by position, as in RefRow{s, d}, so symbol and day must stay first and new
    // fields need a default.
    std::string symbol;
    int day;
    bool marginable = true;
    bool marginTrading = true;
    bool lending = true;
    double conversionRatio = 0.5;
    double tradingMargin = 1.0;
    double lendingMargin = 1.0;
};

// Splits the rows into one vector per column; source and rating are the same constants in every
// row.
inline TableSP referenceTable(const std::vector<RefRow>& rows) {
    std::vector<std::string> symbols, sources, ratings;
    std::vector<int> days;
    std::vector<char> m, t, l;
    std::vector<double> ratio, trading, lending;
    for (const RefRow& r : rows) {
        symbols.push_back(r.symbol);
        days.push_back(r.day);
        sources.push_back("XSHG");
        ratings.push_back("A");
        m.push_back(r.marginable);
        t.push_back(r.marginTrading);
        l.push_back(r.lending);
        ratio.push_back(r.conversionRatio);
        trading.push_back(r.tradingMargin);
        lending.push_back(r.lendingMargin);
    }
    // Copies the flags one by one into a DT_BOOL vector; an empty input gives an empty column.
    const auto bools = [](const std::vector<char>& v) {
        VectorSP out = Util::createVector(DT_BOOL, static_cast<INDEX>(v.size()));
        for (size_t i = 0; i < v.size(); ++i) out->setBool(static_cast<INDEX>(i), v[i]);
        return out;
    };
    // Names come from the schema but the data is matched by position, so this list must follow the
    // schema's order. The marginable flag sits before the three ratios and the other two flags
    // come last, unlike the field order of RefRow.
    const NameTypeList& cols = marginSecurityReferenceCols();
    return Util::createTable(cols.names, {krvtest::strings(symbols), krvtest::ints(days, DT_DATE),
                                          krvtest::strings(sources), krvtest::strings(ratings), bools(m),
                                          krvtest::doubles(ratio), krvtest::doubles(trading), krvtest::doubles(lending),
                                          bools(t), bools(l)});
}

// Every symbol eligible for everything on every day of [first, last].
inline TableSP fullReference(const std::vector<std::string>& symbols, int first, int last) {
    // Both ends count and weekends are not skipped: two symbols from WED to NEXT_TUE give 2 * 7 =
    // 14 rows. If first is after last, the table is empty.
    std::vector<RefRow> rows;
    for (const std::string& s : symbols)
        for (int d = first; d <= last; ++d) rows.push_back(RefRow{s, d});
    return referenceTable(rows);
}

inline VectorSP doubleVector(const std::vector<double>& values) { return krvtest::doubles(values); }

// Builds a new dictionary on each call, so a test can change or add keys without affecting another
// engine's configuration.
inline DictionarySP marginConfig(int dataType = 4, int matchingMode = 3, int start = WED, int end = NEXT_TUE) {
    // The DT_ANY value type lets dates, strings, numbers and a vector sit side by side under
    // string keys.
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    dict->set(new String("startDate"), new Date(start));
    dict->set(new String("endDate"), new Date(end));
    dict->set(new String("strategyGroup"), new String("securityCreditAccount"));
    dict->set(new String("dataType"), new Int(dataType));
    dict->set(new String("matchingMode"), new Int(matchingMode));
    dict->set(new String("cash"), new Double(1000000));
    dict->set(new String("commission"), new Double(0.0003));
    dict->set(new String("tax"), new Double(0.001));
    dict->set(new String("lineOfCredit"), new Double(1000000));
    dict->set(new String("marginTradingInterestRate"), new Double(0.08));
    dict->set(new String("secuLendingInterestRate"), new Double(0.1));
    dict->set(new String("maintenanceMargin"), doubleVector({1.5, 1.3, 1.1}));
    return dict;
}

// One day bar: open = low = high = close = price unless given.
struct Bar {
    std::string symbol;
    long long time;
    double close;
    long long volume = 100000;
};

// The close fills all four price columns, and the two bounds lie ten percent either side of it: a
// close of 10 gives about 11 and 9.
inline TableSP barTable(const std::vector<Bar>& bars) {
    std::vector<std::string> symbols;
    std::vector<long long> times, volumes;
    std::vector<double> closes, ups, downs;
    for (const Bar& b : bars) {
        symbols.push_back(b.symbol);
        times.push_back(b.time);
        closes.push_back(b.close);
        volumes.push_back(b.volume);
        ups.push_back(b.close * 1.1);
        downs.push_back(b.close * 0.9);
    }
    // As in referenceTable, the columns below are matched to the schema names by position only.
    const NameTypeList& cols = stockBarBufferCols();
    return Util::createTable(cols.names, {krvtest::strings(symbols), krvtest::longs(times, DT_TIMESTAMP),
                                          krvtest::doubles(closes), krvtest::doubles(closes), krvtest::doubles(closes),
                                          krvtest::doubles(closes), krvtest::longs(volumes), krvtest::doubles(ups),
                                          krvtest::doubles(downs)});
}

// One level-2 snapshot row; by default one bid and one offer level of 10,000.
struct Snap {
    std::string symbol;
    long long time;
    double last;
    std::vector<double> bids;
    std::vector<double> offers;
    // Leaving a quantity list empty asks snapshotTable for 10,000 at each level of that side.
    std::vector<long long> bidQtys = {};
    std::vector<long long> offerQtys = {};
};

// Price levels vary in number from row to row, so each side is gathered into one flat list plus a
// count per row. Bids {10, 9.9} and then {10.1} become [10, 9.9, 10.1] with counts [2, 1], which
// arrayColumn joins into an array column.
inline TableSP snapshotTable(const std::vector<Snap>& rows) {
    std::vector<std::string> symbols, sources;
    std::vector<long long> times, totals, bidQty, offerQty;
    std::vector<double> last, up, down, bids, offers;
    std::vector<int> bidN, offerN, bidQtyN, offerQtyN;
    for (const Snap& r : rows) {
        symbols.push_back(r.symbol);
        sources.push_back("XSHG");
        times.push_back(r.time);
        last.push_back(r.last);
        // Wide bounds around the last price: 10 gives 20 and 5, leaving tests room to place orders
        // far from the market.
        up.push_back(r.last * 2);
        down.push_back(r.last / 2);
        // Fixed whatever the level quantities are, and used for both total columns.
        totals.push_back(10000);
        bids.insert(bids.end(), r.bids.begin(), r.bids.end());
        offers.insert(offers.end(), r.offers.begin(), r.offers.end());
        // A given list is taken as it is, without a check against the number of prices, so a test
        // must supply one quantity per level. The default is sized from the prices and always
        // fits.
        const std::vector<long long> bq = r.bidQtys.empty() ? std::vector<long long>(r.bids.size(), 10000) : r.bidQtys;
        const std::vector<long long> oq =
            r.offerQtys.empty() ? std::vector<long long>(r.offers.size(), 10000) : r.offerQtys;
        bidQty.insert(bidQty.end(), bq.begin(), bq.end());
        offerQty.insert(offerQty.end(), oq.begin(), oq.end());
        bidN.push_back(static_cast<int>(r.bids.size()));
        offerN.push_back(static_cast<int>(r.offers.size()));
        // Quantities are counted apart from prices because a list supplied by the test may have
        // its own length.
        bidQtyN.push_back(static_cast<int>(bq.size()));
        offerQtyN.push_back(static_cast<int>(oq.size()));
    }
    const NameTypeList& cols = stockSnapshotBufferCols();
    return Util::createTable(cols.names, {krvtest::strings(symbols), krvtest::strings(sources),
                                          krvtest::longs(times, DT_TIMESTAMP), krvtest::doubles(last),
                                          krvtest::doubles(up), krvtest::doubles(down), krvtest::longs(totals),
                                          krvtest::longs(totals), bttest::arrayColumn(krvtest::doubles(bids), bidN),
                                          bttest::arrayColumn(krvtest::longs(bidQty), bidQtyN),
                                          bttest::arrayColumn(krvtest::doubles(offers), offerN),
                                          bttest::arrayColumn(krvtest::longs(offerQty), offerQtyN)});
}

// The configuration of a credit engine as the manager parses it.
inline BacktestConfig parsedConfig(const DictionarySP& dict, bool jit) {
    BacktestConfig config;
    // Keeps the source dictionary beside the fields parsed from it, so the returned object carries
    // both.
    config.config = dict;
    config.getBacktestConfig(dict, false, jit);
    return config;
}

// Type and direction are plain codes that orderTable passes on unchanged; time is a millisecond
// timestamp such as at() returns.
struct Order {
    std::string symbol;
    long long time;
    int type;
    double price;
    long long qty;
    int direction;
};

inline TableSP orderTable(const std::vector<Order>& orders) {
    std::vector<std::string> symbols;
    std::vector<long long> times, qtys;
    std::vector<int> types, directions;
    std::vector<double> prices;
    for (const Order& o : orders) {
        symbols.push_back(o.symbol);
        times.push_back(o.time);
        types.push_back(o.type);
        prices.push_back(o.price);
        qtys.push_back(o.qty);
        directions.push_back(o.direction);
    }
    // The column names are spelled out here, not taken from a schema, so names and data must be
    // kept in step by hand.
    return Util::createTable({"symbol", "timestamp", "orderType", "price", "orderQty", "direction"},
                             {krvtest::strings(symbols), krvtest::longs(times, DT_TIMESTAMP),
                              krvtest::ints(types), krvtest::doubles(prices), krvtest::longs(qtys),
                              krvtest::ints(directions)});
}

// Drops the engines a test created through the manager; one already dropped is passed over.
inline void dropEngines(Heap* heap, const std::vector<ConstantSP>& handles) {
    for (const ConstantSP& handle : handles) {
        std::vector<ConstantSP> args{handle};
        // The try sits inside the loop, so a handle that fails does not keep the later ones from
        // being dropped.
        try {
            BacktestManagerImpl::getInstance().destroyBacktestEngine(heap, args);
        } catch (...) {
        }
    }
}

// The test's strategy: callbacks record into the log; onBar and onSnapshot
// run `onQuote` with the engine handle.
class MarginTest : public ::testing::Test {
protected:
    // Each test gets its own session; heap is a raw pointer obtained from it, so the session stays
    // a member for the whole test.
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
    }
    // Runs before the fixture's members are destroyed, while the heap and the logs that the
    // callbacks refer to still exist.
    void TearDown() override { dropEngines(heap, handles); }
    // The manager is one instance shared by all tests, which is why each test has to drop the
    // engines it made.
    static BacktestManagerImpl& manager() { return BacktestManagerImpl::getInstance(); }

    // A native strategy callback: logs its name, keeps the order and trade
    // arguments and runs `body`.
    class Callback : public FunctionDef {
    public:
        Callback(MarginTest& test, const std::string& name, int params,
                 std::function<void(std::vector<ConstantSP>&)> body)
            : FunctionDef(USER_DEFINED_FUNC, name, params, params, false, false, false, false),
              test_(test),
              body_(std::move(body)) {}
        ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
            // The name is logged before the body runs, so callbacks triggered from inside the body
            // appear after it in calls.
            test_.calls.push_back(getName());
            // Events are chosen by exact callback name. The stored pointer shares the engine's
            // argument instead of copying it, and the size check guards against a call with fewer
            // arguments.
            if (getName() == "onOrder" && args.size() > 1) test_.orderEvents.push_back(args[1]);
            if (getName() == "onTrade" && args.size() > 1) test_.tradeEvents.push_back(args[1]);
            if (body_) body_(args);
            return Util::createConstant(DT_VOID);
        }
        using FunctionDef::call;

    private:
        // A reference, not a copy: the fixture must outlive every engine that can still invoke
        // this callback.
        MarginTest& test_;
        std::function<void(std::vector<ConstantSP>&)> body_;
    };

    // Without a body the callback only records, since an empty std::function tests false in call.
    ConstantSP recorder(const std::string& name, int params, std::function<void(std::vector<ConstantSP>&)> body = {}) {
        return new Callback(*this, name, params, std::move(body));
    }

    // Creates (and initialises) an engine; `onQuote` runs inside onBar/onSnapshot.
    ConstantSP create(const DictionarySP& config, const TableSP& reference, const std::string& name = "m1") {
        // The manager reads these by position: name, configuration, reference table, then the
        // callbacks in this order. The number given to each recorder is its parameter count.
        std::vector<ConstantSP> args{new String(name), config, reference,
                                     recorder("initialize", 1),
                                     recorder("beforeTrading", 1),
                                     recorder("onBar", 3, [this](std::vector<ConstantSP>&) { quote(); }),
                                     recorder("onSnapshot", 3, [this](std::vector<ConstantSP>&) { quote(); }),
                                     recorder("onOrder", 2),
                                     recorder("onTrade", 2),
                                     recorder("afterTrading", 1),
                                     recorder("finalize", 1)};
        // This local hides the member of the same name, which append sets. An engine is listed for
        // TearDown only once creation has succeeded.
        ConstantSP handle = manager().createAndInitBacktestEngine(heap, args);
        handles.push_back(handle);
        return handle;
    }
    // Decides what a bar or snapshot does: a pending next takes precedence for one step, otherwise
    // onQuote runs, and with neither set the call is only logged.
    void quote() {
        if (next) {
            // The step is moved out and next cleared before it runs, so it may set next again for
            // the following quote, and a quote arriving during the run does not repeat it. The
            // explicit nullptr is needed because a moved-from std::function has no specified
            // content.
            std::function<void(const ConstantSP&)> run = std::move(next);
            next = nullptr;
            run(handle);
        } else if (onQuote) {
            onQuote(handle);
        }
    }
    MarginTradingEngine& engine(const ConstantSP& h) {
        LockedEngine locked(manager(), h);
        // Casting to a reference throws std::bad_cast if the handle belongs to another kind of
        // engine, so the test fails here and not on a null pointer later.
        return dynamic_cast<MarginTradingEngine&>(*locked.engine);
    }
    void append(const ConstantSP& h, const TableSP& table) {
        // Set before the data goes in, because quote passes this member to the strategy steps that
        // the data triggers.
        handle = h;
        std::vector<ConstantSP> args{h, table};
        manager().appendQuotationMsg(heap, args);
    }
    // Leaves the handle member alone and returns the manager's result, so it can also be called
    // from within a strategy step.
    ConstantSP submit(const ConstantSP& h, const std::vector<Order>& orders) {
        std::vector<ConstantSP> args{h, orderTable(orders)};
        return manager().submitOrder(heap, args);
    }

    SmartPointer<Session> session;
    Heap* heap = nullptr;
    std::vector<ConstantSP> handles;
    ConstantSP handle;
    std::vector<std::string> calls;
    std::vector<ConstantSP> orderEvents;
    std::vector<ConstantSP> tradeEvents;
    // Stays installed and runs at each bar or snapshot for which no next step is pending.
    std::function<void(const ConstantSP&)> onQuote;
    // Runs once, at the next bar or snapshot step, instead of onQuote.
    std::function<void(const ConstantSP&)> next;
};

// Reads the entry as a double whatever numeric type it is stored in; the key should exist in the
// dictionary.
inline double member(const ConstantSP& dict, const std::string& key) {
    return dict->getMember(new String(key))->getDouble();
}

// The value of `column` in the last row of `table`.
inline double lastOf(const ConstantSP& table, const std::string& column) {
    // The cast does not check the form, so the argument must really be a table. It also needs at
    // least one row, as an empty one would give index -1.
    TableSP t = table.staticCast<Table>();
    return t->getColumn(column)->getDouble(t->rows() - 1);
}

}  // namespace margintest
