// The credit account's figures, maintenance margin and concentrations, all
// read from one valuation pass.
#include <cmath>
#include <limits>

#include "Margin/MarginTradingEngine.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The remaining quantity of open collateral and margin buys.
bool isOpenLongOrder(const GeneralOrderInfo& order) {
    const CreditDirection direction = creditDirection(order.direction);
    return direction == CreditDirection::SECU_BUY || direction == CreditDirection::MARGIN_BUY;
}

// The buffer belongs to the caller and must outlive the returned pointer. %f gives six decimals,
// 1.3 as 1.300000, and snprintf cuts text that does not fit.
char* formatFixed(char* buffer, size_t size, double value) {
    std::snprintf(buffer, size, "%f", value);
    return buffer;
}

}  // namespace

// Remembers the price slot by book and row index, so a row's symbol is looked up only until it has
// a slot. A remembered slot is used without comparing the symbol: it is right only while the index
// stands for the same symbol in that book.
double MarginTradingEngine::bookPrice(int book, size_t index, const std::string& symbol) const {
    std::vector<PriceBook::Slot>& slots = priceSlots[book];
    if (index < slots.size() && slots[index] != PriceBook::NO_SLOT) return lastPrices().at(slots[index]);
    const PriceBook::Slot slot = lastPrices().slotOf(symbol);
    if (slot == PriceBook::NO_SLOT) return lastPrice(symbol);  // refuses
    // New gaps are filled with NO_SLOT so the rows between still do their own lookup: with 2 slots
    // and index 5, entries 2 to 4 stay unset.
    if (slots.size() <= index) slots.resize(index + 1, PriceBook::NO_SLOT);
    slots[index] = slot;
    return lastPrices().at(slot);
}

CreditAccountFigures MarginTradingEngine::valueAccount() const {
    return account_.figures([this](int book, size_t i, const std::string& s) { return bookPrice(book, i, s); });
}

CreditAccountFigures MarginTradingEngine::orderValuation() { return valueAccount(); }

// Stores a price and marks the symbol's rows in the three books. A known symbol writes straight
// into its price slot; a new symbol, one without a slot or a multi-asset account goes through
// updateLastPrice. On the direct path an unchanged price marks nothing.
void MarginTradingEngine::notePrice(const std::string& symbol, double price) {
    // Rows come in the same symbol order batch after batch: the entry that
    // followed the last one noted is tried before the hash lookup.
    std::pair<const std::string, SymbolQuote>* quote = notedQuote != nullptr ? notedQuote->second.next : nullptr;
    // The guess is checked by symbol, so a changed row order costs a lookup and no wrong price.
    // The link is then rewritten for the next batch.
    if (quote == nullptr || quote->first != symbol) {
        auto found = symbolQuotes.find(symbol);
        quote = found == symbolQuotes.end() ? nullptr : &*found;
        if (quote != nullptr && notedQuote != nullptr) notedQuote->second.next = quote;
    }
    if (quote == nullptr || quote->second.price == PriceBook::NO_SLOT || config().isMultiAssetAccount) {
        updateLastPrice(symbol, price, true);
        if (quote == nullptr) {
            // The quote store has no erase: the entry stays put.
            quote = &*symbolQuotes.try_emplace(symbol).first;
            if (notedQuote != nullptr) notedQuote->second.next = quote;
        }
        quote->second.price = lastPrices().slotOf(symbol);
        notedQuote = quote;
    } else {
        // Moved on before the early return below, or an unchanged price would break the chain of
        // next entries.
        notedQuote = quote;
        double& last = lastPrices().at(quote->second.price);
        if (last == price) return;
        last = price;
        updateBenchmarkStartPrice(symbol);
    }
    // A slot holds the symbol's row index in that book, negative where the book has no row for it.
    for (int book = 0; book < 3; ++book)
        if (quote->second.slots[book] >= 0) account_.mark(book, static_cast<size_t>(quote->second.slots[book]));
}

void MarginTradingEngine::markSymbol(const std::string& symbol) {
    const auto* quote = findQuote(symbol);
    if (quote == nullptr) return;
    for (int book = 0; book < 3; ++book)
        if (quote->second.slots[book] >= 0) account_.mark(book, static_cast<size_t>(quote->second.slots[book]));
}

// Keeps the last entry found, so repeated calls for one symbol skip the hash lookup. A miss
// returns null and leaves the remembered entry as it was. The pointer is writable though the
// method is const, since findReferenceDays stores the days in it.
std::pair<const std::string, MarginTradingEngine::SymbolQuote>* MarginTradingEngine::findQuote(
    const std::string& symbol) const {
    if (lastQuote != nullptr && lastQuote->first == symbol) return lastQuote;
    auto it = symbolQuotes.find(symbol);
    if (it == symbolQuotes.end()) return nullptr;
    // The quote store has no erase: the entry stays put.
    lastQuote = const_cast<std::pair<const std::string, SymbolQuote>*>(&*it);
    return lastQuote;
}

