// Labelled matrices to and from pandas Series and DataFrames.
#include "convert/labelled_matrix.h"

#include <vector>

#include "convert/converter.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {
namespace {

// The cells of a matrix as a (rows, columns) numpy array.
py::object cellsOf(const krv::ConstantSP& value) {
    if (krv::Util::getCategory(value->getType()) == krv::MIXED)
        throwDataError("Cannot create Matrix with mixing incompatible types.");
    const krv::INDEX rows = value->rows(), columns = value->columns();
    krv::ConstantSP flatValue = static_cast<const krv::Vector&>(*value).getSubVector(0, value->size());
    py::object flat = Converter::toNumpy_Vector(flatValue, ToPythonOption(), false);
    flat.attr("shape") = py::make_tuple(columns, rows);
    return flat.attr("transpose")();
}

py::object indexOf(const krv::ConstantSP& label, krv::INDEX size) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pandas = cache.pandas;
    if (!label) return pandas.pandasModule.attr("RangeIndex")(size);
    return pandas.indexType(Converter::toNumpy_Vector(label, ToPythonOption(), false));
}

bool isInstanceOf(py::handle object, const py::object& type) {
    const int r = PyObject_IsInstance(object.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

krv::ConstantSP vectorOf(py::handle object) {
    krv::ConstantSP v = Converter::toConstant(object);
    if (!v || !v->isVector() || v->isMatrix()) throwDataError("The pandas values must convert to a vector.");
    return v;
}

}  // namespace

py::object toPandas_LabelledMatrix(const krv::ConstantSP& value) {
    const auto& m = static_cast<const krv::Vector&>(*value);
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pandas = cache.pandas;
    py::object cells = cellsOf(value);
    py::object index = indexOf(m.getRowLabel(), m.rows());
    krv::ConstantSP columnLabel = m.getColumnLabel();
    if (m.columns() == 1) {
        py::object name = columnLabel ? Converter::toPython_Container(columnLabel->get(0), ToPythonOption()) : py::none();
        py::object column = cells.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
        return pandas.seriesType(column, py::arg("index") = index, py::arg("name") = name);
    }
    return pandas.dataFrameType(cells, py::arg("index") = index, py::arg("columns") = indexOf(columnLabel, m.columns()));
}

krv::ConstantSP fromPandas_LabelledMatrix(py::handle object) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& pandas = cache.pandas;
    const bool series = isInstanceOf(object, pandas.seriesType);
    if (!series && !isInstanceOf(object, pandas.dataFrameType))
        throwDataError("need convert from pandas Series or DataFrame.");
    std::vector<krv::ConstantSP> columns;
    krv::ConstantSP columnLabel;
    if (series) {
        columns.push_back(vectorOf(object));
        py::object name = py::reinterpret_borrow<py::object>(object).attr("name");
        if (!name.is_none()) columnLabel = vectorOf(py::make_tuple(name));
    } else {
        py::object frame = py::reinterpret_borrow<py::object>(object);
        const py::ssize_t n = py::len(frame.attr("columns"));
        py::object iloc = frame.attr("iloc");
        for (py::ssize_t k = 0; k < n; ++k)
            columns.push_back(vectorOf(iloc.attr("__getitem__")(
                py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(k)))));
        columnLabel = vectorOf(frame.attr("columns"));
    }
    krv::ConstantSP rowLabel = vectorOf(py::reinterpret_borrow<py::object>(object).attr("index"));
    const krv::INDEX rows = rowLabel->size();
    const krv::ConstantSP& first = columns.empty() ? rowLabel : columns[0];
    krv::DATA_TYPE type = columns.empty() ? krv::DT_DOUBLE : first->getType();
    for (const krv::ConstantSP& c : columns) {
        if (c->getType() == type) continue;
        const krv::DATA_CATEGORY a = krv::Util::getCategory(type), b = c->getCategory();
        const bool numeric = (a == krv::INTEGRAL || a == krv::FLOATING || a == krv::LOGICAL) &&
                             (b == krv::INTEGRAL || b == krv::FLOATING || b == krv::LOGICAL);
        if (!numeric) throwDataError("The columns of the DataFrame must hold values of one type.");
        type = krv::DT_DOUBLE;
    }
    krv::VectorSP out = krv::Util::createVector(type, 0,
                                                static_cast<krv::INDEX>(rows * columns.size()), true,
                                                first->getExtraParamForType());
    for (const krv::ConstantSP& c : columns)
        if (!out->append(c)) throwDataError("The columns of the DataFrame must hold values of one type.");
    out->reshape(static_cast<krv::INDEX>(columns.size()), rows);
    out->setRowLabel(rowLabel);
    if (columnLabel) out->setColumnLabel(columnLabel);
    try {
        out->setIndexed(true);
    } catch (const std::exception&) {
        // An index that is not ascending stays a plain labelled matrix.
    }
    return out;
}

}  // namespace converter
