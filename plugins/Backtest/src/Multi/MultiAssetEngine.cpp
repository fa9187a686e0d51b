/*
 * Runs one strategy over several account engines, one per funded asset kind. Construction refuses
 * unsupported settings, turns the cash dictionary into cash records, splits the reference data,
 * builds the accounts and then fills the routes that point at them. During the run, date, time and
 * margin steps are passed on in the order of the accountEngines map, while steps that concern a
 * single kind go straight to that account if it exists. Whether the accounts share one cash record
 * is settled while the cash is parsed and decides how they are wired and how margin ratios are
 * computed.
 */
#include "Multi/MultiAssetEngine.h"

#include <algorithm>

#include "callbacks/StrategyCall.h"
#include "core/ConfigKeys.h"
#include "core/OptionContractAdjustment.h"
#include "core/SymbolRules.h"
#include "engine/EngineFactories.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// "cash" of this kind: a dictionary of the accounts' cash.
const ConfigKey CASH("cash");
const ConfigKey CALLBACK_FOR_SNAPSHOT("callbackForSnapshot");
const ConfigKey ENABLE_INDICATOR_OPTIMIZE("enableIndicatorOptimize");

// Being noreturn, it lets callers use a pointer right after the test that refuses null, as
// getStrategyFromAccount does with its row.
[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

// A missing dictionary, a missing key and a null value all come back as an empty pointer, so
// callers need a single test.
ConstantSP configValue(const DictionarySP& dict, const char* key) {
    if (dict.isNull()) return ConstantSP();
    ConstantSP value = dict->getMember(new String(key));
    if (value.isNull() || value->isNull()) return ConstantSP();
    return value;
}

TableSP emptyTable(const NameTypeList& schema) { return Util::createTable(schema.names, schema.types, 0, 0); }

}  // namespace

// Calls a strategy callback unless it is absent or the empty placeholder.
void callMultiCallback(Heap* heap, const FunctionDefSP& function, std::vector<ConstantSP>& args) {
    // Without a heap there is nothing to run the script function in, so the call is skipped.
    if (heap != nullptr) callStrategy(heap, function, args);
}

void callMultiCallback(Heap* heap, const FunctionDefSP& function, const ConstantSP& context) {
    std::vector<ConstantSP> args{context};
    callMultiCallback(heap, function, args);
}

MultiAssetBacktestEngine::MultiAssetBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                                   const ConstantSP& reference)
    : MultiBacktestEngine(heap, name, config), OptionContractAdjustment(capabilityTable()),
      TodayPnlQuery(capabilityTable()),
      UserOrders(capabilityTable()),
      DailyReferenceData(capabilityTable()),
      QuotationFeed(capabilityTable()),
      TradingDays(capabilityTable()),
      IndicatorSubscriptions(capabilityTable()),
      createHeap(heap) {
    // Runs before any account is built, so an unsupported configuration is refused with nothing to
    // release.
    checkIfSupport();
    // The portfolios and benchmark records must exist before createAccounts, which hands these
    // same objects to the accounts.
    setAccountInfo(accountInfo(), separateAccountCash(), std::make_shared<StrategyPortfoliosData>(),
                   std::make_shared<AccountBenchmark>());
    benchmark()->symbol = this->config().benchmark;

    // A configuration without a dictionary becomes empty cash and is refused below, which is why
    // createAccounts can read the dictionary without testing it again.
    ConstantSP cash = this->config().config.isNull() ? ConstantSP() : this->config().config->getMember(new String(CASH.name()));
    if (cash.isNull() || !cash->isDictionary() || static_cast<Dictionary*>(cash.get())->getKeyType() != DT_STRING)
        refuse("Invalid config: cash should be a dictionary and the type of key is string.");
    createAccounts(heap, reference);
    createAssetMsgData();
    // Indexing the map creates an empty pair of indicator engines for each account that was built.
    for (const auto& entry : accountEngines) accountIndicators[entry.first];
    indicatorBuffer.setSchema({"symbol", "timestamp"}, {DT_STRING, DT_TIMESTAMP}, false);

    for (Strategy kind : {STOCK, FUTURES_ACCOUNT, OPTION_ACCOUNT, BOND}) assetQuoted[kind] = false;
    // Routes are indexed by assetType, so futures (kind 2) sit in routes_[1]. They keep raw
    // pointers into accountEngines, accountOps and assetQuoted; map nodes do not move on
    // insertion, but erasing an entry would leave a route dangling. A kind without an account gets
    // a null account and empty operations.
    for (const MultiAccountKind& row : multiAccountKinds()) {
        AccountRoute& route = routes_[row.assetType];
        route.kind = row.kind;
        auto account = accountEngines.find(row.kind);
        route.account = account == accountEngines.end() ? nullptr : account->second.get();
        route.ops = &ops(row.kind);
        route.quoted = &assetQuoted[row.kind];
    }
    if (isBar(this->config().dataType))
        cursor().quotationBuffer().setSchema(multiBarCols().names, multiBarCols().types, false);
    else
        cursor().quotationBuffer().setSchema(multiSnapshotCols().names, multiSnapshotCols().types, false);
    if (heap != nullptr) unionAllFunction = getFunctionDef(heap, "unionAll");
    setTradeDetailTable();
    dailyPositionColumns.resize(multiPositionCols().size());
    dailyPositionTemplate = emptyTable(multiPositionCols());
    returnSummaryTemplate = emptyTable(multiReturnSummaryCols());
}

