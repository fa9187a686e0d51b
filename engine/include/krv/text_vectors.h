// Bulk building of STRING and BLOB vectors.
#pragma once

#include <cstddef>

#include "krv/vector.h"

namespace krv {

// Room in a STRING or BLOB vector for `count` more non-empty texts holding
// `bytes` bytes in all, made at once: appending them then moves and maps no
// more memory. False, with nothing done, for a vector of another type.
bool reserveTexts(Vector& vector, std::size_t bytes, std::size_t count);

}  // namespace krv
