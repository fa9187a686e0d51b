// The value marshal format: round trips, golden bytes, refusals and damaged streams.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "krv/array_vector.h"
#include "krv/data_stream.h"
#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/marshal.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/temporal.h"
#include "support/test_helpers.h"

using namespace krv;
using krvtest::errorOf;

namespace {

// Gives two lowercase digits per byte, high half first. The loop variable is unsigned on purpose:
// a plain char holding 0xff could be negative, and c >> 4 would then index before the digit table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Starts empty with room for the items and appends them one by one. An item that is itself a
// vector stays one element, which the nesting tests rely on: anyOf({v}) is one level deeper than
// v.
VectorSP anyOf(const std::vector<ConstantSP>& items) {
    VectorSP v = Util::createVector(DT_ANY, 0, static_cast<INDEX>(items.size()));
    for (auto& item : items) v->append(item);
    return v;
}

// The integers are raw, unscaled values copied in as 4-byte elements, so 100 at scale 2 stands for
// 1.00 and -5 for -0.05. NULL_INT goes through the same copy and is the null.
VectorSP decimals32(const std::vector<int>& raw, int scale) {
    VectorSP v = Util::createVector(DT_DECIMAL32, 0, 4, true, scale);
    v->appendBinary(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()), 4);
    return v;
}

// The ends are running totals, not row lengths: row i holds the values from ends[i-1] up to
// ends[i]. Ends {1, 1, 3, 4} over four values give rows of 1, 0, 2 and 1 elements. The last end
// must equal the number of values.
VectorSP arrayVector(const std::vector<int>& ends, const VectorSP& values, DATA_TYPE type) {
    (void)type;
    return new FastArrayVector(krvtest::ints(ends), values);
}

// Tests address these columns by position and compare literal cell texts, so a reordered column or
// a changed value here has to be followed there. The cells include an empty symbol, nulls, a
// string with a zero byte inside and an empty array row.
ConstantSP sampleTable() {
    TableSP t = Util::createTable({"sym", "id", "price", "note", "tags"},
                                  {krvtest::strings({"A", "B", "A", ""}, DT_SYMBOL), krvtest::ints({1, NULL_INT, 3, 4}),
                                   krvtest::doubles({1.5, NULL_DOUBLE, -2, 0}),
                                   krvtest::strings({"x", "", std::string("a\0b", 3), "long text"}),
                                   arrayVector({1, 1, 3, 4}, krvtest::ints({7, 8, NULL_INT, 9}), DT_INT)});
    t->setName("trades");
    return t;
}

