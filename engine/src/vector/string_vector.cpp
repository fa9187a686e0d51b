// STRING and BLOB vectors: one std::string per element, exact bytes.
#include <algorithm>
#include <limits>

#include "vector/string_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace vecimpl {

namespace {

bool literal(DATA_TYPE type) { return type == DT_VOID || Util::getCategory(type) == LITERAL; }

}  // namespace

StringVector::StringVector(bool blob, INDEX size, INDEX capacity) : Vector(blob ? DT_BLOB : DT_STRING) {
    if (size < 0 || capacity < 0) throw RuntimeException("The size and capacity of a vector must not be negative.");
    data_.reserve(static_cast<size_t>(std::max(size, capacity)));
    data_.resize(static_cast<size_t>(size));
    containNull_ = size > 0;
}

bool StringVector::reserve(INDEX capacity) {
    if (capacity < 0) return false;
    data_.reserve(static_cast<size_t>(capacity));
    return true;
}

bool StringVector::resize(INDEX size) {
    if (size < 0) return false;
    if (size > this->size()) containNull_ = true;
    data_.resize(static_cast<size_t>(size));
    return true;
}

void StringVector::clear() {
    data_.clear();
    containNull_ = false;
}

ConstantSP StringVector::getInstance(INDEX capacity) const {
    return new StringVector(getType() == DT_BLOB, 0, std::max<INDEX>(capacity, 0));
}

bool StringVector::isNull(INDEX index) const { return index < 0 || index >= size() || data_[index].empty(); }

void StringVector::setNull(INDEX index) {
    checkIndex(index, size());
    data_[index].clear();
    containNull_ = true;
}

bool StringVector::hasNull(INDEX start, INDEX length) const {
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    for (INDEX i = begin; i < end; ++i)
        if (data_[i].empty()) return true;
    return false;
}

bool StringVector::hasNull() const { return containNull_ && hasNull(0, size()); }

ConstantSP StringVector::get(INDEX index) const {
    return new String(index >= 0 && index < size() ? data_[index] : std::string(), getType() == DT_BLOB);
}

std::string StringVector::getString(INDEX index) const {
    return index >= 0 && index < size() ? data_[index] : std::string();
}

bool StringVector::set(INDEX index, const ConstantSP& value) {
    if (!value || !value->isScalar() || !literal(value->getType()) || index < 0 || index >= size()) return false;
    data_[index] = value->getString();
    if (data_[index].empty()) containNull_ = true;
    return true;
}

void StringVector::setString(INDEX index, const std::string& v) {
    checkIndex(index, size());
    data_[index] = v;
    if (v.empty()) containNull_ = true;
}

bool StringVector::literalTexts(const Constant& value, INDEX start, INDEX length,
                                std::vector<std::string>& out) const {
    if (!literal(value.getType())) return false;
    out.resize(static_cast<size_t>(length));
    if (value.getType() == DT_VOID) return true;
    auto& source = static_cast<const Vector&>(value);
    return source.getString(start, static_cast<int>(length), out.data());
}

bool StringVector::appendLiteral(const ConstantSP& value, INDEX start, INDEX length, bool ranged) {
    if (!value || !literal(value->getType())) return false;
    if (value->isScalar()) {
        INDEX n = ranged ? length : 1;
        if (n < 0) return false;
        std::string text = value->getString();
        if (n > 0 && text.empty()) containNull_ = true;
        data_.insert(data_.end(), static_cast<size_t>(n), text);
        return true;
    }
    auto* source = dynamic_cast<const Vector*>(value.get());
    if (!source || !value->isArray()) return false;
    if (!ranged) {
        start = 0;
        length = source->size();
    } else if (!validRange(start, length, source->size())) {
        return false;
    }
    if (static_cast<long long>(size()) + length > std::numeric_limits<INDEX>::max())
        throw RuntimeException("A vector cannot hold more than 2147483647 elements.");
    size_t old = data_.size();
    // Reserve first: the source may be this vector, and its texts must not move.
    if (old + length > data_.capacity()) data_.reserve(std::max(old + length, 2 * data_.capacity()));
    if (value->getType() == DT_VOID) {
        data_.resize(old + length);
    } else {
        constexpr int CHUNK_SIZE = 512;
        KalvString* texts[CHUNK_SIZE];
        for (INDEX off = 0; off < length; off += CHUNK_SIZE) {
            int n = static_cast<int>(std::min<INDEX>(CHUNK_SIZE, length - off));
            KalvString** w = source->getStringConst(start + off, n, texts);
            for (int k = 0; k < n; ++k) data_.push_back(*w[k]);
        }
    }
    if (!containNull_ && hasNull(static_cast<INDEX>(old), length)) containNull_ = true;
    return true;
}

