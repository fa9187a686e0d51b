// Binding services that touch Python or the runtime: the values
// set_dynamic_config passes, the Python object cache with and without
// pyarrow, the binding of the built-in function wrappers, and the name
// tables built at load time.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <climits>

#include <string>
#include <vector>

#include "core/builtins.h"
#include "core/pybind.h"
#include "krv/constant.h"
#include "krv/kalvero_lib.h"
#include "krv/runs_closed.h"
#include "pycache/pyobjs.h"
#include "core/runtime.h"
#include "stream/stream_names.h"
#include "values/function_objects.h"

namespace py = pybind11;
using namespace pybind_kalvero;

TEST(DynamicConfigValue, IntsBecomeIntOrLongByRange) {
    struct Case {
        py::object value;
        krv::DATA_TYPE type;
        long long expected;
    };
    const Case cases[] = {
        {py::int_(0), krv::DT_INT, 0},
        {py::bool_(true), krv::DT_INT, 1},
        {py::int_(INT_MAX), krv::DT_INT, INT_MAX},
        {py::int_(INT_MIN), krv::DT_INT, INT_MIN},
        {py::int_(static_cast<long long>(INT_MAX) + 1), krv::DT_LONG, static_cast<long long>(INT_MAX) + 1},
        {py::int_(static_cast<long long>(INT_MIN) - 1), krv::DT_LONG, static_cast<long long>(INT_MIN) - 1},
        {py::int_(LLONG_MAX), krv::DT_LONG, LLONG_MAX},
    };
    for (const Case& c : cases) {
        krv::ConstantSP v = dynamicConfigValue(c.value);
        EXPECT_EQ(v->getType(), c.type) << c.expected;
        // INT_MIN is passed as it is: the engine reads it as the INT null.
        EXPECT_EQ(c.type == krv::DT_INT ? v->getInt() : v->getLong(), c.expected);
    }
    EXPECT_THROW(dynamicConfigValue(py::int_(py::eval("2 ** 63"))), py::cast_error);
}

TEST(PyObjectCache, BuildsWithAndWithoutPyarrow) {
    // pandas reads at its own import whether pyarrow is there: it is imported
    // as it is for a user, before pyarrow is hidden from the cache below.
    py::module_::import("pandas");
    py::dict modules = py::module_::import("sys").attr("modules");
    py::object saved = modules.contains("pyarrow") ? py::object(modules["pyarrow"]) : py::object();
    releasePyObjectCache();

    modules["pyarrow"] = py::none();  // import of pyarrow now fails, find_spec gives None
    pyobjs_init();
    {
        const auto& cache = getPyObjects();
        EXPECT_FALSE(cache.pyarrow.pyarrowAvailable);
        EXPECT_FALSE(cache.pyarrow.pyarrowImported);
        EXPECT_FALSE(cache.pyarrow.pyarrowModule);
        EXPECT_FALSE(cache.pyarrow.paBool);
        EXPECT_FALSE(cache.pyarrow.pdArrowDtypeType);
        EXPECT_TRUE(cache.numpy.numpyAtLeast1_20);
        EXPECT_TRUE(cache.pandas.pandasAtLeast1_2);
        EXPECT_TRUE(cache.pandas.dataFrameType.is(py::module_::import("pandas").attr("DataFrame")));
    }
    releasePyObjectCache();
    EXPECT_FALSE(hasPyObjects());

    if (saved) modules["pyarrow"] = saved;
    else modules.attr("pop")("pyarrow");
    {
        // A use builds the cache first.
        const auto& cache = getPyObjects();
        EXPECT_TRUE(hasPyObjects());
        EXPECT_TRUE(cache.pyarrow.pyarrowAvailable);
        EXPECT_TRUE(cache.pyarrow.pyarrowImported);
        EXPECT_TRUE(cache.pyarrow.paBool);
        EXPECT_TRUE(cache.pyarrow.paTableType.is(py::module_::import("pyarrow").attr("Table")));
        EXPECT_EQ(static_cast<bool>(cache.pyarrow.pdArrowDtypeType), cache.pandas.pandasAtLeast2_0);

        pyobjs_init();  // a second call keeps the record
        EXPECT_EQ(&getPyObjects().record, &cache.record);
    }
    releasePyObjectCache();
}

TEST(PyObjectCache, EachPartFillsItsModuleObjects) {
    releasePyObjectCache();
    {
        const auto& cache = getPyObjects();
        py::module_ builtins = py::module_::import("builtins");
        EXPECT_TRUE(cache.stdlib.listType.is(builtins.attr("list")));
        EXPECT_TRUE(cache.stdlib.noneType.is(py::type::of(py::none())));
        EXPECT_TRUE(cache.stdlib.decimalType.is(py::module_::import("decimal").attr("Decimal")));
        EXPECT_TRUE(cache.stdlib.timedeltaType.is(py::module_::import("datetime").attr("timedelta")));
        py::module_ np = py::module_::import("numpy");
        EXPECT_TRUE(cache.numpy.ndarrayType.is(np.attr("ndarray")));
        EXPECT_TRUE(cache.numpy.dtypeInt64.equal(np.attr("dtype")("int64")));
        EXPECT_TRUE(cache.numpy.dtypeDatetime64Nano.equal(np.attr("dtype")("datetime64[ns]")));
        py::module_ pd = py::module_::import("pandas");
        EXPECT_TRUE(cache.pandas.natType.is(py::type::of(pd.attr("NaT"))));
        EXPECT_TRUE(cache.pandas.pdInt32Dtype.equal(pd.attr("Int32Dtype")()));
        EXPECT_TRUE(cache.pyarrow.paTimestampMilli.equal(py::module_::import("pyarrow").attr("timestamp")("ms")));
    }
    releasePyObjectCache();
}