void MultiAssetBacktestEngine::createAccounts(Heap* heap, const ConstantSP& reference) {
    // Has to come first: parsing also sets accountShared, which the wiring below depends on.
    std::map<Strategy, std::shared_ptr<AccountInfo>> cashMap =
        parseAccountCash(config().config->getMember(new String(CASH.name())).staticCast<Dictionary>());
    for (const auto& entry : cashMap)
        if (entry.first != STOCK) nonStockKinds.push_back(entry.first);
    std::vector<std::pair<Strategy, ConstantSP>> references =
        parseStrategyRef(reference.isNull() ? Util::createConstant(DT_VOID) : reference, nonStockKinds);

    account_.setSharedCash(accountShared);
    try {
        for (const auto& pair : references) {
            const Strategy kind = pair.first;
            auto found = cashMap.find(kind);
            // Zero, negative or null cash makes no account.
            if (found == cashMap.end() || !(found->second->cash > 0) || found->second->cash == NULL_DOUBLE) continue;
            const MultiAccountKind& row = *findAccountKind(kind);
            // The stock account may be built without reference data; a funded futures or option
            // account may not.
            if (kind != STOCK && (pair.second.isNull() || pair.second->isNull()))
                refuse("Miss security reference data of strategy " + row.singular + ".");
            BacktestEngineFactory factory = getBacktestEngineFactory(kind);
            if (!factory) refuse("The " + row.singular + " account is not available in this version.");
            BacktestEngineSP account = factory(heap, accountEngineName(kind), accountConfig(kind),
                                               kind == STOCK ? ConstantSP() : pair.second);
            if (account.isNull()) refuse("Fail to create backtest engine.");
            // Stored before the wiring that follows, so if a later step throws, the handler below
            // finds this engine and uninitialises it.
            accountEngines[kind] = account;
            accountOps[kind] = getMultiAccountOps(kind);
            // With shared cash the accounts all receive the same cash record and no portfolios
            // record. With separate cash each has the record of its own dictionary key and writes
            // into this engine's portfolios record.
            account->setAccountInfo(found->second, !accountShared,
                                    accountShared ? std::shared_ptr<StrategyPortfoliosData>() : portfoliosShared(),
                                    benchmark());
            // An engine that offers no account is not held here, and updateAllDates then steps its
            // day directly.
            if (Account* own = account->capabilities().account) account_.hold(kind, *own, &account->lastPrices());
            if (kind == STOCK) account_.holdStockDividends(account->capabilities().stockDividends);
            if (MultiAssetAccount* part = account->capabilities().multiAssetAccount) account_.enterSymbols(*part);
        }
    } catch (...) {
        // The accounts built so far hold registered simulator and indicator
        // engines under their names; release them before giving up.
        for (auto it = accountEngines.rbegin(); it != accountEngines.rend(); ++it) {
            try {
                it->second->Uninitialize(heap);
            } catch (const std::exception&) {
                // The construction's own error is the one reported.
            }
        }
        // account_ was given references into the engines, so it is emptied before they are
        // released.
        account_.clear();
        accountEngines.clear();
        throw;
    }
}

MultiAssetBacktestEngine::~MultiAssetBacktestEngine() = default;

