// Fixed-rate bonds: the dirty price, duration and convexity at a yield,
// the yield at a price, the accrued interest and the cash flows. Every
// function takes (start, maturity, faceValue, couponRate, frequency,
// dayCount, bondType, settlement, ...) with the day count "ActualActual",
// the bond type "FixedRate" and coupons every 12 / frequency months counted
// back from maturity; the first coupon accrues from `start` when it falls
// inside the first period.
#include <cmath>
#include <vector>

#include "krv/table.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

int addMonths(int days, int months) {
    int y, m, d;
    Util::parseDate(days, y, m, d);
    int total = y * 12 + (m - 1) + months;
    int ny = total / 12, nm = total % 12 + 1;
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = monthDays[nm - 1] + (nm == 2 && Util::isLeapYear(ny) ? 1 : 0);
    return Util::countDays(ny, nm, std::min(d, last));
}

struct Bond {
    double face, coupon, yield;
    int frequency;
    int settlement, maturity, accrualStart;
};

// The present values of the remaining cash flows and their times in periods.
struct CashFlows {
    std::vector<double> times;   // in coupon periods from settlement
    std::vector<double> amounts;
};

CashFlows cashFlows(const Bond& b) {
    int step = 12 / b.frequency;
    // Coupon dates backwards from maturity: find the first after settlement.
    int next = b.maturity, count = 1;
    while (true) {
        int earlier = addMonths(b.maturity, -step * count);
        if (earlier <= b.settlement) break;
        next = earlier;
        ++count;
    }
    int previous = addMonths(b.maturity, -step * count);
    if (b.accrualStart > previous && b.accrualStart < next) previous = b.accrualStart;
    // ActualActual: the fraction of the current period still to run.
    double w = static_cast<double>(next - b.settlement) / (next - previous);
    CashFlows flows;
    double perCoupon = b.face * b.coupon / b.frequency;
    for (int k = 0; k < count; ++k) {
        flows.times.push_back(k + w);
        flows.amounts.push_back(perCoupon + (k == count - 1 ? b.face : 0));
    }
    return flows;
}

Bond bondArguments(std::vector<ConstantSP>& args, const char* function) {
    auto number = [&](int i, const char* what) {
        if (!args[i] || !args[i]->isScalar() || !isNumeric(*args[i]) || args[i]->isNull()) {
            throw RuntimeException(std::string(function) + ": the " + what + " must be a number.");
        }
        return args[i]->getDouble();
    };
    auto date = [&](int i, const char* what) {
        const ConstantSP& v = args[i];
        if (!v || !v->isScalar() || v->isNull() || (v->getType() != DT_DATE && v->getCategory() != INTEGRAL)) {
            throw RuntimeException(std::string(function) + ": the " + what + " must be a DATE.");
        }
        return v->getInt();
    };
    Bond b;
    b.accrualStart = date(0, "accrual start date");
    b.maturity = date(1, "maturity date");
    b.face = number(2, "face value");
    b.coupon = number(3, "coupon rate");
    double frequency = number(4, "coupon frequency");
    b.settlement = date(7, "settlement date");
    b.yield = number(8, "yield");
    b.frequency = static_cast<int>(frequency);
    if (b.frequency != frequency || (b.frequency != 1 && b.frequency != 2 && b.frequency != 4 && b.frequency != 12)) {
        throw RuntimeException(std::string(function) + ": the coupon frequency must be 1, 2, 4 or 12.");
    }
    std::string dayCount = args[5] ? args[5]->getString() : "";
    std::string type = args[6] ? args[6]->getString() : "";
    std::string yieldType = args[9] ? args[9]->getString() : "";
    if (dayCount != "ActualActual") throw RuntimeException(std::string(function) + ": the day count must be \"ActualActual\".");
    if (type != "FixedRate") throw RuntimeException(std::string(function) + ": the bond type must be \"FixedRate\".");
    if (yieldType != "YTM") throw RuntimeException(std::string(function) + ": the yield type must be \"YTM\".");
    return b;
}

