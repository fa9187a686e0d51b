/*
 * Turns order events and fills into messages for the strategy's onOrder and onTrade functions and
 * makes the calls, by script function or by JIT entry. An order event rewrites one shared
 * dictionary by position; a fill gets a dictionary of its own, copied from a prototype. In script
 * mode a report on a bilateral child is first folded into its mother order, and the message then
 * describes the mother. Key lists, slot writes and JIT attribute indexes are tied by position, so
 * they must change together. The init functions must have run in JIT mode before a JIT call.
 */
#include "callbacks/OrderTradeCallbacks.h"

#include <algorithm>

#include "core/AccountPolicy.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "util/PluginTypeUtils.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Values are of type ANY because one message mixes longs, doubles, strings and timestamps under
// its string keys.
DictionarySP newMessageDict() { return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0); }

// Wraps one message in a one-element vector, the form a callback takes when the engine was not
// created by the backtester.
VectorSP anyVectorOf(const ConstantSP& value) {
    VectorSP vector = Util::createVector(DT_ANY, 1);
    vector->set(0, value);
    return vector;
}

// Takes ownership of the raw value through the smart pointer, so callers pass a fresh object and
// must not delete it.
inline void put(Dictionary& dict, const char* key, Constant* value) { dict.set(new String(key), ConstantSP(value)); }

// A strategy without the callback shows up either as a null pointer or as the JIT's empty
// function; both count as empty. The cast is the part EmptyFunctionCheck avoids repeating.
bool isEmptyFunction(const FunctionDefSP& function) {
    return function.isNull() || dynamic_cast<JITEmptyFunctionDef*>(function.get()) != nullptr;
}

inline bool isBilateralChild(const GeneralOrderInfo& order) { return order.motherAlgoType == AlgoType::BILATERAL; }

// Returns a reference into the order table, so what the caller changes on the mother stays in the
// table. A child whose mother is no longer there throws, since there is nothing to report on.
GeneralOrderInfo& findMother(const GeneralOrderInfo& child, OrderTable& orderTable) {
    auto it = orderTable.find(child.motherOrderId);
    if (it == orderTable.end())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get mother order info, order id is " +
                               std::to_string(child.motherOrderId));
    return it->second;
}

// The bilateral keys of a mother order. The onOrder form shows a cancelled
// side with nothing remaining; the onTrade form always shows quantity less traded.
void fillBilateralKeys(Dictionary& dict, const GeneralOrderInfo& mother, bool zeroCancelledRemain, bool outputSeqNum,
                       bool outputTradeSeqNum) {
    put(dict, "orderId", new Long(mother.orderId));
    put(dict, "algoOrderType", new Int(toCode(mother.algoType)));
    put(dict, "symbolSource", new String(mother.symbolSource));
    put(dict, "orderType", new Int(toCode(mother.orderType)));
    put(dict, "bidOffsetFlag", new Int(mother.bidOffsetFlag));
    put(dict, "bidPrice", new Double(mother.bidPrice));
    put(dict, "bidVolume", new Long(mother.bidQty));
    put(dict, "askOffsetFlag", new Int(mother.askOffsetFlag));
    put(dict, "askPrice", new Double(mother.askPrice));
    put(dict, "askVolume", new Long(mother.askQty));
    put(dict, "bidOrderId", new Long(mother.bidOrderId));
    put(dict, "askOrderId", new Long(mother.askOrderId));
    put(dict, "bidOrderStatus", new Int(toCode(mother.bidOrderStatus)));
    put(dict, "askOrderStatus", new Int(toCode(mother.askOrderStatus)));
    put(dict, "orderStatus", new Int(toCode(mother.status)));
    if (outputSeqNum) put(dict, "seqNum", new Long(mother.seqNum));
    if (outputTradeSeqNum) put(dict, "tradeSeqNum", new Long(mother.tradeSeqNum));
    // For a cancelled leg updateMotherOrderStatus has stored the cancelled quantity in the traded
    // field. With bidQty 100 and 70 cancelled, bidTradeVolume is 70; bidVolumeRemain is 0 in the
    // onOrder form and 100 - 70 = 30 in the onTrade form.
    bool bidGone = zeroCancelledRemain && mother.bidOrderStatus == OrderStatus::CANCELLED;
    bool askGone = zeroCancelledRemain && mother.askOrderStatus == OrderStatus::CANCELLED;
    put(dict, "bidVolumeRemain", new Long(bidGone ? 0 : mother.bidQty - mother.bidTradeQty));
    put(dict, "bidTradeVolume", new Long(mother.bidTradeQty));
    put(dict, "askVolumeRemain", new Long(askGone ? 0 : mother.askQty - mother.askTradeQty));
    put(dict, "askTradeVolume", new Long(mother.askTradeQty));
}

