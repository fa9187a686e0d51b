// The common type of two types and inference over Python iterables.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "convert/common_type.h"
#include "convert/infer_python_type.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "test_convert_support.h"

namespace py = pybind11;
using namespace converter;
using converttest::pyEval;

namespace {

constexpr int U = INT_MIN;

std::string text(TypeRequest r) {
    return std::to_string(r.type) + "/" + (r.scale == U ? std::string("u") : std::to_string(r.scale));
}

struct Inferred {
    TypeRequest type;
    bool arrayLike = false;
    bool allNull = false;
    int nullRank = 0;
};

Inferred infer(py::handle iterable, CreateKind kind = CreateKind::Vector) {
    Inferred out;
    TypeRequest nullType = NO_TYPE_REQUEST;
    out.type = inferTypeOfIterable(iterable, kind, out.arrayLike, out.allNull, out.nullRank, nullType);
    return out;
}

}  // namespace

TEST(CommonType, TheTwelveRows) {
    struct Case {
        TypeRequest a, b, out;
        bool ok;
    };
    const Case cases[] = {
        {{0, U}, {0, U}, {25, U}, true},     // VOID and VOID
        {{0, U}, {4, U}, {4, U}, true},      // VOID gives way
        {{16, U}, {0, U}, {16, U}, true},
        {{25, U}, {4, U}, {25, U}, true},    // ANY absorbs
        {{4, 3}, {25, 1}, {25, U}, true},
        {{4, U}, {4, U}, {4, U}, true},      // equal codes, both unset
        {{39, U}, {39, 0}, {39, 0}, true},   // unset and 0
        {{39, U}, {39, 2}, {25, U}, false},  // unset and another scale
        {{39, 2}, {39, 2}, {39, 2}, true},   // equal scales
        {{39, 0}, {39, U}, {39, 0}, true},   // an unset second scale counts as 0
        {{39, 1}, {39, 2}, {25, U}, false},  // different scales
        {{1, U}, {1, U}, {1, U}, true},
        {{2, U}, {16, U}, {16, U}, true},    // integral and floating: the larger code
        {{5, U}, {15, U}, {15, U}, true},    // LONG and FLOAT give FLOAT
        {{3, U}, {2, U}, {3, U}, true},
        {{1, U}, {5, U}, {25, U}, false},    // LOGICAL with INTEGRAL
        {{6, U}, {12, U}, {25, U}, false},   // TEMPORAL with TEMPORAL
        {{18, U}, {32, U}, {25, U}, false},  // STRING with BLOB
    };
    for (const Case& c : cases) {
        TypeRequest out{99, 99};
        EXPECT_EQ(getCommonType(c.a, c.b, out), c.ok) << text(c.a) << " + " << text(c.b);
        EXPECT_EQ(text(out), text(c.out)) << text(c.a) << " + " << text(c.b);
    }
    // The output may be the first input.
    TypeRequest a{4, U};
    EXPECT_TRUE(getCommonType(a, TypeRequest{5, U}, a));
    EXPECT_EQ(a.type, 5);
}

TEST(InferTypeOfIterable, CombinesAndRanksNulls) {
    struct Case {
        const char* expression;
        int code;
        int scale;
        bool allNull;
        int rank;
    };
    const Case cases[] = {
        {"[1, 2.5]", 16, U, false, 0},
        {"[np.int8(1), np.int64(2)]", 5, U, false, 0},
        {"[1, None, 2.5]", 16, U, false, 1},
        {"[None, 1]", 5, U, false, 1},
        {"[None, None]", 0, U, true, 1},
        {"[None, float('nan')]", 16, U, true, 3},
        {"[float('inf'), None]", 16, U, true, 3},
        {"[None, np.float32('nan')]", 15, U, true, 2},
        {"[np.float32('nan'), float('nan')]", 16, U, true, 3},
        {"[pd.NaT, float('nan'), None]", 14, U, true, 4},
        {"[np.datetime64('NaT', 'D'), None]", 6, U, true, 4},
        {"[Decimal('nan'), pd.NaT]", 39, U, true, 5},
        {"[pd.NA, None]", 0, U, true, 1},
        {"[]", 42, U, true, 0},
        {"[Decimal('1.5'), Decimal('2.5')]", 39, 1, false, 0},
        {"[dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 3)]", 12, U, false, 0},
        {"['a', 'b']", 18, U, false, 0},
        {"[True, False]", 1, U, false, 0},
        {"[np.datetime64('2024-01', 'M')]", 7, U, false, 0},
        {"(x for x in [1, 2])", 5, U, false, 0},
    };
    for (const Case& c : cases) {
        const Inferred r = infer(pyEval(c.expression));
        EXPECT_EQ(text(r.type), text(TypeRequest{c.code, c.scale})) << c.expression;
        EXPECT_EQ(r.allNull, c.allNull) << c.expression;
        EXPECT_EQ(r.nullRank, c.rank) << c.expression;
        EXPECT_FALSE(r.arrayLike) << c.expression;
    }
}