enum class BondMeasure { DirtyPrice, Duration, Convexity };

ConstantSP bondMeasure(std::vector<ConstantSP>& args, const char* function, BondMeasure measure) {
    Bond b = bondArguments(args, function);
    if (b.settlement >= b.maturity) return doubleScalar(NULL_DOUBLE);
    CashFlows flows = cashFlows(b);
    double rate = 1 + b.yield / b.frequency;
    double price = 0, weighted = 0, convexity = 0;
    for (size_t k = 0; k < flows.times.size(); ++k) {
        double t = flows.times[k];
        double pv = flows.amounts[k] / std::pow(rate, t);
        price += pv;
        weighted += t * pv;
        convexity += t * (t + 1) * pv;
    }
    double f = b.frequency;
    switch (measure) {
        case BondMeasure::DirtyPrice: return doubleScalar(price);
        case BondMeasure::Duration: return doubleScalar(weighted / price / f);
        default: return doubleScalar(convexity / (price * rate * rate * f * f));
    }
}

ConstantSP bondDirtyPriceBody(Heap*, std::vector<ConstantSP>& args) {
    return bondMeasure(args, "bondDirtyPrice", BondMeasure::DirtyPrice);
}
ConstantSP bondDurationBody(Heap*, std::vector<ConstantSP>& args) {
    return bondMeasure(args, "bondDuration", BondMeasure::Duration);
}
ConstantSP bondConvexityBody(Heap*, std::vector<ConstantSP>& args) {
    return bondMeasure(args, "bondConvexity", BondMeasure::Convexity);
}


// The coupon period around settlement: the previous and next coupon dates.
void couponPeriod(const Bond& b, int& previous, int& next) {
    const int step = 12 / b.frequency;
    next = b.maturity;
    int count = 1;
    while (true) {
        int earlier = addMonths(b.maturity, -step * count);
        if (earlier <= b.settlement) break;
        next = earlier;
        ++count;
    }
    previous = addMonths(b.maturity, -step * count);
    if (b.accrualStart > previous && b.accrualStart < next) previous = b.accrualStart;
}

double accruedInterest(const Bond& b) {
    int previous, next;
    couponPeriod(b, previous, next);
    return b.face * b.coupon / b.frequency * static_cast<double>(b.settlement - previous) / (next - previous);
}

double dirtyPriceAt(const Bond& b, double yield) {
    const CashFlows flows = cashFlows(b);
    const double rate = 1 + yield / b.frequency;
    double price = 0;
    for (size_t k = 0; k < flows.times.size(); ++k) price += flows.amounts[k] / std::pow(rate, flows.times[k]);
    return price;
}

// bondYield(start, maturity, faceValue, couponRate, frequency, dayCount,
// bondType, settlement, price, priceType): the yield to maturity at which
// the bond's dirty price (priceType "DirtyPrice") or clean price
// ("CleanPrice") is `price`, found by bisection then Newton steps to full
// precision; null when settlement is on or after maturity.
ConstantSP bondYieldBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "bondYield";
    std::vector<ConstantSP> bondArgs(args.begin(), args.begin() + 10);
    const std::string priceType = args[9] ? args[9]->getString() : "";
    if (priceType != "DirtyPrice" && priceType != "CleanPrice") {
        throw RuntimeException("bondYield: the price type must be \"DirtyPrice\" or \"CleanPrice\".");
    }
    bondArgs[9] = new String("YTM");
    Bond b = bondArguments(bondArgs, fn);  // reads args[8] as the yield: the price here
    const double price = b.yield;
    if (!(price > 0)) throw RuntimeException("bondYield: the price must be positive.");
    if (b.settlement >= b.maturity) return doubleScalar(NULL_DOUBLE);
    const double target = priceType == "CleanPrice" ? price + accruedInterest(b) : price;
    // The price falls as the yield rises: bracket, then bisect.
    double lo = -0.99 * b.frequency, hi = 1.0;
    while (dirtyPriceAt(b, hi) > target && hi < 1e6) hi *= 2;
    if (dirtyPriceAt(b, hi) > target || dirtyPriceAt(b, lo) < target) return doubleScalar(NULL_DOUBLE);
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(hi)); ++i) {
        const double mid = (lo + hi) / 2;
        (dirtyPriceAt(b, mid) > target ? lo : hi) = mid;
    }
    return doubleScalar((lo + hi) / 2);
}

