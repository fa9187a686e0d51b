// Arrow text, binary and dictionary-of-text columns into STRING, BLOB and
// SYMBOL vectors. Plain texts are read in place into a text store sized
// once: a long column is measured and copied in parts by the engine's
// workers, a short one reserved from the offsets' span and copied in runs.
// Arrow's buffers cannot be shared: the engine's records end in a NUL, so
// that readers of zero-terminated texts point straight into the store, and
// each element is the offset of its own record, so that a change writes a
// new record without moving the others.
#include "convert/from_arrow_texts.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/arrow_c_data.h"
#include "convert/engine_builders.h"
#include "convert/from_numpy.h"
#include "convert/instance_check.h"
#include "krv/symbol_base.h"
#include "krv/text_vectors.h"
#include "krv/worker_pool.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

constexpr int RUN = 8192;

// Offsets of 32 or 64 bits, by the format's letter.
struct TextArray {
    const ArrowArray* array;
    bool wide;
    std::string_view at(int64_t i) const {
        if (!arrowValid(*array, i)) return {};
        const int64_t k = array->offset + i;
        const char* data = static_cast<const char*>(array->buffers[2]);
        int64_t begin, end;
        if (wide) {
            const auto* off = static_cast<const int64_t*>(array->buffers[1]);
            begin = off[k];
            end = off[k + 1];
        } else {
            const auto* off = static_cast<const int32_t*>(array->buffers[1]);
            begin = off[k];
            end = off[k + 1];
        }
        if (data == nullptr || end <= begin) return {};
        return std::string_view(data + begin, static_cast<std::size_t>(end - begin));
    }
};

bool textFormat(const char* format, bool& wide) {
    if (std::strcmp(format, "u") == 0 || std::strcmp(format, "z") == 0) {
        wide = false;
        return true;
    }
    if (std::strcmp(format, "U") == 0 || std::strcmp(format, "Z") == 0) {
        wide = true;
        return true;
    }
    return false;
}

// Plain texts into a SYMBOL vector: a small cache of recent texts and
// their positions, so a repeated text reaches the symbol base once. True
// when a null or empty text was seen.
bool appendSymbols(const krv::VectorSP& vector, const TextArray& texts) {
    constexpr std::size_t SLOTS = 4096;
    struct Slot {
        std::string_view text;
        int position = krv::NULL_INT;
        bool used = false;
    };
    std::vector<Slot> cache(SLOTS);
    krv::SymbolBaseSP base = vector->getSymbolBase();
    const int64_t n = texts.array->length;
    std::vector<int> units(RUN);
    bool anyNull = false;
    for (int64_t start = 0; start < n; start += RUN) {
        const int64_t end = std::min<int64_t>(n, start + RUN);
        for (int64_t i = start; i < end; ++i) {
            const std::string_view text = texts.at(i);
            int& unit = units[static_cast<std::size_t>(i - start)];
            if (text.empty()) {
                unit = krv::NULL_INT;
                anyNull = true;
                continue;
            }
            Slot& slot = cache[std::hash<std::string_view>()(text) & (SLOTS - 1)];
            if (!slot.used || slot.text != text) {
                slot.text = text;
                slot.position = base->insert(std::string(text));
                slot.used = true;
            }
            unit = slot.position;
        }
        if (!vector->appendInt(units.data(), static_cast<int>(end - start)))
            throwDataError("Failed to append data to a SYMBOL vector.");
    }
    return anyNull;
}

// Views of elements [start, start+length) of a plain text array with
// offsets of type Off; a null views no bytes. The array's fields are read
// once into locals: the stores to `out` could otherwise alias them, and
// each element would read them again.
template <class Off>
void viewRun(const ArrowArray& a, int64_t start, int length, std::string_view* out) {
    const char* data = static_cast<const char*>(a.buffers[2]);
    if (data == nullptr) {
        std::fill(out, out + length, std::string_view());
        return;
    }
    const Off* off = static_cast<const Off*>(a.buffers[1]) + a.offset + start;
    const uint8_t* bits = a.null_count != 0 && a.n_buffers > 0 ? static_cast<const uint8_t*>(a.buffers[0]) : nullptr;
    if (bits == nullptr) {
        for (int k = 0; k < length; ++k) {
            const Off begin = off[k], end = off[k + 1];
            out[k] = std::string_view(data + begin, end > begin ? static_cast<std::size_t>(end - begin) : 0);
        }
        return;
    }
    const int64_t first = a.offset + start;
    for (int k = 0; k < length; ++k) {
        const Off begin = off[k], end = off[k + 1];
        const int64_t bit = first + k;
        const bool valid = (bits[bit >> 3] >> (bit & 7)) & 1;
        out[k] = std::string_view(data + begin, valid && end > begin ? static_cast<std::size_t>(end - begin) : 0);
    }
}

