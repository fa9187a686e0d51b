// A multi-asset engine over the real futures and option account engines:
// created through the manager, orders and positions routed to the accounts,
// exercise into the futures account by order, and the exercise refusals of
// an engine without a futures account, with nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Derivatives/FutureEngine.h"
#include "Derivatives/OptionEngine.h"
#include "Multi/MultiAssetEngine.h"
#include "backtest/core/test_callbacks_fixtures.h"
#include "engine/EngineFactories.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

namespace {

using namespace krv;
using namespace krv::BacktestPlugin;

// Day number counted from the epoch. Multiplied by 86400000 it gives the millisecond timestamps of
// the orders and bars below, so day offsets and times share one base.
constexpr int D0 = 19724;
// The default last trading day lies beyond the two days that the bar tests feed (D0 and D0 + 1),
// so no option expires there unless a test passes its own lastDay.
constexpr int LAST_DAY = D0 + 5;
const char* const NO_FUTURES = "[PLUGIN::BACKTEST] submitOrder: the engine of strategy futures doesn't exist.";

// Each test builds engines with create(), then either sets prices and positions directly or feeds
// bars. The manager is reached through getInstance() and not owned by the fixture, so every engine
// needs a name of its own and is destroyed by that name at the end.
class RealAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        BacktestManagerImpl::getInstance();
        session = KalveroLib::createSession();
        heap = session->getHeap();
    }
    void TearDown() override {
        for (const std::string& name : created) {
            // A failure to destroy one engine is swallowed, so that the remaining names are still
            // handled and no exception leaves the teardown.
            try {
                std::vector<ConstantSP> args{new String(name)};
                BacktestManagerImpl::getInstance().destroyBacktestEngine(heap, args);
            } catch (...) {
            }
        }
    }

    // The combined reference: futures F1, then options whose underlying is
    // `underlying` (an empty code exercises into nothing).
    static TableSP reference(bool withFutures, const std::string& underlying, int lastDay = LAST_DAY) {
        // These three vectors are parallel: every row pushes to all of them, and n is taken only
        // after the last push. With futures n is 2, without them 1.
        std::vector<std::string> symbols, codes;
        std::vector<int> assetTypes;
        // The comma operators keep all three pushes under the one `if`. The futures row has an
        // empty underlying code, since only the option row points at another contract.
        if (withFutures) symbols.push_back("F1"), assetTypes.push_back(1), codes.push_back("");
        symbols.push_back("O1"), assetTypes.push_back(2), codes.push_back(underlying);
        const size_t n = symbols.size();
        // Fills a whole column with one value, so F1 and O1 share strike 100, multiplier 10 and
        // margin ratio 0.1.
        auto d = [n](double v) { return krvtest::doubles(std::vector<double>(n, v)); };
        // Last trading day, exercise date and settlement date all get the same day, so a single
        // lastDay argument moves the complete expiry. Each call builds a separate column.
        auto dates = [n, lastDay]() { return krvtest::ints(std::vector<int>(n, lastDay), DT_DATE); };
        return Util::createTable(
            {"symbol", "assetType", "optType", "strikePrice", "multiplier", "marginRatio", "tradeUnit", "priceUnit",
             "priceTick", "commission", "deliveryCommissionMode", "lastTradingDay", "exerciseDate",
             "exerciseSettlementDate", "underlyingCode"},
            {krvtest::strings(symbols), krvtest::ints(assetTypes), krvtest::ints(std::vector<int>(n, 1)), d(100),
             d(10), d(0.1), d(1), d(1), d(1), d(0), krvtest::ints(std::vector<int>(n, 1)), dates(), dates(), dates(),
             krvtest::strings(codes)});
    }

    // The futures account's own layout, without assetType or any option column. It serves an
    // engine whose cash dictionary names futures alone.
    static TableSP futuresOnlyReference() {
        return Util::createTable({"symbol", "multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                                  "commission", "deliveryCommissionMode"},
                                 {krvtest::strings({"F1"}), krvtest::doubles({10}), krvtest::doubles({0.1}),
                                  krvtest::doubles({1}), krvtest::doubles({1}), krvtest::doubles({1}),
                                  krvtest::doubles({0}), krvtest::ints({1})});
    }

    // Creates the engine through the manager, as a caller would, and initializes it. The returned
    // reference is not owning: it is good until TearDown destroys the engine, so a test may hold
    // several at once.
    MultiAssetBacktestEngine& create(const std::string& name, const std::vector<std::string>& accounts,
                                     const TableSP& ref, std::vector<FunctionDefSP> callbacks = {}) {
        // Callbacks are positional in a vector of nine, with onBar in slot 2. Tests that don't
        // look at callbacks get a recorder that writes to `ignored`, a fixture member that lives
        // as long as the test body.
        if (callbacks.empty()) {
            callbacks.resize(9);
            callbacks[2] = new cbtest::RecordingFunction("onBar", 3, ignored);
        }
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        dict->set(new String("startDate"), new Date(D0));
        dict->set(new String("endDate"), new Date(D0 + 30));
        dict->set(new String("dataType"), new Int(3));
        dict->set(new String("strategyGroup"), new String("multiAsset"));
        DictionarySP cash = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
        // The keys of this dictionary decide which accounts exist. Each gets 1e6 of its own, so
        // the accounts have separate cash and two of them sum to 2e6.
        for (const std::string& account : accounts) cash->set(new String(account), new Double(1e6));
        dict->set(new String("cash"), cash);
        std::vector<ConstantSP> args{new String(name), dict, ref};
        Strategy kind = STOCK;
        ConstantSP handle = BacktestManagerImpl::getInstance().createBacktestEngine(heap, args, kind, false, false);
        // Recorded only once creation has succeeded, and before the steps that could still throw,
        // so TearDown knows exactly the engines that the manager was able to create.
        created.push_back(name);
        // The guard starts without a mutex and is handed to lockBacktestEngine. It lives to the
        // end of this function, so the cast and the initialization both run within its scope.
        LockGuard<GraphMutex> guard(nullptr, false);
        BacktestEngineSP engine = BacktestManagerImpl::getInstance().lockBacktestEngine(handle, guard);
        auto* multi = dynamic_cast<MultiAssetBacktestEngine*>(engine.get());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and can't be used
        // in a function that returns a reference.
        EXPECT_NE(multi, nullptr);
        multi->initializeEngine(heap, callbacks, multi->callbacks().contextDict());
        return *multi;
    }

    // Puts a price straight into an account's books, so an order can be submitted without feeding
    // bars first. The limit, high and low maps get an entry of 0, as the limit columns of bars()
    // do.
    static void quote(BacktestEngine& account, const std::string& symbol, double price) {
        account.lastPrices()[symbol] = price;
        for (auto* map :
             {&account.upLimitPrices(), &account.downLimitPrices(), &account.highPrices(), &account.lowPrices()})
            (*map)[symbol] = 0;
    }

    // A 12-field order tuple; direction is INT (5 exercises an option).
    static ConstantSP tuple(const std::string& symbol, int direction, int qty, double price) {
        // Fields are read by position: quantity is at index 7 and direction at index 8. The LL
        // suffix is needed because 19724 * 86400000 is far beyond 32 bits; 34200000 ms adds 9:30
        // in the morning.
        std::vector<ConstantSP> fields{new String(symbol), new String("X"), new Timestamp(D0 * 86400000LL + 34200000),
                                       new Int(5),         new Double(price), new Double(0),
                                       new Double(0),      new Int(qty),      new Int(direction),
                                       new Double(0),      new Int(0),        new Timestamp(0)};
        // Size 0 with capacity 12: the appends fill the vector from the front, where a starting
        // size of 12 would leave twelve blank elements before them.
        VectorSP out = Util::createVector(DT_ANY, 0, 12);
        for (const ConstantSP& f : fields) out->append(f);
        return out;
    }

    // Unified bar rows: (symbol, day offset, minute, close, assetType); the
    // option rows carry an underlying price of 100 + minute.
    struct Bar {
        std::string symbol;
        int day, minute;
        double close;
        int assetType;
    };
    // Turns the short rows into the unified quotation table. Open, low, high and close all equal
    // the one close, volume is 100 and both limit prices are 0, so a test states only what it
    // checks.
    static TableSP bars(const std::vector<Bar>& rows) {
        std::vector<std::string> symbols, sources;
        std::vector<long long> times, volumes;
        std::vector<int> days, assetTypes;
        std::vector<double> close, none, underlying;
        for (const Bar& b : rows) {
            symbols.push_back(b.symbol), sources.push_back("X");
            // Minutes count from 9:30 of the row's day: day 1, minute 0 is 9:30 on D0 + 1, and
            // minute 1 is 60000 ms later. Rows with equal day and minute form one time step.
            times.push_back((D0 + b.day) * 86400000LL + 34200000LL + b.minute * 60000LL), volumes.push_back(100);
            days.push_back(D0 + b.day), assetTypes.push_back(b.assetType);
            // The underlying price restarts each day with the minute: 100 at minute 0 and 101 at
            // minute 1, whatever the symbol.
            close.push_back(b.close), none.push_back(0), underlying.push_back(100 + b.minute);
        }
        return Util::createTable(
            {"symbol", "symbolSource", "tradeTime", "tradingDay", "open", "low", "high", "close", "volume",
             "upLimitPrice", "downLimitPrice", "assetType", "underlyingPrice"},
            {krvtest::strings(symbols, DT_SYMBOL), krvtest::strings(sources, DT_SYMBOL),
             krvtest::longs(times, DT_TIMESTAMP), krvtest::ints(days, DT_DATE), krvtest::doubles(close),
             krvtest::doubles(close), krvtest::doubles(close), krvtest::doubles(close), krvtest::longs(volumes),
             krvtest::doubles(none), krvtest::doubles(none), krvtest::ints(assetTypes), krvtest::doubles(underlying)});
    }
    // The key and the value stay open, so that the refusal test can send a wrong key or something
    // that is no table.
    void append(MultiAssetBacktestEngine& e, const ConstantSP& table, const std::string& key = "multiAsset") {
        DictionarySP msg = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        msg->set(new String(key), table);
        e.appendMultiQuotationMsg(heap, msg);
    }

    // The cast is unchecked and relies on the account kind; the first test verifies the real types
    // with dynamic_cast. at() throws if the engine was created without this account.
    static FutureBacktestEngine& futures(MultiAssetBacktestEngine& e) {
        return static_cast<FutureBacktestEngine&>(*e.accounts().at(FUTURES_ACCOUNT));
    }
    static OptionBacktestEngine& option(MultiAssetBacktestEngine& e) {
        return static_cast<OptionBacktestEngine&>(*e.accounts().at(OPTION_ACCOUNT));
    }

    // Keeps the session alive for the test, and with it the heap taken from it, which every engine
    // call receives.
    SmartPointer<Session> session;
    Heap* heap = nullptr;
    std::vector<std::string> created;
    cbtest::CallLog ignored;
};

