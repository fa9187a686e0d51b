// The cryptocurrency backtester: construction, security information and
// funding rates, strategy installation with per-account cash, heap
// switching, preparation on the first table and the run steps.
#include "Crypto/Cryptocurrency.h"

#include <cmath>

#include "Crypto/CryptoTables.h"
#include "core/ConfigKeys.h"
#include "SimulatorPlugin.h"
#include "jit/JitBridge.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The keys this kind reads itself: its cash per account, its funding rates
// and the matching keys the shared parser leaves to it.
const ConfigKey CASH("cash");
const ConfigKey FUNDING_RATE("fundingRate");
const ConfigKey CONTEXT("context");
const ConfigKey DEPTH("depth"), OUTPUT_QUEUE_POSITION("outputQueuePosition"), MATCHING_RATIO("matchingRatio"),
    ORDER_BOOK_MATCHING_RATIO("orderBookMatchingRatio"), MUTUAL_TRIGGER("mutualTrigger"),
    IMMEDIATE_CANCEL("immediateCancel"), IMMEDIATE_ORDER_CONFIRMATION("immediateOrderConfirmation"),
    BENCHMARK("benchmark");

// Indexed by AccountType, so the order must stay spot, futures, option. The constructor takes
// entry i for the account of enum value i, and accountIndex returns the position of a name as the
// index into accounts_.
const char* const ACCOUNT_NAMES[] = {"spot", "futures", "option"};

// Exact, case-sensitive match. The -1 for an unknown name is turned into an exception by
// accountsOf, so it never reaches an array index.
int accountIndex(const std::string& name) {
    for (int i = 0; i < 3; ++i)
        if (name == ACCOUNT_NAMES[i]) return i;
    return -1;
}

// A cash amount at 8 places: a DOUBLE rounded half away from zero, a decimal
// rescaled; false for any other type.
bool cashAmount(const ConstantSP& value, Dec& amount) {
    // A missing key, a vector and a null scalar all count as no amount, which lets setCallbacks
    // name the account whose cash has to be set.
    if (value.isNull() || !value->isScalar() || value->isNull()) return false;
    const DATA_TYPE type = value->getType();
    if (type == DT_DOUBLE) {
        // The raw value is the amount times 10^8: 1000.5 becomes 100050000000.
        const double scaled = std::round(value->getDouble() * 1e8);
        // The bound lies just under the largest int128, about 1.7014e38. Casting a larger double,
        // a NaN or an infinity to int128 would be undefined, so these are refused before the cast.
        if (!std::isfinite(scaled) || std::fabs(scaled) >= 1.7e38)
            throw RuntimeException("[PLUGIN::BACKTEST] Decimal mul overflow.");
        amount = Dec::fromRaw(static_cast<int128>(scaled));
        return true;
    }
    // Integer types are not in this list: a cash value of INT 1000 falls through to false, while
    // DOUBLE 1000.0 is accepted.
    if (type == DT_DECIMAL32 || type == DT_DECIMAL64 || type == DT_DECIMAL128) {
        amount = Dec::fromRaw(value->getDecimal128(8));
        return true;
    }
    return false;
}

