// Order intake of the engine: strategy order messages read, checked and
// turned into order records, the shared row checks, the order status setter
// and the manager's cancel; then the algorithm orders (closing orders, stop-loss
// and take-profit levels watched on every price, their child orders).

#include "engine/EngineBase.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "core/AccountPolicy.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "orders/AlgoSubOrders.h"
#include "orders/OrderChecks.h"

// ==========================================================================
// Strategy order messages: choosing the message form by account kind and
// algorithm type, reading and checking the rows in chunks of at most 1024,
// and turning each row into an order record; the row checks the account
// engines share, the limit-price rejection test, the order status setter and
// the manager's cancel.

namespace krv {
namespace BacktestPlugin {

namespace {

// The table is built on the first call and lives until the program ends, so callers may hold a
// pointer to it. Its keys and categories run in parallel: entry i of one describes entry i of the
// other. BasicTupleOrder reads its elements by the same positions, so reordering the fields here
// means changing row() too.
const OrderCheckTable& basicUserOrderCheck() {
    static const OrderCheckTable table{
        "[PLUGIN::BACKTEST] User order msg need symbol, timestamp, order type, price, order quantity and order flag "
        "these six fields.",
        {ORDER_SYMBOL, ORDER_TIMESTAMP, ORDER_TYPE, ORDER_PRICE, ORDER_QTY, ORDER_DIRECTION},
        {LITERAL, TEMPORAL, INTEGRAL, FLOATING, INTEGRAL, INTEGRAL}};
    return table;
}

// Price and quantity come once per side here, so the Bond branch of the extraction fills the bid
// and ask fields of a record and leaves the single price and quantity alone. Keys and categories
// must stay the same length and order.
const OrderCheckTable& bondUserOrderCheck() {
    static const OrderCheckTable table{
        "[PLUGIN::BACKTEST] User order msg need symbol, timestamp, orderType, settlType, bidPrice, bidQty, askPrice, "
        "askQty, direction, orderId and channel these eleven fields.",
        {ORDER_SYMBOL, ORDER_TIMESTAMP, ORDER_TYPE, ORDER_SETTL_TYPE, ORDER_BID_PRICE, ORDER_BID_QTY, ORDER_ASK_PRICE,
         ORDER_ASK_QTY, ORDER_DIRECTION, ORDER_ID, ORDER_CHANNEL},
        {LITERAL, TEMPORAL, INTEGRAL, INTEGRAL, FLOATING, INTEGRAL, FLOATING, INTEGRAL, INTEGRAL, INTEGRAL, LITERAL}};
    return table;
}

// The form decides which columns are read and how a row is checked; the table decides what the
// message must hold. They are chosen together so that each column read later has been required
// first. The table pointer is borrowed from a static and is not freed.
struct FormChoice {
    OrderForm form;
    const OrderCheckTable* table;
};

// The order of the tests matters. Bilateral wins even in a sub-account, and a sub-account or a
// stop order overrides the form of the account kind: a Basic kind sent a stop type is read with
// the Algo table. The kind's own form counts when neither applies, and a value outside the three
// cases is refused.
FormChoice chooseForm(const AccountPolicy& policy, AlgoType algoType) {
    if (algoType == AlgoType::BILATERAL) return {OrderForm::Bilateral, &bilateralAlgoUserOrderCheck()};
    if (policy.subAccount() || isStopAlgoType(algoType)) return {OrderForm::Algo, &algoUserOrderCheck()};
    switch (policy.rules().orderForm) {
        case OrderForm::Basic: return {OrderForm::Basic, &basicUserOrderCheck()};
        case OrderForm::Futures: return {OrderForm::Futures, &userOrderCheck()};
        case OrderForm::Bond: return {OrderForm::Bond, &bondUserOrderCheck()};
        default: throw RuntimeException("[PLUGIN::BACKTEST] Invalid strategy group during extract user order info.");
    }
}

// Readers of rows [start, start + n) of one message field. A tuple message of
// one row may hold a scalar; it reads as a column of one value.
char* const* readTexts(const ConstantSP& field, INDEX start, int n, char** buf) {
    // A scalar ignores start and n and fills one slot, which is enough because it stands for a
    // one-row message. The slot points at the text held by the field, so the field has to outlive
    // the use of the result.
    if (field->isScalar()) {
        buf[0] = const_cast<char*>(field->getStringRef().c_str());
        return buf;
    }
    // The cast is unchecked, so a field that is not a scalar has to be a vector here. The result
    // may point into the vector's own storage instead of buf, so callers must read through the
    // returned pointer and not through the buffer they passed.
    return static_cast<const Vector*>(field.get())->getStringConst(start, n, buf);
}
const long long* readLongs(const ConstantSP& field, INDEX start, int n, long long* buf) {
    if (field->isScalar()) {
        buf[0] = field->getLong();
        return buf;
    }
    return static_cast<const Vector*>(field.get())->getLongConst(start, n, buf);
}
const int* readInts(const ConstantSP& field, INDEX start, int n, int* buf) {
    if (field->isScalar()) {
        buf[0] = field->getInt();
        return buf;
    }
    return static_cast<const Vector*>(field.get())->getIntConst(start, n, buf);
}
const double* readDoubles(const ConstantSP& field, INDEX start, int n, double* buf) {
    if (field->isScalar()) {
        buf[0] = field->getDouble();
        return buf;
    }
    return static_cast<const Vector*>(field.get())->getDoubleConst(start, n, buf);
}

bool isIn(int value, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Bond rows; a zero quantity on one side is a one-sided quote.
void checkBondOrderRow(int orderType, double bidPrice, double askPrice, long long bidQty, long long askQty) {
    // Types are matched against a list because the accepted codes have gaps: 2 and 6 are refused.
    // The number test comes before the sign tests because NaN compares false with everything and
    // would slip past a test for less than zero.
    if (!isIn(orderType, {1, 3, 4, 5, 7, 8}))
        throw RuntimeException("[PLUGIN::BACKTEST] Only support 1,3,4,5,7,8 order type in bond backtest.");
    if (AccountPolicy::notANumber(bidPrice) || AccountPolicy::notANumber(askPrice))
        throw RuntimeException("[PLUGIN::BACKTEST] Bid or ask price is not a number.");
    if (bidPrice < 0 || askPrice < 0) throw RuntimeException("[PLUGIN::BACKTEST] Bid or ask price can't less than 0.");
    // Zero is let through here, and the test after this one looks at the sides in use. For type 1,
    // bidQty 100 at bidPrice 0 is refused, while bidQty 0 at bidPrice 0 with askQty 100 at
    // askPrice 101.5 passes.
    if (bidQty < 0 || askQty < 0) throw RuntimeException("[PLUGIN::BACKTEST] Bid or ask qty can't less than 0.");
    // A side that trades at its own limit price (type 1) needs a price above zero.
    if (orderType == 1 &&
        ((bidQty > 0 && bidPrice == 0) || (askQty > 0 && askPrice == 0)))
        throw RuntimeException("[PLUGIN::BACKTEST] Bid or ask price of a limit order must be greater than zero.");
}

// Bilateral quote rows (futures and option accounts).
void checkBilateralOrderRow(const AccountPolicy& policy, Strategy group, const char* symbol, int orderType,
                            int bidFlag, int askFlag, double bidPrice, double askPrice, long long bidQty,
                            long long askQty) {
    // Each leg carries its own direction code, and the two legs accept different pairs. The raw
    // integer is cast first and judged by the helper, so a code outside the enumeration is refused
    // here and does not reach a record.
    if (!isBidLegDirection(static_cast<Direction>(bidFlag)))
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid bid order direction, should be 1 or 3.");
    if (!isAskLegDirection(static_cast<Direction>(askFlag)))
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid ask order direction, should be 2 or 4.");
    if (!policy.bilateralOrderTypeOk(orderType))
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid order type " + std::to_string(orderType) + " for " +
                               getAccountString(group, false, false) + " backtest.");
    // The policy has already accepted the type for the account kind; this adds a condition on the
    // symbol, which the policy call was not given.
    if (static_cast<OrderTypeCode>(orderType) == OrderTypeCode::XSHE_MARKET && !isXSHESuffix(symbol))
        throw RuntimeException("[PLUGIN::BACKTEST] Only xshe stock support order type 4.");
    // Both legs need a quantity, unlike a bond row, where one side may be zero.
    if (bidQty <= 0 || askQty <= 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Order bid qty and ask qty must greater than zero.");
    if (AccountPolicy::notANumber(bidPrice) || AccountPolicy::notANumber(askPrice))
        throw RuntimeException("[PLUGIN::BACKTEST] Order bid price and ask price are not numbers.");
    if (bidPrice < 0 || askPrice < 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Order bid price and ask price can't less than zero.");
    // A zero price is refused for limit orders alone; with the other accepted types it passes,
    // since the test above stops only negative prices.
    if (static_cast<OrderTypeCode>(orderType) == OrderTypeCode::LIMIT && (bidPrice == 0 || askPrice == 0))
        throw RuntimeException("[PLUGIN::BACKTEST] Order bid price and ask price of a limit order must be greater than zero.");
}

// A new order record of `orders`, its common fields set: a new id, status
// new, the time as its update time.
GeneralOrderInfo& newOrder(std::vector<GeneralOrderInfo>& orders, long long& nextOrderId, const char* symbol,
                           const std::string& label, int typeCode, long long time, const char* account) {
    // The returned reference points into the vector, so it is good only until the next record is
    // added. Callers finish filling one record before they ask for another.
    orders.emplace_back();
    GeneralOrderInfo& order = orders.back();
    order.symbol = symbol;
    order.label = label;
    order.status = OrderStatus::NEW;
    order.orderType = static_cast<OrderTypeCode>(typeCode);
    // The counter is the engine's own, passed by reference. At 41 the order gets 41 and the
    // counter moves to 42, so the rows of one message get consecutive ids, which lets
    // submittedOrderIds describe them with a first id and a count.
    order.orderId = nextOrderId++;
    order.time = time;
    order.updateTime = time;
    order.account = account;
    return order;
}

// The six fields of a basic order given as a tuple of scalars, the form a
// strategy's own call builds, read element by element. False when the message
// needs the general reading: not a tuple of six scalars, an empty element
// (read with its default) or a category the general reading refuses (it
// reports the error).
struct BasicTupleOrder {
    // The elements are held here so that the text pointer handed out by row() stays good; the
    // tuple must outlive the row made from it.
    ConstantSP items[6];
    bool read(const ConstantSP& message) {
        // The null test has to come first because the others call through the pointer. A table is
        // ruled out before the shape is examined, and a plain typed vector of six values is not a
        // tuple, so it goes to the general reading.
        if (message.isNull() || message->isTable() || !message->isVector() || message->getType() != DT_ANY ||
            message->size() != 6)
            return false;
        DATA_CATEGORY categories[6];
        for (INDEX i = 0; i < 6; ++i) {
            items[i] = message->get(i);
            if (items[i].isNull() || !items[i]->isScalar()) return false;
            categories[i] = typeCategory(items[i]->getType());
        }
        return basicOrderCategoriesFit(categories);
    }
    // Call this only after read() has returned true, since it uses the elements without testing
    // them. The getters convert, so a quantity sent as a double or a price sent as an integer is
    // taken in the type the row needs.
    BasicOrderRow row() const {
        BasicOrderRow r;
        r.symbol = items[0]->getStringRef().c_str();
        r.time = items[1]->getLong();
        r.type = items[2]->getInt();
        r.price = items[3]->getDouble();
        r.qty = items[4]->getLong();
        r.direction = items[5]->getInt();
        return r;
    }
};

// The form of a basic order: no sub-account, no stop order, an account kind
// whose orders take the basic fields.
bool basicForm(const AccountPolicy& policy, AlgoType algoType) {
    // These conditions repeat the path through chooseForm that ends in Basic, and the two must
    // stay in step. Otherwise extractBasicOrder and extractUserOrderInfo would treat the same
    // order differently. A CLOSE_OPPOSITE order does not leave the basic form by itself.
    return algoType != AlgoType::BILATERAL && !policy.subAccount() && !isStopAlgoType(algoType) &&
           policy.rules().orderForm == OrderForm::Basic;
}

// The basic order `row`, checked, as a new record of `orders`.
void addBasicOrder(const AccountPolicy& policy, const BasicOrderRow& row, const std::string& label,
                   AlgoType recordAlgoType, const char* account, long long& nextOrderId,
                   std::vector<GeneralOrderInfo>& orders) {
    // The check throws on a bad row, so it runs before newOrder: a refused row adds no record and
    // uses up no id.
    policy.checkBasicOrderRow(row.symbol, row.direction, row.type, row.price, row.qty);
    GeneralOrderInfo& order = newOrder(orders, nextOrderId, row.symbol, label, row.type, row.time, account);
    order.direction = static_cast<Direction>(row.direction);
    order.price = row.price;
    order.qty = row.qty;
    order.algoType = recordAlgoType;
    // The policy is asked about the record's direction, so the direction has to be set before this
    // line.
    if (policy.repaysQuantity(order.direction)) order.repayQty = row.qty;
}

// The algorithm type an order record keeps.
AlgoType recordedAlgoType(AlgoType algoType) {
    // Only types that later steps treat specially are kept; the rest become NONE. Bilateral also
    // maps to NONE here, and the extraction loop writes that type into the record itself.
    return (isStopAlgoType(algoType) || algoType == AlgoType::CLOSE_OPPOSITE) ? algoType : AlgoType::NONE;
}

// The kind's own name, also in a multi-asset account.
const char* accountNameOf(Strategy group) {
    const char* named = accountRules(group).nameOf(false);
    return named != nullptr ? named : "";
}

}  // namespace

// Integer and floating values may stand in for each other, and nothing else may. LITERAL,
// TEMPORAL, INTEGRAL, INTEGRAL, FLOATING, INTEGRAL fits although price and quantity are swapped in
// category; an integer in the symbol position does not. The argument must point at six entries.
bool basicOrderCategoriesFit(const DATA_CATEGORY* categories) {
    const std::vector<DATA_CATEGORY>& expected = basicUserOrderCheck().categories;
    if (expected.size() != 6) return false;
    for (size_t i = 0; i < 6; ++i) {
        const DATA_CATEGORY actual = categories[i];
        const bool numericSwap =
            (actual == INTEGRAL && expected[i] == FLOATING) || (actual == FLOATING && expected[i] == INTEGRAL);
        if (actual != expected[i] && !numericSwap) return false;
    }
    return true;
}

// The entry for a caller that already has the six values and no message object. False means the
// order needs another form, and it is returned before a record or an id is taken, so the caller
// can still go through extractUserOrderInfo. A row that breaks a rule throws instead.
bool BacktestEngine::extractBasicOrder(const BasicOrderRow& row, const std::string& label, int algoTypeCode,
                                       std::vector<GeneralOrderInfo>& orders) {
    const AlgoType algoType = static_cast<AlgoType>(algoTypeCode);
    const AccountPolicy& policy = accountPolicy(config_);
    if (!basicForm(policy, algoType)) return false;
    const size_t first = orders.size();
    addBasicOrder(policy, row, label, recordedAlgoType(algoType), accountNameOf(config_.strategy),
                  this->orders().nextOrderId(), orders);
    raiseToQuotationTime(orders, first);
    return true;
}

// In snapshot data an order may not be dated before the last message the engine has seen. With the
// last message at 09:30:03, an order stamped 09:30:01 moves to 09:30:03 and one stamped 09:30:05
// keeps its time. Records before index first belong to earlier calls and are left as they are.
void BacktestEngine::raiseToQuotationTime(std::vector<GeneralOrderInfo>& orders, size_t first) const {
    if (!isSnapshot(config_.dataType)) return;
    const long long seen = clock().lastMsgTime();
    // Zero is taken as no message seen yet, so there is nothing to raise the times to.
    if (seen == 0) return;
    for (size_t i = first; i < orders.size(); ++i) {
        GeneralOrderInfo& order = orders[i];
        if (order.time >= seen) continue;
        order.time = seen;
        order.updateTime = seen;
    }
}

// Appends one record per message row to orders. The form is settled first, then either the
// six-element tuple is read in place or the fields are gathered into the engine's map and worked
// through in chunks, each read by column, checked, then built. Bad input is reported by exception,
// not by a return value.
void BacktestEngine::extractUserOrderInfo(const ConstantSP& message, const std::string& label, int algoTypeCode,
                                          std::vector<GeneralOrderInfo>& orders) {
    const AlgoType algoType = static_cast<AlgoType>(algoTypeCode);
    const Strategy group = config_.strategy;
    const AccountPolicy& policy = accountPolicy(config_);
    // One rule of the account kind serves two purposes: it admits bilateral quotes here, and below
    // it decides whether Algo rows carry the symbol source, stop price and time in force.
    const bool derivativeOrders = policy.rules().takesBilateralOrders;
    if (algoType == AlgoType::BILATERAL) {
        if (config_.isJIT) throw RuntimeException("[PLUGIN::BACKTEST] Not support bilateral order in JIT mode yet.");
        // The bilateral form lacks the fields the other kinds read.
        if (!derivativeOrders)
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Only futures and option backtest support algorithm type 8 and 9.");
    }
    const FormChoice choice = chooseForm(policy, algoType);
    const OrderForm form = choice.form;
    const char* account = accountNameOf(group);
    const AlgoType recordAlgoType = recordedAlgoType(algoType);
    if (form == OrderForm::Basic) {
        // One order per call is the usual strategy: its tuple is read in
        // place, without the field table the general reading fills and
        // empties (bench/backtest/bench_jit_backtest.py, JIT run).
        BasicTupleOrder tuple;
        // A false result is not an error. Control falls through to the general reading, which
        // accepts tables and column tuples and raises the precise message for bad fields.
        if (tuple.read(message)) {
            const size_t first = orders.size();
            addBasicOrder(policy, tuple.row(), label, recordAlgoType, account, this->orders().nextOrderId(), orders);
            raiseToQuotationTime(orders, first);
            return;
        }
    }
    const size_t first = orders.size();
    int n = 0;
    // The field map is the engine's, kept between messages so that reading one
    // allocates nothing; an extraction inside another uses its own. The
    // values are let go on every way out.
    auto lease = orderMessageFields.lend();
    // The map belongs to the lease, so the lease has to stay in scope for as long as fields, and
    // the references taken from it below, are used.
    OrderFields& fields = lease->values;
    checkUserOrderInfo(message, choice.table->message, choice.table->keys, choice.table->categories, this->orders().orderColumns(), n,
                       fields);
    // A message without rows leaves orders unchanged and takes no ids.
    if (n <= 0) return;

    const bool stopOrder = isStopAlgoType(algoType);
    // symbolSource, stopPrice and timeInForce: futures and option orders and stop orders.
    const bool withSource = form == OrderForm::Futures || (form == OrderForm::Algo && (derivativeOrders || stopOrder));
    // A bilateral row has a flag for each leg instead of one direction, so that column is not part
    // of its message.
    const bool withDirection = form != OrderForm::Bilateral;
    const bool withPriceQty = form == OrderForm::Algo || form == OrderForm::Basic || form == OrderForm::Futures;

    // The run loops keep their chunk in the symbol, time and date arrays
    // while a callback submits orders, so extraction reads into the others.
    BacktestBuffers& b = cursor().buffers();
    AlgoOrderHandler& a = algoOrders();
    const ConstantSP& symbolField = fields[ORDER_SYMBOL];
    const ConstantSP& timeField = fields[ORDER_TIMESTAMP];
    const ConstantSP& typeField = fields[ORDER_TYPE];

    // Room for the whole message is made at once, so adding the records below does not move the
    // ones already built.
    orders.reserve(orders.size() + static_cast<size_t>(n));
    // A message of 2500 rows is taken as 1024, 1024 and 452. The buffers are reused by the next
    // chunk, so whatever a record needs has to be taken from them before the loop goes round.
    for (INDEX start = 0; start < n; start += BACKTEST_BATCH) {
        const int count = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, n - start));
        // The buffers serve as scratch space and their names do not tell what they hold here:
        // labels receives the symbols and orderIds the times.
        char* const* symbols = readTexts(symbolField, start, count, b.labels);
        const long long* times = readLongs(timeField, start, count, b.orderIds);
        const int* types = readInts(typeField, start, count, b.orderTypes);
        // A pointer left null means the form has no such column. Each use below must therefore sit
        // under the same condition as the read that filled it.
        char* const* sources = nullptr;
        char* const* channels = nullptr;
        const int *directions = nullptr, *settlTypes = nullptr, *timeInForces = nullptr, *bidFlags = nullptr,
                  *askFlags = nullptr;
        const double *prices = nullptr, *stopPrices = nullptr, *bidPrices = nullptr, *askPrices = nullptr,
                     *takeProfits = nullptr, *slippages = nullptr;
        const long long *qtys = nullptr, *bidQtys = nullptr, *askQtys = nullptr, *expireTimes = nullptr;
        if (withDirection) directions = readInts(fields[ORDER_DIRECTION], start, count, b.directions);
        if (withPriceQty) {
            prices = readDoubles(fields[ORDER_PRICE], start, count, b.prices);
            qtys = readLongs(fields[ORDER_QTY], start, count, b.qtys);
        }
        if (withSource || form == OrderForm::Bilateral)
            sources = readTexts(fields[ORDER_SYMBOL_SOURCE], start, count, b.symbolSources);
        if (withSource) {
            stopPrices = readDoubles(fields[ORDER_STOP_PRICE], start, count, b.stopPrices);
            timeInForces = readInts(fields[ORDER_TIME_IN_FORCE], start, count, b.timeInForces);
        }
        // These three columns are read together, so a filled takeProfits pointer later tells the
        // building loop that slippages and expireTimes are there too.
        if (form == OrderForm::Algo && stopOrder) {
            takeProfits = readDoubles(fields[ORDER_TAKE_PROFIT_PRICE], start, count, a.takeProfitPrices);
            slippages = readDoubles(fields[ORDER_SLIPPAGE], start, count, a.slippages);
            expireTimes = readLongs(fields[ORDER_EXPIRE_TIME], start, count, a.expireTimes);
        }
        if (form == OrderForm::Bond || form == OrderForm::Bilateral) {
            bidPrices = readDoubles(fields[ORDER_BID_PRICE], start, count, b.bidPrices);
            bidQtys = readLongs(fields[ORDER_BID_QTY], start, count, b.bidQtys);
            askPrices = readDoubles(fields[ORDER_ASK_PRICE], start, count, b.askPrices);
            askQtys = readLongs(fields[ORDER_ASK_QTY], start, count, b.askQtys);
        }
        if (form == OrderForm::Bond) {
            settlTypes = readInts(fields[ORDER_SETTL_TYPE], start, count, b.settlTypes);
            channels = readTexts(fields[ORDER_CHANNEL], start, count, b.channels);
        }
        if (form == OrderForm::Bilateral) {
            bidFlags = readInts(fields[ORDER_BID_OFFSET_FLAG], start, count, a.bidOffsetFlags);
            askFlags = readInts(fields[ORDER_ASK_OFFSET_FLAG], start, count, a.askOffsetFlags);
        }

        // Every row of the chunk is checked before any record of it is built.
        for (int k = 0; k < count; ++k) {
            // Each form goes to the check that fits the columns it has read; Algo and Futures rows
            // share the last branch. A bad row throws here, before this chunk has taken any id.
            if (form == OrderForm::Basic)
                policy.checkBasicOrderRow(symbols[k], directions[k], types[k], prices[k], qtys[k]);
            else if (form == OrderForm::Bond)
                checkBondOrderRow(types[k], bidPrices[k], askPrices[k], bidQtys[k], askQtys[k]);
            else if (form == OrderForm::Bilateral)
                checkBilateralOrderRow(policy, group, symbols[k], types[k], bidFlags[k], askFlags[k], bidPrices[k],
                                       askPrices[k], bidQtys[k], askQtys[k]);
            else
                policy.checkOrderRow(symbols[k], directions[k], types[k], prices[k], qtys[k]);
        }

        // Row k becomes the k-th new record of the chunk, so message order, record order and id
        // order agree.
        for (int k = 0; k < count; ++k) {
            GeneralOrderInfo& order =
                newOrder(orders, this->orders().nextOrderId(), symbols[k], label, types[k], times[k], account);
            if (form == OrderForm::Bilateral) {
                // The record as a whole gets a direction of its own, and the real directions stay
                // in the two flags. The row is done at this point: the continue skips the single
                // direction, price and quantity, whose arrays are null for this form.
                order.direction = Direction::BILATERAL;
                order.algoType = AlgoType::BILATERAL;
                order.symbolSource = sources[k];
                order.bidOffsetFlag = bidFlags[k];
                order.bidPrice = bidPrices[k];
                order.bidQty = bidQtys[k];
                order.askOffsetFlag = askFlags[k];
                order.askPrice = askPrices[k];
                order.askQty = askQtys[k];
                continue;
            }
            order.direction = static_cast<Direction>(directions[k]);
            if (form == OrderForm::Bond) {
                order.settlType = settlTypes[k];
                order.bidPrice = bidPrices[k];
                order.bidQty = bidQtys[k];
                order.askPrice = askPrices[k];
                order.askQty = askQtys[k];
                order.channel = channels[k];
            } else {
                order.price = prices[k];
                order.qty = qtys[k];
            }
            order.algoType = recordAlgoType;
            if (withSource) {
                order.symbolSource = sources[k];
                order.stopPrice = stopPrices[k];
                order.timeInForce = timeInForces[k];
            }
            // This reads the quantity and direction from the record, so it must come after both
            // have been set.
            if (policy.repaysQuantity(order.direction)) order.repayQty = order.qty;
            if (takeProfits != nullptr) {
                order.takeProfitPrice = takeProfits[k];
                order.slippage = slippages[k];
                order.expireTime = expireTimes[k];
            }
        }
    }
    // first was taken before the loop, so the rows of all chunks are adjusted in one pass.
    raiseToQuotationTime(orders, first);
}

// Relies on the ids of one submission being consecutive: first 42 and count 3 give 42, 43, 44.
// Both numbers are narrowed to INDEX, so they have to fit that type.
ConstantSP BacktestEngine::submittedOrderIds(long long first, long long count) {
    // A new vector per submission: the strategy may keep the ids it was given.
    return Util::createIndexVector(static_cast<INDEX>(first), static_cast<INDEX>(count));
}

// The general row check, as for Futures and Algo rows, for a single order that is not in a
// message. It returns nothing; a broken rule throws.
void BacktestEngine::checkOrderValid(const std::string& symbol, int direction, int orderType, double price,
                                     long long qty) {
    accountPolicy(config_).checkOrderRow(symbol.c_str(), direction, orderType, price, qty);
}

// Looks up the limit that matters for the side, the upper one for a buy and the lower one for a
// sell, and leaves the decision to the overload below. Tick data is exempt here, before any price
// is looked up.
bool BacktestEngine::checkRejectLimitPrice(const std::string& symbol, Direction direction, double price,
                                           std::string& reason) {
    if (config_.dataType == DATA_TICK) return false;
    const bool buy = isBuyDirection(direction);
    const double limit = getPriceHelper(symbol, buy ? upLimitPrices() : downLimitPrices());
    return checkRejectLimitPrice(symbol, direction, price, limit, reason);
}

// Tells whether an order must be refused because its own price or the market sits at the limit.
// The tests run from the order price to the market price and the first hit names the subject of
// the message. For data types that are bars but not minute bars, the order price is the sole test.
bool BacktestEngine::checkRejectLimitPrice(const std::string& symbol, Direction direction, double price, double limit,
                                           std::string& reason) {
    const int dataType = config_.dataType;
    const bool buy = isBuyDirection(direction);
    const char* subject = nullptr;
    if (buy) {
        // A limit of zero or less switches the test off. With an upper limit of 11.00, a buy at
        // 11.00 is refused for its own price; a buy at 10.90 is refused on minute bars when the
        // low is 11.00, as the whole bar then traded at the limit.
        if (limit > 0) {
            if (price >= limit)
                subject = "The order price";
            else if (dataType == DATA_MINUTE_BAR && getPriceHelper(symbol, lowPrices()) >= limit)
                subject = "The low price";
            else if (!isBar(dataType) && getPriceHelper(symbol, lastPrices()) >= limit)
                subject = "The latest price";
        }
    } else {
        // The mirror image for sells. With a lower limit of 9.00, a sell at 9.00 is refused; a
        // sell at 9.10 is refused on minute bars when the high is 9.00, or on data that is not
        // bars when the last price is 9.00.
        if (limit > 0) {
            if (limit >= price)
                subject = "The order price";
            else if (dataType == DATA_MINUTE_BAR && limit >= getPriceHelper(symbol, highPrices()))
                subject = "The high price";
            else if (!isBar(dataType) && getPriceHelper(symbol, lastPrices()) <= limit)
                subject = "The latest price";
        }
    }
    // reason is written only for a refusal; on acceptance it keeps what the caller had in it.
    if (subject == nullptr) return false;
    reason = std::string("[PLUGIN::BACKTEST] ") + subject +
             (buy ? " is greater than or equal to the limit up price."
                  : " is less than or equal to the limit down price.");
    return true;
}

// The work is done by the order store; the result carries no information. The engine's shared void
// value is returned when there is one, and a new one otherwise.
ConstantSP BacktestEngine::cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long>& orderIds,
                                       const std::string& label) {
    orders().cancel(heap, symbol, orderIds, label);
    return callbacks().voidArg().isNull() ? ConstantSP(new Void()) : callbacks().voidArg();
}

// Changes the status and nothing else, so the caller looks after the update time. A code outside
// the list throws before the order is touched.
void BacktestEngine::setOrderState(GeneralOrderInfo& order, OrderStatus status) {
    switch (status) {
        case OrderStatus::NEW:
        case OrderStatus::PARTIAL:
        case OrderStatus::FILLED:
        case OrderStatus::CANCELLED:
        case OrderStatus::REJECTED:
        case OrderStatus::CANCEL_REJECTED: order.status = status; return;
        default:
            throw RuntimeException("[PLUGIN::BACKTEST] wrong trade order state " + std::to_string(toCode(status)) + ".");
    }
}

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// Algorithm orders: the checks of the algorithm types, orders that close the
// opposite position (type 9), and the stop-loss and take-profit orders
// (types 5 and 6) whose levels are watched on every price of their symbol,
// with the closing child order sent when a level is reached.

namespace krv {
namespace BacktestPlugin {

// Returns true for stop-loss and take-profit orders only. False covers both plain orders and types
// 8 and 9, so it does not mean that the type was refused: refusal is an exception. The result is
// suited to the isStopOrder argument of the functions below.
bool BacktestEngine::checkAlgoOrder(int algoTypeCode) {
    const AlgoType algoType = static_cast<AlgoType>(algoTypeCode);
    const AccountRules& accountRow = accountRules(config_);
    if (algoType == AlgoType::BILATERAL || algoType == AlgoType::CLOSE_OPPOSITE) {
        if (!accountRow.takesBilateralOrders)
            throw RuntimeException(
                "[PLUGIN::BACKTEST] Only futures and option backtest support algorithm type 8 and 9.");
        if (config_.isJIT) throw RuntimeException("[PLUGIN::BACKTEST] Not support algorithm type 8 and 9 in JIT mode.");
    } else if (isStopAlgoType(algoType)) {
        if (!accountRow.takesStopOrders)
            throw RuntimeException("[PLUGIN::BACKTEST] Option backtest only support type 8 and 9 algorithm order.");
    } else {
        // Leaves before the enableAlgoOrder test, so a plain order needs no such setting.
        return false;
    }
    if (!config_.enableAlgoOrder)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Invalid config: need set enableAlgoOrder to enable order type other than 0.");
    return isStopAlgoType(algoType);
}

// Judges the levels of a stop order without throwing. The result is read off reason, so the caller
// must pass it empty. For direction 1, a stop of 95 and a take-profit of 110 pass; 110 and 95 are
// refused. Monitoring depends on this order of levels, since crossed levels could both be reached
// by one price.
bool BacktestEngine::checkInvalidAlgoSubmit(bool isStopOrder, const GeneralOrderInfo& order, std::string& reason) {
    if (!isStopOrder) return false;
    if (order.price <= 0 || order.stopPrice <= 0 || order.takeProfitPrice <= 0)
        reason = "orderPrice, stopPrice and takeProfitPrice must be greater than zero";
    else if (order.direction == Direction::OPEN_LONG && order.stopPrice >= order.takeProfitPrice)
        reason = "takeProfitPrice price must be greater than stopPrice when direction is 1";
    else if (order.direction == Direction::OPEN_SHORT && order.takeProfitPrice >= order.stopPrice)
        reason = "takeProfitPrice price must be less than stopPrice when direction is 2";
    return !reason.empty();
}

void BacktestEngine::handleAutoAlgoOrder(GeneralOrderInfo& order, long long coverQty) {
    if (order.direction != Direction::OPEN_LONG && order.direction != Direction::OPEN_SHORT)
        throw RuntimeException("[PLUGIN::BACKTEST] Only support direction 1 and 2 in algorithm type 9 order.");
    // The order changes as a whole or not at all. For a quantity of 10, a coverQty of 10 changes
    // the direction, while 6 leaves all 10 as an opening order; nothing is split.
    if (coverQty >= order.qty)
        order.direction = order.direction == Direction::OPEN_LONG ? Direction::CLOSE_LONG : Direction::CLOSE_SHORT;
}

// Registers a stop order for watching and keeps a copy of it as fully traded. The monitor falls
// back on that copy when the id is not among the open orders, and the child order takes its
// quantity from tradeQty, so the whole quantity is closed.
void BacktestEngine::filldAlgoInfoPriceTrade(bool isStopOrder, const GeneralOrderInfo& order) {
    if (!isStopOrder) return;
    // The watch list is kept by symbol because monitoring runs for one symbol and one price at a
    // time.
    algoOrders().symbolAlgoOrders[order.symbol].push_back(AlgorithmOrder::registeredFor(order));
    GeneralOrderInfo& state = algoOrders().algoOrderStates[order.orderId];
    state = order;
    state.finished = true;
    state.tradeQty = state.qty;
}

// Walks the watched orders of one symbol with a new price. Each entry is dropped if its cancel was
// requested, passed over if no level is reached, or closed through a child order and removed. The
// ids to be acted on afterwards are left in triggeredAlgoOrders, which is emptied first and so
// describes the latest call alone.
void BacktestEngine::monitorAlgorithmOrderHelper(Heap* heap, const std::string& symbol, long long time,
                                                 double price) {
    triggeredAlgoOrders().clear();
    auto& lists = algoOrders().symbolAlgoOrders;
    auto& states = algoOrders().algoOrderStates;
    // An index is kept instead of an iterator because callbacks may grow or shrink the list, which
    // would leave an iterator dangling.
    size_t position = 0;
    // The list is looked up on every step: a child order's fills run the
    // strategy's callbacks, which may register or cancel orders of the symbol.
    for (auto listEntry = lists.find(symbol); listEntry != lists.end(); listEntry = lists.find(symbol)) {
        std::vector<AlgorithmOrder>& list = listEntry->second;
        if (position >= list.size()) {
            // A symbol without watched orders is taken out of the map, so later prices find
            // nothing to walk.
            if (list.empty()) lists.erase(listEntry);
            return;
        }
        const long long id = list[position].orderId;
        auto open = orders().openOrders().find(id);
        auto held = states.find(id);
        if (open == orders().openOrders().end() && held == states.end())
            throw RuntimeException("[PLUGIN::BACKTEST] Can't get user order info of backtest id " + std::to_string(id) +
                                   ".");
        // Tested before the levels, so an order with a requested cancel sends no child even if
        // this price reaches a level. The index stays put because the erase moves the next entry
        // into its place.
        if (algoOrders().cancelRequestedIds.count(id) != 0) {
            if (held != states.end()) states.erase(held);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
            continue;
        }
        // The open order is preferred, as it holds the live traded quantity; the kept copy is used
        // when the order is no longer open.
        const GeneralOrderInfo& order = open != orders().openOrders().end() ? open->second : held->second;
        // NULL_LONG means the order does not expire. An expiry equal to the current time counts as
        // expired, and an order already finished is not listed.
        if (order.expireTime != NULL_LONG && order.expireTime <= time && !order.finished)
            triggeredAlgoOrders().push_back(id);
        bool takeProfitReached = false;
        bool stopLossReached = false;
        // Reaching a level exactly counts. For a long order with a take-profit of 110 and a stop
        // of 95, a price of 110 takes profit, 95 stops the loss and 100 does neither. A short
        // order compares the other way round.
        if (order.direction == Direction::OPEN_LONG) {
            takeProfitReached = price >= order.takeProfitPrice;
            stopLossReached = price <= order.stopPrice;
        } else if (order.direction == Direction::OPEN_SHORT) {
            takeProfitReached = price <= order.takeProfitPrice;
            stopLossReached = price >= order.stopPrice;
        }
        // One price can satisfy both tests only when the levels are equal or crossed, so this
        // stops on bad levels before a child order is sent.
        if ((takeProfitReached && stopLossReached) ||
            (order.direction != Direction::OPEN_LONG && order.direction != Direction::OPEN_SHORT))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid takeProfitPrice or stopLossPrice of algorithm order.");
        if (!takeProfitReached && !stopLossReached) {
            ++position;
            continue;
        }
        // 1 stands for take-profit and 2 for stop-loss. It must be stored before the entry is
        // copied below, because submitAlgoSubOrderHelper picks the price level from the copy.
        list[position].triggerKind = takeProfitReached ? 1 : 2;
        if (!order.finished) triggeredAlgoOrders().push_back(id);
        // Copies: the submission may change the maps they live in.
        const AlgorithmOrder algo = list[position];
        const GeneralOrderInfo mother = order;
        requireCapability(capabilities().algoSubOrders, "submitAlgoSubOrder").submitAlgoSubOrder(heap, algo, mother, time);
        // Erased by id and not through held, which the submission may have invalidated. The list
        // is looked up again for the same reason.
        states.erase(id);
        listEntry = lists.find(symbol);
        if (listEntry == lists.end()) return;
        std::vector<AlgorithmOrder>& after = listEntry->second;
        auto self = std::find_if(after.begin(), after.end(), [id](const AlgorithmOrder& a) { return a.orderId == id; });
        if (self != after.end()) {
            // Keeps the index on the next unvisited entry when one before it has gone. If entry 0
            // was removed while entry 3 was handled, this order now sits at 2; position drops from
            // 3 to 2, and after the erase index 2 holds the follower.
            if (static_cast<size_t>(self - after.begin()) < position) --position;
            after.erase(self);
        }
    }
}

// Builds the closing order for a reached level and returns it; submitting it is left to the
// caller. The record gets its id here, so each call uses up one id.
GeneralOrderInfo BacktestEngine::submitAlgoSubOrderHelper(const AlgorithmOrder& algo, const GeneralOrderInfo& mother,
                                                          long long time) {
    if (mother.direction != Direction::OPEN_LONG && mother.direction != Direction::OPEN_SHORT)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid direction of an algorithm order.");
    const bool takeProfit = algo.triggerKind == 1;
    double price;
    // Slippage works against the closing side: a long is closed lower and a short higher. With
    // slippage 0.2, a long taking profit at 110 gives 109.8, and a short stopped at 105 gives
    // 105.2.
    if (mother.direction == Direction::OPEN_LONG)
        price = (takeProfit ? mother.takeProfitPrice : mother.stopPrice) - mother.slippage;
    else
        price = (algo.triggerKind == 2 ? mother.stopPrice : mother.takeProfitPrice) + mother.slippage;
    GeneralOrderInfo child;
    child.symbol = algo.symbol;
    child.status = OrderStatus::NEW;
    child.time = time;
    child.updateTime = time;
    // Only a STOP_LIMIT mother yields a limit order. The others yield a market order, whose price
    // field is filled all the same.
    child.orderType = mother.algoType == AlgoType::STOP_LIMIT ? OrderTypeCode::LIMIT : OrderTypeCode::MARKET;
    child.price = price;
    // The child closes what the mother has traded, not what it asked for: an order for 10 with 6
    // filled gives a child of 6.
    child.qty = mother.tradeQty;
    child.direction = mother.direction == Direction::OPEN_LONG ? Direction::CLOSE_LONG : Direction::CLOSE_SHORT;
    child.orderId = orders().nextOrderId()++;
    child.symbolSource = mother.symbolSource;
    // These two fields tie the child to its mother, so a later step can tell it from an order of
    // the strategy and find the order it closes.
    child.motherOrderId = algo.orderId;
    child.motherAlgoType = algo.algoType;
    return child;
}

}  // namespace BacktestPlugin
}  // namespace krv
