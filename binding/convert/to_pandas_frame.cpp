// Engine tables to pandas DataFrames. Where pandas takes a frame's blocks
// as they are (create_dataframe_from_blocks, pandas 3.0 on), the columns of
// each numeric or temporal dtype are filled straight into one 2-D block,
// all of them in one run on the engine's workers: made column by column,
// pandas would copy each array once more (its constructors copy numpy
// arrays from 3.0 on), and its blocks again when it joins them.
#include "convert/to_pandas_frame.h"
#include "core/interruptible.h"
#include "core/table_reads.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "convert/converter.h"
#include "convert/to_arrow_texts.h"
#include "convert/to_numpy_bulk.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

using krv::INDEX;

py::str columnName(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// A column whose values reach Python as texts. pandas from 3.0 on keeps texts
// in its str dtype (missing values NaN); the dtype is named rather than
// inferred, so that a column with no text (empty, or all nulls) has it too.
bool textColumn(krv::DATA_TYPE type, const pybind_kalvero::PandasObjects& pandas) {
    if (!pandas.pandasAtLeast3_0) return false;
    switch (type) {
        case krv::DT_STRING: case krv::DT_SYMBOL: case krv::DT_UUID: case krv::DT_IPADDR: case krv::DT_INT128:
            return true;
        default: return false;
    }
}

// The texts of a text column: STRING and SYMBOL texts as one Arrow array,
// which the str dtype takes as it is (str objects it would read one by
// one); the others, and texts that are no UTF-8, as numpy's objects.
py::object columnTexts(const krv::ConstantSP& column) {
    py::object array = textsToArrow(static_cast<const krv::Vector&>(*column));
    if (array.is_none()) array = Converter::toNumpy_Vector(column, ToPythonOption(), false);
    return array;
}

// The column's values as pandas holds them: a Series of its numpy array, or
// of its texts in the str dtype.
py::object columnSeries(const krv::ConstantSP& column, const pybind_kalvero::PandasObjects& pandas) {
    if (textColumn(column->getType(), pandas)) return pandas.seriesType(columnTexts(column), py::arg("dtype") = "str");
    // The array is new and no one else's: the Series takes it as it is
    // (pandas' constructors copy numpy arrays from 3.0 on).
    return pandas.seriesType(Converter::toNumpy_Vector(column, ToPythonOption(), false), py::arg("copy") = false);
}

// The columns a frame holds: each name at its first position, with the
// last column of that name (as a dict of them keeps them).
std::vector<std::pair<std::string, INDEX>> frameColumns(const krv::Table& table) {
    std::vector<std::pair<std::string, INDEX>> kept;
    std::unordered_map<std::string, std::size_t> at;
    const INDEX n = table.columns();
    for (INDEX i = 0; i < n; ++i) {
        const std::string& name = table.getColumnName(i);
        auto found = at.find(name);
        if (found != at.end()) {
            kept[found->second].second = i;
            continue;
        }
        at.emplace(name, kept.size());
        kept.emplace_back(name, i);
    }
    return kept;
}

// A dict of Series handed to the DataFrame constructor.
py::object seriesFrame(const krv::Table& table, const pybind_kalvero::PandasObjects& pandas) {
    PyObject* raw = PyDict_New();
    if (raw == nullptr) throw std::runtime_error("Could not allocate dict object!");
    py::dict dict = py::reinterpret_steal<py::dict>(raw);
    const INDEX n = table.columns();
    for (INDEX i = 0; i < n; ++i) {
        krv::checkInterrupt();  // a Ctrl-C between columns (see interruptibleConversion)
        py::object series = columnSeries(table.getColumn(i), pandas);
        if (PyDict_SetItem(dict.ptr(), columnName(table.getColumnName(i)).ptr(), series.ptr()) != 0)
            throw py::error_already_set();
    }
    // The Series hold fresh arrays no one else sees: the frame takes them
    // as they are instead of copying every column once more.
    return pandas.pandasModule.attr("DataFrame")(dict, py::arg("copy") = false);
}

py::array_t<int64_t> placement(const std::vector<std::size_t>& positions) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(positions.size()));
    int64_t* p = out.mutable_data();
    for (std::size_t k = 0; k < positions.size(); ++k) p[k] = static_cast<int64_t>(positions[k]);
    return out;
}

