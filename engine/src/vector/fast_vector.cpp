// The fixed-width numeric and temporal vectors (FastVector) over the shared
// RawVector storage.
#include "vector/fast_vector.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "runtime/worker_pool.h"
#include "vector/fast_vector_units.h"

namespace krv {
namespace vecimpl {

namespace {

// The units of a run written in place, as appending them stores them: NaN
// and the infinities become the null.
template <class F>
void replaceUnstored(F* p, INDEX n) {
    // Works on units already copied into the vector, so it has to run before they are scanned for
    // nulls; otherwise a NaN turned into a null here would go unnoticed.
    for (INDEX i = 0; i < n; ++i)
        if (!__builtin_isfinite(p[i])) p[i] = nullOf<F>();
}

// Shortest text that reads back as the same value.
template <class F>
std::string shortestText(F v) {
    // to_chars without a precision writes the shortest form that reads back, so 0.1 gives "0.1".
    // The longest double takes 24 characters, which is why the error code is not looked at. No
    // terminating zero is written, so the string is built from the end pointer.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, res.ptr);
}

}  // namespace

// ---- FastVector --------------------------------------------------------------------------

template <class T>
FastVector<T>::FastVector(DATA_TYPE type, INDEX size, INDEX capacity)
    : RawVector<T>(type, nullOf<T>(), size, capacity, T(0)) {}

template <class T>
ConstantSP FastVector<T>::getInstance(INDEX capacity) const {
    // Gives an empty vector of the same type; a negative capacity counts as 0.
    return new FastVector<T>(this->getType(), 0, std::max<INDEX>(capacity, 0));
}

template <class T>
ConstantSP FastVector<T>::makeElement(T unit) const {
    // The unit type picks the branch at compile time. The vector's type is passed along because
    // several types share one unit type, such as the temporal ones stored as whole numbers.
    if constexpr (std::is_floating_point<T>::value) return makeFloatingScalar(this->getType(), unit);
    else return makeIntegralScalar(this->getType(), unit);
}

// Decides by type alone whether a source may be stored here at all. Passing it does not mean every
// value fits: a DOUBLE source is accepted by an INT vector, and each value is checked later on
// conversion.
template <class T>
bool FastVector<T>::accepts(DATA_TYPE sourceType) const {
    // VOID carries no values, only nulls, and every type has a null.
    if (sourceType == DT_VOID) return true;
    DATA_CATEGORY source = Util::getCategory(sourceType);
    switch (Util::getCategory(this->getType())) {
        case LOGICAL:
            return source == LOGICAL;
        case INTEGRAL:
            // Decimals are not accepted by the whole types, though they are by the floating ones
            // below.
            return source == LOGICAL || source == INTEGRAL || source == FLOATING;
        case FLOATING:
            return source == LOGICAL || source == INTEGRAL || source == FLOATING || source == DENARY;
        default:  // temporal: the same type only
            return sourceType == this->getType();
    }
}

template <class T>
bool FastVector<T>::rawFromScalar(const Constant& value, T& out) const {
    // On a refused type, out is left as it was, so callers must look at the result before using
    // it.
    if (!accepts(value.getType())) return false;
    // Nulls are settled before any value is read, so the source's sentinel never enters the
    // conversion.
    if (value.isNull()) {
        out = this->null_;
        return true;
    }
    // A FLOAT scalar's NaN or infinity is the null here, as every vector
    // stores it (convertUnit).
    DATA_CATEGORY c = value.getCategory();
    // Whole values take the other path because double would lose digits: 9007199254740993 is a
    // valid LONG but has no exact double. The true argument asks for a value that does not fit to
    // be refused instead of cut.
    if (c == FLOATING || c == DENARY) return convertUnit<double, T>(value.getDouble(), out, true, false);
    return convertUnit<long long, T>(value.getLong(), out, true, false);
}

// Fills out with length units converted from source. On false, out may hold part of the run and
// must be discarded.
template <class T>
bool FastVector<T>::rawFromVector(const Vector& source, INDEX start, INDEX length, T* out) const {
    DATA_TYPE st = source.getType();
    if (!accepts(st)) return false;
    if (st == DT_VOID) {
        std::fill(out, out + length, this->null_);
        return true;
    }
    DATA_CATEGORY c = Util::getCategory(st);
    bool floatingSource = c == FLOATING || c == DENARY;
    // Reads that cannot fail go straight into `out`; narrowing ones go
    // through a buffer and refuse a value that does not fit.
    bool direct;
    // A double takes every accepted source directly. A float does so for whole and FLOAT sources
    // but not for DOUBLE or decimals. A whole type needs a whole source whose unit is no wider:
    // INT into LONG is direct, while LONG into INT is checked value by value.
    if constexpr (std::is_same<T, double>::value) direct = true;
    else if constexpr (std::is_same<T, float>::value) direct = !floatingSource || st == DT_FLOAT;
    else direct = !floatingSource && source.getUnitLength() <= static_cast<int>(sizeof(T));
    if (direct) {
        // A large run of a vector of this very type is copied in parts on
        // the pool: the copy into new memory is mostly page faults, which
        // the threads take at once. Measured on 8 workers against 1 (8
        // cores shared with other work): 1M LONG rows 1.7 ms against
        // 4.8 ms, 600k INT 0.19 against 1.09 ms, 300k CHAR 94 against 129 us.
        const auto* same = st == this->getType() && pool::parallel(length)
                               ? dynamic_cast<const FastVector<T>*>(&source)
                               : nullptr;
        // The type and length are tested first, so the cast is tried only for large runs. Equal
        // types do not prove equal storage, since another class may hold the same type; the cast
        // then gives null and the ordinary read below is used.
        if (same) {
            const T* from = same->data() + start;
            // Each part writes its own stretch of out, so the threads need no lock. Nulls are
            // copied as they are, since both vectors use the same sentinel.
            pool::forMorsels(length, [&](INDEX s, INDEX e) {
                std::memcpy(out + s, from + s, static_cast<size_t>(e - s) * sizeof(T));
            });
            return true;
        }
        return readAs(source, start, length, out);
    }
    // The buffer lives on the stack: 512 values of 8 bytes make 4 KB, whatever the length of the
    // run.
    constexpr int CHUNK_SIZE = 512;
    for (INDEX off = 0; off < length; off += CHUNK_SIZE) {
        // The last part may be shorter: 1300 units are taken as 512, 512 and 276.
        int n = static_cast<int>(std::min<INDEX>(CHUNK_SIZE, length - off));
        bool ok;
        if (floatingSource) {
            double tmp[CHUNK_SIZE];
            // The conversion runs only if the read succeeded, as tmp is uninitialized otherwise.
            ok = source.getDouble(start + off, n, tmp) && convertUnits(tmp, n, out + off, true, false);
        } else {
            long long tmp[CHUNK_SIZE];
            ok = source.getLong(start + off, n, tmp) && convertUnits(tmp, n, out + off, true, false);
        }
        // One value that does not fit refuses the whole run, though earlier parts are already in
        // out.
        if (!ok) return false;
    }
    return true;
}

template <class T>
template <class S>
bool FastVector<T>::appendRun(const S* buf, int len) {
    if (len < 0) return false;
    if (len == 0) return true;
    // A char run appended to a BOOL vector is taken as BOOL units already. Other types are reduced
    // to a truth value, so an int 256 becomes 1 and not its low byte, 0.
    bool toBool = this->getType() == DT_BOOL && !std::is_same<S, char>::value;
    if constexpr (std::is_same<S, T>::value) {
        if (!toBool) return this->appendUnits(buf, len);
    }
    // Growing the vector may move its storage and leave buf dangling, so a run taken from the
    // vector itself is copied first. The copy lies outside the storage, so the second call does
    // not come back here.
    if (this->buf_.owns(buf)) {
        std::vector<S> copy(buf, buf + len);
        return appendRun(copy.data(), len);
    }
    INDEX old = this->size();
    // The size grows before the values are known to fit, and d points at the new places. That is
    // why the old size is kept.
    T* d = this->extend(len);
    if (!convertUnits(buf, len, d, true, toBool)) {
        // Cuts off the units just added, so a refused append leaves the vector at its former
        // length.
        this->buf_.setSize(old);
        return false;
    }
    // Called only once the units are final, so that a refused run leaves no trace in the null
    // tracking.
    this->noteWritten(old, len);
    return true;
}

template <class T>
bool FastVector<T>::appendBool(const char* buf, int len) { return appendRun(buf, len); }
template <class T>
bool FastVector<T>::appendChar(const char* buf, int len) { return appendRun(buf, len); }
template <class T>
bool FastVector<T>::appendShort(const short* buf, int len) { return appendRun(buf, len); }
template <class T>
bool FastVector<T>::appendInt(const int* buf, int len) { return appendRun(buf, len); }
template <class T>
bool FastVector<T>::appendLong(const long long* buf, int len) { return appendRun(buf, len); }
template <class T>
bool FastVector<T>::appendFloat(const float* buf, int len) { return appendRun(buf, len); }
template <class T>
bool FastVector<T>::appendDouble(const double* buf, int len) { return appendRun(buf, len); }

// Reads: the same unit type copies; others convert, nulls becoming D's
// sentinel. BOOL reads of a non-BOOL vector give 1 or 0.
template <class T>
template <class D>
bool FastVector<T>::readRun(INDEX start, int len, D* buf) const {
    if (!validRange(start, len, this->size())) return false;
    const T* src = this->data() + start;
    if constexpr (std::is_same<D, T>::value) {
        if (len > 0) std::memcpy(buf, src, static_cast<size_t>(len) * sizeof(T));
        return true;
    }
    // Nothing is refused in this mode, so the result is not looked at.
    convertUnits(src, len, buf, false, false);
    return true;
}

// Gives a pointer to the run as D: the vector's own storage when the types match, else buf filled
// with converted units. Callers must use the pointer returned, as buf may be left unfilled.
template <class T>
template <class D>
D* FastVector<T>::window(INDEX start, int len, D* buf) const {
    checkRange(start, len, this->size());
    // The cast drops const because the const and the writable accessors share this body. The const
    // ones add it back through their return type.
    if constexpr (std::is_same<D, T>::value) return const_cast<T*>(this->data()) + start;
    convertUnits(this->data() + start, len, buf, false, false);
    return buf;
}

template <class T>
bool FastVector<T>::getBool(INDEX start, int len, char* buf) const {
    if (this->getType() == DT_BOOL) return readRun(start, len, buf);
    if (!validRange(start, len, this->size())) return false;
    // CHAR vectors come this way too, although their units have the right width, because the
    // result must be 1 or 0: a CHAR of 5 reads as 1.
    convertUnits(this->data() + start, len, buf, false, true);
    return true;
}
template <class T>
bool FastVector<T>::getChar(INDEX start, int len, char* buf) const { return readRun(start, len, buf); }
template <class T>
bool FastVector<T>::getShort(INDEX start, int len, short* buf) const { return readRun(start, len, buf); }
template <class T>
bool FastVector<T>::getInt(INDEX start, int len, int* buf) const { return readRun(start, len, buf); }
template <class T>
bool FastVector<T>::getLong(INDEX start, int len, long long* buf) const { return readRun(start, len, buf); }
template <class T>
bool FastVector<T>::getFloat(INDEX start, int len, float* buf) const { return readRun(start, len, buf); }
template <class T>
bool FastVector<T>::getDouble(INDEX start, int len, double* buf) const { return readRun(start, len, buf); }

template <class T>
bool FastVector<T>::getString(INDEX start, int len, std::string* buf) const {
    if (!validRange(start, len, this->size())) return false;
    for (int i = 0; i < len; ++i) buf[i] = getString(start + i);
    return true;
}

template <class T>
const char* FastVector<T>::getBoolConst(INDEX start, int len, char* buf) const {
    // Only BOOL storage can be handed out as it is. A CHAR vector has the same unit type, but its
    // values still need reducing to 1 or 0.
    if (this->getType() == DT_BOOL) return window(start, len, buf);
    checkRange(start, len, this->size());
    convertUnits(this->data() + start, len, buf, false, true);
    return buf;
}
template <class T>
const char* FastVector<T>::getCharConst(INDEX start, int len, char* buf) const { return window(start, len, buf); }
template <class T>
const short* FastVector<T>::getShortConst(INDEX start, int len, short* buf) const { return window(start, len, buf); }
template <class T>
const int* FastVector<T>::getIntConst(INDEX start, int len, int* buf) const { return window(start, len, buf); }
template <class T>
const long long* FastVector<T>::getLongConst(INDEX start, int len, long long* buf) const {
    return window(start, len, buf);
}
template <class T>
const float* FastVector<T>::getFloatConst(INDEX start, int len, float* buf) const { return window(start, len, buf); }
template <class T>
const double* FastVector<T>::getDoubleConst(INDEX start, int len, double* buf) const {
    return window(start, len, buf);
}

// On an INT vector the caller writes straight into storage, and the null flag does not learn of
// it. Passing the pointer back to the run setter completes the write: writeRun sees its own
// storage, skips the copy and only records nulls. With other unit types that same call converts
// buf back into the vector.
template <class T>
int* FastVector<T>::getIntBuffer(INDEX start, int len, int* buf) { return window(start, len, buf); }
template <class T>
long long* FastVector<T>::getLongBuffer(INDEX start, int len, long long* buf) { return window(start, len, buf); }
template <class T>
double* FastVector<T>::getDoubleBuffer(INDEX start, int len, double* buf) { return window(start, len, buf); }

// Run setters convert like the single setters (narrowing keeps the low bits);
// a buffer that is the vector's own storage is only checked for nulls.
template <class T>
template <class S>
bool FastVector<T>::writeRun(INDEX start, int len, const S* buf) {
    if (!validRange(start, len, this->size())) return false;
    T* d = this->data() + start;
    bool toBool = this->getType() == DT_BOOL && !std::is_same<S, char>::value;
    if constexpr (std::is_same<S, T>::value) {
        if (!toBool) {
            // memmove and not memcpy, because buf may overlap the target, for instance when a run
            // is shifted within the same vector.
            if (len > 0 && static_cast<const void*>(buf) != d)
                std::memmove(d, buf, static_cast<size_t>(len) * sizeof(T));
            // Neither DOUBLE nor FLOAT holds a NaN or an infinity.
            if constexpr (std::is_floating_point<T>::value) replaceUnstored(d, len);
            // Comes after the replacement of NaN and infinities, so the nulls made there are
            // recorded too.
            this->noteWritten(start, len);
            return true;
        }
    }
    // Unlike an append, this does not refuse a value that is too large.
    convertUnits(buf, len, d, false, toBool);
    this->noteWritten(start, len);
    return true;
}

template <class T>
bool FastVector<T>::setBool(INDEX start, int len, const char* buf) { return writeRun(start, len, buf); }
template <class T>
bool FastVector<T>::setChar(INDEX start, int len, const char* buf) { return writeRun(start, len, buf); }
template <class T>
bool FastVector<T>::setShort(INDEX start, int len, const short* buf) { return writeRun(start, len, buf); }
template <class T>
bool FastVector<T>::setInt(INDEX start, int len, const int* buf) { return writeRun(start, len, buf); }
template <class T>
bool FastVector<T>::setLong(INDEX start, int len, const long long* buf) { return writeRun(start, len, buf); }
template <class T>
bool FastVector<T>::setFloat(INDEX start, int len, const float* buf) { return writeRun(start, len, buf); }
template <class T>
bool FastVector<T>::setDouble(INDEX start, int len, const double* buf) { return writeRun(start, len, buf); }

template <class T>
template <class S>
void FastVector<T>::writeOne(INDEX index, S v) {
    // Writing outside the vector is an error, whereas the single reads answer such an index with a
    // null.
    checkIndex(index, this->size());
    bool toBool = this->getType() == DT_BOOL && !std::is_same<S, char>::value;
    T& unit = this->data()[index];
    // A NaN or an infinity becomes the null (convertUnit).
    convertUnit(v, unit, false, toBool);
    // Looks at the stored unit and not at v, since the conversion itself can produce the null. The
    // flag is only raised here; overwriting a null does not lower it, so it may stay set after the
    // last null has gone.
    if (unit == this->null_) this->containNull_ = true;
}

template <class T>
void FastVector<T>::setBool(INDEX index, char v) { writeOne(index, v); }
template <class T>
void FastVector<T>::setChar(INDEX index, char v) { writeOne(index, v); }
template <class T>
void FastVector<T>::setShort(INDEX index, short v) { writeOne(index, v); }
template <class T>
void FastVector<T>::setInt(INDEX index, int v) { writeOne(index, v); }
template <class T>
void FastVector<T>::setLong(INDEX index, long long v) { writeOne(index, v); }
template <class T>
void FastVector<T>::setFloat(INDEX index, float v) { writeOne(index, v); }
template <class T>
void FastVector<T>::setDouble(INDEX index, double v) { writeOne(index, v); }

template <class T>
template <class D>
D FastVector<T>::readOne(INDEX index) const {
    // An index outside the vector reads as D's null, without an exception.
    if (index < 0 || index >= this->size()) return nullOf<D>();
    D out;
    convertUnit(this->data()[index], out, false, false);
    return out;
}

template <class T>
char FastVector<T>::getBool(INDEX index) const {
    // A bad index is sent to readOne for its null, so the direct access below sees only valid
    // ones. BOOL units need no reduction to 1 or 0.
    if (this->getType() == DT_BOOL || index < 0 || index >= this->size()) return readOne<char>(index);
    char out;
    convertUnit(this->data()[index], out, false, true);
    return out;
}
template <class T>
char FastVector<T>::getChar(INDEX index) const { return readOne<char>(index); }
template <class T>
short FastVector<T>::getShort(INDEX index) const { return readOne<short>(index); }
template <class T>
int FastVector<T>::getInt(INDEX index) const { return readOne<int>(index); }
template <class T>
long long FastVector<T>::getLong(INDEX index) const { return readOne<long long>(index); }
template <class T>
float FastVector<T>::getFloat(INDEX index) const { return readOne<float>(index); }
template <class T>
double FastVector<T>::getDouble(INDEX index) const { return readOne<double>(index); }

// The text of an element, as its scalar would give it.
template <class T>
std::string FastVector<T>::getString(INDEX index) const {
    // Must come first, or the sentinel would be printed as a number or a date.
    if (this->isNull(index)) return std::string();
    T unit = this->data()[index];
    DATA_TYPE type = this->getType();
    if constexpr (std::is_floating_point<T>::value) {
        return shortestText(unit);
    } else {
        if (type == DT_BOOL) return unit != 0 ? "true" : "false";
        // Temporal units are plain whole numbers, so only the vector's type tells how to write
        // them.
        if (Util::getCategory(type) == TEMPORAL) return formatTemporal(type, unit);
        // Widened so that one call serves every whole type. A CHAR prints as its number, 65 as
        // "65" and not as a letter.
        return std::to_string(static_cast<long long>(unit));
    }
}
// The member bodies are in this source file, so a further unit type needs a line here to link.
template class FastVector<char>;
template class FastVector<short>;
template class FastVector<int>;
template class FastVector<long long>;
template class FastVector<float>;
template class FastVector<double>;

}  // namespace vecimpl
}  // namespace krv
