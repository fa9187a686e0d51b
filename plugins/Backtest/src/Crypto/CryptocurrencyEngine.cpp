// The crypto account: set-up, its matching engine, snapshot intake, the
// money view (equity, margin ratio, maintenance check) and the day end.
#include "Crypto/CryptocurrencyEngine.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "Crypto/CryptoSnapshotEngine.h"
#include "SimulatorPlugin.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// A scalar at 8 places, the scale at which raw Dec values are written in this file.
ConstantSP decimalHolder() { return new Decimal128(8, 0); }

// Copies the raw integer without rescaling, so the holder must be at 8 places: raw 150000000 reads
// as 1.5 there and as something else at any other scale.
void setDecimal(const ConstantSP& holder, Dec value) { holder->setDecimalRaw(value.raw()); }

DictionarySP anyDict() { return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr); }

// The callbacks' messages are lists, so a single dictionary is wrapped in an ANY vector of length
// one.
ConstantSP tupleOf(const ConstantSP& element) {
    VectorSP tuple = Util::createVector(DT_ANY, 0, 1);
    tuple->append(element);
    return tuple;
}

// Maps each column name to itself. The tables given to the simulator already use its column names,
// but it still takes a mapping argument for each table.
DictionarySP identityMap(const Schema& schema) {
    DictionarySP map = Util::createDictionary(DT_STRING, nullptr, DT_STRING, nullptr);
    for (const std::string& name : schema.getNames()) map->set(new String(name), new String(name));
    return map;
}

// The layout the matching engine is given, which is not the intake layout: contractType and
// tradingDay are gone, symbolSource is added, and bar prices run open, low, high, close.
std::vector<Field> quotationFields(QuotationType type) {
    auto dec = [](const char* name) { return Field{name, DT_DECIMAL128, DF_SCALAR}; };
    auto arr = [](const char* name) { return Field{name, DT_DECIMAL128, 1}; };
    if (type == QUOTE_BAR)
        return {{"symbol", DT_SYMBOL, DF_SCALAR}, {"symbolSource", DT_SYMBOL, DF_SCALAR},
                {"tradeTime", DT_TIMESTAMP, DF_SCALAR}, dec("open"), dec("low"), dec("high"), dec("close"),
                dec("volume"), dec("amount"), dec("upLimitPrice"), dec("downLimitPrice")};
    std::vector<Field> fields{{"symbol", DT_SYMBOL, DF_SCALAR},
                              {"symbolSource", DT_SYMBOL, DF_SCALAR},
                              {"timestamp", DT_TIMESTAMP, DF_SCALAR},
                              dec("lastPrice"),
                              dec("upLimitPrice"),
                              dec("downLimitPrice"),
                              dec("totalBidQty"),
                              dec("totalOfferQty"),
                              arr("bidPrice"),
                              arr("bidQty"),
                              arr("offerPrice"),
                              arr("offerQty"),
                              dec("highPrice"),
                              dec("lowPrice")};
    if (type == QUOTE_SNAPSHOT_TRADES) {
        fields.push_back(arr("tradePrice"));
        fields.push_back(arr("tradeQty"));
    }
    return fields;
}

// Built once and returned by reference; the static keeps the list alive for callers that hold on
// to the reference.
const std::vector<Field>& orderFields() {
    static const std::vector<Field> fields{
        {"symbol", DT_STRING, DF_SCALAR},       {"symbolSource", DT_STRING, DF_SCALAR},
        {"timestamp", DT_TIMESTAMP, DF_SCALAR}, {"orderType", DT_INT, DF_SCALAR},
        {"price", DT_DECIMAL128, DF_SCALAR},    {"stopPrice", DT_DECIMAL128, DF_SCALAR},
        {"orderQty", DT_DECIMAL128, DF_SCALAR}, {"direction", DT_INT, DF_SCALAR},
        {"timeInForce", DT_INT, DF_SCALAR},     {"orderId", DT_LONG, DF_SCALAR}};
    return fields;
}

