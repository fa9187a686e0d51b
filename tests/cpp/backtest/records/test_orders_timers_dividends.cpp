/*
 * Exercises three input converters of the backtest: the check of user order messages along with
 * order construction, the daily timer schedule, and the dividend table. Small builders in unnamed
 * namespaces produce valid inputs, and each test then spoils one property and compares the exact
 * error text. Several tests call a converter repeatedly on the same output object, because what
 * survives from an earlier call, failed or not, is part of the behaviour being checked.
 */
#include <gtest/gtest.h>

#include "../support/backtest_helpers.h"
#include "callbacks/Timers.h"
#include "core/DividendTable.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "orders/OrderChecks.h"
#include "records_helpers.h"
#include "support/test_helpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;
using krvtest::doubles;
using krvtest::errorOf;
using krvtest::ints;
using krvtest::longs;
using krvtest::strings;

// ---- user order messages --------------------------------------------------------------

namespace {

const OrderCheckTable& futures() { return userOrderCheck(); }

std::vector<std::string> futuresNames() {
    return {"symbol", "symbolSource", "timestamp", "orderType", "price",
            "stopPrice", "orderQty", "direction", "timeInForce"};
}

// A futures order message of `rows` orders as a table, with the price column of `priceType`.
TableSP futuresTable(int rows, DATA_TYPE priceType) {
    std::vector<std::string> sym(rows, "IF2401"), src(rows, "CFFEX");
    std::vector<long long> ts(rows, 1000);
    std::vector<int> one(rows, 1);
    std::vector<double> px(rows, 3.5);
    VectorSP price = priceType == DT_DOUBLE ? doubles(px) : ints(one);
    return bttest::table(futuresNames(), {strings(sym), strings(src), longs(ts, DT_TIMESTAMP), ints(one), price,
                                          doubles(px), longs(ts), ints(one), ints(one)});
}

// The same orders as a tuple, each field a scalar.
VectorSP futuresTuple(DATA_TYPE priceType) {
    VectorSP tuple = Util::createVector(DT_ANY, 0, 9);
    tuple->append(new String("IF2401"));
    tuple->append(new String("CFFEX"));
    tuple->append(new Timestamp(1000));
    tuple->append(new Int(1));
    tuple->append(priceType == DT_DOUBLE ? ConstantSP(new Double(3.5)) : ConstantSP(new Int(3)));
    tuple->append(new Double(3.5));
    tuple->append(new Long(100));
    tuple->append(new Int(1));
    tuple->append(new Int(0));
    return tuple;
}

// Returns the error text, or "<no error>" when the message passes. The length argument is written
// by the checked call, so callers can inspect it afterwards; the converted fields are dropped, and
// tests that need them call checkUserOrderInfo directly.
std::string check(const ConstantSP& message, int& length, const std::unordered_map<int, ConstantSP>& defaults = {}) {
    return errorOf([&] {
        checkUserOrderInfo(message, futures().message, futures().keys, futures().categories, defaults, length);
    });
}

}  // namespace

TEST(CheckUserOrderInfo, TableIsExactTupleAcceptsNumericSwap) {
    // An integer price is refused in a table but accepted in a tuple. Column numbers in the
    // messages count from 0, so price is column 4.
    int length = -1;
    EXPECT_EQ(check(futuresTable(2, DT_INT), length),
              "[PLUGIN::BACKTEST] Invalid type of column 4 in user order info, should be FLOATING category, but the "
              "real category is INTEGRAL.");
    // Reset to -1 so that the 2 expected below can only come from this call. A tuple of scalars
    // counts as one order, hence the length of 1 further down.
    length = -1;
    auto fields = checkUserOrderInfo(futuresTable(2, DT_DOUBLE), futures().message, futures().keys,
                                     futures().categories, {}, length);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[ORDER_QTY]->size(), 2);
    length = -1;
    EXPECT_EQ(check(futuresTuple(DT_INT), length), "<no error>");
    EXPECT_EQ(length, 1);
}

