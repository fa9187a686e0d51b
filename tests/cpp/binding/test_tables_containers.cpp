// Tables and containers across the binding: the typed refusal of tables of
// another kind, column references in meta-code contexts, fast_convert's views
// outliving their columns, and the pandas dtype rows by pandas version.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "binding_test_module.h"
#include "convert/converter.h"
#include "convert/from_containers.h"
#include "convert/numpy_dtype.h"
#include "core/context.h"
#include "core/pybind.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "pycache/pyobjs.h"
#include "support/test_helpers.h"
#include "test_convert_support.h"
#include "values/fast_convert.h"
#include "values/wrap.h"

namespace py = pybind11;
using namespace pybind_kalvero;
using converttest::pyEval;

namespace {

// Both vectors start empty with room for the given rows and count up from 0: longTable(3) gives 0,
// 1, 2 in a as LONG and in b as INT.
krv::TableSP longTable(int rows) {
    krv::VectorSP a = krv::Util::createVector(krv::DT_LONG, 0, rows);
    krv::VectorSP b = krv::Util::createVector(krv::DT_INT, 0, rows);
    for (int i = 0; i < rows; ++i) {
        // The append calls take a pointer to values of the column's own type, hence one local of
        // each type.
        const long long v = i;
        const int w = i;
        a->appendLong(&v, 1);
        b->appendInt(&w, 1);
    }
    return krv::Util::createTable({"a", "b"}, {a, b});
}

// A context whose metaCode() is 1, on the calling thread's connection.
class MetaCodeTestContext : public TervaneContext {
public:
    // Takes over the connection current at construction, so it has to be built on the thread that
    // will use it.
    MetaCodeTestContext() : TervaneContext(getCurrentConnection(), 1) {}
    // The test pushes and pops the context itself, so entering and leaving have nothing to do.
    py::object enter() override { return py::none(); }
    void exit() override {}
};

}  // namespace

TEST(TablesAcrossTheBinding, OtherTableKindsRefuseTypedEntries) {
    bindingtest::valueModule();
    krv::TableSP table = longTable(3);
    krv::ConstantSP sub = new krv::SubTable(table, 0, 2);
    py::object wrapped = wrapConstant(sub);
    // None asks for a column without fixing its type, so the sub-table already fits and comes back
    // as the same object.
    converter::TableChecker untyped(pyEval("{'a': None}"));
    EXPECT_EQ(converter::Converter::toTable(wrapped, untyped).get(), sub.get());
    // The table has a and b, so x is the one unknown key. It is reported although the type asked
    // for b does not fit either.
    converter::TableChecker typed(pyEval("{'b': 'DECIMAL32(2)', 'a': None, b'x'.decode(): None}"));
    EXPECT_EQ(krvtest::errorOf([&] { converter::Converter::toTable(wrapped, typed); }),
              "Cannot convert Table with unknown keys: x");
    // Both keys exist now, so the refusal is about types: the columns are LONG and INT, not INT
    // and DECIMAL32(2).
    converter::TableChecker two(pyEval("{'a': 'INT', 'b': 'DECIMAL32(2)'}"));
    EXPECT_EQ(krvtest::errorOf([&] { converter::Converter::toTable(wrapped, two); }),
              "Cannot convert Table with types: a INT, b DECIMAL32(2)");
    // A basic table with the same request is rebuilt instead.
    krv::ConstantSP rebuilt = converter::Converter::toTable(wrapConstant(table), two);
    // A new table whose first column is INT, where the source has LONG.
    EXPECT_NE(rebuilt.get(), table.get());
    EXPECT_EQ(static_cast<krv::Table&>(*rebuilt).getColumnType(0), krv::DT_INT);
}

