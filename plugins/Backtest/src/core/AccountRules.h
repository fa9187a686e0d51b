// What an account kind does differently, as one constant row of data per
// kind: the order form it takes, the features it takes or refuses, the
// configuration and quotation forms it reads, the manager calls it answers.
// The shared code reads the row of its account instead of testing the kind.
// Each kind declares its row in its own folder (Stock/StockPolicy.cpp and
// its siblings) and names it in its entry (core/AccountKinds.h), where
// accountRules() finds it. What a kind computes or refuses with a text of
// its own (order-row checks, configuration terms, schemas) stays with its
// AccountPolicy.
#pragma once

#include "core/BacktestTypes.h"
#include "core/OrderCodes.h"

namespace krv {
namespace BacktestPlugin {

struct BacktestConfig;

// The message forms of a strategy's orders, and what each one reads besides
// symbol, timestamp and orderType.
enum class OrderForm {
    None,       // the kind takes no order messages through the shared path
    Bilateral,  // algorithm type 8: two-sided quotes with offset flags
    Algo,       // algorithm orders (types 5 and 6) and multi-asset sub-accounts
    Basic,      // price, quantity and direction
    Futures,    // the basic fields with symbolSource, stopPrice and timeInForce
    Bond,       // two-sided bond quotes with settlType and channel
};

// Security reference data the engine is made with.
enum class ReferenceData { None, Required, Optional };
// What the account argument of a query or setter names: nothing, one of the
// account types of the cryptocurrency account, or one account of a
// multi-asset account.
enum class AccountArgument { None, AccountType, SubAccount };
// The form of the configuration's initialPosition table.
enum class InitialPositions { Refused, Stock, Bond, Credit };
// How setSecurityReferenceData is taken: refused, checked as credit
// reference data, as is, or for one named account.
enum class ReferenceUpdate { Refused, Credit, Plain, PerAccount };

// A set of bond markets (a flag per BondMarket).
struct BondMarkets {
    bool interbank = false;
    bool exchange = false;
    constexpr bool has(BondMarket market) const { return market == BondMarket::EXCHANGE ? exchange : interbank; }
};

struct AccountRules {
    // ---- order form ----
    // The form of an order message of the kind's own account that is neither
    // an algorithm order nor a bilateral quote (a sub-account takes the
    // algorithm form).
    OrderForm orderForm = OrderForm::None;
    // Bilateral quotes (algorithm types 8 and 9) are taken, and algorithm
    // orders carry symbolSource, stopPrice and timeInForce.
    bool takesBilateralOrders = false;
    // An initial position may be short (any quantity but zero).
    bool takesShortInitialPositions = false;
    // Order and trade sequence numbers run on across days.
    bool keepsSequenceAcrossDays = false;
    // onOrder messages carry the order's symbolSource.
    bool reportsSymbolSource = false;
    // Order records name the account they belong to.
    bool namesAccountInOrders = false;

    // ---- configuration form ----
    // The account reads the configuration keys the kinds share (cash, fees,
    // positions); the cryptocurrency account reads its own.
    bool readsSharedAccountKeys = true;
    // The account holds one cash balance (a multi-asset account holds one
    // per account).
    bool holdsOneCashBalance = true;
    ReferenceData referenceData = ReferenceData::Required;
    // Quotation tables are matched to the schema by column name (else by position).
    bool quotationColumnsByName = true;

    // ---- features taken or refused (configuration) ----
    bool takesAlgoOrders = false;
    // Stop orders (algorithm types 5 and 6).
    bool takesStopOrders = true;
    // onTimer callbacks.
    bool takesTimers = true;
    // callbackForSnapshot 1 and 2.
    bool takesSnapshotCallbackModes = true;
    // setStockDividend.
    bool takesStockDividends = false;
    bool takesMessagesAsTable = true;
    bool takesMinimumPerTransactionFee = false;
    bool takesSellCloseRestrict = false;
    // A matching mode beyond 1 to 3 for snapshot data.
    bool takesOrderBookMatchingMode = false;

