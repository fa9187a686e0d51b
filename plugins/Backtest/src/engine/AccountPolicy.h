// What an account kind does differently, asked of one object per kind: the
// order form it takes and the checks of its rows, and the features it refuses
// at configuration. The rule table (BacktestEngineRules.h) keeps the data the
// loops read; the shared code asks the policy instead of testing the kind.
// Each kind's policy lives in its folder; accountPolicy() picks it.
#pragma once

#include <vector>

#include "account/AccountRules.h"
#include "engine/BacktestTypes.h"
#include "engine/OrderCodes.h"
#include "krv/dictionary.h"

namespace krv {
namespace BacktestPlugin {

struct BacktestConfig;
struct JITPoolClass;
struct NameTypeList;
struct SnapshotMode;
class QuotationBuffer;


class AccountPolicy {
public:
    // `subAccount`: the account is one of the accounts of a multi-asset account.
    explicit AccountPolicy(bool subAccount) : subAccount_(subAccount) {}
    virtual ~AccountPolicy() = default;
    bool subAccount() const { return subAccount_; }

    // ---- order form ----
    // The form of an order message of the kind's own account that is neither
    // an algorithm order nor a bilateral quote (a sub-account takes the
    // algorithm form).
    virtual OrderForm orderForm() const { return OrderForm::None; }
    // Bilateral quotes (algorithm types 8 and 9) are taken, and algorithm
    // orders carry symbolSource, stopPrice and timeInForce.
    virtual bool takesBilateralOrders() const { return false; }
    // The order type of a bilateral quote is one the kind accepts.
    virtual bool bilateralOrderTypeOk(int orderType) const;
    // Checks one row of the algorithm or futures form; throws on a bad row.
    virtual void checkOrderRow(const char* symbol, int direction, int orderType, double price, long long qty) const;
    // Checks one row of the basic form.
    virtual void checkBasicOrderRow(const char* symbol, int direction, int orderType, double price,
                                    long long qty) const {
        checkOrderRow(symbol, direction, orderType, price, qty);
    }
    // The order's quantity is also the quantity it repays.
    virtual bool repaysQuantity(Direction /*direction*/) const { return false; }
    // Orders quote both sides (bid and ask legs) instead of one price and quantity.
    bool twoSidedOrders() const { return orderForm() == OrderForm::Bond; }
    // An initial position may be short (any quantity but zero).
    virtual bool takesShortInitialPositions() const { return false; }
    // Order and trade sequence numbers run on across days.
    virtual bool keepsSequenceAcrossDays() const { return false; }
    // onOrder messages carry the order's symbolSource.
    virtual bool reportsSymbolSource() const { return false; }
    // Order records name the account they belong to.
    virtual bool namesAccountInOrders() const { return false; }

    // ---- margin model (configuration) ----
    // Reads the margin terms of the kind from the configuration dictionary.
    virtual void readMarginTerms(BacktestConfig& /*config*/, const DictionarySP& /*dict*/) const {}

    // ---- configuration form ----
    // The account reads the configuration keys the kinds share (cash, fees,
    // positions); the cryptocurrency account reads its own.
    virtual bool readsSharedAccountKeys() const { return true; }
    // The account holds one cash balance (a multi-asset account holds one
    // per account).
    virtual bool holdsOneCashBalance() const { return true; }

    // Security reference data the engine is made with.
    using ReferenceData = krv::BacktestPlugin::ReferenceData;
    virtual ReferenceData referenceData() const { return ReferenceData::Required; }
    // Quotation tables are matched to the schema by column name (else by position).
    virtual bool quotationColumnsByName() const { return true; }

    // ---- features refused by kind (configuration) ----
    virtual bool takesAlgoOrders() const { return false; }
    // Stop orders (algorithm types 5 and 6).
    virtual bool takesStopOrders() const { return true; }
    // onTimer callbacks.
    virtual bool takesTimers() const { return true; }
    // callbackForSnapshot 1 and 2.
    virtual bool takesSnapshotCallbackModes() const { return true; }
    // setStockDividend.
    virtual bool takesStockDividends() const { return false; }
    virtual bool takesMessagesAsTable() const { return true; }
    virtual bool takesMinimumPerTransactionFee() const { return false; }
    virtual bool takesSellCloseRestrict() const { return false; }
    // A matching mode beyond 1 to 3 for snapshot data.
    virtual bool takesOrderBookMatchingMode() const { return false; }
    // ---- valuation ----
    // A trade's amount is price times quantity times the contract multiplier.
    virtual bool valuesByContractMultiplier() const { return false; }
    // onTrade reports the order price the credit account kept for the order
    // rather than the trade price.
    virtual bool reportsKeptOrderPrice() const { return false; }

    // getDailyTradingStatistics has a table to answer with.
    virtual bool keepsDailyTradingStatistics() const { return false; }