// One value per form and type family.
std::vector<std::pair<std::string, ConstantSP>> samples() {
    // These samples feed the round trip, the truncation and the random damage tests, so a value
    // added here is covered by all three. The truncation test reads a sample once per byte of its
    // length, which is a reason to keep them small.
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
    dict->set(new String("a"), new Int(1));
    dict->set(new String("b"), krvtest::strings({"x", "y"}));
    DictionarySP typed = Util::createDictionary(DT_INT, nullptr, DT_DOUBLE, nullptr, false);
    typed->set(krvtest::ints({3, 1}), krvtest::doubles({0.5, NULL_DOUBLE}));
    SetSP set = Util::createSet(DT_SYMBOL, nullptr, 0);
    set->append(krvtest::strings({"p", "q"}));
    VectorSP matrix = Util::createMatrix(DT_LONG, 2, 3, 2);
    for (INDEX i = 0; i < 6; ++i) matrix->setLong(i, i * 10);
    // Done after the fill, so that cell 4 loses its 40 and the matrix carries a null among
    // ordinary numbers.
    matrix->setNull(4);
    return {
        {"void null", new Void(true)},
        {"void nothing", new Void()},
        {"bool", new Bool(1)},
        {"null char", Util::createNullConstant(DT_CHAR)},
        {"int", new Int(-7)},
        {"null long", Util::createNullConstant(DT_LONG)},
        {"date", new Date(19000)},
        {"timestamp", new Timestamp(1700000000123LL)},
        {"double", new Double(3.25)},
        {"null float", Util::createNullConstant(DT_FLOAT)},
        {"string with zero", new String(std::string("a\0b", 3))},
        {"symbol", new String(DT_SYMBOL, "sym")},
        {"blob", new String(std::string("\x01\x02", 2), true)},
        {"uuid", Util::createNullConstant(DT_UUID)},
        {"decimal32", new Decimal32(3, -1500)},
        {"decimal64 null", Util::createNullConstant(DT_DECIMAL64, 10)},
        {"decimal128", new Decimal128(20, static_cast<int128>(123456789) * 1000000000000LL)},
        {"duration", new Duration(DU_MS, 15)},
        {"point", new Point(1, 2)},
        {"int vector", krvtest::ints({1, NULL_INT, 3})},
        {"empty vector", krvtest::ints({})},
        {"month vector", krvtest::ints({24000, NULL_INT}, DT_MONTH)},
        {"string vector", krvtest::strings({"", "abc", std::string("\0", 1)})},
        {"symbol vector", krvtest::strings({"b", "a", "", "b"}, DT_SYMBOL)},
        {"decimal vector", decimals32({100, NULL_INT, -5}, 2)},
        {"array vector", arrayVector({2, 2, 3}, krvtest::doubles({1, NULL_DOUBLE, 4}), DT_DOUBLE)},
        {"decimal array vector", arrayVector({1, 3}, decimals32({1, 2, 3}, 4), DT_DECIMAL32)},
        {"void vector", Util::createVector(DT_VOID, 3)},
        {"pair", Util::createPair(new Int(1), new Int(5))},
        {"matrix", matrix},
        {"nested any", anyOf({new Int(1), anyOf({new String("in"), krvtest::doubles({2})}), new Void(true)})},
        {"set", set},
        {"dictionary of any", dict},
        {"typed dictionary", typed},
        {"table", sampleTable()},
        {"table in any", anyOf({sampleTable(), new Int(2)})},
    };
}

}  // namespace

// Compares the properties one at a time to make a failure readable, then marshals the copy again.
// The second marshalling is the strictest check, since it also notices differences that the
// printed text would hide.
TEST(Marshal, RoundTripKeepsFormTypeScaleNullsNamesAndContents) {
    for (auto& [label, value] : samples()) {
        SCOPED_TRACE(label);
        std::string bytes = Util::marshall(value);
        ConstantSP back = Util::unmarshall(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->getForm(), value->getForm());
        EXPECT_EQ(back->getType(), value->getType());
        EXPECT_EQ(back->getExtraParamForType(), value->getExtraParamForType());
        EXPECT_EQ(back->size(), value->size());
        EXPECT_EQ(back->getString(), value->getString());
        if (value->isScalar()) {
            EXPECT_EQ(back->isNull(), value->isNull());
        }
        // Element texts are compared for flat typed vectors. Tuples and array vectors are left to
        // the printed form above and the byte comparison below.
        if (value->isVector() && value->getType() != DT_ANY && !value->isArrayVector()) {
            EXPECT_EQ(krvtest::texts(back), krvtest::texts(value));
        }
        EXPECT_EQ(Util::marshall(back), bytes);  // nothing lost on the way
    }
}

// Checks by name and position what a printed table may not show: the name, whether there is a name
// at all, and the column types, including the array type made by adding ARRAY_TYPE_BASE to the
// element type.
TEST(Marshal, RoundTripOfTableKeepsNameColumnsAndTypes) {
    ConstantSP back = Util::unmarshall(Util::marshall(sampleTable()));
    auto* t = static_cast<Table*>(back.get());
    EXPECT_EQ(t->getName(), "trades");
    EXPECT_TRUE(t->hasName());
    EXPECT_EQ(t->getColumnType(0), DT_SYMBOL);
    EXPECT_EQ(t->getColumnType(4), DT_INT + ARRAY_TYPE_BASE);
    EXPECT_EQ(krvtest::texts(t->getColumn(1)), (std::vector<std::string>{"1", "null", "3", "4"}));
    // The expected text is built with an explicit length of 3. Built from the literal alone it
    // would stop at the zero byte and be just "a".
    EXPECT_EQ(t->getColumn(3)->getString(2), std::string("a\0b", 3));
    TableSP unnamed = Util::createTable({"a"}, {krvtest::ints({1})});
    // A missing name must come back as missing. The cast pointer is used within the same
    // expression, while the temporary that owns the table is still alive.
    EXPECT_FALSE(static_cast<Table*>(Util::unmarshall(Util::marshall(unnamed)).get())->hasName());
}