const MarginReferenceDays* MarginTradingEngine::findReferenceDays(const std::string& symbol) const {
    // A quoted symbol keeps its days beside its price: an order's steps look it up once.
    auto* quote = findQuote(symbol);
    if (quote != nullptr && quote->second.days != nullptr) return quote->second.days;
    const MarginReferenceDays* days = nullptr;
    if (lastReferenceDays != nullptr && lastReferenceDays->first == symbol) {
        days = &lastReferenceDays->second;
    } else {
        auto it = marginTradingInfo.find(symbol);
        // A miss is not remembered, so days added to the store later are still picked up.
        if (it == marginTradingInfo.end()) return nullptr;
        lastReferenceDays = &*it;
        days = &it->second;
    }
    // The store gives no entry back: its address stays good.
    if (quote != nullptr) quote->second.days = days;
    return days;
}

double MarginTradingEngine::getCashHelper(bool withFunds) const { return account_.availableCash(withFunds); }

ConstantSP MarginTradingEngine::getEnableCash() {
    double cash = getCashHelper(false);
    // Only an infinity is larger than the greatest double, so NaN and both infinities become the
    // null double.
    if (std::isnan(cash) || std::fabs(cash) > std::numeric_limits<double>::max()) cash = NULL_DOUBLE;
    return new Double(cash);
}

double MarginTradingEngine::frozenOrderCash() const {
    double frozen = 0;
    for (const auto& entry : orders().openOrders()) frozen += entry.second.frozenCash;
    return frozen;
}

// The divisor of the net value: a start with existing positions is measured against the opening
// equity, not against the cash alone.
double MarginTradingEngine::netValueBase() const {
    return config().hasInitialPosition ? account_.initialEquity() : accountInfo()->initialCash;
}

double MarginTradingEngine::computeNetValue() const {
    CreditAccountFigures f = valueAccount();
    double base = netValueBase();
    // No infinity or NaN reaches a result: a base of 0 gives the null double.
    if (base == 0) return NULL_DOUBLE;
    return f.totalEquity(f.availableCash, f.totalMarketValue(), frozenOrderCash()) / base;
}

double MarginTradingEngine::computeMaintainanceMargin() const { return valueAccount().maintenanceRatio(); }

double MarginTradingEngine::getAndCheckMaintainanceMargin(Heap* heap) {
    return getAndCheckMaintainanceMargin(heap, valueAccount());
}

// Returns the ratio when it reaches the margin call line and otherwise ends in an exception.
// setEnd, handleAfterTrade and the finalize callback, where one is set, run first and in this
// order, because nothing after the throw would.
double MarginTradingEngine::getAndCheckMaintainanceMargin(Heap* heap, const CreditAccountFigures& figures) {
    const double ratio = figures.maintenanceRatio();
    const double line = config().marginCallRatio[1];
    if (atLeast(ratio, line)) return ratio;
    setEnd(false, "");
    handleAfterTrade(heap, false);
    if (!callbacks().functions().finalize.isNull()) {
        std::vector<ConstantSP> args{callbacks().contextDict()};
        callbacks().functions().finalize->call(heap, args);
    }
    char a[64], b[64];
    throw RuntimeException(std::string("[PLUGIN::BACKTEST] maintenanceMargin is ") + formatFixed(a, sizeof(a), ratio) +
                           ", which is less than margin call line " + formatFixed(b, sizeof(b), line) + " at " +
                           Date(clock().tradeDate()).getString() + ".");
}

// Turns the quote's row indexes into pointers, leaving out a book that does not hold the symbol.
// The books keep ownership, so the result is for use at once, not for keeping. With priced false
// no price is read and lastPrice cannot refuse.
MarginTradingEngine::SymbolPositions MarginTradingEngine::positionsOf(
    const std::pair<const std::string, SymbolQuote>& quote, bool priced) const {
    SymbolPositions held;
    const long long* slots = quote.second.slots;
    const auto at = [](const auto& book, long long slot) {
        return (book.begin() + static_cast<std::ptrdiff_t>(slot))->second.get();
    };
    const CreditPositions& books = account_.books();
    if (slots[COLLATERAL_BOOK] >= 0) held.collateral = at(books.collateral, slots[COLLATERAL_BOOK]);
    if (slots[MARGIN_BUY_BOOK] >= 0) held.marginBuy = at(books.marginBuy, slots[MARGIN_BUY_BOOK]);
    if (slots[LENDING_BOOK] >= 0) held.lending = at(books.secuLending, slots[LENDING_BOOK]);
    if (priced)
        held.price =
            quote.second.price != PriceBook::NO_SLOT ? lastPrices().at(quote.second.price) : lastPrice(quote.first);
    return held;
}

