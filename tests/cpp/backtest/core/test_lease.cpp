// The kept buffers and scope helpers the engines use instead of per-thread caches.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/Lease.h"

namespace {

using krv::BacktestPlugin::onExit;
using krv::BacktestPlugin::Scratch;
using krv::BacktestPlugin::ScopedValue;

// The kept buffer comes back empty with its storage; a use that comes back
// while it is out gets a fresh one, which does not replace it.
TEST(Scratch, LendsTheKeptBufferOrAFreshOneWhileItIsOut) {
    Scratch<std::vector<int>> scratch;
    const int* storage = nullptr;
    {
        auto outer = scratch.lend();
        EXPECT_TRUE(outer.kept());
        outer->assign(100, 7);
        storage = outer->data();
        {
            auto inner = scratch.lend();
            EXPECT_FALSE(inner.kept());
            EXPECT_TRUE(inner->empty());
            inner->assign(3, 1);
        }
        EXPECT_TRUE(scratch.lent());
        EXPECT_EQ(outer->size(), 100u);  // the nested use did not touch it
    }
    EXPECT_FALSE(scratch.lent());
    auto again = scratch.lend();
    EXPECT_TRUE(again.kept());
    EXPECT_TRUE(again->empty());
    EXPECT_GE(again->capacity(), 100u);
    EXPECT_EQ(again->data(), storage);
}

// A use that ends in an exception gives the buffer back too.
TEST(Scratch, GivesTheBufferBackWhenAUseThrows) {
    Scratch<std::string> scratch;
    try {
        auto text = scratch.lend();
        text->assign(64, 'x');
        throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(scratch.lent());
    EXPECT_TRUE(scratch.lend().kept());
}

// A buffer every use refills comes back as it was left, elements and their
// storage included; a use nested in one still gets a fresh one.
TEST(Scratch, KeepBufferGivesTheBufferBackAsItIs) {
    Scratch<std::vector<std::string>, krv::BacktestPlugin::KeepBuffer> scratch;
    const char* text = nullptr;
    {
        auto rows = scratch.lend();
        rows->assign(3, std::string(100, 'r'));
        text = (*rows)[2].data();
        auto nested = scratch.lend();
        EXPECT_FALSE(nested.kept());
        EXPECT_TRUE(nested->empty());
    }
    auto again = scratch.lend();
    ASSERT_EQ(again->size(), 3u);
    EXPECT_EQ((*again)[2].data(), text);
}

TEST(ScopeHelpers, RestoreTheEarlierValueAndRunOnEveryExit) {
    bool flag = true;
    int exits = 0;
    try {
        const ScopedValue<bool> off(flag, false);
        const auto counted = onExit([&] { ++exits; });
        EXPECT_FALSE(flag);
        {
            const ScopedValue<bool> on(flag, true);
            EXPECT_TRUE(flag);
        }
        EXPECT_FALSE(flag);
        throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(flag);
    EXPECT_EQ(exits, 1);
}

}  // namespace
