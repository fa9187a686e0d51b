// The data type table: names both ways, storage codes, categories, unit
// lengths, the scaled-type encoding, and the default/null scalar factories.
#include <gtest/gtest.h>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

using namespace krv;

namespace {

// A row pairs a type code with its storage code in `raw`, and the two often differ: DATE has code
// 6 but is stored as DT_INT.
struct TypeRow {
    int code;
    const char* name;
    DATA_TYPE raw;
    DATA_CATEGORY category;
};

// Codes are written as plain numbers, so renumbering the enum breaks the table instead of passing
// unnoticed. An array type is 64 plus its element's code: INT[] is 64 + 4 = 68 and DECIMAL128[] is
// 64 + 39 = 103. Its raw type is that same code, not the element's storage. DECIMAL32 and
// DECIMAL64 share DT_DECIMAL, so the raw type alone does not give the width of a decimal. The gaps
// at 26, 29 and 33 are covered by the next test.
const TypeRow kTypeRows[] = {
    {0, "VOID", DT_VOID, NOTHING},
    {1, "BOOL", DT_BOOL, LOGICAL},
    {2, "CHAR", DT_CHAR, INTEGRAL},
    {3, "SHORT", DT_SHORT, INTEGRAL},
    {4, "INT", DT_INT, INTEGRAL},
    {5, "LONG", DT_LONG, INTEGRAL},
    {6, "DATE", DT_INT, TEMPORAL},
    {7, "MONTH", DT_INT, TEMPORAL},
    {8, "TIME", DT_INT, TEMPORAL},
    {9, "MINUTE", DT_INT, TEMPORAL},
    {10, "SECOND", DT_INT, TEMPORAL},
    {11, "DATETIME", DT_INT, TEMPORAL},
    {12, "TIMESTAMP", DT_TIMESTAMP, TEMPORAL},
    {13, "NANOTIME", DT_LONG, TEMPORAL},
    {14, "NANOTIMESTAMP", DT_LONG, TEMPORAL},
    {15, "FLOAT", DT_FLOAT, FLOATING},
    {16, "DOUBLE", DT_DOUBLE, FLOATING},
    {17, "SYMBOL", DT_INT, LITERAL},
    {18, "STRING", DT_STRING, LITERAL},
    {19, "UUID", DT_INT128, BINARY},
    {20, "FUNCTIONDEF", DT_FUNCTIONDEF, SYSTEM},
    {21, "HANDLE", DT_HANDLE, SYSTEM},
    {22, "CODE", DT_CODE, SYSTEM},
    {23, "DATASOURCE", DT_DATASOURCE, SYSTEM},
    {24, "RESOURCE", DT_RESOURCE, SYSTEM},
    {25, "ANY", DT_ANY, MIXED},
    {27, "DICTIONARY", DT_DICTIONARY, SYSTEM},
    {28, "DATEHOUR", DT_INT, TEMPORAL},
    {30, "IPADDR", DT_INT128, BINARY},
    {31, "INT128", DT_INT128, BINARY},
    {32, "BLOB", DT_BLOB, LITERAL},
    {34, "COMPLEX", DT_COMPLEX, COMPLEX},
    {35, "POINT", DT_POINT, COMPLEX},
    {36, "DURATION", DT_DURATION, SYSTEM},
    {37, "DECIMAL32", DT_DECIMAL, DENARY},
    {38, "DECIMAL64", DT_DECIMAL, DENARY},
    {39, "DECIMAL128", DT_DECIMAL128, DENARY},
    {40, "OBJECT", DT_OBJECT, SYSTEM},
    {68, "INT[]", static_cast<DATA_TYPE>(68), ARRAY},
    {69, "LONG[]", static_cast<DATA_TYPE>(69), ARRAY},
    {80, "DOUBLE[]", static_cast<DATA_TYPE>(80), ARRAY},
    {103, "DECIMAL128[]", static_cast<DATA_TYPE>(103), ARRAY},
};

// Name and code are looked up in both directions, so a new type has to be entered consistently in
// both lookups.
TEST(TypeTable, NamesStorageAndCategoriesAgree) {
    for (const TypeRow& row : kTypeRows) {
        auto type = static_cast<DATA_TYPE>(row.code);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Util::getDataTypeString(type), row.name);
        EXPECT_EQ(Util::getDataType(row.name), type);
        EXPECT_EQ(Util::getRawType(type), row.raw);
        EXPECT_EQ(Util::getCategory(type), row.category);
    }
}

