// The split of the one reference table between the futures and option
// accounts, and the later replacement of the futures reference.
#include "backtest/multi/multi_fixture.h"

namespace multitest {
namespace {

// Stands for an absent reference; every call gives a new void constant.
ConstantSP none() { return Util::createConstant(DT_VOID); }

// The accounts to split for are passed as an argument, so an engine with only a stock account can
// test every combination. The result always has three parts, in the order stock, futures, option.
TEST_F(MultiFixture, CombinedLayoutSplitsRowsByAssetType) {
    auto engine = make(config({{"stock", amount(1e6)}}), none());
    const TableSP table = combinedReference({"S", "F1", "O1", "O2", "O3"}, {0, 1, 2, 3, 4}, true, true);
    auto parts = engine->parseStrategyRef(table, {FUTURES_ACCOUNT, OPTION_ACCOUNT});
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].first, STOCK);
    // Row S of type 0 gets no table: the stock part is null, and the checks below find S in
    // neither of the other parts.
    EXPECT_TRUE(parts[0].second->isNull());
    TableSP futures = parts[1].second.staticCast<Table>();
    EXPECT_EQ(krvtest::texts(futures->getColumn("symbol")), std::vector<std::string>{"F1"});
    std::vector<std::string> names;
    for (INDEX i = 0; i < futures->columns(); ++i) names.push_back(futures->getColumnName(i));
    // The futures part is cut to the futures schema, in the schema's column order, so the option
    // columns of the combined table don't leak into it.
    EXPECT_EQ(names, futuresReferenceCols().names);
    // The fixture's numbers encode their origin as ten times the column plus the row. F1 is source
    // row 1, so 41 proves that the value moved with its row; a copy of row 0 would give 40.
    EXPECT_EQ(futures->getColumn("multiplier")->getDouble(0), 40.0 + 1);  // column 4, row 1

    TableSP option = parts[2].second.staticCast<Table>();
    // Types 2, 3 and 4 all go to the option account, in source order.
    EXPECT_EQ(krvtest::texts(option->getColumn("symbol")), (std::vector<std::string>{"O1", "O2", "O3"}));
    // The underlying's type is the row's assetType less one: 2, 3 and 4 become 1, 2 and 3.
    EXPECT_EQ(krvtest::texts(option->getColumn("underlyingAssetType")), (std::vector<std::string>{"1", "2", "3"}));
    // The source column optType arrives under the name `type`.
    EXPECT_EQ(option->getColumn("type")->getInt(0), 202);           // optType of row 2
    EXPECT_EQ(option->getColumn("strikePrice")->getDouble(0), 32.0);
    EXPECT_EQ(option->getColumn("underlyingCode")->getString(2), "UO3");
    EXPECT_EQ(option->getColumn("adjMultiplier")->getDouble(1), 1.5);
    EXPECT_EQ(option->columns(), static_cast<INDEX>(optionReferenceCols().size() + 4));
    // The caller's table keeps its assetType values.
    EXPECT_EQ(table->getColumn("assetType")->getInt(2), 2);
}

TEST_F(MultiFixture, LayoutFollowsTheNonStockAccountsOfTheCashDictionary) {
    auto engine = make(config({{"stock", amount(1e6)}}), none());
    const TableSP combined = combinedReference({"F1", "O1"}, {1, 2});
    // Futures only: every row is a contract, whatever its assetType.
    auto futuresOnly = engine->parseStrategyRef(combined, {FUTURES_ACCOUNT});
    // Both rows count as contracts, even O1 with type 2, because with futures alone the types are
    // not used to sort rows.
    EXPECT_EQ(futuresOnly[1].second->size(), 2);
    EXPECT_TRUE(futuresOnly[2].second->isNull());
    // Option only with optType present: the combined layout is required.
    auto optionOnly = engine->parseStrategyRef(combined, {OPTION_ACCOUNT});
    // The split makes a futures part although only the option account was asked for; F1 lands
    // there and leaves one option row.
    EXPECT_TRUE(optionOnly[1].second->isNull() == false);
    EXPECT_EQ(optionOnly[2].second->size(), 1);
    // Option only in its own layout.
    const NameTypeList& schema = optionReferenceCols();
    // Builds a one-row table straight from the option schema: a symbol in column 0, then 1.0 for
    // double columns and 1 in the declared type for the others. It follows the schema if that
    // gains columns.
    std::vector<ConstantSP> columns;
    for (size_t c = 0; c < schema.size(); ++c)
        columns.push_back(c == 0 ? ConstantSP(krvtest::strings({"O9"}, DT_SYMBOL))
                                 : (schema.types[c] == DT_DOUBLE ? ConstantSP(krvtest::doubles({1.0}))
                                                                 : ConstantSP(krvtest::ints({1}, schema.types[c]))));
    auto own = engine->parseStrategyRef(Util::createTable(schema.names, columns), {OPTION_ACCOUNT});
    EXPECT_EQ(own[2].second.staticCast<Table>()->getColumn("symbol")->getString(0), "O9");
    // No non-stock account: a table must still be in the combined layout.
    EXPECT_EQ(krvtest::errorOf([&] { engine->parseStrategyRef(Util::createTable(schema.names, columns), {}); }),
              "[PLUGIN::BACKTEST] Invalid security info: can't get column assetType.");
}

