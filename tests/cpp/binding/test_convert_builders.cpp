// Conversion error texts and the engine object builders.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/conversion_errors.h"
#include "convert/engine_builders.h"
#include "core/pybind.h"
#include "krv/decimal.h"
#include "krv/expression.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"
#include "support/test_helpers.h"

using namespace converter;
using krvtest::errorOf;

namespace {

constexpr int U = INT_MIN;

// Sets the cache's numpy version flag for the life of the object.
class NumpyFlag {
public:
    explicit NumpyFlag(bool atLeast1_20)
        : flag_(const_cast<bool&>(use_.numpy.numpyAtLeast1_20)), saved_(flag_) {
        flag_ = atLeast1_20;
    }
    ~NumpyFlag() { flag_ = saved_; }

private:
    const pybind_kalvero::PyObjectsUse use_;  // the record stays while the flag is set
    bool& flag_;
    bool saved_;
};

}  // namespace

TEST(ConversionErrors, ElementTextsInEveryContext) {
    NumpyFlag modern(true);
    struct Case {
        VectorInfo info;
        int position;
        const char* text;
    };
    const Case cases[] = {
        {VectorInfo::tableColumn("price"), 3, "The value abc (column \"price\", row 3) must be of DOUBLE type."},
        {VectorInfo::plain(), 3, "The value abc (at index 3) must be of DOUBLE type."},
        {VectorInfo::matrixColumn(2, true), 5, "The value abc (column 2, row 5) must be of DOUBLE type."},
        {VectorInfo::matrixColumn(2, false), 5, "The value abc (column 5, col 2) must be of DOUBLE type."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { throwElementError(c.position, "abc", "DOUBLE", c.info); }), c.text);
    VectorInfo odd;
    odd.kind = 7;  // any other kind reads as plain
    EXPECT_EQ(errorOf([&] { throwElementError(-1, "x", "INT", odd); }),
              "The value x (at index -1) must be of INT type.");
}

TEST(ConversionErrors, NumpyHintBefore1_20) {
    NumpyFlag old(false);
    EXPECT_EQ(errorOf([] { throwElementError(3, "abc", "DOUBLE", VectorInfo::tableColumn("price")); }),
              "The value abc (column \"price\", row 3) must be of DOUBLE type. Also check if the object is of an "
              "unsupported numpy dtype.");
}

TEST(ConversionErrors, CreateErrorsAndTypeTexts) {
    EXPECT_EQ(errorOf([] { throwCreateError(CreateKind::Vector, "containing only null elements."); }),
              "Cannot create a Vector containing only null elements.");
    EXPECT_EQ(errorOf([] { throwCreateError(CreateKind::AnyVector, "with mixing incompatible types."); }),
              "Cannot create an AnyVector with mixing incompatible types.");
    EXPECT_EQ(errorOf([] { throwCreateError(CreateKind::ArrayVector, "x."); }), "Cannot create an ArrayVector x.");
    EXPECT_EQ(errorOf([] { throwCreateError(CreateKind::Set, "x."); }), "Cannot create a Set x.");
    EXPECT_EQ(errorOf([] { throwCreateError(static_cast<CreateKind>(7), "x."); }), "Cannot create a Dictionary key x.");
    EXPECT_EQ(getDataTypeString(41), "extension");
    EXPECT_EQ(getDataTypeString(42), "unknown");
    EXPECT_EQ(getDataTypeString(TypeRequest{37, 4}), "DECIMAL32");
    EXPECT_EQ(getDataTypeString(68), "INT[]");
}

TEST(EngineBuilders, RefuseMissingTypesAndEngineRefusals) {
    const TypeRequest none = NO_TYPE_REQUEST;
    EXPECT_EQ(errorOf([&] { createVector(none, 0, 1); }), "Vector creation requires a specific type.");
    EXPECT_EQ(errorOf([&] { createNullVector(none, 1, 1); }), "Vector creation requires a specific type.");
    EXPECT_EQ(errorOf([&] { createMatrix(none, 1, 1, 1); }), "Matrix creation requires a specific type.");
    EXPECT_EQ(errorOf([&] { createArrayVector(none, 0, 1); }), "ArrayVector creation requires a specific type.");
    EXPECT_EQ(errorOf([&] { createSet(none, 4); }), "Cannot create a Set with data type unknown.");
    EXPECT_EQ(errorOf([&] { createDictionary(TypeRequest{4, U}, none, true); }),
              "Cannot create a Dictionary with keys or values of unknown type.");
    EXPECT_EQ(errorOf([&] { createVector(TypeRequest{krv::DT_HANDLE, U}, 0, 1); }),
              "Cannot create a Vector with data type HANDLE.");
    EXPECT_EQ(errorOf([&] { createVector(TypeRequest{41, U}, 0, 1); }),
              "Cannot create a Vector with data type extension.");
    EXPECT_EQ(errorOf([&] { createMatrix(TypeRequest{krv::DT_HANDLE, U}, 1, 1, 1); }),
              "Cannot create a Matrix with data type HANDLE.");
    EXPECT_EQ(errorOf([&] { createArrayVector(TypeRequest{krv::DT_HANDLE + 64, U}, 0, 1); }),
              "Cannot create an ArrayVector with data type " + getDataTypeString(krv::DT_HANDLE + 64) + ".");
    EXPECT_EQ(errorOf([&] { createNullConstant(TypeRequest{99, U}); }),
              "Cannot create a null Constant with data type " + getDataTypeString(99) + ".");
    EXPECT_EQ(errorOf([&] { createDictionary(TypeRequest{krv::DT_ANY, U}, TypeRequest{4, U}, true); }),
              "Cannot create a Dictionary with key type ANY and value type INT.");
    EXPECT_EQ(errorOf([&] { createTable({"a", "b"}, {new krv::Int(1)}); }), "Failed to create a Table.");
}

