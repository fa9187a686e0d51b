// Bounded stack use for deeply nested values (ANY vectors, dictionaries and
// tables holding one another): their text forms stop at a fixed depth, and
// releasing them runs in a loop instead of one destructor inside the next.
// Sets hold scalars only and never nest.
#pragma once

#include <vector>

#include "krv/constant.h"

namespace krv {

// Nested values deeper than this print as "...".
constexpr int MAX_TEXT_DEPTH = 100;
constexpr const char* ELIDED_TEXT = "...";

// Counts one level of nesting on this thread while a container prints an
// element; elided() tells that the element is too deep to print.
class TextDepth {
public:
    TextDepth() noexcept { ++depth(); }
    ~TextDepth() { --depth(); }
    TextDepth(const TextDepth&) = delete;
    TextDepth& operator=(const TextDepth&) = delete;
    // True when an element at this point would pass MAX_TEXT_DEPTH.
    static bool elided() noexcept { return depth() >= MAX_TEXT_DEPTH; }

private:
    static int& depth() noexcept;
};

// Releases the elements of a container that is being destroyed. Elements that
// are containers held by nobody else are not freed inside this call when an
// outer release is already draining on this thread: they are handed to it and
// freed in its loop, so freeing a value nested n deep takes constant stack.
// Elements that are scalars or shared are released as usual.
void releaseElements(std::vector<ConstantSP>& elements) noexcept;

}  // namespace krv
