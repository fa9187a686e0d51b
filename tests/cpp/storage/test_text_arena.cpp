// STRING and BLOB vectors over their text arena: every read form (texts,
// views, zero-terminated pointers, std::string objects) agrees with a plain
// model through loads, changes in the middle, nulls, NUL bytes, growth and
// compaction.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krv/data_stream.h"
#include "krv/marshal.h"
#include "krv/scalar.h"
#include "krv/text_vectors.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "vector/string_vector.h"

using namespace krv;

namespace {

using Model = std::vector<std::string>;

VectorSP texts(const Model& m, DATA_TYPE type) {
    VectorSP v = Util::createVector(type, 0, 0);
    std::vector<std::string_view> views(m.begin(), m.end());
    EXPECT_TRUE(v->appendString(views.data(), static_cast<int>(views.size())));
    return v;
}

VectorSP roundTrip(const ConstantSP& value) {
    DataOutputStream out(DataOutputStream::InMemory{}, 64);
    EXPECT_EQ(marshal::write(out, value), OK);
    std::string bytes(out.getBuffer(), out.size());
    DataInputStream in(bytes.data(), bytes.size());
    ConstantSP back;
    EXPECT_EQ(marshal::read(in, back), OK);
    EXPECT_TRUE(back && back->isVector());
    return VectorSP(static_cast<Vector*>(back.get()));  // owns its texts: `bytes` goes now
}

// Every read form of v against the model.
void expectHolds(const Vector& v, const Model& m, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(v.size(), static_cast<INDEX>(m.size()));
    const int n = static_cast<int>(m.size());
    std::vector<std::string> copies(m.size());
    std::vector<std::string_view> views(m.size());
    std::vector<char*> zs(m.size());
    std::vector<KalvString*> objects(m.size());
    ASSERT_TRUE(v.getString(0, n, copies.data()));
    ASSERT_TRUE(v.getStringView(0, n, views.data()));
    v.getStringConst(0, n, zs.data());
    v.getStringConst(0, n, objects.data());
    bool anyNull = false;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(copies[i], m[i]) << i;
        EXPECT_EQ(views[i], m[i]) << i;
        EXPECT_EQ(*objects[i], m[i]) << i;
        EXPECT_EQ(v.getString(i), m[i]) << i;
        EXPECT_EQ(v.get(i)->getString(), m[i]) << i;
        // Zero-terminated: the bytes up to the first NUL, then a NUL.
        EXPECT_EQ(std::string(zs[i]), m[i].substr(0, m[i].find('\0'))) << i;
        EXPECT_EQ(zs[i][std::min(m[i].size(), m[i].find('\0'))], '\0') << i;
        EXPECT_EQ(v.isNull(i), m[i].empty()) << i;
        anyNull |= m[i].empty();
    }
    EXPECT_EQ(v.hasNull(), anyNull);
    if (anyNull) {
        EXPECT_TRUE(v.getNullFlag());
    }
}

struct Case {
    const char* name;
    DATA_TYPE type;
    Model start;
    std::function<void(Vector&, Model&)> change;
};

const std::string WITH_NULS("a\0b\0", 4);
const std::string LONG_TEXT(300, 'x');

