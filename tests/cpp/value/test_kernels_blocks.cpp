// Whole-column kernels that work a block at a time: the aggregates' sums,
// counts and extremes, DOUBLE arithmetic on blocks and the selection of a
// where, checked against element-by-element references on runs that cross
// blocks, with nulls at the block edges, all nulls, nothing, vectors
// without contiguous storage, NaN and the infinities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/int_overflow.h"
#include "krv/builtin_registry.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "ops/double_blocks.h"
#include "ops/select_blocks.h"
#include "vector/unit_scan.h"

using namespace krv;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Positions where nulls go: the edges of the first blocks and the last element.
std::vector<INDEX> edgePositions(INDEX n) {
    std::vector<INDEX> at;
    // The filter drops what a short run lacks: n = 0 gives no position, and n = 9 gives 0, 1, 7, 8
    // and 8 again. A repeat does no harm, as callers only overwrite with the null.
    for (INDEX p : {0, 1, 7, 8, 1023, 1024, 1025, 2047, 2048, n - 1})
        if (p >= 0 && p < n) at.push_back(p);
    return at;
}

// A vector holding exactly these units (NaN and the infinities kept as they
// are), its null flag set when asked.
template <class T>
VectorSP rawVector(DATA_TYPE type, const std::vector<T>& units, bool nullFlag) {
    VectorSP v = Util::createVector(type, static_cast<INDEX>(units.size()));
    // Copying straight into the storage bypasses the conversions of an append. An empty run is
    // skipped because its data() may be null, which memcpy does not accept.
    if (!units.empty()) std::memcpy(v->getDataArray(), units.data(), units.size() * sizeof(T));
    // The flag is taken from the caller and not worked out from the units, so units that hold a
    // null need true here.
    v->setNullFlag(nullFlag);
    return v;
}

// A vector over another without contiguous storage: every read of a block
// copies from the inner vector, one segment of at most 100 elements at a
// time, as a vector kept in segments would.
class SegmentedVector : public Vector {
public:
    // The base class is initialised before the members, so inner still holds the vector when
    // getType() is read and is moved from only afterwards.
    explicit SegmentedVector(VectorSP inner) : Vector(inner->getType()), inner_(std::move(inner)) {
        setNullFlag(inner_->getNullFlag());
    }
    // Sizes, changes and single elements are forwarded to the inner vector, so the two share their
    // contents; the null flag was copied once in the constructor and does not follow later
    // changes.
    INDEX size() const override { return inner_->size(); }
    INDEX capacity() const override { return inner_->capacity(); }
    bool reserve(INDEX c) override { return inner_->reserve(c); }
    bool resize(INDEX s) override { return inner_->resize(s); }
    void clear() override { inner_->clear(); }
    int getExtraParamForType() const override { return inner_->getExtraParamForType(); }
    ConstantSP getInstance(INDEX c) const override { return inner_->getInstance(c); }
    ConstantSP get(INDEX i) const override { return inner_->get(i); }
    bool isNull(INDEX i) const override { return inner_->isNull(i); }
    double getDouble(INDEX i) const override { return inner_->getDouble(i); }
    long long getLong(INDEX i) const override { return inner_->getLong(i); }
    std::string getString(INDEX i) const override { return inner_->getString(i); }
    using Vector::get;
    using Vector::getDouble;
    using Vector::getLong;
    using Vector::getString;
    using Vector::isNull;

    bool getChar(INDEX s, int n, char* b) const override { return segments(s, n, b, &Vector::getChar); }
    bool getShort(INDEX s, int n, short* b) const override { return segments(s, n, b, &Vector::getShort); }
    bool getInt(INDEX s, int n, int* b) const override { return segments(s, n, b, &Vector::getInt); }
    bool getLong(INDEX s, int n, long long* b) const override { return segments(s, n, b, &Vector::getLong); }
    bool getFloat(INDEX s, int n, float* b) const override { return segments(s, n, b, &Vector::getFloat); }
    bool getDouble(INDEX s, int n, double* b) const override { return segments(s, n, b, &Vector::getDouble); }

