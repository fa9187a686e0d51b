// Interpreted message builders: every column of every member, multi-asset
// dispatch, exchange bond transactions and indicator rows.
#include <gtest/gtest.h>

#include "backtest/quotations/builder_fixtures.h"

using namespace krv::BacktestPlugin;
using qtest::BoundCase;
using qtest::textAt;

// Writes table rows into message dictionaries through the interpreted builders and compares each
// message with the cells it came from. Where the tests spell the path out, a QuotationBuffer
// checks the table, a source is bound to table and buffer, the store is laid out and expanded, and
// a build or append call fills the next slot. The buffer links both ends, so source and store have
// to be set up from the same one. Indicator sources also keep a cursor between calls, which makes
// the order of the requested times matter.
TEST(MessageBuilders, EveryColumnOfEveryMember) {
    for (const qtest::BuilderCase& c : qtest::builderCases()) {
        BoundCase b(c, 3);
        MsgDict store;
        store.init(b.buffer, c.frequency, false);
        store.expand();
        store.expand();
        // Rows 2 then 1: the slots follow the calls, not the rows.
        c.build(store, b.sources, "SYM2", 2, 2);
        c.build(store, b.sources, "SYM1", 1, 1);
        ASSERT_EQ(store.count, 2) << c.member;
        EXPECT_EQ(store.msgSymbols[1], "SYM1") << c.member;
        const krv::DictionarySP& d = store.msgDicts[1];
        EXPECT_EQ(textAt(d, "symbol"), "SYM1") << c.member;
        // Column 0 is skipped because the message's symbol comes from the call's argument, not
        // from the table.
        for (int k = 1; k < b.table->columns(); ++k) {
            const std::string& name = b.table->getColumnName(k);
            EXPECT_EQ(textAt(d, name), b.table->getColumn(k)->get(1)->getString()) << c.member << " " << name;
        }
        EXPECT_EQ(store.colNames[c.firstExtra], "ex1") << c.member;
        EXPECT_EQ(store.colNames[c.firstExtra + 1], "ex2") << c.member;
        // Slot 0 was filled by the first call, so it holds row 2; ex2 is the table's last column,
        // hence columns() - 1.
        EXPECT_EQ(textAt(store.msgDicts[0], "ex2"), qtest::cellText(krv::DT_INT, b.table->columns() - 1, 2)) << c.member;
    }
}

TEST(MessageBuilders, NullsPassThrough) {
    const qtest::BuilderCase c = qtest::builderCases()[3];  // futures snapshot with bar columns
    BoundCase b(c, 2);
    for (const char* name : {"lastPrice", "totalBidQty", "tradingDay", "close", "ex1", "ex2"}) {
        krv::ConstantSP col = b.table->getColumn(b.table->getColumnIndex(name));
        col->setNull(1);
    }
    // Bound again after the cells are nulled, so that anything the source takes from the table at
    // binding time includes the nulls.
    b.sources.futures.setDataSource(b.config, b.mode, b.table, b.buffer);
    MsgDict store;
    store.init(b.buffer, true, false);
    store.expand();
    c.build(store, b.sources, "F", 1, 1);
    for (const char* name : {"lastPrice", "totalBidQty", "tradingDay", "close", "ex1", "ex2"})
        EXPECT_TRUE(store.msgDicts[0]->get(krv::ConstantSP(new krv::String(name)))->isNull()) << name;
}

