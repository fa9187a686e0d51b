// fast_convert: LONG table columns to pandas without copying them.
#include "values/fast_convert.h"

#include <memory>
#include <string>

#include "core/table_reads.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "pycache/pyobjs.h"
#include "values/containers.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// A read-only int64 array of the column's n values.
py::object columnArray(const krv::ConstantSP& column) {
    auto& vector = static_cast<krv::Vector&>(*column);
    const krv::INDEX n = vector.size();
    py::array result;
    // An empty column takes no handle, so it falls to the allocating branch and comes out as an
    // array of length 0.
    std::shared_ptr<void> block = n > 0 ? vector.shareStorage() : std::shared_ptr<void>();
    const void* data = vector.getDataArray();
    if (block && data != nullptr) {
        // The capsule owns one handle on the block; the array keeps the capsule.
        auto* owner = new std::shared_ptr<void>(std::move(block));
        py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
        // Given a base, pybind11 wraps the memory instead of copying it. The stride is 8 bytes, so
        // element 3 is read at byte offset 24.
        result = py::array(py::dtype::of<long long>(), {static_cast<py::ssize_t>(n)}, {py::ssize_t(8)},
                           static_cast<const long long*>(data), base);
    } else {
        py::array_t<long long> copy(static_cast<py::ssize_t>(n));
        if (n > 0 && !vector.getLong(0, n, copy.mutable_data()))
            throw krv::RuntimeException("Failed to read a LONG column.");
        result = std::move(copy);
    }
    // Without this, a write through numpy would land in the engine column's own storage. The
    // copied array gets the same flag, so both branches behave alike.
    result.attr("setflags")(py::arg("write") = false);
    return std::move(result);
}

}  // namespace

py::object fastConvert(py::object table) {
    const auto& wrapper = table.cast<const TervaneTable&>();
    const krv::ConstantSP held = checkValidReference(wrapper.value());
    // Declared after held, so it is destroyed first, while the table is still referenced.
    PyTableRead read(held.get());
    const krv::Table& engineTable = read.table();
    py::dict columns;
    const krv::INDEX n = engineTable.columns();
    for (krv::INDEX i = 0; i < n; ++i) {
        krv::ConstantSP column = engineTable.getColumn(i);
        // Checked per column: for LONG, LONG, DOUBLE the third throws, and unwinding drops the two
        // arrays already made.
        if (column->getType() != krv::DT_LONG) throw krv::RuntimeException("only support long.");
        const std::string& name = engineTable.getColumnName(i);
        PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
        if (key == nullptr) throw py::error_already_set();
        // The decoded name is a new reference, which the steal takes over. The dict's insertion
        // order keeps the table's column order.
        columns[py::reinterpret_steal<py::object>(key)] = columnArray(column);
    }
    // pandas copies a dict's arrays by default, which would undo the sharing set up in
    // columnArray.
    return getPyObjects().pandas.pandasModule.attr("DataFrame")(columns, py::arg("copy") = false);
}

}  // namespace pybind_kalvero