    // Mutable because block reads are const. A test checks it to see that the kernels did use
    // block reads on this vector.
    mutable long long blockReads = 0;

private:
    // Splits one block read into segments: 250 elements are fetched as 100, 100 and 50, yet
    // blockReads grows by 1. The first segment the inner vector cannot deliver ends the read with
    // false.
    template <class T>
    bool segments(INDEX start, int n, T* buf, bool (Vector::*read)(INDEX, int, T*) const) const {
        ++blockReads;
        for (int done = 0; done < n; done += 100) {
            if (!(inner_.get()->*read)(start + done, std::min(100, n - done), buf + done)) return false;
        }
        return true;
    }
    VectorSP inner_;
};

// Calls a built-in by name with one argument. The name must be registered, since the result of
// find is used at once.
ConstantSP callBuiltin(const char* name, const ConstantSP& arg) {
    std::vector<ConstantSP> args{arg};
    return BuiltinRegistry::find(name)->call(nullptr, args);
}

std::string text(const ConstantSP& v) { return v->isNull() ? "null" : v->getString(); }

// ---- null scans ------------------------------------------------------------------------

template <class T>
void checkHasNull(T null, T other) {
    for (int n : {0, 1, 7, 8, 9, 63, 1024, 1031}) {
        std::vector<T> units(static_cast<size_t>(n), other);
        EXPECT_FALSE(vecimpl::hasNullUnit(units.data(), n)) << n;
        // Moves a single null along in about nine steps and takes it out again each time, so no
        // earlier null can hide a miss. For n = 1031 the step is 114 and the last stop is 1026.
        for (int at = 0; at < n; at += std::max(1, n / 9)) {
            units[at] = null;
            EXPECT_TRUE(vecimpl::hasNullUnit(units.data(), n)) << n << " at " << at;
            units[at] = other;
        }
        // The stride can stop short of the end, as 1026 does for n = 1031, so the last element
        // gets its own check.
        if (n > 0) {
            units[n - 1] = null;
            EXPECT_TRUE(vecimpl::hasNullUnit(units.data(), n));
        }
    }
}

TEST(BlockKernels, NullScanFindsTheSentinelBitForBit) {
    checkHasNull<char>(NULL_CHAR, 127);
    checkHasNull<short>(NULL_SHORT, -32767);
    checkHasNull<int>(NULL_INT, INT_MAX);
    checkHasNull<long long>(NULL_LONG, LLONG_MAX);
    // The neighbour of the null towards zero differs from it by one step of the representation, so
    // it must count as a value.
    checkHasNull<double>(NULL_DOUBLE, std::nextafter(NULL_DOUBLE, 0.0));
    checkHasNull<double>(NULL_DOUBLE, -Inf);
    checkHasNull<double>(NULL_DOUBLE, NaN);
}

// ---- sums ------------------------------------------------------------------------------

TEST(BlockKernels, DoubleSumsLeaveNullsOutWhereverTheyAre) {
    // Values in quarters: every order of adding them gives the exact sum.
    for (INDEX n : {0, 1, 9, 1023, 1024, 1025, 5000}) {
        std::vector<double> x(static_cast<size_t>(n));
        double exact = 0;
        // Runs from -3 to 6 in steps of 0.25, so a total of at most 5000 of them needs no
        // rounding.
        for (INDEX i = 0; i < n; ++i) x[i] = (i % 37) * 0.25 - 3;
        std::vector<INDEX> nulls = edgePositions(n);
        for (INDEX p : nulls) x[p] = NULL_DOUBLE;
        // Worked out from the units after the nulls are in. For n = 9 the positions 0, 1, 7 and 8
        // are null, so five values from -2.5 to -1.5 remain and exact is -10.
        long long present = 0;
        for (double v : x)
            if (v != NULL_DOUBLE) exact += v, ++present;
        VectorSP v = rawVector(DT_DOUBLE, x, true);
        lib::agg::DoubleSum s = lib::agg::sumAsDoubles(*v);
        EXPECT_EQ(s.count(), present) << n;
        EXPECT_EQ(s.total(), exact) << n;
        // The same through a vector read in segments, and through the built-ins.
        VectorSP seg(new SegmentedVector(v));
        EXPECT_EQ(lib::agg::sumAsDoubles(*seg).total(), exact);
        EXPECT_EQ(text(callBuiltin("sum", seg)), present ? text(new Double(exact)) : "null") << n;
        EXPECT_EQ(text(callBuiltin("count", seg)), std::to_string(present));
        if (n > 0) {
            EXPECT_GT(static_cast<SegmentedVector*>(seg.get())->blockReads, 0);
        }
    }
    // All null: no value; nothing: no value.
    VectorSP allNull = rawVector(DT_DOUBLE, std::vector<double>(3000, NULL_DOUBLE), true);
    EXPECT_EQ(lib::agg::sumAsDoubles(*allNull).count(), 0);
    for (const char* f : {"sum", "avg", "max", "min"}) {
        EXPECT_TRUE(callBuiltin(f, allNull)->isNull()) << f;
        EXPECT_TRUE(callBuiltin(f, Util::createVector(DT_DOUBLE, 0))->isNull()) << f;
    }
    // count differs from the other aggregates: without values it gives 0 and not null.
    EXPECT_EQ(callBuiltin("count", allNull)->getInt(), 0);
    EXPECT_EQ(callBuiltin("count", Util::createVector(DT_DOUBLE, 0))->getInt(), 0);
}

