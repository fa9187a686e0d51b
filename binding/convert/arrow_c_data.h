// The two structs of the Arrow C data interface (its published ABI) and a
// holder that takes them out of pyarrow's PyCapsules and releases them.
#pragma once

#include <cstdint>

#include "core/pybind.h"

extern "C" {

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

}  // extern "C"

namespace converter {

// The exported schema and array of a pyarrow Array (`__arrow_c_array__`).
// Both are released through their callbacks when the holder goes; the
// capsules then find them released.
class ArrowExport {
public:
    explicit ArrowExport(pybind11::handle pyarrowArray) {
        pybind11::tuple pair = pyarrowArray.attr("__arrow_c_array__")();
        schemaCapsule_ = pair[0];
        arrayCapsule_ = pair[1];
        schema_ = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schemaCapsule_.ptr(), "arrow_schema"));
        if (schema_ == nullptr) throw pybind11::error_already_set();
        array_ = static_cast<ArrowArray*>(PyCapsule_GetPointer(arrayCapsule_.ptr(), "arrow_array"));
        if (array_ == nullptr) throw pybind11::error_already_set();
    }
    ArrowExport(const ArrowExport&) = delete;
    ArrowExport& operator=(const ArrowExport&) = delete;
    ~ArrowExport() {
        if (array_ != nullptr && array_->release != nullptr) array_->release(array_);
        if (schema_ != nullptr && schema_->release != nullptr) schema_->release(schema_);
    }

    const ArrowSchema& schema() const { return *schema_; }
    const ArrowArray& array() const { return *array_; }

private:
    pybind11::object schemaCapsule_, arrayCapsule_;
    ArrowSchema* schema_ = nullptr;
    ArrowArray* array_ = nullptr;
};

// Whether element i (offset applied) of an array is valid.
inline bool arrowValid(const ArrowArray& a, int64_t i) {
    if (a.null_count == 0 || a.n_buffers == 0 || a.buffers[0] == nullptr) return true;
    const int64_t bit = a.offset + i;
    return (static_cast<const uint8_t*>(a.buffers[0])[bit >> 3] >> (bit & 7)) & 1;
}

}  // namespace converter