std::vector<Case> cases() {
    return {
        {"set in the middle", DT_STRING, {"a", "bb", "ccc"},
         [](Vector& v, Model& m) {
             v.setString(1, "a longer text than before");
             m[1] = "a longer text than before";
         }},
        {"set shorter, then null, then back", DT_STRING, {"abc", "def"},
         [](Vector& v, Model& m) {
             v.setString(0, "z");
             v.setString(1, "");
             v.setString(1, "back");
             m = {"z", "back"};
         }},
        {"set through a scalar and setNull", DT_STRING, {"p", "q", "r"},
         [](Vector& v, Model& m) {
             EXPECT_TRUE(v.set(0, new String("scalar")));
             v.setNull(2);
             m[0] = "scalar";
             m[2] = "";
         }},
        {"BLOB keeps NUL bytes", DT_BLOB, {WITH_NULS, "", std::string(1, '\0')},
         [](Vector& v, Model& m) {
             v.setString(1, std::string("\0z", 2));
             m[1] = std::string("\0z", 2);
         }},
        {"resize grows with nulls and shrinks", DT_STRING, {"a", "b", "c"},
         [](Vector& v, Model& m) {
             EXPECT_TRUE(v.resize(5));
             v.setString(4, "e");
             EXPECT_TRUE(v.resize(4));
             m = {"a", "b", "c", "", ""};
             m.resize(4);
         }},
        {"append scalars, vectors and itself", DT_STRING, {"a", "", LONG_TEXT},
         [](Vector& v, Model& m) {
             EXPECT_TRUE(v.append(new String("s")));
             EXPECT_TRUE(v.append(krvtest::strings({"t", "", "u"}, DT_SYMBOL)));
             m.insert(m.end(), {"s", "t", "", "u"});
             // The texts appended are this vector's own, and the arena grows
             // meanwhile (the caller holds a reference, so wrapping is safe).
             ConstantSP self(&v);
             for (int round = 0; round < 4; ++round) {
                 Model before = m;
                 EXPECT_TRUE(v.append(self, 0, v.size()));
                 m.insert(m.end(), before.begin(), before.end());
             }
         }},
        {"fill with a scalar and a vector", DT_STRING, {"a", "b", "c", "d"},
         [](Vector& v, Model& m) {
             v.fill(0, 2, new String("f"));
             v.fill(2, 2, krvtest::strings({"", "g"}));
             m = {"f", "f", "", "g"};
         }},
        {"run setter", DT_STRING, {"a", "b", "c"},
         [](Vector& v, Model& m) {
             std::vector<std::string> run{"x", "", "zz"};
             EXPECT_TRUE(v.setString(0, 3, run.data()));
             m = run;
         }},
        {"clear then append", DT_BLOB, {"a", WITH_NULS},
         [](Vector& v, Model& m) {
             v.clear();
             std::string_view more[2] = {"n", WITH_NULS};
             EXPECT_TRUE(v.appendString(more, 2));
             m = {"n", WITH_NULS};
         }},
    };
}

}  // namespace

TEST(TextArena, ChangesAfterBuildingAndAfterLoading) {
    for (const Case& c : cases()) {
        for (bool loaded : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (loaded ? " (loaded)" : " (built)"));
            VectorSP v = texts(c.start, c.type);
            if (loaded) {
                v = roundTrip(v);
                ASSERT_EQ(v->getType(), c.type);
            }
            expectHolds(*v, c.start, "before");
            Model m = c.start;
            c.change(*v, m);
            expectHolds(*v, m, "after");
            expectHolds(*roundTrip(v), m, "after, written and read again");
            ConstantSP copy = v->getSubVector(0, v->size());
            expectHolds(static_cast<const Vector&>(*copy), m, "copy");
        }
    }
}

namespace {

// 20,000 random steps on `v` mirrored in `m`: of every 10 operations
// `appendBelow` append a text, the rest up to 8 rewrite one, then a resize
// or a null; checked against the model every 997 steps. `beforeStep` runs
// at the start of each step.
void randomChanges(Vector& v, Model& m, std::mt19937& rng, const std::function<std::string()>& text,
                   unsigned appendBelow, const std::function<void(int)>& beforeStep) {
    for (int step = 0; step < 20000; ++step) {
        beforeStep(step);
        const unsigned op = rng() % 10;
        if (op < appendBelow || m.empty()) {
            std::string s = text();
            std::string_view view(s);
            ASSERT_TRUE(v.appendString(&view, 1));
            m.push_back(s);
        } else if (op < 8) {
            const INDEX i = static_cast<INDEX>(rng() % m.size());
            m[i] = text();
            v.setString(i, m[i]);
        } else if (op == 8) {
            const INDEX size = static_cast<INDEX>(rng() % (m.size() + 3));
            ASSERT_TRUE(v.resize(size));
            m.resize(static_cast<size_t>(size));
        } else {
            const INDEX i = static_cast<INDEX>(rng() % m.size());
            v.setNull(i);
            m[i].clear();
        }
        if (step % 997 == 0) expectHolds(v, m, "step " + std::to_string(step));
    }
}

}  // namespace

