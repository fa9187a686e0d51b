/*
 * Builds vectors whose length is set while their units are still unwritten, and hands back a raw
 * pointer for the caller to fill. An empty vector with capacity for `size` is made first, then
 * cast to the RawVector of its unit type and extended without a fill. unfilledVector goes through
 * unfilledOf and turns an empty result into an exception.
 */
#include "vector/unfilled_vector.h"

#include <type_traits>

#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "vector/fast_vector_base.h"

namespace krv {
namespace vecimpl {

VectorSP unfilledLike(const Vector& like, INDEX size, void*& data) {
    data = nullptr;
    if (size < 0 || like.getDataArray() == nullptr) return VectorSP();
    ConstantSP instance = like.getInstance(size);
    auto* vec = dynamic_cast<Vector*>(instance.get());
    // The extension adds `size` units to what is there, so the instance must start empty.
    if (vec == nullptr || vec->size() != 0 || vec->getType() != like.getType()) return VectorSP();
    visitRawType(like.getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        // Other unit types leave `data` null, which the return below reads as failure.
        if constexpr (IS_FAST_UNIT<U> || std::is_same<U, int128>::value) {
            if (auto* raw = dynamic_cast<RawVector<U>*>(vec)) data = raw->extendUnfilled(size);
        }
    });
    // With `size` 0 a null `data` is no failure: the empty vector is returned.
    return data != nullptr || size == 0 ? VectorSP(vec) : VectorSP();
}

VectorSP unfilledOf(DATA_TYPE type, INDEX size, void*& data) {
    data = nullptr;
    if (size < 0) return VectorSP();
    VectorSP vec = Util::createVector(type, 0, size);
    if (!vec || size == 0) return vec;
    visitRawType(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (IS_FAST_UNIT<U> || std::is_same<U, int128>::value) {
            if (auto* raw = dynamic_cast<RawVector<U>*>(vec.get())) data = raw->extendUnfilled(size);
        }
    });
    return data != nullptr ? vec : VectorSP();
}

VectorSP unfilledVector(DATA_TYPE type, INDEX size, void*& data) {
    data = nullptr;
    const DATA_CATEGORY category = typeCategory(type);
    // Other categories, such as LITERAL, never reach unfilledOf.
    const bool fast = category == LOGICAL || category == INTEGRAL || category == TEMPORAL || category == FLOATING;
    VectorSP out = fast ? unfilledOf(type, size, data) : VectorSP();
    // A negative `size` also throws here, since unfilledOf returns empty for it.
    if (!out) throw RuntimeException("Vectors of type " + Util::getDataTypeString(type) + " do not keep contiguous units.");
    return out;
}

}  // namespace vecimpl
}  // namespace krv