TEST(EngineBuilders, BuildWithScalesAndNulls) {
    krv::VectorSP nulls = createNullVector(TypeRequest{krv::DT_DOUBLE, U}, 3, 0);
    EXPECT_EQ(nulls->size(), 3);
    EXPECT_GE(nulls->capacity(), 3);
    EXPECT_TRUE(nulls->isNull(0) && nulls->isNull(2));
    krv::VectorSP empty = createVector(TypeRequest{krv::DT_INT, U}, 0, 1000);
    EXPECT_EQ(empty->size(), 0);
    EXPECT_GE(empty->capacity(), 1000);

    krv::ConstantSP voidNull = createNullConstant(NO_TYPE_REQUEST);
    EXPECT_EQ(voidNull->getType(), krv::DT_VOID);
    EXPECT_TRUE(voidNull->isNull());
    EXPECT_FALSE(voidNull->isNothing());
    EXPECT_EQ(createNullConstant(TypeRequest{krv::DT_VOID, U})->getType(), krv::DT_VOID);
    krv::ConstantSP decimal = createNullConstant(TypeRequest{krv::DT_DECIMAL64, 4});
    EXPECT_EQ(decimal->getType(), krv::DT_DECIMAL64);
    EXPECT_EQ(decimal->getExtraParamForType(), 4);
    EXPECT_TRUE(decimal->isNull());
    EXPECT_EQ(createNullConstant(TypeRequest{krv::DT_DECIMAL32, U})->getExtraParamForType(), 0);
    EXPECT_EQ(getVoidConstant().get(), krv::Expression::void_.get());

    krv::VectorSP matrix = createMatrixLike(krvtest::ints({1, 2, 3, 4, 5, 6}), 2, 3);
    EXPECT_EQ(matrix->getForm(), krv::DF_MATRIX);
    EXPECT_EQ(matrix->columns(), 2);
    EXPECT_EQ(matrix->getInt(5), 6);
    krv::DictionarySP dictionary =
        createDictionaryLike(krvtest::strings({"a", "b"}), krvtest::ints({1, 2}), true);
    EXPECT_EQ(dictionary->size(), 2);
    EXPECT_EQ(dictionary->get(new krv::String("b"))->getInt(), 2);
}

TEST(EngineBuilders, CastKeepsTheSameObjectOnlyOnAnExactMatch) {
    krv::ConstantSP value = new krv::Int(7);
    EXPECT_EQ(castConstant(value, NO_TYPE_REQUEST).get(), value.get());
    EXPECT_EQ(castConstant(value, TypeRequest{42, 3}).get(), value.get());
    EXPECT_EQ(castConstant(value, TypeRequest{krv::DT_INT, 0}).get(), value.get());
    // An unset scale equals no value's scale: the engine cast runs.
    bool changed = false;
    krv::ConstantSP cast = castConstantMarked(value, TypeRequest{krv::DT_INT, U}, changed);
    EXPECT_TRUE(changed);
    EXPECT_NE(cast.get(), value.get());
    EXPECT_EQ(cast->getInt(), 7);
    krv::ConstantSP asDecimal = castConstant(value, TypeRequest{krv::DT_DECIMAL64, 2});
    EXPECT_EQ(asDecimal->getType(), krv::DT_DECIMAL64);
    EXPECT_EQ(asDecimal->getExtraParamForType(), 2);
    EXPECT_EQ(asDecimal->getString(), "7.00");
    changed = false;
    castConstantMarked(value, TypeRequest{krv::DT_INT, 0}, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(encodeTypeRequest(TypeRequest{krv::DT_DECIMAL64, 2}), krv::Util::encodeType(krv::DT_DECIMAL64, 2));
    EXPECT_EQ(encodeTypeRequest(TypeRequest{krv::DT_DECIMAL32 + 64, U}), static_cast<int>(0x80000000u | (37 + 64)));
    EXPECT_EQ(encodeTypeRequest(TypeRequest{krv::DT_INT, 5}), krv::DT_INT);
}

TEST(EngineBuilders, AppendSingletonAddsOneRow) {
    krv::VectorSP rows = createVector(TypeRequest{krv::DT_ANY, U}, 0, 4);
    EXPECT_TRUE(appendSingleton(rows, new krv::Int(3)));
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->get(0)->size(), 1);
    EXPECT_EQ(rows->get(0)->get(0)->getInt(), 3);
    krv::VectorSP ints = createVector(TypeRequest{krv::DT_INT, U}, 0, 4);
    EXPECT_FALSE(appendSingleton(ints, new krv::Int(3)));
    EXPECT_EQ(ints->size(), 0);
}

// A count past the engine's largest vector is refused, never cut to 32 bits.
TEST(EngineBuilders, VectorSizesFitTheEngine) {
    EXPECT_EQ(checkedVectorSize(0), 0);
    EXPECT_EQ(checkedVectorSize(2147483647u), INT_MAX);
    for (std::size_t n : {std::size_t{1} << 31, (std::size_t{1} << 32) + 3, SIZE_MAX})
        EXPECT_EQ(errorOf([&] { checkedVectorSize(n); }), "A vector cannot hold more than 2147483647 elements.")
            << n;
}