TEST(BlockKernels, DoubleSumsOfNaNOrInfinitiesAreNull) {
    // A DOUBLE vector holding NaN or an infinity as they are (not appended)
    // adds them as IEEE addition does; a DOUBLE scalar of NaN or an
    // infinity is the null, so such a sum (or one that overflows) is null.
    std::vector<double> x(3000, 1.0);
    EXPECT_EQ(callBuiltin("sum", rawVector(DT_DOUBLE, x, false))->getDouble(), 3000.0);
    x[1500] = Inf;
    EXPECT_TRUE(callBuiltin("sum", rawVector(DT_DOUBLE, x, false))->isNull());
    x[1500] = NaN;
    EXPECT_TRUE(callBuiltin("avg", rawVector(DT_DOUBLE, x, true))->isNull());
    // NaN is not the null unit, so count includes it and reaches 3000 even though the average of
    // the same run is null.
    EXPECT_EQ(callBuiltin("count", rawVector(DT_DOUBLE, x, true))->getInt(), 3000);
    // Both values are finite, but DBL_MAX twice passes the range of DOUBLE, so the sum becomes
    // infinite and then null.
    x[1500] = DBL_MAX;
    x[2999] = DBL_MAX;
    EXPECT_TRUE(callBuiltin("sum", rawVector(DT_DOUBLE, x, false))->isNull());
    // FLOAT NaN and infinities read as doubles are nulls, as before.
    std::vector<float> f(2000, 0.5f);
    f[0] = std::numeric_limits<float>::quiet_NaN();
    f[1024] = std::numeric_limits<float>::infinity();
    VectorSP fv = rawVector(DT_FLOAT, f, false);
    // Two of the 2000 elements drop out: 1998 times 0.5 is 999, and the average divides by 1998,
    // since dividing by 2000 would give 0.4995.
    EXPECT_EQ(callBuiltin("sum", fv)->getDouble(), 999.0);
    EXPECT_EQ(callBuiltin("count", fv)->getInt(), 1998);
    EXPECT_EQ(callBuiltin("avg", fv)->getDouble(), 0.5);
}

TEST(BlockKernels, DoubleSumErrorStaysWithinThePairwiseBound) {
    // 2^21 copies of 0.1: one running total is off by about 1e-5; blocks
    // summed lane by lane and pairwise stay within
    // (BLOCK/LANES + 2 + 2 log2(blocks + 1)) u sum|x|.
    const INDEX n = 1 << 21;
    VectorSP v = rawVector(DT_DOUBLE, std::vector<double>(static_cast<size_t>(n), 0.1), false);
    // Based on the stored double nearest to 0.1, not on one tenth. n is a power of two, so the
    // product only changes the exponent and is exact.
    const long double exact = static_cast<long double>(0.1) * n;
    const double u = std::ldexp(1.0, -53);
    // With 2048 blocks the factor is 128 + 2 + 22, about 152, and u times 0.1 n is about 2.3e-11,
    // so the bound is about 3.5e-9, far under the 1e-5 of a running total.
    const double bound = (1024.0 / 8 + 2 + 2 * std::log2(n / 1024.0 + 1)) * u * (0.1 * n);
    EXPECT_LE(std::fabs(static_cast<long double>(callBuiltin("sum", v)->getDouble()) - exact), bound);
    // Multiplying the average by n undoes the division; the extra 0.1 n u allows for the rounding
    // of that division.
    EXPECT_LE(std::fabs(static_cast<long double>(callBuiltin("avg", v)->getDouble()) * n - exact), bound + 0.1 * n * u);
}