TEST_F(RealAccounts, FuturesAndOptionAccountsAreBuiltWithTheirOperations) {
    MultiAssetBacktestEngine& e = create("mreal1", {"futures", "option"}, reference(true, "F1"));
    EXPECT_EQ(e.config().strategy, MULTI_ASSET);
    // ASSERT, since the lookups below would throw on a missing account.
    ASSERT_EQ(e.accounts().size(), 2u);
    EXPECT_NE(dynamic_cast<FutureBacktestEngine*>(e.accounts().at(FUTURES_ACCOUNT).get()), nullptr);
    EXPECT_NE(dynamic_cast<OptionBacktestEngine*>(e.accounts().at(OPTION_ACCOUNT).get()), nullptr);
    EXPECT_EQ(e.accounts().at(FUTURES_ACCOUNT)->config().strategy, FUTURES_ACCOUNT);
    EXPECT_TRUE(e.accounts().at(OPTION_ACCOUNT)->config().isMultiAssetAccount);
    // The multi-asset account holds each account engine's account object
    // (none where the kind's engine has none) and knows their symbols.
    EXPECT_EQ(e.capabilities().account, &e.account());
    for (Strategy kind : {FUTURES_ACCOUNT, OPTION_ACCOUNT})
        EXPECT_EQ(e.account().accountOf(kind), e.accounts().at(kind)->capabilities().account);
    EXPECT_EQ(e.account().symbolKinds().at("F1"), FUTURES_ACCOUNT);
    const MultiAccountOps f = getMultiAccountOps(FUTURES_ACCOUNT);
    const MultiAccountOps o = getMultiAccountOps(OPTION_ACCOUNT);
    // The operations come as a table per account kind, and an unset entry tests false. Only the
    // entries listed for a kind are required here.
    EXPECT_TRUE(f.updateAccountCash && f.insertExerciseOptionOrder);
    EXPECT_TRUE(o.updateAccountCash && o.insertAccountUserOrder && o.handleAccountAfterTrade && o.adjustSecrRef &&
                o.exercisesIntoFutures && o.expiresIntoFutures);
}