void callFunction(const FunctionDefSP& function, Heap* heap, CallArgsPool& pool, const ConstantSP& context,
                  const ConstantSP& message) {
    // The level must live until the call has returned: its destructor clears both arguments and
    // gives the level back, also when the callback throws. A callback that triggers another one
    // thus finds this vector taken and gets the next.
    CallArgsPool::Level level(pool);
    std::vector<ConstantSP>& args = level.args();
    args[0] = context;
    args[1] = message;
    function->call(heap, args);
}

}  // namespace

// Asked on each event, this costs a pointer comparison as long as the function stays the same; the
// cast in isEmptyFunction runs again once another function is passed.
bool EmptyFunctionCheck::operator()(const FunctionDefSP& function) {
    if (!asked_ || function.get() != checked_.get()) {
        checked_ = function;
        asked_ = true;
        empty_ = isEmptyFunction(function);
    }
    return empty_;
}

// Takes the vector at the current depth, or appends one when nesting goes deeper than before. The
// first call uses vector 0, a callback started inside it uses vector 1, and the next nested call
// after that one reuses vector 1. Appending to a deque leaves references to its elements valid, so
// the outer level's args_ still holds.
CallArgsPool::Level::Level(CallArgsPool& pool)
    : pool_(pool),
      args_((pool.depth_ < pool.vectors_.size() ? pool.vectors_[pool.depth_]
                                                 : pool.vectors_.emplace_back(2, ConstantSP()))) {
    ++pool_.depth_;
    // Makes args[0] and args[1] exist whatever size an earlier call at this level left behind.
    args_.resize(2);
}

// Copies the child's status and quantity to its side of the mother, then derives the mother's
// status from both sides. The child's direction picks the side, so the other side keeps what its
// own last report left there.
void updateMotherOrderStatus(GeneralOrderInfo& mother, const GeneralOrderInfo& child) {
    // A cancelled child brings its cancelled quantity instead of its traded one, the same choice
    // fillOnOrder makes for a plain order.
    long long traded = child.status == OrderStatus::CANCELLED ? static_cast<long long>(child.cancelQty) : child.tradeQty;
    if (isBidLegDirection(child.direction)) {
        mother.bidOrderStatus = child.status;
        mother.bidTradeQty = traded;
    } else {
        mother.askOrderStatus = child.status;
        mother.askTradeQty = traded;
    }
    // Read after the side was updated, so the tests below see this report and not the previous
    // state.
    const OrderStatus b = mother.bidOrderStatus, a = mother.askOrderStatus, s = child.status;
    // At least one leg is still working here, or the ask leg's cancel was refused. With the bid
    // FILLED and the ask NEW, a report of the fill makes the mother PARTIAL. If one leg is
    // CANCELLED while the other is still NEW, no test matches and the mother keeps its status.
    if (a == OrderStatus::PARTIAL || a == OrderStatus::NEW || a == OrderStatus::CANCEL_REJECTED || b == OrderStatus::PARTIAL || b == OrderStatus::NEW) {
        if (b == OrderStatus::CANCEL_REJECTED || a == OrderStatus::CANCEL_REJECTED)
            mother.status = OrderStatus::CANCEL_REJECTED;
        else if (s == OrderStatus::PARTIAL || s == OrderStatus::FILLED)
            mother.status = OrderStatus::PARTIAL;
    } else if (b == OrderStatus::CANCEL_REJECTED) {
        // The ask side's refused cancel was caught by the first test; this covers the bid side's
        // when the ask leg is no longer working. Both ways end in the same status.
        mother.status = OrderStatus::CANCEL_REJECTED;
    } else if (b == OrderStatus::CANCELLED && a == OrderStatus::CANCELLED) {
        // Needs both legs cancelled. One cancelled leg beside a filled one falls through to the
        // next test.
        mother.status = OrderStatus::CANCELLED;
    } else if (b == OrderStatus::FILLED || a == OrderStatus::FILLED) {
        // Neither leg is working any more, so one filled leg is enough: bid FILLED and ask
        // CANCELLED gives FILLED.
        mother.status = OrderStatus::FILLED;
    } else {
        // What is left has no filled leg and not two cancelled ones, for example one leg REJECTED
        // and the other CANCELLED.
        mother.status = OrderStatus::REJECTED;
    }
    mother.seqNum = child.seqNum;
    mother.tradeSeqNum = child.tradeSeqNum;
}