// The intake layout of a snapshot row. `dec` makes a column with one decimal per row and `arr` one
// with a list of decimals per row, as the price levels need. The two trade lists go last, so the
// other columns keep their positions with or without them.
std::vector<Field> snapshotLayout(bool withTrades) {
    auto dec = [](const char* name) { return Field{name, DT_DECIMAL128, DF_SCALAR}; };
    auto arr = [](const char* name) { return Field{name, DT_DECIMAL128, 1}; };
    std::vector<Field> fields{{"contractType", DT_INT, DF_SCALAR},
                              {"symbol", DT_SYMBOL, DF_SCALAR},
                              {"timestamp", DT_TIMESTAMP, DF_SCALAR},
                              {"tradingDay", DT_DATE, DF_SCALAR},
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
    if (withTrades) {
        fields.push_back(arr("tradePrice"));
        fields.push_back(arr("tradeQty"));
    }
    return fields;
}

// Bars name their time column tradeTime where snapshots use timestamp, and the prices stand in the
// order close, open, low, high. The row check and quotationSchema both take the layout from here,
// so a change reaches both.
std::vector<Field> barLayout() {
    auto dec = [](const char* name) { return Field{name, DT_DECIMAL128, DF_SCALAR}; };
    return {{"contractType", DT_INT, DF_SCALAR},
            {"symbol", DT_SYMBOL, DF_SCALAR},
            {"tradeTime", DT_TIMESTAMP, DF_SCALAR},
            {"tradingDay", DT_DATE, DF_SCALAR},
            dec("close"),
            dec("open"),
            dec("low"),
            dec("high"),
            dec("volume"),
            dec("upLimitPrice"),
            dec("downLimitPrice"),
            dec("amount")};
}

// Starts from the shared trade detail columns and appends accountType, so that a trade row can say
// which account it belongs to. The second column is retyped by its position: if tradeDetailSchema
// is reordered, the index 1 must follow.
std::vector<Field> tradeFields() {
    std::vector<Field> fields = tradeDetailSchema();
    fields[1].type = DT_SYMBOL;
    fields.push_back(Field{"accountType", DT_STRING, DF_SCALAR});
    return fields;
}

// The keys of the matching engines and the benchmark, which the shared
// configuration parser leaves to this kind.
void readMatchingKeys(BacktestConfig& c) {
    // Without a configuration dictionary the members keep the values they already have, and the
    // ratio check is skipped too.
    if (c.config.isNull()) return;
    // Gives an empty pointer for a key that is absent, null or not a scalar. Each `if` below then
    // leaves its member alone, so a badly shaped value acts like a missing one and the default
    // stays.
    auto value = [&](const char* key) -> ConstantSP {
        ConstantSP v = c.config->getMember(new String(key));
        return v.isNull() || v->isNull() || !v->isScalar() ? ConstantSP() : v;
    };
    if (ConstantSP v = value(DEPTH)) c.depth = v->getLong();
    if (ConstantSP v = value(OUTPUT_QUEUE_POSITION)) c.outputQueuePosition = v->getInt();
    if (ConstantSP v = value(MATCHING_RATIO)) c.matchingRatio = v->getDouble();
    if (ConstantSP v = value(ORDER_BOOK_MATCHING_RATIO)) c.orderBookMatchingRatio = v->getDouble();
    if (ConstantSP v = value(MUTUAL_TRIGGER)) c.mutualTrigger = v->getBool() != 0;
    if (ConstantSP v = value(IMMEDIATE_CANCEL)) c.immediateCancel = v->getBool() != 0;
    if (ConstantSP v = value(IMMEDIATE_ORDER_CONFIRMATION)) c.immediateOrderConfirmation = v->getBool() != 0;
    if (ConstantSP v = value(BENCHMARK)) c.benchmark = v->getString();
    // Runs after both ratios are read, so it judges the values in effect, whether they came from
    // the dictionary or are still the defaults.
    checkMatchingRatios(c.config, c.matchingRatio, c.orderBookMatchingRatio);
}

// The row checks every quotation intake makes, over the columns of this
// kind's layout that the table holds (a missing one is reported by binding).
void checkRows(const TableSP& table, const std::vector<Field>& layout) {
    // The three lists run in parallel: entry i of each describes the same column. symbol is placed
    // first by hand, so the loop skips it to avoid listing it twice, and contractType is left out
    // of these checks.
    std::vector<std::string> names{"symbol"};
    std::vector<DATA_TYPE> types{DT_SYMBOL};
    std::vector<int> positions{static_cast<int>(table->getColumnIndex("symbol"))};
    for (const Field& field : layout) {
        if (field.name == "symbol" || field.name == "contractType") continue;
        names.push_back(field.name);
        types.push_back(field.type);
        positions.push_back(static_cast<int>(table->getColumnIndex(field.name)));
    }
    checkQuotationRows(table, names, types, positions);
}

// Undoes getMatchEngine for one engine: the account is detached from its order events first, then
// the simulator plugin drops it. beforeBacktest uses this to roll back a set of engines that was
// only partly made.
void dropEngine(Heap* heap, const ConstantSP& engine) {
    // An engine still held elsewhere reports to its table from now on, not to the account.
    if (auto* matching = dynamic_cast<MatchingEnginePlugin::MatchEngine*>(engine.get()))
        matching->setOrderEventSink(nullptr);
    std::vector<ConstantSP> args{engine};
    MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance().dropMatchEngine(heap, args);
}

}  // namespace