// A required module that cannot be imported fails the build with its import
// error and leaves no cache; the next call, with the module back, builds one.
TEST(PyObjectCache, MissingRequiredModuleLeavesNoCache) {
    py::dict modules = py::module_::import("sys").attr("modules");
    for (const char* name : {"numpy", "pandas", "importlib.util", "packaging.version", "socket", "decimal", "datetime"}) {
        releasePyObjectCache();
        py::object saved = py::module_::import(name);
        modules[name] = py::none();
        try {
            pyobjs_init();
            ADD_FAILURE() << name << ": no error";
        } catch (py::error_already_set& e) {
            EXPECT_TRUE(e.matches(PyExc_ImportError)) << name << ": " << e.what();
        }
        modules[name] = saved;
        EXPECT_FALSE(hasPyObjects()) << name;
        EXPECT_NO_THROW(pyobjs_init()) << name;
        EXPECT_TRUE(hasPyObjects()) << name;
    }
    releasePyObjectCache();
}

TEST(BuiltinFunctions, EachWrapperIsBoundToTheEngineNameOfItsAttribute) {
    const std::vector<std::string>& names = krv::KalveroLib::builtinFunctionNames();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(BUILTIN_FUNCTION_COUNT));
    tv_init({});
    ASSERT_TRUE(runtimeInitialized.load());
    EXPECT_EQ(builtinFunctions.size(), names.size());
    int appendIndex = -1;
    for (int k = 0; k < BUILTIN_FUNCTION_COUNT; ++k) {
        ASSERT_EQ(builtinFunctions.at(names[k]), &builtinFunctionDefs[k]) << names[k];
        EXPECT_TRUE(builtinFunctionDefs[k].isBound());
        if (names[k] == "append!") appendIndex = k;
    }
    ASSERT_GE(appendIndex, 0);
    EXPECT_EQ(builtinAttributeName(names[appendIndex]), "_append_");
    EXPECT_EQ(builtinAttributeName("sort"), "_sort");
    EXPECT_EQ(builtinAttributeName("sort!"), "_sort_");
    // Found names hold the engine function; unknown ones hold none.
    EXPECT_EQ(builtinFunctions.at("add")->value().get(), krv::KalveroLib::getBuiltin("add").get());
    EXPECT_EQ(builtinFunctionDefs[appendIndex].value().get(), krv::KalveroLib::getBuiltin("append!").get());
    EXPECT_EQ(builtinFunctionDefs[appendIndex].OperatorStr(), "append!");
    EXPECT_TRUE(builtinFunctions.at("convertExcelFormula")->value().isNull());
    tv_uninit();
    EXPECT_FALSE(runtimeInitialized.load());
    // Back to the state before the process's first start, in which the
    // other tests of this executable run their scripts.
    krv::openRuns();
}

TEST(StreamEngineNames, TablesBuiltAtLoad) {
    const std::pair<const char*, EngineType> byName[] = {
        {"StreamBroadcastEngine", StreamBroadcastEngine}, {"TimeSeriesEngine", TimeSeriesEngine},
        {"CrossSectionalEngine", CrossSectionalEngine},   {"ReactiveStateEngine", ReactiveStateEngine},
        {"ReactiveStreamEngine", ReactiveStateEngine},    {"StreamFilter", StreamFilterEngine},
        {"ExtensionEngine", ExtensionEngine},
    };
    EXPECT_EQ(engineTypeByName.size(), 7u);
    for (const auto& entry : byName) EXPECT_EQ(engineTypeByName.at(entry.first), entry.second) << entry.first;
    EXPECT_EQ(engineTypeByName.count("StreamFilterEngine"), 0u);

    EXPECT_EQ(engineTypeNames, (std::vector<std::string>{"StreamBroadcastEngine", "TimeSeriesEngine",
                                                         "CrossSectionalEngine", "ReactiveStateEngine",
                                                         "StreamFilterEngine", "ExtensionEngine"}));
    EXPECT_EQ(engineTypeNames[engineTypeByName.at("StreamFilter")], "StreamFilterEngine");

    EXPECT_EQ(engineKeywordSnakeCase, (std::unordered_map<std::string, std::string>{{"perBatch", "per_batch"},
                                                                                   {"perRow", "per_row"},
                                                                                   {"interval", "interval"},
                                                                                   {"keyCount", "key_count"},
                                                                                   {"dataInterval", "data_interval"}}));
}
