// Texts appended in parts (krv::appendTexts): whatever the pool's size, the
// vector is the one appending the same texts in order on one thread makes,
// down to where each record lies; bad sources append nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "krv/exceptions.h"
#include "krv/text_vectors.h"
#include "krv/util.h"
#include "support/pool_size.h"
#include "vector/string_vector.h"

using namespace krv;

namespace {

using Model = std::vector<std::string>;

// Random texts: a tenth empty, most short, some of 255 bytes and more
// (the long length form), bytes of every value (UTF-8 and NUL included).
Model randomTexts(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Model m(n);
    for (std::string& s : m) {
        const unsigned pick = rng() % 100;
        std::size_t len = pick < 10 ? 0 : pick < 95 ? 1 + rng() % 20 : 250 + rng() % 400;
        s.resize(len);
        for (char& c : s) c = static_cast<char>(rng() % 256);
    }
    m[n / 2] = "prix-\xc3\xa9";
    return m;
}

TextViews viewsOf(const Model& m) {
    return [&m](INDEX first, int count, std::string_view* out) {
        for (int k = 0; k < count; ++k) out[k] = m[static_cast<std::size_t>(first) + k];
    };
}

// The bytes of v's arena as its elements point into it: each element's
// record offset (0 for the null) and text.
struct Layout {
    std::vector<long long> offsets;
    Model texts;
    std::size_t arenaBytes = 0;
    bool wide = false;
    bool nullFlag = false;
    bool operator==(const Layout& o) const {
        return offsets == o.offsets && texts == o.texts && arenaBytes == o.arenaBytes && wide == o.wide &&
               nullFlag == o.nullFlag;
    }
};

Layout layoutOf(const Vector& v) {
    const auto& arena = dynamic_cast<const vecimpl::StringVector&>(v);
    Layout l;
    const int n = v.size();
    std::vector<char*> zs(static_cast<std::size_t>(n));
    std::vector<std::string_view> views(static_cast<std::size_t>(n));
    v.getStringConst(0, n, zs.data());
    EXPECT_TRUE(v.getStringView(0, n, views.data()));
    // Records lie at their distance from the first one (the arena itself
    // is not at the same address in two vectors).
    const char* base = nullptr;
    for (int i = 0; i < n && base == nullptr; ++i)
        if (!views[i].empty()) base = zs[i];
    for (int i = 0; i < n; ++i) {
        l.offsets.push_back(views[i].empty() ? -1 : zs[i] - base);
        l.texts.emplace_back(views[i]);
    }
    l.arenaBytes = arena.arenaBytes();
    l.wide = arena.wideOffsets();
    l.nullFlag = v.getNullFlag();
    return l;
}

// A vector of `type` holding `held` (its arena widened past `widenPast`
// bytes, when not 0), then `added` appended one way or the other.
VectorSP build(DATA_TYPE type, const Model& held, const Model& added, std::size_t widenPast, bool inParts) {
    VectorSP v = Util::createVector(type, 0, 0);
    auto& arena = dynamic_cast<vecimpl::StringVector&>(*v);
    if (widenPast != 0) arena.widenPast(widenPast);
    std::vector<std::string_view> views(held.begin(), held.end());
    EXPECT_TRUE(v->appendString(views.data(), static_cast<int>(views.size())));
    if (inParts) {
        EXPECT_TRUE(appendTexts(*v, static_cast<INDEX>(added.size()), viewsOf(added)));
    } else {
        views.assign(added.begin(), added.end());
        EXPECT_TRUE(v->appendString(views.data(), static_cast<int>(views.size())));
    }
    return v;
}

}  // namespace

// Random texts of more elements than the pool splits (2^18) and fewer, into
// empty and non-empty STRING and BLOB vectors, with 32- and 64-bit record
// offsets, by pools of one and of several workers: the same layout as the
// appends in order.
TEST(TextArenaParts, SameLayoutAsAppendingInOrder) {
    const Model many = randomTexts(300000, 1);
    const Model few = randomTexts(5000, 2);
    const Model held = randomTexts(700, 3);
    const Model allEmpty(1000);
    struct Case {
        const char* name;
        DATA_TYPE type;
        const Model* held;
        const Model* added;
        std::size_t widenPast;
    };
    const Model none;
    const std::vector<Case> cases = {
        {"many into an empty STRING", DT_STRING, &none, &many, 0},
        {"many into a BLOB with texts", DT_BLOB, &held, &many, 0},
        {"many with 64-bit offsets", DT_STRING, &held, &many, 4096},
        {"few into a STRING with texts", DT_STRING, &held, &few, 0},
        {"only nulls into an empty STRING", DT_STRING, &none, &allEmpty, 0},
        {"nothing", DT_STRING, &held, &none, 0},
    };
    for (int workers : {1, 4}) {
        krvtest::PoolSize pool(workers);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            const Layout inOrder = layoutOf(*build(c.type, *c.held, *c.added, c.widenPast, false));
            const Layout inParts = layoutOf(*build(c.type, *c.held, *c.added, c.widenPast, true));
            EXPECT_EQ(inParts.texts.size(), c.held->size() + c.added->size());
            EXPECT_TRUE(inParts == inOrder);
            if (c.widenPast != 0) {
                EXPECT_TRUE(inParts.wide);
            }
        }
    }
}

// A text past 32 bits of length, or texts whose lengths change between the
// passes, throw and leave the vector as it was; other vectors are refused.
TEST(TextArenaParts, BadSourcesAppendNothing) {
    const Model held = {"a", "", "bc"};
    const Model texts = randomTexts(300000, 4);
    krvtest::PoolSize pool(4);
    VectorSP v = build(DT_STRING, held, {}, 0, true);
    const Layout before = layoutOf(*v);

    // Only the length is read before the refusal: no byte behind the view.
    const char byte = 'x';
    const TextViews tooLong = [&](INDEX first, int count, std::string_view* out) {
        for (int k = 0; k < count; ++k)
            out[k] = first + k == 1000 ? std::string_view(&byte, (std::size_t(1) << 32) + 1) : std::string_view("t");
    };
    EXPECT_THROW(appendTexts(*v, 300000, tooLong), RuntimeException);
    EXPECT_TRUE(layoutOf(*v) == before);

    std::size_t at = texts.size() / 3;
    while (texts[at].size() < 2) ++at;
    for (bool longer : {true, false}) {
        SCOPED_TRACE(longer ? "longer" : "shorter");
        // Element `at`'s text, asked for the second time, has changed.
        std::atomic<int> asked{0};
        const std::string changed = longer ? texts[at] + "more" : texts[at].substr(1);
        const TextViews changing = [&](INDEX first, int count, std::string_view* out) {
            for (int k = 0; k < count; ++k) {
                const std::size_t i = static_cast<std::size_t>(first) + k;
                out[k] = texts[i];
                if (i == at && asked.fetch_add(1) > 0) out[k] = changed;
            }
        };
        EXPECT_THROW(appendTexts(*v, static_cast<INDEX>(texts.size()), changing), RuntimeException);
        EXPECT_TRUE(layoutOf(*v) == before);
    }

    VectorSP ints = Util::createVector(DT_INT, 0, 0);
    EXPECT_FALSE(appendTexts(*ints, 3, viewsOf(held)));
    EXPECT_EQ(ints->size(), 0);
}