template <class T>
void checkIntegralSums(DATA_TYPE type, T big) {
    for (INDEX n : {0, 1, 1024, 1025, 4100}) {
        std::vector<T> x(static_cast<size_t>(n));
        // Every third element is big and the others lie between -10 and 0, so big decides the size
        // of the total.
        for (INDEX i = 0; i < n; ++i) x[i] = static_cast<T>(i % 3 == 0 ? big : -(i % 11));
        for (INDEX p : edgePositions(n)) x[p] = nullOf<T>();
        // The reference adds in 128 bits, where a few thousand LONG values cannot overflow, so it
        // stays exact even for totals the built-in refuses.
        __int128 total = 0;
        long long present = 0;
        for (T v : x)
            if (v != nullOf<T>()) total += static_cast<long long>(v), ++present;
        // The lower test is strict: a total equal to LLONG_MIN counts as not fitting.
        const bool fits = total > LLONG_MIN && total <= LLONG_MAX;
        // Any non-empty run here has a null at position 0, so the clear flag is reached by n = 0
        // alone.
        for (bool flag : {true, false}) {
            // A clear flag means no null: only vectors without one have it clear.
            if (!flag && present != n) continue;
            VectorSP v = rawVector(type, x, flag);
            lib::agg::IntegralSum s = lib::agg::sumUnits<T>(*v);
            EXPECT_EQ(s.count, present);
            // The kernel's total has to be right before the range matters: it is compared whether
            // or not it fits in LONG.
            EXPECT_TRUE(s.total == total);
            if (!fits) {
                // Past LONG's range: refused, never wrapped.
                for (const ConstantSP& arg : {ConstantSP(v), ConstantSP(new SegmentedVector(v))}) {
                    // This text stays when nothing is thrown, and then differs from the expected
                    // message.
                    std::string error = "<no error>";
                    try {
                        callBuiltin("sum", arg);
                    } catch (const std::exception& e) {
                        error = e.what();
                    }
                    EXPECT_EQ(error, integerOverflowMessage("sum", DT_LONG));
                }
                continue;
            }
            ConstantSP r = callBuiltin("sum", VectorSP(new SegmentedVector(v)));
            EXPECT_EQ(r->getType(), DT_LONG);
            if (present == 0) EXPECT_TRUE(r->isNull());
            else EXPECT_TRUE(r->getLong() == total);
        }
    }
}

TEST(BlockKernels, IntegralSumsAreExactOrRefused) {
    checkIntegralSums<char>(DT_CHAR, 127);
    checkIntegralSums<short>(DT_SHORT, 32767);
    checkIntegralSums<int>(DT_INT, INT_MAX);
    // LONG sums past the range are refused; large ones that fit are exact.
    checkIntegralSums<long long>(DT_LONG, LLONG_MAX);
    // In the 4100-element run 1365 elements hold big, about 0.68 of LLONG_MAX in total, so this
    // one fits where the call above overflows.
    checkIntegralSums<long long>(DT_LONG, LLONG_MAX / 2000);
}

// ---- extremes --------------------------------------------------------------------------

// The first extreme non-null position, comparing each value with the best so far.
template <class T>
INDEX referenceExtreme(const std::vector<T>& x, bool wantMax) {
    INDEX best = -1;
    T value{};
    for (INDEX i = 0; i < static_cast<INDEX>(x.size()); ++i) {
        if (x[i] == nullOf<T>()) continue;
        // The strict comparisons keep the earlier of equal values. When the first value is NaN
        // every later comparison is false, so its position stays.
        if (best < 0 || (wantMax ? x[i] > value : x[i] < value)) best = i, value = x[i];
    }
    return best;
}

