// numpy arrays read as engine units from C++: buffers that are not aligned for
// their element type reach the typed copy loops only through aligned copies
// (make asan runs these under UBSan's alignment checks), and numpy's cast
// errors come back as conversion errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "convert/from_numpy.h"
#include "convert/from_numpy_units.h"
#include "convert/type_request.h"
#include "krv/types.h"
#include "support/test_helpers.h"
#include "test_convert_support.h"

namespace py = pybind11;
using namespace converter;
using converttest::describe;
using converttest::pyEval;
using krvtest::errorOf;

namespace {

// `values` (a Python expression) as a numpy array of `dtype` whose buffer
// starts one byte into a bytearray: not aligned for any wider element.
py::array unaligned(const std::string& values, const std::string& dtype) {
    converttest::exec(
        "def unaligned(values, dtype):\n"
        "    a = np.array(values, dtype=dtype)\n"
        "    view = np.frombuffer(bytearray(a.nbytes + 1), dtype=dtype, offset=1, count=len(a))\n"
        "    view[:] = a\n"
        "    return view\n");
    return pyEval("unaligned(" + values + ", '" + dtype + "')");
}

std::string convert(const py::array& array, krv::DATA_TYPE type) {
    std::string out;
    const std::string error = errorOf(
        [&] { out = describe(createAndAppendWithArrayT(array, TypeRequest{type, UNSET_SCALE}, VectorInfo())); });
    return error == "<no error>" ? out : error;
}

}  // namespace

TEST(NumpyUnits, UnalignedBuffersAreCopiedAligned) {
    py::array view = unaligned("[1, 2, 3]", "int64");
    ASSERT_FALSE(view.attr("flags").attr("aligned").cast<bool>());
    py::array units = alignedUnits(view, py::dtype::of<long long>().num(), krv::DT_LONG);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(units.data()) % alignof(long long), 0u);
    EXPECT_EQ(py::str(units.attr("tolist")()).cast<std::string>(), "[1, 2, 3]");
}

TEST(NumpyUnits, UnalignedBuffersConvertOnEveryRoute) {
    struct Case {
        const char* values;
        const char* dtype;
        krv::DATA_TYPE type;
        const char* result;
    };
    const Case cases[] = {
        {"[1, -2, 3]", "int64", krv::DT_LONG, "LONG [1,-2,3]"},
        {"[1, -2, 3]", "int64", krv::DT_INT, "INT [1,-2,3]"},
        {"[1, -2, 3]", "int32", krv::DT_INT, "INT [1,-2,3]"},
        {"[1, -2, 3]", "int16", krv::DT_SHORT, "SHORT [1,-2,3]"},
        {"[1.5, float('nan'), 3]", "float64", krv::DT_DOUBLE, "DOUBLE [1.5,,3]"},
        {"[1.5, float('nan'), 3]", "float64", krv::DT_FLOAT, "FLOAT [1.5,,3]"},
        {"[1.5, float('nan'), 3]", "float64", krv::DT_LONG, "LONG [1,,3]"},
        {"[1.5, float('nan'), 3]", "float32", krv::DT_FLOAT, "FLOAT [1.5,,3]"},
        {"[1, 2]", "int64", krv::DT_DATE, "DATE [1970.01.02,1970.01.03]"},
        {"['1970-01-02', 'NaT']", "datetime64[D]", krv::DT_DATE, "DATE [1970.01.02,]"},
        {"[1, 'NaT']", "datetime64[m]", krv::DT_DATETIME, "DATETIME [1970.01.01T00:01:00,]"},
        {"[1, 'NaT']", "datetime64[us]", krv::DT_NANOTIMESTAMP, "NANOTIMESTAMP [1970.01.01T00:00:00.000001000,]"},
    };
    for (const Case& c : cases) {
        py::array view = unaligned(c.values, c.dtype);
        ASSERT_FALSE(view.attr("flags").attr("aligned").cast<bool>()) << c.dtype;
        EXPECT_EQ(convert(view, c.type), c.result) << c.values << " as " << c.dtype;
    }
}

TEST(NumpyUnits, CastsNumpyRefusesAreConversionErrors) {
    EXPECT_EQ(convert(pyEval("np.array(['x'])"), krv::DT_LONG), "Cannot convert <U1 to LONG.");
    EXPECT_EQ(convert(pyEval("np.array([1 + 2j])"), krv::DT_DOUBLE), "Cannot convert complex128 to DOUBLE.");
    EXPECT_EQ(convert(pyEval("np.array([2**40])"), krv::DT_INT),
              "1099511627776 cannot be converted because it exceeds the range of INT.");
}
