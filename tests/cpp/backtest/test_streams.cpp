#include <gtest/gtest.h>

#include "core/BacktestTypes.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krvplugin/ArgStream.h"
#include "krvplugin/TableStreams.h"
#include "support/backtest_helpers.h"
#include "util/Schema.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

ConstantSP tuple(const std::vector<ConstantSP>& elements) {
    VectorSP t = Util::createVector(DT_ANY, 0, static_cast<INDEX>(elements.size()));
    for (const ConstantSP& e : elements) t->append(e);
    return t;
}

Schema named(const std::vector<Field>& fields, const std::string& name) {
    Schema s;
    s.setFields(fields, name);
    return s;
}

}  // namespace

TEST(ArgStream, ValidatingReadsCheckFormTypeAndCategory) {
    struct Case {
        ArgField spec;
        ConstantSP value;
        const char* expected;  // "ok" or the message
    } cases[] = {
        {{"engine", DT_RESOURCE, DF_SCALAR, NOTHING}, new Long(42), "ok"},
        {{"engine", DT_RESOURCE, DF_SCALAR, NOTHING}, new Int(42),
         "[PLUGIN::BACKTEST] Invalid data type of argument engine, should be RESOURCE."},
        {{"account", DT_STRING, DF_SCALAR, NOTHING}, new String("spot"), "ok"},
        {{"orders", DT_INT, DF_VECTOR, INTEGRAL}, new Double(1.0),
         "[PLUGIN::BACKTEST] Invalid data form of argument orders, should be VECTOR."},
        {{"orders", DT_INT, DF_VECTOR, INTEGRAL}, krvtest::doubles({1.0}),
         "[PLUGIN::BACKTEST] Invalid data category of arg orders, should be INTEGRAL type."},
        {{"orders", DT_INT, DF_VECTOR, INTEGRAL}, krvtest::longs({1, 2}), "ok"},
        {{"orders", DT_INT, DF_VECTOR, INTEGRAL}, tuple({new Int(1), new Long(2)}), "ok"},
        {{"orders", DT_INT, DF_VECTOR, INTEGRAL}, tuple({new Int(1), new String("x")}),
         "[PLUGIN::BACKTEST] Invalid data category of arg orders, should be INTEGRAL type."},
        {{"orders", DT_INT, DF_VECTOR, INTEGRAL}, tuple({new Int(1), krvtest::ints({2})}),
         "[PLUGIN::BACKTEST] Invalid data category of arg orders, should be INTEGRAL type."},
        {{"outputQueuePosition", DT_BOOL, DF_SCALAR, NOTHING}, new Bool(1), "ok"},
    };
    for (const Case& c : cases) {
        std::vector<ConstantSP> args{c.value};
        IArgStream in(args, {c.spec}, {1, 1});
        std::vector<long> target;
        long long scalar = 0;
        std::string text;
        std::string err = krvtest::errorOf([&] {
            if (c.spec.form == DF_VECTOR) in >> target;
            else if (c.spec.type == DT_STRING) in >> text;
            else in >> scalar;
        });
        EXPECT_EQ(err == "<no error>" ? "ok" : err, c.expected) << c.spec.name;
    }
    std::vector<ConstantSP> handle{new Long(42)};
    long long id = 0;
    IArgStream(handle, {{"engine", DT_RESOURCE, DF_SCALAR, NOTHING}}, {1, 1}) >> id;
    EXPECT_EQ(id, 42);
}