// A decimal is its raw value: the levels are copied as one block.
static_assert(sizeof(Dec) == sizeof(int128) && std::is_trivially_copyable<Dec>::value, "Dec is a raw int128");

// Resizing a reused vector keeps its capacity, so repeated snapshots of similar depth need no new
// memory. An empty source may have a null data pointer, which memcpy must not be given, so the
// copy is skipped then.
void copyLevels(const std::vector<Dec>& from, std::vector<int128>& to) {
    to.resize(from.size());
    if (!from.empty()) std::memcpy(to.data(), from.data(), from.size() * sizeof(int128));
}

}  // namespace

// ---- messages -----------------------------------------------------------------------

OrderTradeDict::OrderTradeDict()
    : orderId(new Long(0)),
      symbol(new String("")),
      price(decimalHolder()),
      direction(new Int(0)),
      label(new String("")),
      tradeQty(decimalHolder()),
      tradeValue(decimalHolder()),
      updateTime(new Timestamp(0)),
      timestamp(new Timestamp(0)),
      qty(decimalHolder()),
      status(new Int(0)),
      tradePrice(decimalHolder()),
      totalFee(decimalHolder()),
      totalVolume(decimalHolder()),
      totalValue(decimalHolder()),
      orderDict(anyDict()),
      tradeDict(anyDict()) {
    // The order and trade dictionaries are built over shared holder objects, so setValues writes a
    // field once and both dictionaries show it.
    const std::pair<const char*, ConstantSP> orderEntries[] = {
        {"orderId", orderId},     {"symbol", symbol}, {"timestamp", timestamp}, {"qty", qty},
        {"price", price},         {"status", status}, {"direction", direction}, {"tradeQty", tradeQty},
        {"tradeValue", tradeValue}, {"label", label}, {"updateTime", updateTime}};
    // The order dictionary and its holders are rewritten in place for every
    // order event: marked as reused, so that a script that keeps one of the
    // values (an order id to cancel by later) keeps a copy of its own.
    orderDict->setFlag(Constant::FLAG_REUSED, true);
    for (const auto& e : orderEntries) {
        e.second->setFlag(Constant::FLAG_REUSED, true);
        orderDict->set(new String(e.first), e.second);
    }
    // Two keys differ from the holder's name: tradeTime shows updateTime, and orderPrice shows the
    // order's price, next to the fill's tradePrice.
    const std::pair<const char*, ConstantSP> tradeEntries[] = {
        {"orderId", orderId},         {"symbol", symbol},           {"tradePrice", tradePrice},
        {"tradeQty", tradeQty},       {"tradeValue", tradeValue},   {"totalFee", totalFee},
        {"totalVolume", totalVolume}, {"totalValue", totalValue},   {"direction", direction},
        {"tradeTime", updateTime},    {"orderPrice", price},        {"label", label}};
    for (const auto& e : tradeEntries) {
        // The key objects are kept together with their holders, so newTradeMsg can walk the pairs
        // without building the strings again for each trade.
        tradeEntries_.emplace_back(new String(e.first), e.second);
        tradeDict->set(tradeEntries_.back().first, e.second);
    }
    // Built once around the reused dictionary; each later setValues changes what this message
    // shows.
    orderMsg = tupleOf(orderDict);
}

ConstantSP OrderTradeDict::newTradeMsg() const {
    // The dictionary is copied, and then each value in it is replaced by a copy of its holder.
    // Without the second step the message would still point at holders that the next setValues
    // overwrites, and a trade kept by a script would change.
    DictionarySP dict = tradeDict->getValue().staticCast<Dictionary>();
    for (const auto& e : tradeEntries_) dict->set(e.first, e.second->getValue());
    return tupleOf(dict);
}