TEST(MessageBuilders, MultiAssetDispatchByAccountKind) {
    struct Case {
        int accountKind;
        int caseIndex;  // the asset's builder case
        int assetType;
    };
    // Account kinds 3 and 5 share builder case 9 and must both report asset type 2, so the kind
    // itself is not what lands in the message.
    const std::vector<Case> cases = {{0, 0, 0}, {2, 8, 1}, {3, 9, 2}, {5, 9, 2}};
    const std::vector<qtest::BuilderCase> builders = qtest::builderCases();
    for (const Case& k : cases) {
        qtest::BuilderCase c = builders[k.caseIndex];
        // The case is a copy, so clearing the flag here leaves the shared list untouched and
        // matches the false given to init below.
        c.frequency = false;
        BoundCase b(c, 2);
        const bool bar = c.dataType != 1;
        MsgDict store;
        store.init(b.buffer, false, true);
        store.expand();
        QuotationSource& source = b.sources.of(c.source);
        if (bar)
            static_cast<BarMsgDict&>(store).appendMultiBar(source, k.accountKind, "A", 1, 1);
        else
            static_cast<SnapshotMsgDict&>(store).appendMultiSnapshot(source, k.accountKind, "A", 1, 1);
        EXPECT_EQ(store.count, 1);
        EXPECT_EQ(store.colNames.back(), "assetType");
        EXPECT_EQ(textAt(store.msgDicts[0], "assetType"), std::to_string(k.assetType)) << k.accountKind;
        // Extra columns start right after the schema's own, so the first one sits at index
        // names.size(), while assetType stays last.
        EXPECT_EQ(store.colNames[c.schema->names.size()], "ex1");
        EXPECT_EQ(textAt(store.msgDicts[0], "ex1"), b.table->getColumn(b.table->columns() - 2)->get(1)->getString());
    }
}

TEST(MessageBuilders, ExchangeBondTransactionTakesColumnsByNameAndNoExtras) {
    QuotationBuffer buffer;
    setBondQuotationBuffer(2, buffer, BondMarket::EXCHANGE, true);
    // The table has the quote columns plus ex1, while the store below is laid out from the trade
    // columns, so positions in one can't be used for the other.
    krv::TableSP table = qtest::quotationTable(cfetsBondQuoteCols(), 2, {{"ex1", krv::DT_DOUBLE}});
    buffer.checkQuotationValid(table, false, true);
    BacktestConfig config;
    config.dataType = 2;
    config.bondMarket = BondMarket::EXCHANGE;
    BondQuotationSource source;
    source.setDataSource(config, SnapshotMode(), table, buffer);
    TransactionMsgDict store;
    store.init(cffexBondTradeCols().names, cffexBondTradeCols().types);
    store.expand();
    store.appendBond(source, "B1", 1);
    const krv::DictionarySP& d = store.msgDicts[0];
    // ex1 would raise this size if extra columns were carried over.
    EXPECT_EQ(d->size(), 11);
    EXPECT_EQ(textAt(d, "symbol"), "B1");
    for (size_t k = 1; k < cffexBondTradeCols().names.size(); ++k) {
        const std::string& name = cffexBondTradeCols().names[k];
        EXPECT_EQ(textAt(d, name), table->getColumn(table->getColumnIndex(name))->get(1)->getString()) << name;
    }
}

namespace {

// An indicator table of (symbol, timestamp, ma DOUBLE, n INT, note STRING).
krv::TableSP indicatorTable(const std::vector<long long>& times, const std::string& prefix) {
    std::vector<std::string> symbols;
    std::vector<double> ma;
    std::vector<int> n;
    for (size_t i = 0; i < times.size(); ++i) {
        // Each row can be recognised by its index: with prefix "s", row 2 has symbol and note
        // "s2", ma 2.5 and n 2.
        symbols.push_back(prefix + std::to_string(i));
        ma.push_back(i + 0.5);
        n.push_back(static_cast<int>(i));
    }
    return krv::Util::createTable({"symbol", "timestamp", "ma", "n", "note"},
                                  {krvtest::strings(symbols), krvtest::longs(times, krv::DT_TIMESTAMP),
                                   krvtest::doubles(ma), krvtest::ints(n), krvtest::strings(symbols)});
}

// Keeps buffer, source and store together so that one test can bind several tables in turn to the
// same objects.
struct IndicatorFixture {
    QuotationBuffer buffer;
    IndicatorQuotationSource source;
    BarMsgDict store;

