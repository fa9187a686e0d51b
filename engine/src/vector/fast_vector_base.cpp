// The storage shared by every fixed-width vector kind (RawVector): growable
// blocks, nulls, appends with conversion, windows and copies; and the helpers
// every vector class uses.
#include "vector/fast_vector_base.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstdlib>
#include <cstring>

#include "core/block_cache.h"
#include "krv/exceptions.h"
#include "krv/memory_budget.h"
#include "krv/null_origins.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "runtime/worker_pool.h"
#include "vector/first_positions.h"

namespace krv {
namespace vecimpl {

namespace {

// Blocks from this size on are 2 MiB aligned and ask for huge pages.
constexpr size_t HUGE_BYTES = size_t(8) << 20;
// Has to stay a power of two, because keptBytes() rounds by masking with HUGE_ALIGN - 1.
constexpr size_t HUGE_ALIGN = size_t(2) << 20;
// Runs from this size on are copied with streaming stores.
constexpr size_t STREAM_BYTES = size_t(4) << 20;

// True when any 16-byte lane of [p, p + bytes) equals `needle` in the lanes
// compare() marks; `bytes` is a multiple of 16.
template <class Compare>
bool anyLane(const unsigned char* p, size_t bytes, __m128i needle, Compare compare) {
    // Compare results are ORed together over up to 1024 bytes (64 lanes) and tested once per
    // batch, which keeps the inner loop free of branches yet still stops early on long runs. For
    // 2064 bytes the batches are 1024, 1024 and 16. A byte count that is not a multiple of 16
    // would make the last load read past the end.
    size_t i = 0;
    while (i < bytes) {
        size_t end = std::min(bytes, i + 1024);
        __m128i acc = _mm_setzero_si128();
        for (; i < end; i += 16)
            acc = _mm_or_si128(acc, compare(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), needle));
        if (_mm_movemask_epi8(acc) != 0) return true;
    }
    return false;
}

// Checks the whole 16-byte lanes with SSE2 and the remaining units one by one. With 7 four-byte
// units, total is 28 and body is 16, so the lanes cover units 0 to 3 and the last loop starts at
// 16 / 4 = 4.
template <class U>
bool containsBits(const U* p, INDEX n, U value) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(p);
    size_t total = static_cast<size_t>(n) * sizeof(U);
    size_t body = total & ~size_t(15);
    bool found = false;
    if constexpr (sizeof(U) == 1) {
        found = anyLane(bytes, body, _mm_set1_epi8(static_cast<char>(value)),
                        [](__m128i x, __m128i y) { return _mm_cmpeq_epi8(x, y); });
    } else if constexpr (sizeof(U) == 2) {
        found = anyLane(bytes, body, _mm_set1_epi16(static_cast<short>(value)),
                        [](__m128i x, __m128i y) { return _mm_cmpeq_epi16(x, y); });
    } else if constexpr (sizeof(U) == 4) {
        found = anyLane(bytes, body, _mm_set1_epi32(static_cast<int>(value)),
                        [](__m128i x, __m128i y) { return _mm_cmpeq_epi32(x, y); });
    } else {
        // 64-bit lanes: both 32-bit halves must match.
        found = anyLane(bytes, body, _mm_set1_epi64x(static_cast<long long>(value)), [](__m128i x, __m128i y) {
            // SSE2 has no 64-bit equality compare. The shuffle swaps the two 32-bit halves of each
            // 64-bit lane, so the AND leaves a half set only if its partner matched too; a lane
            // equal in just its low half becomes all zero.
            __m128i eq = _mm_cmpeq_epi32(x, y);
            return _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
        });
    }
    if (found) return true;
    for (INDEX i = static_cast<INDEX>(body / sizeof(U)); i < n; ++i)
        if (p[i] == value) return true;
    return false;
}

// Copying runs of 1, 2, 4 or 8 byte units as they are, reporting whether a
// unit equals `null` bit for bit, in one pass (floating units are copied by
// copyFloatingRun instead, fast_vector_base_floating.cpp).
template <class U>
inline __m128i splatUnit(U v) {
    if constexpr (sizeof(U) == 1) return _mm_set1_epi8(static_cast<char>(v));
    else if constexpr (sizeof(U) == 2) return _mm_set1_epi16(static_cast<short>(v));
    else if constexpr (sizeof(U) == 4) return _mm_set1_epi32(static_cast<int>(v));
    else return _mm_set1_epi64x(static_cast<long long>(v));
}

// Gives all ones in each unit of x that equals the unit of y at the same place, and zeros
// elsewhere. Callers can therefore OR the results of many lanes and look at the sum once.
template <class U>
inline __m128i equalLanes(__m128i x, __m128i y) {
    if constexpr (sizeof(U) == 1) return _mm_cmpeq_epi8(x, y);
    else if constexpr (sizeof(U) == 2) return _mm_cmpeq_epi16(x, y);
    else if constexpr (sizeof(U) == 4) return _mm_cmpeq_epi32(x, y);
    else {
        __m128i eq = _mm_cmpeq_epi32(x, y);
        return _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
    }
}

// Copies in three parts: single units up to an aligned destination, whole 16-byte lanes, then the
// leftover units. Each part also feeds the null test. There is no early exit on a null, since the
// copy has to finish anyway. Source and destination must not overlap; appendUnits() sees to that
// by copying a run taken from its own block first.
template <class U>
bool copyUnitsScanning(const U* src, U* dst, INDEX n, U null, bool stream) {
    // The store and stream instructions below fault on a misaligned address, so dst + i must be
    // aligned whenever the lane loop runs. Only the destination needs this; the source is read
    // with unaligned loads.
    INDEX i = alignedStart(dst, n);
    bool anyNull = false;
    for (INDEX k = 0; k < i; ++k) {
        dst[k] = src[k];
        anyNull |= src[k] == null;
    }
    constexpr INDEX STEP = static_cast<INDEX>(16 / sizeof(U));
    const __m128i needle = splatUnit(null);
    __m128i acc = _mm_setzero_si128();
    for (; i + STEP <= n; i += STEP) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        acc = _mm_or_si128(acc, equalLanes<U>(x, needle));
        if (stream) _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), x);
        else _mm_store_si128(reinterpret_cast<__m128i*>(dst + i), x);
    }
    // Streaming stores are weakly ordered. The fence makes them visible before any later store,
    // such as one by which a worker reports its morsel done.
    if (stream) _mm_sfence();
    anyNull |= _mm_movemask_epi8(acc) != 0;
    for (; i < n; ++i) {
        dst[i] = src[i];
        anyNull |= src[i] == null;
    }
    return anyNull;
}

