// The futures and option accounts' operations for a multi-asset engine: the
// account-specific steps it calls beyond the base virtuals, mapped onto the
// accounts' own members.
#include "Derivatives/OptionEngine.h"
#include "Multi/MultiKindOps.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Gives the underlying code from the option's reference entry, or an empty string when the symbol
// has no entry, the entry is not a dictionary, or the code is missing or null.
// exercisesIntoFutures relies on the empty string to mean that no futures account is needed.
std::string underlyingOf(OptionBacktestEngine& option, const std::string& symbol) {
    ConstantSP entry = option.securityReference().terms()->getMember(new String(symbol));
    if (entry.isNull() || !entry->isDictionary()) return std::string();
    ConstantSP code = static_cast<Dictionary*>(entry.get())->getMember(new String("underlyingCode"));
    return code.isNull() || code->isNull() ? std::string() : code->getString();
}

std::vector<MultiExerciseRequest> toRequests(const std::vector<ExerciseOptionInfo>& infos) {
    std::vector<MultiExerciseRequest> out;
    out.reserve(infos.size());
    // The first field of the request is left empty, since the option account's info supplies no
    // value for it. The fields are filled by position, so their order must follow
    // MultiExerciseRequest.
    for (const ExerciseOptionInfo& info : infos)
        out.push_back(MultiExerciseRequest{std::string(), info.longQty, info.shortQty, info.underlyingCode, info.label});
    return out;
}

}  // namespace

// Members that are not assigned here stay empty, and the order and settlement code tests the
// optional ones before calling them. Each lambda goes through accountAs, which throws if the
// engine is not a futures engine.
MultiAccountOps futuresAccountOps() {
    MultiAccountOps ops;
    ops.updateAccountCash = [](BacktestEngine& e) { accountAs<FutureBacktestEngine>(e).updateAccountCash(); };
    ops.insertMultiBarData = [](BacktestEngine& e, Heap* heap, const QuotationSource& s, const GeneralQuotationCache&,
                                double, const std::string& symbol, int position) {
        accountAs<FutureBacktestEngine>(e).insertMultiBarData(heap, s, symbol, position);
    };
    ops.insertMultiSnapData = [](BacktestEngine& e, Heap*, QuotationSource& s, const GeneralQuotationCache&, double,
                                 const std::string& symbol, int position, int row) {
        accountAs<FutureBacktestEngine>(e).insertMultiSnapData(s, symbol, position, row);
    };
    // Turns the request back into the form the futures engine takes. The underlying code comes
    // first here, while toRequests places it after the two quantities.
    ops.insertExerciseOptionOrder = [](BacktestEngine& e, Heap* heap, const MultiExerciseRequest& request) {
        accountAs<FutureBacktestEngine>(e).insertExerciseOptionOrder(
            heap, ExerciseOptionInfo{request.underlying, request.longQty, request.shortQty, request.label});
    };
    return ops;
}

MultiAccountOps optionAccountOps() {
    MultiAccountOps ops;
    ops.updateAccountCash = [](BacktestEngine& e) { accountAs<OptionBacktestEngine>(e).updateAccountCash(); };
    ops.insertMultiBarData = [](BacktestEngine& e, Heap*, const QuotationSource& s, const GeneralQuotationCache&,
                                double underlying, const std::string& symbol, int position) {
        // Unlike the futures and stock feeds, the option feed also needs the price of the
        // underlying, which it takes as its last argument.
        accountAs<OptionBacktestEngine>(e).insertMultiBarData(s, symbol, position, underlying);
    };
    ops.insertMultiSnapData = [](BacktestEngine& e, Heap*, QuotationSource& s, const GeneralQuotationCache&,
                                 double underlying, const std::string& symbol, int position, int row) {
        accountAs<OptionBacktestEngine>(e).insertMultiSnapData(s, symbol, position, row, underlying);
    };
    ops.adjustSecrRef = [](BacktestEngine& e, int date) { accountAs<OptionBacktestEngine>(e).adjustSecrRef(date); };
    // Returns the order's result and reports exercises through the requests argument, whose
    // earlier content is replaced. The caller books those requests in the futures account.
    ops.insertAccountUserOrder = [](BacktestEngine& e, Heap* heap, const std::string& label, const ConstantSP& order,
                                    std::vector<MultiExerciseRequest>& requests) {
        std::vector<ExerciseOptionInfo> infos;
        ConstantSP result = accountAs<OptionBacktestEngine>(e).insertAccountUserOrder(heap, label, order, 0, "", infos);
        requests = toRequests(infos);
        return result;
    };
    ops.handleAccountAfterTrade = [](BacktestEngine& e, Heap* heap, int date) {
        return toRequests(accountAs<OptionBacktestEngine>(e).handleAccountAfterTrade(heap, date));
    };
    ops.exercisesIntoFutures = [](BacktestEngine& e, const std::string& symbol) {
        return !underlyingOf(accountAs<OptionBacktestEngine>(e), symbol).empty();
    };
    // Tells whether a position, long or short, is still held in an option listed as expiring on
    // the date. It reads without changing anything, so the day-end check can call it before any
    // account settles.
    ops.expiresIntoFutures = [](BacktestEngine& e, int date) {
        OptionBacktestEngine& option = accountAs<OptionBacktestEngine>(e);
        auto expiring = option.expiring().find(date);
        if (expiring == option.expiring().end()) return false;
        for (const auto& pair : expiring->second) {
            // Both sides are looked up because an account can hold one without the other. A side
            // that exists with zero quantity does not count.
            for (const bool isLong : {true, false}) {
                const OptionPosition* held = option.account().findSide(pair.first, isLong);
                if (held != nullptr && held->positionQty() > 0) return true;
            }
        }
        return false;
    };
    return ops;
}

void installDerivativeMultiAccountOps() {
    setMultiAccountOps(FUTURES_ACCOUNT, futuresAccountOps());
    setMultiAccountOps(OPTION_ACCOUNT, optionAccountOps());
}

}  // namespace BacktestPlugin
}  // namespace krv