    void bind(const krv::TableSP& table) {
        buffer.checkQuotationValid(table, false, true);
        source.setDataSource(table, buffer);
        store.init(buffer, false, false);
        // Expands only a store without slots, so a second bind goes on with those it has.
        if (store.capacity == 0) store.expand();
    }
    // The schema names just symbol and timestamp, which leaves ma, n and note to travel as extra
    // columns.
    IndicatorFixture() { buffer.setSchema({"symbol", "timestamp"}, {krv::DT_STRING, krv::DT_TIMESTAMP}, false); }
};

}  // namespace

TEST(MessageBuilders, IndicatorRowsOfOneTime) {
    IndicatorFixture f;
    f.bind(indicatorTable({1, 2, 2, 3}, "s"));
    // Row 0 (time 1) is passed over, rows 1 and 2 are appended, and the cursor stops at row 3, the
    // first later time.
    f.store.appendIndicatorBar(f.source, 2);
    ASSERT_EQ(f.store.count, 2);
    EXPECT_EQ(f.store.msgSymbols[0], "s1");
    EXPECT_EQ(f.store.msgSymbols[1], "s2");
    EXPECT_EQ(textAt(f.store.msgDicts[1], "ma"), "2.5");
    EXPECT_EQ(textAt(f.store.msgDicts[1], "n"), "2");
    EXPECT_EQ(textAt(f.store.msgDicts[1], "note"), "s2");
    EXPECT_EQ(f.source.indicatorCursor, 3);
    // Asking for time 2 again adds nothing, since the cursor already stands on the row of time 3.
    f.store.appendIndicatorBar(f.source, 2);
    EXPECT_EQ(f.store.count, 2);
    f.store.appendIndicatorBar(f.source, 3);
    EXPECT_EQ(f.store.count, 3);
}

TEST(MessageBuilders, ANewIndicatorTableIsReadFromItsFirstRow) {
    IndicatorFixture f;
    f.bind(indicatorTable({5, 6}, "old"));
    f.store.appendIndicatorBar(f.source, 5);
    EXPECT_EQ(f.source.indicatorCursor, 1);  // left on the row of time 6
    f.bind(indicatorTable({1, 2}, "new"));
    // Ends the batch so the next message goes into slot 0. A cursor still at 1 would miss new0,
    // the only row of time 1.
    f.store.getWrapperDict(true);
    f.store.appendIndicatorBar(f.source, 1);
    ASSERT_EQ(f.store.count, 1);
    EXPECT_EQ(f.store.msgSymbols[0], "new0");
}

TEST(MessageBuilders, IndicatorRowsAcrossABlockBorder) {
    std::vector<long long> times(1030, 1);
    // Rows 1023 and 1024 lie on either side of a 1024-row border, and both must come out of one
    // call. The rows after them fall back to time 1 and add nothing.
    times[1023] = 2;
    times[1024] = 2;
    IndicatorFixture f;
    f.bind(indicatorTable(times, "s"));
    f.store.appendIndicatorBar(f.source, 2);
    EXPECT_EQ(f.store.count, 2);
    EXPECT_EQ(f.store.msgSymbols[1], "s1024");
}

TEST(MessageBuilders, AnIndicatorArrayColumnIsRefused) {
    QuotationBuffer buffer;
    buffer.setSchema({"symbol", "timestamp"}, {krv::DT_STRING, krv::DT_TIMESTAMP}, false);
    krv::TableSP table = krv::Util::createTable(
        {"symbol", "timestamp", "signal"},
        {krvtest::strings({"a"}), krvtest::longs({1}, krv::DT_TIMESTAMP),
         bttest::arrayColumn(krvtest::doubles({1, 2}), {2})});
    buffer.checkQuotationValid(table, false, true);
    IndicatorQuotationSource source;
    source.setDataSource(table, buffer);
    BarMsgDict store;
    store.init(buffer, false, false);
    store.expand();
    // Binding and init run outside errorOf, so the refusal is expected at the append. The 2 in the
    // message is the zero-based position of signal.
    EXPECT_EQ(krvtest::errorOf([&] { store.appendIndicatorBar(source, 1); }),
              "[PLUGIN::BACKTEST] Invalid type extend column 2.");
}