bool StringVector::append(const ConstantSP& value) { return appendLiteral(value, 0, 0, false); }

bool StringVector::append(const ConstantSP& value, INDEX start, INDEX length) {
    return appendLiteral(value, start, length, true);
}

bool StringVector::appendString(const std::string* buf, int len) {
    if (len < 0) return false;
    // Copy first when the texts are this vector's own (growth would move them).
    if (len > 0 && buf >= data_.data() && buf < data_.data() + data_.size()) {
        std::vector<std::string> copy(buf, buf + len);
        return appendString(copy.data(), len);
    }
    size_t old = data_.size();
    data_.insert(data_.end(), buf, buf + len);
    if (!containNull_ && hasNull(static_cast<INDEX>(old), len)) containNull_ = true;
    return true;
}

bool StringVector::appendString(const char** buf, int len) {
    if (len < 0) return false;
    data_.reserve(data_.size() + static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) {
        data_.emplace_back(buf[i] ? buf[i] : "");
        if (data_.back().empty()) containNull_ = true;
    }
    return true;
}

bool StringVector::appendString(const std::string_view* texts, int n) {
    if (n < 0) return false;
    // Geometric growth: batches appended one after another stay linear.
    const size_t needed = data_.size() + static_cast<size_t>(n);
    if (needed > data_.capacity()) data_.reserve(std::max(needed, 2 * data_.capacity()));
    bool anyEmpty = false;
    for (int i = 0; i < n; ++i) {
        data_.emplace_back(texts[i].data(), texts[i].size());
        anyEmpty |= texts[i].empty();
    }
    if (anyEmpty) containNull_ = true;
    return true;
}

bool StringVector::getString(INDEX start, int len, std::string* buf) const {
    if (!validRange(start, len, size())) return false;
    std::copy(data_.begin() + start, data_.begin() + start + len, buf);
    return true;
}

char** StringVector::getStringConst(INDEX start, int len, char** buf) const {
    checkRange(start, len, size());
    for (int i = 0; i < len; ++i) buf[i] = const_cast<char*>(data_[start + i].c_str());
    return buf;
}

KalvString** StringVector::getStringConst(INDEX start, int len, KalvString** buf) const {
    checkRange(start, len, size());
    for (int i = 0; i < len; ++i) buf[i] = const_cast<KalvString*>(&data_[start + i]);
    return buf;
}

bool StringVector::setString(INDEX start, int len, const std::string* buf) {
    if (!validRange(start, len, size())) return false;
    if (buf != data_.data() + start) std::copy(buf, buf + len, data_.begin() + start);
    if (!containNull_ && hasNull(start, len)) containNull_ = true;
    return true;
}

void StringVector::fill(INDEX start, INDEX length, const ConstantSP& value) {
    checkRange(start, length, size());
    if (!value) throw RuntimeException("Cannot fill a vector with an empty value.");
    if (!literal(value->getType()) || !(value->isScalar() || value->isArray())) throwIncompatible(*this, *value);
    if (value->isScalar()) {
        std::string text = value->getString();
        std::fill(data_.begin() + start, data_.begin() + start + length, text);
    } else {
        if (value->size() < length)
            throw RuntimeException("The fill vector holds " + std::to_string(value->size()) +
                                   " elements, fewer than the " + std::to_string(length) + " to fill.");
        std::vector<std::string> texts;
        if (!literalTexts(*value, 0, length, texts)) throwIncompatible(*this, *value);
        std::move(texts.begin(), texts.end(), data_.begin() + start);
    }
    containNull_ = hasNull(0, size());
}

ConstantSP StringVector::getSubVector(INDEX start, INDEX length) const {
    checkRange(start, length, size());
    auto* copy = new StringVector(getType() == DT_BLOB, 0, length);
    ConstantSP result(copy);
    copy->data_.assign(data_.begin() + start, data_.begin() + start + length);
    copy->containNull_ = copy->hasNull(0, length);
    return result;
}

INDEX StringVector::find(INDEX start, INDEX length, const ConstantSP& target) const {
    if (!target || !target->isScalar() || !literal(target->getType())) return -1;
    std::string text = target->getString();
    INDEX begin = std::max<INDEX>(start, 0);
    long long end = std::min<long long>(static_cast<long long>(start) + length, size());
    for (INDEX i = begin; i < end; ++i)
        if (data_[i] == text) return i;
    return -1;
}

}  // namespace vecimpl
}  // namespace krv
