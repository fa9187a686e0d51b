// svd with U and V: on a table of shapes (tall, wide, square, rank
// deficient, tiny, repeated and graded singular values) the singular values
// agree with Eigen's to 1e-12 of the largest, U diag(S) Vh reconstructs the
// matrix, U and Vh are orthonormal and shaped as numpy's (full and thin).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <random>
#include <string>
#include <vector>

#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

MatrixXd svdRandom(Eigen::Index rows, Eigen::Index cols, std::mt19937& gen) {
    std::normal_distribution<double> normal;
    MatrixXd a(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) a(i, j) = normal(gen);
    return a;
}

// Q diag(values) P' with Q, P of orthonormal columns from random matrices.
MatrixXd svdWithValues(Eigen::Index rows, Eigen::Index cols, const VectorXd& values, std::mt19937& gen) {
    const Eigen::Index k = values.size();
    MatrixXd q = Eigen::HouseholderQR<MatrixXd>(svdRandom(rows, rows, gen)).householderQ() * MatrixXd::Identity(rows, k);
    MatrixXd p = Eigen::HouseholderQR<MatrixXd>(svdRandom(cols, cols, gen)).householderQ() * MatrixXd::Identity(cols, k);
    return q * values.asDiagonal() * p.transpose();
}

struct SvdCase {
    const char* name;
    MatrixXd a;
};

std::vector<SvdCase> svdCases() {
    std::mt19937 gen(20261216);
    std::vector<SvdCase> out;
    out.push_back({"1x1", MatrixXd::Constant(1, 1, -3.5)});
    out.push_back({"1x5", svdRandom(1, 5, gen)});
    out.push_back({"5x1", svdRandom(5, 1, gen)});
    out.push_back({"2x2", svdRandom(2, 2, gen)});
    out.push_back({"3x2", svdRandom(3, 2, gen)});
    out.push_back({"zero 4x3", MatrixXd::Zero(4, 3)});
    out.push_back({"identity 6", MatrixXd::Identity(6, 6)});
    out.push_back({"tall 90x35", svdRandom(90, 35, gen)});
    out.push_back({"wide 35x90", svdRandom(35, 90, gen)});
    out.push_back({"square 150", svdRandom(150, 150, gen)});
    // Past a tile of 256 rows in U and in V. Unoptimized under AddressSanitizer
    // a square of 257 takes over a minute a call: there a tall and a wide
    // matrix cross the tile, in U and in V in turn.
#if defined(__SANITIZE_ADDRESS__)
    out.push_back({"tall 257x48", svdRandom(257, 48, gen)});
    out.push_back({"wide 48x257", svdRandom(48, 257, gen)});
#else
    out.push_back({"square 257", svdRandom(257, 257, gen)});
#endif
    // Rank 5 of 70 x 40: 35 zero singular values.
    out.push_back({"rank 5", svdRandom(70, 5, gen) * svdRandom(5, 40, gen)});
    out.push_back({"rank 3 wide", svdRandom(20, 3, gen) * svdRandom(3, 60, gen)});
    VectorXd repeated(30);
    for (Eigen::Index i = 0; i < 30; ++i) repeated(i) = i < 10 ? 4.0 : i < 25 ? 1.0 : 1e-3;
    out.push_back({"repeated", svdWithValues(45, 30, repeated, gen)});
    VectorXd graded(40);
    for (Eigen::Index i = 0; i < 40; ++i) graded(i) = std::pow(10.0, -0.4 * static_cast<double>(i));
    out.push_back({"graded values", svdWithValues(40, 40, graded, gen)});
    // Columns scaled from 1 down to 1e-12, and a bidiagonal whose small end comes first.
    MatrixXd columns = svdRandom(50, 30, gen);
    for (Eigen::Index j = 0; j < 30; ++j) columns.col(j) *= std::pow(10.0, -12.0 * static_cast<double>(j) / 29);
    out.push_back({"graded columns", columns});
    MatrixXd rising = MatrixXd::Zero(30, 30);
    for (Eigen::Index i = 0; i < 30; ++i) {
        rising(i, i) = std::pow(10.0, 0.4 * static_cast<double>(i) - 12);
        if (i + 1 < 30) rising(i, i + 1) = std::pow(10.0, 0.4 * static_cast<double>(i) - 12.2);
    }
    out.push_back({"graded bidiagonal", rising});
    out.push_back({"large elements", svdRandom(20, 12, gen) * 1e150});
    out.push_back({"small elements", svdRandom(12, 20, gen) * 1e-150});
    return out;
}

