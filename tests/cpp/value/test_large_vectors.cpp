// Large vectors: storage of freed large vectors is reused (a per-thread
// cache), which must never show a new vector the old contents; gathered
// rows are written into unfilled storage, which must hold exactly the rows.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// The size is 3,145,728 elements. It is a multiple of both 3 and 65536, which the tests below rely
// on when they walk rows by threes and append in whole chunks.
constexpr INDEX LARGE = 3 << 20;  // 24 MiB of DOUBLE, past the large-block size

// Reads the raw storage rather than the getters, so the vector must be DT_DOUBLE. The check uses
// !=, so `expected` has to be a value that equals itself; NULL_DOUBLE does, NaN would count every
// element.
INDEX countNot(const VectorSP& v, double expected) {
    const auto* p = static_cast<const double*>(v->getDataArray());
    INDEX bad = 0;
    for (INDEX i = 0; i < v->size(); ++i) bad += p[i] != expected;
    return bad;
}

TEST(LargeVectors, ReusedStorageNeverShowsOldContents) {
    for (int round = 0; round < 3; ++round) {
        {
            // The inner scope ends this handle before `zeros` is created, so its block is free for
            // reuse. 7.5 is neither 0 nor the null value, so any leftover shows in both counts
            // below.
            VectorSP old = Util::createVector(DT_DOUBLE, LARGE);
            auto* p = static_cast<double*>(old->getDataArray());
            for (INDEX i = 0; i < LARGE; ++i) p[i] = 7.5;
        }
        VectorSP zeros = Util::createVector(DT_DOUBLE, LARGE);
        EXPECT_EQ(countNot(zeros, 0.0), 0);
        // Lets go of the zeroed block first, so that the next vector may get it again.
        zeros = VectorSP();
        VectorSP nulls = Util::createVector(DT_DOUBLE, 0, LARGE);
        // The vector starts with size 0 and reserved room, so resize itself has to turn every row
        // into a null.
        ASSERT_TRUE(nulls->resize(LARGE));
        EXPECT_EQ(countNot(nulls, NULL_DOUBLE), 0);
    }
    // Growing keeps what was appended, whichever blocks it moves through.
    VectorSP grown = Util::createVector(DT_DOUBLE, 0, 1);
    // 65536 doubles per append, so 48 appends fill exactly LARGE elements with no partial chunk.
    std::vector<double> chunk(1 << 16);
    for (INDEX start = 0; start < LARGE; start += static_cast<INDEX>(chunk.size())) {
        // Each element holds its own final index, for example 65536 at the start of the second
        // chunk. These integers are exact in a double, so the != below is a fair test.
        for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<double>(start + static_cast<INDEX>(k));
        ASSERT_TRUE(grown->appendDouble(chunk.data(), static_cast<int>(chunk.size())));
    }
    const auto* g = static_cast<const double*>(grown->getDataArray());
    INDEX wrong = 0;
    for (INDEX i = 0; i < LARGE; ++i) wrong += g[i] != static_cast<double>(i);
    EXPECT_EQ(wrong, 0);
}

TEST(LargeVectors, StorageFreedOnAnotherThreadIsReusedSafely) {
    VectorSP v = Util::createVector(DT_DOUBLE, LARGE);
    // `mutable` is needed because the body assigns to the captured handle. The join makes sure the
    // release is over before the next thread allocates.
    std::thread([moved = std::move(v)]() mutable { moved = VectorSP(); }).join();
    std::thread([] {
        for (int i = 0; i < 3; ++i) {
            VectorSP w = Util::createVector(DT_DOUBLE, LARGE);
            EXPECT_EQ(countNot(w, 0.0), 0);
            // Dirties one element before `w` is freed, so the next pass would count it if the
            // block came back uncleared.
            static_cast<double*>(w->getDataArray())[0] = 1;
        }
    }).join();
}

TEST(LargeVectors, GatheredRowsAreExactlyTheRows) {
    const INDEX n = LARGE;
    VectorSP price = Util::createVector(DT_DOUBLE, n);
    VectorSP sym = Util::createVector(DT_SYMBOL, 0, n);
    auto* p = static_cast<double*>(price->getDataArray());
    std::vector<std::string> names{"", "AA", "BB", "CC"};
    std::vector<const char*> texts(n);
    for (INDEX i = 0; i < n; ++i) {
        p[i] = i % 5 == 0 ? NULL_DOUBLE : i * 0.5;
        texts[i] = names[i % 4].c_str();
    }
    // The nulls were written through the raw pointer, so the flag is set by hand.
    price->setNullFlag(true);
    ASSERT_TRUE(sym->appendString(texts.data(), static_cast<int>(n)));
    std::vector<INDEX> rows;
    // Runs backwards from the last row to row 2, which is 1,048,576 rows. A step of 3 shares no
    // factor with 4 or 5, so the gathered rows include nulls and all four names.
    for (INDEX i = n - 1; i >= 0; i -= 3) rows.push_back(i);
    VectorSP gp = detail::gatherRows(price, rows.data(), static_cast<INDEX>(rows.size()));
    VectorSP gs = detail::gatherRows(sym, rows.data(), static_cast<INDEX>(rows.size()));
    ASSERT_EQ(gp->size(), static_cast<INDEX>(rows.size()));
    ASSERT_EQ(gs->size(), static_cast<INDEX>(rows.size()));
    // Compares the pointers: the gathered column must share the symbol base of its source, not
    // hold an equal one.
    EXPECT_EQ(gs->getSymbolBase().get(), sym->getSymbolBase().get());
    INDEX wrong = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        wrong += gp->getDouble(static_cast<INDEX>(k)) != price->getDouble(rows[k]);
        wrong += gp->isNull(static_cast<INDEX>(k)) != price->isNull(rows[k]);
        wrong += gs->getString(static_cast<INDEX>(k)) != sym->getString(rows[k]);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(gp->hasNull());
    // Positions outside the column are still refused by the checked form.
    INDEX bad[] = {0, n};
    // Position 0 is valid and n is one past the end, so a single bad position is enough for the
    // whole call to be refused.
    EXPECT_THROW(detail::gatherRows(price, bad, 2), RuntimeException);
}

}  // namespace