TEST(CheckUserOrderInfo, CountLengthAndDefaultFailures) {
    int length = 0;
    VectorSP shortTuple = futuresTuple(DT_DOUBLE);
    // Eight of the nine fields are left; a wrong field count gives the general message of the
    // check table, the same one as for a value that is neither table nor vector.
    shortTuple->resize(8);
    EXPECT_EQ(check(shortTuple, length), futures().message);
    EXPECT_EQ(check(new Int(3), length), futures().message) << "neither table nor vector";

    VectorSP mixed = futuresTuple(DT_DOUBLE);
    // Three fields now hold 5 values while the other six are still scalars of size 1. Scalars are
    // not stretched to match the vectors, so the message is refused.
    mixed->set(0, strings({"a", "b", "c", "d", "e"}));
    mixed->set(1, strings({"a", "b", "c", "d", "e"}));
    mixed->set(2, Util::createVector(DT_DOUBLE, 5));  // wrong category, but lengths fail first
    EXPECT_EQ(check(mixed, length), "[PLUGIN::BACKTEST] Invalid user order info, all fields should have the same length.");

    VectorSP withEmpty = futuresTuple(DT_DOUBLE);
    // A void field has category NOTHING and fails unless a default exists for its index.
    withEmpty->set(8, Util::createConstant(DT_VOID));
    EXPECT_EQ(check(withEmpty, length),
              "[PLUGIN::BACKTEST] Invalid type of column 8 in user order info, should be INTEGRAL category, but the "
              "real category is NOTHING.");
    // Defaults are keyed by column index. The void at index 8 is replaced by 4, and the caller
    // sees that value in the returned fields.
    std::unordered_map<int, ConstantSP> defaults = {{8, new Int(4)}};
    auto fields = checkUserOrderInfo(withEmpty, futures().message, futures().keys, futures().categories, defaults,
                                     length);
    EXPECT_EQ(fields[ORDER_TIME_IN_FORCE]->getInt(), 4);
    // A default goes through the same category check as a supplied value, so a string cannot stand
    // in for the integral timeInForce.
    defaults[8] = new String("x");
    EXPECT_EQ(check(withEmpty, length, defaults),
              "[PLUGIN::BACKTEST] Invalid type of column 8 in user order info, should be INTEGRAL category, but the "
              "real category is LITERAL.");
}

// The id counter is taken by reference: each call uses the current value and then advances it, so
// 100 and 101 are handed out and 102 is left. One time argument fills both time and updateTime.
TEST(ConstructOrder, TakesIdsAndDefaults) {
    long long next = 100;
    GeneralOrderInfo a = constructOrder(next, "A", 55, static_cast<OrderTypeCode>(2), 300, 9.5, Direction::CLOSE_LONG, "lbl", "stock");
    GeneralOrderInfo b = constructOrder(next, "B", 56, OrderTypeCode::MARKET, 1, 1, Direction::OPEN_LONG, "", "");
    EXPECT_EQ(a.orderId, 100);
    EXPECT_EQ(b.orderId, 101);
    EXPECT_EQ(next, 102);
    EXPECT_EQ(toCode(a.status), 4);
    EXPECT_EQ(a.time, 55);
    EXPECT_EQ(a.updateTime, 55);
    EXPECT_EQ(a.qty, 300);
    EXPECT_EQ(toCode(a.direction), 3);
    EXPECT_EQ(a.account, "stock");
    // Unset links do not share one marker: tradeSeqNum and motherOrderId are NULL_LONG, while
    // matchingOrderId and askOffsetFlag are -1. Code testing for "not set" has to use the right
    // one for each field.
    EXPECT_EQ(a.tradeSeqNum, NULL_LONG);
    EXPECT_EQ(a.motherOrderId, NULL_LONG);
    EXPECT_EQ(a.matchingOrderId, -1);
    EXPECT_EQ(toCode(a.bidOrderStatus), 4);
    EXPECT_EQ(a.askOffsetFlag, -1);
    EXPECT_TRUE(a.cancelBidSide);
}

// ---- timers -----------------------------------------------------------------------------

namespace {

ConstantSP nothing(Heap*, std::vector<ConstantSP>&) { return Util::createConstant(DT_VOID); }
// A do-nothing function that satisfies the requirement that a timer's value be a function. The
// timer tests look only at the schedule, not at the callback's result.
FunctionDefSP fn() { return Util::createSystemFunction("f", nothing, 0, 0, true); }

// Keys are seconds since midnight, whereas the schedule stores timeOfDay in milliseconds: 21 *
// 3600 becomes 21 * 3600000.
DictionarySP secondTimers(const std::vector<int>& seconds) {
    DictionarySP d = Util::createDictionary(DT_SECOND, nullptr, DT_ANY, nullptr);
    for (int s : seconds) d->set(new Second(s), fn());
    return d;
}

int day(int y, int m, int d) { return Util::countDays(y, m, d); }

}  // namespace

