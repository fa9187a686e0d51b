// Block readers and writers shared by the text built-ins (script_lib_strings*.cpp).
//
// A text argument is a STRING, SYMBOL or BLOB scalar or vector; it is read
// CHUNK elements at a time as views into the vector's own storage, and text
// results of a block are written into one reused buffer and appended to the
// result vector as views, so no element costs an allocation. The empty text
// is the null text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace text {

inline bool isText(const ConstantSP& v) {
    return v && v->getCategory() == LITERAL && (v->isScalar() || v->isVector());
}

inline void requireText(const ConstantSP& v, const char* function, const char* what = "argument") {
    if (!isText(v)) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be a string or a vector of strings.");
    }
}

// A string scalar argument (a pattern, a padding, an encoding name).
inline std::string textScalar(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != LITERAL) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be a string.");
    }
    return v->getString();
}

// An integral scalar argument (a length, a count, a position).
inline long long integerScalar(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull()) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be an integer.");
    }
    return v->getLong();
}

// Calls f(start, views, count) for each block of a text scalar or vector;
// an interrupted run stops between blocks (a block of texts is work enough
// for a check each).
template <class F>
void forEachBlock(const ConstantSP& v, F&& f) {
    if (v->isScalar()) {
        std::string text = v->getString();
        std::string_view view(text);
        f(INDEX(0), &view, 1);
        return;
    }
    const Vector* vec = static_cast<const Vector*>(v.get());
    const INDEX n = vec->size();
    std::string_view views[CHUNK];
    const BlockChecks checks;
    for (INDEX start = 0; start < n; start += CHUNK) {
        checks.check();
        const int count = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        if (!vec->getStringView(start, count, views)) {
            throw RuntimeException("the text vector cannot be read.");
        }
        f(start, views, count);
    }
}

// Collects the text results of one block in one buffer; `flush` appends them
// to the result vector (a vector of the built-in's own: an interrupted run
// stops there, between blocks).
class TextBlockWriter {
public:
    void reset() {
        buffer_.clear();
        ends_.clear();
    }
    std::string& buffer() { return buffer_; }
    // Ends the current element (everything appended to buffer() since the last end).
    void endElement() { ends_.push_back(buffer_.size()); }
    void flush(Vector& out) {
        checks_.check();
        views_.resize(ends_.size());
        size_t begin = 0;
        for (size_t i = 0; i < ends_.size(); ++i) {
            views_[i] = std::string_view(buffer_.data() + begin, ends_[i] - begin);
            begin = ends_[i];
        }
        if (!views_.empty() && !out.appendString(views_.data(), static_cast<int>(views_.size()))) {
            throw RuntimeException("the text result cannot be written.");
        }
        reset();
    }

private:
    BlockChecks checks_;
    std::string buffer_;
    std::vector<size_t> ends_;
    std::vector<std::string_view> views_;
};

// Maps each text to a text: write(view, out) appends the result to `out`.
// The result has the input's form; SYMBOL stays SYMBOL, BLOB stays BLOB.
template <class Write>
ConstantSP mapToText(const ConstantSP& v, const char* function, Write&& write, DATA_TYPE resultType = DT_VOID) {
    requireText(v, function);
    DATA_TYPE type = resultType != DT_VOID ? resultType : v->getType();
    if (v->isScalar()) {
        std::string out;
        std::string text = v->getString();
        write(std::string_view(text), out);
        return new String(type == DT_VOID ? DT_STRING : type, std::move(out));
    }
    VectorSP result = Util::createVector(type, 0, v->size());
    TextBlockWriter writer;
    forEachBlock(v, [&](INDEX, const std::string_view* views, int count) {
        for (int i = 0; i < count; ++i) {
            write(views[i], writer.buffer());
            writer.endElement();
        }
        writer.flush(*result);
    });
    return result;
}

// Maps each text to a number of storage type T (char for BOOL and CHAR, int,
// long long): value(view) gives the element, null for the null text unless
// `nullForEmpty` is false.
template <class T, class Value>
ConstantSP mapToNumber(const ConstantSP& v, const char* function, DATA_TYPE type, Value&& value,
                       bool nullForEmpty = true) {
    requireText(v, function);
    constexpr T nullValue = StorageNull<T>::NULL_VALUE;
    if (v->isScalar()) {
        std::string text = v->getString();
        T r = nullForEmpty && text.empty() ? nullValue : value(std::string_view(text));
        ConstantSP out = Util::createConstant(type);
        if (r == nullValue) {
            out->setNull();
        } else if constexpr (sizeof(T) == 1) {
            if (type == DT_BOOL) {
                out->setBool(r);
            } else {
                out->setChar(r);
            }
        } else if constexpr (sizeof(T) == 4) {
            out->setInt(r);
        } else {
            out->setLong(r);
        }
        return out;
    }
    VectorSP result = Util::createVector(type, v->size());
    T* data = static_cast<T*>(result->getDataArray());
    bool hasNull = false;
    forEachBlock(v, [&](INDEX start, const std::string_view* views, int count) {
        for (int i = 0; i < count; ++i) {
            T r = nullForEmpty && views[i].empty() ? nullValue : value(views[i]);
            hasNull |= r == nullValue;
            data[start + i] = r;
        }
    });
    result->setNullFlag(hasNull);
    return result;
}

}  // namespace text
}  // namespace lib
}  // namespace krv