// The target attribute lets this function use AVX2 while the rest of the file is built for the
// baseline, so it may run only after hasAvx2() has said yes.
template <class U>
__attribute__((target("avx2"))) inline __m256i equalLanesAvx2(__m256i x, __m256i y) {
    if constexpr (sizeof(U) == 1) return _mm256_cmpeq_epi8(x, y);
    else if constexpr (sizeof(U) == 2) return _mm256_cmpeq_epi16(x, y);
    else if constexpr (sizeof(U) == 4) return _mm256_cmpeq_epi32(x, y);
    else return _mm256_cmpeq_epi64(x, y);
}

// The same three-part copy as copyUnitsScanning() with 32-byte lanes. The aligned stores here need
// 32-byte alignment, so alignedStart() has to satisfy this stricter demand as well.
template <class U>
__attribute__((target("avx2"))) bool copyUnitsScanningAvx2(const U* src, U* dst, INDEX n, U null, bool stream) {
    INDEX i = alignedStart(dst, n);
    bool anyNull = false;
    for (INDEX k = 0; k < i; ++k) {
        dst[k] = src[k];
        anyNull |= src[k] == null;
    }
    // Units per lane: 32 one-byte units, 8 four-byte units or 4 eight-byte units. A run of 10 ints
    // that starts aligned takes one lane and leaves 2 units to the last loop.
    constexpr INDEX STEP = static_cast<INDEX>(32 / sizeof(U));
    __m256i needle;
    if constexpr (sizeof(U) == 1) needle = _mm256_set1_epi8(static_cast<char>(null));
    else if constexpr (sizeof(U) == 2) needle = _mm256_set1_epi16(static_cast<short>(null));
    else if constexpr (sizeof(U) == 4) needle = _mm256_set1_epi32(static_cast<int>(null));
    else needle = _mm256_set1_epi64x(static_cast<long long>(null));
    __m256i acc = _mm256_setzero_si256();
    for (; i + STEP <= n; i += STEP) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        acc = _mm256_or_si256(acc, equalLanesAvx2<U>(x, needle));
        if (stream) _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), x);
        else _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i), x);
    }
    if (stream) _mm_sfence();
    anyNull |= _mm256_movemask_epi8(acc) != 0;
    for (; i < n; ++i) {
        dst[i] = src[i];
        anyNull |= src[i] == null;
    }
    return anyNull;
}