// Refuses an unsupported dataType or matching mode before it sets up any account. After that the
// order matters: the matching keys are read into the configuration, the accounts are initialised
// from it, and the output schemas follow.
CryptocurrencyBacktester::CryptocurrencyBacktester(Heap* heap, const std::string& name, const BacktestConfig& config)
    : Cryptocurrency(heap, name, config), positionRow_(gCryptocurrencyPositionFields(), "CryptocurrencyPosition") {
    if (!isSnapshot(config.dataType) && !isBar(config.dataType))
        throw RuntimeException("[PLUGIN::BACKTEST] Cryptocurrency backtest only supports dataType 1, 2, 3 and 4.");
    if (config.matchingMode == 3)
        throw RuntimeException("[PLUGIN::BACKTEST] Crypto backtest does not support matching mode 3.");
    quotationType = quotationTypeOf(config.dataType);
    // Writes into this->config(), not into the parameter of the same name. It has to come before
    // the loop, because the accounts are initialised from this->config() and would otherwise miss
    // the matching keys.
    readMatchingKeys(this->config());
    for (int i = 0; i < 3; ++i) {
        // The loop index doubles as the AccountType. A backtest named "bt" gets the engines
        // "bt_spot", "bt_futures" and "bt_option".
        accounts_[i].init(heap, name + "_" + ACCOUNT_NAMES[i], this->config(), static_cast<AccountType>(i), quotationType);
        // The backtester and its three accounts share one context dictionary, so state that a
        // strategy stores there is the same whichever of them is used to reach it.
        accounts_[i].callbacks().contextDict() = callbacks().contextDict();
    }
    positionSchema.setFields(gCryptocurrencyPositionFields(), "CryptocurrencyPosition");
    dailyPositionSchema.setFields(gCryptocurrencyPositionHistoryFields(), "DailyPosition");
    equitySchema.setFields(gCryptocurrencyEquityFields(), "CryptocurrencyEquity");
    // Built from the same field lists as positionSchema and equitySchema above, so a field added
    // to a list reaches both the table form and the JIT form.
    positionJIT_ = createJITInstance(getCryptocurrencyPositionClass(), gCryptocurrencyPositionFields());
    equityJIT_ = createJITInstance(getCryptocurrencyEquityClass(), gCryptocurrencyEquityFields());
    tradeSchema.setFields(tradeFields(), "Trade");
}

CryptocurrencyBacktester::~CryptocurrencyBacktester() = default;

BacktestEngineSP makeCryptocurrencyBacktester(Heap* heap, const std::string& name, const BacktestConfig& config,
                                              const ConstantSP& reference) {
    auto* engine = new CryptocurrencyBacktester(heap, name, config);
    // Ownership is taken before setSecurityInfo runs. That call throws on a bad table, and the
    // engine is then released instead of leaked.
    BacktestEngineSP owned(engine);
    engine->setSecurityInfo(reference);
    return owned;
}

// ---- security information --------------------------------------------------------------