ConstantSP engineMatrix(const MatrixXd& a) {
    VectorSP m = Util::createMatrix(DT_DOUBLE, static_cast<int>(a.cols()), static_cast<int>(a.rows()),
                                    static_cast<int>(a.cols()));
    std::copy(a.data(), a.data() + a.size(), static_cast<double*>(m->getDataArray()));
    return m;
}

MatrixXd eigenMatrix(const ConstantSP& value) {
    EXPECT_TRUE(value->isMatrix());
    MatrixXd out(value->rows(), value->columns());
    const auto& v = static_cast<const Vector&>(*value);
    if (out.size() > 0) v.getDouble(0, static_cast<int>(out.size()), out.data());
    return out;
}

class SvdWithVectors : public ::testing::Test {
protected:
    void SetUp() override { session_ = KalveroLib::createSession(); }
    ConstantSP call(const MatrixXd& a, bool full) {
        std::vector<ConstantSP> args{engineMatrix(a), new Bool(full)};
        return KalveroLib::execute(session_, "svd", args);
    }
    SmartPointer<Session> session_;
};

}  // namespace

TEST_F(SvdWithVectors, AgreesWithEigenOnATableOfShapes) {
    for (const SvdCase& shape : svdCases()) {
        const MatrixXd& a = shape.a;
        const Eigen::Index m = a.rows(), n = a.cols(), k = std::min(m, n);
        const VectorXd expected = Eigen::BDCSVD<MatrixXd>(a).singularValues();
        const double largest = expected(0), unit = largest > 0 ? largest : 1.0;
        for (const bool full : {true, false}) {
            SCOPED_TRACE(std::string(shape.name) + (full ? " full" : " thin"));
            const ConstantSP result = call(a, full);
            ASSERT_EQ(result->size(), 3);
            const MatrixXd u = eigenMatrix(result->get(0)), vh = eigenMatrix(result->get(2));
            const ConstantSP sv = result->get(1);
            ASSERT_TRUE(sv->isVector());
            ASSERT_EQ(sv->size(), k);
            VectorXd s(k);
            static_cast<const Vector&>(*sv).getDouble(0, static_cast<int>(k), s.data());
            ASSERT_EQ(u.rows(), m);
            ASSERT_EQ(u.cols(), full ? m : k);
            ASSERT_EQ(vh.rows(), full ? n : k);
            ASSERT_EQ(vh.cols(), n);
            EXPECT_LE((s - expected).cwiseAbs().maxCoeff(), 1e-12 * unit);
            for (Eigen::Index i = 0; i < k; ++i) {
                EXPECT_GE(s(i), 0.0);
                if (i > 0) {
                    EXPECT_LE(s(i), s(i - 1));
                }
            }
            EXPECT_LE((u.transpose() * u - MatrixXd::Identity(u.cols(), u.cols())).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_LE((vh * vh.transpose() - MatrixXd::Identity(vh.rows(), vh.rows())).cwiseAbs().maxCoeff(), 1e-12);
            const MatrixXd rebuilt = u.leftCols(k) * s.asDiagonal() * vh.topRows(k);
            EXPECT_LE((rebuilt - a).cwiseAbs().maxCoeff(), 1e-12 * unit);
        }
    }
}

// Empty matrices: no values, U and Vh the identity when full, empty when thin.
TEST_F(SvdWithVectors, EmptyMatrices) {
    for (const auto& [m, n] : {std::pair<int, int>{0, 0}, {0, 4}}) {
        for (const bool full : {true, false}) {
            SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + (full ? " full" : " thin"));
            const ConstantSP result = call(MatrixXd(m, n), full);
            const MatrixXd u = eigenMatrix(result->get(0)), vh = eigenMatrix(result->get(2));
            EXPECT_EQ(result->get(1)->size(), 0);
            EXPECT_EQ(u.rows(), m);
            EXPECT_EQ(u.cols(), full ? m : 0);
            EXPECT_EQ(vh.rows(), full ? n : 0);
            EXPECT_EQ(vh.cols(), n);
            if (full) {
                EXPECT_TRUE(u.isIdentity());
                EXPECT_TRUE(vh.isIdentity());
            }
        }
    }
}