void OrderTradeDict::setValues(long long id, const OrderInfo& order) {
    orderId->setLong(id);
    symbol->setString(order.symbol);
    setDecimal(price, order.price);
    direction->setInt(order.direction);
    label->setString(order.label);
    setDecimal(tradeQty, order.tradeQty);
    // The price times the quantity of the fill, without a contract multiplier: 2.5 times 4 gives
    // 10.
    setDecimal(tradeValue, order.tradePrice * order.tradeQty);
    updateTime->setLong(order.updateTime);
    timestamp->setLong(order.timestamp);
    setDecimal(qty, order.orderQty);
    status->setInt(order.status);
    setDecimal(tradePrice, order.tradePrice);
    setDecimal(totalFee, order.totalFee);
    // A cancelled order shows its tradeQty as the total volume and a total value of zero. Any
    // other status shows the totals stored in the order.
    if (order.status == OS_CANCELLED) {
        setDecimal(totalVolume, order.tradeQty);
        setDecimal(totalValue, Dec(0));
    } else {
        setDecimal(totalVolume, order.totalVolume);
        setDecimal(totalValue, order.totalValue);
    }
}

// ---- set-up -------------------------------------------------------------------------

CryptocurrencyEngine::CryptocurrencyEngine() = default;

const std::string& CryptocurrencyEngine::accountName() const {
    // Before init there is no account to ask. The static string lets the function return a
    // reference in that case too, so messages can use the name at any time.
    static const std::string none = "[no account type]";
    return account_ ? account_->name() : none;
}

CryptocurrencyEngine::~CryptocurrencyEngine() {
    // Uninit normally stopped the engine; one still registered would call
    // back into this account after it is gone.
    try {
        // An exception that leaves a destructor ends the process, so a failure while the engine is
        // dropped is swallowed here.
        Uninit();
    } catch (...) {
    }
}

void CryptocurrencyEngine::init(Heap* heap, const std::string& name, const BacktestConfig& config,
                                AccountType account, QuotationType quotation) {
    // The base is set up first and the account is created last. Until this has run account_ is
    // null, and methods such as updatePrice, calcEquity and afterTrade use it without a test.
    BacktestEngine::init(heap, name, config);
    quotationType = quotation;
    account_ = std::make_unique<CryptoTradingAccount>(capabilityTable(), account);
}

