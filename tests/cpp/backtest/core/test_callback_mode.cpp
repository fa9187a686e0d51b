// The engine's mode (interpreted or JIT strategies): what each mode answers
// and which half of a kind's two-form step it runs, the message pools it
// sets up, and that an engine keeps the mode it was created with.
#include <stdexcept>
#include <string>
#include <vector>

#include "test_callbacks_fixtures.h"
#include "jit/DataSourceJIT.h"

namespace cbtest {
namespace {

using krvtest::errorOf;

struct ModeCase {
    const char* name;
    bool jit;
    bool msgAsTable;
    MessageForm form;
    FillBooking::TradeRoute batched;
};

const ModeCase MODE_CASES[] = {
    {"interpreted, dictionaries", false, false, MessageForm::DICTIONARIES, FillBooking::TradeRoute::BATCH},
    {"interpreted, tables", false, true, MessageForm::TABLES, FillBooking::TradeRoute::BATCH},
    {"JIT", true, false, MessageForm::JIT_RECORDS, FillBooking::TradeRoute::JIT},
    {"JIT ignores msgAsTable", true, true, MessageForm::JIT_RECORDS, FillBooking::TradeRoute::JIT},
};

TEST(CallbackModeTest, EachModeRunsItsOwnHalf) {
    for (const ModeCase& c : MODE_CASES) {
        SCOPED_TRACE(c.name);
        const CallbackMode& mode = callbackMode(c.jit);
        BacktestConfig config;
        config.msgAsTable = c.msgAsTable;
        EXPECT_EQ(mode.messageForm(config), c.form);
        EXPECT_EQ(mode.batchedTradeRoute(), c.batched);

        std::vector<std::string> ran;
        mode.strategyCall([&] { ran.push_back("call:interpreted"); }, [&] { ran.push_back("call:jit"); });
        mode.prepare([&] { ran.push_back("prepare:interpreted"); }, [&] { ran.push_back("prepare:jit"); });
        mode.prepareJit([&] { ran.push_back("prepareJit"); });
        const ConstantSP answer = mode.answerQuery([&] { return ConstantSP(new String("interpreted")); },
                                                   [&] { return ConstantSP(new String("jit")); });
        ran.push_back("answer:" + answer->getString());
        const std::vector<std::string> expected =
            c.jit ? std::vector<std::string>{"call:jit", "prepare:jit", "prepareJit", "answer:jit"}
                  : std::vector<std::string>{"call:interpreted", "prepare:interpreted", "answer:interpreted"};
        EXPECT_EQ(ran, expected);
    }
}

TEST(CallbackModeTest, HalvesAreBorrowedAndPassErrorsThrough) {
    // The half called is the caller's own object: its state changes are seen.
    int calls = 0;
    auto count = [&calls] { ++calls; };
    callbackMode(true).strategyCall([] {}, count);
    callbackMode(false).strategyCall(count, [] {});
    EXPECT_EQ(calls, 2);
    // An error of the half reaches the caller unchanged; the other half is not run.
    bool otherRan = false;
    EXPECT_EQ(errorOf([&] {
                  callbackMode(true).answerQuery(
                      [&]() -> ConstantSP {
                          otherRan = true;
                          return ConstantSP();
                      },
                      []() -> ConstantSP { throw RuntimeException("[PLUGIN::BACKTEST] refused"); });
              }),
              "[PLUGIN::BACKTEST] refused");
    EXPECT_FALSE(otherRan);
}

TEST(CallbackModeTest, MessagePoolsOnlyForJit) {
    struct PoolCase {
        int kind;
        int dataType;
        BondMarket market;
    } cases[] = {
        {STOCK, DATA_SNAPSHOT, BondMarket::INTERBANK},
        {STOCK, DATA_MINUTE_BAR, BondMarket::INTERBANK},
        {SECURITIES_CREDIT, DATA_SNAPSHOT, BondMarket::INTERBANK},
        {FUTURES_ACCOUNT, DATA_MINUTE_BAR, BondMarket::INTERBANK},
        {FUTURES_ACCOUNT, DATA_TICK, BondMarket::INTERBANK},  // refused in JIT mode
        {BOND, DATA_SNAPSHOT_TRADE, BondMarket::EXCHANGE},
        {BOND, DATA_SNAPSHOT, BondMarket::INTERBANK},  // refused in JIT mode
    };
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.dataType));
        // Interpreted strategies have no pools, and no data type is refused for them.
        EXPECT_TRUE(callbackMode(false).messagePools(c.kind, c.dataType, c.market, false).empty());
        std::string expected, got;
        std::vector<JITPoolClass> direct, moded;
        expected = errorOf([&] { direct = jitMessagePools(c.kind, c.dataType, c.market, false); });
        got = errorOf([&] { moded = callbackMode(true).messagePools(c.kind, c.dataType, c.market, false); });
        EXPECT_EQ(got, expected);
        ASSERT_EQ(moded.size(), direct.size());
        for (size_t i = 0; i < moded.size(); ++i) {
            EXPECT_EQ(moded[i].pool, direct[i].pool);
            EXPECT_STREQ(moded[i].className, direct[i].className);
        }
    }
}

class CallbackModeEngine : public SessionTest {};

TEST_F(CallbackModeEngine, KeepsTheModeItWasCreatedWith) {
    for (const bool jit : {false, true}) {
        SCOPED_TRACE(jit ? "JIT" : "interpreted");
        BacktestConfig config;
        config.dataType = DATA_SNAPSHOT;
        config.startDate = 20000;
        config.endDate = 20010;
        config.isJIT = jit;
        CallbackEngine e(heap, config);
        EXPECT_EQ(&e.callbackMode(), &callbackMode(jit));
        // The flag is configuration the engine reports; the mode does not follow a later write.
        e.config().isJIT = !jit;
        EXPECT_EQ(&e.callbackMode(), &callbackMode(jit));
        EXPECT_EQ(e.callbackMode().messageForm(e.config()),
                  jit ? MessageForm::JIT_RECORDS : MessageForm::DICTIONARIES);
    }
}

}  // namespace
}  // namespace cbtest
