// The bond account: its cash, its bond positions (made from the bonds'
// reference data on first use), the reservations its open orders hold, the
// fee of its trades and the day change, on which coupon interest accrues.
// The bond engine holds one and reaches positions and cash only through it.
#pragma once

#include <string>
#include <unordered_map>

#include "Bond/BondAnalytics.h"
#include "Stock/PositionStock.h"
#include "account/Account.h"
#include "engine/AccountState.h"
#include "core/BondPositionUpdates.h"
#include "core/EngineRecords.h"
#include "core/PositionSetting.h"
#include "core/PositionLedger.h"
#include "core/RunClock.h"

namespace krv {
namespace BacktestPlugin {

// What a bond day change does: bonds bought today may be sold today, the
// day's profit stays in the positions until they are sold, and a position
// rolls into the new day with the coupon interest of the days between.
class BondSettlementModel final : public SettlementModel {
public:
    int sellableAfterDays() const override { return 0; }
    bool marksToMarket() const override { return false; }
    // Rolls the position into trading day `date`, its day price `price`.
    void roll(BondPosition& position, int date, double price) const { position.updateDate(date, price); }
};

// What updatePosition leaves to the engine that holds the account: what
// only the engine knows (its mode, its last prices, its order ids) and what
// only it does (the trade-details row, onOrder and onTrade, the real-time
// position row).
class BondUpdateEffects {
public:
    // Refuses an update while the engine is in backtest mode.
    virtual void admitUpdate() = 0;
    // Readies the strategy callbacks' heap; the price an update of `symbol`
    // trades at: `price`, or its last price when 0 (refused without one).
    virtual double updatePrice(Heap* heap, const std::string& symbol, double price) = 0;
    // A new order id.
    virtual long long takeOrderId() = 0;
    // What the strategy sees of the update `order`: booked at `price` when
    // `refusal` is empty, else refused with it.
    virtual void updateDone(Heap* heap, GeneralOrderInfo& order, double price, const std::string& refusal) = 0;

protected:
    ~BondUpdateEffects() = default;
};

class BondAccount final : public Account, public PositionSetting, public BondPositionUpdates {
public:
    // `money` is the engine's money record (cash, and the value of the
    // positions set before the run), `clock` the run's (positions start on
    // its trade date), `openOrders` the open orders whose records hold the
    // account's reservations; `exchangeFigures` as the bond market rules say;
    // `notePrice` enters the last price of a position set with cash in the
    // engine's price book; `effects` (outliving the account) is the engine's
    // side of updatePosition.
    BondAccount(EngineCapabilities& table, AccountState& money, const RunClock& clock, OrderTable& openOrders,
                const BondFees& fees, bool exchangeFigures, LastPriceNote notePrice, BondUpdateEffects& effects);
    // An account no engine asks for (a test's).
    BondAccount(AccountState& money, const RunClock& clock, OrderTable& openOrders, const BondFees& fees,
                bool exchangeFigures, LastPriceNote notePrice, BondUpdateEffects& effects);

    // ---- Account ----
    const AccountRules& rules() const override { return bondRules(); }
    // Every fill of a bond order can be booked.
    void checkFill(const Fill& fill, const GeneralOrderInfo* known, bool open) override;
    // A bilateral quote books each side's fill by the side. A cancellation
    // or rejection gives every reservation back.
    BookedFill bookFill(const Fill& fill, GeneralOrderInfo& order) override;
    double fee(const GeneralOrderInfo& order) const override;
    // The start of trading day prices.date: every position rolls into it at
    // its last price (a flat position without one at 0), accruing coupon
    // interest; a held bond without a price is refused.
    void settleDay(const DayPrices& prices) override;
    // Refuses a held bond without a price, as the portfolio figures do.
    AccountValue value(const DayPrices& prices) const override;

    // ---- reference data ----
    // Adds a bond's reference data; the first of a symbol stays.
    void addReference(std::string symbol, const BondSecuRefData& ref);
    bool hasReference(const std::string& symbol) const { return reference_.count(symbol) != 0; }
    const std::unordered_map<std::string, BondSecuRefData>& reference() const { return reference_; }