ConstantSP CryptocurrencyEngine::getMatchEngine(const std::string& name, const std::string& exchange,
                                                const std::vector<Field>& outputFields) {
    // Makes an engine and returns it without storing it in matchEngine. The caller assigns it,
    // which lets the backtester drop all engines of a failed attempt before any account depends on
    // one.
    const BacktestConfig& c = config();
    if (c.matchingMode == 3)
        throw RuntimeException("[PLUGIN::BACKTEST] Crypto backtest does not support matching mode 3.");
    // Mode 4 reaches the simulator as 3; the configuration keeps what was given.
    const int mode = c.matchingMode == 4 ? 3 : c.matchingMode;
    int simulatorType = 0;
    // Both snapshot types use the same simulator; trade lists show only in the quotation layout.
    // Minute and day bars each have their own type.
    switch (c.dataType) {
        case DATA_SNAPSHOT:
        case DATA_SNAPSHOT_TRADE: simulatorType = MatchingEnginePlugin::CRYPTO_SNAPSHOT; break;
        case DATA_MINUTE_BAR: simulatorType = MatchingEnginePlugin::CRYPTO_MINUTE; break;
        case DATA_DAY_BAR: simulatorType = MatchingEnginePlugin::CRYPTO_DAY; break;
        default: break;
    }
    // The dictionary holds DOUBLE values only, so flags travel as 0 or 1 and integer settings are
    // converted.
    DictionarySP config = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr);
    auto set = [&](const char* key, double value) { config->set(new String(key), new Double(value)); };
    set("dataType", simulatorType);
    set("matchingMode", mode);
    set("latency", c.latency);
    set("depth", static_cast<double>(c.depth));
    // NULL_DOUBLE marks a ratio that was not configured. Its key is left out altogether, so the
    // simulator does not receive a null as if it were a setting.
    if (c.orderBookMatchingRatio != NULL_DOUBLE) set("orderBookMatchingRatio", c.orderBookMatchingRatio);
    if (c.matchingRatio != NULL_DOUBLE) set("matchingRatio", c.matchingRatio);
    set("outputQueuePosition", c.outputQueuePosition);
    set("outputOrderTradeFlag", 1);
    set("detectionInList", 0);
    set("mutualTrigger", c.mutualTrigger ? 1 : 0);
    set("immediateCancel", c.immediateCancel ? 1 : 0);
    if (c.immediateOrderConfirmation) set("immediateOrderConfirmation", 1);

    Schema quotation;
    quotation.setFields(quotationFields(quotationType), "quotation");
    Schema order;
    order.setFields(orderFields(), "order");

    std::vector<Field> fields = outputFields;
    // Replaces the column at position 10 whatever it was, so a column inserted earlier in the list
    // shifts what is replaced. The size test keeps a shorter list from being written past its end.
    // orderTradeFlag goes last, to go with the outputOrderTradeFlag setting above.
    if (fields.size() > 10) fields[10] = Field{"sysReceiveTime", DT_NANOTIMESTAMP, DF_SCALAR};
    fields.push_back(Field{"orderTradeFlag", DT_INT, DF_SCALAR});
    // The order-detail table fixes the engine's row layout; the rows come
    // back as order events (onOrderEvent), so nothing is ever written to it.
    TableSP details = Util::createTable(getNames(fields), initTable(fields, 0));

    // The arguments are positional: name, exchange, settings, the quotation table with its column
    // map, the order table with its column map, and the detail table.
    std::vector<ConstantSP> args{new String(name),
                                 new String(exchange),
                                 config,
                                 OTableStream(quotation).getTable(),
                                 identityMap(quotation),
                                 OTableStream(order).getTable(),
                                 identityMap(order),
                                 details};
    ConstantSP engine = simulatorPlugin().createMatchEngine(callbackHeap(), args);
    auto* matching = dynamic_cast<MatchingEnginePlugin::MatchEngine*>(engine.get());
    if (matching == nullptr) throw RuntimeException("[PLUGIN::BACKTEST] Create match engine failed.");
    // From here on the engine holds a plain pointer to this account. It has to be cleared before
    // the account goes away, which Uninit does, as does the backtester's dropEngine during a
    // rollback.
    matching->setOrderEventSink(this);
    return engine;
}

long long CryptocurrencyEngine::beforeBacktest(const TableSP& quotation) {
    // Subscriptions are only stored until the first table arrives, because createIndicator is
    // given that table. They are cleared afterwards, so a second call does not create them again.
    // The returned count is added to the backtester's own.
    for (auto& entry : indicatorSubscriptions)
        createIndicator(callbackHeap(), entry.first, entry.second.first, quotation, entry.second.second);
    indicatorSubscriptions.clear();
    return ledger().status().numIndicators;
}

void CryptocurrencyEngine::beforeTrade(int date) {
    // The date is kept in two places: accountTradeDate labels the equity history and the daily
    // output, while the date inside account_ is the one that settleDay is given.
    accountTradeDate = date;
    account_->setTradeDate(date);
}

