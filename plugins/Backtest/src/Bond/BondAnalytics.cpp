#include "BondAnalytics.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "util/BacktestUtilTables.h"
#include "util/PluginTypeUtils.h"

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

std::vector<ConstantSP> BondAnalytics::computingParams(const BondSecuRefData& ref, double yield) const {
    const bool tenElements =
        !duration.isNull() && duration->getMinParamCount() == 10 && duration->getMaxParamCount() == 11;
    if (tenElements) {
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

std::vector<ConstantSP>& BondAnalytics::reusedParams(const BondSecuRefData& ref, double yield) const {
    bool reusable = !params_.empty() && params_.size() == made_.size();
    for (size_t i = 0; reusable && i < params_.size(); ++i)
        reusable = params_[i].get() == made_[i] && params_[i]->refCount() == 1;
    if (!reusable) {
        params_ = computingParams(ref, yield);
        made_.assign(params_.size(), nullptr);
        for (size_t i = 0; i < params_.size(); ++i) made_[i] = params_[i].get();
        return params_;
    }
    if (params_.size() == 10) {
        params_[1]->setInt(ref.maturityDate);
        params_[3]->setDouble(ref.couponRate);
        params_[4]->setInt(ref.frequency);
        params_[7]->setInt(ref.valueDate);
        params_[8]->setDouble(yield);
    } else {
        params_[0]->setInt(ref.valueDate);
        params_[1]->setInt(ref.maturityDate);
        params_[2]->setDouble(ref.couponRate);
        params_[3]->setDouble(yield);
        params_[4]->setInt(ref.frequency);
    }
    return params_;
}

double BondAnalytics::fullPrice(Heap* heap, const BondSecuRefData& ref, double yield) const {
    return callHost(heap, dirtyPrice, reusedParams(ref, yield), "[PLUGIN::BACKTEST] call fiDirtyPrice failed.");
}

std::pair<double, double> BondAnalytics::durationAndConvexity(Heap* heap, const BondSecuRefData& ref,
                                                              double yield) const {
    const double d = callHost(heap, duration, reusedParams(ref, yield), "[PLUGIN::BACKTEST] call fiDuration failed.");
    const double c =
        callHost(heap, convexity, reusedParams(ref, yield), "[PLUGIN::BACKTEST] call fiConvexity failed.");
    return {d, c};
}

}  // namespace BacktestPlugin
}  // namespace krv
