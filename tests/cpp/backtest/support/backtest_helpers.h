// Builders shared by the backtest tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "krv/array_vector.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/test_helpers.h"

namespace bttest {

// A vector that forwards to another and records its block reads (start, count).
class CountingVector : public krv::Vector {
public:
    // The base class is built before inner_, so inner->getType() still reads a valid pointer; the
    // move happens afterwards.
    explicit CountingVector(krv::VectorSP inner) : krv::Vector(inner->getType()), inner_(std::move(inner)) {}

    // Size, null tests and single-value reads are forwarded without being logged, so a test that
    // counts reads sees block requests alone.
    krv::INDEX size() const override { return inner_->size(); }
    krv::INDEX capacity() const override { return inner_->capacity(); }
    bool reserve(krv::INDEX c) override { return inner_->reserve(c); }
    bool resize(krv::INDEX s) override { return inner_->resize(s); }
    void clear() override { inner_->clear(); }
    int getExtraParamForType() const override { return inner_->getExtraParamForType(); }
    int getUnitLength() const override { return inner_->getUnitLength(); }
    krv::ConstantSP getInstance(krv::INDEX c) const override { return inner_->getInstance(c); }
    bool isNull(krv::INDEX i) const override { return inner_->isNull(i); }
    double getDouble(krv::INDEX i) const override { return inner_->getDouble(i); }
    long long getLong(krv::INDEX i) const override { return inner_->getLong(i); }
    int getInt(krv::INDEX i) const override { return inner_->getInt(i); }
    using krv::Vector::getDouble;
    using krv::Vector::getInt;
    using krv::Vector::getLong;
    using krv::Vector::isNull;

    // Logs the request as asked, before forwarding it. The inner vector may return its own storage
    // instead of buf, so the returned pointer is passed on untouched.
    const int* getIntConst(krv::INDEX s, int n, int* buf) const override {
        reads.emplace_back(s, n);
        return inner_->getIntConst(s, n, buf);
    }
    const long long* getLongConst(krv::INDEX s, int n, long long* buf) const override {
        reads.emplace_back(s, n);
        return inner_->getLongConst(s, n, buf);
    }
    const double* getDoubleConst(krv::INDEX s, int n, double* buf) const override {
        reads.emplace_back(s, n);
        return inner_->getDoubleConst(s, n, buf);
    }
    const krv::int128* getDecimal128Const(krv::INDEX s, int n, int scale, krv::int128* buf) const override {
        reads.emplace_back(s, n);
        return inner_->getDecimal128Const(s, n, scale, buf);
    }
    krv::KalvString** getStringConst(krv::INDEX s, int n, krv::KalvString** buf) const override {
        reads.emplace_back(s, n);
        return inner_->getStringConst(s, n, buf);
    }
    using krv::Vector::getStringConst;

    // Mutable because the block reads are const methods. Requests of the five block getters land
    // here in call order, so a test can compare the whole list, such as {0, 512}, {512, 488}.
    mutable std::vector<std::pair<int, int>> reads;

private:
    krv::VectorSP inner_;
};

// Holds 0 to n - 1, so a value equals its row and a misplaced read shows at once. Zero gives an
// empty vector; n must not be negative, as the cast to size_t would make it huge.
inline krv::VectorSP sequence(long long n, krv::DATA_TYPE type = krv::DT_LONG) {
    std::vector<long long> v(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return krvtest::longs(v, type);
}

// An array vector column over `values` (DOUBLE or LONG) with the given row lengths.
inline krv::VectorSP arrayColumn(const krv::VectorSP& values, const std::vector<int>& rowLengths) {
    // Array vectors store where each row ends, so lengths {2, 1, 3} become ends {2, 3, 6}. A zero
    // length repeats the previous end and makes an empty row.
    std::vector<int> ends;
    int end = 0;
    for (int n : rowLengths) ends.push_back(end += n);
    return new krv::FastArrayVector(krvtest::ints(ends), values);
}

// Names and columns pair up by position, so both lists need the same length.
inline krv::TableSP table(const std::vector<std::string>& names, const std::vector<krv::ConstantSP>& columns) {
    return krv::Util::createTable(names, columns);
}

}  // namespace bttest
