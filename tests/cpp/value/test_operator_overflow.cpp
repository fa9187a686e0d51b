// Integer + - * never wrap: a result that does not fit its type, or lands on
// the type's smallest value (its null), throws the integer overflow error,
// in every form (scalars, a scalar with a vector, two vectors, several blocks,
// the parallel path, matrices), and nulls stay nulls. The script's `/` gives
// the true quotient of a floating or decimal operand; floorDivide floors.
#include <gtest/gtest.h>

#include "support/test_helpers.h"

#include <climits>
#include <limits>
#include <string>
#include <vector>

#include "core/int_overflow.h"
#include "krv/decimal.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/operator_calls.h"
#include "ops/operator_arith_funcs.h"
#include "ops/operator_kernels.h"

using namespace krv;

namespace {

using optest::call;
using optest::I;
using optest::L;
using optest::Op;

// n elements of `fill` with `at` at position `pos`.
VectorSP intsWith(int n, int fill, int pos, int at) {
    // pos must lie in [0, n), as the write below is unchecked. Only one element differs, so the
    // caller decides which block holds the overflow or the null.
    std::vector<int> v(static_cast<size_t>(n), fill);
    v[static_cast<size_t>(pos)] = at;
    return krvtest::ints(v);
}
VectorSP longsWith(int n, long long fill, int pos, long long at) {
    std::vector<long long> v(static_cast<size_t>(n), fill);
    v[static_cast<size_t>(pos)] = at;
    return krvtest::longs(v);
}

// One call of op on a and b. The field type is read two ways: with a name set it is the type the
// error message must mention, and with a null name it is the type the result must have.
struct OverflowCase {
    const char* label;
    Op op;
    ConstantSP a, b;
    const char* name;  // the operation the error names; null: no error
    DATA_TYPE type;
};

}  // namespace

