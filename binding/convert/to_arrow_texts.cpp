// STRING and SYMBOL vectors into Arrow offsets and bytes: one pass sizes the
// bytes, a second copies them; nothing is made per element.
#include "convert/to_arrow_texts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/to_numpy.h"
#include "core/exceptions.h"
#include "krv/symbol_base.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

using krv::INDEX;

template <class T>
py::array_t<T> newUnits(std::size_t n) {
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}

// Calls visit(window, first, count) over the vector in windows.
template <class Window, class Visit>
void eachWindow(INDEX n, Window window, Visit visit) {
    for (INDEX off = 0; off < n; off += NUMPY_WINDOW) {
        const int count = static_cast<int>(std::min<INDEX>(NUMPY_WINDOW, n - off));
        visit(window(off, count), off, count);
    }
}

// The array over the buffers, or None when its texts are no valid UTF-8
// (checked when `checkTexts`; else only the layout is).
py::object largeStringArray(INDEX n, const py::array& offsets, const py::array& bytes, const py::object& validity,
                            INDEX nulls, bool checkTexts) {
    const py::object& pa = pybind_kalvero::getPyObjects().pyarrow.pyarrowModule;
    py::object array = pa.attr("LargeStringArray")
                           .attr("from_buffers")(n, pa.attr("py_buffer")(offsets), pa.attr("py_buffer")(bytes),
                                                 validity, nulls);
    try {
        array.attr("validate")(py::arg("full") = checkTexts);
    } catch (py::error_already_set& e) {
        if (e.matches(pa.attr("ArrowInvalid"))) return py::none();
        throw;
    }
    return array;
}

// True when every symbol is valid UTF-8: the elements then need no check
// of their own (their bytes are copies of the symbols').
bool symbolsAreUtf8(const std::vector<std::string_view>& words) {
    auto offsets = newUnits<int64_t>(words.size() + 1);
    int64_t* off = offsets.mutable_data();
    off[0] = 0;
    for (std::size_t k = 0; k < words.size(); ++k) off[k + 1] = off[k] + static_cast<int64_t>(words[k].size());
    auto bytes = newUnits<uint8_t>(static_cast<std::size_t>(off[words.size()]));
    char* out = reinterpret_cast<char*>(bytes.mutable_data());
    for (std::size_t k = 0; k < words.size(); ++k) std::memcpy(out + off[k], words[k].data(), words[k].size());
    return !largeStringArray(static_cast<INDEX>(words.size()), offsets, bytes, py::none(), 0, true).is_none();
}

py::object stringsToArrow(const krv::Vector& v) {
    const INDEX n = v.size();
    auto offsets = newUnits<int64_t>(static_cast<std::size_t>(n) + 1);
    int64_t* off = offsets.mutable_data();
    std::unique_ptr<std::string_view[]> buf(new std::string_view[NUMPY_WINDOW]);
    auto window = [&](INDEX s, int c) {
        if (!v.getStringView(s, c, buf.get())) throw pybind_kalvero::BindDataException("Cannot read the texts of a vector.");
        return buf.get();
    };
    int64_t at = 0;
    off[0] = 0;
    eachWindow(n, window, [&](const std::string_view* w, INDEX first, int c) {
        for (int i = 0; i < c; ++i) {
            at += static_cast<int64_t>(w[i].size());
            off[first + i + 1] = at;
        }
    });
    auto bytes = newUnits<uint8_t>(static_cast<std::size_t>(at));
    char* out = reinterpret_cast<char*>(bytes.mutable_data());
    eachWindow(n, window, [&](const std::string_view* w, INDEX first, int c) {
        for (int i = 0; i < c; ++i) std::memcpy(out + off[first + i], w[i].data(), w[i].size());
    });
    return largeStringArray(n, offsets, bytes, py::none(), 0, true);
}

py::object symbolsToArrow(const krv::Vector& v) {
    krv::SymbolBaseSP base = v.getSymbolBase();
    if (!base) return py::none();
    const int count = base->size();
    // The symbol base keeps its texts where they are while it lives.
    std::vector<std::string_view> words(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) words[k] = base->getSymbol(k);
    if (!symbolsAreUtf8(words)) return py::none();
    const INDEX n = v.size();
    auto offsets = newUnits<int64_t>(static_cast<std::size_t>(n) + 1);
    int64_t* off = offsets.mutable_data();
    std::unique_ptr<int[]> buf(new int[NUMPY_WINDOW]);
    auto window = [&](INDEX s, int c) { return v.getIntConst(s, c, buf.get()); };
    int64_t at = 0;
    INDEX nulls = 0;
    off[0] = 0;
    eachWindow(n, window, [&](const int* w, INDEX first, int c) {
        for (int i = 0; i < c; ++i) {
            const int k = w[i];
            if (k >= 0 && k < count) at += static_cast<int64_t>(words[k].size());
            else ++nulls;
            off[first + i + 1] = at;
        }
    });
    auto bytes = newUnits<uint8_t>(static_cast<std::size_t>(at));
    char* out = reinterpret_cast<char*>(bytes.mutable_data());
    py::object validity = py::none();
    uint8_t* bits = nullptr;
    if (nulls > 0) {
        auto mask = newUnits<uint8_t>((static_cast<std::size_t>(n) + 7) / 8);
        bits = mask.mutable_data();
        std::memset(bits, 0, static_cast<std::size_t>(mask.size()));
        validity = pybind_kalvero::getPyObjects().pyarrow.pyarrowModule.attr("py_buffer")(mask);
    }
    eachWindow(n, window, [&](const int* w, INDEX first, int c) {
        for (int i = 0; i < c; ++i) {
            const int k = w[i];
            if (k < 0 || k >= count) continue;
            std::memcpy(out + off[first + i], words[k].data(), words[k].size());
            if (bits) bits[(first + i) >> 3] |= static_cast<uint8_t>(1u << ((first + i) & 7));
        }
    });
    return largeStringArray(n, offsets, bytes, validity, nulls, false);
}

}  // namespace

py::object textsToArrow(const krv::Vector& vector) {
    if (!pybind_kalvero::getPyObjects().pyarrow.pyarrowImported) return py::none();
    switch (vector.getType()) {
        case krv::DT_STRING: return stringsToArrow(vector);
        case krv::DT_SYMBOL: return symbolsToArrow(vector);
        default: return py::none();
    }
}

}  // namespace converter