    // ---- cash and positions ----
    double cash() const { return money_.info()->cash; }
    // The initial cash and the value of the positions set before the run without cash.
    double principal() const { return money_.info()->initialCash + money_.initialPositionValue(); }
    // The cash the open orders hold reserved.
    double frozenCash() const;
    const BondFees& fees() const { return fees_; }
    const BondSettlementModel& settlement() const { return settlement_; }
    // The symbol's position, made on first use on the clock's trade date;
    // refused for a bond without reference data.
    const BondPosition& position(const std::string& symbol) { return positionOf(symbol); }
    // The symbol's position, null when it has none.
    const BondPosition* findPosition(const std::string& symbol) const { return positions_.find(symbol).get(); }
    size_t positionCount() const { return positions_.size(); }
    // Calls visit(symbol, position) for each position, in the order they
    // were made; the positions are read only.
    template <class Visit>
    void forEachPosition(Visit&& visit) const {
        for (const auto& entry : positions_) visit(entry.first, static_cast<const BondPosition&>(*entry.second));
    }
    // The quantity of the symbol that may be sold: held and not reserved
    // (the position is made on first use).
    long long closable(const std::string& symbol);
    // The held positions at the prices (refused for one without a price).
    double marketValue(const DayPrices& prices) const;
    double realizedProfit() const;

    // ---- orders ----
    // Holds `cash` and the order's ask quantity back for an order that rests
    // with the simulator; release() gives them back.
    void reserve(GeneralOrderInfo& order, double cash);
    void release(const GeneralOrderInfo& order, double cash);
    // Books a trade at once (matching mode 3, updatePosition): a buy takes
    // its cost with the fee, a sell brings its proceeds less fees.
    void buy(const std::string& symbol, long long qty, double price);
    void sell(const std::string& symbol, long long qty, double price);
    // updatePosition outside backtest mode: buys `qty` (qty > 0), else sells
    // -qty, at `price` (at the last price when 0; refused when negative or
    // NaN) as an order of its own, label "__update_position", whose id it
    // returns; a trade the cash or the closable quantity does not allow is
    // rejected with its reason, changing nothing. The engine shows the
    // strategy either (BondUpdateEffects).
    ConstantSP updatePosition(Heap* heap, const std::string& symbol, long long qty, double price) override;
    // The booking of updatePosition: buys `qty` at `price` (qty > 0), else
    // sells -qty, when the cash (with the fee) or the closable quantity
    // allows; returns the reject reason, changing nothing, when not ("" when
    // booked). Refused for a bond without reference data.
    std::string updatePosition(const std::string& symbol, long long qty, double price);
    // setPosition: the position `qty` at `orderPrice`; with useCash its value
    // at `lastPrice` and the fee at `orderPrice` leave the cash, refused with
    // "Insufficient available cash to setPosition. (Available cash: ...)"
    // when not less than the cash; without, its value at `orderPrice` adds
    // to the principal. Refused for a bond without reference data; a refusal
    // changes nothing.
    void setPosition(const std::string& symbol, long long qty, double orderPrice, double lastPrice, bool useCash,
                     bool asLastDay);
    // setPosition, from the strategy with cash used, from the configuration
    // without; a position set with cash notes its last price once it is set.
    void setPositionImpl(const std::string& symbol, long long qty, double orderPrice, double lastPrice, bool useCash,
                         bool asLastDay) override {
        setPosition(symbol, qty, orderPrice, lastPrice, useCash, asLastDay);
        if (useCash) notePrice_(symbol, lastPrice);
    }
    // The day's end: open orders give their cash back and positions their
    // reserved quantities.
    void releaseReservations();

private:
    BondPosition& positionOf(const std::string& symbol);

    AccountState& money_;
    const RunClock& clock_;
    OrderTable& openOrders_;
    BondFees fees_;
    BondSettlementModel settlement_;
    bool exchangeFigures_;
    LastPriceNote notePrice_;
    BondUpdateEffects& effects_;
    std::unordered_map<std::string, BondSecuRefData> reference_;
    PositionMap<BondPosition> positions_;
};

}  // namespace BacktestPlugin
}  // namespace krv