// ---- onOrder -------------------------------------------------------------------------

OnOrderData::OnOrderData() = default;

// Fixes the message layout for the life of the object: keys, keyTypes and values run in parallel,
// and fillOnOrder writes by index into them. The flags are copied from the configuration first
// because they choose the layout.
OnOrderData::OnOrderData(const BacktestConfig& config)
    : twoSided(accountRules(config).twoSidedOrders()),
      createdByBacktester(config.createdByBacktester),
      isMultiAssetAccount(config.isMultiAssetAccount),
      outputSeqNum(config.outputSeqNum),
      outputTradeSeqNum(config.outputTradeSeqNum),
      symbolSource(accountRules(config).reportsSymbolSource) {
    if (twoSided) {
        // These 15 keys take positions 0 to 14, which the two-sided branch of fillOnOrder uses as
        // literal indexes.
        keys = {"orderId", "symbol", "timestamp", "bidQty", "bidPrice", "bidTotalVolume", "askQty", "askPrice",
                "askTotalVolume", "status", "direction", "bidTradeValue", "askTradeValue", "label", "updateTime"};
        keyTypes = {DT_LONG, DT_STRING, DT_TIMESTAMP, DT_LONG, DT_DOUBLE, DT_LONG, DT_LONG, DT_DOUBLE,
                    DT_LONG, DT_INT, DT_INT, DT_DOUBLE, DT_DOUBLE, DT_STRING, DT_TIMESTAMP};
    } else {
        // These 11 keys take positions 0 to 10, which the one-sided branch of fillOnOrder uses as
        // literal indexes.
        keys = {"orderId", "symbol", "timestamp", "qty", "price", "status",
                "direction", "tradeQty", "tradeValue", "label", "updateTime"};
        keyTypes = {DT_LONG, DT_STRING, DT_TIMESTAMP, DT_LONG, DT_DOUBLE, DT_INT,
                    DT_INT, DT_LONG, DT_DOUBLE, DT_STRING, DT_TIMESTAMP};
    }
    // Adds key and type together, so the two lists keep the same length.
    auto optional = [&](bool on, const char* key, DATA_TYPE type) {
        if (!on) return;
        keys.emplace_back(key);
        keyTypes.push_back(type);
    };
    // The order of these four lines decides the positions after the fixed keys. In a one-sided
    // message without symbolSource but with account and seqNum, account is at 11 and seqNum at 12.
    optional(symbolSource, "symbolSource", DT_STRING);
    optional(isMultiAssetAccount, "account", DT_STRING);
    optional(outputSeqNum, "seqNum", DT_LONG);
    optional(outputTradeSeqNum, "tradeSeqNum", DT_LONG);

    // The dictionary and its scalars are rewritten in place for every order
    // event: marked as reused, so that a script that keeps one of the
    // scalars keeps a copy of its own (the dictionary itself stays shared).
    orderDict = newMessageDict();
    orderDict->setFlag(Constant::FLAG_REUSED, true);
    values.reserve(keys.size());
    // Each scalar is held twice, in values and in the dictionary. A write through values[i]
    // therefore shows up under its key without a lookup.
    for (size_t i = 0; i < keys.size(); ++i) {
        values.push_back(Util::createConstant(keyTypes[i], 0));
        values.back()->setFlag(Constant::FLAG_REUSED, true);
        orderDict->set(new String(keys[i]), values.back());
    }
    // Built once around the same dictionary, so refilling orderDict also refreshes what this
    // vector shows.
    argVector = anyVectorOf(orderDict);
    // Without algo orders bilateralDict stays null, and getOnOrderBilateralArgs takes that null as
    // the sign to refuse.
    if (config.enableAlgoOrder) {
        bilateralDict = newMessageDict();
        bilateralArgVector = anyVectorOf(bilateralDict);
    }
}