TEST(BlockKernels, ExtremesFindTheFirstExtremeAsAScanDoes) {
    std::mt19937 rng(7);
    std::vector<std::vector<double>> cases;
    for (INDEX n : {0, 1, 8, 1024, 1025, 3000}) {
        std::vector<double> x(static_cast<size_t>(n));
        for (double& v : x) v = static_cast<double>(rng() % 50) - 25;  // many ties
        cases.push_back(x);
        for (INDEX p : edgePositions(n)) x[p] = NULL_DOUBLE;
        cases.push_back(x);
    }
    std::vector<double> zeros(2100, -0.0);
    zeros[1500] = 0.0;
    cases.push_back(zeros);  // -0.0 and 0.0 are equal: the first stays
    std::vector<double> nanFirst(2100, 1.0);
    nanFirst[0] = NULL_DOUBLE;
    nanFirst[1] = NaN;  // the first value: nothing compares past it
    cases.push_back(nanFirst);
    // The NaN at 1200 never compares as better, so the maximum is the 2.0 at 1300 and the minimum
    // the -Inf at 1700.
    std::vector<double> nanLater(2100, 1.0);
    nanLater[1200] = NaN;
    nanLater[1300] = 2.0;
    nanLater[1700] = -Inf;
    cases.push_back(nanLater);
    // Both searches must give position 0: a search for the maximum that began at -Inf and asked
    // for something greater would find nothing.
    cases.push_back(std::vector<double>(1500, -Inf));
    std::vector<double> allNull(2500, NULL_DOUBLE);
    // The only value in the run, so both searches must end here although it lies past two full
    // blocks of nulls.
    allNull[2400] = -Inf;
    cases.push_back(allNull);
    cases.push_back(std::vector<double>(2500, NULL_DOUBLE));
    for (const std::vector<double>& x : cases) {
        for (bool wantMax : {true, false}) {
            VectorSP v = rawVector(DT_DOUBLE, x, true);
            INDEX got = lib::agg::extremePosition<double>(
                v->size(), wantMax, true,
                [&](INDEX s, int len, double* buf) { return v->getDoubleConst(s, len, buf); });
            EXPECT_EQ(got, referenceExtreme(x, wantMax)) << x.size() << (wantMax ? " max" : " min");
            ConstantSP r = callBuiltin(wantMax ? "max" : "min", VectorSP(new SegmentedVector(v)));
            INDEX want = referenceExtreme(x, wantMax);
            if (want < 0) EXPECT_TRUE(r->isNull());
            else EXPECT_EQ(text(r), text(v->get(want)));
        }
    }
    // Integral units: the sentinel is never an extreme.
    std::vector<int> ix(3000);
    for (int& v : ix) v = static_cast<int>(rng() % 1000) - 500;
    for (INDEX p : edgePositions(3000)) ix[p] = NULL_INT;
    // These two replace nulls set just above, the last element and a block edge, so the maximum
    // must be at 2999 and the minimum at 1024.
    ix[2999] = INT_MAX;
    ix[1024] = INT_MIN + 1;
    for (bool wantMax : {true, false}) {
        VectorSP v = rawVector(DT_INT, ix, true);
        INDEX got = lib::agg::extremePosition<int>(
            v->size(), wantMax, true, [&](INDEX s, int len, int* buf) { return v->getIntConst(s, len, buf); });
        EXPECT_EQ(got, referenceExtreme(ix, wantMax));
        // imax and imin give the position, where max and min give the value.
        EXPECT_EQ(callBuiltin(wantMax ? "imax" : "imin", VectorSP(new SegmentedVector(v)))->getInt(),
                  referenceExtreme(ix, wantMax));
    }
}

// ---- DOUBLE arithmetic on blocks --------------------------------------------------------