TEST(ArgStream, OptionalVoidMaxCountAndMissingArguments) {
    const std::vector<ArgField> specs = {{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                         {"account", DT_STRING, DF_SCALAR, NOTHING},
                                         {"n", DT_INT, DF_SCALAR, INTEGRAL}};
    std::vector<ConstantSP> args{new Long(1), new Void(), new Int(5)};
    IArgStream in(args, specs, {1, 3});
    long long engine = 0;
    std::string account = "default";
    int n = 0, extra = 9;
    in >> engine >> account >> n >> extra;  // void keeps the default; the 4th is beyond the maximum
    EXPECT_EQ(engine, 1);
    EXPECT_EQ(account, "default");
    EXPECT_EQ(n, 5);
    EXPECT_EQ(extra, 9);

    std::vector<ConstantSP> shortArgs{new Long(1)};
    IArgStream partial(shortArgs, specs, {1, 3});
    account = "kept";
    partial >> engine >> account >> n;
    EXPECT_EQ(account, "kept");

    std::vector<ConstantSP> none;
    IArgStream missing(none, specs, {1, 3});
    EXPECT_EQ(krvtest::errorOf([&] { missing >> engine; }), "[PLUGIN::BACKTEST] Failed to read argument engine.");

    // A read past the last described argument (within the maximum) names its position.
    std::vector<ConstantSP> two{new Long(1), new Int(2)};
    IArgStream tooFew(two, {specs[0]}, {1, 2});
    tooFew >> engine;
    EXPECT_EQ(krvtest::errorOf([&] { tooFew >> n; }), "[PLUGIN::BACKTEST] Failed to read argument 2.");
}

TEST(ArgStream, PlainModeSetsExhausted) {
    std::vector<ConstantSP> fields;
    for (int i = 0; i < 11; ++i) fields.push_back(new Int(i));
    IArgStream in(fields);
    int v = -1;
    for (int i = 0; i < 11; ++i) in >> v;
    EXPECT_FALSE(in.exhausted);
    int twelfth = -7;
    in >> twelfth;
    EXPECT_TRUE(in.exhausted);
    EXPECT_EQ(twelfth, -7);
    EXPECT_FALSE(in.next());

    std::vector<ConstantSP> values{new Int(3), Util::createPair(new Long(1), new Long(2)),
                                   new Decimal128(2, 150), new Double(2.5)};
    IArgStream plain(values);
    std::vector<long> fromScalar{9}, fromPair;
    decimal128 d;
    plain >> fromScalar >> fromPair >> d;
    EXPECT_TRUE(fromScalar.empty());
    EXPECT_EQ(fromPair, (std::vector<long>{1, 2}));
    EXPECT_EQ(d.raw(), 150000000);
    ConstantSP raw = plain.next();
    EXPECT_EQ(raw->getDouble(), 2.5);

    // The order type reader: a missing field leaves 0 and marks the stream.
    std::vector<ConstantSP> order{new Int(7)};
    IArgStream orders(order);
    OrderType a, b;
    b.code = 5;
    orders >> a >> b;
    EXPECT_EQ(a.code, 7);
    EXPECT_EQ(b.code, 0);
    EXPECT_TRUE(orders.exhausted);
}

TEST(TableStreams, TableRowsAndRefusals) {
    Schema s = named({{"id", DT_LONG, 0}, {"sym", DT_STRING, 0}, {"qty", DT_DECIMAL128, 0},
                      {"levels", DT_DECIMAL128, 1}, {"day", DT_DATE, 0}, {"px", DT_DOUBLE, 0}},
                     "orders");
    OTableStream out(s);
    EXPECT_EQ(out.columns[2]->getExtraParamForType(), 8);
    EXPECT_EQ(out.columns[3]->getType(), 103);
    EXPECT_EQ(out.columns[3]->getExtraParamForType(), 8);
    TableSP empty = out.getTable();
    EXPECT_EQ(empty->rows(), 0);
    EXPECT_EQ(empty->getColumnName(5), "px");

    out.columns.erase(out.columns.begin() + 3);  // a stream without the array column
    out.schema.fields.erase(out.schema.fields.begin() + 3);
    out.setValue(1LL).setValue(std::string("IBM")).setValue(decimal128(2)).setValue(19000).setValue(1.5);
    out.nextRow();
    EXPECT_EQ(krvtest::columnText(empty, "id"), "[1]");  // the table shares the columns
    TableSP t = out.getTable();
    EXPECT_EQ(t->rows(), 1);
    EXPECT_EQ(t->getColumn(2)->getString(0), "2.00000000");
    out.setValue(2LL);  // later rows appear in the table already made
    EXPECT_EQ(t->getColumn(0)->size(), 2);
    EXPECT_EQ(krvtest::errorOf([&] { out.getTable(); }),
              "[PLUGIN::BACKTEST] OTableStream of orders: columns have different lengths.");
    out.setValue(std::string("x")).setValue(decimal128(1)).setValue(1).setValue(2.0);
    EXPECT_EQ(krvtest::errorOf([&] { out.setValue(3); }),
              "[PLUGIN::BACKTEST] OTableStream of orders: a row has more than 5 values.");
    EXPECT_EQ(out.getTable()->rows(), 2);
}

TEST(TableStreams, ReturnSummaryRows) {
    OTableStream out(named(cryptoReturnSummaryFields(), "returnSummary"));
    ReturnSummary r;
    r.totalReturn = 0.5;
    r.maxMarginRatio = 3;
    r.benchmarkReturn = 99;  // not written
    out.setValue(std::string("spot"));
    out << r;
    EXPECT_EQ(out.columnIndex, 15u);
    out.nextRow();
    TableSP t = out.getTable();
    EXPECT_EQ(t->getColumn(1)->getDouble(0), 0.5);
    EXPECT_EQ(t->getColumn(14)->getDouble(0), 3);

    // Fewer than fourteen columns left: refused, nothing written.
    OTableStream small(named(returnSummaryFields(), "returnSummary"));
    small.setValue(1.0);
    EXPECT_EQ(krvtest::errorOf([&] { small << r; }),
              "[PLUGIN::BACKTEST] OTableStream of returnSummary: a return summary needs 14 columns, 13 are left.");
    for (size_t c = 1; c < small.columns.size(); ++c) EXPECT_EQ(small.columns[c]->size(), 0);
}

TEST(TableStreams, DictionaryFills) {
    ODictStream out(gCryptocurrencyPositionFields(), "CryptocurrencyPosition");
    DictionarySP first = out.dictionary;
    out.rewind();
    out.setValue(std::string("BTC")).setValue(std::string("spot")).setValue(decimal128(1));
    out.rewind();
    out.setValue(std::string("ETH"));
    EXPECT_EQ(first->get(ConstantSP(new String("symbol")))->getString(), "ETH");
    EXPECT_EQ(first->get(ConstantSP(new String("lastDayLongPosition")))->getString(), "1.00000000");
    // A text on a decimal slot: the cast error, and the next value goes to the following slot.
    out.setValue(std::string("spot"));
    EXPECT_EQ(krvtest::errorOf([&] { out.setValue(std::string("oops")); }),
              "cast from type<krv::Constant> to type<krv::String> is not allowed");
    out.setValue(decimal128(4));
    EXPECT_EQ(first->get(ConstantSP(new String("lastDayShortPosition")))->getString(), "4.00000000");
    out.rewind();
    EXPECT_EQ(krvtest::errorOf([&] { out.setValue(decimal128(1)); }),
              "cast from type<krv::Constant> to type<krv::Decimal<__int128>> is not allowed");
    out.rewind();
    for (int i = 0; i < 2; ++i) out.setValue(std::string("x"));
    for (int i = 2; i < 12; ++i) out.setValue(decimal128(i));
    EXPECT_EQ(krvtest::errorOf([&] { out.setValue(decimal128(1)); }),
              "[PLUGIN::BACKTEST] CryptocurrencyPosition: more than 12 values written since rewind.");
}

TEST(BacktestTypes, EmptyColumnsAndNamesOfFields) {
    std::vector<Field> fields = {{"orderId", DT_LONG, 0}, {"px", DT_DOUBLE, 1}, {"qty", DT_DECIMAL128, 0}};
    std::vector<ConstantSP> batch = initTable(fields, 3);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]->size(), 3);
    EXPECT_EQ(batch[1]->getType(), DT_DOUBLE);  // a plain column for a form 1 field
    EXPECT_EQ(batch[2]->getExtraParamForType(), 8);
    EXPECT_EQ(getNames(fields), (std::vector<std::string>{"orderId", "px", "qty"}));
}

TEST(BacktestTypes, ContractTypesFromSchemaRows) {
    Schema s = named({{"contractType", DT_INT, 0}}, "security");
    s.setTable(bttest::table({"contractType"}, {krvtest::ints({3, 4, -1, INT_MIN, 1})}));
    std::vector<int> got;
    testing::internal::CaptureStderr();
    for (int r = 0; r < 5; ++r) {
        ContractType c = SPOT;
        s >> c;
        s.nextRow();
        got.push_back(c);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unknown contract type: 4\nunknown contract type: -1\nunknown contract type: -2147483648\n");
    EXPECT_EQ(got, (std::vector<int>{OPTION, UNKNOWN_CONTRACT, UNKNOWN_CONTRACT, UNKNOWN_CONTRACT, FUTURES}));
    ContractType past = OPTION, again = OPTION;
    s >> past;
    EXPECT_EQ(past, SPOT);
    Schema unbound = named({{"contractType", DT_INT, 0}}, "security");
    testing::internal::CaptureStderr();
    unbound >> again;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Table is not set\n");
    EXPECT_EQ(again, SPOT);
    EXPECT_EQ(contractTypeText(PERP), "perp");
    EXPECT_EQ(contractTypeFromText("option"), OPTION);
}
