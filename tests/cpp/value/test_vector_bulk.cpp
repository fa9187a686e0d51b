// Bulk appends: raw unit runs (the null scan fused into the copy, streaming
// runs included), floating runs that store NaN and the infinities as the
// null (the copy kernels and every FLOAT write), text batches of exact
// lengths, and large vectors appended to vectors of their type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "krv/scalar.h"
#include "krv/symbol_base.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"
#include "vector/fast_vector_base.h"

using namespace krv;
using krvtest::PoolSize;

namespace {

VectorSP make(DATA_TYPE type, INDEX capacity = 0) {
    VectorSP v = Util::createVector(type, 0, capacity, true, 0);
    if (!v) ADD_FAILURE() << "no vector for type " << type;
    return v;
}

// Appends `n` units (value i % 100) with the null at `nullAt` (none when
// negative) through `append`, into a vector reserved ahead when `warm`, and
// checks the values and the flag.
template <class T, class Append>
void checkRun(DATA_TYPE type, INDEX n, INDEX nullAt, bool warm, Append append) {
    SCOPED_TRACE(::testing::Message() << "type " << type << " n " << n << " null at " << nullAt << " warm " << warm);
    std::vector<T> units(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) units[i] = static_cast<T>(i % 100);
    if (nullAt >= 0) units[nullAt] = StorageNull<T>::NULL_VALUE;
    VectorSP v = make(type, warm ? n + 1 : 0);
    int one = 1;
    ASSERT_TRUE(v->appendInt(&one, 1));
    ASSERT_TRUE(append(*v, units.data(), static_cast<int>(n)));
    ASSERT_EQ(v->size(), n + 1);
    EXPECT_EQ(v->getNullFlag(), nullAt >= 0);
    std::vector<long long> back(static_cast<size_t>(n));
    ASSERT_TRUE(v->getLong(1, static_cast<int>(n), back.data()));
    for (INDEX i = 0; i < n; ++i) {
        const long long expected = i == nullAt ? NULL_LONG : i % 100;
        if (back[i] != expected) {
            ADD_FAILURE() << "element " << i << " is " << back[i];
            break;
        }
    }
}

}  // namespace

TEST(VectorBulkAppend, IntegerRunsFindTheirNullAnywhere) {
    // Sizes around the vector lanes and past the streaming threshold (4 MiB).
    const INDEX big = (INDEX(4) << 20) / 8 + 3;
    for (INDEX n : {INDEX(1), INDEX(17), INDEX(1000), big}) {
        for (INDEX nullAt : {INDEX(-1), INDEX(0), n / 2, n - 1}) {
            for (bool warm : {false, true}) {
                checkRun<char>(DT_CHAR, n, nullAt, warm,
                               [](Vector& v, const char* p, int k) { return v.appendChar(p, k); });
                checkRun<short>(DT_SHORT, n, nullAt, warm,
                                [](Vector& v, const short* p, int k) { return v.appendShort(p, k); });
                checkRun<int>(DT_INT, n, nullAt, warm,
                              [](Vector& v, const int* p, int k) { return v.appendInt(p, k); });
                checkRun<long long>(DT_LONG, n, nullAt, warm,
                                    [](Vector& v, const long long* p, int k) { return v.appendLong(p, k); });
                checkRun<long long>(DT_NANOTIMESTAMP, n, nullAt, warm,
                                    [](Vector& v, const long long* p, int k) { return v.appendLong(p, k); });
            }
        }
    }
}

