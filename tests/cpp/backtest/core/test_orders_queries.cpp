// Queries over the engine's own books: open orders with their filters as a
// table, as dictionaries and as JIT instances from the matching engine's
// open-order table; last prices; daily positions and trading statistics.
#include "jit/JitBridge.h"
#include "orders/OpenOrderRows.h"
#include "test_orders_fixture.h"

namespace bttest {
namespace {

// Four open orders written straight into the engine's book, with no submit and no matching engine.
// Orders 1 to 3 differ in symbol, label and open quantity, so each filter keeps a different set;
// order 4 is a bilateral mother that the listings must leave out.
class OpenOrderQueries : public OrdersTest {
protected:
    void SetUp() override {
        OrdersTest::SetUp();
        e = engine(FUTURES_ACCOUNT);
        add(1, "A", "x", 1000, 300);
        add(2, "B", "x", 500, 0);
        add(3, "A", "y", 200, 200);
        // Symbol and label match those of order 1, so neither filter would drop the mother: only
        // its algo type can keep it out of a listing.
        GeneralOrderInfo mother = order(4, "A", "x", 0, 0);
        mother.algoType = AlgoType::BILATERAL;
        e->orders().openOrders()[4] = mother;
    }
    // Price, direction and time are derived from the id so that a row can be told by its values.
    // Order 1 gets price 11, direction 1 % 2 + 1 = 2 and time T0 + 1 ms; order 2 gets price 12 and
    // direction 1.
    GeneralOrderInfo order(long long id, const std::string& symbol, const std::string& label, long long qty,
                           long long traded) {
        GeneralOrderInfo o;
        o.orderId = id;
        o.symbol = symbol;
        o.label = label;
        o.qty = qty;
        o.tradeQty = traded;
        o.price = 10 + static_cast<double>(id);
        o.direction = static_cast<Direction>(static_cast<int>(id % 2) + 1);
        o.time = T0 + id;
        return o;
    }
    // The map key must equal the order's own id, since the queries look ids up by key and report
    // the orderId of the row.
    void add(long long id, const std::string& symbol, const std::string& label, long long qty, long long traded) {
        e->orders().openOrders()[id] = order(id, symbol, label, qty, traded);
    }
    // "id:openQty" of each row, in listing order.
    static std::string listed(const ConstantSP& result) {
        std::string out;
        // The table form is read by column and the dictionary form by member, yet both give the
        // same text, so one expected string checks both. An empty result gives an empty string.
        if (result->isTable()) {
            auto* t = static_cast<Table*>(result.get());
            for (INDEX r = 0; r < t->rows(); ++r)
                out += std::to_string(t->getColumn("orderId")->getLong(r)) + ":" +
                       std::to_string(t->getColumn("openQty")->getLong(r)) + " ";
        } else {
            for (INDEX r = 0; r < result->size(); ++r) {
                ConstantSP d = result->get(r);
                out += std::to_string(d->getMember(new String("orderId"))->getLong()) + ":" +
                       std::to_string(d->getMember(new String("openQty"))->getLong()) + " ";
            }
        }
        return out;
    }
    std::unique_ptr<OrdersEngine> e;
};

TEST_F(OpenOrderQueries, FiltersAndForms) {
    struct Case {
        const char* name;
        std::string symbol, label;
        std::vector<long long> ids;
        std::string expected;  // by id order; the map's order is sorted before comparing when ids are empty
    };
    // Open quantity is total less traded: 1000 - 300 = 700 for order 1, 500 - 0 = 500 for order 2
    // and 200 - 200 = 0 for order 3. Order 3 shows that an order with nothing left open is still
    // listed while it is in the book.
    const Case cases[] = {
        {"ids in the given order, absent skipped, repeats listed", "", "", {3, 9, 1, 3}, "3:0 1:700 3:0 "},
        {"label filter applies to listed ids", "", "x", {3, 1, 2}, "1:700 2:500 "},
        {"symbol filter applies to listed ids", "A", "", {2, 1}, "1:700 "},
        {"bilateral mother never listed", "", "", {4}, ""},
        {"all absent", "", "", {7, 8}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listed(e->getOpenOrdersTable(c.symbol, c.ids, c.label, 0)), c.expected);
        EXPECT_EQ(listed(e->getOpenOrdersDict(c.symbol, c.ids, c.label, 3)), c.expected);
    }
    // Every open order: three rows in map order, the mother left out.
    std::string all = listed(e->getOpenOrdersTable("", {}, "", 0));
    // The map's order isn't fixed, so each row is looked for on its own. The equal length then
    // rules out a fourth or a repeated row.
    for (const char* row : {"1:700 ", "2:500 ", "3:0 "}) EXPECT_NE(all.find(row), std::string::npos) << all;
    EXPECT_EQ(all.size(), std::string("1:700 2:500 3:0 ").size());
    // Both filters must hold: the symbol leaves orders 1 and 3, and the label then drops 3.
    EXPECT_EQ(listed(e->getOpenOrdersTable("A", {}, "x", 0)), "1:700 ");

    // One row's columns and the dictionary's keys and types.
    ConstantSP table = e->getOpenOrdersTable("", {1}, "", 0);
    auto* t = static_cast<Table*>(table.get());
    std::vector<std::string> cells;
    // Each cell becomes "name=value:type", so a single comparison covers column order, names,
    // values and types.
    for (INDEX c = 0; c < t->columns(); ++c)
        cells.push_back(t->getColumnName(c) + "=" + t->getColumn(c)->getString(0) + ":" +
                        Util::getDataTypeString(t->getColumnType(c)));
    EXPECT_EQ(cells, (std::vector<std::string>{"orderId=1:LONG", "timestamp=2024.01.02T09:30:00.001:TIMESTAMP",
                                               "symbol=A:STRING", "price=11:DOUBLE", "totalQty=1000:LONG",
                                               "openQty=700:LONG", "direction=2:INT", "label=x:STRING"}));
    // The dictionary form is a vector with one dictionary per order; with one id asked for,
    // element 0 is order 1.
    ConstantSP dict = e->getOpenOrdersDict("", {1}, "", 1)->get(0);
    std::vector<std::string> entries;
    // Members are fetched by key, so this doesn't depend on the order in which a dictionary keeps
    // them.
    for (const char* key :
         {"orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction", "label"})
        entries.push_back(std::string(key) + "=" + Util::getDataTypeString(dict->getMember(new String(key))->getType()));
    EXPECT_EQ(entries, (std::vector<std::string>{"orderId=LONG", "timestamp=TIMESTAMP", "symbol=STRING", "price=DOUBLE",
                                                 "totalQty=LONG", "openQty=LONG", "direction=INT", "label=STRING"}));

    // No open orders: the eight columns and no rows, an empty vector.
    e->orders().openOrders().clear();
    // An empty book still gives the full set of columns, so callers can read columns by name
    // without checking for rows first.
    ConstantSP none = e->getOpenOrdersTable("", {}, "", 0);
    EXPECT_EQ(none->columns(), 8);
    EXPECT_EQ(none->rows(), 0);
    EXPECT_EQ(e->getOpenOrdersDict("", {}, "", 0)->size(), 0);
}

TEST_F(OpenOrderQueries, MatchingEngineOpenOrdersAsJITInstances) {
    // Runs with the queue position output off and on, because the columns of the open-order table
    // depend on it.
    for (bool queue : {false, true}) {
        SCOPED_TRACE(queue);
        e->config().outputQueuePosition = queue ? 1 : 0;
        // The last name and type belong to the label, which the matching engine's table doesn't
        // have. The class is built with it, while the input table below is built without it.
        auto columns = prepraeMatchingOpenOrders(queue);
        KalvClassSP cls = initJITClass("OpenOrder", columns.first, columns.second, false, "BacktestTest");
        // The matching engine's ids 71 and 72 are the strategy's orders 1 and 2.
        e->orders().orderIdsSingle() = {{71, 1}, {72, 2}};
        std::vector<std::string> names(columns.first.begin(), columns.first.end() - 1);
        std::vector<DATA_TYPE> types(columns.second.begin(), columns.second.end() - 1);
        TableSP table = Util::createTable(names, types, 2, 2);
        for (INDEX c = 0; c < table->columns(); ++c) {
            for (INDEX r = 0; r < 2; ++r) {
                ConstantSP col = table->getColumn(c);
                // Values go by column type alone: row 1 gets "B", 11.5 and 72, and every integer
                // column holds the same 72 as the id column.
                if (types[c] == DT_STRING)
                    col->setString(r, r == 0 ? "A" : "B");
                else if (types[c] == DT_DOUBLE)
                    col->setDouble(r, 10.5 + r);
                else
                    col->setLong(r, 71 + r);
            }
        }
        ConstantSP result = e->getOpenOrdersFromMatchingEngineByJIT(table, cls);
        ASSERT_EQ(result->size(), 2);
        auto* second = static_cast<Vortan::JITKalvInstance*>(result->get(1).get());
        // The instance has the table's k columns as attributes 0 to k - 1 and the label after
        // them, so k is the label's index whether or not the queue columns are there.
        const int k = static_cast<int>(names.size());
        EXPECT_EQ(second->getAttributeCount(), k + 1);
        // The table said 72; the id map turns it into the strategy's 2. The total quantity was 72
        // too and must stay so, which shows that only the id is translated.
        EXPECT_EQ(second->getAttributeValue(0)->getLong(), 2);       // the strategy's id
        EXPECT_EQ(second->getAttributeValue(2)->getString(), "B");   // symbol
        EXPECT_EQ(second->getAttributeValue(3)->getDouble(), 11.5);  // price
        EXPECT_EQ(second->getAttributeValue(4)->getLong(), 72);      // totalQty
        EXPECT_EQ(second->getAttributeValue(k)->getString(), "x");   // label

        // An order the engine no longer knows.
        e->orders().orderIdsSingle().erase(72);
        // Row 0 can still be mapped, but one unknown id fails the whole call rather than dropping
        // its row.
        EXPECT_EQ(krvtest::errorOf([&] { e->getOpenOrdersFromMatchingEngineByJIT(table, cls); }),
                  "[PLUGIN::BACKTEST] Miss corresponding backtest id.");
        // With no rows there is no id to look up, so the missing mapping doesn't matter and the
        // result is empty.
        EXPECT_EQ(e->getOpenOrdersFromMatchingEngineByJIT(Util::createTable(names, types, 0, 0), cls)->size(), 0);
    }
}

TEST_F(OpenOrderQueries, DailyTablesAndKinds) {
    // Never held: the daily-position columns and no rows.
    ConstantSP position = e->getDailyPosition("A");
    EXPECT_EQ(position->rows(), 0);
    EXPECT_EQ(position->columns(), e->ledger().positionResult().dailyPositionTable->columns());
    // An empty symbol returns the engine's own table, not a copy: the pointers are equal, so later
    // rows show through it and a caller's changes would reach the ledger.
    EXPECT_EQ(e->getDailyPosition("").get(), e->ledger().positionResult().dailyPositionTable.get());
    EXPECT_EQ(e->getDailyTradingStatistics("").get(), e->ledger().intradayPosStat().dailyStatisticsTable.get());
    // A held symbol: its rows in table order.
    const TableSP& daily = e->ledger().positionResult().dailyPositionTable;
    // Names and types are taken from the live table, so the rows to append fit it whatever columns
    // it has.
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    for (INDEX c = 0; c < daily->columns(); ++c) {
        names.push_back(daily->getColumnName(c));
        types.push_back(daily->getColumnType(c));
    }
    TableSP rows = Util::createTable(names, types, 3, 3);
    // The rows are A, B, A, so the filter has to step over one in the middle.
    for (INDEX r = 0; r < 3; ++r) rows->getColumn(0)->setString(r, r == 1 ? "B" : "A");
    // Marks the last A row; it must come back as row 1 of the filtered result, which shows that
    // the order is kept.
    rows->getColumn(1)->setInt(2, 9);
    std::vector<ConstantSP> appended{rows};
    std::string error;
    INDEX inserted = 0;
    // The reference is to the ledger's own table, so the append is what the next query sees. A
    // failed append ends the test here, as the checks after it would mean nothing.
    ASSERT_TRUE(daily->append(appended, inserted, error)) << error;
    ConstantSP held = e->getDailyPosition("A");
    ASSERT_EQ(held->rows(), 2);
    EXPECT_EQ(static_cast<Table*>(held.get())->getColumn(1)->getInt(1), 9);
    // The futures engine above answers this query, while a stock engine refuses it with an error
    // instead of an empty table.
    auto stock = engine(STOCK);
    EXPECT_EQ(krvtest::errorOf([&] { stock->getDailyTradingStatistics("A"); }),
              "Not support getDailyTradingStatistics interface.");
}

TEST_F(OpenOrderQueries, LastPrices) {
    // Nothing seen yet: an empty dictionary.
    EXPECT_EQ(e->getLastestPrices("")->size(), 0);
    e->lastPrices().set("A", 10.5);
    e->lastPrices().set("B", 7);
    ConstantSP all = e->getLastestPrices("");
    EXPECT_EQ(all->size(), 2);
    EXPECT_EQ(all->getMember(new String("B"))->getDouble(), 7);
    // The checks above don't use the per-symbol lookup, so they have already run when the rest is
    // skipped.
    if (!priceLookupsBuilt()) GTEST_SKIP() << "price lookups not available";
    ConstantSP one = e->getLastestPrices("A");
    EXPECT_EQ(one->size(), 1);
    EXPECT_EQ(one->getMember(new String("A"))->getDouble(), 10.5);
    // A symbol without a price is an error when asked for by name, unlike the empty symbol, which
    // gives an empty dictionary when nothing has been seen.
    EXPECT_EQ(krvtest::errorOf([&] { e->getLastestPrices("C"); }),
              "[PLUGIN::BACKTEST] Market data for symbol C has not been received yet, and its last price is "
              "unavailable.");
}

}  // namespace
}  // namespace bttest
