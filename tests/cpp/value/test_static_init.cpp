// Engine values made during a dependent library's static initialisation
// (static_init/dep.cpp), and their release at exit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "krv/expression.h"
#include "krv/logger.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "static_init/dep.h"

using krv_static_init::staticValues;

TEST(StaticInit, ValuesMadeWhileTheDependentLibraryLoaded) {
    const auto& v = staticValues();

    ASSERT_TRUE(v.intSeven);
    EXPECT_EQ(v.intSeven->getType(), krv::DT_INT);
    EXPECT_TRUE(v.intSeven->isScalar());
    EXPECT_FALSE(v.intSeven->isNull());
    EXPECT_EQ(v.intSeven->getInt(), 7);

    ASSERT_TRUE(v.nullDouble);
    EXPECT_EQ(v.nullDouble->getType(), krv::DT_DOUBLE);
    EXPECT_TRUE(v.nullDouble->isNull());
    EXPECT_EQ(v.nullDouble->getDouble(), krv::NULL_DOUBLE);

    ASSERT_TRUE(v.intVector);
    EXPECT_EQ(v.intVector->getType(), krv::DT_INT);
    EXPECT_TRUE(v.intVector->isVector());
    ASSERT_EQ(v.intVector->size(), 3);
    for (krv::INDEX i = 0; i < 3; ++i) {
        EXPECT_FALSE(v.intVector->isNull(i));
        EXPECT_EQ(v.intVector->getInt(i), 0);
    }

    ASSERT_TRUE(v.enumFirst);
    EXPECT_EQ(v.enumFirst->getType(), krv::DT_INT);
    EXPECT_EQ(v.enumFirst->getString(), "FIRST");
    EXPECT_EQ(v.enumFirst->getInt(), 1);

    // The very VOID null the engine shares, not an empty copy made too early.
    ASSERT_TRUE(v.voidNull);
    EXPECT_EQ(v.voidNull, krv::Expression::null_);
    EXPECT_EQ(v.voidNull->getType(), krv::DT_VOID);
    EXPECT_TRUE(v.voidNull->isNull());
    EXPECT_FALSE(v.voidNull->isNothing());
    EXPECT_FALSE(v.voidNull->isDefault());

    ASSERT_TRUE(v.nullDuration);
    EXPECT_EQ(v.nullDuration->getType(), krv::DT_DURATION);
    EXPECT_TRUE(v.nullDuration->isNull());
    auto* duration = dynamic_cast<krv::Duration*>(v.nullDuration.get());
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(duration->getUnit(), krv::Duration::getDuration("ns"));

    EXPECT_EQ(v.logLevel, static_cast<int>(krv::severity_type::info)) << "the logger's default level";
}

TEST(StaticInit, ValuesStayWritableAndCounted) {
    const auto& v = staticValues();
    const int before = v.intVector.count();
    {
        krv::VectorSP held = v.intVector;
        held->setInt(1, 42);
        EXPECT_EQ(v.intVector.count(), before + 1);
    }
    EXPECT_EQ(v.intVector->getInt(1), 42);
    v.intVector->setInt(1, 0);
    EXPECT_EQ(v.intVector.count(), before);
}

namespace {

// Holds engine values in this program's statics, like the module's typed
// nulls, then exits through the usual static destruction.
[[noreturn]] void holdValuesAndExit() {
    static const krv::ConstantSP heldByProgram[] = {
        staticValues().enumFirst, krv::Expression::null_, krv::Expression::void_, krv::Expression::default_,
        krv::Util::createNullConstant(krv::DT_STRING)};
    (void)heldByProgram;
    std::exit(0);
}

}  // namespace

// Statics die in order: this program's, then the dependent library's (one of
// which uses the engine in its destructor), then the engine's. Any use of a
// destroyed value crashes or exits non-zero.
TEST(StaticInitDeathTest, ExitReleasesStaticsInOrder) {
    EXPECT_EXIT(holdValuesAndExit(), ::testing::ExitedWithCode(0), "");
}
