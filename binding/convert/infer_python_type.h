// Type inference over Python elements: the type one element stands for and
// the loop over an iterable that combines them.
#pragma once

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"

namespace converter {

// Ranks of null elements: the strongest null seen suggests the type of an
// all-null sequence.
constexpr int NULL_RANK_VOID = 1;           // None, pandas.NA
constexpr int NULL_RANK_FLOAT = 2;          // numpy.float32 NaN or infinity
constexpr int NULL_RANK_DOUBLE = 3;         // float NaN or infinity
constexpr int NULL_RANK_NANOTIMESTAMP = 4;  // pandas.NaT, numpy datetime64 NaT
constexpr int NULL_RANK_DECIMAL = 5;        // Decimal NaN or infinity
constexpr int NULL_RANK_ENGINE = 999;       // a null engine scalar

// One step of inference over `element`. `common` is the type common to the
// elements so far (no type at the start); `isNull` tells whether the element
// was a null; `nullRank` and `nullType` keep the strongest null. A nested
// element (a sequence or a non-scalar engine value) makes `common` ANY with
// kind AnyVector and sets `sawNested` otherwise. True when the scan must stop:
// a nested element, a forced ANY, or a type that does not combine.
bool inferElementType(pybind11::handle element, TypeRequest& common, const CreateKind& kind, bool& sawNested,
                      bool& isNull, int& nullRank, TypeRequest& nullType);

// The type of the elements of an iterable: the combined type, or, when every
// element was null (or there was none), `nullType` as the strongest null left
// it. Sets `arrayLike` when an element was nested, `allNull` while no element
// was non-null. Errors of the iteration and of the element step propagate.
TypeRequest inferTypeOfIterable(pybind11::handle iterable, const CreateKind& kind, bool& arrayLike, bool& allNull,
                                int& nullRank, TypeRequest& nullType);

}  // namespace converter