int CryptocurrencyEngine::updatePrice(const QuotationSnapshot& s) {
    if (!account_->hasSecurity(s.symbol))
        throw IllegalArgumentException("updatePrice", "[PLUGIN::BACKTEST] unknown symbol " + s.symbol + " in " +
                                                          accountName() + " account");
    // The account takes the new price before the snapshot reaches the matching engine, so the
    // highest margin ratio is updated on the position as it stood before this snapshot is matched.
    // A nonzero code from the account is returned as it is, and the engine then does not see the
    // snapshot.
    if (int code = account_->updatePrice(s.symbol, s.lastPrice)) return code;
    updateMaxMarginRatio();
    MatchingEnginePlugin::CryptoSnapshotEngine* engine = snapshotEngine();
    if (engine == nullptr)
        throw RuntimeException("[PLUGIN::BACKTEST] The " + accountName() + " account has no snapshot matching engine.");
    // One record is reused for each snapshot and symbol. Each field used here must be written on
    // each call, even when its source is empty, or the value of the previous snapshot would
    // remain. A field added to the record therefore needs a line here.
    MatchingEnginePlugin::CryptoSnapshotInfoExtra& r = snapshotRecord_;
    r.timestamp = s.timestamp;
    copyLevels(s.offerPrice, r.offerPrice);
    copyLevels(s.offerQty, r.offerQty);
    copyLevels(s.bidPrice, r.bidPrice);
    copyLevels(s.bidQty, r.bidQty);
    r.totalBidQty = s.totalBidQty.raw();
    r.totalOfferQty = s.totalOfferQty.raw();
    r.lastPrice = s.lastPrice.raw();
    r.lowPrice = s.lowPrice.raw();
    r.highPrice = s.highPrice.raw();
    r.upLimitPrice = s.upLimitPrice.raw();
    r.downLimitPrice = s.downLimitPrice.raw();
    copyLevels(s.tradePrice, r.tradePrice);
    copyLevels(s.tradeQty, r.tradeQty);
    engine->updatePrice(s.symbol, r);
    return 0;
}

MatchingEnginePlugin::CryptoSnapshotEngine* CryptocurrencyEngine::snapshotEngine() {
    // The result of the dynamic_cast is remembered together with the pointer it came from, so the
    // cast runs again only after matchEngine has changed. The result is null when the engine is
    // not a snapshot engine, and updatePrice turns that into an error.
    if (matchEngine.get() != castEngine_) {
        castEngine_ = matchEngine.get();
        snapshotEngine_ = dynamic_cast<MatchingEnginePlugin::CryptoSnapshotEngine*>(matchEngine.get());
    }
    return snapshotEngine_;
}

void CryptocurrencyEngine::Uninit() {
    // The cached pointers are cleared even when there is no engine. A later engine could be placed
    // at the same address, and the cache would then take an outdated cast for a current one.
    castEngine_ = nullptr;
    snapshotEngine_ = nullptr;
    if (matchEngine.isNull()) return;
    // An engine still held elsewhere reports to its table from now on, not to this account.
    if (auto* matching = dynamic_cast<MatchingEnginePlugin::MatchEngine*>(matchEngine.get()))
        matching->setOrderEventSink(nullptr);
    // The argument list keeps the engine alive while the member is emptied before the drop. If the
    // drop throws, or the destructor calls Uninit again, the null test above ends the second call
    // at once.
    std::vector<ConstantSP> args{matchEngine};
    matchEngine = ConstantSP();
    MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance().dropMatchEngine(callbackHeap(), args);
}

// ---- money --------------------------------------------------------------------------

Equity CryptocurrencyEngine::calcEquity() const {
    return account_->equity(equityHistory.empty() ? account_->initialCash() : equityHistory.back().second.totalEquity);
}

double CryptocurrencyEngine::updateMaxMarginRatio() {
    const Pnl& p = account_->totals();
    // The exact ratio is a decimal division; in doubles it is off by far less
    // than the margin below, so a ratio that plainly stays below the highest
    // one needs no exact figure.
    const double denominator = ((p.cash + p.floatingPnl) - p.margin).toDouble();
    // Only a positive denominator allows the shortcut; zero or less goes to the exact calculation,
    // which has its own rule for zero.
    if (denominator > 0) {
        // The totals carry held margin as a negative number, hence the sign changes. With cash
        // 900, no floating profit and margin -100, the denominator is 1000 and the estimate 0.1.
        const double estimate = -p.margin.toDouble() / denominator;
        // The slack is added to the estimate, so rounding can only cause an exact calculation that
        // was not needed, not a missed maximum. Against a highest ratio of 0.5, an estimate of 0.1
        // returns at once, while 0.4999995 is calculated exactly.
        if (estimate + 1e-6 + std::fabs(estimate) * 1e-9 < ledger().summary().maxMarginRatio) return ledger().summary().maxMarginRatio;
    }
    ledger().summary().maxMarginRatio = std::max(ledger().summary().maxMarginRatio, marginRatioOf(p));
    return ledger().summary().maxMarginRatio;
}