TEST(VectorBulkAppend, LargeRunsCopyTheSameOnAnyWorkerCount) {
    // Runs the pool copies a part per worker (from PARALLEL_MIN units),
    // into reserved and fresh memory: the null in the first, a middle and
    // the last part is found; DOUBLE's NaN becomes its null in any part.
    const INDEX n = pool::PARALLEL_MIN * 2 + pool::MORSEL / 3;
    for (int workers : {1, 8}) {
        PoolSize size(workers);
        for (INDEX nullAt : {INDEX(-1), INDEX(0), n / 2 + 1, n - 1}) {
            for (bool warm : {false, true}) {
                checkRun<char>(DT_CHAR, n, nullAt, warm,
                               [](Vector& v, const char* p, int k) { return v.appendChar(p, k); });
                checkRun<int>(DT_INT, n, nullAt, warm,
                              [](Vector& v, const int* p, int k) { return v.appendInt(p, k); });
                checkRun<long long>(DT_LONG, n, nullAt, warm,
                                    [](Vector& v, const long long* p, int k) { return v.appendLong(p, k); });
                std::vector<double> src(static_cast<size_t>(n));
                for (INDEX i = 0; i < n; ++i) src[i] = i * 0.5;
                if (nullAt >= 0) src[nullAt] = NAN;
                VectorSP d = make(DT_DOUBLE, warm ? n : 0);
                ASSERT_TRUE(d->appendDouble(src.data(), static_cast<int>(n)));
                EXPECT_EQ(d->getNullFlag(), nullAt >= 0);
                const double* got = static_cast<const double*>(d->getDataArray());
                for (INDEX i = 0; i < n; ++i) {
                    if (i == nullAt ? !d->isNull(i) : got[i] != i * 0.5) {
                        ADD_FAILURE() << "workers " << workers << " element " << i;
                        break;
                    }
                }
            }
        }
    }
}

// Values no DOUBLE or FLOAT vector holds: NaN of either sign, with a payload
// or signalling, and the infinities; and the values next to them, which stay.
template <class F>
std::vector<F> unstoredValues() {
    using Bits = typename std::conditional<sizeof(F) == 8, uint64_t, uint32_t>::type;
    const Bits signalling = sizeof(F) == 8 ? Bits(0x7ff0000000000001ULL) : Bits(0x7f800001u);
    const Bits negativeNan = sizeof(F) == 8 ? Bits(0xfff8000000000123ULL) : Bits(0xffc00123u);
    F a, b;
    std::memcpy(&a, &signalling, sizeof a);
    std::memcpy(&b, &negativeNan, sizeof b);
    return {std::numeric_limits<F>::quiet_NaN(), a, b, std::numeric_limits<F>::infinity(),
            -std::numeric_limits<F>::infinity()};
}
template <class F>
std::vector<F> storedValues() {
    return {std::numeric_limits<F>::max(), std::numeric_limits<F>::denorm_min(), -std::numeric_limits<F>::denorm_min(),
            F(-0.0), F(2.5)};
}

// The copy kernels, each on this machine, into every alignment, with one
// value at every lane position of the head, the wide lanes and the tail:
// NaN and the infinities become the null, other values (the largest and
// the smallest ones) are kept bit for bit, and the copy tells whether it
// holds a null (also the sentinel written as it is).
template <class F>
void checkCopyKernels() {
    using Kernel = bool (*)(const F*, F*, INDEX, bool);
    std::vector<std::pair<const char*, Kernel>> kernels = {{"sse2", vecimpl::copyFloatingRunSse2}};
    if (vecimpl::hasAvx2()) kernels.push_back({"avx2", vecimpl::copyFloatingRunAvx2});
    std::vector<F> values = unstoredValues<F>();
    const size_t unstored = values.size();
    for (F v : storedValues<F>()) values.push_back(v);
    values.push_back(nullOf<F>());
    const INDEX n = 37;
    std::vector<F> src(static_cast<size_t>(n)), expected(src), buffer(static_cast<size_t>(n) + 8);
    for (const auto& kernel : kernels) {
        for (size_t k = 0; k < values.size(); ++k) {
            const bool isNull = k < unstored || k + 1 == values.size();
            for (INDEX shift = 0; shift < 8; ++shift) {
                F* dst = buffer.data() + shift;
                for (INDEX at = 0; at < n; ++at) {
                    for (INDEX i = 0; i < n; ++i) src[i] = expected[i] = F(i + 1);
                    src[at] = values[k];
                    expected[at] = isNull ? nullOf<F>() : values[k];
                    for (bool stream : {false, true}) {
                        const bool anyNull = kernel.second(src.data(), dst, n, stream);
                        if (anyNull != isNull || std::memcmp(dst, expected.data(), sizeof(F) * n) != 0) {
                            ADD_FAILURE() << kernel.first << " value #" << k << " shift " << shift << " at " << at
                                          << " stream " << stream;
                            return;
                        }
                    }
                }
            }
        }
    }
}

TEST(VectorBulkAppend, FloatingCopyKernelsStoreNanAndInfinitiesAsNull) {
    checkCopyKernels<double>();
    checkCopyKernels<float>();
}

