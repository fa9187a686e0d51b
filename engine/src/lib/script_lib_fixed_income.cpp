// Fixed income: the conversion factor of a Treasury futures contract's
// deliverable (CME's published formula), the value of a plain interest rate
// swap on a zero curve, and the value of a credit default swap under a flat
// hazard rate calibrated to its quoted spread (the ISDA standard model's
// integrals for piecewise-constant rates). Payment schedules run every
// 12 / frequency months counted back from maturity, as the bond functions'.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <boost/math/tools/roots.hpp>

#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

[[noreturn]] void fail(const char* fn, const std::string& message) {
    throw RuntimeException(std::string(fn) + ": " + message);
}

int addMonths(int days, int months) {
    int y, m, d;
    Util::parseDate(days, y, m, d);
    const int total = y * 12 + (m - 1) + months;
    const int ny = total / 12, nm = total % 12 + 1;
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int last = monthDays[nm - 1] + (nm == 2 && Util::isLeapYear(ny) ? 1 : 0);
    return Util::countDays(ny, nm, std::min(d, last));
}

int dateArgument(const ConstantSP& v, const char* fn, const char* what) {
    if (!v || !v->isScalar() || v->isNull() || (v->getType() != DT_DATE && v->getCategory() != INTEGRAL))
        fail(fn, std::string("the ") + what + " must be a DATE.");
    return v->getInt();
}

double numberArgument(const ConstantSP& v, const char* fn, const char* what) {
    if (!v || !v->isScalar() || !isNumeric(*v) || v->isNull() || !std::isfinite(v->getDouble()))
        fail(fn, std::string("the ") + what + " must be a number.");
    return v->getDouble();
}

int frequencyArgument(const ConstantSP& v, const char* fn) {
    const double f = numberArgument(v, fn, "frequency");
    if (f != 1 && f != 2 && f != 4 && f != 12) fail(fn, "the frequency must be 1, 2, 4 or 12.");
    return static_cast<int>(f);
}

std::string textArgument(const std::vector<ConstantSP>& args, size_t i, const char* fallback, const char* fn,
                         const char* what) {
    if (i >= args.size() || !args[i] || (args[i]->isScalar() && args[i]->getType() == DT_VOID)) return fallback;
    if (!args[i]->isScalar() || args[i]->getCategory() != LITERAL) fail(fn, std::string("the ") + what + " must be a string.");
    return args[i]->getString();
}

// Day counts: the year fraction between two dates.
enum class Basis { ActualActual, Actual360, Actual365, Thirty360 };

Basis basisArgument(const std::vector<ConstantSP>& args, size_t i, const char* fallback, const char* fn) {
    const std::string b = textArgument(args, i, fallback, fn, "day count basis");
    if (b == "ActualActual") return Basis::ActualActual;
    if (b == "Actual360") return Basis::Actual360;
    if (b == "Actual365") return Basis::Actual365;
    if (b == "Thirty360") return Basis::Thirty360;
    fail(fn, "the day count basis must be \"ActualActual\", \"Actual360\", \"Actual365\" or \"Thirty360\".");
}

double yearFraction(int from, int to, Basis basis) {
    switch (basis) {
        case Basis::Actual360: return (to - from) / 360.0;
        case Basis::Actual365: return (to - from) / 365.0;
        case Basis::Thirty360: {  // 30/360 US (bond basis)
            int y1, m1, d1, y2, m2, d2;
            Util::parseDate(from, y1, m1, d1);
            Util::parseDate(to, y2, m2, d2);
            if (d1 == 31) d1 = 30;
            if (d2 == 31 && d1 == 30) d2 = 30;
            return (360.0 * (y2 - y1) + 30.0 * (m2 - m1) + (d2 - d1)) / 360.0;
        }
        default: {  // Actual/Actual (ISDA): the days in each calendar year over that year's length
            int y1, m1, d1, y2, m2, d2;
            Util::parseDate(from, y1, m1, d1);
            Util::parseDate(to, y2, m2, d2);
            if (y1 == y2) return (to - from) / (Util::isLeapYear(y1) ? 366.0 : 365.0);
            double f = (Util::countDays(y1 + 1, 1, 1) - from) / (Util::isLeapYear(y1) ? 366.0 : 365.0);
            f += y2 - y1 - 1;
            f += (to - Util::countDays(y2, 1, 1)) / (Util::isLeapYear(y2) ? 366.0 : 365.0);
            return f;
        }
    }
}

