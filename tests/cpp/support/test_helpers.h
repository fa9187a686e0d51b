// Small builders and checks shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krvtest {

inline krv::VectorSP ints(const std::vector<int>& v, krv::DATA_TYPE type = krv::DT_INT) {
    krv::VectorSP out = krv::Util::createVector(type, 0, static_cast<krv::INDEX>(v.size()));
    out->appendInt(v.data(), static_cast<int>(v.size()));
    return out;
}
inline krv::VectorSP longs(const std::vector<long long>& v, krv::DATA_TYPE type = krv::DT_LONG) {
    krv::VectorSP out = krv::Util::createVector(type, 0, static_cast<krv::INDEX>(v.size()));
    out->appendLong(v.data(), static_cast<int>(v.size()));
    return out;
}
inline krv::VectorSP doubles(const std::vector<double>& v) {
    krv::VectorSP out = krv::Util::createVector(krv::DT_DOUBLE, 0, static_cast<krv::INDEX>(v.size()));
    out->appendDouble(v.data(), static_cast<int>(v.size()));
    return out;
}
inline krv::VectorSP strings(const std::vector<std::string>& v, krv::DATA_TYPE type = krv::DT_STRING) {
    krv::VectorSP out = krv::Util::createVector(type, 0, static_cast<krv::INDEX>(v.size()));
    out->appendString(v.data(), static_cast<int>(v.size()));
    return out;
}
// Element texts of a vector, "null" for a null element.
inline std::vector<std::string> texts(const krv::ConstantSP& v) {
    std::vector<std::string> out;
    for (krv::INDEX i = 0; i < v->size(); ++i) out.push_back(v->isNull(i) ? "null" : v->getString(i));
    return out;
}

// The text of the table's column `name`; a failed expectation, and "", when
// the value is not a table or has no such column.
inline std::string columnText(const krv::ConstantSP& table, const std::string& name) {
    EXPECT_TRUE(table->isTable());
    if (!table->isTable()) return "";
    auto* t = static_cast<krv::Table*>(table.get());
    krv::INDEX c = t->getColumnIndex(name);
    EXPECT_GE(c, 0) << name;
    return c >= 0 ? t->getColumn(c)->getString() : "";
}

// running(v): the running sums of a numeric vector, as DOUBLE (a test function
// giving one value per row).
inline krv::ConstantSP runningSums(krv::Heap*, std::vector<krv::ConstantSP>& args) {
    krv::INDEX n = args[0]->size();
    krv::VectorSP out = krv::Util::createVector(krv::DT_DOUBLE, n);
    double s = 0;
    for (krv::INDEX i = 0; i < n; ++i) out->setDouble(i, s += args[0]->getDouble(i));
    return out;
}

// The message of the exception f() throws, or "<no error>".
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace krvtest
