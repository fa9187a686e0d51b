// The engine-level operations every per-symbol engine shares: the handler of
// each symbol, found or created on first use; the symbol list; stopping one
// symbol; the open orders of one symbol or of all; reset; dropping every
// handler; the price band of a symbol; and the intake of user-order messages.
// An engine supplies how a handler is made and how its quotes are read. An
// engine with several quote channels keeps one map per channel (Channels);
// a symbol has a handler in each channel it was used in, and the operations
// above walk the channels in index order.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MESUtil.h"
#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

// The four values an engine builds each of its handlers with. A caller that
// builds a handler for the engine (the backtests) passes these.
struct HandlerArguments {
    const std::string& exchange;
    Config* config;
    const OutputTableList& outputTables;
    ExtraType::MESExtraConfig& extraConfig;
};

// Handler: the per-symbol handler, with reset(bool), getOpenOrders(),
// setPriceBand(upper, lower) and insertUserOrder(UserOrderInfo&).
template <class Handler, int Channels = 1>
class HandlerMapEngine : public MatchingEngineImp {
    static_assert(Channels >= 1, "an engine has at least one channel");

public:
    using HandlerSP = std::shared_ptr<Handler>;
    using HandlerMap = std::unordered_map<std::string, HandlerSP>;

    void reset(bool cancelOpen) override {
        OutputsThenEngine hold(*this);
        extraConfig.nextSeqNum = 1;
        {
            HandlerCall call(*this);
            for (HandlerMap& map : handlers_)
                for (auto& kv : map) kv.second->reset(cancelOpen);
        }
        resetEngineState();
        nextOrderId = 1;
        extraConfig.latestQuoteTime = 0;
    }

    // Each symbol once, also when it has handlers in several channels.
    ConstantSP getAllSymbol() override {
        LockGuard<GraphMutex> guard(&mutex);
        std::vector<std::string> symbols;
        symbols.reserve(handlerCount());
        for (const HandlerMap& map : handlers_)
            for (auto& kv : map) symbols.push_back(kv.first);
        if (Channels > 1) {
            std::sort(symbols.begin(), symbols.end());
            symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
        }
        VectorSP v = Util::createVector(DT_STRING, 0, static_cast<INDEX>(symbols.size()));
        for (const std::string& s : symbols) v->appendString(&s, 1);
        return v;
    }

    // The symbol's handlers (of every channel) go with their orders, without rows.
    void stopMatchEngine(const std::string& symbol) override {
        LockGuard<GraphMutex> guard(&mutex);
        if (handlerCallDepth_ > 0) {
            departures_.push_back(symbol);
            return;
        }
        if (eraseSymbol(symbol)) ++handlerEpoch_;
    }

    // The open orders of one symbol (its channels in index order) or of every handler.
    ConstantSP getOpenOrders(const std::string& symbol) override {
        LockGuard<GraphMutex> guard(&mutex);
        TableSP result = Util::createTable(openOrderNames, openOrderTypes, 0, 1, openOrderScales_);
        if (!symbol.empty()) {
            Handler* found[Channels];
            int count = 0;
            for (HandlerMap& map : handlers_) {
                auto it = map.find(symbol);
                if (it != map.end()) found[count++] = it->second.get();
            }
            // A symbol of one channel: its handler's table as it is.
            if (count == 1) return found[0]->getOpenOrders();
            for (int i = 0; i < count; ++i) appendOpenOrders(result, *found[i]);
            return result;
        }
        for (HandlerMap& map : handlers_)
            for (auto& kv : map) appendOpenOrders(result, *kv.second);
        return result;
    }

    // Prices x1000. A refused band (upper limit below the lower one) leaves the previous band.
    void setLimitDataWithSymbol(const std::string& symbol, double up, double down) override {
        setPriceBand(symbol, std::llround(up * PRICE_SCALE_X1000), std::llround(down * PRICE_SCALE_X1000));
    }

    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override {
        // Engines whose handlers take other order records read their own user orders.
        if constexpr (!std::is_invocable_v<decltype(&Handler::insertUserOrder), Handler&, ExtraType::UserOrderInfo&>) {
            throw RuntimeException("The engine " + getEngineName() + " reads no stock user orders.");
        } else {
            return handleStockUserOrders(msg, returnIds);
        }
    }