// Works on a copy, so this engine keeps its own strategy and benchmark. The accounts receive the
// common benchmark record through setAccountInfo instead.
BacktestConfig MultiAssetBacktestEngine::accountConfig(Strategy kind) const {
    BacktestConfig copy = config();
    copy.isMultiAssetAccount = true;
    copy.benchmark.clear();
    copy.strategy = kind;
    return copy;
}

// The kind must have a row in multiAccountKinds(), as the lookup result is used untested. An
// engine named "demo" has the stock account "demo_stock".
std::string MultiAssetBacktestEngine::accountEngineName(Strategy kind) const {
    return name() + "_" + findAccountKind(kind)->singular;
}

// Each key may name several kinds, which then point at one record. For {"stocks, futures":
// 1000000.0} the key becomes "stocks,futures", both kinds map to the same AccountInfo and
// accountShared is set. For {"stock": 500000.0, "option": 200000.0} there are two records and cash
// stays separate.
std::map<Strategy, std::shared_ptr<AccountInfo>> MultiAssetBacktestEngine::parseAccountCash(const DictionarySP& cash) {
    std::map<Strategy, std::shared_ptr<AccountInfo>> result;
    ConstantSP keys = cash->keys();
    const INDEX count = keys->size();
    for (INDEX i = 0; i < count; ++i) {
        const std::string key = keys->getString(i);
        ConstantSP value = cash->getMember(new String(key));
        // An integer amount is refused, not converted. A null of whatever type passes and is
        // recorded as NULL_DOUBLE, for which createAccounts builds no account.
        if (!value->isNull() && value->getType() != DT_DOUBLE)
            refuse("The value of cash dictionary should be double.");
        auto record = std::make_shared<AccountInfo>();
        record->initialCash = record->cash = value->isNull() ? NULL_DOUBLE : value->getDouble();

        std::string compact;
        for (char c : key)
            if (c != ' ') compact.push_back(c);
        int named = 0;
        size_t start = 0;
        // Splits on commas. "stock," gives one piece, because the scan ends at the trailing comma,
        // but ",stock" and "stock,,futures" produce an empty piece, which is refused.
        while (start < compact.size()) {
            size_t comma = compact.find(',', start);
            if (comma == std::string::npos) comma = compact.size();
            const std::string piece = compact.substr(start, comma - start);
            const Strategy kind = getStrategyFromAccount(piece, false);
            // Catches a repeat within one key as well as across keys: "stock,stocks" is refused
            // because both names mean the same kind.
            if (result.count(kind)) refuse("Asset " + piece + " is already used for other account.");
            result[kind] = record;
            ++named;
            start = comma + 1;
        }
        // An empty key, or one made of spaces, never enters the loop; this call is made for its
        // refusal.
        if (compact.empty()) getStrategyFromAccount(compact, false);
        if (named > 1) {
            accountShared = true;
            setAccountInfo(record, separateAccountCash(), portfoliosShared(), benchmark());
        }
    }
    // Sharing is all or nothing: "stock,futures" beside a second key "option" is refused. The test
    // waits until the loop ends because the shared key may come after a single one.
    if (accountShared && count > 1)
        refuse("When account sharing is exists, all asset types must share the same account.");
    // Keeps the current cash record, which is the shared one if there is one, and stores the final
    // decision on separate cash.
    setAccountInfo(accountInfo(), !accountShared, portfoliosShared(), benchmark());
    return result;
}

// An empty name means the stock account when allowEmpty is set and is refused otherwise; an
// unknown name is refused either way.
Strategy MultiAssetBacktestEngine::getStrategyFromAccount(const std::string& account, bool allowEmpty) {
    if (account.empty()) {
        if (allowEmpty) return STOCK;
        refuse("Argument account can't be empty.");
    }
    const MultiAccountKind* row = findAccountByName(account);
    if (row == nullptr) refuse("Invalid account string " + account + ".");
    return row->kind;
}

// Never returns null: a missing account is refused with the operation's name in the message. The
// kind must have a row, since the message reads its singular name.
BacktestEngineSP MultiAssetBacktestEngine::getAccountEngine(Strategy kind, const std::string& operation) const {
    auto found = accountEngines.find(kind);
    if (found == accountEngines.end())
        refuse(operation + ": the engine of strategy " + findAccountKind(kind)->singular + " doesn't exist.");
    return found->second;
}