// Without JIT it is enough to keep the function. With JIT, the message class is made from keys and
// keyTypes, so attribute i is key i, and one instance of it serves the later calls.
void OnOrderData::initOnOrderFunc(const FunctionDefSP& function, bool isJIT, const KalvClassSP& contextClass) {
    onOrderFunc = function;
    if (!isJIT) return;
    JITClassAndInstance made = createJITClass("onOrderMsg", convertSchemaField(keys, keyTypes), true);
    jitClass = made.first;
    jitInstance = made.second;
    jitEntry = getJITVersionFunction(function, "onOrder", contextClass);
}

// Rewrites the shared scalars by position; the indexes must match the key lists of the
// constructor. Both the script and the JIT message go through here.
void OnOrderData::fillOnOrder(const GeneralOrderInfo& order) {
    ConstantSP* v = values.data();
    size_t next;
    bool cancelled = order.status == OrderStatus::CANCELLED;
    long long cancelQty = static_cast<long long>(order.cancelQty);
    v[0]->setLong(order.orderId);
    v[1]->setString(order.symbol);
    v[2]->setLong(order.time);
    if (twoSided) {
        v[3]->setLong(order.bidQty);
        v[4]->setDouble(order.bidPrice);
        v[6]->setLong(order.askQty);
        v[7]->setDouble(order.askPrice);
        v[9]->setInt(toCode(order.status));
        v[10]->setInt(toCode(order.direction));
        // A cancel concerns one side: its quantity goes to the side cancelBidSide names, the other
        // side shows 0, and both trade values are 0.
        if (cancelled) {
            v[5]->setLong(order.cancelBidSide ? cancelQty : 0);
            v[8]->setLong(order.cancelBidSide ? 0 : cancelQty);
            v[11]->setDouble(0);
            v[12]->setDouble(0);
        } else {
            v[5]->setLong(order.bidTradeQty);
            v[8]->setLong(order.askTradeQty);
            v[11]->setDouble(order.bidTradeAmount);
            v[12]->setDouble(order.askTradeAmount);
        }
        v[13]->setString(order.label);
        v[14]->setLong(order.updateTime);
        next = 15;
    } else {
        v[3]->setLong(order.qty);
        v[4]->setDouble(order.price);
        v[5]->setInt(toCode(order.status));
        v[6]->setInt(toCode(order.direction));
        // On a cancel, tradeQty carries the cancelled quantity and the value is 0. An order of 100
        // with 30 traded and 70 cancelled reports tradeQty 70 and tradeValue 0, not the 30 traded.
        v[7]->setLong(cancelled ? cancelQty : order.tradeQty);
        v[8]->setDouble(cancelled ? 0 : order.tradeAmount);
        v[9]->setString(order.label);
        v[10]->setLong(order.updateTime);
        next = 11;
        if (symbolSource) v[next++]->setString(order.symbolSource);
    }
    // next continues after the fixed keys and moves on for each flag that is set, in the order the
    // constructor added the optional keys.
    if (isMultiAssetAccount) v[next++]->setString(order.account);
    if (outputSeqNum) v[next++]->setLong(order.seqNum);
    if (outputTradeSeqNum) v[next++]->setLong(order.tradeSeqNum);
}

// Hands out the same object each time, bare or already wrapped, so its contents hold until the
// next order event refills it.
ConstantSP OnOrderData::getOnOrderArgs(const GeneralOrderInfo& order) {
    fillOnOrder(order);
    if (createdByBacktester) return orderDict;
    return argVector;
}

// Puts new scalars into the kept dictionary instead of rewriting old ones, unlike fillOnOrder.
void OnOrderData::fillBilateralOnOrder(const GeneralOrderInfo& mother) {
    fillBilateralKeys(*bilateralDict, mother, true, outputSeqNum, outputTradeSeqNum);
}

// Has a lasting effect besides the message: the mother in the table is updated first, so the
// message shows her state with this child's report included.
ConstantSP OnOrderData::getOnOrderBilateralArgs(const GeneralOrderInfo& child, OrderTable& orderTable) {
    if (bilateralDict.isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] getOnOrderBilateralArgs: a bilateral order needs enableAlgoOrder.");
    GeneralOrderInfo& mother = findMother(child, orderTable);
    updateMotherOrderStatus(mother, child);
    fillBilateralOnOrder(mother);
    if (createdByBacktester) return bilateralDict;
    return bilateralArgVector;
}