TEST(VectorBulkAppend, FloatStoresNanAndInfinitiesAsNull) {
    // Runs short and long (the streaming copy), into fresh and warm storage,
    // with NaN and the infinities at the ends and inside the wide lanes.
    const INDEX big = (INDEX(4) << 20) / 4 + 5;
    for (INDEX n : {INDEX(3), INDEX(40), big}) {
        SCOPED_TRACE(n);
        std::vector<float> src(static_cast<size_t>(n), 2.5f);
        src[0] = NAN;
        src[1] = INFINITY;
        src[n - 1] = -INFINITY;
        if (n > 20) src[17] = NAN;
        for (bool warm : {false, true}) {
            VectorSP f = make(DT_FLOAT, warm ? n : 0);
            ASSERT_TRUE(f->appendFloat(src.data(), static_cast<int>(n)));
            EXPECT_TRUE(f->getNullFlag());
            for (INDEX i : {INDEX(0), INDEX(1), n - 1}) EXPECT_TRUE(f->isNull(i)) << i;
            if (n > 20) {
                EXPECT_TRUE(f->isNull(17));
            }
            if (n > 3) {
                EXPECT_EQ(f->getFloat(2), 2.5f);
            }
            const float* units = static_cast<const float*>(f->getDataArray());
            EXPECT_EQ(std::count_if(units, units + n, [](float x) { return !std::isfinite(x); }), 0);
        }
    }
    // Every other write stores them as the null too: the run setter, the
    // element setters, a FLOAT scalar holding one, a fill, vector appends.
    for (float v : unstoredValues<float>()) {
        SCOPED_TRACE(v);
        VectorSP f = make(DT_FLOAT);
        float run[3] = {v, 1.0f, 1.0f};
        ASSERT_TRUE(f->appendFloat(run, 3));
        ASSERT_TRUE(f->setFloat(1, 1, run));
        f->setFloat(2, v);
        ASSERT_TRUE(f->append(ConstantSP(new Float(v))));
        f->set(3, ConstantSP(new Float(1.0f)));
        f->set(3, ConstantSP(new Float(v)));
        VectorSP filled = make(DT_FLOAT, 2);
        ASSERT_TRUE(filled->appendFloat(run + 1, 2));
        filled->fill(0, 2, ConstantSP(new Float(v)));
        VectorSP copy = make(DT_FLOAT);
        ASSERT_TRUE(copy->append(f, 0, 4));
        for (const VectorSP& vector : {f, filled, copy}) {
            EXPECT_TRUE(vector->getNullFlag());
            for (INDEX i = 0; i < vector->size(); ++i) {
                EXPECT_TRUE(vector->isNull(i)) << i;
                EXPECT_TRUE(vector->get(i)->isNull()) << i;
                EXPECT_EQ(vector->getFloat(i), NULL_FLOAT) << i;
            }
        }
    }

    // DOUBLE stores them as its null alike.
    VectorSP d = make(DT_DOUBLE);
    double ds[3] = {NAN, INFINITY, 1.0};
    ASSERT_TRUE(d->appendDouble(ds, 3));
    EXPECT_TRUE(d->getNullFlag());
    EXPECT_TRUE(d->isNull(0) && d->isNull(1) && !d->isNull(2));
}

TEST(VectorBulkAppend, TextsOfExactLengthsKeepZeroBytes) {
    const std::string withZero("a\0b", 3);
    const std::string_view texts[3] = {withZero, std::string_view(), "xyz"};
    for (DATA_TYPE type : {DT_STRING, DT_BLOB}) {
        VectorSP v = make(type);
        ASSERT_TRUE(v->appendString(texts, 3));
        ASSERT_EQ(v->size(), 3);
        EXPECT_EQ(v->getString(0), withZero);
        EXPECT_TRUE(v->isNull(1));
        EXPECT_TRUE(v->getNullFlag());
        EXPECT_EQ(v->getString(2), "xyz");
    }
    VectorSP ints = make(DT_INT);
    EXPECT_FALSE(ints->appendString(texts, 3)) << "vectors without texts refuse";
}