    // One order per row, each from a cleared record: a cancel request (type 6)
    // names the order it cancels, any other order takes the next order id.
    ConstantSP handleStockUserOrders(const ConstantSP& msg, bool returnIds) {
        OutputsThenEngine hold(*this);
        const EngineArgument& arg = getArgument();
        const UserOrderTableIndex& x = arg.userOrderIndex;
        TableSP table = getTableForStockFuturesUserOrder(msg, arg);
        auto col = [&](int position) -> const Vector& { return static_cast<const Vector&>(*table->getColumn(position)); };
        const Vector& symbols = col(x.symbol);
        checkSymbolColumn(symbols, badUserOrderSymbols_);
        const Vector& times = col(x.timestamp);
        const Vector& types = col(x.orderType);
        const Vector& prices = col(x.price);
        const Vector& qtys = col(x.qty);
        const Vector& directions = col(x.direction);
        const Vector& ids = col(x.orderId);
        const INDEX rows = directions.size();
        const MESUtil::LongBlockReader readTimes = MESUtil::timeReaderOf(times);
        VectorSP result = returnIds ? orderIdsResult(rows) : VectorSP();

        constexpr int CHUNK = MatchEngine::SCRATCH_ROWS;
        long long tBuf[CHUNK], qBuf[CHUNK], iBuf[CHUNK], outIds[CHUNK];
        int oBuf[CHUNK], dBuf[CHUNK];
        double pBuf[CHUNK];
        for (INDEX start = 0; start < rows; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
            const long long* t = readTimes(times, start, len, tBuf);
            const int* o = types.getIntConst(start, len, oBuf);
            const double* p = prices.getDoubleConst(start, len, pBuf);
            const long long* q = qtys.getLongConst(start, len, qBuf);
            const int* d = directions.getIntConst(start, len, dBuf);
            const long long* id = ids.getLongConst(start, len, iBuf);
            for (int i = 0; i < len; ++i)
                outIds[i] = takeStockOrder(symbols.isNull(start + i) ? std::string() : symbols.getString(start + i),
                                           t[i], o[i], p[i], q[i], d[i], id[i]);
            if (returnIds) result->appendLong(outIds, len);
        }
        return returnIds ? ConstantSP(result) : MatchEngine::void_;
    }

    // A typed order takes the path of one row of a user-order message.
    long long submit(const UserOrder& order) override {
        if constexpr (!std::is_invocable_v<decltype(&Handler::insertUserOrder), Handler&, ExtraType::UserOrderInfo&>) {
            return MatchingEngineImp::submit(order);
        } else {
            OutputsThenEngine hold(*this);
            return takeStockOrder(order.symbol, order.time, order.orderType, order.price, order.qty, order.direction,
                                  order.userOrderId);
        }
    }

    // One stock order or cancel request from its row's values, handed to the
    // symbol's handler; returns its order id. A cancel request (type 6)
    // names the order it cancels, any other order takes the next order id.
    // Callers hold the engine lock.
    long long takeStockOrder(const std::string& symbol, long long time, int type, double price, long long qty,
                             int direction, long long id) {
        ExtraType::UserOrderInfo order;
        order.orderTime = time;
        order.orderType = type;
        order.price = order.origPrice = toPriceX1000(price);
        if (type != CANCEL_ORDER && !isUnpricedMarketType(type) && !onPriceGrid(price, PRICE_SCALE_X1000)) {
            order.priceOffGrid = true;
            order.givenPrice = price;
        }
        order.orderQty = order.remainQty = qty;
        order.isBuy = direction == 1;
        order.directionValid = direction == 1 || direction == 2;
        order.givenDirection = direction;
        if (order.orderType == CANCEL_ORDER) {
            order.orderId = id;
        } else {
            if (getArgument().config.outputUserOrderId) order.userOrderId = id;
            order.orderId = nextOrderId++;
        }
        order.sysReceiveTime = Util::getNanoEpochTime() + localTimeOffset;
        const long long orderId = order.orderId;
        Handler& h = handlerOf(symbol);
        HandlerCall call(*this);
        h.insertUserOrder(order);
        return orderId;
    }

