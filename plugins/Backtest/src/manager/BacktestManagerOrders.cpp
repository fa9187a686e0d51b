// Engine manager: submit, cancel and list orders, dispatched by account kind.
#include "engine/CryptoFacet.h"
#include "engine/MultiAssetFacet.h"
#include "core/AccountPolicy.h"
#include "orders/OpenOrdersQuery.h"
#include "orders/UserOrders.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "manager/BacktestManagerArgs.h"
#include "manager/BacktestManagerImpl.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Submits, cancels and lists orders for one backtest engine, choosing the path from what the
// engine exposes. Interpreted calls hold the engine through a LockedEngine and JIT calls through a
// JitEngine; both kinds of submitOrder meet in submitOrderTo. The engine is resolved before its
// arguments are read, because its account rules decide how many a cancel or listing may take. The
// cryptocurrency facet is tried first, then for cancels and listings the multi-asset one, and last
// the engine itself or one of its capabilities.
bool isStringScalar(const ConstantSP& v) { return v->isScalar() && v->getType() == DT_STRING; }

// True when a validating IArgStream over `spec` takes `value` without an
// error (form, then exact type or category).
bool fitsField(const ConstantSP& value, const ArgField& spec) {
    // The null test has to come first, since every later check dereferences the value.
    if (!value || value->getForm() != spec.form) return false;
    const DATA_TYPE type = value->getType();
    // A field with category NOTHING needs its exact type. The one exception lets an engine handle
    // arrive as a long where DT_RESOURCE is declared.
    if (spec.category == NOTHING) return type == spec.type || (spec.type == DT_RESOURCE && type == DT_LONG);
    // An ANY vector has no element type of its own, so each element must be a non-null scalar of
    // the wanted category. For the INTEGRAL "orders" field, (1, 2) fits while (1, "a") does not;
    // an empty ANY vector fits, because the loop finds nothing to refuse.
    if (type == DT_ANY && spec.form == DF_VECTOR) {
        for (INDEX i = 0; i < value->size(); ++i) {
            ConstantSP element = value->get(i);
            if (!element || !element->isScalar() || Util::getCategory(element->getType()) != spec.category)
                return false;
        }
        return true;
    }
    // spec.type is not consulted here: for "orders" it is the INTEGRAL category that decides, not
    // the DT_INT in the table.
    return Util::getCategory(type) == spec.category;
}

// True when the first `count` fields read `args` without an error: the first
// required, the others absent, VOID or fitting.
bool argsFit(const std::vector<ConstantSP>& args, const std::vector<ArgField>& specs, size_t count) {
    // The engine argument gets no VOID exemption, unlike the optional ones below.
    if (args.empty() || !fitsField(args[0], specs[0])) return false;
    for (size_t i = 1; i < count && i < args.size(); ++i) {
        // Only a VOID object is skipped. A null pointer falls through to fitsField, which refuses
        // it, so cancelOrder then takes its IArgStream path.
        if (args[i] && args[i]->getType() == DT_VOID) continue;
        if (!fitsField(args[i], specs[i])) return false;
    }
    return true;
}

// The argument as IArgStream reads a string: absent, null and VOID leave "".
void readString(const std::vector<ConstantSP>& args, size_t i, std::string& target) {
    // An absent argument leaves the target untouched, so the result is "" only because callers
    // pass a freshly constructed string.
    if (i < args.size() && args[i] && args[i]->getType() != DT_VOID) target = args[i]->getString();
}

// The cancel's order ids, as IArgStream reads them, into `target`.
void readOrderIds(const std::vector<ConstantSP>& args, size_t i, std::vector<long>& target) {
    // Clearing comes before the early returns: cancelOrder passes a vector lent by the engine, and
    // ids left in it would otherwise join this cancel.
    target.clear();
    if (i >= args.size() || !args[i] || args[i]->getType() == DT_VOID) return;
    const ConstantSP& value = args[i];
    if (!(value->isVector() || value->isPair() || value->isMatrix())) return;
    for (INDEX r = 0; r < value->size(); ++r) target.push_back(static_cast<long>(value->getLong(r)));
}

// Built once on first use and shared by all later calls, so the returned constant must not be
// modified.
const ConstantSP& voidResult() {
    static const ConstantSP value = Util::createConstant(DT_VOID);
    return value;
}

}  // namespace

