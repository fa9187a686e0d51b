// ANY vectors (tuples), boxed vectors of scalar types without a fixed-width
// form, and VOID vectors.
#include <algorithm>
#include <cstring>
#include <limits>

#include "vector/any_vector.h"
#include "value/nesting.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace vecimpl {

namespace {

// Stores tuples, boxed scalars and all-null vectors behind the Vector interface. An AnyVector
// keeps its elements as objects in data_ or, while packed_ is set, inside one typed vector, so
// reads look at packed_ first and changes the typed vector cannot take go through unpack(). Values
// stored as objects pass through admit(), which refuses with an empty pointer. Writers maintain
// containNull_ as a hint: it may stay true after the last null is gone, but must be true while a
// null is present, because hasNull() skips its scan on false. VoidVector stores no elements, just
// a count and a capacity.
void checkSizes(INDEX size, INDEX capacity) {
    if (size < 0 || capacity < 0) throw RuntimeException("The size and capacity of a vector must not be negative.");
}

}  // namespace

// ---- AnyVector ------------------------------------------------------------------------------

AnyVector::~AnyVector() { releaseElements(data_); }

// The capacity may be below the size: (5, 0) reserves and fills 5 slots. Every slot holds the same
// Expression::null_ object, so a vector that is not empty starts with its null flag raised.
AnyVector::AnyVector(INDEX size, INDEX capacity) : Vector(DT_ANY) {
    // Must come before the casts to size_t, which would turn a negative count into a huge one.
    checkSizes(size, capacity);
    data_.reserve(static_cast<size_t>(std::max(size, capacity)));
    data_.assign(static_cast<size_t>(size), Expression::null_);
    containNull_ = size > 0;
}

// The flag comes from a scan that dereferences the pointers, so an empty pointer among the
// elements is not allowed.
AnyVector::AnyVector(std::vector<ConstantSP>&& elements) : Vector(DT_ANY), data_(std::move(elements)) {
    containNull_ = std::any_of(data_.begin(), data_.end(), [](const ConstantSP& e) { return e->isNull(); });
}

// Stored boxed elements are never handed out (get() copies), so slots may share
// one null object.
AnyVector::AnyVector(DATA_TYPE type, const ConstantSP& nullElement, INDEX size, INDEX capacity)
    : Vector(type), null_(nullElement) {
    checkSizes(size, capacity);
    data_.reserve(static_cast<size_t>(std::max(size, capacity)));
    data_.assign(static_cast<size_t>(size), null_);
    containNull_ = size > 0;
}

// Switches an empty tuple to packed storage. The vector is held, not copied, and later set() and
// append() calls write straight into it, which is why nobody else may hold it.
void AnyVector::pack(const VectorSP& values) {
    if (boxed() || size() != 0) throw RuntimeException("Only an empty tuple can be packed.");
    // Elements live in packed_ from here on, so memory reserved for data_ is given up as well.
    data_.clear();
    data_.shrink_to_fit();
    packed_ = values;
    containNull_ = values->hasNull();
}

// Does nothing when the tuple is not packed, so writers can call it without a test. The null flag
// needs no update, because the elements keep their values and only their storage changes.
void AnyVector::unpack() {
    if (!packed_) return;
    VectorSP values = std::move(packed_);
    // size(), get() and the other readers answer from packed_ whenever it is set, so it has to be
    // empty once data_ takes over.
    packed_ = nullptr;
    const INDEX n = values->size();
    data_.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) data_.push_back(values->get(i));
}

ConstantSP AnyVector::nullElement() const { return boxed() ? null_ : Expression::null_; }

// A tuple takes any non-empty value as it is. A boxed vector takes scalars only: a VOID scalar
// becomes the shared typed null, a scalar of another type is refused without conversion, and a
// matching one goes in as a copy, so later changes to the caller's object do not reach the vector.
// Callers must test for an empty result before they store it.
ConstantSP AnyVector::admit(const ConstantSP& value) const {
    if (!value) return ConstantSP();
    if (!boxed()) return value;
    if (!value->isScalar()) return ConstantSP();
    if (value->getType() == DT_VOID) return null_;
    if (value->getType() != getType()) return ConstantSP();
    return value->getValue();
}

bool AnyVector::reserve(INDEX capacity) {
    if (capacity < 0) return false;
    if (packed_) return packed_->reserve(capacity);
    data_.reserve(static_cast<size_t>(capacity));
    return true;
}

