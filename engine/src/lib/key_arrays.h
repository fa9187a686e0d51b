// Per-key arrays of the keyed stream states (one entry per key id, ids
// 0, 1, ... in order of first arrival). Their room is a function of their
// size (a power of two), so the entries of keys a refused batch brought can
// be cut off and the array is again, to the byte, what it was before.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

namespace krv {
namespace lib {

// The room an array of n entries holds.
inline size_t keyRoomFor(size_t n) {
    size_t room = 1;
    while (room < n) room <<= 1;
    return n == 0 ? 0 : room;
}

// Grows `v` to n entries (new ones `fill`), its room to keyRoomFor(n).
template <class T>
inline void growKeys(std::vector<T>& v, size_t n, const T& fill = T()) {
    if (v.size() >= n) return;
    if (v.capacity() < n) v.reserve(keyRoomFor(n));
    v.resize(n, fill);
}

// Cuts `v` back to its first n entries (the keys before a refused batch),
// with the room growKeys gave it for n: the cut entries' storage goes.
template <class T>
inline void cutKeys(std::vector<T>& v, size_t n) {
    if (v.size() <= n) return;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    if (v.capacity() == keyRoomFor(n)) return;
    std::vector<T> kept;
    kept.reserve(keyRoomFor(n));
    kept.insert(kept.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(kept);
}

// An array's size and room at one moment, to put it back to (for arrays
// grown entry by entry, whose room follows their history).
struct ArrayMark {
    size_t size = 0;
    size_t room = 0;
};

template <class T>
inline ArrayMark markOf(const std::vector<T>& v) {
    return ArrayMark{v.size(), v.capacity()};
}

// Cuts `v` back to the size of `mark` (it has not shrunk since) with the
// room it had then.
template <class T>
inline void cutTo(std::vector<T>& v, const ArrayMark& mark) {
    if (v.size() > mark.size) v.erase(v.begin() + static_cast<std::ptrdiff_t>(mark.size), v.end());
    if (v.capacity() == mark.room) return;
    std::vector<T> kept;
    kept.reserve(mark.room);
    kept.insert(kept.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(kept);
}

}  // namespace lib
}  // namespace krv