TEST(OperatorOverflow, IntegerArithmeticRaisesInsteadOfWrapping) {
    const int big = 3000;      // three blocks
    // 524288 elements. The overflowing element sits at the very end in one parallel case and near
    // the start, at 1000, in the other.
    const int huge = 1 << 19;  // computed in morsels on the worker pool
    // The products are picked around the type limits. 100000 * 100000 is 10^10, far above INT_MAX,
    // while -65536 * 32768 is exactly -2^31, which INT can hold but only as its null, so it must
    // throw too. 32767 * 32767 is 1073676289 and fits once SHORT operands are computed as INT. For
    // LONG, 2^62 * 2 passes the maximum by one and -2^62 * 2 lands on the null. In the last case 5
    // + (LLONG_MAX - 5) is exactly LLONG_MAX, so neither it nor the null at position 7 may raise
    // an error.
    const std::vector<OverflowCase> cases = {
        {"INT * INT", OperatorImp::multiply, I(100000), I(100000), "multiply", DT_INT},
        {"INT + INT", OperatorImp::add, I(INT_MAX), I(1), "add", DT_INT},
        {"INT - INT", OperatorImp::sub, I(INT_MIN + 1), I(2), "subtract", DT_INT},
        {"INT lands on its null", OperatorImp::sub, I(-INT_MAX), I(1), "subtract", DT_INT},
        {"INT * lands on its null", OperatorImp::multiply, I(-65536), I(32768), "multiply", DT_INT},
        {"SHORT * SHORT computes as INT", OperatorImp::multiply, new Short(SHRT_MAX), new Short(SHRT_MAX), nullptr, DT_INT},
        {"LONG + LONG", OperatorImp::add, L(LLONG_MAX), L(1), "add", DT_LONG},
        {"LONG + INT", OperatorImp::add, L(LLONG_MAX), I(1), "add", DT_LONG},
        {"LONG - LONG", OperatorImp::sub, L(LLONG_MIN + 1), L(1), "subtract", DT_LONG},
        {"LONG * LONG", OperatorImp::multiply, L(4611686018427387904LL), L(2), "multiply", DT_LONG},
        {"LONG * lands on its null", OperatorImp::multiply, L(-4611686018427387904LL), L(2), "multiply", DT_LONG},
        {"INT vector + scalar", OperatorImp::add, krvtest::ints({1, INT_MAX, 3}), I(1), "add", DT_INT},
        {"scalar - INT vector", OperatorImp::sub, I(-2), krvtest::ints({1, INT_MAX}), "subtract", DT_INT},
        {"INT vector * vector, a null beside", OperatorImp::multiply, krvtest::ints({NULL_INT, 70000}),
         krvtest::ints({5, 70000}), "multiply", DT_INT},
        {"third block", OperatorImp::add, intsWith(big, 1, 2500, INT_MAX), intsWith(big, 1, 0, 1), "add", DT_INT},
        {"LONG third block", OperatorImp::multiply, longsWith(big, 3, 2999, LLONG_MAX / 2), L(3), "multiply", DT_LONG},
        {"parallel", OperatorImp::add, longsWith(huge, 1, huge - 1, LLONG_MAX), longsWith(huge, 1, 0, 2), "add", DT_LONG},
        {"parallel INT vectors", OperatorImp::multiply, intsWith(huge, 2, 1000, 1 << 30), intsWith(huge, 2, 0, 3), "multiply",
         DT_INT},
        // Nulls stay nulls; the extremes that fit are exact.
        {"null + INT_MAX", OperatorImp::add, Util::createNullConstant(DT_INT), I(INT_MAX), nullptr, DT_INT},
        {"vector of nulls * big", OperatorImp::multiply, krvtest::ints({NULL_INT, NULL_INT}), I(INT_MAX), nullptr, DT_INT},
        {"INT_MAX - 1 + 1", OperatorImp::add, I(INT_MAX - 1), I(1), nullptr, DT_INT},
        {"LONG -max - 0", OperatorImp::sub, L(-LLONG_MAX), L(0), nullptr, DT_LONG},
        {"parallel with nulls, no overflow", OperatorImp::add, longsWith(huge, 5, 7, NULL_LONG), L(LLONG_MAX - 5), nullptr,
         DT_LONG},
    };
    for (const OverflowCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        ConstantSP r;
        // Exceptions are caught per case, so the text can be compared exactly and the remaining
        // cases still run. If nothing is thrown, error stays empty.
        try {
            r = call(c.op, c.a, c.b);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // When an error is expected r was never assigned, so the loop must move on before the
        // result is read.
        if (c.name) {
            EXPECT_EQ(error, integerOverflowMessage(c.name, c.type));
            continue;
        }
        // This has to be an ASSERT: after an unexpected throw r holds no result, and the next line
        // would go through it.
        ASSERT_EQ(error, "");
        EXPECT_EQ(r->getType(), c.type);
    }
}

TEST(OperatorOverflow, ExactResultsNearTheLimits) {
    EXPECT_EQ(call(OperatorImp::add, I(INT_MAX - 1), I(1))->getInt(), INT_MAX);
    // 46340 is the largest integer whose square fits an INT: 46340 * 46340 is 2147395600, and
    // 46341 squared already passes 2147483647.
    EXPECT_EQ(call(OperatorImp::multiply, I(-46340), I(46340))->getInt(), -46340 * 46340);
    // The same boundary for LONG: 3037000499 squared still fits, 3037000500 squared does not. The
    // expected value is therefore computed here without overflow.
    EXPECT_EQ(call(OperatorImp::multiply, L(-3037000499LL), L(3037000499LL))->getLong(), -3037000499LL * 3037000499LL);
    EXPECT_EQ(krvtest::texts(call(OperatorImp::add, krvtest::longs({NULL_LONG, LLONG_MAX - 1}), L(1))),
              (std::vector<std::string>{"null", std::to_string(LLONG_MAX)}));
    // Large operands whose products still fit, in full blocks and in a short run.
    ConstantSP wide = call(OperatorImp::multiply, intsWith(3000, 1 << 20, 2999, -(1 << 20)), I(2047));
    // 2^20 * 2047 is 2146435072, just under INT_MAX. A factor of 2048 would give 2^31, so a check
    // that judges by operand size alone would fail here.
    EXPECT_EQ(wide->getInt(0), (1 << 20) * 2047);
    EXPECT_EQ(wide->getInt(2999), -(1 << 20) * 2047);
    EXPECT_EQ(krvtest::texts(call(OperatorImp::multiply, krvtest::longs({1LL << 40, NULL_LONG}), L(1LL << 22))),
              (std::vector<std::string>{std::to_string(1LL << 62), "null"}));
    // neg and abs of the largest and smallest values that are not the null.
    EXPECT_EQ(call(OperatorImp::neg, I(-INT_MAX))->getInt(), INT_MAX);
    // The smallest value is reserved for null, which leaves a symmetric range: the magnitude of
    // -LLONG_MAX is LLONG_MAX and fits.
    EXPECT_EQ(call(OperatorImp::abs, L(-LLONG_MAX))->getLong(), LLONG_MAX);
    EXPECT_TRUE(call(OperatorImp::neg, Util::createNullConstant(DT_LONG))->isNull());
}

TEST(OperatorDivide, TrueQuotientOfFloatingAndDecimalOperands) {
    struct Case {
        const char* label;
        Op op;
        ConstantSP a, b;
        const char* text;
        DATA_TYPE type;
    };
    // Decimals are built from a scale and an unscaled integer, so Decimal32(2, 100) is 1.00 and
    // Decimal32(1, 30) is 3.0. 2.00 / 3.0 gives 0.67, so the quotient keeps the left operand's
    // scale and is rounded, not cut off. Integer -7 / 2 is -4, where C++ division would give -3.
    // 7.0 // 0.1 is 69 because the double nearest to 0.1 is slightly larger than 0.1, which puts
    // the exact quotient just below 70; flooring the already rounded quotient would give 70.
    const std::vector<Case> cases = {
        {"1.0 / 3", OperatorImp::divide, new Double(1.0), I(3), "0.3333333333333333", DT_DOUBLE},
        {"5.0 / 2", OperatorImp::divide, new Double(5.0), I(2), "2.5", DT_DOUBLE},
        {"7 / 2.0", OperatorImp::divide, I(7), new Double(2.0), "3.5", DT_DOUBLE},
        {"FLOAT / INT", OperatorImp::divide, new Float(1.5f), I(2), "0.75", DT_DOUBLE},
        {"-7.5 / 2", OperatorImp::divide, new Double(-7.5), I(2), "-3.75", DT_DOUBLE},
        {"1.0 / 0", OperatorImp::divide, new Double(1.0), I(0), "", DT_DOUBLE},
        {"decimal32(1, 2) / 3", OperatorImp::divide, new Decimal32(2, 100), I(3), "0.33", DT_DECIMAL32},
        {"decimal / decimal", OperatorImp::divide, new Decimal64(2, 200), new Decimal32(1, 30), "0.67", DT_DECIMAL64},
        {"decimal / DOUBLE", OperatorImp::divide, new Decimal32(2, 100), new Double(4.0), "0.25", DT_DOUBLE},
        // Integers still floor.
        {"7 / 2", OperatorImp::divide, I(7), I(2), "3", DT_INT},
        {"-7 / 2", OperatorImp::divide, I(-7), I(2), "-4", DT_INT},
        {"LONG / INT", OperatorImp::divide, L(-7), I(-2), "3", DT_LONG},
        // Floor division of every type, as Python's //.
        {"7.0 // 2", OperatorImp::floorDivide, new Double(7.0), I(2), "3", DT_DOUBLE},
        {"-7.5 // 2", OperatorImp::floorDivide, new Double(-7.5), I(2), "-4", DT_DOUBLE},
        {"7.0 // 0.1", OperatorImp::floorDivide, new Double(7.0), new Double(0.1), "69", DT_DOUBLE},
        {"-7 // 2", OperatorImp::floorDivide, I(-7), I(2), "-4", DT_INT},
        {"decimal // 2", OperatorImp::floorDivide, new Decimal32(2, -750), I(2), "-4.00", DT_DECIMAL32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ConstantSP r = call(c.op, c.a, c.b);
        // The text alone can't tell the types apart: "3" is expected from an INT, a LONG and a
        // DOUBLE case.
        EXPECT_EQ(r->getType(), c.type);
        EXPECT_EQ(r->getString(), c.text);
    }
    // Vectors and matrices: the same element by element.
    ConstantSP v = call(OperatorImp::divide, krvtest::doubles({1.0, 2.0, 3.0}), I(2));
    EXPECT_EQ(krvtest::texts(v), (std::vector<std::string>{"0.5", "1", "1.5"}));
    ConstantSP x = krvtest::doubles({1.0, 3.0});
    EXPECT_EQ(krvtest::texts(call(OperatorImp::divide, x, krvtest::doubles({4.0, 4.0}))),
              (std::vector<std::string>{"0.25", "0.75"}));
}

// Every compiled form of the checked block (baseline, and AVX2 and AVX-512
// where the processor runs them) gives each element's wrapped result and
// flags a block exactly when one of its elements is not exact or lands on
// the null, as one element at a time with the compiler's checks does.
namespace {

// F is the operation's functor for element type T and must provide overflowName. Each round fills
// two blocks with generated operands, works out the expected results and flags one element at a
// time, then runs the block forms on the same input and compares.
template <class T, class F>
void checkEveryBlockForm(const char* what, bool withNulls) {
    using namespace krv::opimpl;
    // kMin doubles as the null, so the largest negative number a result may have is kMin + 1.
    constexpr T kMin = std::numeric_limits<T>::min(), kMax = std::numeric_limits<T>::max();
    // 46341 and 3037000500 are the first integers whose squares overflow INT and LONG. The second
    // does not fit an INT, so there 65536 stands in; its square, 2^32, wraps to 0, which looks
    // harmless unless the overflow is really detected.
    const T edges[] = {0, 1, -1, 2, -2, 3, 46341, -46341, 3037000500LL > kMax ? T(65536) : T(3037000500LL),
                       kMax, static_cast<T>(kMax - 1), static_cast<T>(kMin + 1), static_cast<T>(kMin + 2),
                       static_cast<T>(kMax / 2), static_cast<T>(kMin / 2 + 1)};
    const int nEdges = sizeof(edges) / sizeof(edges[0]);
    F f;
    unsigned long long seed = 88172645463325252ULL;
    // An xorshift generator with a fixed start, so a failing round number can be reproduced. The
    // state must not be zero, or it would stay zero forever.
    auto next = [&] { seed ^= seed << 13; seed ^= seed >> 7; seed ^= seed << 17; return seed; };
    for (int round = 0; round < 200; ++round) {
        std::vector<T> x(BLOCK_SIZE), y(BLOCK_SIZE);
        // Mostly small values (so a block may be exact), a few edges or any bits.
        const int wild = round % 4 == 0 ? 0 : static_cast<int>(next() % 3);
        // Every fourth round has wild at 0. Its operands then lie in -1000..1000 apart from nulls,
        // and even a product is at most 1000000 in size, so these rounds must come out without the
        // overflow flag.
        for (int k = 0; k < BLOCK_SIZE; ++k) {
            for (T* v : {&x[k], &y[k]}) {
                // One draw decides everything for an element. The later lines overwrite the
                // earlier ones, so a null wins over an edge value or random bits.
                const unsigned long long r = next();
                *v = static_cast<T>(static_cast<long long>(r % 2001) - 1000);
                if (wild > 0 && r % 997 == 0) *v = edges[(r >> 20) % nEdges];
                if (wild > 1 && r % 1999 == 1) *v = static_cast<T>(r >> 3);
                if (withNulls && r % 101 == 2) *v = kMin;
            }
        }
        bool expectOver = false, expectNull = false;
        std::vector<T> expect(BLOCK_SIZE);
        for (int k = 0; k < BLOCK_SIZE; ++k) {
            // A null operand makes the result null and is kept out of the overflow check.
            // Otherwise kMin + -1 would count as an overflow though one side is no number.
            if (x[k] == kMin || y[k] == kMin) {
                expect[k] = kMin;
                expectNull = true;
                continue;
            }
            // The exact result by the compiler's checks, apart from the kernels' own.
            T r;
            const std::string op = F::overflowName;
            // The builtins store the wrapped result in r even when they report overflow. A name
            // other than "add" or "subtract" is taken as multiplication.
            const bool over = op == "add"        ? __builtin_add_overflow(x[k], y[k], &r)
                              : op == "subtract" ? __builtin_sub_overflow(x[k], y[k], &r)
                                                 : __builtin_mul_overflow(x[k], y[k], &r);
            expect[k] = r;
            // Landing on the null is exact arithmetic, so the builtin stays silent: (kMin + 1) +
            // -1 gives kMin with over false. The extra comparison catches it.
            expectOver = expectOver || over || r == kMin;
        }
        std::vector<unsigned> found;
        std::vector<T> out(BLOCK_SIZE);
        // The elements are compared at once because the next form writes into the same out. They
        // are skipped when the overflow flag is set. The ASSERT leaves only this lambda, so the
        // flag checks below still run.
        auto run = [&](unsigned flags) {
            found.push_back(flags);
            if (!(flags & RUN_OVERFLOW)) {
                for (int k = 0; k < BLOCK_SIZE; ++k)
                    ASSERT_EQ(out[k], expect[k]) << what << " round " << round << " element " << k;
            }
        };
        // The width guards the calls below: 1 or more allows the AVX2 form and 2 or more the
        // AVX-512 one. Running either on a processor without those instructions would crash the
        // test.
        const int width = checkedRunWidth();
        // Null handling is a template argument, so the runtime withNulls has to be turned into two
        // separate branches.
        if (withNulls) {
            run(checkedBlock<true>(x.data(), y.data(), out.data(), f));
            if (width >= 1) run(checkedBlockAvx2<true>(x.data(), y.data(), out.data(), f));
            if (width >= 2) run(checkedBlockAvx512<true>(x.data(), y.data(), out.data(), f));
        } else {
            run(checkedBlock<false>(x.data(), y.data(), out.data(), f));
            if (width >= 1) run(checkedBlockAvx2<false>(x.data(), y.data(), out.data(), f));
            if (width >= 2) run(checkedBlockAvx512<false>(x.data(), y.data(), out.data(), f));
        }
        for (unsigned flags : found) {
            // Checks both directions, a missed overflow and a false alarm. A missed one could slip
            // past the element comparison, since the expected values are wrapped as well.
            EXPECT_EQ((flags & RUN_OVERFLOW) != 0, expectOver) << what << " round " << round;
            // The null flag is compared only for blocks without overflow; with overflow this test
            // leaves it open.
            if (!(flags & RUN_OVERFLOW)) {
                EXPECT_EQ((flags & RUN_NULL) != 0, expectNull) << what << " round " << round;
            }
        }
    }
}

}  // namespace

TEST(OperatorOverflow, EveryCompiledFormOfTheCheckedBlockAgrees) {
    using namespace krv::opimpl;
    // The functor's type must match T. Both passes are needed because the two values of nulls
    // select different template instances.
    for (bool nulls : {false, true}) {
        checkEveryBlockForm<int, AddF<int>>("INT add", nulls);
        checkEveryBlockForm<int, SubF<int>>("INT subtract", nulls);
        checkEveryBlockForm<int, MulF<int>>("INT multiply", nulls);
        checkEveryBlockForm<long long, AddF<long long>>("LONG add", nulls);
        checkEveryBlockForm<long long, SubF<long long>>("LONG subtract", nulls);
        checkEveryBlockForm<long long, MulF<long long>>("LONG multiply", nulls);
    }
}