// New slots are nulls. Shrinking leaves the flag alone even if the last null was cut off;
// hasNull() then finds that out by scanning. A packed tuple gives up its packed form here whatever
// the new size.
bool AnyVector::resize(INDEX size) {
    if (size < 0) return false;
    unpack();
    // Compared before data_ is resized, since afterwards size() would already be the new size.
    if (size > this->size()) containNull_ = true;
    data_.resize(static_cast<size_t>(size), nullElement());
    return true;
}

void AnyVector::clear() {
    packed_ = nullptr;
    data_.clear();
    containNull_ = false;
}

// The new vector is empty and keeps the mode: boxed with the same type and null, or a plain tuple.
// It is not packed even when this one is.
ConstantSP AnyVector::getInstance(INDEX capacity) const {
    capacity = std::max<INDEX>(capacity, 0);
    if (boxed()) return new AnyVector(getType(), null_, 0, capacity);
    return new AnyVector(0, capacity);
}

// An index outside the vector reads as null instead of raising an error.
bool AnyVector::isNull(INDEX index) const {
    if (index < 0 || index >= size()) return true;
    return packed_ ? packed_->isNull(index) : data_[index]->isNull();
}

void AnyVector::setNull(INDEX index) {
    checkIndex(index, size());
    unpack();
    data_[index] = nullElement();
    containNull_ = true;
}

// The range is clipped to the vector: with 10 elements, start -2 and length 5 scan positions 0 to
// 2. The end is summed in long long so that a large start plus a large length cannot wrap.
bool AnyVector::hasNull(INDEX start, INDEX length) const {
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    if (packed_) return end > begin && packed_->hasNull(begin, static_cast<INDEX>(end - begin));
    for (INDEX i = begin; i < end; ++i)
        if (data_[i]->isNull()) return true;
    return false;
}

// A false flag settles the answer at once. A true one may be out of date, for example after set()
// replaced the only null, so the elements are then scanned.
bool AnyVector::hasNull() const { return containNull_ && hasNull(0, size()); }

ConstantSP AnyVector::get(INDEX index) const {
    // A boxed vector returns a copy of its typed null here, keeping the shared null object inside
    // the vector.
    if (index < 0 || index >= size()) return boxed() ? null_->getValue() : nullElement();
    if (packed_) return packed_->get(index);
    return boxed() ? data_[index]->getValue() : data_[index];
}

// Returns false, with the elements unchanged, for an index out of range or a refused value. A
// packed tuple stays packed only for a scalar of its own element type; storing a string among
// packed integers first turns all of them into objects.
bool AnyVector::set(INDEX index, const ConstantSP& value) {
    if (index < 0 || index >= size()) return false;
    ConstantSP element = admit(value);
    if (!element) return false;
    if (packed_ && element->isScalar() && element->getType() == packed_->getType()) {
        // Copied in, as a packed tuple's elements are copied out.
        if (!packed_->set(index, element)) return false;
        if (element->isNull()) containNull_ = true;
        return true;
    }
    unpack();
    data_[index] = element;
    // The flag is only ever raised here: other elements may still be null, and checking them would
    // make each write cost a full scan.
    if (element->isNull()) containNull_ = true;
    return true;
}

// An element read as a primitive: of a packed tuple, its vector's element.
#define KRV_ANY_ELEMENT(read, null) \
    (index < 0 || index >= size() ? (null) : packed_ ? packed_->read(index) : data_[index]->read())

// In these single reads an index out of range yields the null of the requested type. Otherwise the
// conversion is left to the packed vector or to the element itself.
char AnyVector::getBool(INDEX index) const { return KRV_ANY_ELEMENT(getBool, NULL_BOOL); }
char AnyVector::getChar(INDEX index) const { return KRV_ANY_ELEMENT(getChar, NULL_CHAR); }
short AnyVector::getShort(INDEX index) const { return KRV_ANY_ELEMENT(getShort, NULL_SHORT); }
int AnyVector::getInt(INDEX index) const { return KRV_ANY_ELEMENT(getInt, NULL_INT); }
long long AnyVector::getLong(INDEX index) const { return KRV_ANY_ELEMENT(getLong, NULL_LONG); }
float AnyVector::getFloat(INDEX index) const { return KRV_ANY_ELEMENT(getFloat, NULL_FLOAT); }
double AnyVector::getDouble(INDEX index) const { return KRV_ANY_ELEMENT(getDouble, NULL_DOUBLE); }

#undef KRV_ANY_ELEMENT

