// Small builders shared by the engine tests.
#pragma once

#include <string>
#include <vector>

#include "krv/util.h"
#include "krv/vector.h"

namespace krvtest {

// Turns plain C++ vectors into engine vectors, and an engine vector back into strings, so that a
// test can write its input and expected output as literals. Each builder starts from length 0 and
// appends, so the result is as long as the input; starting at the input's size would leave filler
// elements ahead of the data.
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
    // Null is tested first, so it reads "null" whatever getString would give.
    for (krv::INDEX i = 0; i < v->size(); ++i) out.push_back(v->isNull(i) ? "null" : v->getString(i));
    return out;
}

}  // namespace krvtest
