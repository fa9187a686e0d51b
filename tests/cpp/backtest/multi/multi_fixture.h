// A fake account engine standing in for the stock, futures and option
// accounts: it records every call in one shared log, adds configured figures
// into the portfolio sums, registers its simulator name like a real account
// and can hand back exercise requests. Installed as the factories and
// operations of kinds 0, 2 and 3 for the life of a MultiFixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/OptionContractAdjustment.h"
#include "core/MultiAssetAccount.h"
#include "core/DailyReferenceData.h"
#include "core/ReferenceDataUpdates.h"
#include "orders/UserOrders.h"
#include "results/PositionQuery.h"
#include "results/ReturnSummaryQuery.h"
#include "core/StockDividends.h"
#include "core/TradingDays.h"
#include "Multi/MultiAssetEngine.h"
#include "engine/EngineFactories.h"
#include "core/SymbolRules.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "support/test_helpers.h"
#include "util/Schema.h"

namespace multitest {

using namespace krv;
using namespace krv::BacktestPlugin;

// Each FakeAccount, and the operations built by fakeOps, read this state when they are called and
// not when they are built, so a test can change a figure or a flag between two steps of the same
// engine.
struct World {
    std::vector<std::string> log;
    // The FakeAccount constructor inserts a name and Uninitialize erases it. Destroying an account
    // does not, so a name still here at the end of a test shows an account that was never
    // uninitialized.
    std::set<std::string> simulators;  // registered simulator engine names
    // The default -1 equals none of the kinds 0, 2 and 3, so no construction fails until a test
    // sets it.
    int failKind = -1;                 // the kind whose construction throws
    // Exercise requests the option account hands back (order and day end).
    std::vector<MultiExerciseRequest> orderRequests;
    std::vector<MultiExerciseRequest> dayEndRequests;
    bool optionUnderlyingIsFutures = true;
    bool optionExpiresToday = false;
    // Indexed directly by the kind's value, which is why there are four slots for three kinds:
    // kind 3 needs index 3.
    AccountPortfoliosInfo figures[4];  // what each kind adds, by kind
    StrategyPortfoliosData separate[4];  // what each kind writes at its day end (separate cash)
};

// A function-local static in an inline function is one object for the whole program, so the
// fixture, the fakes and the tests see the same log even from different source files.
inline World& world() {
    static World w;
    return w;
}

// The capability bases are given the same capability table, so code that finds a capability
// through the table reaches this one object. The overrides mostly log their call; those that also
// return or add figures take them from world() or from the engine's own state.
class FakeAccount : public BacktestEngine,
                    public OptionContractAdjustment,
                    public StockDividends,
                    public ReferenceDataUpdates,
                    public MultiAssetAccount,
                    public DailyReferenceData,
                    public UserOrders,
                    public PositionQuery,
                    public ReturnSummaryQuery,
                    public TradingDays {
public:
    FakeAccount(Heap* heap, const std::string& name, const BacktestConfig& config, ConstantSP reference)
        : BacktestEngine(heap, name, config), OptionContractAdjustment(capabilityTable()),
          StockDividends(capabilityTable()),
          ReferenceDataUpdates(capabilityTable()),
          MultiAssetAccount(capabilityTable()),
          DailyReferenceData(capabilityTable()),
          UserOrders(capabilityTable()),
          PositionQuery(capabilityTable()),
          ReturnSummaryQuery(capabilityTable()),
          TradingDays(capabilityTable()),
          reference(std::move(reference)) {
        // Thrown before the simulator name is registered, so the failing account leaves no name
        // behind. Names of accounts built earlier stay until their Uninitialize runs, which lets a
        // test see whether they were released.
        if (config.strategy == world().failKind) throw RuntimeException("account construction failed");
        const std::string simulator = name + "_backtest";
        // The check comes before the insert, so a refused duplicate leaves the first account's
        // registration as it was. An account named x registers x_backtest.
        if (world().simulators.count(simulator))
            throw RuntimeException("[PLUGIN::MATCHINGENGINE] engine " + simulator + " already exists.");
        world().simulators.insert(simulator);
    }
    std::string tag() const { return getAccountString(config().strategy, false, false); }
    // Entries from all accounts go into one list in call order, each prefixed with its kind's tag,
    // so a test can compare the order of calls across accounts as well as within one.
    void note(const std::string& what) { world().log.push_back(tag() + ":" + what); }

    ConstantSP Uninitialize(Heap*) override {
        world().simulators.erase(name() + "_backtest");
        note("uninit");
        return new Bool(true);
    }
    void setSymbolAssetMap(std::unordered_map<std::string, Strategy>& map) override {
        // The stock account enters no symbols, even when it has a reference table. The null test
        // must come before isTable(), which would otherwise be called through a null handle.
        if (config().strategy == STOCK || reference.isNull() || !reference->isTable()) return;
        // Symbols are read from the first column by position, not by name, so a reference table
        // must keep them there, as combinedReference does. A symbol already in the map is
        // overwritten with this account's kind.
        ConstantSP symbols = reference.staticCast<Table>()->getColumn(0);
        for (INDEX i = 0; i < symbols->size(); ++i) map[symbols->getString(i)] = config().strategy;
    }
    void setSecurityReferenceData(const TableSP& table) override {
        // Replaces the constructor's reference, so a later setSymbolAssetMap enters the symbols of
        // the new table.
        reference = table;
        note("setRef");
    }
    void initBottomPosition(Heap*) override { note("initBottomPosition"); }
    void handleStockDiviend(int date) override { note("dividend " + std::to_string(date)); }
    void updateAllDatesSecurityReferenceData(int date) override { note("refreshRef " + std::to_string(date)); }
    void updateAllDates(int date) override { note("updateAllDates " + std::to_string(date)); }
    void updateAccountDate(int date) override {
        // Unlike the log-only date overrides around it, this one runs the base class first, so the
        // engine's own handling of the date still takes place.
        BacktestEngine::updateAccountDate(date);
        note("date " + std::to_string(date));
    }
    void updateAccountLastMsgTime(long long time) override { note("time " + std::to_string(time)); }
    void adjustOptionSecrRef(int date) override { note("adjust " + std::to_string(date)); }
    void computeMaxMarginRatioOnFrequency(long long time) override { note("margin " + std::to_string(time)); }
    // Adds and never assigns, because the same sum is passed from account to account: margins of
    // 10 and 5 must give 15. The call is not logged. A field added to AccountPortfoliosInfo needs
    // its own line here, or a test's figure for it is silently dropped.
    void updateAccountPortfolios(AccountPortfoliosInfo& sum) override {
        const AccountPortfoliosInfo& f = world().figures[config().strategy];
        sum.initialPositionValue += f.initialPositionValue;
        sum.margin += f.margin;
        sum.floatingPnl += f.floatingPnl;
        sum.settledAmount += f.settledAmount;
        sum.marketValue += f.marketValue;
        sum.heldValue += f.heldValue;
        sum.optionFloatingPnl += f.optionFloatingPnl;
        sum.totalFee += f.totalFee;
        sum.frozenDividendCash += f.frozenDividendCash;
    }
    ConstantSP submitUserOrder(Heap*, const std::string&, const ConstantSP& order, int, const std::string&) override {
        // Only the order's first element is logged, and the result is 1 for every order, so a test
        // tells orders apart by the log and not by the returned number.
        note("order " + order->get(0)->getString());
        return new Long(1);
    }
    void handleAfterTrade(Heap*, bool) override { note("afterTrade"); }
    void handleAccountSettment(bool quoted) override {
        note(std::string("settle ") + (quoted ? "1" : "0"));
        // The figures are written only when a shared portfolio record is attached; otherwise
        // settling just leaves its log entry. They are assigned, not added, so settling twice
        // gives the same record.
        if (portfoliosShared()) {
            const StrategyPortfoliosData& own = world().separate[config().strategy];
            StrategyPortfoliosData& shared = *portfoliosShared();
            shared.initialEquity = own.initialEquity;
            shared.margin = own.margin;
            shared.floatingPnl = own.floatingPnl;
            shared.realizedPnl = own.realizedPnl;
            shared.cash = own.cash;
            shared.totalMarketValue = own.totalMarketValue;
            shared.totalEquity = own.totalEquity;
            shared.pnl = own.pnl;
            shared.frozenFunds = own.frozenFunds;
            shared.totalFee = own.totalFee;
        }
    }
    ConstantSP getEnableCash() override {
        note("cash");
        return new Double(accountInfo()->cash);
    }
    ConstantSP getPosition(Heap*, const std::string& symbol) override {
        note("position " + symbol);
        return new Long(0);
    }
    // The account's own summary: the statistics columns without assetType.
    ConstantSP getReturnSummary(Heap*) override {
        const NameTypeList& schema = multiReturnSummaryCols();
        // Names and columns both start at schema index 1, which leaves out assetType. The two
        // starts must stay equal, or the values would sit under the wrong names. The result is one
        // row with 0.5 in each column.
        std::vector<std::string> names(schema.names.begin() + 1, schema.names.end());
        std::vector<ConstantSP> columns;
        for (size_t i = 1; i < schema.size(); ++i) columns.push_back(krvtest::doubles({0.5}));
        return Util::createTable(names, columns);
    }
    ConstantSP reference;
};

inline MultiAccountOps fakeOps(Strategy kind) {
    MultiAccountOps ops;
    // The cast is unchecked. It holds because SetUp installs these operations together with
    // factories that build a FakeAccount for the same kinds.
    auto fake = [](BacktestEngine& engine) -> FakeAccount& { return static_cast<FakeAccount&>(engine); };
    ops.updateAccountCash = [fake](BacktestEngine& e) { fake(e).note("updateCash"); };
    if (kind == OPTION_ACCOUNT) {
        ops.insertAccountUserOrder = [fake](BacktestEngine& e, Heap*, const std::string&, const ConstantSP& order,
                                            std::vector<MultiExerciseRequest>& requests) {
            fake(e).note("order " + order->get(0)->getString());
            // Assigns over whatever the caller's list held. The configured requests are not used
            // up, so each further order hands back the same ones until the test changes them.
            requests = world().orderRequests;
            return ConstantSP(new Long(1));
        };
        ops.handleAccountAfterTrade = [fake](BacktestEngine& e, Heap*, int) {
            fake(e).note("afterTrade");
            return world().dayEndRequests;
        };
        // The symbol is ignored here, and the date in the next operation, so one flag answers for
        // every contract of the account.
        ops.exercisesIntoFutures = [](BacktestEngine&, const std::string&) {
            return world().optionUnderlyingIsFutures;
        };
        ops.expiresIntoFutures = [](BacktestEngine&, int) { return world().optionExpiresToday; };
    }
    if (kind == FUTURES_ACCOUNT)
        ops.insertExerciseOptionOrder = [fake](BacktestEngine& e, Heap*, const MultiExerciseRequest& r) {
            // A request on underlying F1 with longQty 3 and shortQty 0 is logged as "exercise F1
            // 3/0".
            fake(e).note("exercise " + r.underlying + " " + std::to_string(r.longQty) + "/" +
                         std::to_string(r.shortQty));
        };
    return ops;
}

// The factories and operations it replaces are global, so each test must put them back, or later
// tests in the same program would build fakes.
class MultiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        BacktestManagerImpl::getInstance();  // the real kind list runs first
        // Clears the log, the figures and any simulator names left by an earlier test, which would
        // otherwise make a new account of the same name throw.
        world() = World();
        session = KalveroLib::createSession();
        heap = session->getHeap();
        for (Strategy kind : {STOCK, FUTURES_ACCOUNT, OPTION_ACCOUNT}) {
            // The setter returns the factory it displaces. These are stored in the order of this
            // loop, and TearDown relies on that order.
            previousFactories.push_back(setBacktestEngineFactory(
                kind, [](Heap* h, const std::string& name, const BacktestConfig& config, const ConstantSP& ref) {
                    return BacktestEngineSP(new FakeAccount(h, name, config, ref));
                }));
            previousOps.push_back(setMultiAccountOps(kind, fakeOps(kind)));
        }
    }
    void TearDown() override {
        // Must list the kinds in the same order as SetUp, since index i pairs a kind with its
        // saved factory and operations.
        const Strategy kinds[] = {STOCK, FUTURES_ACCOUNT, OPTION_ACCOUNT};
        for (size_t i = 0; i < 3; ++i) {
            setBacktestEngineFactory(kinds[i], previousFactories[i]);
            setMultiAccountOps(kinds[i], previousOps[i]);
        }
    }

    // A kind-6 configuration over a cash dictionary (key -> amount; a
    // negative amount below -1e300 stands for a null value).
    BacktestConfig config(const std::vector<std::pair<std::string, ConstantSP>>& cash, int dataType = 3) {
        BacktestConfig c;
        c.strategy = MULTI_ASSET;
        c.dataType = dataType;
        // The exDate 19730 written by combinedReference lies inside this range of 19724 to 19753,
        // so an adjustment can fall due during a run.
        c.startDate = 19724;
        c.endDate = 19753;
        // The outer dictionary takes values of any type because it holds the cash dictionary
        // itself; the inner one holds doubles only.
        c.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
        for (const auto& entry : cash) dict->set(new String(entry.first), entry.second);
        c.config->set(new String("cash"), dict);
        return c;
    }
    static ConstantSP amount(double value) { return new Double(value); }

    // A combined-layout reference: symbol, assetType, then the other
    // columns with plain values.
    static TableSP combinedReference(const std::vector<std::string>& symbols, const std::vector<int>& assetTypes,
                                     bool withUnderlying = false, bool withAdjustment = false) {
        const NameTypeList& schema = multiOptionReferenceCols();
        std::vector<std::string> names = schema.names;
        std::vector<ConstantSP> columns;
        // The row count comes from symbols alone, so assetTypes must have the same length.
        const size_t n = symbols.size();
        for (size_t c = 0; c < schema.size(); ++c) {
            if (c == 0) {
                columns.push_back(krvtest::strings(symbols));
            } else if (c == 1) {
                columns.push_back(krvtest::ints(assetTypes));
            } else if (schema.types[c] == DT_DOUBLE) {
                std::vector<double> v(n);
                // The value tells its place: column 3, row 1 holds 31. Up to ten rows, no two
                // cells of the double columns are equal, so a swapped column or row shows. The
                // other columns use 100 * c + i, giving 301 for the same place.
                for (size_t i = 0; i < n; ++i) v[i] = 10.0 * c + i;
                columns.push_back(krvtest::doubles(v));
            } else {
                std::vector<int> v(n);
                for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(100 * c + i);
                columns.push_back(krvtest::ints(v, schema.types[c]));
            }
        }
        if (withUnderlying) {
            std::vector<std::string> u;
            // Symbol O1 gets the underlying UO1, so the expected code can be worked out from the
            // symbol.
            for (size_t i = 0; i < n; ++i) u.push_back("U" + symbols[i]);
            names.emplace_back("underlyingCode");
            columns.push_back(krvtest::strings(u));
        }
        if (withAdjustment) {
            // The names and the three columns below must keep the same order. Every row gets the
            // same date, strike and multiplier.
            names.insert(names.end(), {"exDate", "adjStrikePrice", "adjMultiplier"});
            columns.push_back(krvtest::ints(std::vector<int>(n, 19730), DT_DATE));
            columns.push_back(krvtest::doubles(std::vector<double>(n, 2.5)));
            columns.push_back(krvtest::doubles(std::vector<double>(n, 1.5)));
        }
        return Util::createTable(names, columns);
    }

    std::unique_ptr<MultiAssetBacktestEngine> make(const BacktestConfig& c, const ConstantSP& reference,
                                                   const std::string& name = "m") {
        return std::unique_ptr<MultiAssetBacktestEngine>(new MultiAssetBacktestEngine(heap, name, c, reference));
    }
    FakeAccount& account(MultiAssetBacktestEngine& engine, Strategy kind) {
        // Valid only for the three kinds whose factories SetUp replaced, since the cast does not
        // check the type.
        return static_cast<FakeAccount&>(*engine.accounts().at(kind));
    }

    SmartPointer<Session> session;
    // Taken from session and not owned here; session is kept as a member so that it outlives the
    // engines a test builds on this heap.
    Heap* heap = nullptr;
    std::vector<BacktestEngineFactory> previousFactories;
    std::vector<MultiAccountOps> previousOps;
};

}  // namespace multitest