void CryptocurrencyBacktester::setSecurityInfo(const ConstantSP& reference) {
    // Loads the funding rates first and the securities second, because each perpetual contract
    // copies its symbol's list of rates while its own row is read. The fundingRate table is
    // required even when no perpetual contract is listed.
    const DictionarySP& dict = config().config;
    ConstantSP funding = dict.isNull() ? ConstantSP() : dict->getMember(new String(FUNDING_RATE.name()));
    if (funding.isNull() || !funding->isTable())
        throw IllegalArgumentException("setSecurityInfo",
                                       "[PLUGIN::BACKTEST] Invalid config: fundingRate must be a table.");
    TableSP fundingTable = funding.staticCast<Table>();
    // Decided by the number of columns: a fourth column is bound as markPrice, while a table with
    // three columns has no mark prices at all.
    const bool withMark = fundingTable->columns() > 3;
    std::vector<Field> fundingFields{{"symbol", DT_SYMBOL, DF_SCALAR},
                                     {"settlementTime", DT_TIMESTAMP, DF_SCALAR},
                                     {"lastFundingRate", DT_DECIMAL128, DF_SCALAR}};
    if (withMark) fundingFields.push_back({"markPrice", DT_DECIMAL128, DF_SCALAR});
    Schema fundingSchema;
    fundingSchema.setFields(fundingFields, "fundingRate");
    fundingSchema.setTable(fundingTable);
    for (INDEX r = 0; r < fundingTable->rows(); ++r) {
        std::string symbol;
        FundingRate rate;
        fundingSchema >> symbol >> rate.settlementTime >> rate.lastFundingRate;
        // A null rate would end the run at its settlement; it is refused here,
        // by its row. A null mark price is no mark price.
        if (rate.lastFundingRate.isNull())
            throw IllegalArgumentException("setSecurityInfo", "[PLUGIN::BACKTEST] Invalid config: null lastFundingRate in fundingRate row " +
                                                                  std::to_string(r) + " of symbol " + symbol + ".");
        if (withMark) {
            fundingSchema >> rate.markPrice;
            // Zero and negative mark prices count as absent, just like null ones, so hasMarkPrice
            // is true only for a usable positive price.
            rate.hasMarkPrice = !rate.markPrice.isNull() && rate.markPrice > Dec(0);
        }
        // The row may be left only after the optional markPrice has been read, since that value
        // belongs to the same row as the three before it.
        fundingSchema.nextRow();
        // Rates are grouped by symbol and keep the order of the table rows; a repeated settlement
        // time is kept as a further entry.
        fundingRates[symbol].push_back(rate);
    }

    TableSP table = reference.staticCast<Table>();
    Schema info;
    // The chain of >> below reads the columns in exactly this order, so a column added or moved
    // here needs the same change there.
    info.setFields({{"symbol", DT_SYMBOL, DF_SCALAR},
                    {"contractType", DT_INT, DF_SCALAR},
                    {"contractSize", DT_DECIMAL128, DF_SCALAR},
                    {"marginRatio", DT_DECIMAL128, DF_SCALAR},
                    {"tradeUnit", DT_DECIMAL128, DF_SCALAR},
                    {"takerRate", DT_DECIMAL128, DF_SCALAR},
                    {"makerRate", DT_DECIMAL128, DF_SCALAR},
                    {"deliveryCommissionMode", DT_INT, DF_SCALAR}},
                   "SecurityInfo");
    info.setTable(table);
    for (INDEX r = 0; r < table->rows(); ++r) {
        std::string symbol;
        int contractType = 0, mode = 0;
        Dec contractSize, marginRatio, tradeUnit, takerRate, makerRate;
        info >> symbol >> contractType >> contractSize >> marginRatio >> tradeUnit >> takerRate >> makerRate >> mode;
        info.nextRow();
        // Futures and perpetual contracts both land in the futures account; only the contract
        // type, tested again further down, tells them apart.
        const int accountType = accountOfContract(contractType);
        if (accountType < 0)
            throw IllegalArgumentException("setSecurityInfo",
                                           "[PLUGIN::BACKTEST] Invalid security info: contractType must be 0, 1, 2 or 3.");
        // What one contract stands for: a contractSize of 10 and a tradeUnit of 0.01 give a
        // multiplier of 0.1.
        const Dec multiplier = contractSize * tradeUnit;
        if (mode != 1 && mode != 2)
            throw IllegalArgumentException(
                "setSecurityInfo", "[PLUGIN::BACKTEST] Invalid security info: deliveryCommissionMode must be 1 or 2.");
        // This forces the multiplier of a spot symbol to 1, so its quantities need no conversion.
        if (accountType == CRYPTO_SPOT && (contractSize != Dec(1) || tradeUnit != Dec(1)))
            throw RuntimeException("For spot account type, both contractSize and tradeUnit must be set to 1.");
        Security& s = accounts_[accountType].account().addSecurity(symbol);
        s.multiplier = multiplier;
        // Margin ratio and multiplier are folded into one factor: a ratio of 0.1 with a multiplier
        // of 0.1 gives 0.01.
        s.marginFactor = marginRatio * multiplier;
        s.makerRate = makerRate;
        s.takerRate = takerRate;
        // Takes the larger fee rate, so the reserve rate is below neither of them: a taker rate of
        // 0.0005 and a maker rate of 0.0002 give 0.0005.
        s.reserveRate = takerRate >= makerRate ? takerRate : makerRate;
        // The mode switches one of the two fee factors off. Mode 1 gives a quantity factor of 1
        // and a value factor of 0; mode 2 gives 0 and the multiplier.
        s.qtyFeeFactor = mode == 1 ? Dec(1) : Dec(0);
        s.valueFeeFactor = mode == 2 ? multiplier : Dec(0);
        // Only perpetual contracts carry funding rates. Any other type gets an empty list even if
        // the funding table names its symbol, and so does a perpetual contract without funding
        // rows.
        s.fundingRates = contractType == PERP ? fundingRates[symbol] : std::vector<FundingRate>();
        s.fundingCursor = 0;
    }
    // The flag is set per account, true only where the benchmark is one of that account's
    // securities. The account's afterTrade looks up the benchmark price only when it is set.
    if (!config().benchmark.empty())
        for (CryptocurrencyEngine& a : accounts_) a.ledger().summary().hasBenchmark = a.account().hasSecurity(config().benchmark);
}

