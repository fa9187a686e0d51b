// Appending native buffers, decimal object arrays and text batches to engine
// vectors a chunk at a time, with the vector's null flag kept right.
#pragma once

#include <cstddef>
#include <functional>

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/vector.h"

namespace converter {

// The vector's typed append of n native values (double, float, long long,
// int, short, char); false when the engine refuses. The flag stays set when it
// was set and is set when the run holds the width's null.
bool appendChunk(const krv::VectorSP& vector, const double* values, int n);
bool appendChunk(const krv::VectorSP& vector, const float* values, int n);
bool appendChunk(const krv::VectorSP& vector, const long long* values, int n);
bool appendChunk(const krv::VectorSP& vector, const int* values, int n);
bool appendChunk(const krv::VectorSP& vector, const short* values, int n);
bool appendChunk(const krv::VectorSP& vector, const char* values, int n);

// n unscaled values of the vector's own scale, written as they are.
bool appendDecimalRawChunk(const krv::VectorSP& vector, const krv::int128* values, int n, int scale);
bool appendDecimalRawChunk(const krv::VectorSP& vector, const long long* values, int n, int scale);
bool appendDecimalRawChunk(const krv::VectorSP& vector, const int* values, int n, int scale);

// The elements [start, end) of a numpy object array as unscaled decimals of
// width T (int, long long, int128) at the request's scale, in chunks of at
// most 65535 handed to `append`. None, pandas NA and NaT, NaN and infinite
// floats are the null; Decimal values are scaled exactly; anything else goes
// through the scalar converter and must give the requested type. A failing
// element raises the element error naming its position. True when a null
// was seen.
constexpr int DECIMAL_CHUNK = 65535;
template <class T>
bool appendDecimalChunks(pybind11::handle array, std::size_t end, std::size_t start, TypeRequest request,
                         const std::function<void(const T*, int)>& append, const VectorInfo& info);

// Fills an empty SYMBOL, STRING, UUID, INT128 or IPADDR vector from the first
// n items of `iterable`, 1024 texts at a time: missing values give the empty
// text, str its UTF-8 bytes (zero bytes kept; an undecodable str gives the
// empty text and one INFO log line), bytes as they are, anything else str().
// A failure raises the element error at the failing element's position.
constexpr int LITERAL_BATCH = 1024;
void appendLiteralBatches(const krv::VectorSP& vector, pybind11::handle iterable, std::size_t n,
                          const VectorInfo& info);

}  // namespace converter