// Payment dates after settlement, every 12 / frequency months back from
// maturity, with the accrual start of the first (the coupon date before
// settlement) in `previous`.
std::vector<int> schedule(int settlement, int maturity, int frequency, int& previous) {
    const int step = 12 / frequency;
    std::vector<int> dates;
    int count = 0;
    while (true) {
        const int d = addMonths(maturity, -step * count);
        if (d <= settlement) {
            previous = d;
            break;
        }
        dates.push_back(d);
        ++count;
    }
    std::reverse(dates.begin(), dates.end());
    return dates;
}

// treasuryConversionFactor(coupon, maturity, deliveryMonth, [contract="ZN"]):
// CME's conversion factor of a Treasury note or bond (coupon a fraction, as
// 0.0175) for a futures contract ("ZT", "Z3N", "ZF", "ZN", "TN", "ZB" or
// "UB") delivering in the month of deliveryMonth (a DATE or MONTH): the
// price per dollar of par at a 6% yield, rounded to four decimals. coupon
// and maturity may be vectors of the same length.
ConstantSP treasuryConversionFactorBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "treasuryConversionFactor";
    const std::string contract = textArgument(args, 3, "ZN", fn, "contract");
    bool quarters;
    if (contract == "ZN" || contract == "TN" || contract == "ZB" || contract == "UB") quarters = true;
    else if (contract == "ZT" || contract == "Z3N" || contract == "ZF") quarters = false;
    else fail(fn, "the contract must be \"ZT\", \"Z3N\", \"ZF\", \"ZN\", \"TN\", \"ZB\" or \"UB\".");
    const ConstantSP& dm = args[2];
    if (!dm || !dm->isScalar() || dm->isNull() || (dm->getType() != DT_DATE && dm->getType() != DT_MONTH))
        fail(fn, "the delivery month must be a DATE or a MONTH.");
    int deliveryMonths;  // months since year 0
    if (dm->getType() == DT_MONTH) deliveryMonths = dm->getInt();
    else {
        int y, m, d;
        Util::parseDate(dm->getInt(), y, m, d);
        deliveryMonths = y * 12 + m - 1;
    }
    const ConstantSP& cv = args[0];
    const ConstantSP& mv = args[1];
    if (!isNumeric(*cv) || !(cv->isScalar() || cv->isVector()) || cv->isMatrix()) fail(fn, "the coupon must be numeric.");
    if (!(mv->getType() == DT_DATE || (mv->getCategory() == INTEGRAL && mv->getType() != DT_BOOL)) ||
        !(mv->isScalar() || mv->isVector()) || mv->isMatrix())
        fail(fn, "the maturity must be a DATE or DATE vector.");
    const INDEX n = std::max(cv->size(), mv->size());
    if ((!cv->isScalar() && cv->size() != n) || (!mv->isScalar() && mv->size() != n))
        fail(fn, "the coupon and the maturity must have the same length.");
    Doubles coupons(cv, fn, "coupon");
    std::vector<int> mat(static_cast<size_t>(mv->isScalar() ? 1 : n));
    if (mv->isScalar()) mat[0] = mv->isNull() ? NULL_INT : mv->getInt();
    else if (n) static_cast<const Vector&>(*mv).getInt(0, static_cast<int>(n), mat.data());
    double* out;
    VectorSP result = doubleVector(n, out);
    const BlockChecks checks;  // a date split and two powers a bond
    for (INDEX i = 0; i < n; ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        const double coupon = coupons[cv->isScalar() ? 0 : i];
        const int maturity = mat[mv->isScalar() ? 0 : static_cast<size_t>(i)];
        if (coupon == NULL_DOUBLE || maturity == NULL_INT) {
            out[i] = NULL_DOUBLE;
            continue;
        }
        int y, m, d;
        Util::parseDate(maturity, y, m, d);
        const int months = y * 12 + m - 1 - deliveryMonths;
        if (months < 0) {
            out[i] = NULL_DOUBLE;
            continue;
        }
        const int whole = months / 12;
        int z = months % 12;
        if (quarters) z -= z % 3;
        const double v = z < 7 ? z : (quarters ? 3 : z - 6);
        const double a = 1 / std::pow(1.03, v / 6);
        const double b = coupon / 2 * (6 - v) / 6;
        const double c = 1 / std::pow(1.03, z < 7 ? 2 * whole : 2 * whole + 1);
        const double dd = coupon / 0.06 * (1 - c);
        out[i] = std::round((a * (coupon / 2 + c + dd) - b) * 1e4) / 1e4;
    }
    if (cv->isScalar() && mv->isScalar()) return new Double(out[0]);
    return result;
}

