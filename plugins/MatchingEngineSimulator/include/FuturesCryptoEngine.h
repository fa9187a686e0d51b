// What the futures and crypto engines share on top of the handler map: the
// intake of user-order rows into the handlers' order records, the checked
// per-symbol price band, the direct entries of the backtests, and the decimal
// limit table of the crypto engines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HandlerMapEngine.h"
#include "MESUtil.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "krvplugin/Scratch.h"

namespace krv {
namespace MatchingEnginePlugin {

// The message texts of one engine kind.
struct EngineTexts {
    const char* badQuoteSymbols;
    const char* badUserOrderSymbols;
};

// The columns every user-order table has.
struct UserOrderColumns {
    int symbol, orderType, timestamp, direction, orderId;
};

template <class Handler>
class FuturesCryptoEngine : public HandlerMapEngine<Handler> {
public:
    using Order = typename Handler::Order;
    using Price = typename Handler::Price;

    int decimalScale() const { return decimalScale_; }

protected:
    FuturesCryptoEngine(const std::string& engineType, EngineBuildContext& c, const EngineTexts& texts)
        : HandlerMapEngine<Handler>(engineType, c, texts.badUserOrderSymbols), texts_(texts) {}

    // The crypto engines publish the two entries below.

    // Hands one order or cancel request straight to the symbol's handler,
    // made when missing; the caller has filled its id, type, quantity,
    // price, direction and time (and time in force). No lock: the backtests
    // serialise their calls.
    void submitOrder(const std::string& symbol, Order& order) {
        order.isBuy = order.direction == 1 || order.direction == 4;
        order.sysReceiveTime = Util::getNanoEpochTime() + this->localTimeOffset;
        order.remainQty = order.orderQty;
        order.orderPrice = order.price;
        Handler& handler = this->handlerOf(symbol);
        typename HandlerMapEngine<Handler>::HandlerCall call(*this);
        handler.insertUserOrder(order);
    }

    // Per-symbol limits from a table of (symbol, upLimitPrice, downLimitPrice)
    // with DECIMAL128 limits at the engine's scale. Rows before a refused row
    // stay applied; the refused row changes nothing.
    void setDecimalLimitData(const TableSP& data) {
        LockGuard<GraphMutex> guard(&this->mutex);
        if (data->columns() != 3) throw RuntimeException("the columns of data must be equal to 3");
        ConstantSP symbols = data->getColumn(0), ups = data->getColumn(1), downs = data->getColumn(2);
        if (symbols->getType() != DT_SYMBOL && symbols->getType() != DT_STRING)
            throw RuntimeException("the symbol column must be a string vector or symbol vector");
        if (ups->getType() != DT_DECIMAL128) throw RuntimeException("the upLimitPrice column must be a decimal128 vector");
        if (downs->getType() != DT_DECIMAL128)
            throw RuntimeException("the downLimitPrice column must be a decimal128 vector");
        if (ups->getExtraParamForType() != decimalScale_)
            throw RuntimeException("the scale of upLimitPrice must be equal to the config scale");
        if (downs->getExtraParamForType() != decimalScale_)
            throw RuntimeException("the scale of downLimitPrice must be equal to the config scale");
        const Vector& up = static_cast<const Vector&>(*ups);
        const Vector& down = static_cast<const Vector&>(*downs);
        for (INDEX i = 0, n = symbols->size(); i < n; ++i) {
            int128 u = 0, d = 0;
            up.getDecimal128(i, 1, decimalScale_, &u);
            down.getDecimal128(i, 1, decimalScale_, &d);
            // A null limit means none.
            if (u == NULL_INT128_DECIMAL) u = 0;
            if (d == NULL_INT128_DECIMAL) d = 0;
            this->setPriceBand(symbols->getString(i), u, d);
        }
    }