MarginTradingEngine::SymbolPositions MarginTradingEngine::positionsOf(const std::string& symbol) const {
    if (const auto* quote = findQuote(symbol)) return positionsOf(*quote);
    SymbolPositions none;
    none.price = lastPrice(symbol);
    return none;
}

namespace {

// What a symbol's collateral and margin-bought shares are worth at p.
double heldMarketValue(const MarginTradingEngine::SymbolPositions& held) {
    // Frozen shares count for both kinds, since computeMarketValue adds them too: 100 tradable and
    // 20 frozen collateral shares with 50 margin-bought ones at 10 are worth 1,700.
    const double p = held.price;
    const double collateral =
        held.collateral == nullptr ? 0 : p * (held.collateral->positionQty() + held.collateral->frozenQty());
    return collateral + (held.marginBuy == nullptr ? 0 : held.marginBuy->computeMarketValue(p));
}

}  // namespace

double MarginTradingEngine::computeCollateralMarginBuyMarketValue(const std::string& symbol) {
    // Read, not made: a book without the symbol adds 0.
    return heldMarketValue(positionsOf(symbol));
}

// The share of one symbol in the account if the new order filled. With 300 shares held at 10, an
// order for 100 at 10 and 50 still open to buy, the numerator is 3,000 + 1,000 + 500 = 4,500. An
// account with 6,000 of shares, 1,500 of cash and no short proceeds gives 6,000 + 1,000 + 1,500 +
// 500 = 9,000 below the line, so the result is 0.5.
double MarginTradingEngine::longConcentration(const std::string& symbol, const SymbolPositions& held, long long qty,
                                              double price, const CreditAccountFigures& f) const {
    const double p = held.price;
    double numerator = heldMarketValue(held) + qty * price;
    double openOwn = 0, openAll = 0;
    for (const auto& entry : orders().openOrders()) {
        const GeneralOrderInfo& order = entry.second;
        if (!isOpenLongOrder(order)) continue;
        const long long remaining = order.qty - order.tradeQty;
        // Open orders count by their unfilled part at the last price; the new order counts at its
        // own price.
        if (order.symbol == symbol) openOwn += remaining * p;
        openAll += remaining * lastPrice(order.symbol);
    }
    numerator += openOwn;
    double denominator = f.collateralMarginBuyMarketValue() + qty * price + f.cashWithFunds + f.secuLendingSellValue;
    denominator += openAll;
    return denominator == 0 ? CONCENTRATION_EMPTY_ACCOUNT : numerator / denominator;
}

// Shares held or on order offset the short side. With a lending debt of 5,000, a new sale of
// 1,000, 2,000 held and 500 on order, net is 3,500. With a margin debt of 4,000 and no fees the
// divisor is 1,000 + 4,000 + 5,000 = 10,000 and the result 0.35.
double MarginTradingEngine::shortConcentration(const std::string& symbol, const SymbolPositions& held, long long qty,
                                               double price, const CreditAccountFigures* figures) const {
    const double p = held.price;
    double net = (held.lending == nullptr ? 0 : held.lending->computeDebt(p)) + qty * price - heldMarketValue(held);
    for (const auto& entry : orders().openOrders()) {
        const GeneralOrderInfo& order = entry.second;
        if (order.symbol == symbol && isOpenLongOrder(order)) net -= (order.qty - order.tradeQty) * p;
    }
    // A fully offset short ends here, before the account is valued for callers that pass no
    // figures.
    if (net <= 0) return 0;
    const CreditAccountFigures f = figures != nullptr ? *figures : valueAccount();
    return net / (qty * price + f.marginDebt + f.secuLendingDebt + f.financialFee + f.secuLendingFee);
}

double MarginTradingEngine::computeLongConcentration(long long qty, double price, const std::string& symbol,
                                                     const CreditAccountFigures* figures) {
    const SymbolPositions held = positionsOf(symbol);
    return longConcentration(symbol, held, qty, price, figures != nullptr ? *figures : valueAccount());
}

double MarginTradingEngine::computeShortConcentration(const std::string& symbol, long long qty, double price,
                                                      const CreditAccountFigures* figures) {
    return shortConcentration(symbol, positionsOf(symbol), qty, price, figures);
}

// A switched-off check passes and leaves after untouched, so a caller that reads it must have set
// it first.
bool MarginTradingEngine::checkLongConcentration(double ratio, long long qty, double price, const std::string& symbol,
                                                 double& after) {
    if (!config().hasLongConcentration) return true;
    after = computeLongConcentration(qty, price, symbol, orderFigures);
    return concentrationPasses(config().longConcentration, ratio, after);
}

bool MarginTradingEngine::checkShortConcentration(double ratio, long long qty, double price,
                                                  const std::string& symbol, double& after) {
    if (!config().hasShortConcentration || isETFSymbol(symbol)) return true;
    after = computeShortConcentration(symbol, qty, price, orderFigures);
    return concentrationPasses(config().shortConcentration, ratio, after);
}

}  // namespace BacktestPlugin
}  // namespace krv