TEST_F(RealAccounts, TheMultiAssetAccountHoldsItsAccountsAndSumsThem) {
    MultiAssetBacktestEngine& e = create("mreal0", {"stock", "futures"}, reference(true, "F1"));
    const Account* stock = e.accounts().at(STOCK)->capabilities().account;
    const Account* futures = e.accounts().at(FUTURES_ACCOUNT)->capabilities().account;
    ASSERT_NE(stock, nullptr);
    ASSERT_NE(futures, nullptr);
    EXPECT_EQ(e.account().accountOf(STOCK), stock);
    EXPECT_EQ(e.account().accountOf(FUTURES_ACCOUNT), futures);
    // The reference does hold an option row, O1, but the cash dictionary names no option account,
    // so none is built.
    EXPECT_EQ(e.account().accountOf(OPTION_ACCOUNT), nullptr);
    // Separate cash: the sums of the two accounts' figures.
    const PriceBook prices{{"F1", 100.0}};
    // The struct takes the address of the price book, so `prices` has to outlive it.
    const DayPrices at{D0, &prices, true};
    const AccountValue sum = e.account().value(at), s = stock->value(at), f = futures->value(at);
    EXPECT_DOUBLE_EQ(sum.cash, s.cash + f.cash);
    EXPECT_DOUBLE_EQ(sum.cash, 2e6);
    EXPECT_DOUBLE_EQ(sum.totalEquity, s.totalEquity + f.totalEquity);
    // A futures order's fee is the futures account's.
    GeneralOrderInfo order;
    // The amount matches the reference: 2 contracts at price 100 with multiplier 10 make 2000.
    order.symbol = "F1";
    order.direction = Direction::OPEN_LONG;
    order.tradeQty = 2;
    order.tradeAmount = 2000;
    EXPECT_DOUBLE_EQ(e.account().fee(order), futures->fee(order));
}