void OnOrderData::callOnOrder(Heap* heap, const GeneralOrderInfo& order, const ConstantSP& context,
                              OrderTable& orderTable) {
    // The message is made before the test for an empty callback because making it updates the
    // mother of a bilateral child. Testing first would leave the mother out of date in strategies
    // without onOrder.
    ConstantSP message = isBilateralChild(order) ? getOnOrderBilateralArgs(order, orderTable) : getOnOrderArgs(order);
    if (onOrderEmpty(onOrderFunc)) return;
    callFunction(onOrderFunc, heap, callArgs, context, message);
}

void OnOrderData::fillOnOrderJIT(const GeneralOrderInfo& order, Vortan::JITKalvInstance& instance) {
    // Attribute i takes the value of key i: the dictionary's values are the source.
    fillOnOrder(order);
    for (size_t i = 0; i < values.size(); ++i) {
        int index = static_cast<int>(i);
        // keyTypes holds five types, so default stands for strings. A key of a new type needs its
        // own case, or it would be written as text.
        switch (keyTypes[i]) {
            case DT_LONG: setJITLong(instance, index, values[i]->getLong()); break;
            case DT_TIMESTAMP: setJITTimestamp(instance, index, values[i]->getLong()); break;
            case DT_INT: setJITInt(instance, index, values[i]->getInt()); break;
            case DT_DOUBLE: setJITDouble(instance, index, values[i]->getDouble()); break;
            default: setJITString(instance, index, values[i]->getString()); break;
        }
    }
}

// Expects initOnOrderFunc to have run in JIT mode, since the instance is dereferenced. The same
// instance is refilled for each event.
void OnOrderData::callOnOrderJIT(Heap* heap, const GeneralOrderInfo& order, const Vortan::VortanValue& contextValue) {
    if (jitEntry == &JITEmptyFunctionDef::emptyJITFunc) return;  // no onOrder: nobody reads the message
    fillOnOrderJIT(order, *jitInstance);
    callJITEntry(jitEntry, heap, contextValue, jitInstance);
}

// ---- onTrade -------------------------------------------------------------------------

OnTradeData::OnTradeData() = default;

// Copies just the flags; the message layout is derived from them when the first message is made.
OnTradeData::OnTradeData(const BacktestConfig& config)
    : twoSided(accountRules(config).twoSidedOrders()),
      createdByBacktester(config.createdByBacktester),
      isMultiAssetAccount(config.isMultiAssetAccount),
      outputSeqNum(config.outputSeqNum),
      outputTradeSeqNum(config.outputTradeSeqNum) {}

// Attributes 0 to 11 are the fixed names below, matched by literal index in
// fillOnTradeMsgInstance. The JIT layout has one form for both account kinds: it has no separate
// bid and ask totals.
void OnTradeData::initOnTradeFunc(const FunctionDefSP& function, bool isJIT, const KalvClassSP& contextClass) {
    onTradeFunc = function;
    if (!isJIT) return;
    std::vector<std::string> names = {"orderId",     "symbol",    "tradePrice", "tradeQty",
                                      "tradeValue",  "totalFee",  "totalVolume", "totalValue",
                                      "direction",   "tradeTime", "orderPrice", "label"};
    std::vector<DATA_TYPE> types = {DT_LONG,   DT_STRING, DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE,
                                    DT_LONG,   DT_DOUBLE, DT_INT,    DT_TIMESTAMP, DT_DOUBLE, DT_STRING};
    // The comma keeps both pushes under the one if, so names and types stay equally long.
    if (isMultiAssetAccount) names.emplace_back("account"), types.push_back(DT_STRING);
    if (outputSeqNum) names.emplace_back("seqNum"), types.push_back(DT_LONG);
    if (outputTradeSeqNum) names.emplace_back("tradeSeqNum"), types.push_back(DT_LONG);
    JITClassAndInstance made = createJITClass("onOrderMsg", convertSchemaField(names, types), true);
    jitClass = made.first;
    jitInstance = made.second;
    jitEntry = getJITVersionFunction(function, "onTrade", contextClass);
}

// A bilateral child counts even without onTrade, because setTradeDict is also what brings its
// mother up to date.
bool OnTradeData::readsMessage(const GeneralOrderInfo& order) {
    return isBilateralChild(order) || !onTradeEmpty(onTradeFunc);
}