TEST_F(MultiFixture, ReferenceRefusals) {
    auto engine = make(config({{"stock", amount(1e6)}}), none());
    const std::vector<Strategy> both{FUTURES_ACCOUNT, OPTION_ACCOUNT};
    // 5 is the first value above the valid range of 0 to 4.
    EXPECT_EQ(krvtest::errorOf([&] { engine->parseStrategyRef(combinedReference({"X"}, {5}), both); }),
              "[PLUGIN::BACKTEST] Invalid contract type, should be 0, 1, 2, 3, 4.");
    TableSP nullType = combinedReference({"X"}, {1});
    // A null type gets the same refusal as one out of range, so it isn't taken for 0 and dropped
    // as a stock row.
    nullType->getColumn("assetType")->set(0, Util::createNullConstant(DT_INT));
    EXPECT_EQ(krvtest::errorOf([&] { engine->parseStrategyRef(nullType, both); }),
              "[PLUGIN::BACKTEST] Invalid contract type, should be 0, 1, 2, 3, 4.");
    // A LONG multiplier is refused, not converted. The table is rebuilt column by column because a
    // new column type can't be written into the existing column.
    TableSP longMultiplier = combinedReference({"X"}, {1});
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX i = 0; i < longMultiplier->columns(); ++i) {
        names.push_back(longMultiplier->getColumnName(i));
        columns.push_back(names.back() == "multiplier" ? ConstantSP(krvtest::longs({1})) : longMultiplier->getColumn(i));
    }
    EXPECT_EQ(krvtest::errorOf([&] { engine->parseStrategyRef(Util::createTable(names, columns), both); }),
              "[PLUGIN::BACKTEST] Invalid security info: invalid type of column multiplier, should be DOUBLE type.");
    // A scalar fails on its form, before any column is looked up.
    EXPECT_EQ(krvtest::errorOf([&] { engine->parseStrategyRef(new Int(1), both); }),
              "[PLUGIN::BACKTEST] SecurityReference should be a basic table.");
}

TEST_F(MultiFixture, SymbolsMapToTheirAccountsAndOptionWinsATie) {
    // X appears once as a futures row and once as an option row. This is no error: both accounts
    // receive their row, but the symbol map holds one kind per symbol.
    auto engine = make(config({{"stock", amount(1e6)}, {"futures", amount(1e6)}, {"option", amount(1e6)}}),
                       combinedReference({"F1", "X", "X", "O1"}, {1, 1, 2, 2}));
    const auto& map = engine->symbolAssets();
    EXPECT_EQ(map.at("F1"), FUTURES_ACCOUNT);
    EXPECT_EQ(map.at("O1"), OPTION_ACCOUNT);
    EXPECT_EQ(map.at("X"), OPTION_ACCOUNT);
}

TEST_F(MultiFixture, OnlyTheFuturesReferenceCanBeReplaced) {
    auto engine = make(config({{"stock", amount(1e6)}, {"futures", amount(1e6)}}), combinedReference({"F1"}, {1}));
    // The name has to match exactly: "future" without its s is refused like the account kinds that
    // don't support a replacement.
    for (const char* account : {"option", "future", "stock"})
        EXPECT_EQ(krvtest::errorOf([&] { engine->setAccountSecurityReferenceData(combinedReference({"F2"}, {1}), account); }),
                  "[PLUGIN::BACKTEST] Only futures account support setSecurityReferenceData.");
    engine->setAccountSecurityReferenceData(combinedReference({"F2"}, {1}), "futures");
    // The new symbol is added to the map and the old one stays, so F1 still routes to the futures
    // account after the replacement.
    EXPECT_EQ(engine->symbolAssets().at("F2"), FUTURES_ACCOUNT);
    EXPECT_EQ(engine->symbolAssets().at("F1"), FUTURES_ACCOUNT);  // kept
    EXPECT_TRUE(engine->referenceDataChanged());

    auto stockOnly = make(config({{"stock", amount(1e6)}}), none(), "s");
    // Here the name is right but the engine has no such account, which gives a message of its own.
    EXPECT_EQ(krvtest::errorOf([&] { stockOnly->setAccountSecurityReferenceData(combinedReference({"F2"}, {1}), "futures"); }),
              "[PLUGIN::BACKTEST] The engine of futures account doesn't exist.");
}

}  // namespace
}  // namespace multitest
