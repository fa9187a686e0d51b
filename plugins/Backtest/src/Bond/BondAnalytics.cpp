#include "BondAnalytics.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "util/PluginTypeUtils.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The value of a DOUBLE scalar result; anything else fails with `message`.
double doubleResult(const ConstantSP& result, const char* message) {
    if (result.isNull() || !result->isScalar() || result->getType() != DT_DOUBLE) throw RuntimeException(message);
    return result->getDouble();
}

double callHost(Heap* heap, const FunctionDefSP& function, std::vector<ConstantSP>& args, const char* message) {
    // The empty definition answers nothing, which is refused like a wrong result.
    if (function.isNull() || dynamic_cast<JITEmptyFunctionDef*>(function.get()) != nullptr)
        throw RuntimeException(message);
    return doubleResult(function->call(heap, args), message);
}

}  // namespace

double bondMidValue(double bid, double ask) {
    if (bid > 0) return ask > 0 ? (bid + ask) * 0.5 : bid;
    return ask > 0 ? ask : 0.0;
}

double bondAccruedInterest(int tradeDate, const BondSecuRefData& ref) {
    const int days = tradeDate - ref.valueDate;
    return days * (ref.couponRate / 365.0) * 100.0;
}

double bondDV01(double fullPrice, double yield, double duration, const BondSecuRefData& ref) {
    const double m = 1.0 + yield / static_cast<double>(ref.frequency);
    return duration / m * fullPrice * 0.0001;
}

BondAnalytics::BondAnalytics(Heap* heap)
    : duration(getFunctionDef(heap, "bondDuration")),
      convexity(getFunctionDef(heap, "bondConvexity")),
      dirtyPrice(getFunctionDef(heap, "bondDirtyPrice")) {}

BondAnalytics::BondAnalytics(FunctionDefSP d, FunctionDefSP c, FunctionDefSP p)
    : duration(std::move(d)), convexity(std::move(c)), dirtyPrice(std::move(p)) {}

bool BondAnalytics::tenElementParams() const {
    return !duration.isNull() && duration->getMinParamCount() == 10 && duration->getMaxParamCount() == 11;
}

std::vector<ConstantSP> BondAnalytics::computingParams(const BondSecuRefData& ref, double yield) const {
    if (tenElementParams()) {
        return {new Date(0),
                new Date(ref.maturityDate),
                new Double(100.0),
                new Double(ref.couponRate),
                new Int(ref.frequency),
                new String("ActualActual"),
                new String("FixedRate"),
                new Date(ref.valueDate),
                new Double(yield),
                new String("YTM")};
    }
    return {new Date(ref.valueDate), new Date(ref.maturityDate), new Double(ref.couponRate), new Double(yield),
            new Int(ref.frequency)};
}

namespace {

// Rewrites the scalars of a list computingParams made, in place.
void rewriteParams(std::vector<ConstantSP>& params, const BondSecuRefData& ref, double yield) {
    if (params.size() == 10) {
        params[1]->setInt(ref.maturityDate);
        params[3]->setDouble(ref.couponRate);
        params[4]->setInt(ref.frequency);
        params[7]->setInt(ref.valueDate);
        params[8]->setDouble(yield);
    } else {
        params[0]->setInt(ref.valueDate);
        params[1]->setInt(ref.maturityDate);
        params[2]->setDouble(ref.couponRate);
        params[3]->setDouble(yield);
        params[4]->setInt(ref.frequency);
    }
}

// An engine built-in reads its arguments during the call and keeps none of
// them; anything else (script code, an add-on's function, a partial
// application) may keep what it is given.
bool keepsNoArguments(const FunctionDefSP& function) {
    return !function.isNull() && function->getFunctionDefType() == SYSTEM_FUNC;
}

}  // namespace

double BondAnalytics::callWithParams(Heap* heap, const FunctionDefSP& function, const BondSecuRefData& ref,
                                     double yield, const char* message) const {
    if (!keepsNoArguments(function)) {
        // A function that may keep its arguments gets a list of its own.
        std::vector<ConstantSP> args = computingParams(ref, yield);
        return callHost(heap, function, args, message);
    }
    // The kept scalars, rewritten for this call; a call made while they are
    // lent (a nested computation) gets fresh ones.
    auto params = params_.lend();
    if (params.kept() && params->made.size() == (tenElementParams() ? 10u : 5u))
        rewriteParams(params->made, ref, yield);
    else
        params->made = computingParams(ref, yield);
    // The call gets its own list of them, so a callee that replaces an
    // element leaves the kept scalars as they are.
    params->args.assign(params->made.begin(), params->made.end());
    return callHost(heap, function, params->args, message);
}

double BondAnalytics::fullPrice(Heap* heap, const BondSecuRefData& ref, double yield) const {
    return callWithParams(heap, dirtyPrice, ref, yield, "[PLUGIN::BACKTEST] call fiDirtyPrice failed.");
}

std::pair<double, double> BondAnalytics::durationAndConvexity(Heap* heap, const BondSecuRefData& ref,
                                                              double yield) const {
    const double d = callWithParams(heap, duration, ref, yield, "[PLUGIN::BACKTEST] call fiDuration failed.");
    const double c = callWithParams(heap, convexity, ref, yield, "[PLUGIN::BACKTEST] call fiConvexity failed.");
    return {d, c};
}

}  // namespace BacktestPlugin
}  // namespace krv
