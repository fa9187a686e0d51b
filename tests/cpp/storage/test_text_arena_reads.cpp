// Texts of STRING and BLOB vectors read in bulk into Arrow's layout
// (krv::readTexts): each range, in room that is ample, exact or too small
// (read on once there is more), gives the texts a plain model holds, their
// starts and whether the bytes are ASCII, whatever the arena holds around
// the records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "krv/text_vectors.h"
#include "krv/util.h"
#include "vector/string_vector.h"

using namespace krv;

namespace {

using Model = std::vector<std::string>;

// Texts around the short move's length (16) and the one-byte length form,
// nulls between them.
Model mixedTexts() {
    Model m;
    for (size_t len : {1, 2, 6, 7, 8, 9, 15, 16, 17, 18, 0, 254, 255, 300, 0, 5}) {
        std::string s(len, 'a');
        for (size_t k = 0; k < len; ++k) s[k] = static_cast<char>('a' + (len + k) % 26);
        m.push_back(s);
    }
    for (int i = 0; i < 700; ++i) m.push_back(i % 11 == 0 ? std::string() : std::to_string(i * 7919));
    return m;
}

size_t bytesOf(const Model& m, size_t first, size_t count) {
    size_t total = 0;
    for (size_t i = first; i < first + count; ++i) total += m[i].size();
    return total;
}

// What reading [first, first + count) gives, `lead` bytes into the run.
struct Read {
    Model texts;
    bool ascii = true;
    int calls = 0;
};

// Reads with `capacity` bytes of room, twice as much each time it runs out.
Read readRange(const Vector& v, INDEX first, INDEX count, size_t capacity, size_t lead = 0) {
    std::vector<int64_t> offsets(static_cast<size_t>(count) + 1, -1);
    std::vector<char> bytes(capacity);
    TextRun run;
    run.bytes = bytes.data();
    run.capacity = capacity;
    run.size = lead;
    Read out;
    for (INDEX done = 0;;) {
        const INDEX got = readTexts(v, first + done, count - done, offsets.data() + done, run);
        ++out.calls;
        EXPECT_GE(got, 0);
        if (got < 0) return out;
        done += got;
        EXPECT_EQ(offsets[static_cast<size_t>(done)], static_cast<int64_t>(run.size)) << done;
        EXPECT_LE(run.size, run.capacity);
        if (done == count) break;
        bytes.resize(2 * bytes.size() + 1);
        run.bytes = bytes.data();
        run.capacity = bytes.size();
    }
    EXPECT_EQ(offsets[0], static_cast<int64_t>(lead));
    for (INDEX k = 0; k < count; ++k) {
        const int64_t at = offsets[static_cast<size_t>(k)], end = offsets[static_cast<size_t>(k) + 1];
        EXPECT_LE(at, end) << k;
        out.texts.emplace_back(bytes.data() + at, static_cast<size_t>(end - at));
    }
    out.ascii = run.ascii;
    return out;
}

// Whether a read must say its bytes are ASCII: never when they are not;
// always when every record's bytes are (texts below 128 bytes, whose
// one-byte lengths have no top bit), else it may say they are not.
enum class Ascii { YES, NO, MAYBE };

void expectReads(const Vector& v, const Model& m, Ascii ascii, const std::string& where) {
    SCOPED_TRACE(where);
    const INDEX n = static_cast<INDEX>(m.size());
    const size_t total = bytesOf(m, 0, m.size());
    ASSERT_GE(textBytesBound(v), static_cast<long long>(total));
    // Ample room: one call; exact room (no slack for short moves past the
    // last texts): one call; little room: many, each ending where the
    // next begins.
    for (size_t room : {total + 4096, total, size_t{5}}) {
        SCOPED_TRACE("room " + std::to_string(room));
        const Read all = readRange(v, 0, n, room);
        EXPECT_EQ(all.texts, m);
        if (ascii != Ascii::MAYBE) {
            EXPECT_EQ(all.ascii, ascii == Ascii::YES);
        }
        if (room >= total) {
            EXPECT_EQ(all.calls, 1);
        } else {
            EXPECT_GT(all.calls, 2);
        }
    }
    // A range inside, after bytes already in the run.
    const INDEX first = 3, count = n - 5;
    const Read part = readRange(v, first, count, 7 + bytesOf(m, 3, static_cast<size_t>(count)), 7);
    EXPECT_EQ(part.texts, Model(m.begin() + first, m.begin() + first + count));
    EXPECT_EQ(part.calls, 1);
}

VectorSP appended(const Model& m, bool wide) {
    VectorSP v = Util::createVector(DT_STRING, 0, 0);
    if (wide) dynamic_cast<vecimpl::StringVector&>(*v).widenPast(0);
    std::vector<std::string_view> views(m.begin(), m.end());
    EXPECT_TRUE(v->appendString(views.data(), static_cast<int>(views.size())));
    EXPECT_EQ(dynamic_cast<vecimpl::StringVector&>(*v).wideOffsets(), wide);
    return v;
}

TEST(TextArenaReads, RangesInRoomOfEverySize) {
    const Model m = mixedTexts();
    expectReads(*appended(m, false), m, Ascii::MAYBE, "narrow");
    expectReads(*appended(m, true), m, Ascii::MAYBE, "wide");
    const Model shorter(m.begin() + 16, m.end());
    expectReads(*appended(shorter, false), shorter, Ascii::YES, "shorter");

    // Appended in parts: the arena sized to the records, the last of which
    // ends at its very end.
    VectorSP parts = Util::createVector(DT_BLOB, 0, 0);
    ASSERT_TRUE(appendTexts(*parts, static_cast<INDEX>(m.size()), [&m](INDEX first, int count, std::string_view* out) {
        for (int k = 0; k < count; ++k) out[k] = m[static_cast<size_t>(first) + k];
    }));
    expectReads(*parts, m, Ascii::MAYBE, "in parts");

    // Rewritten: dead records between the live ones, NUL bytes and UTF-8.
    Model changed = m;
    VectorSP v = appended(m, false);
    for (size_t i = 0; i < changed.size(); i += 4) {
        changed[i] = i % 8 == 0 ? std::string("x\0y", 3) : std::string(i % 3 == 0 ? 0 : 4, 'q');
        v->setString(static_cast<INDEX>(i), changed[i]);
    }
    expectReads(*v, changed, Ascii::MAYBE, "rewritten");

    // One text that is not ASCII, moved short, in pieces or copied whole.
    for (const std::string& text : {std::string("prix-\xc3\xa9"), "z" + std::string(30, '\xe9'),
                                     "y" + std::string(300, '\xe9')}) {
        Model utf8 = shorter;
        utf8[40] = text;
        expectReads(*appended(utf8, false), utf8, Ascii::NO, "not ASCII, " + std::to_string(text.size()) + " bytes");
    }
}

TEST(TextArenaReads, OnlyStringAndBlobVectorsInRange) {
    VectorSP v = appended({"a", "bc", ""}, false);
    std::vector<int64_t> offsets(8);
    char bytes[16];
    TextRun run;
    run.bytes = bytes;
    run.capacity = sizeof bytes;
    EXPECT_EQ(readTexts(*v, 1, 3, offsets.data(), run), -1);
    EXPECT_EQ(readTexts(*v, -1, 1, offsets.data(), run), -1);
    EXPECT_EQ(run.size, 0u);
    EXPECT_EQ(readTexts(*v, 0, 0, offsets.data(), run), 0);
    EXPECT_EQ(offsets[0], 0);

    VectorSP symbols = Util::createVector(DT_SYMBOL, 0, 0);
    VectorSP ints = Util::createVector(DT_INT, 4, 4);
    for (const VectorSP& other : {symbols, ints}) {
        EXPECT_EQ(readTexts(*other, 0, 0, offsets.data(), run), -1);
        EXPECT_EQ(textBytesBound(*other), -1);
    }
    // A vector with no text has no arena.
    VectorSP nulls = Util::createVector(DT_STRING, 3, 3);
    EXPECT_EQ(textBytesBound(*nulls), 0);
    const Read read = readRange(*nulls, 0, 3, 0);
    EXPECT_EQ(read.texts, Model(3));
}

}  // namespace