// A zero curve: continuously compounded rates at times in years, linear in
// between and flat beyond its ends.
struct ZeroCurve {
    std::vector<double> t, r;
    double rate(double x) const {
        if (t.size() == 1 || x <= t.front()) return r.front();
        if (x >= t.back()) return r.back();
        const size_t k = std::upper_bound(t.begin(), t.end(), x) - t.begin();
        const double w = (x - t[k - 1]) / (t[k] - t[k - 1]);
        return r[k - 1] + w * (r[k] - r[k - 1]);
    }
    double discount(double x) const { return std::exp(-rate(x) * x); }
};

ZeroCurve curveArguments(const ConstantSP& times, const ConstantSP& rates, const char* fn) {
    Doubles dt(times, fn, "curve times"), dr(rates, fn, "curve rates");
    if (dt.size() != dr.size() || dt.size() == 0) fail(fn, "the curve times and rates must be non-empty and of the same length.");
    ZeroCurve c;
    c.t.assign(dt.data(), dt.data() + dt.size());
    c.r.assign(dr.data(), dr.data() + dr.size());
    for (size_t i = 0; i < c.t.size(); ++i) {
        if (c.t[i] == NULL_DOUBLE || c.r[i] == NULL_DOUBLE) fail(fn, "the curve must not hold nulls.");
        if (i && !(c.t[i] > c.t[i - 1])) fail(fn, "the curve times must be increasing.");
    }
    return c;
}

// irs(settlement, maturity, notional, fixedRate, floatRate, frequency,
// curveTimes, curveRates, [basis="Actual365"], [side="payFixed"]): the value
// of a plain interest rate swap at settlement, valued as the difference of
// two bonds: the fixed one pays notional * fixedRate * (year fraction of
// `basis`) on each date of the schedule and the notional at maturity; the
// floating one, whose current period was fixed at floatRate, is worth
// notional * (1 + floatRate * fraction) discounted from its next payment
// date (it is back at par after each reset). Discount factors come
// from the zero curve (times in years of 365 days from settlement). "payFixed"
// gives floating minus fixed, "receiveFixed" the opposite.
ConstantSP irsBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "irs";
    const int settlement = dateArgument(args[0], fn, "settlement date");
    const int maturity = dateArgument(args[1], fn, "maturity date");
    const double notional = numberArgument(args[2], fn, "notional");
    const double fixedRate = numberArgument(args[3], fn, "fixed rate");
    const double floatRate = numberArgument(args[4], fn, "floating rate");
    const int frequency = frequencyArgument(args[5], fn);
    const ZeroCurve curve = curveArguments(args[6], args[7], fn);
    const Basis basis = basisArgument(args, 8, "Actual365", fn);
    const std::string side = textArgument(args, 9, "payFixed", fn, "side");
    if (side != "payFixed" && side != "receiveFixed") fail(fn, "the side must be \"payFixed\" or \"receiveFixed\".");
    if (settlement >= maturity) return new Double(0.0);
    int previous;
    const std::vector<int> dates = schedule(settlement, maturity, frequency, previous);
    double fixed = 0;
    int start = previous;
    for (int d : dates) {
        fixed += fixedRate * yearFraction(start, d, basis) * curve.discount((d - settlement) / 365.0);
        start = d;
    }
    fixed += curve.discount((maturity - settlement) / 365.0);  // the notional, repaid at maturity
    const double floating = (1 + floatRate * yearFraction(previous, dates[0], basis)) *
                            curve.discount((dates[0] - settlement) / 365.0);
    const double value = notional * (floating - fixed);
    return new Double(side == "payFixed" ? value : -value);
}

// The protection and premium legs of a credit default swap per unit of
// notional and of spread, under a flat hazard rate and a flat continuously
// compounded rate, the premium accruing on default (the ISDA standard
// model's closed forms for constant rates).
struct CdsLegs {
    double protection, annuity;
};