TEST(BlockKernels, DoubleBlocksGiveTheOperatorsResults) {
    // Operands with nulls, zeros of both signs, NaN, infinities and values
    // whose products overflow, each op against the operator on whole vectors.
    std::mt19937 rng(11);
    const double specials[] = {NULL_DOUBLE, 0.0, -0.0, NaN, Inf, -Inf, 1e308, -1e308, 1e-308, 3.5};
    const INDEX n = 2100;
    std::vector<double> x(n), y(n);
    for (INDEX i = 0; i < n; ++i) {
        // About one operand in four is special; the others are multiples of 1/8 from -125 to
        // 124.875.
        x[i] = rng() % 4 == 0 ? specials[rng() % 10] : (static_cast<double>(rng() % 2000) - 1000) / 8;
        y[i] = rng() % 4 == 0 ? specials[rng() % 10] : (static_cast<double>(rng() % 2000) - 1000) / 8;
    }
    std::vector<double> plainX(n), plainY(n);
    // No operand is a null here, but y is 0 at every seventh element, so Ratio still meets a
    // division by zero, first as 4.5 / 0 at i = 3.
    for (INDEX i = 0; i < n; ++i) plainX[i] = 1.5 + i, plainY[i] = (i % 7) - 3.0;
    struct Case {
        opimpl::BlockOp op;
        ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&);
    };
    const Case cases[] = {{opimpl::BlockOp::Add, &OperatorImp::add},
                          {opimpl::BlockOp::Sub, &OperatorImp::sub},
                          {opimpl::BlockOp::Mul, &OperatorImp::multiply},
                          {opimpl::BlockOp::Ratio, &OperatorImp::ratio}};
    for (const Case& c : cases) {
        for (bool special : {true, false}) {
            const std::vector<double>& a = special ? x : plainX;
            const std::vector<double>& b = special ? y : plainY;
            std::vector<ConstantSP> args{rawVector(DT_DOUBLE, a, special), rawVector(DT_DOUBLE, b, special)};
            ConstantSP want = c.entry(nullptr, args);
            std::vector<double> out(n);
            bool anyNull = false;
            for (INDEX start = 0; start < n; start += 1024) {
                int len = static_cast<int>(std::min<INDEX>(1024, n - start));
                // The |= calls the kernel for every block. A short-circuit || would skip the
                // blocks after the first null and leave out unfilled.
                anyNull |= opimpl::doubleBlock(c.op, a.data() + start, b.data() + start, out.data() + start, len,
                                               special);
            }
            bool wantNull = false;
            for (INDEX i = 0; i < n; ++i) {
                double w = want->getDouble(i);
                if (want->isNull(i)) w = NULL_DOUBLE, wantNull = true;
                // Comparing bytes tells 0.0 from -0.0, which == would treat as equal, and lets
                // only the exact null unit pass for a null.
                EXPECT_EQ(std::memcmp(&out[i], &w, sizeof w), 0)
                    << static_cast<int>(c.op) << " at " << i << ": " << a[i] << ", " << b[i] << " -> " << out[i];
            }
            EXPECT_EQ(anyNull, wantNull);
        }
    }
    // Negation: nulls stay null, NaN and infinities become the null.
    std::vector<ConstantSP> args{rawVector(DT_DOUBLE, x, true), new Void()};
    ConstantSP want = OperatorImp::neg(nullptr, args);
    std::vector<double> out(n);
    for (INDEX start = 0; start < n; start += 1024)
        opimpl::negateBlock(x.data() + start, out.data() + start, static_cast<int>(std::min<INDEX>(1024, n - start)));
    for (INDEX i = 0; i < n; ++i) {
        double w = want->isNull(i) ? NULL_DOUBLE : want->getDouble(i);
        EXPECT_EQ(std::memcmp(&out[i], &w, sizeof w), 0) << i << ": " << x[i];
    }
}