const MultiAccountOps& MultiAssetBacktestEngine::ops(Strategy kind) const {
    // Static, so the reference returned for a kind without an account stays valid. Callers test
    // the single entry they need instead of the whole set.
    static const MultiAccountOps none;
    auto found = accountOps.find(kind);
    return found == accountOps.end() ? none : found->second;
}

void MultiAssetBacktestEngine::checkIfSupport() const {
    const int dataType = config().dataType;
    if (isTick(dataType)) refuse("Not support tick data type in multi backtest engine.");
    if (dataType != DATA_SNAPSHOT && !isBar(dataType))
        refuse("Only support dataType 1, 3 and 4 in multiAsset backtest.");
    // A non-null value is enough to refuse; what it holds is not looked at.
    if (configValue(config().config, CALLBACK_FOR_SNAPSHOT))
        refuse("Not support callbackForSnapshot in multiAsset backtest yet.");
    // Unlike callbackForSnapshot, this key may be present: a boolean false passes, and the parsed
    // setting is tested as well.
    ConstantSP optimize = configValue(config().config, ENABLE_INDICATOR_OPTIMIZE);
    if (config().enableIndicatorOptimize || (optimize && optimize->getType() == DT_BOOL && optimize->getBool()))
        refuse("Not support enableIndicatorOptimize in multiAsset backtest yet.");
    if (config().matchingMode == 3) refuse("Not support matching mode 3 in multiAsset backtest yet.");
    if (config().isJIT) refuse("Not support JIT mode  in multiAsset backtest yet.");
}

void MultiAssetBacktestEngine::initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                                const DictionarySP&) {
    // The callbacks are taken by position. Positions 4, 5 and 8 are not stored here, but the
    // accounts are given the full list.
    if (callbacks.size() != 9) refuse("initializeEngine takes 9 callbacks.");
    this->callbacks().functions().initialize = callbacks[0];
    this->callbacks().functions().beforeTrading = callbacks[1];
    this->callbacks().functions().onBar = callbacks[2];
    this->callbacks().functions().onSnapshot = callbacks[3];
    this->callbacks().functions().afterTrading = callbacks[6];
    this->callbacks().functions().finalize = callbacks[7];
    // Every account adopts this engine's context, so all share one.
    for (auto& entry : accountEngines) entry.second->initializeEngine(heap, callbacks, this->callbacks().contextDict());
    // Written after the accounts have initialised on the shared context, so the user's initialize
    // callback finds this engine's id under "engine".
    this->callbacks().contextDict()->set(new String("engine"), new Long(id()));
    callMultiCallback(heap, this->callbacks().functions().initialize, this->callbacks().contextDict());
    // Cleared after the callback returns, so code called from initialize still sees the flag as it
    // was.
    clock().inInitialize() = false;
}

ConstantSP MultiAssetBacktestEngine::Uninitialize(Heap* heap) {
    for (auto& entry : accountIndicators) {
        uninitializeIndicator(heap, entry.second.snapshot);
        uninitializeIndicator(heap, entry.second.bar);
    }
    for (auto& entry : accountEngines) entry.second->Uninitialize(heap);
    return new Bool(true);
}

// args needs at least two elements: args[0] holds the merged table so far and args[1] is
// overwritten.
void MultiAssetBacktestEngine::uninAllAccountData(Heap* heap, std::vector<ConstantSP>& args, const TableSP& table,
                                                  const std::string& account, int assetColumn) {
    // An account with nothing to add leaves args[0] as it was.
    if (table.isNull() || table->size() == 0) return;
    args[1] = table;
    args[0] = unionAllFunction->call(heap, args);
    ConstantSP column = args[0].staticCast<Table>()->getColumn(assetColumn);
    ConstantSP name = new String(account);
    const INDEX rows = column->size();
    // Only null cells are filled, so rows named by earlier calls keep their account. With 3 rows
    // already marked "stock" and 2 appended with a null asset, just the last 2 become "futures".
    // Each account must therefore be named before the next one is merged.
    for (INDEX row = 0; row < rows; ++row)
        if (column->isNull(row)) column->set(row, name);
}

void MultiAssetBacktestEngine::clearDataSource() { multiSource.clear(); }

// ---- forwarding to the accounts, in kind order ----

void MultiAssetBacktestEngine::initBottomPosition(Heap* heap) {
    // Only the stock account takes part; without one the call does nothing.
    auto found = accountEngines.find(STOCK);
    if (found != accountEngines.end()) found->second->initBottomPosition(heap);
}