std::string AnyVector::getString(INDEX index) const {
    if (index < 0 || index >= size()) return std::string();
    if (packed_) return packed_->getString(index);
    // Tested before descending, so a value nested too deep is written as a fixed text instead of
    // recursing further.
    if (TextDepth::elided()) return ELIDED_TEXT;
    // Each nested value a step of the walk, which stops with its run (a
    // tuple holding a part many times over is written each time).
    checkInterrupt();
    // Has to stay in scope until the nested getString() returns, so that it covers the whole
    // descent into the element.
    TextDepth level;
    return data_[index]->getString();
}

// Bulk reads answer only when every element of the range is a scalar.
template <class D, class Read>
bool AnyVector::readRun(INDEX start, int len, D* buf, Read read) const {
    // On false, buf may be partly written: reading three elements of a tuple whose third is a
    // vector stores two values and then gives up. Callers can use buf only after true.
    if (!validRange(start, len, size())) return false;
    if (packed_) {
        // No scalar test is needed, as a packed tuple holds nothing else. The temporary scalar
        // from get() lives until the end of the statement, long enough for `read` to return its
        // result by value.
        for (int i = 0; i < len; ++i) buf[i] = read(*packed_->get(start + i));
        return true;
    }
    for (int i = 0; i < len; ++i) {
        const Constant& e = *data_[start + i];
        if (!e.isScalar()) return false;
        buf[i] = read(e);
    }
    return true;
}

bool AnyVector::getBool(INDEX start, int len, char* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getBool(); });
}
bool AnyVector::getChar(INDEX start, int len, char* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getChar(); });
}
bool AnyVector::getShort(INDEX start, int len, short* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getShort(); });
}
bool AnyVector::getInt(INDEX start, int len, int* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getInt(); });
}
bool AnyVector::getLong(INDEX start, int len, long long* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getLong(); });
}
bool AnyVector::getFloat(INDEX start, int len, float* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getFloat(); });
}
bool AnyVector::getDouble(INDEX start, int len, double* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getDouble(); });
}
bool AnyVector::getString(INDEX start, int len, std::string* buf) const {
    return readRun(start, len, buf, [](const Constant& e) { return e.getString(); });
}

// A vector of 3 elements adds one element to a tuple but three to a boxed vector, which hands it
// to the range overload. A scalar of the packed type goes into the packed vector; other values
// unpack the tuple first.
bool AnyVector::append(const ConstantSP& value) {
    if (!value) return false;
    if (packed_ && value->isScalar() && value->getType() == packed_->getType()) {
        if (!packed_->append(value)) return false;
        if (value->isNull()) containNull_ = true;
        return true;
    }
    unpack();
    if (boxed() && !value->isScalar()) return append(value, 0, value->size());
    ConstantSP element = admit(value);
    if (!element) return false;
    data_.push_back(element);
    if (element->isNull()) containNull_ = true;
    return true;
}

bool AnyVector::append(const ConstantSP& value, INDEX start, INDEX length) {
    if (!value || length < 0) return false;
    unpack();
    // Elements are collected here before data_ grows. A refusal halfway therefore adds nothing,
    // and `value` may be this very vector, since data_ does not move while it is being read.
    std::vector<ConstantSP> elements;
    elements.reserve(static_cast<size_t>(length));
    // `start` has no meaning for a scalar and is ignored; the admitted object is repeated `length`
    // times.
    if (value->isScalar()) {
        ConstantSP element = admit(value);
        if (!element) return false;
        elements.assign(static_cast<size_t>(length), element);
    } else {
        if (!value->isArray() || !validRange(start, length, value->size())) return false;
        for (INDEX k = 0; k < length; ++k) {
            ConstantSP element = admit(value->get(start + k));
            if (!element) return false;
            elements.push_back(std::move(element));
        }
    }
    // Summed in long long, because 2147483647 + 1 would overflow INDEX before it could be
    // compared.
    if (static_cast<long long>(size()) + length > std::numeric_limits<INDEX>::max())
        throw RuntimeException("A vector cannot hold more than 2147483647 elements.");
    for (auto& e : elements) {
        if (e->isNull()) containNull_ = true;
        data_.push_back(std::move(e));
    }
    return true;
}