    // Reads each row's symbol, type, time and direction, then lets
    // `fill(rs, order)` read the rest, gives the order its id and hands it to
    // its symbol's handler before the next row is read.
    template <class Fill>
    ConstantSP intakeUserOrders(const TableSP& table, const UserOrderColumns& x, bool returnIds, Fill fill) {
        MatchingEngineImp::checkSymbolColumn(static_cast<const Vector&>(*table->getColumn(x.symbol)), texts_.badUserOrderSymbols);
        // The engine's cursor is kept between messages; an intake started by
        // an output callback of this one reads through a cursor of its own.
        OrderCursorScope scope(orderRows_, readingOrders_, table);
        ResultSet& rs = scope.cursor();
        VectorSP ids = returnIds ? this->orderIdsResult(rs.rowCount) : VectorSP();
        const bool userOrderIds = this->getArgument().config.outputUserOrderId;
        for (; rs.hasNext(); rs.next()) {
            Order order;
            const KalvString& symbol = rs.getString(x.symbol);
            order.orderType = rs.getInt(x.orderType);
            order.timestamp = rs.getTime(x.timestamp);
            order.direction = rs.getInt(x.direction);
            order.isBuy = order.direction == 1 || order.direction == 4;
            order.sysReceiveTime = Util::getNanoEpochTime() + this->localTimeOffset;
            if (order.orderType == CANCEL_ORDER) {
                order.orderId = rs.getLong(x.orderId);
            } else {
                order.orderId = this->nextOrderId++;
                if (userOrderIds) order.userOrderId = rs.getLong(x.orderId);
            }
            fill(rs, order);
            order.remainQty = order.orderQty;
            order.orderPrice = order.price;
            if (returnIds) ids->appendLong(&order.orderId, 1);
            Handler& handler = this->handlerOf(symbol);
            typename HandlerMapEngine<Handler>::HandlerCall call(*this);
            handler.insertUserOrder(order);
        }
        return returnIds ? ConstantSP(ids) : MatchEngine::void_;
    }

    // Hands a quote to the symbol's handler, made when missing.
    template <class Quote>
    void deliver(const std::string& symbol, Quote& quote) {
        Handler& handler = this->handlerOf(symbol);
        typename HandlerMapEngine<Handler>::HandlerCall call(*this);
        handler.insertQuote(quote);
    }

    // One quote row of a message: its symbol, its handler and its record.
    template <class Quote>
    struct QuoteRow {
        const KalvString* symbol;
        Handler* handler;
        Quote quote;
    };

    // The rows of a quote message, kept to reuse their storage; a message
    // inserted by an output callback of this one gets rows of its own.
    template <class Quote>
    using QuoteRows = plugin::Scratch<std::vector<QuoteRow<Quote>>, plugin::KeepBuffer>;

    // Hands each row's quote to its symbol's handler, in row order. The
    // handlers are found first, so that the lookups of a message overlap
    // rather than wait one by one on memory; feeds often repeat the previous
    // message's symbol order, so a row whose symbol is that of the same row
    // before takes its handler without a lookup.
    template <class Quote>
    void deliverRows(std::vector<QuoteRow<Quote>>& rows) {
        const bool reuse = lastRowsEpoch_ == this->handlerEpoch_;
        for (size_t i = 0; i < rows.size(); ++i) {
            QuoteRow<Quote>& row = rows[i];
            Handler* previous = reuse && i < lastRowHandlers_.size() ? lastRowHandlers_[i] : nullptr;
            row.handler = previous != nullptr && previous->getSymbol() == *row.symbol ? previous
                                                                                       : &this->handlerOf(*row.symbol);
        }
        lastRowHandlers_.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) lastRowHandlers_[i] = rows[i].handler;
        lastRowsEpoch_ = this->handlerEpoch_;
        long long epoch = this->handlerEpoch_;
        for (size_t i = 0; i < rows.size(); ++i) {
            QuoteRow<Quote>& row = rows[i];
            if (epoch != this->handlerEpoch_) {
                // Handlers left the map during an output callback: look the rest up again.
                epoch = this->handlerEpoch_;
                for (size_t j = i; j < rows.size(); ++j) rows[j].handler = nullptr;
            }
            if (row.handler == nullptr) row.handler = &this->handlerOf(*row.symbol);
            typename HandlerMapEngine<Handler>::HandlerCall call(*this);
            row.handler->insertQuote(row.quote);
        }
    }

    // The last construction step of a crypto engine, once its open-order
    // types are set: decimals at `scale`, the config reverted, and an
    // order-detail table with a decimal column at another scale refused.
    void finishDecimalSetup(int scale) {
        decimalScale_ = scale;
        this->openOrderScales_.assign(this->openOrderTypes.size(), scale);
        revertConfig(this->getArgument().config);
        const TableSP& details = this->getArgument().outputTables.orderDetailsOutput;
        for (INDEX i = 0; !details.isNull() && i < details->columns(); ++i)
            if (details->getColumnType(i) == DT_DECIMAL128 && details->getColumnExtraParam(i) != scale)
                throw RuntimeException("the scale of orderDetailsOutput must be equal to the config scale " +
                                       std::to_string(scale));
    }

    const EngineTexts& texts_;
    int decimalScale_ = 0;
    bool readingQuotes_ = false;
    bool readingOrders_ = false;
    ResultSet orderRows_;

private:
    std::vector<Handler*> lastRowHandlers_;
    long long lastRowsEpoch_ = -1;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