// ---- strategy and heaps -----------------------------------------------------------------

void CryptocurrencyBacktester::setCallbacks(const CallbackMap& callbacks) {
    // A callback that is registered with a null value counts as missing. The checks and the cash
    // come before the strategy object is made, so a refused call leaves the installed policy as it
    // was.
    auto present = [&](int type) {
        auto it = callbacks.find(type);
        return it != callbacks.end() && !it->second.isNull();
    };
    const std::string dataType = std::to_string(config().dataType);
    if (quotationType == QUOTE_BAR && !present(CB_ON_BAR))
        throw IllegalArgumentException("setCallbacks", "[PLUGIN::BACKTEST] onBar is needed when dataType is " + dataType);
    if ((quotationType == QUOTE_SNAPSHOT || quotationType == QUOTE_SNAPSHOT_TRADES) && !present(CB_ON_SNAPSHOT))
        throw IllegalArgumentException("setCallbacks",
                                       "[PLUGIN::BACKTEST] onSnapshot is needed when dataType is " + dataType);
    ConstantSP cash = config().config.isNull() ? ConstantSP() : config().config->getMember(new String(CASH.name()));
    if (cash.isNull() || !cash->isDictionary())
        throw IllegalArgumentException("setCallbacks",
                                       "[PLUGIN::BACKTEST] Invalid config: cash must be a dict type in cryptocurrency.");
    DictionarySP cashDict = cash.staticCast<Dictionary>();
    for (CryptocurrencyEngine& a : accounts_) {
        // Each of the three accounts needs its own cash entry, even one that the strategy does not
        // trade.
        Dec amount;
        if (!cashAmount(cashDict->getMember(new String(a.accountName())), amount))
            throw IllegalArgumentException("setCash", "[PLUGIN::BACKTEST] please set cash for " + a.accountName());
        a.account().setCash(amount);
    }
    std::shared_ptr<UserPolicy> created;
    ConstantSP context = this->callbacks().contextDict();
    // prepare is handed one maker for the interpreted strategy object and one for the JIT form.
    // Both lambdas capture by reference, because `created` and `context` are used right after the
    // call. With a configuration present, the JIT form takes its context from the "context" key
    // instead of the shared dictionary.
    callbackMode().prepare([&] { created = std::make_shared<UserPolicyInterpreter>(this); },
                           [&] {
                               created = std::make_shared<UserPolicyJIT>(this);
                               if (!config().config.isNull()) context = config().config->getMember(new String(CONTEXT.name()));
                           });
    created->heap = callbackHeap();
    PolicyCallbacks installed(callbacks.begin(), callbacks.end());
    created->setCallbacks(installed, context);
    // Only the interpreted form on snapshot data gets a message builder. The lambda reads
    // rowIndex_ when it is called, not now, so it works on the rows that pendingIndex filled in
    // last.
    if (auto* interpreter = dynamic_cast<UserPolicyInterpreter*>(created.get()); interpreter && quotationType != QUOTE_BAR)
        interpreter->messageOf = [this](const TableSP& rows) { return snapshotMessage_.build(rows, rowIndex_); };
    setPolicy(created);
    // The backtester and all accounts hold the same strategy object. That is why pushHeap and
    // popHeap set the heap of the policy only once.
    for (CryptocurrencyEngine& a : accounts_) a.setPolicy(created);
}

void CryptocurrencyBacktester::initializeUserPolicy(Heap* heap) {
    requirePolicy();
    policy()->initialize(heap);
}

