// Engine vectors read in bulk into memory laid out as the items of numpy
// arrays of numeric and temporal dtypes. No Python object is made or
// touched, so the reads run on the engine's workers with the GIL released.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "core/pybind.h"
#include "krv/vector.h"
#include "krv/worker_pool.h"

namespace converter {

// Elements from which a fill is split across the engine's workers, and the
// elements of each part (claimed in turn, so a worker held up by other work
// on the machine delays few of them). Measured with DOUBLE vectors on a
// build splitting from 2^16 (8 cores shared with other work, load average
// 10-13), 8 workers against 1: 2^17 elements 1.0x (the array still sits in
// cache), 2^18 1.5-1.8x, 2^19 2.0x, 2^20 2.4x, 2^21 2.2-3.2x.
constexpr krv::INDEX PARALLEL_FILL_MIN = krv::INDEX(1) << 18;
constexpr krv::INDEX FILL_PART = krv::INDEX(1) << 16;

// The elements of each part of a fill of n elements of `width` bytes.
krv::INDEX fillPart(krv::INDEX n, std::size_t width);

// True when test(first, count) holds for a part of [0, n), split as the
// fills are; parts not yet started once one holds are skipped. `test`
// reads engine vectors only.
template <class Test>
bool anyInParts(krv::INDEX n, const Test& test) {
    if (n < PARALLEL_FILL_MIN || krv::pool::workerCount() <= 1) return n > 0 && test(krv::INDEX(0), n);
    std::atomic<bool> found{false};
    pybind11::gil_scoped_release release;
    krv::pool::parallelFor((n + FILL_PART - 1) / FILL_PART, [&](krv::INDEX part) {
        if (found.load(std::memory_order_relaxed)) return;
        const krv::INDEX first = part * FILL_PART;
        if (test(first, std::min<krv::INDEX>(FILL_PART, n - first))) found.store(true, std::memory_order_relaxed);
    });
    return found.load(std::memory_order_relaxed);
}

// How the elements of a vector become numpy items without Python objects.
struct BulkForm {
    enum Kind : unsigned char {
        COPY,              // the engine's bulk read of the item's width
        INTEGRAL_AS_DOUBLE,  // float64 items, NaN for the null
        FLOAT_NULL_AS_NAN,   // the bulk read, then NaN for the null sentinel
        MONTHS_FROM_1970,    // months since year 0 to months since 1970
        SCALED,              // items `factor` times the engine's count (the null kept)
    };
    Kind kind = COPY;
    krv::DATA_TYPE type = krv::DT_VOID;  // the vector's type: the width read
    const char* dtype = nullptr;        // the items' numpy dtype name
    std::size_t width = 0;              // bytes per item
    long long factor = 1;
};

// The bulk form of elements [start, start + n) of `vector`, as
// Converter::toNumpy_Vector makes their array (`forceNullable` as there);
// false for the types whose items are Python objects (BOOL with a null
// among them). With `pandasUnits` the temporal items take the units pandas
// keeps (2.0 on): DATE, MINUTE and DATEHOUR become datetime64[s] counts,
// and MONTH, which is no whole number of seconds, has no bulk form.
bool bulkForm(const krv::Vector& vector, krv::INDEX start, krv::INDEX n, bool forceNullable, bool pandasUnits,
              BulkForm& form);

// One array's fill: n elements of `vector` from `start` into `out`.
struct BulkColumn {
    const krv::Vector* vector;
    krv::INDEX start;
    BulkForm form;
    void* out;
};

// Fills the n elements of every column: on this thread when there are few
// or the pool has one worker, else in parts claimed by the engine's
// workers, all columns' parts in one run, with the GIL released.
void fillBulk(const std::vector<BulkColumn>& columns, krv::INDEX n);

}  // namespace converter
