// Construction refusals, reference data and contract adjustments, and option
// exercise on a multi-asset option account with its futures account.
#include "deriv_fixture.h"

namespace derivtest {
namespace {

// Checks two engines at the points where reference data enters and where option exercise leaves.
// Reference tables are loaded into the dictionary of an engine's reference store, and positions
// take their terms from it when they are made or at a dated refresh. An exercise order on the
// option account yields requests in the underlying, and a futures account turns such a request
// into openings. The two halves of that road are tested apart, the futures half with a request
// built by hand. Most tests book positions directly, so the order of booking and reference change
// decides which terms a position holds.
class Setup : public DerivTest {};

TEST_F(Setup, ConstructionRefusals) {
    struct Case {
        const char* name;
        Strategy kind;
        int dataType;
        bool dividend;
        TableSP reference;
        std::string message;
    };
    // With only a symbol column, these tables fail any reference check that is reached. Paired
    // with a dividend table they give a case two faults, and the message then shows which check
    // ran first.
    TableSP badFutures = Util::createTable({"symbol"}, {krvtest::strings({"F"})});
    TableSP badOptions = Util::createTable({"symbol"}, {krvtest::strings({"O"})});
    const Case cases[] = {
        {"futures data type 2", FUTURES_ACCOUNT, 2, false, futuresReference({{"F"}}),
         "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on futures engine."},
        {"options data type 2", OPTION_ACCOUNT, 2, false, optionReference({{"O"}}),
         "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on option engine."},
        {"futures: the dividend table before the reference check", FUTURES_ACCOUNT, 3, true, badFutures,
         "[PLUGIN::BACKTEST] Invalid config: not support stockDividend in futures goods backtest engine."},
        {"options: the reference check before the dividend table", OPTION_ACCOUNT, 3, true, badOptions,
         "[PLUGIN::BACKTEST] Invalid security info: can't get column underlyingAssetType."},
        {"options: the dividend table", OPTION_ACCOUNT, 3, true, optionReference({{"O"}}),
         "[PLUGIN::BACKTEST] Invalid config: not support stockDividend in option backtest."},
    };
    for (const Case& c : cases) {
        BacktestConfig cfg = config(c.kind, 3, c.dataType);
        // The dividend table has columns but no rows: its presence alone is refused, whatever it
        // holds.
        if (c.dividend)
            cfg.stockDividend = Util::createTable(stockDividendCols().names, stockDividendCols().types, 0, 0);
        EXPECT_EQ(krvtest::errorOf([&] {
                      if (c.kind == FUTURES_ACCOUNT)
                          futures(cfg, c.reference);
                      else
                          options(cfg, c.reference);
                  }),
                  c.message)
            << c.name;
    }
}

TEST_F(Setup, FuturesReferenceByNameAndMerge) {
    // Columns in another order, an extra column and a SYMBOL symbol column.
    TableSP exact = futuresReference({{"A", 10, 0.1, 1, 0.5, 2}});
    // The values equal those of `exact`, paired by column name. Read by position, the commission
    // of 0.5 would land where the symbol belongs.
    TableSP shuffled = Util::createTable(
        {"commission", "extra", "deliveryCommissionMode", "symbol", "tradeUnit", "marginRatio", "multiplier",
         "priceTick", "priceUnit"},
        {krvtest::doubles({0.5}), krvtest::ints({9}), krvtest::ints({2}), krvtest::strings({"A"}, DT_SYMBOL),
         krvtest::doubles({1}), krvtest::doubles({0.1}), krvtest::doubles({10}), krvtest::doubles({1}),
         krvtest::doubles({1})});
    FutureBacktestEngine& a = futures(config(FUTURES_ACCOUNT), exact);
    FutureBacktestEngine& b = futures(config(FUTURES_ACCOUNT), shuffled);
    // Values are compared as text, which leaves differences of type unseen; the type of
    // deliveryCommissionMode is therefore checked on its own below.
    for (const char* key : {"multiplier", "marginRatio", "tradeUnit", "commission", "deliveryCommissionMode"})
        EXPECT_EQ(a.securityReference().terms()->getMember(new String("A"))->getMember(new String(key))->getString(),
                  b.securityReference().terms()->getMember(new String("A"))->getMember(new String(key))->getString())
            << key;
    const ConstantSP entryB = b.securityReference().terms()->getMember(new String("A"));
    EXPECT_EQ(entryB->getMember(new String("deliveryCommissionMode"))->getType(), DT_INT);
    // The message names STRING only, yet the SYMBOL column above was accepted; an INT column is
    // not.
    EXPECT_EQ(krvtest::errorOf([&] { futures(config(FUTURES_ACCOUNT), futuresReference({{"A"}}, DT_INT)); }),
              "[PLUGIN::BACKTEST] Invalid security info: invalid type of column symbol, should be STRING type.");
    // A later table merges: A keeps its values; an existing position sees a
    // new ratio from the next day on, a new position at once.
    quote(a, "A", 100);
    // The long position is made before the second table arrives, so it holds the ratio 0.1. The
    // short one is first asked for afterwards and starts with 0.2.
    a.account().setPositionImpl("A", 1, 100, 100, true, false);
    a.setSecurityReferenceData(futuresReference({{"A", 10, 0.2, 1, 0.5, 2}, {"B"}}));
    EXPECT_EQ(a.securityReference().terms()->size(), 2);
    EXPECT_DOUBLE_EQ(a.getLongPosition("A")->terms().marginRatio, 0.1);
    EXPECT_DOUBLE_EQ(a.getShortPosition("A")->terms().marginRatio, 0.2);
    EXPECT_TRUE(a.referenceDataChanged());
    a.updateAllDatesSecurityReferenceData(D0 + 1);
    EXPECT_DOUBLE_EQ(a.getLongPosition("A")->terms().marginRatio, 0.2);
    // Each later change reaches it on the following refresh too.
    a.setSecurityReferenceData(futuresReference({{"A", 10, 0.3, 1, 0.5, 2}}));
    a.updateAllDatesSecurityReferenceData(D0 + 2);
    EXPECT_DOUBLE_EQ(a.getLongPosition("A")->terms().marginRatio, 0.3);
    // A refresh with no new table before it must leave the ratio at 0.3.
    a.updateAllDatesSecurityReferenceData(D0 + 3);
    EXPECT_DOUBLE_EQ(a.getLongPosition("A")->terms().marginRatio, 0.3);
}

TEST_F(Setup, OptionReferenceExpiriesAndAdjustments) {
    // Both the asset type 4 and the option type 0 are invalid, so this message also fixes the
    // order of the two checks. The next case has a valid asset type and reaches the second one.
    EXPECT_EQ(krvtest::errorOf([&] { options(config(OPTION_ACCOUNT), optionReference({{"O", 4, 0}})); }),
              "[PLUGIN::BACKTEST] Invalid security info: underlyingAssetType should be 1, 2 or 3.");
    EXPECT_EQ(krvtest::errorOf([&] { options(config(OPTION_ACCOUNT), optionReference({{"O", 1, 0}})); }),
              "[PLUGIN::BACKTEST] Invalid security info: option type should be 1(call) or 2(put).");
    OptionRef a{"A"}, b{"B"}, c{"C"};
    // C is given no underlying, and the expiry list checked below holds only A and B.
    a.underlying = "U1", b.underlying = "U2";
    TableSP reference = optionReference({a, b, c});
    // Adjustment of A from D0 + 2.
    reference = Util::createTable(
        [&] {
            // Both lambdas read the old table through `reference`; the assignment replaces it only
            // after they have run.
            std::vector<std::string> names;
            for (INDEX i = 0; i < reference->columns(); ++i) names.push_back(reference->getColumnName(i));
            names.insert(names.end(), {"exDate", "adjStrikePrice", "adjMultiplier"});
            return names;
        }(),
        [&] {
            std::vector<ConstantSP> cols;
            for (INDEX i = 0; i < reference->columns(); ++i) cols.push_back(reference->getColumn(i));
            VectorSP ex = krvtest::ints({D0 + 2, 0, 0}, DT_DATE);
            // A zero in a DATE column is a real day, 1970.01.01. Only a null marks B and C as
            // having no adjustment, which leaves one pending entry.
            ex->setNull(1), ex->setNull(2);
            cols.push_back(ex);
            cols.push_back(krvtest::doubles({90, 0, 0}));
            cols.push_back(krvtest::doubles({12, 0, 0}));
            return cols;
        }());
    OptionBacktestEngine& e = options(config(OPTION_ACCOUNT), reference);
    // The contracts share the default expiry date, so the map has a single key.
    ASSERT_EQ(e.expiring().size(), 1u);
    const auto& expiring = e.expiring().begin()->second;
    ASSERT_EQ(expiring.size(), 2u);
    EXPECT_EQ(expiring[0], std::make_pair(std::string("A"), std::string("U1")));
    EXPECT_EQ(expiring[1], std::make_pair(std::string("B"), std::string("U2")));
    EXPECT_EQ(e.adjustmentsPending().size(), 1u);
    // Booked before the adjustment, this position shows that terms already held are updated too,
    // not just the dictionary.
    e.account().setPositionImpl("A", 1, 2, 2, true, false);
    // Looks the entry up afresh at each call, so every check sees the store's current strike.
    auto strikeOf = [&] {
        const DictionarySP& terms = e.securityReference().terms();
        return terms->getMember(new String("A"))->getMember(new String("strikePrice"))->getDouble();
    };
    const unsigned long long before = e.securityReference().version();
    e.adjustSecrRef(D0 + 1);
    EXPECT_DOUBLE_EQ(strikeOf(), 100);
    EXPECT_EQ(e.securityReference().version(), before) << "no adjustment was due";
    // On the exDate itself the strike goes from 100 to 90 and the multiplier to 12, and the entry
    // leaves the pending list.
    e.adjustSecrRef(D0 + 2);
    EXPECT_DOUBLE_EQ(strikeOf(), 90);
    EXPECT_GT(e.securityReference().version(), before) << "the edit moved the store's version";
    EXPECT_DOUBLE_EQ(e.getLongPosition("A")->strikePrice(), 90);
    EXPECT_DOUBLE_EQ(e.getLongPosition("A")->terms().multiplier, 12);
    EXPECT_DOUBLE_EQ(e.getShortPosition("A")->terms().multiplier, 12);  // made after: read from the dictionary
    EXPECT_TRUE(e.adjustmentsPending().empty());
    // A second call for the same day finds nothing pending and changes nothing.
    e.adjustSecrRef(D0 + 2);
    EXPECT_DOUBLE_EQ(strikeOf(), 90);
}

class Exercise : public DerivTest {
protected:
    // Builds a new engine at each call, so cases share no holdings. The underlying price of 100
    // equals the default strike: the requests expected below do not depend on the option being in
    // the money.
    OptionBacktestEngine& account(int type) {
        BacktestConfig c = config(OPTION_ACCOUNT, 3, 3, 100000);
        c.isMultiAssetAccount = true;
        OptionRef ref{"O"};
        ref.type = type;
        ref.underlying = "U";
        ref.commission = 0;
        OptionBacktestEngine& e = options(c, optionReference({ref}));
        quote(e, "O", 2);
        e.underlyingPriceBook()["O"] = 100;
        bind(e);
        return e;
    }
};

// Long and short holdings are netted first, and only the difference is exercised. A net long call
// or a net short put buys the underlying, while a net short call sells it. With 5 long and 2 short
// calls, the request is 3 long and 2 contracts stay on each side.
TEST_F(Exercise, NetPositionIsExercised) {
    struct Case {
        const char* name;
        int type;
        long long longQty, shortQty;
        long long requestLong, requestShort;
    };
    const Case cases[] = {
        {"call held 5 long, 2 short", 1, 5, 2, 3, 0},
        {"put held 2 long, 5 short", 2, 2, 5, 3, 0},
        {"call held 2 long, 5 short", 1, 2, 5, 0, 3},
        {"equal holdings", 1, 4, 4, 0, 0},
    };
    for (const Case& c : cases) {
        OptionBacktestEngine& e = account(c.type);
        e.account().setPositionImpl("O", c.longQty, 2, 2, true, false);
        // The sign of the quantity picks the side: a negative one books a short position, whose
        // own quantity is read back as positive.
        e.account().setPositionImpl("O", -c.shortQty, 2, 2, true, false);
        std::vector<ExerciseOptionInfo> requests;
        // The order asks for 1 contract, yet the request covers the whole net holding of 3.
        e.insertAccountUserOrder(heap, "ex", bttest::message(bttest::ALGO, {order("O", 5, 1, 2)}), 0, "",
                                 requests);
        // Equal holdings also give one request, with both quantities zero, so a receiver must
        // accept an empty one.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].underlyingCode, "U");
        EXPECT_EQ(requests[0].longQty, c.requestLong) << c.name;
        EXPECT_EQ(requests[0].shortQty, c.requestShort) << c.name;
        EXPECT_EQ(requests[0].label, "ex");
        // Despite its name this is what remains on both sides after exercise, the smaller holding:
        // min(5, 2) = 2.
        const long long net = std::min(c.longQty, c.shortQty);
        EXPECT_EQ(e.getLongPosition("O")->positionQty(), net) << c.name;
        EXPECT_EQ(e.getShortPosition("O")->positionQty(), net) << c.name;
        // The requests have been handed to the caller's vector and must not stay queued, or they
        // could be delivered twice.
        EXPECT_TRUE(e.exerciseRequestsPending().empty());
    }
}

TEST_F(Exercise, ReservedClosesAreNotExercised) {
    OptionBacktestEngine& e = account(1);
    e.account().setPositionImpl("O", 5, 2, 2, true, false);
    // Two of the five contracts are promised to a pending close, so 5 - 2 = 3 can be exercised.
    e.getLongPosition("O")->reserveClose(2);
    std::vector<ExerciseOptionInfo> requests;
    e.insertAccountUserOrder(heap, "ex", bttest::message(bttest::ALGO, {order("O", 5, 1, 2)}), 0, "", requests);
    EXPECT_EQ(requests[0].longQty, 3);
}

TEST_F(Exercise, FuturesAccountOpensTheUnderlying) {
    BacktestConfig c = config(FUTURES_ACCOUNT, 3, 3, 100);
    c.isMultiAssetAccount = true;
    // With the default terms, three contracts at 100 need a margin of 3 x 100 x 10 x 0.1 = 300,
    // more than the cash of 100.
    FutureBacktestEngine& f = futures(c, futuresReference({{"U"}}));
    quote(f, "U", 100);
    bind(f);
    ExerciseOptionInfo request{"U", 3, 0, "ex"};
    EXPECT_EQ(krvtest::errorOf([&] { f.insertExerciseOptionOrder(heap, request); }),
              "[PLUGIN::BACKTEST] Insufficient available cash in the futures account to exercise the "
              "option.(Available cash: 100.000000)");
    // The refusal comes before any booking, so no part of the request is left in the account.
    EXPECT_EQ(f.getLongPosition("U")->positionQty(), 0);
    f.accountInfo()->cash = 1000;
    // One request can open both sides; the fee of 2 is 4 contracts at 0.5 each.
    request.shortQty = 1;
    f.insertExerciseOptionOrder(heap, request);
    EXPECT_EQ(f.getLongPosition("U")->positionQty(), 3);
    EXPECT_EQ(f.getShortPosition("U")->positionQty(), 1);
    EXPECT_DOUBLE_EQ(f.ledger().summary().totalFee, 2);
}

// Every edit of the terms moves the store's version, whoever makes it; the
// terms stay one dictionary, so positions that keep it read the edits.
TEST(ReferenceStore, EveryEditMovesTheVersion) {
    ReferenceStore store;
    // Kept to compare identity at the end: set and edit must change this dictionary in place, not
    // swap in another.
    const Dictionary* terms = store.terms().get();
    unsigned long long last = store.version();
    DictionarySP entry = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    entry->set(new String("multiplier"), new Double(10));
    store.set("A", entry);
    EXPECT_GT(store.version(), last);
    last = store.version();
    // The version has moved by the time edit returns, before the caller writes the new multiplier.
    // The entry returned is the stored one, so the write shows up in the terms without another
    // set.
    DictionarySP edited = store.edit("A");
    ASSERT_FALSE(edited.isNull());
    EXPECT_GT(store.version(), last);
    edited->set(new String("multiplier"), new Double(12));
    EXPECT_DOUBLE_EQ(store.terms()->getMember(new String("A"))->getMember(new String("multiplier"))->getDouble(), 12);
    // An unknown symbol gives a null entry and none is created, so callers must test the result
    // before writing to it.
    EXPECT_TRUE(store.edit("missing").isNull());
    EXPECT_EQ(store.terms().get(), terms);
}

}  // namespace
}  // namespace derivtest
