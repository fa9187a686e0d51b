// The engine type a numpy dtype stands for and the chunked appenders with
// their value transforms, shared by the numpy array and pandas converters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "convert/conversion_errors.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace converter {

// The engine type of a numpy dtype (scale unset): bool BOOL, int8..int64
// CHAR..LONG, float32/64 FLOAT/DOUBLE, str_ STRING, bytes_ BLOB, the
// datetime64 units by their engine type, object OBJECT (infer from the
// elements). Anything else: DataError "Cannot convert from numpy dtype
// <dtype>.". `isArrow` and `isExtension` are in-out flags of the pandas path.
TypeRequest getTypeFromDtype(pybind11::handle dtype, bool& isArrow, bool& isExtension, bool arrowEnabled);

// Runs of at most 8192 elements of `data`, each copied into one scratch buffer
// (the caller's array is never changed) and handed to sink(buffer, length).
constexpr int CHUNK_RUN = 8192;
template <class T, class Sink>
void appendInChunks(const T* data, std::size_t count, Sink&& sink) {
    if (count == 0) return;
    const std::size_t capacity = std::min<std::size_t>(count, CHUNK_RUN);
    std::unique_ptr<T[]> scratch(new T[capacity]);
    for (std::size_t start = 0; start < count; start += capacity) {
        const std::size_t length = std::min(capacity, count - start);
        std::copy(data + start, data + start + length, scratch.get());
        sink(scratch.get(), static_cast<int>(length));
    }
}
// The same for a count held in an int (nothing for a count of 0 or less).
template <class T, class Sink>
void appendInChunks(const T* data, int count, Sink&& sink) {
    if (count > 0) appendInChunks(data, static_cast<std::size_t>(count), std::forward<Sink>(sink));
}

// ---- run transforms: applied in place to a scratch run before its append ---------------

// NaN and values beyond the width's largest finite value become the width's
// null; true when a null was written.
bool nullNonFinite(double* run, int length);
bool nullNonFinite(float* run, int length);

// Every count but the null (the 64-bit minimum) multiplied by `factor`, or
// shifted by `offset`, checked against the range of the engine type `target`
// (32-bit types: its int range). The first count that does not fit raises
// DataError "<text of the source count> cannot be converted because it exceeds
// the range of T."; `describe` gives that text.
void scaleCounts(long long* run, int length, long long factor, krv::DATA_TYPE target,
                 const std::function<std::string(long long)>& describe);
void shiftCounts(long long* run, int length, long long offset, krv::DATA_TYPE target,
                 const std::function<std::string(long long)>& describe);

// Every count but the null divided by `divisor`, rounded down as the engine's
// casts to a coarser unit round.
void floorCounts(long long* run, int length, long long divisor);

// True for a requested type that microseconds reach through milliseconds
// (TIMESTAMP, or a type a TIMESTAMP casts to): not through NANOTIMESTAMP,
// whose 64 bits of nanoseconds end in 2262, so that the whole range of
// datetime64[us] converts. NANOTIMESTAMP and NANOTIME keep the nanoseconds.
bool microsThroughMillis(HELPER_TYPE request);

// The engine vector's raw append of a run; a refused append raises the range
// error above for the first count of the run that the target cannot hold.
void appendCountRun(const krv::VectorSP& vector, const long long* run, int length, krv::DATA_TYPE target,
                    const std::function<std::string(long long)>& describe);

}  // namespace converter