// Picks the unsigned type of T's width so that one integer loop serves every unit of 1, 2, 4 or 8
// bytes, then picks the lane width by what the processor offers.
template <class T>
bool copyUnits(const T* src, T* dst, INDEX n, T null, bool stream) {
    using U = std::conditional_t<sizeof(T) == 1, unsigned char,
              std::conditional_t<sizeof(T) == 2, unsigned short,
              std::conditional_t<sizeof(T) == 4, unsigned int, unsigned long long>>>;
    U bits;
    // memcpy takes the null's bit pattern as it is; a cast would convert the value instead.
    std::memcpy(&bits, &null, sizeof(U));
    if (hasAvx2())
        return copyUnitsScanningAvx2(reinterpret_cast<const U*>(src), reinterpret_cast<U*>(dst), n, bits, stream);
    return copyUnitsScanning(reinterpret_cast<const U*>(src), reinterpret_cast<U*>(dst), n, bits, stream);
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------

void throwIndex(INDEX index, INDEX size) {
    throw RuntimeException("Index " + std::to_string(index) + " is out of range for a vector of size " +
                           std::to_string(size) + ".");
}

template <class T>
bool containsUnit(const T* p, INDEX n, T value) {
    // Besides answering for an empty run, this keeps a negative n from turning into a huge byte
    // count in containsBits().
    if (n <= 0) return false;
    // int128 is wider than the lane compares handle, so its units are compared by value, one at a
    // time.
    if constexpr (std::is_same<T, int128>::value) {
        for (INDEX i = 0; i < n; ++i)
            if (p[i] == value) return true;
        return false;
    } else {
        // Compare bit patterns (the sentinels are neither NaN nor zero).
        using U = std::conditional_t<sizeof(T) == 1, unsigned char,
                  std::conditional_t<sizeof(T) == 2, unsigned short,
                  std::conditional_t<sizeof(T) == 4, unsigned int, unsigned long long>>>;
        U bits;
        std::memcpy(&bits, &value, sizeof(U));
        return containsBits(reinterpret_cast<const U*>(p), n, bits);
    }
}

// The template's body is visible only in this file, so other files can link against just the types
// listed here. A new unit type needs its own line.
template bool containsUnit<char>(const char*, INDEX, char);
template bool containsUnit<short>(const short*, INDEX, short);
template bool containsUnit<int>(const int*, INDEX, int);
template bool containsUnit<long long>(const long long*, INDEX, long long);
template bool containsUnit<float>(const float*, INDEX, float);
template bool containsUnit<double>(const double*, INDEX, double);
template bool containsUnit<int128>(const int128*, INDEX, int128);

// The sum is taken in 64 bits: start 2147483647 with length 1 would overflow a 32-bit INDEX. An
// empty range at the very end (start == size, length 0) is valid.
bool validRange(INDEX start, INDEX length, INDEX size) {
    return start >= 0 && length >= 0 && static_cast<long long>(start) + length <= size;
}

void checkRange(INDEX start, INDEX length, INDEX size) {
    if (!validRange(start, length, size))
        throw RuntimeException("Range [" + std::to_string(start) + ", " +
                               std::to_string(static_cast<long long>(start) + length) +
                               ") is out of bounds for a vector of size " + std::to_string(size) + ".");
}

void throwIncompatible(const Constant& target, const Constant& value) {
    throw RuntimeException("A value of type " + Util::getDataTypeString(value.getType()) +
                           " cannot be stored in a vector of type " + Util::getDataTypeString(target.getType()) +
                           ".");
}

// Decides by category, from the strictest to the loosest. Literals match only literals, binary and
// temporal values need the same type, and the numeric categories compare across types, so an
// integer 3 equals a floating 3.0. find() and findEach() rely on this to reject a target that
// changed when it was converted to a unit.
bool sameValue(const Constant& a, const Constant& b) {
    if (&a == &b) return true;
    if (!a.isScalar() || !b.isScalar()) return false;
    // Nulls are settled before any category is looked at, so two null scalars are equal even when
    // their types differ, and a null never equals a value.
    bool an = a.isNull(), bn = b.isNull();
    if (an || bn) return an && bn;
    DATA_CATEGORY ca = a.getCategory(), cb = b.getCategory();
    if (ca == LITERAL || cb == LITERAL) return ca == cb && a.getString() == b.getString();
    if (ca == BINARY || cb == BINARY) return a.getType() == b.getType() && a.getInt128() == b.getInt128();
    if (ca == TEMPORAL || cb == TEMPORAL) return a.getType() == b.getType() && a.getLong() == b.getLong();
    bool numA = ca == LOGICAL || ca == INTEGRAL || ca == FLOATING || ca == DENARY;
    bool numB = cb == LOGICAL || cb == INTEGRAL || cb == FLOATING || cb == DENARY;
    if (numA && numB) {
        // Doubles are used only when one side is floating or decimal. Two integers go through
        // getLong(), because beyond 2^53 different integers can become the same double.
        if (ca == FLOATING || cb == FLOATING || ca == DENARY || cb == DENARY) return a.getDouble() == b.getDouble();
        return a.getLong() == b.getLong();
    }
    return a.getType() == b.getType() && a.getString() == b.getString();
}

// ---- PodBuffer -----------------------------------------------------------------------

// Bytes of the block kept for `capacity` units: large blocks are whole
// 2 MiB; blocks from the middle size on go back to the per-thread block
// cache when freed. The block cache keeps the same sizes.
static_assert(HUGE_BYTES == blockcache::LARGE && HUGE_ALIGN == blockcache::LARGE_ALIGN,
              "PodBuffer and the block cache round large blocks alike");
// This size must agree with what was allocated and counted, as it is computed again from capacity_
// whenever a block is given back. For 1,500,000 eight-byte units, 12,000,000 bytes become six 2
// MiB pieces, 12,582,912 bytes; below 8 MiB the exact byte count is kept.
template <class T>
size_t keptBytes(INDEX capacity) {
    size_t bytes = static_cast<size_t>(capacity) * sizeof(T);
    return bytes >= HUGE_BYTES ? (bytes + HUGE_ALIGN - 1) & ~(HUGE_ALIGN - 1) : bytes;
}

template <class T>
PodBuffer<T>::~PodBuffer() {
    // A shared block belongs to its handles.
    if (!shared_ && data_) blockcache::deallocate(data_, keptBytes<T>(capacity_));
}

// Moves the units to a block of the new capacity. Large blocks, and first blocks from the middle
// size on, come from the block cache; other sizes use realloc. A block can start in the cache and
// later grow through realloc, so below HUGE_BYTES the cache's blocks must be ones realloc accepts.
// The capacity must not be below size_, which holds for reserve() and ensureExtra() since both
// only grow.
template <class T>
void PodBuffer<T>::reallocate(INDEX capacity) {
    if (shared_) return reallocateShared(capacity);
    size_t bytes = static_cast<size_t>(capacity) * sizeof(T);
    void* p;
    if (bytes >= HUGE_BYTES || (data_ == nullptr && bytes >= blockcache::MID)) {
        // Asked for by the bytes the units take: the cache rounds a large
        // block up to whole 2 MiB (as keptBytes does) and asks huge pages
        // for the bytes asked only.
        size_t kept;
        p = blockcache::allocate(bytes, kept);
        // Only the size_ units in use are moved; the rest of the capacity stays unset in both
        // blocks.
        if (size_ > 0) std::memcpy(p, data_, static_cast<size_t>(size_) * sizeof(T));
        if (data_) blockcache::deallocate(data_, keptBytes<T>(capacity_));
    } else {
        // Counted in the run's memory budget as the block cache's blocks
        // are (deallocate counts the block out, whatever its size).
        if (!tryCountBlock(bytes)) {
            // Empties the cache and counts once more before giving up. If this throws, data_ and
            // capacity_ are still those of the old block, so the buffer keeps its contents.
            blockcache::clear();
            if (!countBlock(bytes)) throw MemoryBudgetExceeded();
        }
        // At least one byte is asked for, because realloc with size 0 may free the block or return
        // null, which would look like a failure here.
        p = std::realloc(data_, bytes > 0 ? bytes : 1);
        if (!p) {
            blockcache::clear();  // the cached blocks may be what is missing
            p = std::realloc(data_, bytes > 0 ? bytes : 1);
        }
        if (!p) {
            // A failed realloc leaves the old block as it was, so only the count just taken for
            // the new one is undone.
            releaseBlock(bytes);
            throw MemoryException();
        }
        // The old block is counted out only once the new one exists, so for a moment both are in
        // the budget. This has to come before capacity_ is overwritten, since the old size is
        // derived from it.
        if (data_) releaseBlock(keptBytes<T>(capacity_));
    }
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
}

template <class T>
void PodBuffer<T>::reserve(INDEX capacity) {
    if (capacity > capacity_) reallocate(capacity);
}

// Makes room for `extra` more units, at least doubling the capacity so that repeated single
// appends cost linear time overall. With size and capacity 100, one more unit gives 200, while 500
// more give exactly 600. Doubling is capped at the largest INDEX: a capacity of 1,500,000,000
// grows to 2147483647, not 3,000,000,000.
template <class T>
void PodBuffer<T>::ensureExtra(INDEX extra) {
    long long needed = static_cast<long long>(size_) + extra;
    if (needed <= capacity_) return;
    if (needed > std::numeric_limits<INDEX>::max())
        throw RuntimeException("A vector cannot hold more than 2147483647 elements.");
    long long grown = std::min<long long>(std::numeric_limits<INDEX>::max(), 2LL * capacity_);
    reallocate(static_cast<INDEX>(std::max(needed, grown)));
}

// Frees an owned block, or just drops the handle of a shared one, and leaves an empty buffer that
// can grow again. The block goes back before capacity_ is zeroed because its size is computed from
// it.
template <class T>
void PodBuffer<T>::release() {
    if (!shared_ && data_) blockcache::deallocate(data_, keptBytes<T>(capacity_));
    shared_.reset();
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// Tests against the whole capacity, not just the units in use. The addresses are compared as
// integers because ordering pointers into unrelated blocks is unspecified in C++.
template <class T>
bool PodBuffer<T>::owns(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(data_);
    return data_ && a >= b && a < b + static_cast<size_t>(capacity_) * sizeof(T);
}

// ---- RawVector -------------------------------------------------------------------------

template <class T>
RawVector<T>::RawVector(DATA_TYPE type, T nullValue, INDEX size, INDEX capacity, T initial)
    : Vector(type), null_(nullValue) {
    if (size < 0 || capacity < 0) throw RuntimeException("The size and capacity of a vector must not be negative.");
    // Reserving the larger of the two up front means the extend() below never has to move the
    // block.
    buf_.reserve(std::max(size, capacity));
    if (size > 0) {
        T* d = extend(size);
        std::fill(d, d + size, initial);
        containNull_ = initial == nullValue;
    }
}

// Adds n units to the size without setting them. The caller must write them all or put the old
// size back, as appendValue() does on failure. Growth can move the block, so pointers taken from
// data() earlier are stale afterwards; for the same reason data() is read here after
// ensureExtra().
template <class T>
T* RawVector<T>::extend(INDEX n) {
    buf_.ensureExtra(n);
    T* d = buf_.data() + buf_.size();
    buf_.setSize(buf_.size() + n);
    return d;
}

// Raises the null flag if the units just written hold a null. It never lowers it, so once the flag
// is up there is nothing to scan.
template <class T>
void RawVector<T>::noteWritten(INDEX start, INDEX length) {
    if (containNull_) return;
    if (!pool::parallel(length)) {
        containNull_ = containsUnit(data() + start, length, null_);
        return;
    }
    std::atomic<bool> found{false};
    const T* d = data() + start;
    // Workers share one flag. Relaxed order is enough as it carries no other data: a worker that
    // sees it late just scans a morsel that no longer matters.
    pool::forMorsels(length, [&](INDEX s, INDEX e) {
        if (!found.load(std::memory_order_relaxed) && containsUnit(d + s, e - s, null_))
            found.store(true, std::memory_order_relaxed);
    });
    containNull_ = found.load();
}

template <class T>
void RawVector<T>::recomputeNullFlag(INDEX start, INDEX length) {
    // The flag says the vector may hold a null (hasNull() looks): a write raises
    // it, and only a write over the whole vector can clear it, so a fill costs
    // its own length and filling a matrix column by column stays linear.
    const bool written = containsUnit(data() + start, length, null_);
    // In a vector of 10 whose flag is up, writing non-null units over elements 0 to 4 leaves it
    // up, since elements 5 to 9 were not looked at; writing all 10 lowers it.
    if (written || (start == 0 && length == size())) containNull_ = written;
}

// Appends units that are already in this vector's raw form, null units included, and finds out
// during the copy whether any is null. Returns false only for a negative count.
template <class T>
bool RawVector<T>::appendUnits(const T* units, INDEX n) {
    if (n < 0) return false;
    if (n == 0) return true;
    // A run inside this vector's own block would be lost if extend() moved the block, so it is
    // copied aside first. The copy lies outside the block, so the nested call does not come here
    // again.
    if (buf_.owns(units)) {
        std::vector<T> copy(units, units + n);
        return appendUnits(copy.data(), n);
    }
    // Memory the vector already had is warm: large runs into it stream past the
    // cache. Memory a growth just allocated is faulted in by plain stores.
    bool stream = size() + static_cast<long long>(n) <= capacity() &&
                  static_cast<size_t>(n) * sizeof(T) >= STREAM_BYTES;
    // The choice to stream is made before this call because extend() changes both values it
    // compares, size() and capacity().
    T* d = extend(n);
    // Copies [s, e) and tells whether a unit there is null.
    auto copy = [&](INDEX s, INDEX e) {
        if constexpr (std::is_floating_point<T>::value) {
            return copyFloatingRun(units + s, d + s, e - s, stream);
        } else if constexpr (sizeof(T) <= 8) {
            return copyUnits(units + s, d + s, e - s, null_, stream);
        } else {
            // Units wider than 8 bytes have no combined copy and scan, so they are copied and then
            // searched in a second pass.
            std::memcpy(d + s, units + s, static_cast<size_t>(e - s) * sizeof(T));
            return containsUnit(units + s, e - s, null_);
        }
    };
    bool hasNull;
    if (!pool::parallel(n)) {
        hasNull = copy(0, n);
    } else {
        // Large runs are copied a morsel per worker: the fresh pages are
        // faulted in and the units moved on several cores at once (10M
        // doubles and 20M ints from numpy into new vectors, bench_text_frame's
        // numeric columns: 15-17 ms on one worker, 6-10 ms on 8, load 9-15).
        std::atomic<bool> found{false};
        // Morsels cover separate index ranges, so workers write to separate parts of the new block
        // and share just the `found` flag.
        pool::forMorsels(n, [&](INDEX s, INDEX e) {
            if (copy(s, e)) found.store(true, std::memory_order_relaxed);
        });
        hasNull = found.load();
    }
    // The flag is only raised here: a run without nulls says nothing about the elements already in
    // the vector.
    if (hasNull) containNull_ = true;
    return true;
}

template <class T>
bool RawVector<T>::reserve(INDEX capacity) {
    if (capacity < 0) return false;
    buf_.reserve(capacity);
    return true;
}

// Shrinking keeps the block and leaves containNull_ as it was, even if the last null was cut off;
// hasNull() checks the elements anyway. Growing fills the new elements with nulls, so there the
// flag is certain to be right.
template <class T>
bool RawVector<T>::resize(INDEX size) {
    if (size < 0) return false;
    INDEX old = buf_.size();
    if (size <= old) {
        buf_.setSize(size);
        dropInfiniteNulls(*this, size);
        return true;
    }
    T* d = extend(size - old);
    std::fill(d, d + (size - old), null_);
    containNull_ = true;
    return true;
}

// Only the size goes to 0. The block stays, so a refill up to the old capacity allocates nothing.
template <class T>
void RawVector<T>::clear() {
    buf_.setSize(0);
    containNull_ = false;
    dropInfiniteNulls(*this);
}

// An index outside the vector counts as null, in line with get(), which returns a null element for
// it.
template <class T>
bool RawVector<T>::isNull(INDEX index) const {
    return index < 0 || index >= size() || data()[index] == null_;
}

template <class T>
void RawVector<T>::setNull(INDEX index) {
    checkIndex(index, size());
    data()[index] = null_;
    containNull_ = true;
}

// The range is clipped to the vector instead of rejected. Start -2 with length 5 ends at 3, so in
// a vector of 10 it looks at elements 0 to 2.
template <class T>
bool RawVector<T>::hasNull(INDEX start, INDEX length) const {
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    return end > begin && containsUnit(data() + begin, static_cast<INDEX>(end - begin), null_);
}

// A lowered flag proves there is no null, which spares the scan; a raised one may be out of date,
// so the elements decide. This holds only as long as every write that can store a null raises the
// flag.
template <class T>
bool RawVector<T>::hasNull() const {
    return containNull_ && containsUnit(data(), size(), null_);
}

template <class T>
ConstantSP RawVector<T>::get(INDEX index) const {
    return makeElement(index >= 0 && index < size() ? data()[index] : null_);
}

// The element changes only after the conversion has succeeded. Overwriting the last null does not
// lower containNull_, as that would take a scan of the whole vector.
template <class T>
bool RawVector<T>::set(INDEX index, const ConstantSP& value) {
    if (!value || !value->isScalar() || index < 0 || index >= size()) return false;
    T unit;
    if (!rawFromScalar(*value, unit)) return false;
    data()[index] = unit;
    if (unit == null_) containNull_ = true;
    return true;
}

// With `ranged` false the two zeros are ignored: a scalar is added once and a vector in full.
template <class T>
bool RawVector<T>::append(const ConstantSP& value) {
    return appendValue(value, 0, 0, false);
}

template <class T>
bool RawVector<T>::append(const ConstantSP& value, INDEX start, INDEX length) {
    return appendValue(value, start, length, true);
}

// Serves both append() forms. For a scalar, `length` is a repeat count and `start` is not used: a
// scalar 7 with start 3 and length 4 adds four 7s. For a vector the two select a range of the
// source. Every refusal returns false with the size unchanged.
template <class T>
bool RawVector<T>::appendValue(const ConstantSP& value, INDEX start, INDEX length, bool ranged) {
    if (!value) return false;
    if (value->isScalar()) {
        INDEX n = ranged ? length : 1;
        if (n < 0) return false;
        T unit;
        if (!rawFromScalar(*value, unit)) return false;
        T* d = extend(n);
        std::fill(d, d + n, unit);
        if (n > 0 && unit == null_) containNull_ = true;
        return true;
    }
    if (!value->isArray() || isArrayType(value->getType())) return false;
    auto* source = dynamic_cast<const Vector*>(value.get());
    if (!source) return false;
    if (!ranged) {
        start = 0;
        length = source->size();
    } else if (!validRange(start, length, source->size())) {
        return false;
    }
    if (length == 0) {
        // Nothing is copied, but the conversion is still asked, so an empty vector of an
        // unsuitable type is refused just like a filled one. The probe merely gives it a valid
        // address.
        T probe;
        return rawFromVector(*source, start, 0, &probe);
    }
    INDEX old = size();
    // The units are converted straight into the vector's new tail, without a temporary. `length`
    // was settled before this call, so appending a vector to itself adds its former elements once.
    T* d = extend(length);
    if (!rawFromVector(*source, start, length, d)) {
        // Takes the unset tail out of the vector again. Capacity gained by extend() is kept.
        buf_.setSize(old);
        return false;
    }
    noteWritten(old, length);
    carryInfiniteNullRun(*source, *this, start, length, old);
    return true;
}

// Overwrites existing elements and never changes the size. Unlike set() and append(), it reports a
// bad range or an unsuitable value by throwing. A source vector may be longer than the range; its
// first `length` elements are used.
template <class T>
void RawVector<T>::fill(INDEX start, INDEX length, const ConstantSP& value) {
    checkRange(start, length, size());
    if (!value) throw RuntimeException("Cannot fill a vector with an empty value.");
    if (value->isScalar()) {
        T unit;
        if (!rawFromScalar(*value, unit)) throwIncompatible(*this, *value);
        std::fill(data() + start, data() + start + length, unit);
    } else {
        auto* source = dynamic_cast<const Vector*>(value.get());
        if (!source || isArrayType(source->getType())) throwIncompatible(*this, *value);
        if (source->size() < length)
            throw RuntimeException("The fill vector holds " + std::to_string(source->size()) +
                                   " elements, fewer than the " + std::to_string(length) + " to fill.");
        // Converting into a temporary first means a failed conversion leaves the vector untouched,
        // and a source that is this same vector is read in full before anything is overwritten.
        std::vector<T> units(static_cast<size_t>(length));
        if (length > 0 && !rawFromVector(*source, 0, length, units.data())) throwIncompatible(*this, *value);
        if (length > 0) std::memcpy(data() + start, units.data(), static_cast<size_t>(length) * sizeof(T));
        carryInfiniteNullRun(*source, *this, 0, length, start);
    }
    recomputeNullFlag(start, length);
}

// Returns an independent copy, not a view: later writes to either vector do not show in the other.
template <class T>
ConstantSP RawVector<T>::getSubVector(INDEX start, INDEX length) const {
    checkRange(start, length, size());
    ConstantSP copy = getInstance(length);
    auto* target = static_cast<RawVector<T>*>(copy.get());
    T* d = target->extend(length);
    if (length > 0) std::memcpy(d, data() + start, static_cast<size_t>(length) * sizeof(T));
    // Scanned afresh instead of taken from this vector, whose flag may be raised for a null
    // outside the range or one since overwritten.
    target->containNull_ = containsUnit(d, length, null_);
    carryInfiniteNullRun(*this, *target, start, length, 0);
    return copy;
}

// Returns the position in the whole vector, not relative to `start`, or -1. The range is clipped
// as in hasNull(). Units are compared with ==, so in a floating vector 0.0 also finds -0.0 and a
// NaN target finds nothing.
template <class T>
INDEX RawVector<T>::find(INDEX start, INDEX length, const ConstantSP& target) const {
    if (!target || !target->isScalar()) return -1;
    T unit;
    // The target must be exactly representable: 2.5 is not found among INTs.
    if (!rawFromScalar(*target, unit) || !sameValue(*makeElement(unit), *target)) return -1;
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    const T* d = data();
    for (INDEX i = begin; i < end; ++i)
        if (d[i] == unit) return i;
    return -1;
}

// Looks up many targets in one call. Both paths hand firstPositions() the units together with a
// `valid` mark for each target; `out` needs room for one position per target.
template <class T>
void RawVector<T>::findEach(const Vector& targets, INDEX* out) const {
    const INDEX n = targets.size();
    if (n == 0) return;
    const T* own = data();
    auto xAt = [own](INDEX i) { return own[i]; };
    std::vector<char> valid(static_cast<size_t>(n), 1);
    // Targets of this very type and scale are units as they are.
    if (targets.getType() == getType() && targets.getExtraParamForType() == getExtraParamForType() &&
        targets.getDataArray() != nullptr) {
        // With equal type and equal extra parameter the raw units mean the same on both sides, so
        // they are compared directly, without making a scalar per target.
        const T* units = static_cast<const T*>(targets.getDataArray());
        firstPositions<T>(size(), xAt, n, [units](INDEX j) { return units[j]; }, valid.data(), out);
        return;
    }
    // Else each target as find() takes it: a unit only when exactly one
    // (2.5 is not found among INTs).
    std::vector<T> units(static_cast<size_t>(n));
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX j = from; j < to; ++j) {
            const ConstantSP t = targets.get(j);
            // A target that is empty, not a scalar or not exactly representable gets mark 0. Its
            // units[j] may then hold no meaningful value, so the mark has to be consulted before
            // the unit is used.
            valid[j] = t && t->isScalar() && rawFromScalar(*t, units[j]) && sameValue(*makeElement(units[j]), *t);
        }
    }
    firstPositions<T>(size(), xAt, n, [&units](INDEX j) { return units[j]; }, valid.data(), out);
}

// Hands out a pointer into the vector's own block and ignores the caller's buffer, so nothing is
// copied. The pointer goes stale when the block is moved or released. The unit length must equal
// sizeof(T), since the units are exposed as they lie in memory.
template <class T>
const unsigned char* RawVector<T>::getBinaryConst(INDEX start, int len, int unitLength, unsigned char*) const {
    if (unitLength != static_cast<int>(sizeof(T))) unsupported("getBinaryConst");
    checkRange(start, len, size());
    return reinterpret_cast<const unsigned char*>(data() + start);
}
// The member bodies are in this file only, so these lines decide which unit types link elsewhere.
// PodBuffer also covers unsigned int, for which there is no RawVector.
template class PodBuffer<char>;
template class PodBuffer<short>;
template class PodBuffer<int>;
template class PodBuffer<unsigned int>;
template class PodBuffer<long long>;
template class PodBuffer<float>;
template class PodBuffer<double>;
template class PodBuffer<int128>;
template class RawVector<char>;
template class RawVector<short>;
template class RawVector<int>;
template class RawVector<long long>;
template class RawVector<float>;
template class RawVector<double>;
template class RawVector<int128>;

}  // namespace vecimpl
}  // namespace krv