    // ---- accounts the manager's calls name ----
    // What the account argument of a query or setter names: nothing, one of
    // the account types of the cryptocurrency account, or one account of a
    // multi-asset account.
    using AccountArgument = krv::BacktestPlugin::AccountArgument;
    virtual AccountArgument accountArgument() const { return AccountArgument::None; }
    // Queries take an account argument.
    bool takesAccountArgument() const { return accountArgument() != AccountArgument::None; }
    // Symbol queries and setters (positions, prices, statistics) also name the
    // account the symbol is held in.
    bool namesSubAccount() const { return accountArgument() == AccountArgument::SubAccount; }

    // ---- positions and reference data the manager sets ----
    // The form of the configuration's initialPosition table.
    using InitialPositions = krv::BacktestPlugin::InitialPositions;
    virtual InitialPositions initialPositions() const { return InitialPositions::Refused; }
    // setPosition books a position before the first quotation.
    virtual bool takesSetPosition() const { return false; }
    // updatePosition changes a held position.
    virtual bool takesUpdatePosition() const { return false; }
    // The securities credit queries (getMarginSecuPosition and its siblings).
    virtual bool takesCreditQueries() const { return false; }
    // How setSecurityReferenceData is taken: refused, checked as credit
    // reference data, as is, or for one named account.
    using ReferenceUpdate = krv::BacktestPlugin::ReferenceUpdate;
    virtual ReferenceUpdate referenceUpdate() const { return ReferenceUpdate::Refused; }

    // ---- quotation and matching set-up ----
    // Quotes name their quoting parties (the CFFEX bond market): the party
    // quotation layout, the transaction subscription and the quoteParty trade
    // column; indicator optimisation is refused.
    virtual bool partyQuotes(BondMarket /*bondMarket*/) const { return false; }
    // The simulator takes the tradeInLots setting.
    virtual bool takesTradeInLots(BondMarket /*bondMarket*/) const { return false; }

    // The quotation column of the row time in snapshot and bar tables
    // (after symbol and, where present, the market column).
    virtual int snapshotTimeColumn(BondMarket /*bondMarket*/) const { return 2; }
    virtual int barTimeColumn() const { return 1; }
    // Quotation rows at the second time position are followed by their
    // trading day (column 3).
    virtual bool quotationsCarryTradingDay() const { return false; }

    // ---- quotation messages ----
    // Sets the quotation schema of the kind as one account of a multi-asset
    // account (the option layout unless the kind has its own).
    virtual void setMultiAssetQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode,
                                              QuotationBuffer& buffer) const;
    // The asset type code of the kind's quotation messages in a multi-asset
    // account: 0 stock, 1 futures, 2 option.
    virtual int multiAssetType() const { return 2; }
    // The JIT message pools of the kind's quotation rows; throws for a data
    // type the kind takes no JIT messages for. None by default.
    virtual std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket bondType, bool hasFrequency) const;

    // ---- naming ----
    // The name of the kind inside a multi-asset account ("stock", "futures",
    // "option"; plural forms for the asset-type column), or null when the
    // kind is not one of a multi-asset account's accounts.
    virtual const char* accountName(bool /*plural*/) const { return nullptr; }

    // ---- result layouts ----
    struct PortfolioLayout {
        // The columns of the portfolio rows (null: the account keeps none).
        const NameTypeList* columns = nullptr;
        int totalEquityCol = 0;
        // With initial positions the rows end with bottomNetValue, at this column.
        bool bottomNetValue = false;
        int bottomNetValueCol = 0;
        // One table of rows per account kind (a multi-asset account).
        bool tablePerAccount = false;
        // The account, as one of a multi-asset account, forwards its daily
        // rows in the multi-asset layout.
        bool forwardedToMultiAsset = false;
    };
    virtual PortfolioLayout portfolioLayout() const { return {}; }
    struct PositionLayout {
        const NameTypeList* positions = nullptr;
        const NameTypeList* dailyPositions = nullptr;
        // The single-row tables and dictionaries of position queries are kept.
        bool positionTables = true;
    };
    virtual PositionLayout positionLayout() const;

protected:
    // The checks most kinds share: directions 1 to 4, order types 0 to 10
    // but 6, type 4 only on the Shenzhen exchange, then quantity and price.
    static void checkDirectionAndType(const char* symbol, int direction, int orderType);
    static void checkQtyAndPrice(double price, long long qty);

private:
    bool subAccount_;
};

// The policy of `kind`; `multiAssetAccount` picks the one of a sub-account of
// a multi-asset account.
const AccountPolicy& accountPolicy(Strategy kind, bool multiAssetAccount = false);
// The policy of the account a configuration describes.
const AccountPolicy& accountPolicy(const BacktestConfig& config);

// Per kind, defined in the kind's folder.
const AccountPolicy& stockPolicy(bool subAccount);
const AccountPolicy& creditPolicy(bool subAccount);
const AccountPolicy& futuresPolicy(bool subAccount);
const AccountPolicy& optionPolicy(bool subAccount);
const AccountPolicy& bondPolicy(bool subAccount);
const AccountPolicy& cryptoPolicy(bool subAccount);
const AccountPolicy& multiAssetPolicy(bool subAccount);

// The suffix from the symbol's first "." is ".XSHE".
bool isXSHESuffix(const char* symbol);

}  // namespace BacktestPlugin
}  // namespace krv