void CryptocurrencyBacktester::pushHeap(Heap* heap) {
    // The current heap is saved even when the new one is the same, so that each push has its own
    // entry to pop. With heap A current, pushing B stores A and switches to B, and the next pop
    // returns to A.
    heapStack().push_back(callbackHeap());
    if (heap == callbackHeap()) return;
    setCallbackHeap(heap);
    for (CryptocurrencyEngine& a : accounts_) a.setCallbackHeap(heap);
    // The strategy object may not exist yet. setCallbacks gives a new one the heap that is current
    // at that time.
    if (policy()) policy()->heap = heap;
}

void CryptocurrencyBacktester::popHeap() {
    // A pop without a matching push does nothing.
    if (heapStack().empty()) return;
    Heap* top = heapStack().back();
    heapStack().pop_back();
    // Equal heaps mean that the matching push changed nothing, so there is nothing to restore
    // beyond removing the entry.
    if (top == callbackHeap()) return;
    setCallbackHeap(top);
    for (CryptocurrencyEngine& a : accounts_) a.setCallbackHeap(top);
    if (policy()) policy()->heap = top;
}

// Guards the entry points that lead to policy(). Run steps such as beforeTrade, onBar and
// afterBacktest use the pointer without a test of their own, so whoever calls them must have
// passed this check.
void CryptocurrencyBacktester::requirePolicy() const {
    if (!policy())
        throw RuntimeException("[PLUGIN::BACKTEST] The strategy callbacks are not installed; call initialize first.");
}

// ---- accounts ---------------------------------------------------------------------------

AccountRange CryptocurrencyBacktester::accountsOf(const std::string& name) {
    // The ranges are half open: "" spans accounts_ up to accounts_ + 3, and "futures" spans
    // accounts_ + 1 up to accounts_ + 2.
    if (name.empty()) return {accounts_, accounts_ + 3};
    const int i = accountIndex(name);
    if (i < 0) throw IllegalArgumentException("getAccount", "[PLUGIN::BACKTEST] unknown accountType: " + name);
    return {accounts_ + i, accounts_ + i + 1};
}

// The pointers lead into accounts_, so they stay owned by the backtester and are valid only as
// long as it lives.
std::vector<CryptoAccount*> CryptocurrencyBacktester::getAccount(const std::string& name) {
    std::vector<CryptoAccount*> out;
    for (CryptocurrencyEngine* a : accountsOf(name)) out.push_back(a);
    return out;
}

std::vector<CryptoAccount*> CryptocurrencyBacktester::allAccounts() { return getAccount(""); }

// Throws for an unknown contract type, so the -1 of accountOfContract cannot be used as an index.
CryptocurrencyEngine& CryptocurrencyBacktester::accountOfRow(int contractType) {
    const int a = accountOfContract(contractType);
    if (a < 0)
        throw IllegalArgumentException("appendQuotationMsg",
                                       "[PLUGIN::BACKTEST] Invalid quotation: contractType must be 0, 1, 2 or 3.");
    return accounts_[a];
}

// ---- preparation and run steps ------------------------------------------------------------

void CryptocurrencyBacktester::appendQuotation(const TableSP& msg) {
    setIsRunning(true);
    // The guard clears the running flag on each way out, including an exception. It must stay a
    // named variable: a temporary would clear the flag at once.
    const auto running = onExit([this] { setIsRunning(false); });
    requirePolicy();
    // Checked before the preparation, so a malformed first table is refused before any matching
    // engine is made.
    checkRows(msg, quotationType == QUOTE_BAR ? barLayout() : snapshotLayout(quotationType == QUOTE_SNAPSHOT_TRADES));
    // Preparation happens with the first table that passes the checks. If it throws, `prepared`
    // stays false and the next table tries again.
    if (!prepared) beforeBacktest(msg);
    if (quotationType == QUOTE_BAR)
        appendBarQuotation(msg);
    else
        appendSnapshotQuotation(msg);
}