std::vector<ConstantSP> withDummyYield(std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> full(args.begin(), args.end());
    full.resize(10);
    if (!full[7]) full[7] = args[7];
    full[8] = new Double(0.0);
    full[9] = new String("YTM");
    return full;
}

// bondAccrInt(start, maturity, faceValue, couponRate, frequency, dayCount,
// bondType, settlement): the interest accrued from the last coupon date to
// settlement, ActualActual within the period.
ConstantSP bondAccrIntBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> full = withDummyYield(args);
    Bond b = bondArguments(full, "bondAccrInt");
    if (b.settlement >= b.maturity) return doubleScalar(NULL_DOUBLE);
    return doubleScalar(accruedInterest(b));
}

// bondCashflow(start, maturity, faceValue, couponRate, frequency, dayCount,
// bondType): the table of payment dates from the first coupon after start,
// with the coupon, the principal and the total paid on each.
ConstantSP bondCashflowBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> full(args.begin(), args.end());
    full.resize(10);
    full[7] = args[0];  // settlement at start: every coupon after it
    full[8] = new Double(0.0);
    full[9] = new String("YTM");
    Bond b = bondArguments(full, "bondCashflow");
    if (b.accrualStart >= b.maturity) throw RuntimeException("bondCashflow: start must be before maturity.");
    const int step = 12 / b.frequency;
    std::vector<int> dates;
    for (int count = 0;; ++count) {
        int d = addMonths(b.maturity, -step * count);
        if (d <= b.accrualStart) break;
        dates.push_back(d);
        if (dates.size() > 100000) throw RuntimeException("bondCashflow: too many coupon dates.");
    }
    const INDEX n = static_cast<INDEX>(dates.size());
    VectorSP when = Util::createVector(DT_DATE, n), coupon = Util::createVector(DT_DOUBLE, n),
             principal = Util::createVector(DT_DOUBLE, n), total = Util::createVector(DT_DOUBLE, n);
    const double perCoupon = b.face * b.coupon / b.frequency;
    for (INDEX i = 0; i < n; ++i) {
        const int d = dates[static_cast<size_t>(n - 1 - i)];
        when->setInt(i, d);
        // The first coupon is pro rata when start falls inside its period.
        double c = perCoupon;
        if (i == 0) {
            const int previous = addMonths(d, -step);
            if (b.accrualStart > previous) c *= static_cast<double>(d - b.accrualStart) / (d - previous);
        }
        coupon->setDouble(i, c);
        principal->setDouble(i, i == n - 1 ? b.face : 0.0);
        total->setDouble(i, c + (i == n - 1 ? b.face : 0.0));
    }
    return Util::createTable({"paymentDate", "coupon", "principal", "total"}, {when, coupon, principal, total});
}

const bool registeredBonds = [] {
    const BuiltinEntry entries[] = {
        {"bondDirtyPrice", &bondDirtyPriceBody, 10, 11},
        {"bondDuration", &bondDurationBody, 10, 11},
        {"bondConvexity", &bondConvexityBody, 10, 11},
        {"bondYield", &bondYieldBody, 10, 10},    // the yield to maturity at a price (Excel `YIELD` on a dirty price)
        {"bondAccrInt", &bondAccrIntBody, 8, 8},  // as Excel `ACCRINT` over the current period
        {"bondCashflow", &bondCashflowBody, 7, 7},
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