// A scalar (the same object for ANY) in every slot, or the elements of a vector.
void AnyVector::fill(INDEX start, INDEX length, const ConstantSP& value) {
    checkRange(start, length, size());
    if (!value) throw RuntimeException("Cannot fill a vector with an empty value.");
    unpack();
    // As in the range append, all replacements are admitted first, so an incompatible element
    // throws before any slot is overwritten.
    std::vector<ConstantSP> elements;
    if (value->isScalar()) {
        ConstantSP element = admit(value);
        if (!element) throwIncompatible(*this, *value);
        elements.assign(static_cast<size_t>(length), element);
    } else {
        if (!value->isArray()) throwIncompatible(*this, *value);
        if (value->size() < length)
            throw RuntimeException("The fill vector holds " + std::to_string(value->size()) +
                                   " elements, fewer than the " + std::to_string(length) + " to fill.");
        for (INDEX k = 0; k < length; ++k) {
            ConstantSP element = admit(value->get(k));
            if (!element) throwIncompatible(*this, *value);
            elements.push_back(std::move(element));
        }
    }
    std::move(elements.begin(), elements.end(), data_.begin() + start);
    // The flag says the vector may hold a null: a fill costs its own length.
    const bool written = hasNull(start, length);
    // A null written raises the flag. Without one, the flag can be lowered only when the fill
    // covered the whole vector: filling 2 of 5 slots says nothing about the other 3.
    if (written || (start == 0 && length == size())) containNull_ = written;
}

// A packed tuple yields a packed slice. Otherwise the pointers are copied, so the slice shares its
// element objects with this vector. Both paths carry over the columnar tuple type.
ConstantSP AnyVector::getSubVector(INDEX start, INDEX length) const {
    checkRange(start, length, size());
    if (packed_) {
        auto* copy = new AnyVector(0, 0);
        // Takes ownership before pack() runs, so the new vector is freed if a later step throws.
        ConstantSP result(copy);
        copy->pack(packed_->getSubVector(start, length).staticCast<Vector>());
        copy->setColumnarTuple(getColumnarTupleType());
        return result;
    }
    auto* copy = boxed() ? new AnyVector(getType(), null_, 0, length) : new AnyVector(0, length);
    ConstantSP result(copy);
    copy->data_.assign(data_.begin() + start, data_.begin() + start + length);
    // Computed from the slice alone, so a slice without nulls gets a false flag even if this
    // vector has some.
    copy->containNull_ = copy->hasNull(0, length);
    copy->setColumnarTuple(getColumnarTupleType());
    return result;
}

// Clips the range as hasNull() does and returns the first match as a position in the whole vector,
// not relative to `start`, or -1.
INDEX AnyVector::find(INDEX start, INDEX length, const ConstantSP& target) const {
    if (!target) return -1;
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    for (INDEX i = begin; i < end; ++i)
        if (sameValue(packed_ ? *packed_->get(i) : *data_[i], *target)) return i;
    return -1;
}

// ---- VoidVector ------------------------------------------------------------------------------

VoidVector::VoidVector(INDEX size, INDEX capacity) : Vector(DT_VOID), size_(size), capacity_(std::max(size, capacity)) {
    checkSizes(size, capacity);
    containNull_ = size > 0;
}

// Capacity is a number that only grows here; no memory stands behind it.
bool VoidVector::reserve(INDEX capacity) {
    if (capacity < 0) return false;
    capacity_ = std::max(capacity_, capacity);
    return true;
}

bool VoidVector::resize(INDEX size) {
    if (size < 0) return false;
    size_ = size;
    capacity_ = std::max(capacity_, size);
    containNull_ = size > 0;
    return true;
}

void VoidVector::clear() {
    size_ = 0;
    containNull_ = false;
}

ConstantSP VoidVector::getInstance(INDEX capacity) const { return new VoidVector(0, std::max<INDEX>(capacity, 0)); }

// Every element is null, so the question is just whether the clipped range is non-empty: with size
// 3, start 2 and length 5 give 3 > 2, true; start 3 gives 3 > 3, false.
bool VoidVector::hasNull(INDEX start, INDEX length) const {
    return std::min<long long>(static_cast<long long>(start) + length, size_) > std::max<INDEX>(start, 0);
}

ConstantSP VoidVector::get(INDEX) const { return new Void(true, false); }

// There is nothing to store; the result only tells whether the index and the value would be
// acceptable.
bool VoidVector::set(INDEX index, const ConstantSP& value) {
    return value && value->isScalar() && value->getType() == DT_VOID && index >= 0 && index < size_;
}

bool VoidVector::append(const ConstantSP& value) {
    if (!value) return false;
    return append(value, 0, value->isScalar() ? 1 : value->size());
}