TEST(TextArena, RandomChangesAgreeWithAModel) {
    std::mt19937 rng(17);
    auto text = [&]() {
        const int len = static_cast<int>(rng() % 5 == 0 ? 0 : rng() % (rng() % 8 == 0 ? 90 : 9));
        std::string s(static_cast<size_t>(len), 'a');
        for (char& ch : s) ch = static_cast<char>(rng() % 4 == 0 ? 0 : 'a' + rng() % 26);
        return s;
    };
    VectorSP v = Util::createVector(DT_BLOB, 0, 0);
    Model m;
    randomChanges(*v, m, rng, text, 4, [](int) {});
    expectHolds(*v, m, "end");
}

TEST(TextArena, RewritingOneElementKeepsTheArenaBounded) {
    VectorSP v = texts({"keep", "", "x"}, DT_STRING);
    auto* arena = dynamic_cast<vecimpl::StringVector*>(v.get());
    ASSERT_NE(arena, nullptr);
    size_t largest = 0;
    for (int i = 0; i < 100000; ++i) {
        v->setString(2, "value " + std::to_string(i));
        largest = std::max(largest, arena->arenaBytes());
        EXPECT_LE(arena->deadBytes(), std::max<size_t>(4096, arena->arenaBytes()));
    }
    // Dead records are dropped once they outweigh the live ones.
    EXPECT_LT(largest, 64u * 1024);
    expectHolds(*v, {"keep", "", "value 99999"}, "after rewriting");
}

TEST(TextArena, ReserveMakesRoomForTextsLikeThoseHeld) {
    // Texts held with a null and a rewritten (dead) record among them.
    Model m;
    for (int i = 0; i < 100; ++i) m.push_back(i == 3 ? "" : "6" + std::to_string(100000 + i) + ".XSHG");
    VectorSP v = texts(m, DT_STRING);
    v->setString(5, "600105.XSHE");
    m[5] = "600105.XSHE";
    ASSERT_TRUE(v->reserve(1000));
    EXPECT_GE(v->capacity(), 1000);
    char* before[1];
    v->getStringConst(0, 1, before);
    std::vector<std::string> more;
    for (int i = 100; i < 1000; ++i) more.push_back(i % 50 == 0 ? "" : "6" + std::to_string(100000 + i) + ".XSHG");
    for (size_t k = 0; k < more.size(); k += 64) {
        const int n = static_cast<int>(std::min<size_t>(64, more.size() - k));
        ASSERT_TRUE(v->appendString(more.data() + k, n));
    }
    m.insert(m.end(), more.begin(), more.end());
    // The texts went into the room made: the arena did not move.
    char* after[1];
    v->getStringConst(0, 1, after);
    EXPECT_EQ(after[0], before[0]);
    expectHolds(*v, m, "after appending into the room");
    // Reserving less than held, or on an empty vector, changes nothing.
    ASSERT_TRUE(v->reserve(10));
    VectorSP empty = texts({}, DT_STRING);
    ASSERT_TRUE(empty->reserve(50));
    expectHolds(*v, m, "after a smaller reserve");
    expectHolds(*empty, {}, "empty");
}

TEST(TextArena, StringObjectsStayPutAndFollowChanges) {
    VectorSP v = texts({"a", "b"}, DT_STRING);
    KalvString* first[2];
    v->getStringConst(0, 2, first);
    v->setString(0, "changed");
    KalvString* again[2];
    v->getStringConst(0, 2, again);
    // Same objects (no growth in between), refreshed when asked for again.
    EXPECT_EQ(first[0], again[0]);
    EXPECT_EQ(*again[0], "changed");
    EXPECT_EQ(*again[1], "b");
    // Emptied and refilled: the same objects serve the new texts.
    v->clear();
    const std::string longer(40, 'q');
    std::string_view refill[2] = {longer, "r"};
    ASSERT_TRUE(v->appendString(refill, 2));
    KalvString* third[2];
    v->getStringConst(0, 2, third);
    EXPECT_EQ(third[0], first[0]);
    EXPECT_EQ(*third[0], longer);
    EXPECT_EQ(*third[1], "r");
}

