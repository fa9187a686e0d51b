// Bulk appends: raw unit runs (the null scan fused into the copy, streaming
// runs included), FLOAT runs that keep NaN as a value and store the
// infinities as the null, text batches of exact lengths, and large vectors
// appended to vectors of their type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "krv/scalar.h"
#include "krv/symbol_base.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "support/pool_size.h"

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

TEST(VectorBulkAppend, FloatKeepsNanAndStoresInfinitiesAsNull) {
    // Runs short and long (the streaming copy), into fresh and warm storage,
    // with the infinities at the ends and inside the wide lanes.
    const INDEX big = (INDEX(4) << 20) / 4 + 5;
    for (INDEX n : {INDEX(3), INDEX(40), big}) {
        SCOPED_TRACE(n);
        std::vector<float> src(static_cast<size_t>(n), 2.5f);
        src[0] = NAN;
        src[1] = INFINITY;
        src[n - 1] = -INFINITY;
        if (n > 20) src[17] = INFINITY;
        for (bool warm : {false, true}) {
            VectorSP f = make(DT_FLOAT, warm ? n : 0);
            ASSERT_TRUE(f->appendFloat(src.data(), static_cast<int>(n)));
            EXPECT_TRUE(f->getNullFlag());
            EXPECT_TRUE(std::isnan(f->getFloat(0)));
            EXPECT_FALSE(f->isNull(0));
            EXPECT_TRUE(f->isNull(1));
            EXPECT_TRUE(f->isNull(n - 1));
            if (n > 20) {
                EXPECT_TRUE(f->isNull(17));
            }
            if (n > 3) {
                EXPECT_EQ(f->getFloat(2), 2.5f);
            }
        }
    }
    // The run setter, the element setters and vector appends store the same.
    VectorSP f = make(DT_FLOAT);
    float run[3] = {NAN, NULL_FLOAT, 1.0f};
    ASSERT_TRUE(f->appendFloat(run, 3));
    EXPECT_TRUE(f->getNullFlag());
    EXPECT_FALSE(f->isNull(0));
    EXPECT_TRUE(f->isNull(1));
    float again[1] = {-INFINITY};
    ASSERT_TRUE(f->setFloat(2, 1, again));
    EXPECT_TRUE(f->isNull(2));
    ASSERT_TRUE(f->append(ConstantSP(new Float(INFINITY))));
    EXPECT_TRUE(f->isNull(3));
    f->setFloat(0, -INFINITY);
    EXPECT_TRUE(f->isNull(0));
    f->setFloat(0, NAN);
    EXPECT_TRUE(std::isnan(f->getFloat(0)));
    VectorSP copy = make(DT_FLOAT);
    ASSERT_TRUE(copy->append(f, 0, 4));
    EXPECT_TRUE(std::isnan(copy->getFloat(0)));
    EXPECT_TRUE(copy->isNull(1) && copy->isNull(2) && copy->isNull(3));

    // DOUBLE has no NaN value: bulk appends still store its null.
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