// For a bilateral child the price, quantity, fee and sequence arguments go unused: the mother is
// updated and described in a new dictionary instead. Other orders get the message of the fill
// itself.
DictionarySP OnTradeData::setTradeDict(const GeneralOrderInfo& order, double orderPrice, long long tradeTime,
                                       double tradePrice, long long tradeQty, double totalFee, long long seqNum,
                                       long long tradeSeqNum, OrderTable& orderTable, int direction) {
    if (isBilateralChild(order)) {
        DictionarySP dict = newMessageDict();
        GeneralOrderInfo& mother = findMother(order, orderTable);
        updateMotherOrderStatus(mother, order);
        fillBilateralKeys(*dict, mother, false, outputSeqNum, outputTradeSeqNum);
        return dict;
    }
    return tradeMessage(order, orderPrice, tradeTime, tradePrice, tradeQty, totalFee, seqNum, tradeSeqNum, direction);
}

DictionarySP OnTradeData::tradeMessage(const GeneralOrderInfo& order, double orderPrice, long long tradeTime,
                                       double tradePrice, long long tradeQty, double totalFee, long long seqNum,
                                       long long tradeSeqNum, int direction) {
    DictionarySP dict = newTradeMessage();
    // The copy's slots are the prototype's keys in order, none removed: each
    // value goes into its slot, no key hashed and no list of the values made
    // first (setValuesInKeyOrder's way cost a tenth more per message, 0.4% of
    // the instructions of bench/backtest/bench_bar_backtest.py's per-symbol
    // run, under callgrind).
    Dictionary& d = *dict;
    // Each put below fills the next slot, so the calls must follow tradeKeyList exactly, including
    // its conditions. One call too many or too few would shift the later values under wrong keys.
    INDEX slot = 0;
    auto put = [&d, &slot](Constant* value) { d.setEntryValue(slot++, ConstantSP(value)); };
    put(new Long(order.orderId));
    put(new String(order.symbol));
    put(new Double(tradePrice));
    put(new Long(tradeQty));
    // Value of this one fill: 200 at 10.5 gives 2100.
    put(new Double(static_cast<double>(tradeQty) * tradePrice));
    put(new Double(totalFee));
    if (twoSided) {
        // Totals of the order as they stand at the time of the call, in contrast to the quantity
        // and price of the single fill above.
        put(new Long(order.bidTradeQty));
        put(new Double(order.bidTradeAmount));
        put(new Long(order.askTradeQty));
        put(new Double(order.askTradeAmount));
        // The two-sided form takes the side from the caller; the one-sided form below takes it
        // from the order.
        put(new Int(direction));
    } else {
        put(new Long(order.tradeQty));
        put(new Double(order.tradeAmount));
        put(new Int(toCode(order.direction)));
    }
    put(new Timestamp(tradeTime));
    put(new Double(orderPrice));
    put(new String(order.label));
    if (isMultiAssetAccount) put(new String(order.account));
    if (outputSeqNum) put(new Long(seqNum));
    if (outputTradeSeqNum) put(new Long(tradeSeqNum));
    return dict;
}

// Defines the slot order that tradeMessage fills. Direction is slot 8 in the one-sided form and
// slot 10 in the two-sided one, so the first optional key lands on 12 or 15 - 1 = 14.
std::vector<std::pair<const char*, DATA_TYPE>> OnTradeData::tradeKeyList() const {
    std::vector<std::pair<const char*, DATA_TYPE>> keys = {{"orderId", DT_LONG},      {"symbol", DT_STRING},
                                                           {"tradePrice", DT_DOUBLE}, {"tradeQty", DT_LONG},
                                                           {"tradeValue", DT_DOUBLE}, {"totalFee", DT_DOUBLE}};
    if (twoSided)
        keys.insert(keys.end(), {{"bidTotalQty", DT_LONG},
                                 {"bidTotalValue", DT_DOUBLE},
                                 {"askTotalQty", DT_LONG},
                                 {"askTotalValue", DT_DOUBLE},
                                 {"direction", DT_INT}});
    else
        keys.insert(keys.end(), {{"totalVolume", DT_LONG}, {"totalValue", DT_DOUBLE}, {"direction", DT_INT}});
    keys.insert(keys.end(), {{"tradeTime", DT_TIMESTAMP}, {"orderPrice", DT_DOUBLE}, {"label", DT_STRING}});
    if (isMultiAssetAccount) keys.emplace_back("account", DT_STRING);
    if (outputSeqNum) keys.emplace_back("seqNum", DT_LONG);
    if (outputTradeSeqNum) keys.emplace_back("tradeSeqNum", DT_LONG);
    return keys;
}