TEST(TextArena, ConcurrentReadersOfOneVectorSeeTheSameTexts) {
    Model m;
    for (int i = 0; i < 20000; ++i) m.push_back(i % 7 == 0 ? "" : "text " + std::to_string(i * 31));
    VectorSP v = roundTrip(texts(m, DT_STRING));
    std::vector<std::thread> readers;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            KalvString* objects[256];
            char* zs[256];
            for (INDEX start = 0; start < v->size(); start += 256) {
                const int n = static_cast<int>(std::min<INDEX>(256, v->size() - start));
                v->getStringConst(start, n, objects);
                v->getStringConst(start, n, zs);
                for (int i = 0; i < n; ++i)
                    wrong[t] += *objects[i] != m[start + i] || std::string(zs[i]) != m[start + i];
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(TextArena, ShortBytesAppendNothing) {
    // Two texts in the stream form; every cut inside them is refused whole.
    std::string bytes;
    for (std::string s : {std::string("hello"), std::string("w\0rld", 5)}) {
        const uint32_t len = static_cast<uint32_t>(s.size());
        bytes.append(reinterpret_cast<const char*>(&len), 4);
        bytes += s;
    }
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        VectorSP v = texts({"x"}, DT_BLOB);
        auto* arena = dynamic_cast<vecimpl::StringVector*>(v.get());
        size_t used = 99;
        EXPECT_FALSE(arena->appendLengthPrefixed(bytes.data(), cut, 2, used)) << cut;
        EXPECT_EQ(used, 0u);
        expectHolds(*v, {"x"}, "cut " + std::to_string(cut));
    }
    VectorSP v = texts({}, DT_BLOB);
    size_t used = 0;
    EXPECT_TRUE(dynamic_cast<vecimpl::StringVector*>(v.get())->appendLengthPrefixed(bytes.data(), bytes.size(), 2, used));
    EXPECT_EQ(used, bytes.size());
    expectHolds(*v, {"hello", std::string("w\0rld", 5)}, "whole");
}

// Room reserved for texts of a known size holds them: appending them moves
// no record (the first text's pointer stays where it was). Other vectors
// are refused.
TEST(TextArena, ReservedRoomHoldsTheTexts) {
    Model m;
    std::size_t bytes = 0, count = 0;
    for (int i = 0; i < 20000; ++i) {
        m.push_back(i % 7 == 0 ? std::string() : std::string(static_cast<std::size_t>(i % 13 + 1), 'a' + i % 26));
        bytes += m.back().size();
        count += !m.back().empty();
    }
    for (DATA_TYPE type : {DT_STRING, DT_BLOB}) {
        VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(m.size()));
        ASSERT_TRUE(reserveTexts(*v, bytes, count));
        std::vector<std::string_view> views(m.begin(), m.end());
        ASSERT_TRUE(v->appendString(views.data(), 1));
        char* first = nullptr;
        v->getStringConst(0, 1, &first);
        for (std::size_t at = 1; at < views.size(); at += 1000)
            ASSERT_TRUE(v->appendString(views.data() + at, static_cast<int>(std::min<std::size_t>(1000, views.size() - at))));
        char* again = nullptr;
        v->getStringConst(0, 1, &again);
        EXPECT_EQ(first, again);
        expectHolds(*v, m, "reserved");
    }
    VectorSP ints = Util::createVector(DT_INT, 0, 0);
    EXPECT_FALSE(reserveTexts(*ints, 10, 1));
}

