// Sequence and numpy converters seen from C++: the set member of the vector
// decision, the chunk appenders' null flag across chunk boundaries, and the
// refusals of the outbound conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "convert/chunk_appenders.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/from_sequence.h"
#include "convert/numpy_dtype.h"
#include "convert/to_numpy.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "test_convert_support.h"
#include "values/containers.h"

namespace py = pybind11;
using namespace converter;
using converttest::describe;
using converttest::pyEval;
using krvtest::errorOf;

namespace {

krv::VectorSP fromSet(const std::string& python, TypeRequest request = NO_TYPE_REQUEST,
                      CreateKind kind = CreateKind::Set) {
    py::object set = pyEval(python);
    return createAndIndicateAsVector(set, request, static_cast<std::size_t>(py::len(set)), kind, VectorInfo());
}

}  // namespace

TEST(SequenceVectors, SetsAreReadByIteration) {
    krv::VectorSP longs = fromSet("{3}");
    EXPECT_EQ(describe(longs), "LONG [3]");
    EXPECT_EQ(describe(fromSet("{1.5}", TypeRequest{krv::DT_FLOAT, UNSET_SCALE})), "FLOAT [1.5]");
    EXPECT_EQ(describe(fromSet("{None, float('nan')}", NO_TYPE_REQUEST)), "DOUBLE [,]");
    EXPECT_EQ(errorOf([] { fromSet("{None}"); }), "Cannot create a Set containing only null elements.");
    EXPECT_EQ(errorOf([] { fromSet("set()", NO_TYPE_REQUEST, CreateKind::DictionaryKey); }),
              "Cannot create a Dictionary key containing only null elements.");
    EXPECT_EQ(errorOf([] { fromSet("{1, 'a'}"); }), "Cannot create a Set with mixing incompatible types.");
    EXPECT_EQ(describe(fromSet("{(1, 2)}", TypeRequest{krv::DT_INT + krv::ARRAY_TYPE_BASE, UNSET_SCALE},
                               CreateKind::ArrayVector)),
              "INT[] [[1,2]]");
    // Rows of a set reached by iteration, inferred.
    EXPECT_EQ(describe(fromSet("{(1, 2)}", NO_TYPE_REQUEST, CreateKind::ArrayVector)), "LONG[] [[1,2]]");
}

TEST(ChunkAppenders, NullFlagSurvivesLaterChunks) {
    krv::VectorSP v = createVector(TypeRequest{krv::DT_INT, UNSET_SCALE}, 0, 0);
    const int withNull[2] = {1, krv::NULL_INT};
    const int plain[2] = {2, 3};
    ASSERT_TRUE(appendChunk(v, withNull, 2));
    ASSERT_TRUE(appendChunk(v, plain, 2));
    EXPECT_TRUE(v->getNullFlag());
    EXPECT_TRUE(v->isNull(1));

    // A FLOAT run with its null in the last of three scratch runs only.
    std::vector<float> floats(2 * CHUNK_RUN + 5, 1.0f);
    floats.back() = NAN;
    krv::VectorSP f = createVector(TypeRequest{krv::DT_FLOAT, UNSET_SCALE}, 0, 0);
    bool anyNull = false;
    int runs = 0;
    appendInChunks(floats.data(), static_cast<int>(floats.size()), [&](float* run, int length) {
        ++runs;
        anyNull |= nullNonFinite(run, length);
        ASSERT_TRUE(appendChunk(f, run, length));
    });
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(anyNull);
    EXPECT_TRUE(f->getNullFlag());
    EXPECT_TRUE(f->isNull(f->size() - 1));
    EXPECT_TRUE(std::isnan(floats.back())) << "the source is not changed";

    // Decimal chunks: 100000 elements in two chunks, the null in the second.
    py::object array = pyEval("np.array([Decimal('1.5')] * 70000 + [None] + [Decimal('2')] * 29999, dtype=object)");
    krv::VectorSP d = createVector(TypeRequest{krv::DT_DECIMAL64, 1}, 0, 100000);
    std::vector<int> chunkSizes;
    const bool sawNull = appendDecimalChunks<long long>(
        array, 100000, 0, TypeRequest{krv::DT_DECIMAL64, 1},
        [&](const long long* values, int n) {
            chunkSizes.push_back(n);
            appendDecimalRawChunk(d, values, n, 1);
        },
        VectorInfo());
    EXPECT_TRUE(sawNull);
    EXPECT_EQ(chunkSizes, (std::vector<int>{65535, 34465}));
    EXPECT_EQ(d->size(), 100000);
    EXPECT_TRUE(d->getNullFlag());
    EXPECT_TRUE(d->isNull(70000));
    EXPECT_EQ(d->getString(99999), "2.0");
}

TEST(ChunkAppenders, DecimalElementsTheEngineRefusesNameTheirPosition) {
    py::object array = pyEval("np.array([None, Decimal('1.25'), 'abc', pd.Timestamp('2024-01-01')], dtype=object)");
    krv::VectorSP d = createVector(TypeRequest{krv::DT_DECIMAL32, 2}, 0, 4);
    auto walk = [&](std::size_t start) {
        appendDecimalChunks<int>(array, 4, start, TypeRequest{krv::DT_DECIMAL32, 2},
                                 [&](const int* values, int n) { appendDecimalRawChunk(d, values, n, 2); },
                                 VectorInfo());
    };
    EXPECT_EQ(errorOf([&] { walk(0); }), "The value abc (at index 2) must be of DECIMAL32 type.");
    EXPECT_EQ(errorOf([&] { walk(3); }), "The value 2024-01-01 00:00:00 (at index 3) must be of DECIMAL32 type.");
}

TEST(ToNumpy, RefusedTypesAndMatrixForm) {
    krv::VectorSP any = krv::Util::createVector(krv::DT_ANY, 4, 4, true, 0);
    ASSERT_TRUE(any);
    ASSERT_TRUE(any->reshape(2, 2));
    pybind_kalvero::TervaneMatrix matrix(any);
    EXPECT_EQ(errorOf([&] { matrix.toNumpy(); }), "Cannot create Matrix with mixing incompatible types.");
    EXPECT_EQ(any->getForm(), krv::DF_MATRIX);

    // Types without a numpy counterpart.
    krv::VectorSP points = krv::Util::createVector(krv::DT_POINT, 1, 1, true, 0);
    if (points) {
        EXPECT_EQ(errorOf([&] { Converter::toNumpy_Vector(points, ToPythonOption(), false); }),
                  "Cannot convert POINT to numpy ndarray.");
    }
}