TEST(TablesAcrossTheBinding, AttributesAreColumnReferencesInMetaCodeContexts) {
    bindingtest::valueModule();
    krv::TableSP table = longTable(2);
    table->setName("t14");
    py::object wrapped = wrapConstant(table);
    // Without a meta-code context the same attribute gives the column itself.
    EXPECT_EQ(py::type::of(wrapped.attr("a")).attr("__name__").cast<std::string>(), "Vector");
    MetaCodeTestContext context;
    pushContext(&context);
    py::object reference;
    std::string error;
    // An error must not skip popContext below, since the stack would keep a pointer to a local
    // that is gone. The text is kept and checked after the pop.
    try {
        reference = wrapped.attr("a");
    } catch (py::error_already_set& e) {
        error = e.what();
    }
    popContext(&context);
    EXPECT_EQ(error, "");
    // Fatal, because asking an empty object for its type would crash.
    ASSERT_TRUE(reference);
    EXPECT_EQ(py::type::of(reference).attr("__name__").cast<std::string>(), "MetaCode");
    // The context is popped by now, so this is the ordinary attribute lookup failing on a name
    // that is no column.
    EXPECT_THROW(py::getattr(wrapped, "zz"), py::error_already_set);
}

TEST(TablesAcrossTheBinding, FastConvertViewsOutliveGrowthAndRelease) {
    bindingtest::valueModule();
    // Room for four values, which the first append fills completely, so the large append below has
    // to move the data.
    krv::VectorSP column = krv::Util::createVector(krv::DT_LONG, 0, 4);
    const std::vector<long long> first{0, 1, 2, 3};
    ASSERT_TRUE(column->appendLong(first.data(), 4));
    krv::TableSP table = krv::Util::createTable({"a"}, {column});
    py::object wrapped = wrapConstant(table);
    py::object frame = fastConvert(wrapped);
    // Kept for comparing addresses and not read through, as the column gives this block up when it
    // grows.
    const void* block = column->getDataArray();
    // The column grows past its capacity into a new block, then everything
    // engine-side is dropped.
    std::vector<long long> more(100000, 9);
    ASSERT_TRUE(column->appendLong(more.data(), static_cast<int>(more.size())));
    EXPECT_NE(column->getDataArray(), block);
    // Column, table and wrapper are dropped in turn, so the frame is what has to keep the old
    // block alive.
    column = krv::VectorSP();
    table = krv::TableSP();
    wrapped = py::object();
    py::object values = frame.attr("__getitem__")("a").attr("tolist")();
    EXPECT_EQ(values.cast<std::vector<long long>>(), (std::vector<long long>{0, 1, 2, 3}));
    // The array shares engine memory, so pandas code must not be able to write through it.
    EXPECT_FALSE(frame.attr("__getitem__")("a").attr("to_numpy")().attr("flags").attr("writeable").cast<bool>());
}

TEST(TablesAcrossTheBinding, FloatExtensionDtypesNeedPandas12) {
    bindingtest::valueModule();
    // The cached pandas facts are shared by the whole process. The const_cast lets the test
    // pretend to an older pandas, and the saved flag has to be put back.
    auto& pandas = const_cast<PandasObjects&>(getPyObjects().pandas);
    // Set by getTypeFromDtype through references. isExtension is reset between calls so that an
    // earlier call's result is not mistaken for the current one.
    bool isArrow = false, isExtension = false;
    py::object dtype = pyEval("pd.Float64Dtype()");
    EXPECT_EQ(converter::getTypeFromDtype(dtype, isArrow, isExtension, false).type, krv::DT_DOUBLE);
    const bool saved = pandas.pandasAtLeast1_2;
    pandas.pandasAtLeast1_2 = false;
    isExtension = false;
    // errorOf turns the refusal into text, so control comes back here and the flag can be
    // restored; the comparisons wait until then.
    const std::string error =
        krvtest::errorOf([&] { converter::getTypeFromDtype(dtype, isArrow, isExtension, false); });
    const std::string float32 = krvtest::errorOf(
        [&] { converter::getTypeFromDtype(pyEval("pd.Float32Dtype()"), isArrow, isExtension, false); });
    isExtension = false;
    // Integer extension dtypes do not depend on the flag: Int64 still maps to LONG and is marked
    // as an extension type.
    const auto int64 = converter::getTypeFromDtype(pyEval("pd.Int64Dtype()"), isArrow, isExtension, false);
    pandas.pandasAtLeast1_2 = saved;
    EXPECT_EQ(error, "Cannot convert from pandas extension dtype Float64.");
    EXPECT_EQ(float32, "Cannot convert from pandas extension dtype Float32.");
    EXPECT_EQ(int64.type, krv::DT_LONG);
    EXPECT_TRUE(isExtension);
}
