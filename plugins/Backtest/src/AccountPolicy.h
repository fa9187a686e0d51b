// What an account kind does differently, asked of one object per kind: the
// order form it takes and the checks of its rows, and the features it refuses
// at configuration. The rule table (BacktestEngineRules.h) keeps the data the
// loops read; the shared code asks the policy instead of testing the kind.
// Each kind's policy lives in its folder; accountPolicy() picks it.
#pragma once

#include "BacktestTypes.h"
#include "krv/dictionary.h"

namespace krv {
namespace BacktestPlugin {

// The message forms of a strategy's orders, and what each one reads besides
// symbol, timestamp and orderType.
struct BacktestConfig;

enum class OrderForm {
    None,       // the kind takes no order messages through the shared path
    Bilateral,  // algorithm type 8: two-sided quotes with offset flags
    Algo,       // algorithm orders (types 5 and 6) and multi-asset sub-accounts
    Basic,      // price, quantity and direction
    Futures,    // the basic fields with symbolSource, stopPrice and timeInForce
    Bond,       // two-sided bond quotes with settlType and channel
};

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
    virtual bool repaysQuantity(int /*direction*/) const { return false; }
    // Orders quote both sides (bid and ask legs) instead of one price and quantity.
    bool twoSidedOrders() const { return orderForm() == OrderForm::Bond; }
    // An initial position may be short (any quantity but zero).
    virtual bool takesShortInitialPositions() const { return false; }
    // Order and trade sequence numbers run on across days.
    virtual bool keepsSequenceAcrossDays() const { return false; }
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
    enum class ReferenceData { None, Required, Optional };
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