DictionarySP OnTradeData::newTradeMessage() {
    // The layout is settled at the first message. Changing a flag afterwards would change what
    // tradeMessage puts but not the prototype's keys, so the flags must be final by then.
    if (tradePrototype_.isNull()) {
        // The keys in order, made once; a copy of the prototype has them all
        // at its final size at once.
        tradePrototype_ = newMessageDict();
        for (const auto& key : tradeKeyList()) {
            tradeKeys_.emplace_back(new String(key.first));
            tradePrototype_->set(tradeKeys_.back(), Util::createConstant(key.second, 0));
        }
    }
    // Gives a copy, so filling the message leaves the prototype's nulls untouched and a strategy
    // may keep what it received.
    return tradePrototype_->getValue().staticCast<Dictionary>();
}

namespace {

// The fields of one fill that come from its order.
void fillFromOrder(GeneralOnTradeInfo& info, const GeneralOrderInfo& order) {
    // Leaves price, quantity, time, fee and sequence numbers to the caller. The totals are the
    // order's own, not those of the fill.
    info.orderId = order.orderId;
    info.symbol = order.symbol;
    info.label = order.label;
    info.direction = toCode(order.direction);
    info.totalVolume = order.tradeQty;
    info.totalValue = order.tradeAmount;
}

}  // namespace

// Stores the fill in tradeInfo for the one-fill callOnTradeJIT, which must follow before another
// fill overwrites it. The account and sequence numbers are not stored here but passed to that
// call.
void OnTradeData::getOnTradeInfo(const GeneralOrderInfo& order, double orderPrice, long long tradeTime,
                                 double tradePrice, long long tradeQty, double totalFee) {
    if (jitEntry == &JITEmptyFunctionDef::emptyJITFunc) return;  // no onTrade: the fill is never read
    fillFromOrder(tradeInfo, order);
    tradeInfo.orderPrice = orderPrice;
    tradeInfo.tradeTime = tradeTime;
    tradeInfo.tradePrice = tradePrice;
    tradeInfo.tradeQty = tradeQty;
    tradeInfo.totalFee = totalFee;
    tradeInfo.tradeValue = static_cast<double>(tradeQty) * tradePrice;
}

// Indexes follow the name list of initOnTradeFunc. The sequence numbers come as arguments because
// the one-fill path does not keep them in the trade.
void OnTradeData::fillOnTradeMsgInstance(const JITTrade& trade, Vortan::JITKalvInstance& instance, long long seqNum,
                                         long long tradeSeqNum) {
    const GeneralOnTradeInfo& info = trade.first;
    // The fill's texts are new values: a strategy keeps what it took of a fill.
    setJITLong(instance, 0, info.orderId);
    setJITNewString(instance, 1, info.symbol);
    setJITDouble(instance, 2, info.tradePrice);
    setJITLong(instance, 3, info.tradeQty);
    setJITDouble(instance, 4, info.tradeValue);
    setJITDouble(instance, 5, info.totalFee);
    setJITLong(instance, 6, info.totalVolume);
    setJITDouble(instance, 7, info.totalValue);
    setJITInt(instance, 8, info.direction);
    setJITTimestamp(instance, 9, info.tradeTime);
    setJITDouble(instance, 10, info.orderPrice);
    setJITNewString(instance, 11, info.label);
    int next = 12;
    if (isMultiAssetAccount) setJITNewString(instance, next++, trade.second);
    if (outputSeqNum) setJITLong(instance, next++, seqNum);
    if (outputTradeSeqNum) setJITLong(instance, next++, tradeSeqNum);
}

// Sends the fill that getOnTradeInfo stored last, so that function has to run first for the same
// fill.
void OnTradeData::callOnTradeJIT(Heap* heap, const Vortan::VortanValue& contextValue, const std::string& account,
                                 long long seqNum, long long tradeSeqNum) {
    if (jitEntry == &JITEmptyFunctionDef::emptyJITFunc) return;  // no onTrade: nobody reads the message
    single_.first = tradeInfo;
    single_.second = account;
    fillOnTradeMsgInstance(single_, *jitInstance, seqNum, tradeSeqNum);
    callJITEntry(jitEntry, heap, contextValue, jitInstance);
}