void CryptocurrencyEngine::checkMaintenanceMargin() const {
    // A breach is raised as an exception, not returned as a code the way updatePrice does it, and
    // the text names the account concerned.
    if (account_->maintenanceBreached())
        throw RuntimeException("[PLUGIN::BACKTEST] Maintainance margin has exceeded. " + accountName());
}

void CryptocurrencyEngine::afterTrade() {
    // Settlement comes first, because the equity taken next must already include it.
    account_->settleDay(DayPrices{account_->tradeDate(), nullptr, true});
    // Must be taken before the new entry is appended below: calcEquity compares with the last
    // entry of equityHistory, which at this point is still the previous day's. Appending first
    // would compare the day with itself.
    const Equity equity = calcEquity();
    equityHistory.emplace_back(accountTradeDate, equity);
    appendDailyTotalPortfoliosRealtimeTable(accountTradeDate, equity);
    ledger().summary().netValues->append(new Double(equity.netValue));

    std::unordered_set<std::string> held;
    // A symbol counts as held when either side is open, so a long and a short of equal size still
    // count.
    for (const auto& entry : account_->securities())
        if (entry.second.longPosition != Dec(0) || entry.second.shortPosition != Dec(0)) held.insert(entry.first);
    // Turnover is counted only after a day that ended with positions. With A and B held yesterday
    // and B and C today, one of today's two symbols is new, so 0.5 is added to the sum and 1 to
    // the days.
    if (!cursor().heldSymbols().empty()) {
        ++ledger().summary().turnoverDays;
        ledger().summary().turnoverSum += turnoverOf(cursor().heldSymbols(), held);
    }
    // Replaced only after the comparison, so that today's symbols become the previous set for the
    // next day end.
    cursor().heldSymbols() = std::move(held);
    ++ledger().summary().settledDays;
    // Each day adds to settledDays, but only a day with a fill, a market value or held margin adds
    // to countedDays. The fill flag is reset right after, because it speaks for one day only.
    if (filledToday || equity.marketValue != Dec(0) || equity.margin != Dec(0)) ++ledger().summary().countedDays;
    filledToday = false;
    // A day with a pnl of exactly zero is not a winning day.
    if (equity.pnl > Dec(0)) ++ledger().summary().winningDays;
    if (ledger().summary().hasBenchmark) {
        // setSecurityInfo sets the flag only for an account that has the benchmark among its
        // securities, so this lookup finds it.
        const Dec last = account_->security(config().benchmark).lastPrice;
        ledger().summary().benchmarkPrices->append(new Double(last.toDouble()));
    }
    appendDailyPositionRealtimeTable();
}

void CryptocurrencyEngine::afterBacktest() {
    if (!matchEngine.isNull()) {
        // The engine is reset, not dropped: matchEngine stays set, and Uninit releases it later.
        std::vector<ConstantSP> args{matchEngine};
        simulatorPlugin().resetMatchEngine(callbackHeap(), args);
    }
    setEnd(false, "");
}

// Returns a new scalar at 8 places on each call, so changing the result does not touch the
// account.
ConstantSP CryptocurrencyEngine::getCash() { return new Decimal128(8, account_->cash().raw()); }

OTableStream& operator<<(OTableStream& s, const Equity& e) {
    // Values are written by position, and the order is not that of the struct: marginRatio comes
    // before pnl, and the two fee totals come last. The columns of the table being written must
    // follow this same order.
    s.setValue(e.margin).setValue(e.floatingPnl).setValue(e.realizedPnl).setValue(e.totalPnl).setValue(e.cash);
    s.setValue(e.marketValue).setValue(e.totalEquity).setValue(e.marginRatio).setValue(e.pnl);
    s.setValue(e.netValue).setValue(e.totalReturn).setValue(e.ratio).setValue(e.totalFee).setValue(e.totalFundingFee);
    return s;
}

}  // namespace BacktestPlugin
}  // namespace krv