// Only the count changes. A scalar counts `length` times with `start` ignored, while a vector must
// really contain the range.
bool VoidVector::append(const ConstantSP& value, INDEX start, INDEX length) {
    if (!value || value->getType() != DT_VOID || length < 0) return false;
    if (!value->isScalar() && (!value->isArray() || !validRange(start, length, value->size()))) return false;
    if (static_cast<long long>(size_) + length > std::numeric_limits<INDEX>::max())
        throw RuntimeException("A vector cannot hold more than 2147483647 elements.");
    size_ += length;
    capacity_ = std::max(capacity_, size_);
    if (length > 0) containNull_ = true;
    return true;
}

// Serves the bulk reads below. A bad range returns false and leaves buf untouched.
template <class D>
static bool fillNulls(INDEX start, int len, INDEX size, D* buf, D null) {
    if (!validRange(start, len, size)) return false;
    std::fill(buf, buf + len, null);
    return true;
}

bool VoidVector::getBool(INDEX start, int len, char* buf) const { return fillNulls(start, len, size_, buf, NULL_BOOL); }
bool VoidVector::getChar(INDEX start, int len, char* buf) const { return fillNulls(start, len, size_, buf, NULL_CHAR); }
bool VoidVector::getShort(INDEX start, int len, short* buf) const {
    return fillNulls(start, len, size_, buf, NULL_SHORT);
}
bool VoidVector::getInt(INDEX start, int len, int* buf) const { return fillNulls(start, len, size_, buf, NULL_INT); }
bool VoidVector::getLong(INDEX start, int len, long long* buf) const {
    return fillNulls(start, len, size_, buf, NULL_LONG);
}
bool VoidVector::getFloat(INDEX start, int len, float* buf) const {
    return fillNulls(start, len, size_, buf, NULL_FLOAT);
}
bool VoidVector::getDouble(INDEX start, int len, double* buf) const {
    return fillNulls(start, len, size_, buf, NULL_DOUBLE);
}
bool VoidVector::getString(INDEX start, int len, std::string* buf) const {
    return fillNulls(start, len, size_, buf, std::string());
}
// The scale is ignored, since the decimal null is the same stored value at every scale.
bool VoidVector::getDecimal32(INDEX start, int len, int, int* buf) const {
    return fillNulls(start, len, size_, buf, NULL_INT);
}
bool VoidVector::getDecimal64(INDEX start, int len, int, long long* buf) const {
    return fillNulls(start, len, size_, buf, NULL_LONG);
}
bool VoidVector::getDecimal128(INDEX start, int len, int, int128* buf) const {
    return fillNulls(start, len, size_, buf, NULL_INT128_DECIMAL);
}

// All slots point at one static byte, so callers must not write through the returned pointers.
char** VoidVector::getStringConst(INDEX start, int len, char** buf) const {
    static char empty[1] = {0};
    checkRange(start, len, size_);
    std::fill(buf, buf + len, static_cast<char*>(empty));
    return buf;
}

KalvString** VoidVector::getStringConst(INDEX start, int len, KalvString** buf) const {
    static KalvString* empty = new KalvString();  // never destroyed: valid at exit
    checkRange(start, len, size_);
    std::fill(buf, buf + len, empty);
    return buf;
}

// Null units: zeros for 16-byte types, the smallest value for decimal widths.
const unsigned char* VoidVector::getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const {
    checkRange(start, len, size_);
    for (int i = 0; i < len; ++i) {
        // Widened before multiplying: 200 million units of 16 bytes lie beyond the range of int.
        // The memcpy calls below also let buf have any alignment.
        unsigned char* out = buf + static_cast<size_t>(i) * unitLength;
        if (unitLength == 4) {
            int v = NULL_INT;
            std::memcpy(out, &v, 4);
        } else if (unitLength == 8) {
            long long v = NULL_LONG;
            std::memcpy(out, &v, 8);
        } else if (unitLength == 16) {
            std::memset(out, 0, 16);
        } else {
            unsupported("getBinaryConst");
        }
    }
    return buf;
}

void VoidVector::fill(INDEX start, INDEX length, const ConstantSP& value) {
    checkRange(start, length, size_);
    if (!value || value->getType() != DT_VOID) throw RuntimeException("A VOID vector holds only VOID values.");
}

ConstantSP VoidVector::getSubVector(INDEX start, INDEX length) const {
    checkRange(start, length, size_);
    return new VoidVector(length, length);
}

// Only a null scalar can match, and then the first position of the clipped range is the answer.
INDEX VoidVector::find(INDEX start, INDEX length, const ConstantSP& target) const {
    if (!target || !target->isScalar() || !target->isNull()) return -1;
    return hasNull(start, length) ? std::max<INDEX>(start, 0) : -1;
}

}  // namespace vecimpl
}  // namespace krv