// The order of the entries is the argument order, and readSymbolAccount extracts in the same
// order. The static lives until the program ends, so streams may keep the reference.
const std::vector<ArgField>& engineSymbolAccountArgs() {
    static const std::vector<ArgField> fields = {
        {"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
        {"symbol", DT_STRING, DF_SCALAR, NOTHING},
        {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

const std::vector<ArgField>& engineAccountArgs() {
    static const std::vector<ArgField> fields = {{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                                 {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// cancelOrder reads these by index (1 symbol, 2 orders, 3 label, 4 account), so a reordering here
// must be matched there and in both streams that use this table.
const std::vector<ArgField>& cancelOrderArgs() {
    static const std::vector<ArgField> fields = {
        {"engine", DT_RESOURCE, DF_SCALAR, NOTHING}, {"symbol", DT_STRING, DF_SCALAR, NOTHING},
        {"orders", DT_INT, DF_VECTOR, INTEGRAL},     {"label", DT_STRING, DF_SCALAR, NOTHING},
        {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// The queue-position flag sits at index 4 and moves the account to index 5. Cryptocurrency
// listings have no such flag and read with cancelOrderArgs instead.
const std::vector<ArgField>& openOrdersArgs() {
    static const std::vector<ArgField> fields = {
        {"engine", DT_RESOURCE, DF_SCALAR, NOTHING}, {"symbol", DT_STRING, DF_SCALAR, NOTHING},
        {"orders", DT_INT, DF_VECTOR, INTEGRAL},     {"label", DT_STRING, DF_SCALAR, NOTHING},
        {"outputQueuePosition", DT_BOOL, DF_SCALAR, NOTHING}, {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

ConstantSP BacktestManagerImpl::submitOrder(Heap* heap, std::vector<ConstantSP>& args) {
    return submitOrder(heap, args.data(), args.size());
}

ConstantSP BacktestManagerImpl::submitOrder(Heap* heap, const ConstantSP* args, size_t count) {
    // Two arguments are demanded here because args[0] is used on the next line and submitOrderTo
    // reads args[1] without testing the count.
    checkArgumentCount(count, 2, "submitOrder");
    LockedEngine locked(*this, args[0]);
    return submitOrderTo(heap, *locked.engine, args, count);
}

// The engine comes from the VortanValue, so args[0] is not read, yet args must keep the same
// layout: the message is still taken from index 1, and the caller must supply at least two
// entries.
ConstantSP BacktestManagerImpl::submitOrder(Heap* heap, const Vortan::VortanValue& engine, const ConstantSP* args,
                                            size_t count) {
    JitEngine named(*this, engine);
    return submitOrderTo(heap, *named.engine, args, count);
}

// Returns false without submitting when the engine is a cryptocurrency one or has no userOrders
// capability. Otherwise the answer, and anything written through ids, comes from the capability.
bool BacktestManagerImpl::submitBasicOrder(Heap* heap, const Vortan::VortanValue& engine, const std::string& label,
                                           const BasicOrderRow& row, ConstantSP* ids) {
    JitEngine named(*this, engine);
    UserOrders* orders = named.engine->capabilities().userOrders;
    if (cryptoFacet(*named.engine) != nullptr || orders == nullptr) return false;
    return orders->submitBasicOrder(heap, label, row, ids);
}

ConstantSP BacktestManagerImpl::submitOrderTo(Heap* heap, BacktestEngine& engine, const ConstantSP* args,
                                              size_t count) {
    // An argument past the end, a null pointer and a VOID value all count as not given, so callers
    // can skip a middle argument.
    auto given = [&](size_t position) {
        return count > position && !args[position].isNull() && !args[position]->isNothing();
    };
    const ConstantSP& msg = args[1];
    if (msg.isNull() || !(msg->isTable() || msg->isTuple() || msg->hasFlag(Constant::FLAG_TUPLE)))
        throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] Msg must be a table or a tuple.");
    std::string label;
    if (given(2)) {
        if (!isStringScalar(args[2]))
            throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] Label must be a string scalar.");
        label = args[2]->getString();
    }
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        // The optional arguments are not optional for this kind. A call with engine, message and
        // label is accepted for other engines, with order type 0 and an empty strategy, but is
        // refused here.
        if (count != 5)
            throw IllegalArgumentException(
                "submitOrder",
                "[PLUGIN::BACKTEST] cryptocurrency submitOrder(engine, msg, label, algoType, account) need 5 arguments");
        // engine, msg, label, algoType (not used), account, read as they are.
        std::string account;
        if (args[2]) label = args[2]->getString();
        if (args[4]) account = args[4]->getString();
        // The scope is a named local so that it stays alive while the return expression runs
        // submitOrder.
        CryptoHeapScope scope(*crypto, heap);
        return crypto->submitOrder(account, label, msg);
    }
    // Order type 0 stands when the argument is not given. A given one must be exactly DT_INT; a
    // long scalar is refused, not narrowed.
    int orderType = 0;
    if (given(3)) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_INT)
            throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] OrderType must be a int scalar.");
        orderType = args[3]->getInt();
    }
    std::string strategy;
    if (given(4)) {
        if (!isStringScalar(args[4]))
            throw IllegalArgumentException("submitOrder", "[PLUGIN::BACKTEST] Strategy must be a string scalar.");
        strategy = args[4]->getString();
    }
    return requireCapability(engine.capabilities().userOrders, "submitUserOrder")
        .submitUserOrder(heap, label, msg, orderType, strategy);
}

ConstantSP BacktestManagerImpl::cancelOrder(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "cancelOrder");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    // The rules set the argument limit: five fields when an account may be named, otherwise four,
    // in which case the account is not read on the direct path.
    const bool withAccount = accountRules(engine.config()).takesAccountArgument();
    const size_t fields = withAccount ? 5 : 4;
    std::string symbol, label, account;
    // orders refers into the lease, so kept must stay in scope until the cancel call has returned.
    Scratch<std::vector<long>>::Lease kept = engine.lendCancelIds();
    std::vector<long>& orders = *kept;
    // Arguments that already fit are read directly, without building a stream. For (engine, "A"),
    // only index 1 is checked; symbol becomes "A", while label and orders stay empty.
    if (argsFit(args, cancelOrderArgs(), fields)) {
        readString(args, 1, symbol);
        readOrderIds(args, 2, orders);
        readString(args, 3, label);
        if (withAccount) readString(args, 4, account);
    } else {
        // Reports what is wrong with the arguments.
        IArgStream stream(args, cancelOrderArgs(), {1, static_cast<int>(fields)});
        // The engine is already held, so its handle is extracted only to move the stream on to the
        // symbol.
        long long unusedEngine = 0;
        stream >> unusedEngine >> symbol >> orders >> label >> account;
    }
    // This branch comes before the condition check below, so a cryptocurrency cancel with no
    // symbol, label or ids is still passed on to the facet.
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        CryptoHeapScope scope(*crypto, heap);
        crypto->cancelCryptoOrder(account, label, orders, symbol);
        return voidResult();
    }
    // An account alone is not a condition: cancelOrder(engine) and a call that fills in only the
    // account both throw.
    if (symbol.empty() && label.empty() && orders.empty())
        throw IllegalArgumentException("cancelOrder",
                                       "[PLUGIN::BACKTEST] Must specify at least one condition in cancelOrder.");
    if (MultiBacktestEngine* multi = multiAssetFacet(engine))
        return multi->cancelAccountOrder(heap, symbol, orders, label, account);
    return engine.cancelOrder(heap, symbol, orders, label);
}

// Every kind builds its open-order answer for the call (OpenOrdersQuery and
// the facets' getAccountOpenOrders say so): it is the caller's as it comes,
// and a copy would double the cost of a large book.
ConstantSP BacktestManagerImpl::getOpenOrders(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "backtestGetOpenOrders");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    long long unusedEngine = 0;
    std::string symbol, label, account;
    std::vector<long> orders;
    bool queuePosition = false;
    if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        IArgStream stream(args, cancelOrderArgs(), {1, 5});
        stream >> unusedEngine >> symbol >> orders >> label >> account;
        CryptoHeapScope scope(*crypto, heap);
        // With no account named, the choice is made from allAccounts() instead of a lookup by
        // name; firstAccount then gives the one whose orders are listed.
        return firstAccount(account.empty() ? crypto->allAccounts() : crypto->getAccount(account), account)
            .getAccountOpenOrders(orders, symbol, label);
    }
    // The sixth argument, the account, is allowed only when the rules name sub-accounts. This is a
    // different rule from the takesAccountArgument() test in cancelOrder.
    IArgStream stream(args, openOrdersArgs(), {1, accountRules(engine.config()).namesSubAccount() ? 6 : 5});
    stream >> unusedEngine >> symbol >> orders >> label >> queuePosition >> account;
    if (MultiBacktestEngine* multi = multiAssetFacet(engine))
        return multi->getAccountOpenOrders(heap, symbol, orders, label, queuePosition, account);
    return requireCapability(engine.capabilities().openOrders, "getOpenOrders")
        .getOpenOrders(heap, symbol, orders, label, queuePosition);
}

}  // namespace BacktestPlugin
}  // namespace krv