TEST_F(RealAccounts, PositionsRouteToTheirAccounts) {
    MultiAssetBacktestEngine& e = create("mreal2", {"futures", "option"}, reference(true, "F1"));
    // The last argument names the account, so these calls route by account name; routing by symbol
    // is tested with the orders further down.
    e.setPosition("F1", 4, 100, 100, "futures");
    e.setPosition("O1", 2, 3, 3, "option");
    EXPECT_EQ(futures(e).getLongPosition("F1")->positionQty(), 4);
    EXPECT_EQ(option(e).getLongPosition("O1")->positionQty(), 2);
    // Counting in the maps shows that no entry for the other account's symbol exists, which is
    // stricter than a position of zero.
    EXPECT_EQ(futures(e).account().longs().count("O1"), 0u);
    EXPECT_EQ(option(e).account().longs().count("F1"), 0u);
}

TEST_F(RealAccounts, ExerciseByOrderOpensTheUnderlyingInTheFuturesAccount) {
    MultiAssetBacktestEngine& e = create("mreal3", {"futures", "option"}, reference(true, "F1"));
    quote(futures(e), "F1", 100);
    quote(option(e), "O1", 2);
    // The option needs a price for its underlying as well as its own. At 100 it equals the strike,
    // and the ordered exercise still goes through.
    option(e).underlyingPriceBook()["O1"] = 100;
    e.setPosition("O1", 3, 2, 2, "option");
    e.submitUserOrder(heap, "ex", tuple("O1", 5, 1, 2), 0, "");
    // The 3 options are used up and turn into 3 futures contracts, one for one: the multiplier of
    // 10 does not scale the quantity.
    EXPECT_EQ(option(e).getLongPosition("O1")->positionQty(), 0);
    EXPECT_EQ(futures(e).getLongPosition("F1")->positionQty(), 3);  // a long call buys the underlying
    EXPECT_EQ(futures(e).getShortPosition("F1")->positionQty(), 0);
}