    // The handler of a symbol in a channel (the first channel when not
    // given), made when missing. Callers hold the engine lock, or serialise
    // every call on the engine themselves (the backtests).
    Handler& handlerOf(const std::string& symbol) { return *slotOf(0, symbol); }
    Handler& handlerOf(int channel, const std::string& symbol) { return *slotOf(channel, symbol); }

    // The same as shared ownership, for callers that keep the handler.
    HandlerSP findOrCreateHandler(const std::string& symbol) { return slotOf(0, symbol); }
    HandlerSP findOrCreateHandler(int channel, const std::string& symbol) { return slotOf(channel, symbol); }

    // Hands one quote to the handler of `symbol` (made when missing) as a
    // quote message does, mutualTrigger included. For the backtests, which
    // serialise every call on the engine themselves.
    template <class Quote>
    void deliverQuoteTo(const std::string& symbol, Quote& quote, long long time) {
        Handler* own = slotOf(0, symbol).get();
        deliverQuote(own, quote, time);
    }

    // What the engine builds each handler with.
    HandlerArguments handlerArguments() {
        EngineArgument& arg = getArgument();
        return HandlerArguments{arg.exchange, &arg.config, arg.outputTables, extraConfig};
    }

    // The handlers of one channel.
    const HandlerMap& handlers(int channel = 0) const { return handlers_[channel]; }

    // The handlers of every channel.
    size_t handlerCount() const {
        size_t n = 0;
        for (const HandlerMap& map : handlers_) n += map.size();
        return n;
    }

protected:
    HandlerMapEngine(const std::string& engineType, EngineBuildContext& c, const char* badUserOrderSymbols)
        : MatchingEngineImp(engineType, c.argument.name, c.creatorUser, c.dummyTable, c.argument, c.extraConfig),
          badUserOrderSymbols_(badUserOrderSymbols) {}

    virtual HandlerSP makeHandler(const std::string& symbol) = 0;

    // The id vector an order message returns: a new one every message, the
    // caller's to keep.
    static VectorSP orderIdsResult(INDEX rows) { return Util::createVector(DT_LONG, 0, rows); }

    // Sets the band of the symbol's handler in every channel, each made when missing.
    template <class Price>
    void setPriceBand(const std::string& symbol, Price up, Price down) {
        LockGuard<GraphMutex> guard(&mutex);
        for (int channel = 0; channel < Channels; ++channel) handlerOf(channel, symbol).setPriceBand(up, down);
    }
    // What an engine keeps of its own beside its handlers, cleared by reset.
    virtual void resetEngineState() {}

    void dropHandlers() override {
        if (handlerCallDepth_ > 0) {
            dropAllHandlers_ = true;
            return;
        }
        for (HandlerMap& map : handlers_) map.clear();
        ++handlerEpoch_;
    }

    // Marks a call into the handlers. A handler's output table may call back
    // into the engine (a trade callback that submits an order, stops a symbol
    // or drops the engine); while any handler call runs, the handler map does
    // not change under the walks over it: handlers made then wait in
    // arrivals_, stops and drops are noted, and the outermost call applies
    // them when it ends.
    class HandlerCall {
    public:
        explicit HandlerCall(HandlerMapEngine& engine) : engine_(engine) { ++engine_.handlerCallDepth_; }
        ~HandlerCall() {
            if (--engine_.handlerCallDepth_ == 0 && engine_.hasDeferredHandlerChanges())
                engine_.applyDeferredHandlerChanges();
        }
        HandlerCall(const HandlerCall&) = delete;
        HandlerCall& operator=(const HandlerCall&) = delete;

    private:
        HandlerMapEngine& engine_;
    };