    // ---- valuation ----
    // A trade's amount is price times quantity times the contract multiplier.
    bool valuesByContractMultiplier = false;
    // onTrade reports the order price the credit account kept for the order
    // rather than the trade price.
    bool reportsKeptOrderPrice = false;
    // getDailyTradingStatistics has a table to answer with.
    bool keepsDailyTradingStatistics = false;

    // ---- accounts the manager's calls name ----
    AccountArgument accountArgument = AccountArgument::None;

    // ---- positions and reference data the manager sets ----
    InitialPositions initialPositions = InitialPositions::Refused;
    // setPosition books a position before the first quotation.
    bool takesSetPosition = false;
    // updatePosition changes a held position.
    bool takesUpdatePosition = false;
    // The securities credit queries (getMarginSecuPosition and its siblings).
    bool takesCreditQueries = false;
    ReferenceUpdate referenceUpdate = ReferenceUpdate::Refused;

    // ---- quotation and matching set-up ----
    // The bond markets whose quotes name their quoting parties (the party
    // quotation layout, the transaction subscription and the quoteParty
    // trade column; indicator optimisation is refused).
    BondMarkets partyQuoteMarkets;
    // The bond markets whose simulator takes the tradeInLots setting.
    BondMarkets tradeInLotsMarkets;
    // The quotation column of the row time in snapshot tables (after symbol
    // and, where present, the market column), in general and on the markets
    // of `snapshotTimeColumnOne`, where it is column 1.
    int snapshotTimeColumn = 2;
    BondMarkets snapshotTimeColumnOne;
    // The quotation column of the row time in bar tables.
    int barTimeColumn = 1;
    // Quotation rows at the second time position are followed by their
    // trading day (column 3).
    bool quotationsCarryTradingDay = false;

    // ---- quotation messages ----
    // The asset type code of the kind's quotation messages in a multi-asset
    // account: 0 stock, 1 futures, 2 option.
    int multiAssetType = 2;

    // ---- naming ----
    // The name of the kind inside a multi-asset account, singular and plural
    // (the asset-type column), or null when the kind is not one of a
    // multi-asset account's accounts.
    const char* accountName = nullptr;
    const char* accountNamePlural = nullptr;

    // ---- read from the fields above ----
    // Orders quote both sides (bid and ask legs) instead of one price and quantity.
    constexpr bool twoSidedOrders() const { return orderForm == OrderForm::Bond; }
    // Queries take an account argument.
    constexpr bool takesAccountArgument() const { return accountArgument != AccountArgument::None; }
    // Symbol queries and setters (positions, prices, statistics) also name the
    // account the symbol is held in.
    constexpr bool namesSubAccount() const { return accountArgument == AccountArgument::SubAccount; }
    constexpr bool partyQuotes(BondMarket market) const { return partyQuoteMarkets.has(market); }
    constexpr bool takesTradeInLots(BondMarket market) const { return tradeInLotsMarkets.has(market); }
    constexpr int snapshotTimeColumnOf(BondMarket market) const {
        return snapshotTimeColumnOne.has(market) ? 1 : snapshotTimeColumn;
    }
    constexpr const char* nameOf(bool plural) const { return plural ? accountNamePlural : accountName; }
};

// The row of `kind` (one row per kind: a sub-account of a multi-asset
// account reads its kind's row).
const AccountRules& accountRules(Strategy kind);
// The row of the account a configuration describes.
const AccountRules& accountRules(const BacktestConfig& config);

// The rows of this version's kinds, defined in each kind's folder beside its
// policy: a row made once, at compile time (constexpr), so that no order of
// static initialisation can read it unmade. Named here for the kinds'
// accounts and their tests; the shared code reads a row through the kind's
// entry, so a new kind may declare its row in its own folder.
const AccountRules& stockRules();
const AccountRules& creditRules();
const AccountRules& futuresRules();
const AccountRules& optionRules();
const AccountRules& bondRules();
const AccountRules& cryptoRules();
const AccountRules& multiAssetRules();

}  // namespace BacktestPlugin
}  // namespace krv