TEST(BlockKernels, ComparisonsAndChoiceGiveTheOperatorsAndIifsResults) {
    // Values with nulls, NaN, infinities and the extremes; lengths that end
    // off the two-element step; each comparison and the choice between the
    // two runs against the operator and iif on whole vectors.
    std::mt19937 rng(12);
    // -DBL_MAX + 1e292 is the double next to -DBL_MAX: the spacing there is about 2e292, and 1e292
    // is just over half of it, so the sum rounds up.
    const double specials[] = {NULL_DOUBLE, 0.0, -0.0, NaN, Inf, -Inf, DBL_MAX, -DBL_MAX + 1e292, 100.0};
    struct Case {
        opimpl::BlockCompare op;
        ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&);
    };
    const Case cases[] = {{opimpl::BlockCompare::Lt, &OperatorImp::lt}, {opimpl::BlockCompare::Le, &OperatorImp::le},
                          {opimpl::BlockCompare::Eq, &OperatorImp::equal}, {opimpl::BlockCompare::Ne, &OperatorImp::ne},
                          {opimpl::BlockCompare::Gt, &OperatorImp::gt}, {opimpl::BlockCompare::Ge, &OperatorImp::ge}};
    const FunctionDefSP iif = BuiltinRegistry::find("iif");
    for (INDEX n : {INDEX(1), INDEX(2), INDEX(7), INDEX(1024), INDEX(2101)}) {
        for (int mix = 0; mix < 3; ++mix) {  // specials, plain values, plain values without a null
            std::vector<double> x(n), y(n), a(n), b(n);
            for (INDEX i = 0; i < n; ++i) {
                const auto draw = [&] {
                    if (mix == 0 && rng() % 3 == 0) return specials[rng() % 9];
                    return static_cast<double>(rng() % 400) / 2;
                };
                // One y in five repeats x so that equality occurs often enough. b is negated,
                // which makes plain nonzero values of a and b differ in sign and a choice of the
                // wrong side visible.
                x[i] = draw(), y[i] = rng() % 5 == 0 ? x[i] : draw(), a[i] = draw(), b[i] = -draw();
                // The mix with a single null: it reaches the output only where the comparison
                // picks a at n / 2.
                if (mix == 1 && i == n / 2) a[i] = NULL_DOUBLE;
            }
            for (const Case& c : cases) {
                std::vector<ConstantSP> cmpArgs{rawVector(DT_DOUBLE, x, true), rawVector(DT_DOUBLE, y, true)};
                ConstantSP wantCond = c.entry(nullptr, cmpArgs);
                std::vector<double> cond(n), out(n);
                bool anyNull = false;
                for (INDEX start = 0; start < n; start += 1024) {
                    const int len = static_cast<int>(std::min<INDEX>(1024, n - start));
                    // compareBlock has to run first: chooseBlock takes the 1.0 and 0.0 it writes
                    // as its condition.
                    opimpl::compareBlock(c.op, x.data() + start, y.data() + start, cond.data() + start, len);
                    anyNull |= opimpl::chooseBlock(cond.data() + start, a.data() + start, b.data() + start,
                                                   out.data() + start, len);
                }
                for (INDEX i = 0; i < n; ++i)
                    ASSERT_EQ(cond[i], wantCond->getBool(i) ? 1.0 : 0.0) << static_cast<int>(c.op) << " at " << i;
                // iif gets the operator's own condition, already found equal to cond, so a
                // difference below comes from the choice alone.
                std::vector<ConstantSP> iifArgs{wantCond, rawVector(DT_DOUBLE, a, true), rawVector(DT_DOUBLE, b, true)};
                ConstantSP want = iif->call(nullptr, iifArgs);
                bool wantNull = false;
                for (INDEX i = 0; i < n; ++i) {
                    double w = want->getDouble(i);
                    if (want->isNull(i)) w = NULL_DOUBLE, wantNull = true;
                    ASSERT_EQ(std::memcmp(&out[i], &w, sizeof w), 0) << n << " at " << i << ": " << out[i];
                }
                // A null on the side not chosen must not set the flag, since wantNull looks at
                // chosen results only.
                EXPECT_EQ(anyNull, wantNull) << n << " mix " << mix;
            }
        }
    }
}

// ---- selection -------------------------------------------------------------------------

template <class T>
std::vector<INDEX> referenceSelect(opimpl::SelectOp op, const std::vector<T>& x, T c) {
    std::vector<INDEX> out;
    for (INDEX i = 0; i < static_cast<INDEX>(x.size()); ++i) {
        // Plain comparisons with no special case for nulls: the sentinel is compared as the number
        // it is, and NaN is never kept.
        bool keep = op == opimpl::SelectOp::Lt   ? x[i] < c
                    : op == opimpl::SelectOp::Le ? x[i] <= c
                    : op == opimpl::SelectOp::Gt ? x[i] > c
                                                 : x[i] >= c;
        if (keep) out.push_back(i);
    }
    return out;
}