// Compares exact bytes, which a round trip can't replace: writer and reader could change together
// and still agree. INT 258 is 0x0102 and appears as 02010000, so numbers are stored low byte
// first.
TEST(Marshal, GoldenBytes) {
    // A change here changes the format: files and BLOB cells written before
    // would no longer read back.
    struct Case {
        const char* label;
        ConstantSP value;
        const char* bytes;
    };
    VectorSP pair = Util::createPair(new Int(1), new Int(2));
    Case cases[] = {
        {"int scalar", new Int(258), "040002010000"},
        {"null double", Util::createNullConstant(DT_DOUBLE), "1000ffffffffffffefff"},
        {"string", new String("ab"), "12000200000061 62"},
        {"decimal32", new Decimal32(2, -150), "2500020000006affffff"},
        {"int vector with null", krvtest::ints({1, NULL_INT}), "040102000000010000000100000000000080"},
        {"symbol vector", krvtest::strings({"x", "", "x"}, DT_SYMBOL),
         "1101 03000000 01000000 01000000 01000000 78 00000000 00000080 00000000"},
        {"pair", pair, "040202000000010000000100000002000000"},
        {"array vector", arrayVector({1, 2}, krvtest::ints({5, 6}), DT_INT),
         "44010200000001000000010000000200000005000000 06000000"},
        {"table", Util::createTable({"c"}, {krvtest::strings({"v"})}),
         "00060000000000010000000100000001000000631201010000000100000001000000 76"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Spaces in the expected strings are there for reading and are dropped before the
        // comparison. The digits must be lowercase, as hex() writes them.
        std::string expected;
        for (const char* p = c.bytes; *p; ++p)
            if (*p != ' ') expected += *p;
        EXPECT_EQ(hex(Util::marshall(c.value)), expected);
    }
}

// A value that can't be written must fail the whole call, also when it sits inside a container.
// Otherwise the tuple or dictionary would come back with an element changed or gone.
TEST(Marshal, RefusesValuesWithoutBytes) {
    FunctionDefSP f = Util::createSystemFunction("running", &krvtest::runningSums, 1, 1, true);
    ConstantSP handle(new Handle(3, "dfs://x"));
    ConstantSP function = f;
    std::vector<ConstantSP> refused = {function, handle, anyOf({new Int(1), function}),
                                       Util::createResource(1, "r", nullptr, nullptr)};
    for (const ConstantSP& value : refused) {
        EXPECT_EQ(errorOf([&] { Util::marshall(value); }), "The value cannot be serialized.");
    }
    // The handle is now a dictionary's value, so the refusal has to reach through the dictionary
    // to what it holds.
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
    dict->set(new String("h"), handle);
    EXPECT_EQ(errorOf([&] { Util::marshall(dict); }), "The value cannot be serialized.");
}

// The limit is tested from both sides and in both directions. With the limit of 64, nest(63) is an
// INT in 63 tuples, 64 levels, and passes; nest(64) has 65 and is refused.
TEST(Marshal, NestingDepthIsLimited) {
    // Wraps an INT in the given number of one-element tuples, so the result is levels + 1 deep.
    auto nest = [](int levels) {
        ConstantSP v = new Int(1);
        for (int i = 0; i < levels; ++i) v = anyOf({v});
        return v;
    };
    // The INT is the first level, each tuple around it one more.
    EXPECT_NO_THROW(Util::unmarshall(Util::marshall(nest(marshal::MAX_DEPTH - 1))));
    EXPECT_EQ(errorOf([&] { Util::marshall(nest(marshal::MAX_DEPTH)); }),
              "The value cannot be serialized: it is nested too deeply (more than 64 levels).");
    std::string deepest = Util::marshall(nest(marshal::MAX_DEPTH - 1));
    // The writer refuses to produce 65 levels, so one more tuple header of ten bytes is put by
    // hand in front of the deepest stream it does write. The reader must therefore count levels
    // itself.
    deepest.insert(0, std::string("\x19\x01\x01\x00\x00\x00\x01\x00\x00\x00", 10));
    EXPECT_EQ(errorOf([&] { Util::unmarshall(deepest); }), "The bytes are not a serialized value.");
    // A stream declaring deeper nesting than the limit is refused, not followed.
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += std::string("\x19\x01\x01\x00\x00\x00\x01\x00\x00\x00", 10);
    EXPECT_EQ(errorOf([&] { Util::unmarshall(deep); }), "The bytes are not a serialized value.");
}

TEST(Marshal, RefusesUnknownFormsTypesAndTrailingBytes) {
    // A valid value followed by one more byte is also refused below: unmarshall has to use up its
    // whole input, not just find a value at the front.
    const std::string good = Util::marshall(new Int(1));
    // The lengths are given explicitly because the strings contain zero bytes, at which a plain
    // literal would end. The last two entries are shorter than the two-byte header.
    std::vector<std::string> bad = {
        std::string("\x04\x07\x00\x00\x00\x00", 6),          // form 7
        std::string("\x04\x0b\x00\x00\x00\x00", 6),          // form 11
        std::string("\x14\x00", 2),                          // a function definition scalar
        std::string("\x04\x02\x03\x00\x00\x00\x01\x00\x00\x00", 10),  // a pair of 3
        std::string("\x04\x01\xff\xff\xff\xff\x01\x00\x00\x00", 10),  // a negative count
        std::string("\x25\x00\x0a\x00\x00\x00\x00\x00\x00\x00", 10),  // DECIMAL32 scale 10
        good + "x",
        "",
        "\x04",
    };
    for (auto& bytes : bad) {
        SCOPED_TRACE(hex(bytes));
        EXPECT_EQ(errorOf([&] { Util::unmarshall(bytes); }), "The bytes are not a serialized value.");
    }
}

// Tries all proper prefixes, from no bytes to all but the last. A failed read must return an error
// and also leave the output empty, so that a caller can't pick up a half-built value.
TEST(Marshal, EveryTruncationFailsCleanly) {
    for (auto& [label, value] : samples()) {
        SCOPED_TRACE(label);
        std::string bytes = Util::marshall(value);
        for (size_t n = 0; n < bytes.size(); ++n) {
            DataInputStream in(bytes.data(), n);
            ConstantSP out;
            EXPECT_NE(marshal::read(in, out), OK) << n;
            EXPECT_FALSE(out);
        }
    }
}

TEST(Marshal, HugeDeclaredCountsAllocateOnlyWhatArrives) {
    // INT vector claiming 2^31-1 elements with 8 bytes behind it; STRING
    // vector with a text claiming 4 GiB.
    std::string ints("\x04\x01\xff\xff\xff\x7f\x01\x00\x00\x00", 10);
    ints += std::string(8, '\x01');
    std::string texts("\x12\x01\x01\x00\x00\x00\x01\x00\x00\x00\xff\xff\xff\xff", 14);
    texts += "abc";
    // Both dimensions claim 2^31-1, so their product is near 2^62 and doesn't fit in 32 bits. No
    // cells follow, so the size must be refused without being wrapped or allocated.
    std::string matrix("\x05\x03\xff\xff\xff\x7f\xff\xff\xff\x7f", 10);
    // A POINT vector whose one element is a VOID vector of 2^31-1 elements
    // (ten bytes): elements of such vectors are scalars, so it is refused
    // rather than appended element by element.
    std::string points("\x23\x01\x01\x00\x00\x00\x01\x00\x00\x00\x00\x01\xff\xff\xff\x7f\x01\x00\x00\x00", 20);
    for (auto& bytes : {ints, texts, matrix, points}) {
        EXPECT_EQ(errorOf([&] { Util::unmarshall(bytes); }), "The bytes are not a serialized value.");
    }
}

// Since VOID elements take no bytes, the length of the input can't limit their number.
// MAX_VOID_ELEMENTS does so instead, and the cases below stand at the limit and just past it, for
// writing and for reading.
TEST(Marshal, VoidElementsAreBoundedUnlessAnotherColumnBacksThem) {
    // VOID elements take no bytes: ten bytes declared a VOID vector of
    // 2^31-1 elements, which printing or converting then ran to gigabytes.
    const std::string hostile("\x00\x01\xff\xff\xff\x7f\x01\x00\x00\x00", 10);
    EXPECT_EQ(errorOf([&] { Util::unmarshall(hostile); }), "The bytes are not a serialized value.");

    const INDEX most = static_cast<INDEX>(marshal::MAX_VOID_ELEMENTS);
    auto voids = [](INDEX n) { return Util::createVector(DT_VOID, n, n); };
    // Compares form, size and row count; the elements are all null, so the counts are what could
    // go wrong.
    auto roundTrips = [](const ConstantSP& value) {
        ConstantSP back = Util::unmarshall(Util::marshall(value));
        return back->getForm() == value->getForm() && back->size() == value->size() && back->rows() == value->rows();
    };
    // Requires the exact message, so that a failure for another reason, such as too deep nesting,
    // doesn't pass as this refusal.
    auto refused = [](const ConstantSP& value) {
        return errorOf([&] { Util::marshall(value); }) == "The value cannot be serialized.";
    };
    // The allowance covers one whole value, nested VOID vectors together.
    EXPECT_TRUE(roundTrips(voids(most)));
    EXPECT_TRUE(roundTrips(anyOf({voids(most / 2), voids(most / 2)})));
    EXPECT_TRUE(refused(voids(most + 1)));
    // Two halves plus one exceed the allowance provided MAX_VOID_ELEMENTS is even. With an odd
    // limit such as 5 the parts would be 2 and 3, which just reach it, and the case would no
    // longer test a refusal.
    EXPECT_TRUE(refused(anyOf({voids(most / 2), voids(most / 2 + 1)})));
    // Written by hand, as a damaged stream would say it: refused on reading too.
    std::string over("\x00\x01", 2);
    const int count = most + 1;
    // The count is copied in the machine's own byte order, which matches the stream's
    // low-byte-first order on a little-endian machine.
    over += std::string(reinterpret_cast<const char*>(&count), 4) + std::string("\x01\x00\x00\x00", 4);
    EXPECT_EQ(errorOf([&] { Util::unmarshall(over); }), "The bytes are not a serialized value.");

    // Table columns of nulls: free beside a column whose bytes back the row
    // count, counted like any VOID elements when nothing else does.
    TableSP backed = Util::createTable({"flag", "none"}, {Util::createVector(DT_BOOL, most + 1), voids(most + 1)});
    ConstantSP back = Util::unmarshall(Util::marshall(backed));
    ASSERT_TRUE(back->isTable());
    EXPECT_EQ(back->rows(), most + 1);
    EXPECT_EQ(static_cast<Table&>(*back).getColumnType(1), DT_VOID);
    EXPECT_TRUE(roundTrips(Util::createTable({"a", "b"}, {voids(most / 2), voids(most / 2)})));
    // Neither column has bytes behind it, so their elements add up: each is within the allowance,
    // but together they pass it.
    EXPECT_TRUE(refused(Util::createTable({"a", "b"}, {voids(most / 2 + 1), voids(most / 2 + 1)})));
    // A table of one VOID column of 2^31-1 rows, by hand.
    std::string table("\x00\x06\x00\x00\x00\x00\x00\xff\xff\xff\x7f\x01\x00\x00\x00\x01\x00\x00\x00" "a", 20);
    // The ten bytes refused on their own above now serve as the table's column, so wrapping them
    // in a table must not get them accepted.
    table += hostile;
    EXPECT_EQ(errorOf([&] { Util::unmarshall(table); }), "The bytes are not a serialized value.");
}

// Damaged bytes may still happen to form a value, so both outcomes are allowed. What isn't allowed
// is a crash, a throw, or success without a value. The fixed seed makes a failing round
// repeatable.
TEST(Marshal, RandomDamageGivesAnErrorOrAValue) {
    std::mt19937 rng(17);
    auto all = samples();
    for (int round = 0; round < 4000; ++round) {
        const ConstantSP& value = all[rng() % all.size()].second;
        std::string bytes = Util::marshall(value);
        int flips = 1 + static_cast<int>(rng() % 4);
        // The mask is between 1 and 255, so a flip changes its byte, though two flips at the same
        // place can cancel out. The cut after it may leave anything from no bytes to all of them.
        for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
        if (rng() % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
        DataInputStream in(bytes.data(), bytes.size());
        ConstantSP out;
        IO_ERR e = marshal::read(in, out);
        if (e == OK) {
            // An accepted value must also be usable: printing it and marshalling it again run
            // without a catch, so a throw from either fails the test. The reader may not accept
            // what the writer would refuse.
            ASSERT_TRUE(out);
            (void)out->getString();
            (void)Util::marshall(out);
        }
    }
}

namespace {

// An output stream of the subclass kind, recording each piece it is handed.
class PieceOutput : public DataOutputStream {
public:
    PieceOutput() : DataOutputStream(999) {}
    std::vector<std::string> pieces;

protected:
    // Copies the bytes out at once, since the pointer may refer to the stream's buffer, which is
    // filled again for later pieces.
    IO_ERR internalStreamWrite(const char* buf, size_t len) override {
        pieces.emplace_back(buf, len);
        return OK;
    }
    // Reports the capacity through the reference. These 2048 bytes are where the largest piece
    // size checked in the test comes from.
    char* createBuffer(size_t& capacity) override {
        capacity = sizeof(buffer_);
        return buffer_;
    }

private:
    char buffer_[2048];
};

// An input stream of the subclass kind delivering at most `step` bytes per
// read, or (when `overrun`) one byte more than asked once.
class StepInput : public DataInputStream {
public:
    StepInput(std::string bytes, size_t step, bool overrun = false)
        : DataInputStream(999, 2048), bytes_(std::move(bytes)), step_(step), overrun_(overrun) {}

protected:
    // Delivers the least of what is asked, the step and what is left. Ten bytes with a step of 7
    // arrive as 7, then 3, then 0. The end of the data is thus OK with a count of 0, not an error
    // code.
    IO_ERR internalStreamRead(char* buf, size_t length, size_t& actual) override {
        size_t n = std::min({length, step_, bytes_.size() - pos_});
        // The first read is an honest one, as pos_ is still 0. After it, reads claim one byte more
        // than was asked, without touching buf or moving on.
        if (overrun_ && pos_ > 0) {
            actual = length + 1;  // the caller must refuse this before reading buf
            return OK;
        }
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        actual = n;
        return OK;
    }

private:
    // Holds its own copy, so a test can pass a temporary such as a substr() result.
    std::string bytes_;
    size_t step_;
    bool overrun_;
    size_t pos_ = 0;
};

}  // namespace

// Runs the same values through buffered streams and expects the bytes Util::marshall gives. The
// vector's 5000 LONGs take 40000 bytes, so they need at least 20 pieces of 2048, while the INT
// fits in a single one.
TEST(DataStream, SubclassStreamsMoveBytesInPiecesAndShortReads) {
    VectorSP big = Util::createVector(DT_LONG, 5000);
    for (INDEX i = 0; i < 5000; ++i) big->setLong(i, i * 7);
    TableSP table = static_cast<Table*>(sampleTable().get());
    for (ConstantSP value : {ConstantSP(big), ConstantSP(table), ConstantSP(new Int(3))}) {
        std::string expected = Util::marshall(value);
        DataOutputStreamSP out(new PieceOutput());
        ConstantMarshalFactory factory(out);
        IO_ERR ret = OK;
        ASSERT_TRUE(factory.getConstantMarshal(value->getForm())->start(value, true, ret));
        // The flush sends what is still waiting in the buffer. Without it the end of the value, or
        // all of a short one, would be missing from the pieces.
        ASSERT_EQ(factory.getConstantMarshal(value->getForm())->flush(), OK);
        std::string joined;
        for (auto& piece : static_cast<PieceOutput*>(out.get())->pieces) {
            EXPECT_LE(piece.size(), 2048u);
            EXPECT_GT(piece.size(), 0u);
            joined += piece;
        }
        EXPECT_EQ(joined, expected);

        // One byte at a time splits numbers wherever they can be split, 7 doesn't line up with 4-
        // or 8-byte elements, and 5000 is above the 2048 given to the base stream.
        for (size_t step : {size_t(1), size_t(7), size_t(5000)}) {
            DataInputStreamSP in(new StepInput(expected, step));
            ConstantUnmarshalFactory unmarshal(in, nullptr);
            short header = 0;
            // The caller reads the header first, because its high byte chooses the reader; start()
            // is then handed that header. An INT vector begins with the bytes 04 01, read as
            // 0x0104, and shifting by 8 gives form 1.
            ASSERT_EQ(in->readShort(header), OK);
            ConstantUnmarshal* u = unmarshal.getConstantUnmarshal(static_cast<DATA_FORM>(header >> 8));
            ASSERT_TRUE(u);
            ASSERT_TRUE(u->start(header, true, ret)) << ret;
            EXPECT_EQ(Util::marshall(u->getConstant()), expected);
        }
        // Every truncation through the subclass path fails too.
        for (size_t n = 2; n < expected.size(); n += 1 + n / 8) {
            // The prefix length grows by 1 + n / 8: it goes 2, 3, 4 up to 8, then 10, 12, 14, 16,
            // 19. Cuts lie close together around the headers and far apart in the long data, where
            // trying all 40000 would be slow.
            DataInputStreamSP in(new StepInput(expected.substr(0, n), 3));
            ConstantSP v;
            EXPECT_NE(marshal::read(*in, v), OK);
        }
    }
}

TEST(DataStream, ReadDeliveringMoreThanAskedIsRefused) {
    std::string bytes = Util::marshall(krvtest::strings({"abc", "def"}));
    // With a step of 3 the first read can't deliver the whole value, so a second read is needed,
    // and that is the one that claims too much.
    DataInputStreamSP in(new StepInput(bytes, 3, true));
    ConstantSP v;
    EXPECT_EQ(marshal::read(*in, v), CORRUPT);
    EXPECT_FALSE(v);
}

// A form without a marshal gives a null pointer and not an exception, so callers have to test the
// result, as the stream test above does. 255 is the largest value a one-byte form can hold.
TEST(Marshal, FactoriesServeFormsZeroToSix) {
    DataOutputStreamSP out(new DataOutputStream(DataOutputStream::InMemory{}, 16));
    ConstantMarshalFactory m(out);
    DataInputStreamSP in(new DataInputStream("", 0));
    ConstantUnmarshalFactory u(in, nullptr);
    for (int form = 0; form <= 6; ++form) {
        EXPECT_TRUE(m.getConstantMarshal(static_cast<DATA_FORM>(form)));
        EXPECT_TRUE(u.getConstantUnmarshal(static_cast<DATA_FORM>(form)));
    }
    for (int form : {7, 11, 255}) {
        EXPECT_FALSE(m.getConstantMarshal(static_cast<DATA_FORM>(form)));
        EXPECT_FALSE(u.getConstantUnmarshal(static_cast<DATA_FORM>(form)));
    }
}

namespace {

// A table large enough that an in-memory stream reads its columns side by
// side: every column kind that is read that way, with nulls, plus `extra`.
TableSP largeTable(INDEX rows, bool withAnyColumn) {
    std::vector<std::string> names{"sym", "id", "price", "note", "amount", "flag", "qty"};
    VectorSP sym = Util::createVector(DT_SYMBOL, 0, rows);
    VectorSP id = Util::createVector(DT_LONG, rows);
    VectorSP price = Util::createVector(DT_DOUBLE, rows);
    VectorSP note = Util::createVector(DT_STRING, 0, rows);
    VectorSP amount = Util::createVector(DT_DECIMAL64, rows, rows, true, 3);
    VectorSP flag = Util::createVector(DT_BOOL, rows);
    VectorSP qty = Util::createVector(DT_INT, rows);
    std::vector<std::string> syms, notes;
    for (INDEX i = 0; i < rows; ++i) {
        syms.push_back("S" + std::to_string(i % 37));
        // Row 0 is empty, as 0 is a multiple of 11, and row 1 becomes "note 13". The damage test
        // searches for that text, so a change to this formula must keep it findable.
        notes.push_back(i % 11 == 0 ? std::string() : "note " + std::to_string(i * 13 % 1009));
        id->setLong(i, i * 3);
        price->setDouble(i, i * 0.25);
        amount->setLong(i, i * 1001);
        flag->setBool(i, static_cast<char>(i % 2));
        qty->setInt(i, i % 500);
        // Runs after the plain values are set and overwrites them, leaving nulls in rows 0, 97,
        // 194 and so on.
        if (i % 97 == 0) {
            id->setNull(i);
            price->setNull(i);
            qty->setNull(i);
        }
    }
    sym->appendString(syms.data(), static_cast<int>(rows));
    note->appendString(notes.data(), static_cast<int>(rows));
    std::vector<ConstantSP> columns{sym, id, price, note, amount, flag, qty};
    if (withAnyColumn) {
        VectorSP any = Util::createVector(DT_ANY, 0, rows);
        for (INDEX i = 0; i < rows; ++i) any->append(ConstantSP(new Int(i)));
        // Name and column are added together, since the two lists are matched by position.
        names.push_back("boxed");
        columns.push_back(any);
    }
    TableSP t = Util::createTable(names, columns);
    t->setName("big");
    return t;
}

// What reading the bytes gives: the error, or OK and the value's bytes.
std::pair<IO_ERR, std::string> readThrough(DataInputStream& in) {
    // Turning the value back into bytes lets two results be compared without a deep comparison of
    // tables. On an error the string stays empty, so failed reads are compared by their code
    // alone.
    ConstantSP out;
    IO_ERR e = marshal::read(in, out);
    return {e, e == OK && out ? Util::marshall(out) : std::string()};
}

}  // namespace

TEST(Marshal, LargeTablesInMemoryReadAsInTurn) {
    for (bool withAny : {false, true}) {
        SCOPED_TRACE(withAny);
        const std::string bytes = Util::marshall(largeTable(60000, withAny));
        // Guards the premise of the test: if the table shrank to 1 MiB or less, the checks below
        // might pass without the large-table path being taken.
        ASSERT_GT(bytes.size(), size_t(1) << 20);
        ConstantSP back = Util::unmarshall(bytes);
        EXPECT_EQ(static_cast<Table*>(back.get())->getName(), "big");
        EXPECT_EQ(Util::marshall(back), bytes);

        // Damage read from memory gives what the same bytes give read in
        // turn through a stream of the subclass kind: the same error, or
        // the same value.
        std::mt19937 rng(5);
        std::vector<std::string> damaged;
        // The cuts lose one byte, half, two thirds, the last 5000 bytes, and nearly everything, so
        // the data ends in different columns as well as close to the start.
        for (size_t n : {bytes.size() - 1, bytes.size() / 2, bytes.size() / 3, bytes.size() - 5000, size_t(70)})
            damaged.push_back(bytes.substr(0, n));
        for (int round = 0; round < 40; ++round) {
            std::string b = bytes;
            // Early flips hit headers, counts and lengths; later ones any byte.
            size_t at = round < 20 ? rng() % 400 : rng() % b.size();
            b[at] ^= static_cast<char>(1 + rng() % 255);
            damaged.push_back(b);
        }
        std::string swapped = bytes;  // a wrong length in the middle of the text column
        // Finds the text of row 1. The four bytes before a text are its length, low byte first, so
        // the next assignment turns 7 into 127. The text then swallows its neighbours, and the
        // reader takes later lengths from the wrong places.
        const size_t note = bytes.find("note 13");
        ASSERT_NE(note, std::string::npos);
        swapped[note - 4] = '\x7f';
        damaged.push_back(swapped);
        for (const std::string& b : damaged) {
            DataInputStream memory(b.data(), b.size());
            // Hands out the same bytes in reads of at most 4096, so this side can't see the whole
            // buffer at once and serves as the reference for the in-memory read.
            DataInputStreamSP inTurn(new StepInput(b, 4096));
            auto fromMemory = readThrough(memory);
            auto fromStream = readThrough(*inTurn);
            EXPECT_EQ(fromMemory.first, fromStream.first);
            // The strings may be over a megabyte long; comparing them inside EXPECT_TRUE keeps a
            // failure from printing both.
            EXPECT_TRUE(fromMemory.second == fromStream.second);
        }
    }
}