void MultiAssetBacktestEngine::updateAllDatesSecurityReferenceData(int date) {
    // Only the futures account is asked to update; without one the call does nothing.
    auto found = accountEngines.find(FUTURES_ACCOUNT);
    if (found != accountEngines.end())
        requireCapability(found->second->capabilities().dailyReference, "updateAllDatesSecurityReferenceData")
            .updateAllDatesSecurityReferenceData(date);
}

void MultiAssetBacktestEngine::updateAllDates(int date) {
    // The day change settles the accounts (MultiAccount::settleDay): in kind
    // order, each at its engine's last prices, after the day end
    // (handleAfterTrade) released what the day's orders held. An account
    // engine that gives no account steps its own day.
    for (auto& entry : accountEngines)
        if (account_.accountOf(entry.first) == nullptr)
            requireCapability(entry.second->capabilities().tradingDays, "updateAllDates").updateAllDates(date);
    account_.settleDay(DayPrices{date, nullptr, true});
}

// Moves the date on this engine's clock and in the accounts without settling anything; settlement
// belongs to updateAllDates.
void MultiAssetBacktestEngine::updateAccountDate(int date) {
    clock().tradeDate() = date;
    for (auto& entry : accountEngines) entry.second->updateAccountDate(date);
}

void MultiAssetBacktestEngine::updateAccountLastMsgTime(long long time) {
    clock().lastMsgTime() = time;
    // The run loop calls this for every row; the accounts hear of each new
    // time once.
    if (time == accountsMsgTime) return;
    // For times 1000, 1000, 2000 the clock is set three times and the accounts are told twice.
    accountsMsgTime = time;
    for (auto& entry : accountEngines) entry.second->updateAccountLastMsgTime(time);
}

void MultiAssetBacktestEngine::adjustOptionSecrRef(int date) {
    auto found = accountEngines.find(OPTION_ACCOUNT);
    if (found == accountEngines.end()) return;
    // An adjustSecrRef operation set for the option kind takes precedence; the engine's own
    // adjustment capability is used when that entry is empty.
    const MultiAccountOps& option = ops(OPTION_ACCOUNT);
    if (option.adjustSecrRef)
        option.adjustSecrRef(*found->second, date);
    else if (OptionContractAdjustment* adjustment = found->second->capabilities().optionAdjustment)
        adjustment->adjustOptionSecrRef(date);
}

void MultiAssetBacktestEngine::cacheDataFromSource() {
    // The second argument tells the source whether an option account was built, so this must run
    // after construction has created the accounts.
    multiSource.cacheMultiDataFromSource(config(), accountEngines.count(OPTION_ACCOUNT) > 0);
    multiCachedRows = multiSource.cachedNum;
}

// Refreshes each account's cash share before its portfolio figures are added, then divides current
// equity by starting equity. With cash 900, option margin 50, futures profit 20, futures margin
// 100 and held value 440, equity is 1210; over initial cash 1000 plus initial positions 100 the
// result is 1.1.
double MultiAssetBacktestEngine::computeNetValue() const {
    AccountPortfoliosInfo sum;
    for (const auto& entry : accountEngines) {
        const MultiAccountOps& account = ops(entry.first);
        if (account.updateAccountCash) account.updateAccountCash(*entry.second);
        if (MultiAssetAccount* part = entry.second->capabilities().multiAssetAccount)
            part->updateAccountPortfolios(sum);
    }
    const AccountInfo& a = *accountInfo();
    return (a.cash - a.optionMargin + a.futuresPnl - a.futuresMargin + sum.heldValue) /
           (a.initialCash + sum.initialPositionValue);
}

void MultiAssetBacktestEngine::computeMaxMarginRatioOnFrequency(long long time) {
    // Shared cash has one ratio for the whole strategy, computed by the base class. With separate
    // cash each account but stock computes its own.
    if (accountShared) {
        BacktestEngine::computeMaxMarginRatioOnFrequency(time);
        return;
    }
    for (auto& entry : accountEngines)
        if (entry.first != STOCK) entry.second->computeMaxMarginRatioOnFrequency(time);
}

BacktestEngineSP makeMultiBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                         const ConstantSP& reference) {
    // Construction does the whole setup, so a refused configuration reaches the caller as an
    // exception, not as a null engine.
    return BacktestEngineSP(new MultiAssetBacktestEngine(heap, name, config, reference));
}

}  // namespace BacktestPlugin
}  // namespace krv