template <class T>
void checkSelect(const std::vector<T>& x, const std::vector<T>& constants) {
    const opimpl::SelectOp ops[] = {opimpl::SelectOp::Lt, opimpl::SelectOp::Le, opimpl::SelectOp::Gt,
                                    opimpl::SelectOp::Ge};
    for (opimpl::SelectOp op : ops) {
        for (T c : constants) {
            // One element more than x, so out.data() points to storage even for an empty run.
            std::vector<INDEX> out(x.size() + 1);
            INDEX n = opimpl::selectWhere(op, x.data(), static_cast<INDEX>(x.size()), c, out.data());
            out.resize(static_cast<size_t>(n));
            EXPECT_EQ(out, referenceSelect(op, x, c)) << static_cast<int>(op) << " " << c;
        }
    }
}

TEST(BlockKernels, SelectionKeepsThePositionsTheComparisonHolds) {
    std::mt19937 rng(3);
    std::vector<double> x(3100);
    // Quarters from -5 to 5, so the constants 2.5 and -2.25 meet equal elements and tell Lt from
    // Le and Gt from Ge.
    for (double& v : x) v = (static_cast<double>(rng() % 41) - 20) / 4;
    for (INDEX p : edgePositions(3100)) x[p] = NULL_DOUBLE;
    x[5] = 0.0, x[6] = -0.0, x[2500] = DBL_MAX, x[2600] = -DBL_MAX / 2;
    // 1e-310 is subnormal: treated as zero it would make Ge keep the zeros, which lie below it.
    checkSelect<double>(x, {0.0, -0.0, 2.5, -2.25, 100, -100, DBL_MAX, NULL_DOUBLE, 1e-310});
    // Blocks holding NaN or infinities, and constants that are not finite.
    x[100] = NaN, x[1500] = Inf, x[2049] = -Inf;
    checkSelect<double>(x, {0.0, -0.0, 1.25, Inf, -Inf, NaN});
    checkSelect<double>({}, {0.0});
    std::vector<int> xi(2500);
    for (int& v : xi) v = static_cast<int>(rng() % 21) - 10;
    for (INDEX p : edgePositions(2500)) xi[p] = NULL_INT;
    xi[9] = INT_MAX;
    checkSelect<int>(xi, {0, -10, 10, INT_MAX, INT_MIN + 1, NULL_INT});
    std::vector<long long> xl(xi.begin(), xi.end());
    // Widening copies NULL_INT as an ordinary number; the same positions are overwritten with the
    // LONG null.
    for (INDEX p : edgePositions(2500)) xl[p] = NULL_LONG;
    xl[9] = LLONG_MAX;
    checkSelect<long long>(xl, {0, 3, LLONG_MAX, LLONG_MIN + 1, NULL_LONG});
}

// ---- widening reads ---------------------------------------------------------------------

TEST(BlockKernels, WideningReadsMapNullsInEveryRun) {
    // Runs with and without nulls read as DOUBLE and LONG give the same as
    // element by element.
    std::vector<int> x(3000);
    for (int i = 0; i < 3000; ++i) x[i] = i * 7 - 9000;
    for (INDEX p : edgePositions(3000)) x[p] = NULL_INT;
    VectorSP v = rawVector(DT_INT, x, true);
    std::vector<double> d(3000);
    std::vector<long long> l(3000);
    // The reads report success, and ASSERT stops here if one fails, before the loop looks at
    // buffers that were not filled.
    ASSERT_TRUE(v->getDouble(0, 3000, d.data()));
    ASSERT_TRUE(v->getLong(0, 3000, l.data()));
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(d[i], x[i] == NULL_INT ? NULL_DOUBLE : static_cast<double>(x[i])) << i;
        EXPECT_EQ(l[i], x[i] == NULL_INT ? NULL_LONG : static_cast<long long>(x[i])) << i;
    }
    double buf[1024];
    // The result is read through the returned pointer, not through buf. Elements 1024 and 1025 are
    // null, so run[2] is the first value, 1026 * 7 - 9000 = -1818.
    const double* run = v->getDoubleConst(1024, 1024, buf);
    EXPECT_EQ(run[0], NULL_DOUBLE);
    EXPECT_EQ(run[2], static_cast<double>(x[1026]));
}

}  // namespace