TEST(VectorBulkAppend, SymbolBatchResolvesEachTextOnce) {
    VectorSP v = make(DT_SYMBOL);
    const std::string_view first[4] = {"ab", "cd", "ab", ""};
    ASSERT_TRUE(v->appendString(first, 4));
    const std::string_view second[2] = {"cd", "ef"};
    ASSERT_TRUE(v->appendString(second, 2));
    ASSERT_EQ(v->size(), 6);
    EXPECT_EQ(v->getSymbolBase()->size(), 3) << "ab, cd and ef, the empty text adds nothing";
    EXPECT_EQ(v->getInt(0), v->getInt(2));
    EXPECT_EQ(v->getInt(1), v->getInt(4));
    EXPECT_TRUE(v->isNull(3));
    EXPECT_TRUE(v->getNullFlag());
    EXPECT_EQ(v->getString(5), "ef");

    SymbolBase base;
    int positions[3];
    const std::string_view texts[3] = {"x", "", "x"};
    base.insert(texts, 3, positions);
    EXPECT_EQ(positions[0], 0);
    EXPECT_EQ(positions[1], NULL_INT);
    EXPECT_EQ(positions[2], 0);
    EXPECT_EQ(base.insert(std::string("y")), 1);
}

namespace {

// Appends [start, start + length) of a vector of `type` holding n units
// (i % 100, the null at nullAt when not negative) to a vector of the same
// type that already holds one unit; checks the units bit for bit and the
// null flag.
template <class T>
void checkVectorCopy(DATA_TYPE type, INDEX n, INDEX nullAt, INDEX start, INDEX length) {
    SCOPED_TRACE(::testing::Message() << "type " << type << " n " << n << " null at " << nullAt << " rows " << start
                                      << "+" << length << " workers " << pool::workerCount());
    std::vector<T> units(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) units[i] = static_cast<T>(i % 100);
    if (nullAt >= 0) units[nullAt] = StorageNull<T>::NULL_VALUE;
    VectorSP source = make(type);
    source->resize(n);
    std::memcpy(source->getDataArray(), units.data(), units.size() * sizeof(T));
    source->setNullFlag(nullAt >= 0);
    VectorSP target = make(type);
    target->resize(1);
    static_cast<T*>(target->getDataArray())[0] = static_cast<T>(7);
    target->setNullFlag(false);
    const bool whole = start == 0 && length == n;
    ASSERT_TRUE(whole ? target->append(source) : target->append(source, start, length));
    ASSERT_EQ(target->size(), length + 1);
    const T* got = static_cast<const T*>(target->getDataArray());
    EXPECT_EQ(got[0], static_cast<T>(7));
    EXPECT_EQ(std::memcmp(got + 1, units.data() + start, static_cast<size_t>(length) * sizeof(T)), 0);
    EXPECT_EQ(target->getNullFlag(), nullAt >= start && nullAt < start + length);
}

}  // namespace

TEST(VectorBulkAppend, LargeVectorsOfTheSameTypeCopyExactlyOnAnyWorkerCount) {
    // Around the size from which the copy and the null scan run in parts on
    // the pool, the null in the first, a middle and the last part.
    const INDEX big = pool::PARALLEL_MIN * 2 + pool::MORSEL / 3;
    for (int workers : {1, 8}) {
        PoolSize size(workers);
        for (INDEX n : {pool::PARALLEL_MIN - 1, big}) {
            for (INDEX nullAt : {INDEX(-1), INDEX(0), n / 2 + 1, n - 1}) {
                checkVectorCopy<long long>(DT_LONG, n, nullAt, 0, n);
                checkVectorCopy<long long>(DT_TIMESTAMP, n, nullAt, 0, n);
                checkVectorCopy<int>(DT_DATE, n, nullAt, 0, n);
                checkVectorCopy<short>(DT_SHORT, n, nullAt, 0, n);
                checkVectorCopy<char>(DT_CHAR, n, nullAt, 0, n);
                checkVectorCopy<double>(DT_DOUBLE, n, nullAt, 0, n);
                checkVectorCopy<float>(DT_FLOAT, n, nullAt, 0, n);
                // A range that leaves the null out, or starts at it.
                checkVectorCopy<long long>(DT_LONG, n, nullAt, 1, n - 2);
                checkVectorCopy<double>(DT_DOUBLE, n, nullAt, n / 2 + 1, n - n / 2 - 1);
            }
        }
    }
}
