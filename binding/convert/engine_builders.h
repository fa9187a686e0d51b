// Thin builders of engine objects from type requests. Each refuses a missing
// type or an engine refusal with a DataError that names the type, passes the
// decimal scale on (0 when unset), and returns the new object. Free of Python.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "convert/type_request.h"
#include "krv/constant.h"
#include "krv/dictionary.h"
#include "krv/set.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace converter {

// ---- sizes -----------------------------------------------------------------------------
// `n` elements as an engine size; DataError "A vector cannot hold more than
// 2147483647 elements." for a count the engine cannot hold.
krv::INDEX checkedVectorSize(std::size_t n);

// ---- containers ---------------------------------------------------------------------
krv::VectorSP createVector(TypeRequest request, krv::INDEX size, krv::INDEX capacity);
// `size` null elements, room for at least `size`.
krv::VectorSP createNullVector(TypeRequest request, krv::INDEX size, krv::INDEX capacity);
krv::VectorSP createMatrix(TypeRequest request, int columns, int rows, int columnCapacity);
krv::VectorSP createArrayVector(TypeRequest request, krv::INDEX size, krv::INDEX capacity);
// No type check: a missing type reaches the engine, which refuses it.
krv::SetSP createSet(TypeRequest request, krv::INDEX capacity);
krv::DictionarySP createDictionary(TypeRequest keyRequest, TypeRequest valueRequest, bool ordered);
krv::TableSP createTable(const std::vector<std::string>& names, const std::vector<krv::ConstantSP>& columns);

// A columns x rows matrix of the source's type and scale holding the source's
// values from column 0, row 0 on.
krv::VectorSP createMatrixLike(const krv::ConstantSP& source, int columns, int rows);
// A dictionary of the two vectors' types and scales holding keys[i] -> values[i];
// DataError when their lengths differ or the engine refuses a pair.
krv::DictionarySP createDictionaryLike(const krv::ConstantSP& keys, const krv::ConstantSP& values, bool ordered);

// ---- constants --------------------------------------------------------------------------
// VOID (null flag set) for no type or VOID; else the engine's null of the type
// at the request's scale.
krv::ConstantSP createNullConstant(TypeRequest request);
// The engine's shared void constant.
krv::ConstantSP getVoidConstant();

// ---- casts ---------------------------------------------------------------------------------
// The engine INT encoding of a requested type: decimal bases (arrays included)
// set bit 31 with the scale (0 when unset) in bits 16..30; others the code.
int encodeTypeRequest(TypeRequest request);
// `value` itself when nothing is requested or its type and scale equal the
// request exactly (an unset scale equals no value's scale); else the engine's
// cast on the current heap. Errors of the cast pass through.
krv::ConstantSP castConstant(const krv::ConstantSP& value, TypeRequest request);
// The same; sets `changed` when it casts and leaves it untouched otherwise.
krv::ConstantSP castConstantMarked(const krv::ConstantSP& value, TypeRequest request, bool& changed);
// castConstant of a temporal scalar or vector whose counts may lie outside
// the requested type's range: when the engine refuses an element of its own
// (not the conversion of the types), DataError "<describe(i)> cannot be
// converted because it exceeds the range of <T>." names the first such
// element i (0 for a scalar). Refusals of the types pass through.
krv::ConstantSP castCountsInRange(const krv::ConstantSP& value, TypeRequest request,
                                  const std::function<std::string(krv::INDEX)>& describe);

// ---- appending -------------------------------------------------------------------------------
// Appends `value` to `target` as a one-element ANY vector (one row of an
// array vector); false, with `target` unchanged, when either append fails.
bool appendSingleton(const krv::VectorSP& target, const krv::ConstantSP& value);

}  // namespace converter