TEST(InferTypeOfIterable, StopsAtIncompatibleOrNestedElements) {
    struct Case {
        const char* expression;
        CreateKind kind;
        int code;
        bool arrayLike;
    };
    const Case cases[] = {
        {"[1, True]", CreateKind::Vector, 25, false},
        {"[1, 'a']", CreateKind::Vector, 25, false},
        {"[Decimal('1.5'), Decimal('2.25')]", CreateKind::Vector, 25, false},
        {"[dt.date(2024, 1, 2), dt.datetime(2024, 1, 3)]", CreateKind::Vector, 25, false},
        {"['a', b'b']", CreateKind::Vector, 25, false},
        {"[1, [2]]", CreateKind::AnyVector, 25, false},
        {"[1, [2]]", CreateKind::Vector, 5, true},
        {"[1, np.array([2])]", CreateKind::ArrayVector, 5, true},
        {"[object(), 1]", CreateKind::AnyVector, 25, false},
    };
    for (const Case& c : cases) {
        const Inferred r = infer(pyEval(c.expression), c.kind);
        EXPECT_EQ(r.type.type, c.code) << c.expression;
        EXPECT_EQ(r.arrayLike, c.arrayLike) << c.expression;
    }
    // The scan stops at the first deciding element: a later element that
    // would fail is never looked at.
    EXPECT_EQ(infer(pyEval("[1, 'a', object()]")).type.type, 25);
    EXPECT_EQ(krvtest::errorOf([] { infer(pyEval("[object()]")); }),
              "Cannot convert <class 'object'> to Scalar as it is an unsupported numpy dtype.");
    EXPECT_EQ(krvtest::errorOf([] { infer(pyEval("[np.uint8(1)]")); }),
              "Cannot convert uint8 to Scalar as it is an unsupported numpy dtype.");
    EXPECT_EQ(krvtest::errorOf([] { infer(pyEval("[np.datetime64('2024', 'Y')]")); }),
              "Cannot convert datetime64[Y] to Scalar as it is an unsupported numpy dtype.");
}

TEST(InferElementType, EngineScalarsCarryTheirScale) {
    py::list items;
    items.append(converttest::wrap(new krv::Int(1)));
    items.append(converttest::wrap(new krv::Int(2)));
    Inferred r = infer(items);
    EXPECT_EQ(text(r.type), "4/0");
    py::list nulls;
    nulls.append(pyEval("None"));
    nulls.append(converttest::wrap(krv::Util::createNullConstant(krv::DT_DECIMAL64, 3)));
    nulls.append(pyEval("float('nan')"));
    TypeRequest nullType = NO_TYPE_REQUEST;
    bool arrayLike = false, allNull = false;
    int rank = 0;
    const TypeRequest t = inferTypeOfIterable(nulls, CreateKind::Vector, arrayLike, allNull, rank, nullType);
    EXPECT_EQ(text(t), "38/3");
    EXPECT_EQ(rank, 999);
    py::list nested;
    nested.append(converttest::wrap(krvtest::ints({1, 2})));
    r = infer(nested, CreateKind::AnyVector);
    EXPECT_EQ(r.type.type, 25);
}