// An unassigned code must give a neutral answer and not throw. The list holds the gaps in the
// table, codes past its end, and 64 + 25 and 64 + 27, which would be arrays of ANY and DICTIONARY.
TEST(TypeTable, CodesThatAreNotTypes) {
    for (int code : {26, 29, 33, 41, 42, 99, 64 + 25, 64 + 27, 200}) {
        SCOPED_TRACE(code);
        auto type = static_cast<DATA_TYPE>(code);
        EXPECT_EQ(Util::getDataTypeString(type), "UNKNOWN");
        EXPECT_EQ(Util::getCategory(type), NOTHING);
    }
    // Names match by exact case, and an array name is accepted only for an element type that has
    // arrays. A failed lookup returns DT_VOID, the same result as for "VOID", so a caller that
    // must tell them apart has to compare the name as well.
    for (const char* name : {"", "int", "Int", "FOO", "[]", "INT[", "ANY[]", "DICTIONARY[]", "INT[][]", "UNKNOWN"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Util::getDataType(name), DT_VOID);
    }
}

TEST(TypeTable, FormAndCategoryNames) {
    const char* forms[] = {"SCALAR", "VECTOR", "PAIR", "MATRIX", "SET", "DICTIONARY", "TABLE"};
    // The array follows the numeric order of DATA_FORM, so a form's value is its index. 7 is the
    // first value past TABLE.
    for (int f = 0; f < 7; ++f) EXPECT_EQ(Util::getDataFormString(static_cast<DATA_FORM>(f)), forms[f]);
    EXPECT_EQ(Util::getDataFormString(static_cast<DATA_FORM>(7)), "UNKNOWN");
    EXPECT_EQ(Util::getCategoryName(DENARY), "DENARY");
    EXPECT_EQ(Util::getCategoryName(NOTHING), "NOTHING");
    EXPECT_EQ(Util::getCategoryName(ARRAY), "ARRAY");
}

TEST(TypeTable, UnitLengths) {
    struct {
        DATA_TYPE type;
        // Passed on as the decimal scale; rows of other types leave it at 0.
        int extra;
        int unit;
    } rows[] = {{DT_BOOL, 0, 1},      {DT_SHORT, 0, 2},     {DT_DATE, 0, 4},       {DT_TIMESTAMP, 0, 8},
                {DT_DOUBLE, 0, 8},    {DT_UUID, 0, 16},     {DT_DECIMAL32, 2, 4},  {DT_DECIMAL64, 2, 8},
                {DT_DECIMAL128, 2, 16}, {DT_STRING, 0, 0}};
    // The width is read from a default scalar of the type. STRING reports 0 because its values
    // have no fixed width.
    for (const auto& r : rows) {
        SCOPED_TRACE(Util::getDataTypeString(r.type));
        EXPECT_EQ(Util::createConstant(r.type, r.extra)->getUnitLength(), r.unit);
    }
    EXPECT_EQ(Util::createConstant(DT_DECIMAL64, 3)->getRawType(), DT_DECIMAL);
}

// For decimals and their arrays the top bit is set, the scale sits from bit 16 upwards and the
// type code fills the low bits. DECIMAL32 with scale 2 gives 0x80000000 + (2 << 16) + 0x25 =
// 0x80020025. Other types encode to their bare code and lose the scale, so they decode to scale 0.
TEST(TypeEncoding, DecimalBasesCarryTheScale) {
    struct {
        DATA_TYPE type;
        int scale;
        unsigned encoded;
        int decodedScale;
    } rows[] = {
        {DT_DECIMAL32, 2, 0x80020025u, 2},
        {DT_DECIMAL64, 18, 0x80120026u, 18},
        {DT_DECIMAL128, 38, 0x80260027u, 38},
        {static_cast<DATA_TYPE>(103), 8, 0x80080067u, 8},  // DECIMAL128[]
        {DT_DECIMAL64, -1, 0x80000026u, 0},                  // unset scale
        {DT_INT, 5, 4u, 0},                                  // others: the plain code
        {static_cast<DATA_TYPE>(80), 3, 80u, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.encoded);
        int encoded = Util::encodeType(r.type, r.scale);
        // With the top bit set the int is negative, so it is compared as unsigned to match the hex
        // literals.
        EXPECT_EQ(static_cast<unsigned>(encoded), r.encoded);
        DATA_TYPE type;
        // No row expects -7, so a decode that left the scale untouched would fail here, also for
        // the types that carry none.
        int scale = -7;
        Util::decodeType(encoded, type, scale);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(scale, r.decodedScale);
    }
}

// A type without a scalar is reported by an empty pointer, not by an exception, so callers must
// test the result before using it.
TEST(ScalarFactories, RefuseTypesWithoutAScalarByReturningEmpty) {
    for (int code : {25, 27, 20, 21, 22, 23, 24, 26, 29, 33, 34, 40, 41, 42, 68, 99}) {
        SCOPED_TRACE(code);
        // The dot calls isNull on the smart pointer itself and asks whether it is empty. With an
        // arrow it would ask whether the scalar holds a null value.
        EXPECT_TRUE(Util::createConstant(static_cast<DATA_TYPE>(code)).isNull());
        EXPECT_TRUE(Util::createNullConstant(static_cast<DATA_TYPE>(code)).isNull());
    }
}