// Makes one call per trade, refilling the same instance in between. The callback must not change
// the list while the loop runs, as that could invalidate its iterators.
void OnTradeData::callOnTradeJIT(Heap* heap, const std::vector<JITTrade>& trades,
                                 const Vortan::VortanValue& contextValue) {
    if (jitEntry == &JITEmptyFunctionDef::emptyJITFunc) return;  // no onTrade: nobody reads the messages
    for (const JITTrade& trade : trades) {
        fillOnTradeMsgInstance(trade, *jitInstance, trade.first.seqNum, trade.first.tradeSeqNum);
        callJITEntry(jitEntry, heap, contextValue, jitInstance);
    }
}

void OnTradeData::callOnOneTrade(Heap* heap, const ConstantSP& context, const GeneralOrderInfo& order,
                                 double orderPrice, long long tradeTime, double tradePrice, long long tradeQty,
                                 double totalFee, long long seqNum, long long tradeSeqNum) {
    // Tested before the message is built, so a strategy without onTrade does not pay for a
    // dictionary. The -1 below fills the direction argument, which the one-sided form does not
    // read.
    if (onTradeEmpty(onTradeFunc)) return;
    callOnTrade(heap, context,
                tradeMessage(order, orderPrice, tradeTime, tradePrice, tradeQty, totalFee, seqNum, tradeSeqNum, -1));
}

// Takes a bare message and wraps it when the callback expects a vector; the explicit conversion
// gives both arms of the choice one type.
void OnTradeData::callOnTrade(Heap* heap, const ConstantSP& context, const ConstantSP& message) {
    if (onTradeEmpty(onTradeFunc)) return;
    callFunction(onTradeFunc, heap, callArgs, context, createdByBacktester ? message : ConstantSP(anyVectorOf(message)));
}

// Delivers a batch in one of two ways: three fills make one call with a vector of three messages,
// or, when created by the backtester, three calls with one dictionary each. An empty or null batch
// makes no call.
void OnTradeData::callOnTrade(Heap* heap, const VectorSP& messages, const ConstantSP& context) {
    if (messages.isNull() || messages->size() == 0 || onTradeEmpty(onTradeFunc)) return;
    if (!createdByBacktester) {
        callFunction(onTradeFunc, heap, callArgs, context, messages);
        return;
    }
    // The count is taken once, so messages appended by a callback are not delivered by this loop.
    INDEX count = messages->size();
    for (INDEX i = 0; i < count; ++i) callFunction(onTradeFunc, heap, callArgs, context, messages->get(i));
}

// ---- a batch of fills ------------------------------------------------------------------

FillBatch::FillBatch(size_t fills) : tradeMsgs(Util::createVector(DT_ANY, 0, static_cast<INDEX>(fills))) {}

// Overwrites jitTradeInfo from the order and the fill but not its sequence numbers, which still
// hold the previous fill's values until addJITTrade sets them.
void FillBatch::onTradeResultJIT(const GeneralOrderInfo& order, const Fill& fill, double totalFee) {
    fillFromOrder(jitTradeInfo, order);
    jitTradeInfo.tradeQty = fill.tradeQty;
    jitTradeInfo.tradePrice = fill.tradePrice;
    jitTradeInfo.tradeTime = fill.tradeTime;
    jitTradeInfo.orderPrice = fill.orderPrice;
    jitTradeInfo.tradeValue = static_cast<double>(fill.tradeQty) * fill.tradePrice;
    jitTradeInfo.totalFee = totalFee;
}

void FillBatch::addJITTrade(const GeneralOrderInfo& order, const Fill& fill, double totalFee,
                                  long long seqNum, long long tradeSeqNum) {
    onTradeResultJIT(order, fill, totalFee);
    jitTradeInfo.seqNum = seqNum;
    jitTradeInfo.tradeSeqNum = tradeSeqNum;
    // Queues copies of the trade and the account, so jitTradeInfo can be reused for the next fill
    // and later changes to the order do not reach trades already queued.
    jitTrades.emplace_back(jitTradeInfo, order.account);
}

}  // namespace BacktestPlugin
}  // namespace krv