// On the first day the 21:00 timer is also entered for the 20 calendar days before it, 2023-12-21
// to 2024-01-09, which with the day itself makes 21 schedule entries. The 09:30 timer gets no
// earlier days, so the back-filled day holds one timer and the first day two.
TEST(UpdateOnTime, BackFillsEveningTimersOnTheFirstDayOnly) {
    OnTimeData data;
    TimerMap timers = setOnTimeCallback(secondTimers({21 * 3600, 9 * 3600 + 1800}), false, data);
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_FALSE(data.dateListMode);
    int first = day(2024, 1, 10);
    updateOnTime(first, data.schedule, timers, 0);
    EXPECT_EQ(data.schedule.size(), 21u);
    EXPECT_EQ(data.schedule[day(2023, 12, 21)].size(), 1u);
    EXPECT_EQ(data.schedule[day(2023, 12, 21)][0].timeOfDay, 21 * 3600000);
    // Uses count because operator[] would insert the missing day and upset the size expected after
    // the second update.
    EXPECT_EQ(data.schedule.count(day(2023, 12, 20)), 0u);
    ASSERT_EQ(data.schedule[first].size(), 2u);
    EXPECT_EQ(data.schedule[first][0].timeOfDay, 34200000) << "ascending time of day";

    // The following day adds just its own entry, 21 + 1 = 22, and leaves the first day's two
    // timers as they were instead of appending them again.
    updateOnTime(first + 1, data.schedule, timers, 0);
    EXPECT_EQ(data.schedule.size(), 22u);
    EXPECT_EQ(data.schedule[first + 1].size(), 2u);
    EXPECT_EQ(data.schedule[first].size(), 2u);
}

TEST(UpdateOnTime, EveningThresholdAndNow) {
    // The two times are 75300 and 75299 seconds, either side of 20:55:00. The boundary itself
    // counts as evening, so the day before, 999, is filled for the first and absent for the
    // second.
    for (int second : {20 * 3600 + 55 * 60, 20 * 3600 + 54 * 60 + 59}) {
        OnTimeData data;
        TimerMap timers = setOnTimeCallback(secondTimers({second}), false, data);
        updateOnTime(1000, data.schedule, timers, 0);
        EXPECT_EQ(data.schedule.count(999), second >= 75300 ? 1u : 0u) << second;
    }
    OnTimeData data;
    TimerMap timers = setOnTimeCallback(secondTimers({9 * 3600 + 1800, 10 * 3600}), false, data);
    // Day number times milliseconds per day plus 10:00. The 09:30 timer has passed and is
    // inactive, though it stays in the list; the one due exactly at now is still active.
    long long now = 1000LL * MILLIS_PER_DAY + 10 * 3600000LL;
    updateOnTime(1000, data.schedule, timers, now);
    ASSERT_EQ(data.schedule[1000].size(), 2u);
    EXPECT_FALSE(data.schedule[1000][0].active);
    EXPECT_TRUE(data.schedule[1000][1].active);
}

