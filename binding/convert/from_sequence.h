// Flat Python containers (lists, tuples, sets, numpy object arrays) to engine
// vectors, ANY vectors and array vectors by one decision procedure.
#pragma once

#include <cstddef>

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// The vector of a container of n elements: inferred (no type, or OBJECT),
// an array vector (array types), an ANY vector (ANY) or a typed build.
// Lists and tuples are read by position, numpy object arrays through their
// buffer, anything else (sets) by iteration.
krv::VectorSP createAndIndicateAsVector(pybind11::handle container, TypeRequest request, std::size_t n,
                                             const CreateKind& kind, VectorInfo info);

krv::VectorSP listToVector(pybind11::handle list, TypeRequest request, const CreateKind& kind, const VectorInfo& info);
krv::VectorSP tupleToVector(pybind11::handle tuple, TypeRequest request, const CreateKind& kind,
                            const VectorInfo& info);

// An ANY vector with each item converted by the conversion entry.
krv::VectorSP createAnyVectorWithIterable(pybind11::handle iterable, std::size_t n);
// Element i of a BLOB vector from item i: missing values the empty text, str
// its UTF-8 bytes, bytes as they are, anything else str().
void _fill_BlobVector_With_ITERABLE(const krv::VectorSP& vector, pybind11::handle iterable, const VectorInfo& info);

}  // namespace converter