// A new block of (columns, rows) items of `dtype`. With pyarrow imported its
// memory comes from pyarrow's pool, which keeps the pages of the blocks
// freed before (as pyarrow's own to_pandas does): numpy's own memory of a
// large array is new pages each time, which the kernel clears before the
// fill writes them (1M x 10 DOUBLE on 8 workers: three fifths of the fill).
py::array newBlock(const std::string& dtype, std::size_t columns, INDEX rows) {
    const py::dtype type(dtype);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(columns), static_cast<py::ssize_t>(rows)};
    const auto& cache = pybind_kalvero::getPyObjects();
    if (!cache.pyarrow.pyarrowImported) return py::array(type, shape);
    const std::size_t bytes = columns * static_cast<std::size_t>(rows) * static_cast<std::size_t>(type.itemsize());
    py::object buffer = cache.pyarrow.pyarrowModule.attr("allocate_buffer")(bytes);
    py::object flat = cache.numpy.numpyModule.attr("frombuffer")(buffer, py::arg("dtype") = type);
    return flat.attr("reshape")(shape[0], shape[1]).cast<py::array>();
}

// The columns of one numpy dtype filled in bulk: one block of (columns, rows).
struct Group {
    std::string dtype;
    std::vector<std::size_t> positions;
    std::vector<std::pair<const krv::Vector*, BulkForm>> columns;
};

py::object blockFrame(const krv::Table& table, const std::vector<std::pair<std::string, INDEX>>& kept, INDEX rows,
                      const pybind_kalvero::PandasObjects& pandas) {
    std::vector<Group> groups;
    // Held while the blocks fill with the GIL released.
    std::vector<krv::ConstantSP> held;
    py::list blocks;
    for (std::size_t p = 0; p < kept.size(); ++p) {
        krv::checkInterrupt();  // a Ctrl-C between columns (see interruptibleConversion)
        const krv::ConstantSP column = table.getColumn(kept[p].second);
        const auto& vector = static_cast<const krv::Vector&>(*column);
        BulkForm form;
        if (!textColumn(vector.getType(), pandas) && bulkForm(vector, 0, rows, false, true, form)) {
            std::size_t g = 0;
            while (g < groups.size() && groups[g].dtype != form.dtype) ++g;
            if (g == groups.size()) groups.push_back(Group{form.dtype, {}, {}});
            groups[g].positions.push_back(p);
            groups[g].columns.emplace_back(&vector, form);
            held.push_back(column);
            continue;
        }
        // Texts, objects and the dtypes pandas turns into others: a block of
        // one column, of the values pandas makes of them.
        py::object values;
        if (textColumn(vector.getType(), pandas)) {
            // Arrow texts take the str dtype of Arrow storage, named once,
            // in the array that holds them as they are (through
            // pandas.array: 1M texts, a tenth of a ms more).
            py::object texts = columnTexts(column);
            const auto& cache = pybind_kalvero::getPyObjects();
            const auto& arrowObjects = cache.pyarrow;
            const py::object& arrowStr = arrowObjects.pdArrowStrDtype;
            if (!py::isinstance<py::array>(texts) && arrowStr && !arrowStr.is_none())
                values = arrowObjects.pdArrowStringArray(texts, py::arg("dtype") = arrowStr);
            else
                values = pandas.pandasModule.attr("array")(texts, py::arg("dtype") = "str");
        } else {
            py::object series = columnSeries(column, pandas);
            if (py::isinstance<py::dtype>(series.attr("dtype")))
                values = series.attr("to_numpy")(py::arg("copy") = false).attr("reshape")(1, -1);
            else
                values = series.attr("array");
        }
        blocks.append(py::make_tuple(values, placement({p})));
    }
    std::vector<BulkColumn> fills;
    for (const Group& group : groups) {
        py::array block = newBlock(group.dtype, group.columns.size(), rows);
        char* data = static_cast<char*>(block.mutable_data());
        for (std::size_t k = 0; k < group.columns.size(); ++k) {
            const BulkForm& form = group.columns[k].second;
            char* row = data + k * static_cast<std::size_t>(rows) * form.width;
            fills.push_back(BulkColumn{group.columns[k].first, 0, form, row});
        }
        blocks.append(py::make_tuple(block, placement(group.positions)));
    }
    fillBulk(fills, rows);
    py::list names;
    for (const auto& entry : kept) names.append(columnName(entry.first));
    const py::object& pd = pandas.pandasModule;
    return pandas.createDataFrameFromBlocks(blocks, py::arg("index") = pd.attr("RangeIndex")(rows),
                                            py::arg("columns") = pd.attr("Index")(names));
}

}  // namespace

py::object tableToPandas(const krv::Table& given) {
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return tableToPandas(given); });
    pybind_kalvero::PyTableRead read(&given);
    const krv::Table& table = read.table();
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pandas = cache.pandas;
    if (pandas.createDataFrameFromBlocks.is_none() || table.columns() == 0) return seriesFrame(table, pandas);
    // Blocks are taken unchecked: columns of unequal lengths go to the
    // DataFrame constructor, which refuses them.
    const INDEX rows = table.getColumn(0)->size();
    for (INDEX i = 1; i < table.columns(); ++i)
        if (table.getColumn(i)->size() != rows) return seriesFrame(table, pandas);
    return blockFrame(table, frameColumns(table), rows, pandas);
}

}  // namespace converter