TEST(SetOnTimeCallback, SettingErrors) {
    OnTimeData data;
    DictionarySP byString = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    DictionarySP bySecond = secondTimers({100});
    // Lets other exception types escape and fail the test, and also checks the function name
    // carried by the exception. The bool parameter hides the day() helper inside the lambda.
    auto err = [&](const ConstantSP& setting, bool day) {
        try {
            setOnTimeCallback(setting, day, data);
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(e.getFunctionName(), "setOnTimeCallback");
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    // The day flag decides the key type: string keys for day frequency, second keys otherwise.
    // From here on the same dictionaries are repaired one entry at a time, so each call reaches
    // the next check and the order of these statements matters.
    EXPECT_EQ(err(bySecond, true), "[PLUGIN::BACKTEST] Callback onTimer should be a string key type dict in day frequency.");
    EXPECT_EQ(err(byString, false), "[PLUGIN::BACKTEST] Callback onTimer should be a second key type dict.");
    byString->set(new String("dateList"), longs({1, 2}, DT_TIMESTAMP));
    EXPECT_EQ(err(byString, true), "[PLUGIN::BACKTEST] The dateList should be a date type vector.");
    // The repeated 5 is deliberate: once the setting is accepted, data.dates holds two distinct
    // dates, not three.
    byString->set(new String("dateList"), ints({5, 6, 5}, DT_DATE));
    EXPECT_EQ(err(byString, true), "[PLUGIN::BACKTEST] The onTimeCallback should be a function.");
    EXPECT_FALSE(data.dateListMode) << "nothing kept before every check passed";
    byString->set(new String("onTimeCallback"), fn());
    EXPECT_EQ(err(byString, true), "<no error>");
    EXPECT_TRUE(data.dateListMode);
    EXPECT_EQ(data.dates.size(), 2u);
    // The entry at 100 is still a valid function, so a single bad value is enough to refuse the
    // whole dictionary.
    bySecond->set(new Second(200), new Int(1));
    EXPECT_EQ(err(bySecond, false), "[PLUGIN::BACKTEST] Callback onTimer value should be function.");
    // A null setting means no timers and is not an error.
    EXPECT_TRUE(setOnTimeCallback(ConstantSP(), false, data).empty());
}

// ---- dividends ----------------------------------------------------------------------------

namespace {

// Dates are plain day numbers, so tests can use small values such as 10 and 12 and compare them
// directly. The fields follow the column order of the dividend table.
struct DivRow {
    std::string symbol;
    int record, ex, pay, list;
    double bonus, conversion, cash, allotPrice, allotRatio;
};

TableSP dividendTable(const std::vector<DivRow>& rows) {
    std::vector<std::string> sym;
    std::vector<int> endDate, rec, ex, pay, list;
    std::vector<double> bonus, conv, cash, ap, ar;
    for (const DivRow& r : rows) {
        sym.push_back(r.symbol);
        endDate.push_back(1);
        rec.push_back(r.record), ex.push_back(r.ex), pay.push_back(r.pay), list.push_back(r.list);
        bonus.push_back(r.bonus), conv.push_back(r.conversion), cash.push_back(r.cash), ap.push_back(r.allotPrice),
            ar.push_back(r.allotRatio);
    }
    // Names come from the schema itself and the values are matched to them by position, twelve in
    // all. The two date columns after the symbol share the constant endDate; the tests here do not
    // vary them.
    const NameTypeList& cols = stockDividendCols();
    return bttest::table(cols.names, {strings(sym), ints(endDate, DT_DATE), ints(endDate, DT_DATE), ints(rec, DT_DATE),
                                      ints(ex, DT_DATE), ints(pay, DT_DATE), ints(list, DT_DATE), doubles(bonus),
                                      doubles(conv), doubles(cash), doubles(ap), doubles(ar)});
}

// The lookup is nested, date first and then symbol. A date without rows may come back as null or
// as something other than a dictionary; both are turned into an empty list.
std::vector<std::string> symbolsAt(const DictionarySP& byDate, int date) {
    ConstantSP rows = byDate->get(new Int(date));
    if (rows.isNull() || !rows->isDictionary()) return {};
    return rectest::keysOf(rows);
}

}  // namespace

// Each of the four dictionaries must group rows by its own date. A and B meet under record date 10
// but are apart under ex-dates 12 and 13, so a row set shared between dates would show the wrong
// symbol.
TEST(ConvertDividendTb, EachDateHasItsOwnRowSet) {
    DividendInfo info;
    // Two symbols share a record date, with different ex-dates.
    convertDividendTb(dividendTable({{"A", 10, 12, 12, 12, 0.1, 0, 0.5, 0, 0}, {"B", 10, 13, 13, 13, 0.1, 0, 0.5, 0, 0}}),
                      info);
    EXPECT_EQ(symbolsAt(info.byRecordDate, 10), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(symbolsAt(info.byExDate, 12), std::vector<std::string>{"A"});
    EXPECT_EQ(symbolsAt(info.byExDate, 13), std::vector<std::string>{"B"});
    EXPECT_EQ(symbolsAt(info.byPayDate, 12), std::vector<std::string>{"A"});
    EXPECT_EQ(symbolsAt(info.byDivListDate, 13), std::vector<std::string>{"B"});

    // A later table replaces one symbol's row only.
    convertDividendTb(dividendTable({{"A", 10, 12, 12, 12, 0.3, 0, 0, 0, 0}}), info);
    ConstantSP rows = info.byExDate->get(new Int(12));
    EXPECT_DOUBLE_EQ(rectest::member(rectest::member(rows, "A"), "bonusRatio")->getDouble(), 0.3);
    EXPECT_EQ(symbolsAt(info.byRecordDate, 10), (std::vector<std::string>{"A", "B"}));
}

TEST(ConvertDividendTb, RowRulesAndNulls) {
    struct Case {
        DivRow row;
        std::string error;
    };
    const double N = NULL_DOUBLE;
    // Each row breaks one rule or sits on its edge. Record date must be strictly before ex-date,
    // so 12 and 12 fail, while an ex-date equal to the list date passes. A null conversion counts
    // as 0 in the sum, so 0.1 plus null is still above zero and triggers the list date rule. A
    // null allotPrice is refused once allotRatio is positive.
    const Case cases[] = {
        {{"A", 12, 12, 12, 12, 0, 0, 0, 0, 0}, "[PLUGIN::BACKTEST] recordDate should less than exDate."},
        {{"A", 10, 12, 12, 11, 0.1, N, 0, 0, 0},
         "[PLUGIN::BACKTEST] exDate should not greater than divListDate when bonusRatio add capitalConversion is "
         "greater than zero."},
        {{"A", 10, 12, 12, 12, 0.1, N, 0, 0, 0}, "<no error>"},
        {{"A", 10, 12, 11, 12, 0, 0, 0.5, 0, 0},
         "[PLUGIN::BACKTEST] exDate should not greater than payDate when afterTaxCashDiv is greater than zero."},
        {{"A", 10, 12, 12, 12, 0, 0, 0, N, 0.2},
         "[PLUGIN::BACKTEST] allotPrice should greater than zero when allotRatio is greater than zero."},
    };
    for (const Case& c : cases) {
        // A fresh info for each case keeps rows accepted earlier from affecting the next one.
        DividendInfo info;
        EXPECT_EQ(errorOf([&] { convertDividendTb(dividendTable({c.row}), info); }), c.error);
    }
    // Rows before a failing row stay entered, with their nulls written as 0.
    DividendInfo info;
    // A is valid with all five amounts null, and B fails on its record date. Conversion is not
    // all-or-nothing: A remains in info after the error.
    TableSP table = dividendTable({{"A", 10, 12, 12, 12, N, N, N, N, N}, {"B", 12, 12, 12, 12, 0, 0, 0, 0, 0}});
    EXPECT_EQ(errorOf([&] { convertDividendTb(table, info); }), "[PLUGIN::BACKTEST] recordDate should less than exDate.");
    EXPECT_EQ(symbolsAt(info.byExDate, 12), std::vector<std::string>{"A"});
    // Column 7 is bonusRatio. The zero is read from the caller's own table, so conversion changes
    // its input and a caller that needs the nulls must keep a copy.
    EXPECT_DOUBLE_EQ(table->getColumn(7)->getDouble(0), 0);
    EXPECT_TRUE(table->getColumn(7)->isNull(1) == false);
}

TEST(ConvertDividendTb, ColumnChecks) {
    DividendInfo info;
    TableSP good = dividendTable({{"A", 10, 12, 12, 12, 0, 0, 0, 0, 0}});
    std::vector<std::string> names = stockDividendCols().names;
    std::vector<ConstantSP> columns;
    for (INDEX i = 0; i < good->columns(); ++i) columns.push_back(good->getColumn(i));
    // Eleven columns remain. The column count is reported before any name or type is looked at.
    names.pop_back();
    columns.pop_back();
    EXPECT_EQ(errorOf([&] { convertDividendTb(bttest::table(names, columns), info); }),
              "[PLUGIN::BACKTEST] Invalid config: invalid schema of stockDividend, the num of columns should be 12.");
    names = stockDividendCols().names;
    // Restores the twelfth column so that the wrong name in column 0 is the only defect left.
    columns.push_back(good->getColumn(11));
    names[0] = "sym";
    EXPECT_EQ(errorOf([&] { convertDividendTb(bttest::table(names, columns), info); }),
              "[PLUGIN::BACKTEST] Column 0 is invalid, should be symbol (STRING type).");
    names[0] = "symbol";
    // DT_SYMBOL is accepted where the schema asks for STRING, so the type check is looser than its
    // error text suggests.
    columns[0] = strings({"A"}, DT_SYMBOL);
    EXPECT_EQ(errorOf([&] { convertDividendTb(bttest::table(names, columns), info); }), "<no error>");
    EXPECT_TRUE(info.byRecordDate.isNull() == false);
}