void CryptocurrencyBacktester::beforeBacktest(const TableSP& table) {
    quotationSchema.setFields(quotationType == QUOTE_BAR ? barLayout()
                                                         : snapshotLayout(quotationType == QUOTE_SNAPSHOT_TRADES),
                              "Quotation");
    const std::vector<Field> fields = cryptoTradeDetailFields(config().outputQueuePosition != 0);
    // All or nothing: the engines this attempt made are dropped when a later step fails.
    std::vector<ConstantSP> made;
    try {
        // The new engines are held only in `made` for now. The accounts receive them after each
        // step has succeeded, so a failed attempt leaves no account with an engine.
        for (CryptocurrencyEngine& a : accounts_)
            made.push_back(a.getMatchEngine(a.name() + "_backtest", "commodity", fields));
        for (CryptocurrencyEngine& a : accounts_) ledger().status().numIndicators += a.beforeBacktest(table);
    } catch (...) {
        for (const ConstantSP& engine : made) {
            // A failed drop must neither stop the remaining drops nor replace the first error,
            // which the bare `throw` below passes on.
            try {
                dropEngine(callbackHeap(), engine);
            } catch (...) {
            }
        }
        throw;
    }
    // `made` was filled in account order, so the same index fits both arrays.
    for (int i = 0; i < 3; ++i) accounts_[i].matchEngine = made[i];
    prepared = true;
    // By now the accounts have turned their stored subscriptions into indicators and cleared them.
    subscriptionOpen = false;
}

void CryptocurrencyBacktester::beforeTrade(int tradingDay) {
    // The strategy object and the accounts all get the new date before the strategy's own
    // beforeTrade runs, so that callback already works in the new day.
    currentDay = tradingDay;
    policy()->setTradeDate(tradingDay);
    for (CryptocurrencyEngine& a : accounts_) a.beforeTrade(tradingDay);
    policy()->beforeTrade(callbackHeap());
}

const VectorSP& CryptocurrencyBacktester::pendingIndex() {
    // One vector, refilled: the strategy object reads it only while the rows are delivered.
    const INDEX n = static_cast<INDEX>(pendingRows.size());
    if (rowIndex_.isNull()) rowIndex_ = Util::createVector(DT_INT, 0, std::max<INDEX>(n, 16));
    rowIndex_->resize(n);
    // With no pending rows the vector is emptied but still valid. onSnapshot needs that when only
    // rows saved from an earlier table are to be delivered.
    if (n > 0) rowIndex_->setInt(0, n, pendingRows.data());
    return rowIndex_;
}

void CryptocurrencyBacktester::onBar() {
    // The test is on the collected bar symbols, not on pendingRows, so an empty index may still be
    // handed over here.
    if (cursor().barSymbols().empty()) return;
    policy()->selectRows(pendingIndex(), VectorSP(), true, BAR_INDICATOR);
    // The selection holds its own copy of the row numbers, so the pending state can be cleared
    // before the callback. If the callback throws, the same rows are not queued a second time.
    pendingRows.clear();
    cursor().barSymbols().clear();
    rowsSaved = false;
    policy()->onBar(callbackHeap(), nullptr, 0);
}

void CryptocurrencyBacktester::onSnapshot() {
    // Rows kept at the end of an earlier table are delivered with (or without) new ones.
    if (pendingRows.empty() && !rowsSaved) return;
    policy()->selectRows(pendingIndex(), VectorSP(), false, SNAPSHOT_INDICATOR);
    // Cleared before the callback for the same reason as in onBar.
    pendingRows.clear();
    rowsSaved = false;
    policy()->onSnapshot(callbackHeap(), nullptr, false, 0);
}

void CryptocurrencyBacktester::afterTrade() {
    for (CryptocurrencyEngine& a : accounts_) a.afterTrade();
}

void CryptocurrencyBacktester::afterBacktest() {
    // The accounts reset their matching engines before the strategy's finalize runs, so finalize
    // comes after matching is over.
    for (CryptocurrencyEngine& a : accounts_) a.afterBacktest();
    policy()->finalize(callbackHeap());
}

void CryptocurrencyBacktester::closeOrders() {
    for (CryptocurrencyEngine& a : accounts_) a.closeOrders();
}

void CryptocurrencyBacktester::endBacktest() {
    // Rows still pending are delivered first, so the strategy sees the last bar or snapshot before
    // its open orders are closed. The day is settled after the close-out, and finalize follows
    // once the last equity is recorded.
    if (quotationType == QUOTE_BAR)
        onBar();
    else
        onSnapshot();
    closeOrders();
    afterTrade();
    afterBacktest();
    setEnd(false, "");
}

void CryptocurrencyBacktester::appendEndMarker(Heap*) {
    // endBacktest uses the strategy object without testing it, so a missing one has to be caught
    // here.
    requirePolicy();
    endBacktest();
}

}  // namespace BacktestPlugin
}  // namespace krv
