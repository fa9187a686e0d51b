// The per-key storage the state nodes of the reactive state engine share
// (reactive_state_nodes*.cpp): rows seen and rings of a key's last values.
// Private to the engine.
#pragma once

#include <algorithm>
#include <vector>

#include "krv/constant.h"
#include "krv/vector.h"

namespace krv {
namespace reactive {

// Rows a key has seen, and where its next value goes in its ring.
struct KeyRows {
    long long seen = 0;
    int pos = 0;
};

// A key's last n values in n slots, written in turn; the slots are added as
// the key's rows arrive, so a long window costs memory only once it fills.
template <class T>
struct Ring {
    std::vector<T> slots;
    // Writes `v` to slot `pos` and returns what the slot held (a default
    // value while the ring is still filling).
    T exchange(int pos, const T& v, int width) {
        if (static_cast<size_t>(pos) == slots.size()) {
            if (slots.size() == slots.capacity()) {
                // Windows of up to 32 rows take their whole ring at the first
                // row; longer ones grow by doubling, to exactly n slots at most.
                slots.reserve(std::min<size_t>(static_cast<size_t>(width), std::max<size_t>(32, 2 * slots.size())));
            }
            slots.push_back(v);
            return T();
        }
        T old = slots[pos];
        slots[pos] = v;
        return old;
    }
};

template <class T>
inline size_t ringBytes(const std::vector<Ring<T>>& rings) {
    size_t bytes = rings.capacity() * sizeof(Ring<T>);
    for (const Ring<T>& r : rings) bytes += r.slots.capacity() * sizeof(T);
    return bytes;
}

template <class T>
inline void growTo(std::vector<T>& v, int keys) {
    if (v.size() < static_cast<size_t>(keys)) v.resize(static_cast<size_t>(keys));
}

template <class T>
inline size_t bytesOf(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

inline bool integralOrLogical(const Constant& v) {
    DATA_CATEGORY c = v.getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

// Writes `v` to the key's ring at its position, steps the position on, and
// returns what the slot held.
template <class T>
inline T slide(KeyRows& kr, Ring<T>& ring, const T& v, int width) {
    T old = ring.exchange(kr.pos, v, width);
    if (++kr.pos == width) kr.pos = 0;
    return old;
}

// The values of an integral (or temporal) vector as int64, nulls as NULL_LONG.
inline std::vector<long long> longsOf(const ConstantSP& input) {
    const Vector* vec = static_cast<const Vector*>(input.get());
    std::vector<long long> values(static_cast<size_t>(vec->size()));
    if (!values.empty()) vec->getLong(0, vec->size(), values.data());
    return values;
}

}  // namespace reactive
}  // namespace krv