TEST_F(RealAccounts, ExerciseWithoutAFuturesAccountChangesNothing) {
    // By order: refused before the option account books the exercise.
    MultiAssetBacktestEngine& e = create("mreal4", {"option"}, reference(false, "F1"));
    // O1 names F1 as its underlying, but the engine has neither a futures account nor an F1 row,
    // so the exercise has nowhere to go.
    quote(option(e), "O1", 2);
    e.setPosition("O1", 3, 2, 2, "option");
    EXPECT_EQ(krvtest::errorOf([&] { e.submitUserOrder(heap, "ex", tuple("O1", 5, 1, 2), 0, ""); }), NO_FUTURES);
    // Still 3: the check for the target account must come before the option side is booked, or the
    // options would be gone with no futures in return.
    EXPECT_EQ(option(e).getLongPosition("O1")->positionQty(), 3);
    // At a day end: refused on the option's last trading day only.
    EXPECT_EQ(krvtest::errorOf([&] { e.checkExerciseAtDayEnd(LAST_DAY); }), NO_FUTURES);
    // The missing account matters only when an option really expires, so the day before passes
    // without an error.
    EXPECT_EQ(krvtest::errorOf([&] { e.checkExerciseAtDayEnd(LAST_DAY - 1); }), "<no error>");
    EXPECT_EQ(option(e).getLongPosition("O1")->positionQty(), 3);

    // An option without an underlying code never needs the futures account.
    MultiAssetBacktestEngine& plain = create("mreal5", {"option"}, reference(false, ""));
    plain.setPosition("O1", 3, 2, 2, "option");
    // The same last trading day that was refused above passes here, because the empty code gives
    // the exercise no target account to look for.
    EXPECT_EQ(krvtest::errorOf([&] { plain.checkExerciseAtDayEnd(LAST_DAY); }), "<no error>");
}

TEST_F(RealAccounts, UnifiedBarsReachTheirAccountsAndTheStrategy) {
    cbtest::CallLog log;
    std::vector<FunctionDefSP> callbacks(9);
    callbacks[2] = new cbtest::RecordingFunction("onBar", 3, log);
    MultiAssetBacktestEngine& e = create("mreal6", {"futures", "option"}, reference(true, "F1"), callbacks);
    // Three time steps of two rows each: 9:30 and 9:31 on D0, then 9:30 on D0 + 1. Futures and
    // option rows alternate, so routing has to look at each row.
    append(e, bars({{"F1", 0, 0, 100, 1}, {"O1", 0, 0, 2, 2}, {"F1", 0, 1, 101, 1}, {"O1", 0, 1, 3, 2},
                    {"F1", 1, 0, 102, 1}, {"O1", 1, 0, 4, 2}}));
    // Each row reached the account of its assetType only.
    EXPECT_DOUBLE_EQ(futures(e).lastPrices().at("F1"), 102);
    EXPECT_DOUBLE_EQ(option(e).lastPrices().at("O1"), 4);
    EXPECT_EQ(futures(e).lastPrices().count("O1"), 0u);
    EXPECT_EQ(option(e).lastPrices().count("F1"), 0u);
    // The last O1 row is at minute 0 of the second day, hence 100 and not the 101 of the step
    // before.
    EXPECT_DOUBLE_EQ(option(e).underlyingPriceBook().at("O1"), 100);
    // One onBar per finished time step (the append's last step waits).
    EXPECT_EQ(std::count_if(log.calls.begin(), log.calls.end(),
                            [](const std::string& call) { return call.rfind("onBar(", 0) == 0; }),
              2);
    // The clock already stands on the second day, although onBar has not run for that day's step.
    EXPECT_EQ(e.clock().tradeDate(), D0 + 1);

    // An order routes by the reference's symbol to the futures account.
    e.submitUserOrder(heap, "buy", tuple("F1", 1, 1, 102), 0, "");
    ConstantSP futuresOrders = e.getAccountTradeDetails(heap, "futures");
    ConstantSP optionOrders = e.getAccountTradeDetails(heap, "option");
    EXPECT_EQ(futuresOrders->size(), 2) << futuresOrders->getString();  // accepted, then filled
    EXPECT_EQ(futures(e).getLongPosition("F1")->positionQty(), 1);
    EXPECT_EQ(optionOrders->size(), 0) << optionOrders->getString();
}