// Room for the texts of a plain text array: the bytes its offsets span and
// one text per element. Null and empty elements make that an upper bound
// (Arrow lets a null span bytes too); room never written is never touched,
// so it costs address space only, and no pass over the elements.
void measureTexts(const TextArray& texts, std::size_t& bytes, std::size_t& count) {
    const ArrowArray& a = *texts.array;
    if (a.length == 0 || a.buffers[2] == nullptr) return;
    const int64_t first = a.offset, last = a.offset + a.length;
    const int64_t span = texts.wide ? static_cast<const int64_t*>(a.buffers[1])[last] -
                                          static_cast<const int64_t*>(a.buffers[1])[first]
                                    : static_cast<const int32_t*>(a.buffers[1])[last] -
                                          static_cast<const int32_t*>(a.buffers[1])[first];
    bytes += static_cast<std::size_t>(std::max<int64_t>(span, 0));
    count += static_cast<std::size_t>(a.length);
}

// The elements of a column's plain text chunks as one run: views of any
// range, across chunk boundaries. Reads Arrow buffers only, never a Python
// object, so the engine's workers call it with the GIL released.
class ChunkTexts {
public:
    explicit ChunkTexts(const std::vector<TextArray>& arrays) : arrays_(arrays) {
        int64_t at = 0;
        for (const TextArray& texts : arrays_) {
            starts_.push_back(at);
            at += texts.array->length;
        }
        size_ = at;
    }
    int64_t size() const { return size_; }
    void operator()(krv::INDEX first, int count, std::string_view* out) const {
        // The last chunk starting at or before `first` (an empty chunk takes no element).
        std::size_t c = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), first) -
                                                 starts_.begin()) - 1;
        int64_t at = first;
        while (count > 0) {
            const TextArray& texts = arrays_[c];
            const int64_t from = at - starts_[c];
            const int take = static_cast<int>(std::min<int64_t>(count, texts.array->length - from));
            if (take > 0) {
                if (texts.wide) viewRun<int64_t>(*texts.array, from, take, out);
                else viewRun<int32_t>(*texts.array, from, take, out);
                out += take;
                at += take;
                count -= take;
            }
            ++c;
        }
    }

private:
    const std::vector<TextArray>& arrays_;
    std::vector<int64_t> starts_;
    int64_t size_ = 0;
};

// The plain text chunks of `source` (a pyarrow Array or ChunkedArray)
// appended to the vector; false, with nothing appended, when its values are
// no plain texts.
bool appendPlainTexts(const krv::VectorSP& vector, const py::object& source, bool chunked) {
    std::vector<std::unique_ptr<ArrowExport>> chunks;
    if (chunked) {
        for (auto chunk : source.attr("chunks")) chunks.push_back(std::make_unique<ArrowExport>(chunk));
    } else {
        chunks.push_back(std::make_unique<ArrowExport>(source));
    }
    if (chunks.empty()) return false;
    std::vector<TextArray> arrays;
    for (const auto& chunk : chunks) {
        bool wide = false;
        if (!textFormat(chunk->schema().format, wide)) return false;
        arrays.push_back(TextArray{&chunk->array(), wide});
    }
    if (vector->getType() == krv::DT_SYMBOL) {
        bool anyNull = false;
        for (const TextArray& texts : arrays) anyNull |= appendSymbols(vector, texts);
        vector->setNullFlag(anyNull);
        return true;
    }
    const ChunkTexts texts(arrays);
    const krv::INDEX n = checkedVectorSize(static_cast<std::size_t>(texts.size()));
    if (krv::pool::worthSplitting(n)) {
        // The engine's workers measure the texts in parts, size the store
        // once and copy each part into its own range, with the GIL released.
        bool appended;
        {
            py::gil_scoped_release release;
            appended = krv::appendTexts(*vector, n, texts);
        }
        if (!appended)
            throwDataError("Failed to append data to a " + getDataTypeString(vector->getType()) + " vector.");
        return true;
    }
    // On one thread, one pass: the store is reserved from the offsets' span
    // (an upper bound), then the texts are appended in runs.
    std::size_t bytes = 0, count = 0;
    for (const TextArray& array : arrays) measureTexts(array, bytes, count);
    krv::reserveTexts(*vector, bytes, count);
    std::vector<std::string_view> run(RUN);
    for (krv::INDEX start = 0; start < n; start += RUN) {
        const int length = static_cast<int>(std::min<krv::INDEX>(n - start, RUN));
        texts(start, length, run.data());
        if (!vector->appendString(run.data(), length))
            throwDataError("Failed to append data to a " + getDataTypeString(vector->getType()) + " vector.");
    }
    return true;
}

