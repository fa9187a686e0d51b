// Labelled matrices: row and column labels, the indexed mark, copies and
// reshapes, and arithmetic between indexed series and matrices aligning on
// the union of their labels.
#include <gtest/gtest.h>

#include "support/test_helpers.h"

#include <vector>

#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;
using krvtest::doubles;
using krvtest::longs;
using krvtest::strings;

namespace {

VectorSP series(const std::vector<long long>& index, const std::vector<double>& values) {
    VectorSP v = doubles(values);
    v->reshape(1, static_cast<INDEX>(values.size()));
    v->setRowLabel(longs(index));
    v->setIndexed(true);
    return v;
}

std::vector<double> cells(const ConstantSP& v) {
    std::vector<double> out(static_cast<size_t>(v->size()));
    static_cast<const Vector&>(*v).getDouble(0, v->size(), out.data());
    return out;
}

std::vector<long long> rowLabels(const ConstantSP& v) {
    ConstantSP label = static_cast<const Vector&>(*v).getRowLabel();
    std::vector<long long> out(static_cast<size_t>(label->size()));
    static_cast<const Vector&>(*label).getLong(0, label->size(), out.data());
    return out;
}

TEST(VectorLabels, LabelsSurviveCopiesAndGoWithReshapes) {
    VectorSP m = doubles({1, 2, 3, 4, 5, 6});
    m->reshape(2, 3);
    EXPECT_FALSE(m->hasLabels());
    m->setRowLabel(longs({1, 2, 3}));
    m->setColumnLabel(strings({"a", "b"}));
    m->setIndexed(true);
    EXPECT_TRUE(m->isIndexedMatrix());
    EXPECT_FALSE(m->isIndexedSeries());
    ConstantSP copy = m->getValue();
    EXPECT_TRUE(static_cast<Vector&>(*copy).isIndexedMatrix());
    EXPECT_EQ(krvtest::texts(static_cast<Vector&>(*copy).getColumnLabel()), (std::vector<std::string>{"a", "b"}));
    // A reshape to other columns drops the labels; the copy keeps its own.
    m->reshape(3, 2);
    EXPECT_FALSE(m->hasLabels());
    EXPECT_FALSE(m->isIndexed());
    EXPECT_TRUE(static_cast<Vector&>(*copy).isIndexed());
}

TEST(VectorLabels, WrongLengthsAndUnsortedLabelsAreRefused) {
    VectorSP m = doubles({1, 2, 3});
    m->reshape(1, 3);
    EXPECT_THROW(m->setRowLabel(longs({1, 2})), RuntimeException);
    EXPECT_THROW(m->setColumnLabel(strings({"a", "b"})), RuntimeException);
    EXPECT_THROW(m->setIndexed(true), RuntimeException);  // no row labels
    m->setRowLabel(longs({3, 1, 2}));
    EXPECT_THROW(m->setIndexed(true), RuntimeException);
    EXPECT_FALSE(m->isIndexed());
    m->setRowLabel(longs({1, 1, 2}));  // repeated labels are ascending
    m->setIndexed(true);
    EXPECT_TRUE(m->isIndexedSeries());
    // Unsorted labels set on an indexed matrix clear the mark.
    m->setRowLabel(longs({2, 1, 0}));
    EXPECT_FALSE(m->isIndexed());
    VectorSP plain = doubles({1, 2});
    EXPECT_THROW(plain->setRowLabel(longs({1, 2})), RuntimeException);
}

struct AlignCase {
    std::vector<long long> li;
    std::vector<double> lv;
    std::vector<long long> ri;
    std::vector<double> rv;
    std::vector<long long> index;
    std::vector<double> sum;  // NULL_DOUBLE where a side has no label
};

class AlignedAdd : public ::testing::TestWithParam<AlignCase> {};

TEST_P(AlignedAdd, AddsOnTheUnionOfLabels) {
    const AlignCase& c = GetParam();
    std::vector<ConstantSP> args{series(c.li, c.lv), series(c.ri, c.rv)};
    ConstantSP r = OperatorImp::add(nullptr, args);
    ASSERT_TRUE(r->isMatrix());
    EXPECT_TRUE(static_cast<Vector&>(*r).isIndexedSeries());
    EXPECT_EQ(rowLabels(r), c.index);
    EXPECT_EQ(cells(r), c.sum);
}

constexpr double N = NULL_DOUBLE;
INSTANTIATE_TEST_SUITE_P(
    Cases, AlignedAdd,
    ::testing::Values(AlignCase{{1, 3, 5}, {1, 2, 3}, {3, 4}, {10, 20}, {1, 3, 4, 5}, {N, 12, N, N}},
                      AlignCase{{1, 2}, {1, 2}, {1, 2}, {10, 20}, {1, 2}, {11, 22}},
                      AlignCase{{}, {}, {1}, {5}, {1}, {N}},
                      AlignCase{{1, 1}, {1, 2}, {1}, {10}, {1, 1}, {11, 12}},
                      AlignCase{{1, 1}, {1, 2}, {1, 1}, {10, 20}, {1, 1, 1, 1}, {11, 21, 12, 22}}));

TEST(VectorLabels, OneLabelledOperandKeepsItsLabels) {
    std::vector<ConstantSP> args{series({4, 8}, {1, 2}), new Double(0.5)};
    ConstantSP r = OperatorImp::multiply(nullptr, args);
    EXPECT_EQ(rowLabels(r), (std::vector<long long>{4, 8}));
    EXPECT_EQ(cells(r), (std::vector<double>{0.5, 1.0}));
    EXPECT_TRUE(static_cast<Vector&>(*r).isIndexedSeries());
    // Plain vectors compute as before.
    std::vector<ConstantSP> plain{doubles({1, 2}), doubles({3, 4})};
    EXPECT_FALSE(OperatorImp::add(nullptr, plain)->isMatrix());
}

TEST(VectorLabels, LabelsOfDifferentKindsDoNotAlign) {
    VectorSP texts = doubles({1});
    texts->reshape(1, 1);
    texts->setRowLabel(strings({"a"}));
    texts->setIndexed(true);
    std::vector<ConstantSP> args{series({1}, {1}), texts};
    EXPECT_THROW(OperatorImp::add(nullptr, args), RuntimeException);
}

}  // namespace