TEST_F(RealAccounts, DayEndExercisesExpiringOptionsIntoFuturesAndWritesTheDailyRow) {
    // With D0 as last trading day, O1 expires on the first day of the bars.
    MultiAssetBacktestEngine& e = create("mreal8", {"futures", "option"}, reference(true, "F1", D0));
    e.setPosition("O1", 2, 2, 2, "option");
    // The rows of D0 + 1 are what closes D0: their arrival runs the day end, with the exercise and
    // the daily row. The position has to be set before that.
    append(e, bars({{"F1", 0, 0, 100, 1}, {"O1", 0, 0, 2, 2}, {"F1", 1, 0, 102, 1}, {"O1", 1, 0, 4, 2}}));
    EXPECT_EQ(option(e).getLongPosition("O1")->positionQty(), 0);
    EXPECT_EQ(futures(e).getLongPosition("F1")->positionQty(), 2);
    ConstantSP daily = e.getDailyTotalPortfolios(heap, "strategy");
    // One row only, for D0; the second day has begun but not ended.
    ASSERT_EQ(daily->size(), 1) << daily->getString();
    // With separate cash the strategy row sums the accounts' own rows.
    auto accountEquity = [](BacktestEngine& account) {
        const TableSP& rows = account.ledger().portfolios().dailyTable;
        return rows->getColumn(account.ledger().portfolios().totalEquityCol)->getDouble(rows->rows() - 1);
    };
    const double equity = daily.staticCast<Table>()->getColumn("totalEquity")->getDouble(0);
    // More than the 1e6 that a single account starts with, so the row can't be a lone account's
    // starting cash.
    EXPECT_GT(equity, 1e6);
    EXPECT_DOUBLE_EQ(equity, accountEquity(futures(e)) + accountEquity(option(e)));
}

TEST_F(RealAccounts, UnifiedBarRefusals) {
    // One engine serves all cases in turn, so a refused message must also leave it able to judge
    // the next one.
    MultiAssetBacktestEngine& e = create("mreal7", {"futures"}, futuresOnlyReference());
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string message;
    };
    // The cases go from the message's key to its value, then to a row's type and its account. Type
    // 3 is refused in bars, though the reference split accepts types up to 4. The lambdas delay
    // each call until errorOf can catch what it throws.
    const Case cases[] = {
        {"unknown key", [&] { append(e, bars({{"F1", 0, 0, 100, 1}}), "MultiAsset"); },
         "[PLUGIN::BACKTEST] Can't recognize the key 'MultiAsset', only support key 'multiAsset' and 'indicator' "
         "when multiAssetQuoteUnifiedInput is true."},
        {"not a table", [&] { append(e, new Int(1)); },
         "[PLUGIN::BACKTEST] The value for key multiAsset should be a table."},
        {"assetType 3", [&] { append(e, bars({{"F1", 0, 0, 100, 3}})); },
         "[PLUGIN::BACKTEST] Invalid account type in quotation table."},
        {"no option account", [&] { append(e, bars({{"O1", 0, 0, 2, 2}})); },
         "[PLUGIN::BACKTEST] Option account engine has not been created."},
    };
    for (const Case& c : cases) EXPECT_EQ(krvtest::errorOf(c.run), c.message) << c.name;
    // None of the refused messages may have started the engine.
    EXPECT_FALSE(e.isRunning());
}

}  // namespace