    // Holds the engine (OutputsThenEngine) for one quote message and marks it as being read
    // (`reading`): the engine's read cursors serve one quote message at a
    // time, so an output callback of this one cannot insert another.
    class QuoteIntake {
    public:
        QuoteIntake(HandlerMapEngine& engine, bool& reading) : hold_(engine), reading_(reading) {
            if (reading_)
                throw RuntimeException(
                    "[PLUGIN::MatchingEngineSimulator]: Market data cannot be inserted into the engine " +
                    engine.getEngineName() + " while it is matching an earlier market data message.");
            reading_ = true;
        }
        ~QuoteIntake() { reading_ = false; }
        QuoteIntake(const QuoteIntake&) = delete;
        QuoteIntake& operator=(const QuoteIntake&) = delete;

    private:
        OutputsThenEngine hold_;
        bool& reading_;
    };

    // Hands a quote to its symbol's handler, or with mutualTrigger to it and
    // lets every other handler release what is due by the quote's time.
    template <class Quote>
    void deliverQuote(Handler* own, Quote& quote, long long time) {
        HandlerCall call(*this);
        if (!extraConfig.mutualTrigger) {
            own->insertQuote(quote);
            return;
        }
        extraConfig.latestQuoteTime = std::max(extraConfig.latestQuoteTime, time);
        for (HandlerMap& map : handlers_)
            for (auto& kv : map) {
                if (kv.second.get() == own)
                    kv.second->insertQuote(quote);
                else
                    kv.second->triggerUserOrder(time, false);
            }
    }

    std::array<HandlerMap, Channels> handlers_;
    // The scales of the open-order columns (decimal columns of the crypto engines); empty: none.
    std::vector<int> openOrderScales_;
    // Grows whenever handlers leave the map, so that pointers kept to them are renewed.
    long long handlerEpoch_ = 0;

private:
    // A handler made while handlers are called, entered into its channel's map afterwards.
    struct Arrival {
        int channel;
        std::string symbol;
        HandlerSP handler;
    };

    // The map's (or, while handlers are called, the arrivals') entry of the symbol.
    const HandlerSP& slotOf(int channel, const std::string& symbol) {
        HandlerMap& map = handlers_[channel];
        auto it = map.find(symbol);
        if (it != map.end()) return it->second;
        if (handlerCallDepth_ > 0) {
            for (Arrival& arrival : arrivals_)
                if (arrival.channel == channel && arrival.symbol == symbol) return arrival.handler;
            arrivals_.push_back(Arrival{channel, symbol, makeHandler(symbol)});
            return arrivals_.back().handler;
        }
        return map.emplace(symbol, makeHandler(symbol)).first->second;
    }

    // Whether the symbol had a handler in any channel.
    bool eraseSymbol(const std::string& symbol) {
        bool erased = false;
        for (HandlerMap& map : handlers_) erased = map.erase(symbol) != 0 || erased;
        return erased;
    }

    // Appends a handler's open orders to `result` when it has any.
    static void appendOpenOrders(const TableSP& result, Handler& handler) {
        ConstantSP t = handler.getOpenOrders();
        if (t->size() == 0) return;
        std::vector<ConstantSP> values{t};
        INDEX inserted = 0;
        std::string err;
        if (!result->append(values, inserted, err)) throw RuntimeException("failed to getOpenOrders: " + err);
    }

    bool hasDeferredHandlerChanges() const { return !arrivals_.empty() || !departures_.empty() || dropAllHandlers_; }
    void applyDeferredHandlerChanges() {
        std::vector<Arrival> arrivals;
        arrivals.swap(arrivals_);
        for (Arrival& arrival : arrivals)
            handlers_[arrival.channel].emplace(std::move(arrival.symbol), std::move(arrival.handler));
        std::vector<std::string> departures;
        departures.swap(departures_);
        const bool dropAll = dropAllHandlers_;
        dropAllHandlers_ = false;
        for (const std::string& symbol : departures) eraseSymbol(symbol);
        if (dropAll)
            for (HandlerMap& map : handlers_) map.clear();
        // Arrivals keep their addresses; only handlers that leave end pointers to them.
        if (!departures.empty() || dropAll) ++handlerEpoch_;
    }

    const char* badUserOrderSymbols_;
    int handlerCallDepth_ = 0;
    std::vector<Arrival> arrivals_;
    std::vector<std::string> departures_;
    bool dropAllHandlers_ = false;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
