// Batch indicator computations: window texts, configuration, subscription
// routing, positioning and read-back with carried rows.
#include "indicators/IndicatorUtil.h"
#include "results_fixture.h"
#include "util/TableHelpers.h"

namespace btres {
namespace {

// Each row pairs a window text with the type and size expected from it. A trailing d gives type 0;
// a bare number or a trailing m gives type 1. A leading space and a sign are accepted, so " +7"
// reads as 7 and "-3" stays negative. Text without digits, empty text and a number beyond the int
// range must throw.
TEST(IndicatorWindowText, TextsGiveTypeAndSize) {
    struct Case {
        const char* text;
        int type;
        int size;
        const char* error;
    };
    // The pair 2147483647 and 2147483648 marks the edge of a 32-bit int: the first is taken as it
    // is, and the next number up must be refused instead of wrapping to a negative size.
    const Case cases[] = {
        {"5d", 0, 5, nullptr},
        {"5", 1, 5, nullptr},
        {"5m", 1, 5, nullptr},
        {" +7", 1, 7, nullptr},
        {"0", 1, 0, nullptr},
        {"0d", 0, 0, nullptr},
        {"2147483647", 1, 2147483647, nullptr},
        {"-3", 1, -3, nullptr},
        {"d", 0, 0, "[PLUGIN::BACKTEST] Invalid window size string."},
        {"abc", 0, 0, "[PLUGIN::BACKTEST] Invalid window size string."},
        {"2147483648", 0, 0, "[PLUGIN::BACKTEST] Invalid window size string."},
        {"", 0, 0, "[PLUGIN::BACKTEST] Invalid window size string, can't be empty."},
    };
    for (const Case& c : cases) {
        IndicatorComputation computation;
        // No row expects 9 as a type or size, so a field the parser leaves unwritten shows up in
        // the comparisons below.
        computation.windowType = 9;
        computation.windowSize = 9;
        std::string error = krvtest::errorOf([&] { setIndicatorWindowSize(c.text, computation); });
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.text;
            // After a failure only the size is pinned; the type and size columns of such a row are
            // not read.
            EXPECT_EQ(computation.windowSize, 9) << c.text << ": unchanged after a failure";
            continue;
        }
        EXPECT_EQ(error, "<no error>") << c.text;
        EXPECT_EQ(computation.windowType, c.type) << c.text;
        EXPECT_EQ(computation.windowSize, c.size) << c.text;
    }
}

// Each row passes two optional settings and then compares both in-out values. A null setting
// leaves its value as it started, true for the mode and "0" for the text.
TEST(IndicatorWindowText, ConfigurationValues) {
    struct Case {
        ConstantSP mode;
        ConstantSP window;
        bool modeAfter;
        const char* textAfter;
        const char* error;
    };
    // "ALL" turns into the text of the largest int, while "3d" is stored as text and not parsed
    // here. In the row with false and "3" the mode is already written when the window is refused,
    // so it ends false while the text stays "0".
    const Case cases[] = {
        {nullptr, nullptr, true, "0", nullptr},
        {new Bool(false), nullptr, false, "0", nullptr},
        {nullptr, new String("None"), true, "0", nullptr},
        {nullptr, new String("ALL"), true, "2147483647", nullptr},
        {nullptr, new String("3d"), true, "3d", nullptr},
        {new Int(1), nullptr, true, "0", "[PLUGIN::BACKTEST] Invalid config: isBacktestMode should be a bool scalar."},
        {new Bool(false), new String("3"), false, "0",
         "[PLUGIN::BACKTEST] Invalid config: can't set backtestModeWindow config if isBacktestMode is false."},
        {nullptr, new Int(3), true, "0",
         "[PLUGIN::BACKTEST] Invalid config: backtestModeWindow should be a string scalar."},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        bool mode = true;
        std::string text = "0";
        std::string error = krvtest::errorOf([&] { setIndicatorComputationConfig(c.mode, c.window, mode, text); });
        EXPECT_EQ(error, c.error ? c.error : "<no error>") << i;
        EXPECT_EQ(mode, c.modeAfter) << i;
        EXPECT_EQ(text, c.textAfter) << i;
    }
}

// One computation per kind that a subscription can fill, together with the status whose indicator
// count it raises.
struct Slots {
    IndicatorComputation snapshot, kline, entrust, trade;
    BacktestStatusData status;
    // Returns the first subscribed slot in the order snapshot, kline, entrust, trade, or null if
    // there is none. The pointer leads into this object, so it can be compared with the address of
    // a member but must not outlive it.
    const IndicatorComputation* stored() const {
        for (const IndicatorComputation* c : {&snapshot, &kline, &entrust, &trade}) {
            if (c->subscribed) return c;
        }
        return nullptr;
    }
};

// Snapshot is stored on data types 1 and 2, kline on 1, 3 and 4. The other pairs tried here are
// declined by returning false, without an exception, and must leave the slots and the count
// untouched.
TEST_F(IndicatorsTest, SubscriptionByComputationRouting) {
    DictionarySP dict = metrics(heap(), {{"m", "mavg(close, 3)"}, {"s", "close"}});
    struct Case {
        const char* kind;
        int dataType;
        const char* slot;  // nullptr: declined
    };
    const Case cases[] = {
        {"snapshot", 1, "snapshot"}, {"snapshot", 2, "snapshot"}, {"kline", 1, "kline"}, {"kline", 3, "kline"},
        {"kline", 4, "kline"},       {"snapshot", 3, nullptr},     {"snapshot", 4, nullptr}, {"tick", 1, nullptr},
        {"kline", 5, nullptr},       {"kline", 0, nullptr},
    };
    for (const Case& c : cases) {
        // Fresh slots for each row; otherwise an earlier subscription would still be found by
        // stored() and its count would add up.
        Slots s;
        bool stored = subscribeIndicatorByComputation(c.kind, dict, c.dataType, "3", s.snapshot, s.kline, true,
                                                      s.status);
        EXPECT_EQ(stored, c.slot != nullptr) << c.kind << " " << c.dataType;
        // A std::string can't be built from null, so a declined row uses empty text. That selects
        // kline, but the pointer is not used because the branch below ends the row first.
        const IndicatorComputation* slot = std::string(c.slot ? c.slot : "") == "snapshot" ? &s.snapshot : &s.kline;
        if (!c.slot) {
            EXPECT_EQ(s.stored(), nullptr) << c.kind << " " << c.dataType;
            EXPECT_EQ(s.status.numIndicators, 0);
            continue;
        }
        EXPECT_EQ(s.stored(), slot) << c.kind << " " << c.dataType;
        EXPECT_TRUE(slot->isJIT);
        // Comparing addresses shows that the slot holds the caller's dictionary itself and not a
        // copy.
        EXPECT_EQ(slot->indicators.get(), dict.get());
        EXPECT_EQ(slot->timeColumn, c.dataType >= 3 ? "tradeTime" : "timestamp");
        // The text "3" has no unit letter, so it gives type 1 and size 3.
        EXPECT_EQ(slot->windowType, 1);
        EXPECT_EQ(slot->windowSize, 3);
        // The count rises by the number of metrics, here m and s, not by one per subscription.
        EXPECT_EQ(s.status.numIndicators, 2);
    }
}

// A bad window text is refused before the slot changes: no subscribed
// computation without a window is left behind.
TEST_F(IndicatorsTest, SubscriptionWithABadWindowLeavesTheSlot) {
    DictionarySP dict = metrics(heap(), {{"m", "close"}});
    // Both kinds suit data type 1 in the first function, so only the window can fail. In the tick
    // form, kline on type 1 has an error of its own, yet the empty window is reported here: the
    // window text must be parsed before the kind is checked.
    for (const char* kind : {"snapshot", "kline"}) {
        Slots s;
        EXPECT_EQ(krvtest::errorOf([&] {
                      subscribeIndicatorByComputation(kind, dict, 1, "x", s.snapshot, s.kline, false, s.status);
                  }),
                  "[PLUGIN::BACKTEST] Invalid window size string.");
        EXPECT_EQ(s.stored(), nullptr) << kind;
        EXPECT_EQ(s.status.numIndicators, 0);
        Slots t;
        EXPECT_EQ(krvtest::errorOf([&] {
                      subscribeTickIndicatorByComputation(kind, dict, 1, "", t.snapshot, t.kline, t.entrust, t.trade,
                                                          false, t.status);
                  }),
                  "[PLUGIN::BACKTEST] Invalid window size string, can't be empty.");
        EXPECT_EQ(t.stored(), nullptr) << kind;
    }
}

// The tick form has three outcomes: stored, declined with false, or an exception. The kind alone
// doesn't decide: snapshot is stored on types 1 and 6, declined on 0 and 5, and throws on 3.
TEST_F(IndicatorsTest, TickSubscriptionByComputationRouting) {
    DictionarySP dict = metrics(heap(), {{"m", "price"}});
    const char* snapshotOnly =
        "[PLUGIN::BACKTEST] Should subscribe snapshot on snapshot data type when internalComputeIndicator is true.";
    const char* klineOnly = "[PLUGIN::BACKTEST] Should subscribe kline(ohlc) on minute or day frequency data type.";
    const char* tickKinds = "[PLUGIN::BACKTEST] Should subscribe snapshot, tick, entrust or trade on 5 or 6 data type.";
    struct Case {
        const char* kind;
        int dataType;
        const char* slot;   // nullptr: declined or failed
        const char* error;  // nullptr: no failure
    };
    const Case cases[] = {
        {"snapshot", 1, "snapshot", nullptr}, {"kline", 1, nullptr, snapshotOnly}, {"kline", 3, "kline", nullptr},
        {"snapshot", 3, nullptr, klineOnly},  {"tick", 5, nullptr, nullptr},       {"tick", 6, nullptr, nullptr},
        {"snapshot", 5, nullptr, nullptr},    {"snapshot", 6, "snapshot", nullptr}, {"entrust", 5, "entrust", nullptr},
        {"trade", 6, "trade", nullptr},       {"kline", 6, nullptr, tickKinds},     {"snapshot", 0, nullptr, nullptr},
        {"other", 5, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Slots s;
        // Stays false when the call throws, because the assignment is then not reached. The
        // comparison with the slot column therefore covers failed rows too.
        bool stored = false;
        std::string error = krvtest::errorOf([&] {
            stored = subscribeTickIndicatorByComputation(c.kind, dict, c.dataType, "5d", s.snapshot, s.kline,
                                                         s.entrust, s.trade, false, s.status);
        });
        const std::string at = std::string(c.kind) + " " + std::to_string(c.dataType);
        EXPECT_EQ(error, c.error ? c.error : "<no error>") << at;
        EXPECT_EQ(stored, c.slot != nullptr) << at;
        const std::string slot = c.slot ? c.slot : "";
        // Turns the row's text into the address of a member of this row's slots. Empty text gives
        // null, which is what stored() returns after a declined or failed call.
        const IndicatorComputation* expected = slot == "snapshot" ? &s.snapshot
                                               : slot == "kline"  ? &s.kline
                                               : slot == "entrust" ? &s.entrust
                                               : slot == "trade"   ? &s.trade
                                                                   : nullptr;
        EXPECT_EQ(s.stored(), expected) << at;
        EXPECT_EQ(s.status.numIndicators, expected ? 1 : 0) << at;
        if (expected) {
            // The window "5d" counts as type 0 because of its d.
            EXPECT_EQ(expected->windowType, 0) << at;
        }
    }
}

// A result table symbol, v with the given values.
TableSP resultOf(const std::vector<std::string>& symbols, const std::vector<double>& values) {
    return Util::createTable({"symbol", "v"}, {krvtest::strings(symbols), krvtest::doubles(values)});
}

// Builds a record in the state after a computation: four result rows with the values 1 to 4 and an
// empty carry table. With jit the batch table is an empty table of its own; without it, it is a
// SubTable view over the result.
IndicatorEngine computedRecord(bool jit) {
    IndicatorEngine record;
    IndicatorComputation& c = record.computation;
    c.subscribed = true;
    c.isJIT = jit;
    c.resultTb = resultOf({"A", "B", "A", "B"}, {1, 2, 3, 4});
    c.computeTb = jit ? Util::createTable({"symbol", "v"}, {DT_STRING, DT_DOUBLE}, 0, 0)
                      : TableSP(new SubTable(c.resultTb, 0, 1));
    c.lastTb = Util::createTable({"symbol", "v"}, {DT_STRING, DT_DOUBLE}, 0, 0);
    return record;
}

// Both forms must give the same rows for three ways of positioning: a start with a length, a list
// of row numbers, and the row numbers kept in computeIndex.
TEST(IndicatorReadBack, PositionsTheBatchTableOverTheResult) {
    for (bool jit : {false, true}) {
        IndicatorEngine record = computedRecord(jit);
        // The last argument is a length, not an end: start 1 with length 2 covers rows 1 and 2,
        // whose values are 2 and 3.
        resetIndicatorComputeTb(record.computation, 1, 2);
        TableSP batch = getIndicatorHelper(record, resultOf({"B", "A"}, {0, 0}), false);
        EXPECT_EQ(krvtest::texts(batch->getColumn(1)), (std::vector<std::string>{"2", "3"})) << jit;
        // Rows come back in the order listed, unsorted: row 3 and then row 0 give 4 and 1.
        resetIndicatorComputeTb(record.computation, krvtest::ints({3, 0}));
        batch = getIndicatorHelper(record, resultOf({"B", "A"}, {0, 0}), false);
        EXPECT_EQ(krvtest::texts(batch->getColumn(1)), (std::vector<std::string>{"4", "1"})) << jit;
        // The position now comes from the record itself; row 2 holds the value 3.
        record.computation.computeIndex = krvtest::ints({2});
        resetTickIndicatorComputeTb(record.computation, false);
        EXPECT_EQ(getIndicatorHelper(record, resultOf({"A"}, {0}), false)->getColumn(1)->getDouble(0), 3) << jit;
    }
}

// Rows carried from the previous append come first, once.
TEST(IndicatorReadBack, CarriedRowsComeFirstThenTheBatch) {
    IndicatorEngine record = computedRecord(false);
    appendTable(record.computation.lastTb, resultOf({"C"}, {9}));
    resetIndicatorComputeTb(record.computation, 0, 2);
    // The three message rows match one carried row plus two batch rows.
    TableSP first = getIndicatorHelper(record, resultOf({"C", "A", "B"}, {0, 0, 0}), false);
    EXPECT_EQ(krvtest::texts(first->getColumn(0)), (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_EQ(krvtest::texts(first->getColumn(1)), (std::vector<std::string>{"9", "1", "2"}));
    EXPECT_EQ(record.computation.lastTb->rows(), 0) << "the carry table is emptied";
    // No reset comes before this call, so the batch is still positioned on rows 0 and 1. With the
    // carry table empty, two message rows are now the right number.
    TableSP second = getIndicatorHelper(record, resultOf({"A", "B"}, {0, 0}), false);
    EXPECT_EQ(krvtest::texts(second->getColumn(1)), (std::vector<std::string>{"1", "2"}));

    // The trade side reads its own carry table.
    record.computation.tradeLastTb = resultOf({"T"}, {7});
    // The same count applies here: the carried row T plus the two batch rows still in position.
    TableSP trade = getIndicatorHelper(record, resultOf({"T", "A", "B"}, {0, 0, 0}), true);
    EXPECT_EQ(krvtest::texts(trade->getColumn(1)), (std::vector<std::string>{"7", "1", "2"}));
}

TEST(IndicatorReadBack, WrongRowCountAndNoIndicators) {
    IndicatorEngine record = computedRecord(false);
    resetIndicatorComputeTb(record.computation, 0, 2);
    // The batch has two rows and nothing is carried, but only one message row is given. The call
    // must throw, since results could not be matched to messages row by row.
    EXPECT_EQ(krvtest::errorOf([&] { getIndicatorHelper(record, resultOf({"A"}, {0}), false); }),
              "[PLUGIN::BACKTEST] Compute indicator wrong.");

    IndicatorEngine none;
    // With neither an engine nor a subscribed computation the answer is a null value, and no row
    // count is checked.
    EXPECT_TRUE(getIndicatorHelper(none, resultOf({"A"}, {0}), false).isNull());

    // A reactive record: the messages go into its engine (a table stand-in
    // here), and its output table is the result, whatever its row count.
    IndicatorEngine reactive;
    TableSP fed = Util::createTable({"symbol", "v"}, {DT_STRING, DT_DOUBLE}, 0, 0);
    reactive.engine = fed;
    reactive.outputTable = resultOf({"A"}, {5});
    TableSP out = getIndicatorHelper(reactive, resultOf({"A", "B"}, {1, 2}), false);
    // The caller receives the record's own table, so emptying that table later also empties what
    // the caller holds.
    EXPECT_EQ(out.get(), reactive.outputTable.get());
    EXPECT_EQ(fed->rows(), 2);

    // A reactive record: its output table is emptied after the batch; a
    // computed one keeps its tables.
    none.outputTable = resultOf({"A"}, {1});
    // This record has an output table but no engine, so clearing must not depend on an engine
    // being there.
    clearOutPutTable(none);
    EXPECT_EQ(none.outputTable->rows(), 0);
    clearOutPutTable(record);
    EXPECT_EQ(record.computation.resultTb->rows(), 4);
}

}  // namespace
}  // namespace btres
