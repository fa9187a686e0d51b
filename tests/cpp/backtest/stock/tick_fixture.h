// Shared pieces of the tick-loop tests: level-2 tables of data types 5 and 6,
// record bodies of data type 0, and engines with a recording onTick.
#pragma once

#include <string>
#include <vector>

#include "backtest/stock/stock_fixture.h"

namespace sttest {

// Adds seconds and milliseconds to the minute-based at(), so both count in milliseconds: second 15
// with ms 250 adds 15 * 1000 + 250 = 15250.
inline long long atMs(int day, int hour, int minute, int second, int ms = 0) {
    return at(day, hour, minute) + second * 1000LL + ms;
}

// One level-2 row: sourceType 0 entrust, 1 trade, 2 snapshot (data type 6).
struct TickRow {
    // A row written as {symbol, time} takes the defaults below: an entrust of 100 at 10.0 with
    // direction 1 and zero order numbers.
    std::string symbol;
    long long time;
    int sourceType = 0;
    int orderType = 2;
    double price = 10.0;
    long long qty = 100;
    long long buyNo = 0;
    long long sellNo = 0;
    int direction = 1;
    long long seqNum = 0;
    // Kept apart from price: tickTable puts it in a column of its own, and just when snapshots is
    // true.
    double lastPrice = 10.0;  // snapshot rows
};

// A data type 5 table (12 columns) or, with `snapshots`, a data type 6 table (21 columns).
inline TableSP tickTable(const std::vector<TickRow>& rows, bool snapshots) {
    // The loop pushes one value per row into each of these vectors, so the finished columns have
    // equal lengths.
    std::vector<std::string> symbols;
    std::vector<int> sources, sourceTypes, orderTypes, directions, channels, ends;
    std::vector<long long> times, qtys, buyNos, sellNos, seqs, totals;
    std::vector<double> prices, lasts, limits;
    for (const TickRow& r : rows) {
        symbols.push_back(r.symbol);
        // The length test must come first: for a symbol shorter than four characters size() - 4
        // would wrap around and compare would throw. "000001.XSHE" gives source 1 and
        // "600000.XSHG" gives 0.
        const bool xshe = r.symbol.size() > 4 && r.symbol.compare(r.symbol.size() - 4, 4, "XSHE") == 0;
        sources.push_back(xshe ? 1 : 0);
        times.push_back(r.time);
        sourceTypes.push_back(r.sourceType);
        orderTypes.push_back(r.orderType);
        prices.push_back(r.price);
        qtys.push_back(r.qty);
        buyNos.push_back(r.buyNo);
        sellNos.push_back(r.sellNo);
        directions.push_back(r.direction);
        channels.push_back(1);
        seqs.push_back(r.seqNum);
        lasts.push_back(r.lastPrice);
        // One zero per row; the same vector later serves both the upper and the lower limit
        // column, as totals serves both total quantities.
        limits.push_back(0);
        totals.push_back(0);
        // Running end offsets for the array columns: the size before the push plus one gives 1, 2,
        // 3 for three rows, so each row owns exactly one level.
        ends.push_back(static_cast<int>(ends.size()) + 1);
    }
    // Names and columns pair up by position, so a column added here needs its name at the same
    // place in both lists.
    std::vector<std::string> names{"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price",
                                   "qty",    "buyNo",        "sellNo",    "direction",  "channelNo", "seqNum"};
    std::vector<ConstantSP> columns{krvtest::strings(symbols), krvtest::ints(sources),  krvtest::longs(times, DT_TIMESTAMP),
                                    krvtest::ints(sourceTypes), krvtest::ints(orderTypes), krvtest::doubles(prices),
                                    krvtest::longs(qtys),       krvtest::longs(buyNos),    krvtest::longs(sellNos),
                                    krvtest::ints(directions),  krvtest::ints(channels),   krvtest::longs(seqs)};
    if (snapshots) {
        // Wraps a flat vector with one value per row into an array vector cut at ends. Row 2 of
        // three covers the values from offset 1 up to 2, a single book level.
        auto levels = [&](const VectorSP& values) { return ConstantSP(new FastArrayVector(krvtest::ints(ends), values)); };
        // These nine names must follow the order of the push_back calls below; with the twelve
        // above they make the 21 columns.
        for (const char* n : {"lastPrice", "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty", "bidPrice",
                              "bidQty", "offerPrice", "offerQty"})
            names.push_back(n);
        columns.push_back(krvtest::doubles(lasts));
        columns.push_back(krvtest::doubles(limits));
        columns.push_back(krvtest::doubles(limits));
        columns.push_back(krvtest::longs(totals));
        columns.push_back(krvtest::longs(totals));
        // The book is the same on each row, 100 at 9.99 bid and 100 at 10.01 offered, whatever
        // price or lastPrice the row carries.
        columns.push_back(levels(krvtest::doubles(std::vector<double>(rows.size(), 9.99))));
        columns.push_back(levels(krvtest::longs(std::vector<long long>(rows.size(), 100))));
        columns.push_back(levels(krvtest::doubles(std::vector<double>(rows.size(), 10.01))));
        columns.push_back(levels(krvtest::longs(std::vector<long long>(rows.size(), 100))));
    }
    return Util::createTable(names, columns);
}

// A data type 0 row: time, message type, record body, symbol.
struct Record {
    long long time;
    std::string msgType;
    std::string body;
    std::string symbol;
};

// Turns the records into four parallel columns; the long times are given the TIMESTAMP type here,
// while the bodies stay plain text.
inline TableSP recordTable(const std::vector<Record>& rows) {
    std::vector<long long> times;
    std::vector<std::string> types, bodies, symbols;
    for (const Record& r : rows) {
        times.push_back(r.time);
        types.push_back(r.msgType);
        bodies.push_back(r.body);
        symbols.push_back(r.symbol);
    }
    return Util::createTable({"time", "msgType", "record", "symbol"},
                             {krvtest::longs(times, DT_TIMESTAMP), krvtest::strings(types), krvtest::strings(bodies),
                              krvtest::strings(symbols)});
}

// An entrust or trade body in the tick handler's field order (channelNo 1).
inline std::string tickBody(const std::string& symbol, long long time, int sourceType, int orderType, double price,
                            long long qty, long long buyNo, long long sellNo, int direction, long long seqNum) {
    char text[256];
    // The second field is the symbol's last four characters, so the symbol needs at least four or
    // substr throws. %g keeps six significant digits of the price. For example ("000001.XSHE",
    // 1000, 0, 2, 10.5, 100, 7, 0, 1, 3) gives "000001.XSHE,XSHE,1000,0,2,10.5,100,7,0,1,1,3",
    // where the second-last 1 is the channel.
    std::snprintf(text, sizeof text, "%s,%s,%lld,%d,%d,%g,%lld,%lld,%lld,%d,1,%lld", symbol.c_str(),
                  symbol.substr(symbol.size() - 4).c_str(), time, sourceType, orderType, price, qty, buyNo, sellNo,
                  direction, seqNum);
    return text;
}

// A snapshot body in the snapshot handler's field order.
inline std::string snapshotBody(const std::string& symbol, long long time, double lastPrice) {
    char text[256];
    // A lastPrice of 10 yields "...,10,,,0,0,9.99,100,10.01,100,,1,10": one bid and one offer a
    // cent either side, empty fields left empty. With %g's six significant digits the cent steps
    // show for prices below 10000.
    std::snprintf(text, sizeof text, "%s,%s,%lld,%g,,,0,0,%g,100,%g,100,,1,%g", symbol.c_str(),
                  symbol.substr(symbol.size() - 4).c_str(), time, lastPrice, lastPrice - 0.01, lastPrice + 0.01,
                  lastPrice);
    return text;
}

// What one strategy call received: the callback and its message's row count
// (a table) or key count (a dictionary).
struct Call {
    std::string name;
    INDEX size;
    // Lets a test compare a whole vector of calls at once; the message content is not part of the
    // comparison.
    bool operator==(const Call& o) const { return name == o.name && size == o.size; }
};
// gtest prints a failed comparison through this, for example as "onTick:12".
inline std::ostream& operator<<(std::ostream& os, const Call& c) { return os << c.name << ":" << c.size; }

// Tests build a config with tickConfig, create an engine with createTick, append tables, and then
// compare the recorded calls, messages and seqNums.
class TickTest : public StockTest {
protected:
    // Starts from the base config of the data type and sets three keys on top. The frequency is
    // narrowed to int, so it must fit one.
    DictionarySP tickConfig(int dataType, long long frequency, bool asTable = true) {
        DictionarySP cfg = config(dataType);
        set(cfg, "frequency", new Int(static_cast<int>(frequency)));
        set(cfg, "enableSubscriptionToTickQuotes", new Bool(true));
        set(cfg, "msgAsTable", new Bool(asTable));
        return cfg;
    }
    // createBacktestEngine with recording onTick and onSnapshot; every call
    // is logged in `calls`, and `keep` receives each message.
    ConstantSP createTick(const std::string& name, const DictionarySP& cfg) {
        // Builds a callback for one name. The inner lambda holds the fixture's pointer, so the
        // fixture must outlive the callback; the name is kept as a bare pointer, which is fine for
        // string literals.
        auto record = [this](const char* which) {
            return [this, which](std::vector<ConstantSP>& a) {
                // The message is the second argument; its size is the row or key count that Call
                // documents.
                calls.push_back({which, a[1]->size()});
                messages.push_back(a[1]);
                // Dictionary messages are reused objects: their seqNum values are read now.
                if (a[1]->isDictionary()) {
                    ConstantSP values = a[1]->values();
                    for (INDEX i = 0; i < values->size(); ++i) {
                        ConstantSP seq = values->get(i)->getMember(new String("seqNum"));
                        // A value without a seqNum member is logged as -1, so a dictionary adds
                        // one entry per key even where the member is absent.
                        seqNums.push_back(seq.isNull() ? -1 : seq->getLong());
                    }
                }
                // Runs last, so the hook already finds the current call in calls and messages. An
                // unset hook tests false and is skipped; the name is compared as a string because
                // which is a pointer.
                if (onSnapshotHook && std::string(which) == "onSnapshot") onSnapshotHook();
            };
        };
        // The arguments are positional, with a void constant holding the third place; moving a
        // callback would register it under another event.
        std::vector<ConstantSP> args{new String(name),
                                     cfg,
                                     Util::createConstant(DT_VOID),
                                     callback("initialize", 1),
                                     callback("beforeTrading", 1),
                                     callback("onTick", 3, record("onTick")),
                                     callback("onSnapshot", 3, record("onSnapshot")),
                                     callback("onOrder", 2),
                                     callback("onTrade", 2),
                                     callback("afterTrading", 1),
                                     callback("finalize", 1)};
        ConstantSP handle = createBacktestEngine(heap, args);
        handles.push_back(handle);
        return handle;
    }
    // Gives a refused append's message as text, so a test can compare it.
    std::string appendError(const ConstantSP& handle, const TableSP& table) {
        return krvtest::errorOf([&] { append(handle, table); });
    }
    // Grows in step with messages, so calls[i] describes messages[i]. Engines created in the same
    // test share these lists, and their calls are logged in the order they arrive.
    std::vector<Call> calls;
    std::vector<ConstantSP> messages;
    // Filled from dictionary messages alone and with one entry per key, so its indexes do not line
    // up with calls.
    std::vector<long long> seqNums;
    // Run after each recorded onSnapshot call.
    std::function<void()> onSnapshotHook;
};

}  // namespace sttest