// Lengths around the short copies' steps (4, 8, 16) and on either side of
// the one-byte length form, in BLOBs with NUL
// bytes, read back in every form, through a load, a copy and compaction;
// once with 32-bit element offsets throughout and once widened to 64 bits
// half-way (at the arena's next growth), which the texts must not notice.
TEST(TextArena, LongFormLengthsAndWidenedOffsets) {
    Model m;
    for (size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 253, 254, 255, 256, 1000, 70000}) {
        std::string s(len, 'a');
        for (size_t k = 0; k < len; k += 7) s[k] = static_cast<char>(k % 3 == 0 ? 0 : 'b' + k % 20);
        m.push_back(s);
        m.push_back("");
    }
    for (bool widen : {false, true}) {
        SCOPED_TRACE(widen ? "widened" : "narrow");
        VectorSP v = Util::createVector(DT_BLOB, 0, 0);
        auto* arena = dynamic_cast<vecimpl::StringVector*>(v.get());
        ASSERT_NE(arena, nullptr);
        Model held;
        for (size_t i = 0; i < m.size(); ++i) {
            if (widen && i == m.size() / 2) arena->widenPast(arena->arenaBytes());
            std::string_view view(m[i]);
            ASSERT_TRUE(v->appendString(&view, 1));
            held.push_back(m[i]);
        }
        EXPECT_EQ(arena->wideOffsets(), widen);
        expectHolds(*v, held, "appended");
        // Rewrites leave dead records behind until compaction drops them.
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < held.size(); i += 3) {
                held[i] = m[(i + round + 1) % m.size()];
                v->setString(static_cast<INDEX>(i), held[i]);
            }
        expectHolds(*v, held, "rewritten");
        expectHolds(*roundTrip(v), held, "loaded");
        ConstantSP copy = v->getSubVector(1, v->size() - 1);
        expectHolds(static_cast<const Vector&>(*copy), Model(held.begin() + 1, held.end()), "copy");
    }
}

// The random run above with long texts among the short ones and the
// offsets widened part-way through.
TEST(TextArena, RandomChangesAcrossWideningAgreeWithAModel) {
    std::mt19937 rng(29);
    auto text = [&]() {
        const unsigned pick = rng() % 10;
        const size_t len = pick < 2 ? 0 : pick < 8 ? rng() % 12 : 250 + rng() % 20;
        std::string s(len, 'a');
        for (char& ch : s) ch = static_cast<char>(rng() % 4 == 0 ? 0 : 'a' + rng() % 26);
        return s;
    };
    VectorSP v = Util::createVector(DT_BLOB, 0, 0);
    auto* arena = dynamic_cast<vecimpl::StringVector*>(v.get());
    Model m;
    randomChanges(*v, m, rng, text, 5, [&](int step) {
        if (step == 7000) arena->widenPast(arena->arenaBytes());
    });
    EXPECT_TRUE(arena->wideOffsets());
    expectHolds(*v, m, "end");
    expectHolds(*roundTrip(v), m, "loaded");
}

// Texts in the stream form, long ones among them, into a vector that has
// no arena yet: a cut refuses all and leaves no record at offset 0 (which
// reads as the null), and the whole then appends; the same with offsets
// widened at the arena's first growth, in the middle of the read.
TEST(TextArena, StreamTextsIntoAFreshVector) {
    const Model m{std::string(300, 'L'), "s", "", std::string(255, '\0'), std::string(254, 'e')};
    std::string bytes;
    for (const std::string& s : m) {
        const uint32_t len = static_cast<uint32_t>(s.size());
        bytes.append(reinterpret_cast<const char*>(&len), 4);
        bytes += s;
    }
    for (bool widen : {false, true}) {
        SCOPED_TRACE(widen ? "widened" : "narrow");
        VectorSP v = texts({}, DT_BLOB);
        auto* arena = dynamic_cast<vecimpl::StringVector*>(v.get());
        if (widen) arena->widenPast(0);
        size_t used = 0;
        EXPECT_FALSE(arena->appendLengthPrefixed(bytes.data(), 310, static_cast<int>(m.size()), used));
        expectHolds(*v, {}, "cut");
        ASSERT_TRUE(arena->appendLengthPrefixed(bytes.data(), bytes.size(), static_cast<int>(m.size()), used));
        EXPECT_EQ(used, bytes.size());
        EXPECT_EQ(arena->wideOffsets(), widen);
        expectHolds(*v, m, "whole");
    }
}