// A text or binary column into STRING, BLOB or SYMBOL; false when the column
// holds no texts.
bool appendTexts(const krv::VectorSP& vector, py::handle column) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pa = cache.pyarrow;
    py::object source = pa.pyarrowModule.attr("array")(column);
    const bool chunked = isInstance(source, pa.paChunkedArrayType);
    if (!isInstance(source.attr("type"), pa.paDictionaryType) && appendPlainTexts(vector, source, chunked))
        return true;
    if (chunked) source = source.attr("combine_chunks")();
    ArrowExport exported(source);
    const ArrowSchema& schema = exported.schema();
    const ArrowArray& array = exported.array();
    bool wide = false;
    if (schema.dictionary != nullptr && array.dictionary != nullptr) {
        if (std::strcmp(schema.format, "i") != 0 || !textFormat(schema.dictionary->format, wide)) return false;
        const TextArray dictionary{array.dictionary, wide};
        const int64_t m = array.dictionary->length;
        const auto* codes = static_cast<const int32_t*>(array.buffers[1]);
        std::vector<std::string_view> words(static_cast<std::size_t>(m));
        for (int64_t j = 0; j < m; ++j) words[j] = dictionary.at(j);
        std::vector<std::string_view> run;
        run.reserve(RUN);
        if (vector->getType() == krv::DT_SYMBOL) {
            // The dictionary goes into the symbol base once; each row takes its word's position.
            std::vector<int> positions(static_cast<std::size_t>(m));
            if (m > 0)
                vector->getSymbolBase()->insert(words.data(), checkedVectorSize(static_cast<std::size_t>(m)),
                                                positions.data());
            std::vector<int> units;
            units.reserve(RUN);
            for (int64_t start = 0; start < array.length; start += RUN) {
                const int64_t end = std::min<int64_t>(array.length, start + RUN);
                units.clear();
                for (int64_t i = start; i < end; ++i) {
                    if (!arrowValid(array, i)) {
                        units.push_back(krv::NULL_INT);
                        continue;
                    }
                    const int32_t code = codes[array.offset + i];
                    if (code < 0 || code >= m) throwDataError("Arrow dictionary code out of range.");
                    units.push_back(positions[code]);
                }
                if (!vector->appendInt(units.data(), static_cast<int>(units.size())))
                    throwDataError("Failed to append data to a SYMBOL vector.");
            }
            vector->setNullFlag(vector->hasNull(0, vector->size()));
            return true;
        }
        for (int64_t start = 0; start < array.length; start += RUN) {
            const int64_t end = std::min<int64_t>(array.length, start + RUN);
            run.clear();
            for (int64_t i = start; i < end; ++i) {
                const int32_t code = arrowValid(array, i) ? codes[array.offset + i] : -1;
                if (code >= m) throwDataError("Arrow dictionary code out of range.");
                run.push_back(code < 0 ? std::string_view() : words[code]);
            }
            if (!vector->appendString(run.data(), static_cast<int>(run.size())))
                throwDataError("Failed to append data to a " + getDataTypeString(vector->getType()) + " vector.");
        }
        return true;
    }
    if (!textFormat(schema.format, wide)) return false;
    const TextArray texts{&array, wide};
    std::vector<std::string_view> run;
    run.reserve(RUN);
    for (int64_t start = 0; start < array.length; start += RUN) {
        const int64_t end = std::min<int64_t>(array.length, start + RUN);
        run.clear();
        for (int64_t i = start; i < end; ++i) run.push_back(texts.at(i));
        if (!vector->appendString(run.data(), static_cast<int>(run.size())))
            throwDataError("Failed to append data to a " + getDataTypeString(vector->getType()) + " vector.");
    }
    return true;
}

}  // namespace

krv::VectorSP readArrowTexts(py::handle column, TypeRequest request, const VectorInfo& info) {
    krv::VectorSP vector = createVector(request, 0, checkedVectorSize(py::len(column)));
    if (appendTexts(vector, column)) return vector;
    // Not a text column: its elements as Python values, a missing one as None
    // (pandas would cast a text marker to the column's own type, and refuse it).
    py::object values = column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("na_value") = py::none());
    return createAndAppendWithArrayT(values, request, info);
}

}  // namespace converter