TEST(ScalarFactories, EveryScalarTypeHasADefaultAndANull) {
    const DATA_TYPE types[] = {DT_VOID,      DT_BOOL,     DT_CHAR,     DT_SHORT,     DT_INT,           DT_LONG,
                               DT_DATE,      DT_MONTH,    DT_TIME,     DT_MINUTE,    DT_SECOND,        DT_DATETIME,
                               DT_TIMESTAMP, DT_NANOTIME, DT_NANOTIMESTAMP, DT_FLOAT, DT_DOUBLE,       DT_SYMBOL,
                               DT_STRING,    DT_UUID,     DT_DATEHOUR, DT_IPADDR,    DT_INT128,        DT_BLOB,
                               DT_POINT,     DT_DURATION, DT_DECIMAL32, DT_DECIMAL64, DT_DECIMAL128};
    for (DATA_TYPE type : types) {
        SCOPED_TRACE(Util::getDataTypeString(type));
        // The same scale goes to every type; the last check of the loop shows that only the
        // decimals keep it.
        ConstantSP def = Util::createConstant(type, 4);
        ConstantSP null = Util::createNullConstant(type, 4);
        // These are ASSERTs because the lines below dereference both pointers.
        ASSERT_TRUE(def);
        ASSERT_TRUE(null);
        EXPECT_EQ(def->getType(), type);
        EXPECT_EQ(null->getType(), type);
        EXPECT_TRUE(def->isScalar());
        EXPECT_TRUE(null->isNull());
        // Types whose zero is not the null: the default is a real value.
        bool zeroIsNull = type == DT_VOID || type == DT_SYMBOL || type == DT_STRING || type == DT_BLOB ||
                          type == DT_UUID || type == DT_IPADDR || type == DT_INT128;
        // A default INT is a real 0, while a default STRING or UUID already counts as null. Code
        // that needs a null whatever the type must therefore call createNullConstant.
        EXPECT_EQ(def->isNull(), zeroIsNull);
        EXPECT_EQ(def->getExtraParamForType(), Util::getCategory(type) == DENARY ? 4 : 0);
    }
}

// The factory has no parameter for the text, so a SYMBOL starts out null and becomes a real value
// through setString, keeping its type.
TEST(ScalarFactories, SymbolScalarTakesItsTextAfterwards) {
    ConstantSP sym = Util::createConstant(DT_SYMBOL);
    sym->setString("IBM");
    EXPECT_EQ(sym->getType(), DT_SYMBOL);
    EXPECT_EQ(sym->getString(), "IBM");
    EXPECT_FALSE(sym->isNull());
}

// An invalid scale throws, whereas an unsupported type gives an empty pointer. The limits follow
// from the storage: 10^10 exceeds 32 bits and 10^39 exceeds 128 bits, while 10^38 still fits.
TEST(ScalarFactories, AnInvalidDecimalScaleThrows) {
    EXPECT_THROW(Util::createConstant(DT_DECIMAL32, 10), RuntimeException);
    EXPECT_THROW(Util::createNullConstant(DT_DECIMAL128, 39), RuntimeException);
    EXPECT_EQ(Util::createNullConstant(DT_DECIMAL128, 38)->getExtraParamForType(), 38);
}

TEST(ConstantBase, RefusalsNameTheOperationTypeAndForm) {
    // Returns the exception's text so that it can be compared whole. A call that does not throw
    // yields "no exception" and fails the comparison; exceptions of other types pass through.
    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const RuntimeException& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    ConstantSP text = new String("abc");
    // The text is built from the operation, the type name and the form name, so renaming either in
    // the type table changes these messages too.
    EXPECT_EQ(message([&] { text->setInt(1); }), "setInt is not supported by STRING SCALAR.");
    EXPECT_EQ(message([&] { text->getInt(); }), "getInt is not supported by STRING SCALAR.");
    ConstantSP res = new Resource(7, "file");
    EXPECT_EQ(message([&] { res->keys(); }), "keys is not supported by RESOURCE SCALAR.");
    // This refusal names only the form, not the operation or the type.
    EXPECT_EQ(message([&] { res->getIterator(res); }), "SCALAR is not iterable.");
    EXPECT_EQ(message([&] { res->setForm(DF_VECTOR); }), "setForm is not supported by RESOURCE SCALAR.");
    // The value is unchanged after a refusal.
    EXPECT_EQ(text->getString(), "abc");
}

// The size is pinned, so changing the constant means changing this line as well.
TEST(UtilConstants, BufferSizeDefault) { EXPECT_EQ(Util::BUF_SIZE, 1024); }

}  // namespace