CdsLegs cdsLegs(double hazard, double rate, double recovery, const std::vector<double>& times,
                const std::vector<double>& fractions) {
    const double k = hazard + rate;
    CdsLegs legs{0, 0};
    double a = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        const double b = times[i], len = b - a, ea = std::exp(-k * a), eb = std::exp(-k * b);
        // premium paid at b if no default by then
        legs.annuity += fractions[i] * eb;
        // premium accrued to a default inside (a, b]: hazard * fraction / len * int_a^b (t - a) e^{-kt} dt
        double accrual;
        if (std::fabs(k * len) < 1e-8) accrual = ea * len * len / 2;
        else accrual = (ea - eb) / (k * k) - eb * len / k;
        legs.annuity += hazard * fractions[i] / len * accrual;
        a = b;
    }
    const double t = times.back();
    legs.protection = (1 - recovery) * (std::fabs(k * t) < 1e-12 ? hazard * t : hazard / k * (1 - std::exp(-k * t)));
    return legs;
}

// cds(settlement, maturity, coupon, parSpread, recovery, rate, [notional=1],
// [frequency=4], [basis="Actual360"]): the value to the protection buyer of
// a credit default swap paying `coupon` a year (a fraction, as 0.01) on the
// schedule, accruing from settlement: the flat hazard rate is the one that
// prices a swap paying parSpread at zero, as the ISDA standard model's
// conversion of a quoted spread into an upfront payment; rate is the flat
// continuously compounded discount rate (times in years of 365 days).
ConstantSP cdsBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "cds";
    const int settlement = dateArgument(args[0], fn, "settlement date");
    const int maturity = dateArgument(args[1], fn, "maturity date");
    const double coupon = numberArgument(args[2], fn, "coupon");
    const double parSpread = numberArgument(args[3], fn, "par spread");
    const double recovery = numberArgument(args[4], fn, "recovery rate");
    const double rate = numberArgument(args[5], fn, "rate");
    const double notional = args.size() > 6 && !args[6]->isNull() ? numberArgument(args[6], fn, "notional") : 1.0;
    const int frequency = args.size() > 7 && !args[7]->isNull() ? frequencyArgument(args[7], fn) : 4;
    const Basis basis = basisArgument(args, 8, "Actual360", fn);
    if (!(recovery >= 0 && recovery < 1)) fail(fn, "the recovery rate must be in [0, 1).");
    if (!(parSpread >= 0)) fail(fn, "the par spread must not be negative.");
    if (settlement >= maturity) return new Double(0.0);
    int previous;
    const std::vector<int> dates = schedule(settlement, maturity, frequency, previous);
    std::vector<double> times, fractions;
    int start = settlement;
    for (int d : dates) {
        times.push_back((d - settlement) / 365.0);
        fractions.push_back(yearFraction(start, d, basis));
        start = d;
    }
    double hazard = 0;
    if (parSpread > 0) {
        auto gap = [&](double h) {
            const CdsLegs legs = cdsLegs(h, rate, recovery, times, fractions);
            return legs.protection - parSpread * legs.annuity;
        };
        double hi = parSpread / (1 - recovery);
        while (gap(hi) < 0 && hi < 1e6) hi *= 2;
        boost::uintmax_t iterations = 200;
        auto range = boost::math::tools::toms748_solve(
            gap, 0.0, hi, gap(0.0), gap(hi), boost::math::tools::eps_tolerance<double>(52), iterations);
        hazard = 0.5 * (range.first + range.second);
    }
    const CdsLegs legs = cdsLegs(hazard, rate, recovery, times, fractions);
    return new Double(notional * (legs.protection - coupon * legs.annuity));
}

const BuiltinEntry entries[] = {
    {"treasuryConversionFactor", treasuryConversionFactorBody, 3, 4},  // CME Treasury futures conversion factor formula
    {"irs", irsBody, 8, 10},  // swap value: floating leg at par after reset minus the fixed leg (Hull, ch. 7)
    {"cds", cdsBody, 6, 9},   // ISDA standard model: flat hazard from the quoted spread, upfront at the coupon
};

const bool registeredFixedIncome = registerBuiltins(entries);

}  // namespace
}  // namespace lib
}  // namespace krv
