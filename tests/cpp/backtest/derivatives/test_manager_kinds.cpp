// The futures and options kinds through the engine manager: the strategy
// groups, the exchange kind of the simulator engine and its price scale.
#include "Futures/FuturesMidLowSnapshotEngine.h"
#include "deriv_fixture.h"
#include "factory/KindFactory.h"
#include "krv/matching_engine.h"
#include "manager/BacktestManagerImpl.h"

namespace derivtest {
namespace {

// Creates backtest engines through the manager singleton and destroys them after each test,
// because the manager outlives the fixture and would keep them otherwise. create() puts each
// returned handle into `handles`, and TearDown() passes those handles back to the manager one by
// one. The tests use this to follow a strategy group from the configuration dictionary to the kind
// of engine built and the price scale of its simulator.
class ManagerKinds : public DerivTest {
protected:
    static BacktestManagerImpl& manager() { return BacktestManagerImpl::getInstance(); }
    ConstantSP create(const std::string& name, const std::string& group, const std::string& futuresType,
                      const TableSP& reference) {
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        dict->set(new String("startDate"), new Date(D0));
        dict->set(new String("endDate"), new Date(D0 + 5));
        dict->set(new String("dataType"), new Int(3));
        dict->set(new String("strategyGroup"), new String(group));
        dict->set(new String("cash"), new Double(1000));
        // An empty futuresType leaves the key out of the dictionary altogether, so those cases
        // cover a configuration without the setting, not one with an empty string.
        if (!futuresType.empty()) dict->set(new String("futuresType"), new String(futuresType));
        std::vector<ConstantSP> args{new String(name), dict, reference};
        // STOCK goes in for every group, yet the cases expect futures and option engines, so the
        // kind must come from the configuration and not from this starting value.
        Strategy kind = STOCK;
        ConstantSP handle = manager().createBacktestEngine(heap, args, kind, false, false);
        handles.push_back(handle);
        return handle;
    }
    void TearDown() override {
        for (const ConstantSP& handle : handles) {
            std::vector<ConstantSP> args{handle};
            manager().destroyBacktestEngine(heap, args);
        }
    }
    std::vector<ConstantSP> handles;
};

TEST_F(ManagerKinds, StrategyGroupsAndExchangeKinds) {
    struct Case {
        const char* group;
        const char* futuresType;
        Strategy kind;
        double scale;
    };
    // The scale depends on both fields: futures without a futuresType get 1000 and with
    // "universal" 100000, while the "universal" group keeps 100000 even with "commodity". Options
    // stay at 1000 even when futuresType says "universal".
    const Case cases[] = {
        {"futures", "", FUTURES_ACCOUNT, 1000},
        {"futures", "universal", FUTURES_ACCOUNT, 100000},
        {"universal", "commodity", FUTURES_ACCOUNT, 100000},
        {"option", "universal", OPTION_ACCOUNT, 1000},
        {"options", "", OPTION_ACCOUNT, 1000},
    };
    int n = 0;
    for (const Case& c : cases) {
        const TableSP reference = c.kind == FUTURES_ACCOUNT ? futuresReference({{"A"}}) : optionReference({{"A"}});
        // The counter gives names mk1 to mk5. All five engines live until TearDown(), so they need
        // different names.
        ConstantSP handle = create("mk" + std::to_string(++n), c.group, c.futuresType, reference);
        LockedEngine locked(manager(), handle);
        EXPECT_EQ(locked.engine->strategy(), c.kind) << c.group;
        auto found = MatchingEnginePlugin::SimulatorManager::findEngine(locked.engine->matchingEngine());
        // The cast gives null for any other simulator class, so the assertion has to come before
        // priceScale() is read.
        auto* bars = dynamic_cast<MatchingEnginePlugin::FuturesMidLowSnapshotEngine*>(found.get());
        ASSERT_NE(bars, nullptr) << c.group;
        EXPECT_DOUBLE_EQ(bars->priceScale(), c.scale) << c.group << " " << c.futuresType;
    }
}

TEST_F(ManagerKinds, TheDerivativeKindsRefuseReferenceDataThatIsNoTable) {
    // The kinds' factories take the reference as any value: a caller that
    // skips the manager's check gets the same refusal, not a bad cast.
    registerBacktestEngineKinds();
    const std::string refusal = "[PLUGIN::BACKTEST] Invalid security reference data, should be a table.";
    // An empty pointer and a void constant are separate rows because the first has no object to
    // ask for its form; a check that only looked at the form would dereference null.
    const std::vector<std::pair<const char*, ConstantSP>> values = {
        {"no value", ConstantSP()},
        {"void", Util::createConstant(DT_VOID)},
        {"scalar", new Int(1)},
        {"vector", krvtest::ints({1, 2})},
        {"dictionary", Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr)},
    };
    for (Strategy kind : {FUTURES_ACCOUNT, OPTION_ACCOUNT}) {
        BacktestEngineFactory factory = getBacktestEngineFactory(kind);
        ASSERT_TRUE(static_cast<bool>(factory));
        for (const auto& value : values) {
            EXPECT_EQ(krvtest::errorOf([&] { factory(heap, "noref" + std::to_string(kind), config(kind), value.second); }), refusal)
                << kind << " " << value.first;
        }
        // Nothing of the refused engines is left behind under their name.
        const TableSP reference = kind == FUTURES_ACCOUNT ? futuresReference({{"A"}}) : optionReference({{"A"}});
        BacktestEngineSP engine = factory(heap, "noref" + std::to_string(kind), config(kind), reference);
        ASSERT_FALSE(engine.isNull());
        // This engine came straight from the factory and is not in `handles`, so TearDown() does
        // not reach it and the test has to shut it down itself.
        engine->Uninitialize(heap);
    }
}

}  // namespace
}  // namespace derivtest
