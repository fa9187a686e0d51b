// Engine vectors made from benchmark data, shared by the C++ benchmarks.
#pragma once

#include <cstring>
#include <vector>

#include "krv/util.h"
#include "krv/vector.h"

// A vector of `type` holding `values` (stored in T, the type's unit).
template <class T>
krv::VectorSP numberVector(krv::DATA_TYPE type, const std::vector<T>& values) {
    krv::VectorSP v = krv::Util::createVector(type, static_cast<krv::INDEX>(values.size()));
    std::memcpy(v->getDataArray(), values.data(), values.size() * sizeof(T));
    v->setNullFlag(v->hasNull());
    return v;
}
