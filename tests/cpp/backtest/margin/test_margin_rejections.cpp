// Order checks of the credit account: one table of (state, order) to the
// exact reason, with the boundaries the tolerance decides.
#include "margin_fixture.h"

namespace margintest {
namespace {

using Rejections = MarginTest;

// configure changes the default configuration, setup goes in front of order, and reason is
// compared with the orderInfo text of the last trade detail row, so it must match the engine's
// message to the last digit. An empty reason also switches the expected order status from -1 to 1.
struct Case {
    std::string name;
    std::function<void(DictionarySP&)> configure;
    std::vector<RefRow> reference;  // empty: A eligible for everything
    std::vector<Order> setup;       // submitted first, same message
    Order order;
    std::string reason;  // "" when the order is filled
};

TEST_F(Rejections, ReasonsAndBoundaries) {
    const long long t = at(WED, 15);
    const auto none = [](DictionarySP&) {};
    // The inner lambda copies value because it is stored in a Case and runs later in the loop,
    // when the parameter of the outer lambda is gone.
    const auto cash = [](double value) {
        return [value](DictionarySP& d) { d->set(new String("cash"), new Double(value)); };
    };
    const auto credit = [](double value) {
        return [value](DictionarySP& d) { d->set(new String("lineOfCredit"), new Double(value)); };
    };
    // Order fields are symbol, time, type, price, quantity and direction. Buying 10000 at 10 needs
    // 100000 plus the 0.0003 fee, so cash of 100030 is enough and 100029 is not. A repayment
    // (direction 5) carries its amount in the price field with quantity 0 and must stay below the
    // cash: 1000000 is refused, 999999.99 passes. A margin buy of 5000 at 10 may reach a credit
    // line of 50000 but not pass one of 49999.99. A lending price of 9.999999 counts as equal to
    // the latest 10, while 9.99 is refused.
    const std::vector<Case> cases = {
        {"cash equal", cash(100030), {}, {}, {"A", t, 5, 10, 10000, 1}, ""},
        {"cash short", cash(100029), {}, {}, {"A", t, 5, 10, 10000, 1},
         "Insufficient available cash. (Available cash: 100029.000000)"},
        {"not marginable", none, {RefRow{"A", WED, false}}, {}, {"A", t, 5, 10, 100, 1},
         "The security is not marginable on the current date."},
        {"repay equal to cash", none, {}, {}, {"A", t, 5, 1000000, 0, 5},
         "Insufficient available cash to reapy. (Available cash: 1000000.000000, repay amount: 1000000.000000)"},
        {"repay below cash", none, {}, {}, {"A", t, 5, 999999.99, 0, 5}, ""},
        {"credit line equal", credit(50000), {}, {}, {"A", t, 5, 10, 5000, 3}, ""},
        {"credit line exceeded", credit(49999.99), {}, {}, {"A", t, 5, 10, 5000, 3},
         "Exceeds the line of credit limit. (total debt including interest and fees: 50000.000000)"},
        {"guarantee", none, {}, {}, {"A", t, 5, 10, 200000, 3},
         "Insufficient margin guarantee balance. (margin guarantee balance: 1000000.000000)"},
        {"not for margin trading", none, {RefRow{"A", WED, true, false}}, {}, {"A", t, 5, 10, 100, 3},
         "This security is not eligible for margin trading on the current date."},
        {"not for lending", none, {RefRow{"A", WED, true, true, false}}, {}, {"A", t, 5, 10, 100, 4},
         "This security is not eligible for security lending on the current date."},
        {"lending just below latest", none, {}, {}, {"A", t, 5, 9.999999, 100, 4}, ""},
        {"lending below latest", none, {}, {}, {"A", t, 5, 9.99, 100, 4},
         "Security lending price must be greater than or equal to the latest price. (order price: 9.990000, "
         "lastest price: 10.000000)"},
        {"lending market order", none, {}, {}, {"A", t, 0, 0, 100, 4},
         "Security lending order must be a limit order(type 5). (order type: 0)"},
        {"sell beyond holdings", none, {}, {{"A", t, 5, 10, 300, 3}}, {"A", t, 5, 10, 400, 2},
         "Insufficient collateral and margin buy positions to close. (Order quantity: 400, closable collateral "
         "position: 0, closable margin buy position: 300)"},
        {"sell to repay beyond", none, {}, {}, {"A", t, 5, 10, 100, 6},
         "Insufficient margin buy positions to close. (Order quantity: 100, closable margin buy position: 0)"},
        {"return from collateral only", [](DictionarySP& d) { d->set(new String("repayWithoutMarginBuy"), new Bool(true)); },
         {}, {{"A", t, 5, 10, 100, 3}, {"A", t, 5, 10, 100, 4}}, {"A", t, 5, 10, 100, 7},
         "Insufficient collateral positions to close. (Order quantity: 100, closable collateral position: 0)"},
        {"return beyond lending", none, {}, {{"A", t, 5, 10, 100, 1}}, {"A", t, 5, 10, 100, 7},
         "Insufficient security lending positions to close. (Order quantity: 100, closable security lending "
         "position: 0)"},
        {"buy to return beyond", none, {}, {}, {"A", t, 5, 10, 100, 8},
         "Insufficient security lending positions to close. (Order quantity: 100, closable security lending "
         "position: 0)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DictionarySP config = marginConfig(4, 3, WED, THU);
        config->set(new String("outputOrderInfo"), new Bool(true));
        // Runs after the defaults are in place, so a case overrides them, and before create, which
        // reads the result.
        c.configure(config);
        TableSP reference = c.reference.empty() ? fullReference({"A"}, WED, THU) : referenceTable(c.reference);
        ConstantSP h = create(config, reference, "rej" + std::to_string(++n));
        std::vector<Order> orders = c.setup;
        // The order under test goes last, so its row is the last one in the trade details whatever
        // setup added before it.
        orders.push_back(c.order);
        // orders is captured by reference and lives for one pass, so the callback is set again in
        // each pass before the appends run it.
        onQuote = [&](const ConstantSP& engineHandle) { submit(engineHandle, orders); };
        append(h, barTable({{"A", t, 10}}));
        append(h, barTable({{"A", at(THU, 15), 10}}));  // runs Wednesday's bar step
        TableSP details = engine(h).getTradeDetails();
        const INDEX last = details->rows() - 1;
        // An empty details table would make last -1; the assertion ends the test before that index
        // is used.
        ASSERT_GE(last, 0);
        EXPECT_EQ(details->getColumn("orderInfo")->getString(last), c.reason);
        EXPECT_EQ(details->getColumn("orderStatus")->getInt(last), c.reason.empty() ? 1 : -1);
    }
}

}  // namespace
}  // namespace margintest
