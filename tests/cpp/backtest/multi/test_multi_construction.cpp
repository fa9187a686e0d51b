// Construction of the multi-asset engine: the cash dictionary, the support
// checks, the accounts it builds, their names and configurations, and the
// release of accounts already built when a later one fails.
#include "backtest/multi/multi_fixture.h"

namespace multitest {
namespace {

// A void constant passed as the security reference means no reference at all; a stock-only engine
// builds with it, while a futures or option account refuses it.
ConstantSP none() { return Util::createConstant(DT_VOID); }
ConstantSP nullDouble() { return Util::createNullConstant(DT_DOUBLE); }

// One row of the cash table. The entries are a vector of pairs, not a map, so they go into the
// dictionary in the order written here.
struct CashCase {
    const char* title;
    std::vector<std::pair<std::string, ConstantSP>> cash;
    std::string error;                 // empty: built
    std::vector<Strategy> accounts;    // when built
    // Compared only for rows that build; a refused row leaves it false without its being read.
    bool shared;
};

// Keys are trimmed and split at commas: " stock , futures " gives two accounts on one record, and
// "stock," gives a single unshared stock account. An empty name at the front is refused, though
// one at the end is not. Cash that is null, zero or negative drops the account without an error,
// so an engine may be built with no accounts.
TEST_F(MultiFixture, CashDictionaryDecidesAccountsAndSharing) {
    const std::vector<CashCase> cases{
        {"single stock", {{"stock", amount(1e6)}}, "", {STOCK}, false},
        {"shared with blanks", {{" stock , futures ", amount(1e6)}}, "", {STOCK, FUTURES_ACCOUNT}, true},
        {"trailing comma", {{"stock,", amount(1e6)}}, "", {STOCK}, false},
        {"separate stock and futures",
         {{"stocks", amount(1e6)}, {"futures", amount(5e5)}},
         "",
         {STOCK, FUTURES_ACCOUNT},
         false},
        {"null, zero and negative cash make no account",
         {{"stock", nullDouble()}, {"futures", amount(0)}, {"option", amount(-1)}},
         "",
         {},
         false},
        {"shared plus a second key",
         {{"stock,futures", amount(1e6)}, {"option", amount(1e6)}},
         "[PLUGIN::BACKTEST] When account sharing is exists, all asset types must share the same account.",
         {},
         false},
        {"stock then stocks",
         {{"stock", amount(1e6)}, {"stocks", amount(1e6)}},
         "[PLUGIN::BACKTEST] Asset stocks is already used for other account.",
         {},
         false},
        {"capitalised", {{"Stock", amount(1e6)}}, "[PLUGIN::BACKTEST] Invalid account string Stock.", {}, false},
        {"singular future", {{"future", amount(1e6)}}, "[PLUGIN::BACKTEST] Invalid account string future.", {}, false},
        {"leading comma", {{",stock", amount(1e6)}}, "[PLUGIN::BACKTEST] Argument account can't be empty.", {}, false},
        {"INT amount",
         {{"stock", ConstantSP(new Int(1000000))}},
         "[PLUGIN::BACKTEST] The value of cash dictionary should be double.",
         {},
         false},
    };
    for (const CashCase& c : cases) {
        SCOPED_TRACE(c.title);
        // The engine of the previous row was destroyed at the end of its iteration, so a fresh
        // world here drops no record that a live engine still uses.
        world() = World();
        BacktestConfig cfg = config({});
        // The values are of type ANY so that each amount keeps its own type. The row with an INT
        // amount depends on this: it must reach the engine as INT to be refused.
        DictionarySP cash = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        for (const auto& entry : c.cash) cash->set(new String(entry.first), entry.second);
        cfg.config->set(new String("cash"), cash);
        // Futures and option accounts need a reference: give both.
        ConstantSP reference = combinedReference({"F1", "O1"}, {1, 2});
        // Declared outside the lambda so that a built engine outlives errorOf and can be examined
        // below.
        std::unique_ptr<MultiAssetBacktestEngine> engine;
        const std::string error = krvtest::errorOf([&] { engine = make(cfg, reference); });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
            // A refused row has no engine, so the reads below would go through a null pointer.
            continue;
        }
        // An assertion that ends the test, because after an unexpected throw the engine is null.
        // errorOf gives this text when nothing was thrown.
        ASSERT_EQ(error, "<no error>");
        // Compared as a vector, so the order in which accounts() lists the kinds counts as well as
        // which kinds are there.
        std::vector<Strategy> kinds;
        for (const auto& entry : engine->accounts()) kinds.push_back(entry.first);
        EXPECT_EQ(kinds, c.accounts);
        EXPECT_EQ(engine->isAccountShared(), c.shared);
        // The kind stays multi-asset even with a single account or none.
        EXPECT_EQ(engine->config().strategy, MULTI_ASSET);
    }
}

TEST_F(MultiFixture, CashMustBeAStringKeyedDictionary) {
    BacktestConfig cfg = config({});
    cfg.config->set(new String("cash"), new Double(1e6));
    EXPECT_EQ(krvtest::errorOf([&] { make(cfg, none()); }),
              "[PLUGIN::BACKTEST] Invalid config: cash should be a dictionary and the type of key is string.");
}

// Each row spoils one setting of a configuration that is otherwise good. Stock cash needs no
// reference, so the refusal can't come from the void one.
TEST_F(MultiFixture, UnsupportedConfigurationsAreRefused) {
    struct Case {
        int dataType;
        // Null when the row adds no dictionary entry and is refused for its data type or matching
        // mode alone.
        const char* key;
        ConstantSP value;
        int matchingMode;
        std::string error;
    };
    // callbackForSnapshot is refused even with the value 0, so 0 does not count as leaving it off.
    // The matching mode row uses data type 3, which is supported, so that the mode is what fails.
    const std::vector<Case> cases{
        {2, nullptr, nullptr, 0, "[PLUGIN::BACKTEST] Only support dataType 1, 3 and 4 in multiAsset backtest."},
        {5, nullptr, nullptr, 0, "[PLUGIN::BACKTEST] Not support tick data type in multi backtest engine."},
        {1, "callbackForSnapshot", new Int(0), 0,
         "[PLUGIN::BACKTEST] Not support callbackForSnapshot in multiAsset backtest yet."},
        {1, "enableIndicatorOptimize", new Bool(true), 0,
         "[PLUGIN::BACKTEST] Not support enableIndicatorOptimize in multiAsset backtest yet."},
        {3, nullptr, nullptr, 3, "[PLUGIN::BACKTEST] Not support matching mode 3 in multiAsset backtest yet."},
    };
    for (const Case& c : cases) {
        BacktestConfig cfg = config({{"stock", amount(1e6)}}, c.dataType);
        cfg.matchingMode = c.matchingMode;
        if (c.key != nullptr) cfg.config->set(new String(c.key), c.value);
        EXPECT_EQ(krvtest::errorOf([&] { make(cfg, none()); }), c.error);
        // A refusal must leave no account simulator registered.
        EXPECT_TRUE(world().simulators.empty());
    }
    // JIT is a field of the configuration struct and not a dictionary entry, so it can't be a row
    // of the table above.
    BacktestConfig jit = config({{"stock", amount(1e6)}});
    jit.isJIT = true;
    EXPECT_EQ(krvtest::errorOf([&] { make(jit, none()); }),
              "[PLUGIN::BACKTEST] Not support JIT mode  in multiAsset backtest yet.");
}

TEST_F(MultiFixture, AccountsAreNamedPerKindAndBuiltFromACopiedConfiguration) {
    BacktestConfig cfg = config({{"stock", amount(1e6)}, {"futures", amount(2e6)}, {"options", amount(3e6)}});
    cfg.benchmark = "B.XSHG";
    auto engine = make(cfg, combinedReference({"F1", "O1"}, {1, 3}), "eng");
    // Simulator names are built from the engine name and the singular kind name: the cash key
    // "options" still gives "eng_option_backtest".
    EXPECT_EQ(world().simulators,
              (std::set<std::string>{"eng_stock_backtest", "eng_futures_backtest", "eng_option_backtest"}));
    for (Strategy kind : {STOCK, FUTURES_ACCOUNT, OPTION_ACCOUNT}) {
        const BacktestConfig& own = account(*engine, kind).config();
        EXPECT_TRUE(own.isMultiAssetAccount);
        EXPECT_EQ(own.strategy, kind);
        // The benchmark name is blank in the account's copy, yet the account still reaches the
        // benchmark through the engine's record, as compared below.
        EXPECT_EQ(own.benchmark, "");
    }
    // The three amounts differ, so cash handed to the wrong account would show here.
    EXPECT_EQ(account(*engine, FUTURES_ACCOUNT).accountInfo()->cash, 2e6);
    EXPECT_EQ(account(*engine, OPTION_ACCOUNT).accountInfo()->cash, 3e6);
    // The engine's own configuration keeps kind 6 and the benchmark.
    EXPECT_EQ(engine->config().strategy, MULTI_ASSET);
    EXPECT_EQ(engine->config().benchmark, "B.XSHG");
    EXPECT_FALSE(engine->config().isMultiAssetAccount);
    EXPECT_EQ(engine->benchmark()->symbol, "B.XSHG");
    // Accounts share the benchmark record and, with separate cash, the portfolio record.
    EXPECT_EQ(account(*engine, STOCK).benchmark(), engine->benchmark());
    EXPECT_EQ(account(*engine, STOCK).portfoliosShared(), engine->portfoliosShared());
}

// The addresses are compared, not the amounts: both accounts must point at the engine's own
// record, so that money spent by one is gone for the other. The initial cash is 1e6 once, not once
// per account.
TEST_F(MultiFixture, SharedCashGivesEveryAccountTheOneRecord) {
    auto engine = make(config({{"stock,futures", amount(1e6)}}), combinedReference({"F1"}, {1}));
    EXPECT_EQ(account(*engine, STOCK).accountInfo(), engine->accountInfo());
    EXPECT_EQ(account(*engine, FUTURES_ACCOUNT).accountInfo(), engine->accountInfo());
    // With shared cash the accounts get no portfolio record, unlike with separate cash, where they
    // hold the engine's.
    EXPECT_EQ(account(*engine, STOCK).portfoliosShared(), nullptr);
    EXPECT_EQ(engine->accountInfo()->initialCash, 1e6);
}

TEST_F(MultiFixture, MissingReferenceNamesTheAccount) {
    EXPECT_EQ(krvtest::errorOf([&] { make(config({{"futures", amount(1e6)}}), none()); }),
              "[PLUGIN::BACKTEST] Miss security reference data of strategy futures.");
    // Only futures rows: the option account has no reference.
    EXPECT_EQ(krvtest::errorOf([&] {
                  make(config({{"futures", amount(1e6)}, {"option", amount(1e6)}}), combinedReference({"F1"}, {1}));
              }),
              "[PLUGIN::BACKTEST] Miss security reference data of strategy option.");
    EXPECT_TRUE(world().simulators.empty());
    // The stock account needs no reference, so a void one is accepted here.
    EXPECT_EQ(krvtest::errorOf([&] { make(config({{"stock", amount(1e6)}}), none()); }), "<no error>");
}

TEST_F(MultiFixture, FailedCreationReleasesTheAccountsBuiltBeforeIt) {
    const BacktestConfig cfg = config({{"stock", amount(1e6)}, {"futures", amount(1e6)}, {"option", amount(1e6)}});
    const TableSP reference = combinedReference({"F1", "O1"}, {1, 2});
    // Option comes last in kind order, so the stock and futures accounts are there to be released
    // when it throws.
    world().failKind = OPTION_ACCOUNT;
    EXPECT_EQ(krvtest::errorOf([&] { make(cfg, reference, "same"); }), "account construction failed");
    EXPECT_TRUE(world().simulators.empty());
    // No kind has the value -1, so this turns the failure off.
    world().failKind = -1;
    // The engine name is the same as in the failed attempt, so the simulator names derived from it
    // must be free again.
    EXPECT_EQ(krvtest::errorOf([&] { make(cfg, reference, "same"); }), "<no error>");
}

// The message gives the normalised kind: asking for "options" is answered with "option".
TEST_F(MultiFixture, AccountQueriesNameTheMissingAccount) {
    auto engine = make(config({{"stock", amount(1e6)}}), none());
    EXPECT_EQ(krvtest::errorOf([&] { engine->getAccountEnableCash("futures"); }),
              "[PLUGIN::BACKTEST] getAvailableCash: the engine of strategy futures doesn't exist.");
    EXPECT_EQ(krvtest::errorOf([&] { engine->getAccountOpenOrders(heap, "", {}, "", false, "options"); }),
              "[PLUGIN::BACKTEST] getOpenOrders: the engine of strategy option doesn't exist.");
    // An empty account is the stock account where allowed, refused elsewhere.
    EXPECT_EQ(engine->getAccountEnableCash("")->getDouble(), 1e6);
    EXPECT_EQ(krvtest::errorOf([&] { engine->setPosition("A", 1, 1, 1, ""); }),
              "[PLUGIN::BACKTEST] Argument account can't be empty.");
}

}  // namespace
}  // namespace multitest
