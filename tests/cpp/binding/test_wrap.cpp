// Wrapping engine values that engine scripts cannot make yet (matrices,
// array vectors, handles, resources, iterators, named and unnamed tables)
// into the value classes, registered on a module of their own.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "binding_test_module.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/iterator.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;
using namespace pybind_kalvero;

namespace {

// The value classes, on the module the binding tests share.
#define KRV_NEED_VALUE_CLASSES() bindingtest::valueModule()

// Looks at the Python class the wrapper was given, which is how the tests tell which value class
// was chosen.
std::string className(const py::object& object) { return py::type::of(object).attr("__name__").cast<std::string>(); }
std::string reprOf(const py::object& object) { return py::repr(object).cast<std::string>(); }

// The vector is created at its final length and then filled by index, so nothing is appended.
krv::ConstantSP intVector(std::vector<int> values) {
    krv::VectorSP vector = krv::Util::createVector(krv::DT_INT, static_cast<int>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k) vector->setInt(static_cast<int>(k), values[k]);
    return vector;
}

}  // namespace

TEST(WrapConstant, ContainersByFormAndType) {
    KRV_NEED_VALUE_CLASSES();
    krv::ConstantSP matrix = krv::Util::createMatrix(krv::DT_INT, 2, 2, 2);
    py::object wrappedMatrix = wrapConstant(matrix);
    EXPECT_EQ(className(wrappedMatrix), "Matrix");
    // The cells were not given values here, so the fixed start of the text is compared and not its
    // contents.
    EXPECT_EQ(reprOf(wrappedMatrix).rfind("Matrix(\n", 0), 0u);
    EXPECT_EQ(py::str(wrappedMatrix.attr("form")).cast<std::string>(), "MATRIX");

    // The type of an array vector is its element type plus 64, so DT_INT + 64 shows as INT[].
    krv::ConstantSP arrayVector = krv::Util::createArrayVector(static_cast<krv::DATA_TYPE>(krv::DT_INT + 64), 0, 0, 0, 0);
    py::object wrappedArray = wrapConstant(arrayVector);
    EXPECT_EQ(className(wrappedArray), "ArrayVector");
    EXPECT_EQ(py::str(wrappedArray.attr("type")).cast<std::string>(), "INT[]");
    EXPECT_EQ(reprOf(wrappedArray).rfind("ArrayVector(", 0), 0u);
    EXPECT_NE(reprOf(wrappedArray).find(", type=INT[])"), std::string::npos);

    krv::SetSP set = krv::Util::createSet(krv::DT_DECIMAL32, nullptr, 0);
    // The engine may give no set for this element type; the check is then left out instead of
    // wrapping an empty pointer, which wrapConstant refuses.
    if (set) {
        EXPECT_EQ(className(wrapConstant(set)), "Set");
    }
}

TEST(WrapConstant, HandlesByKindResourcesAndFunctions) {
    KRV_NEED_VALUE_CLASSES();
    // The handle's kind number picks the class: 3 becomes a Handle, while kind 1 below becomes
    // Unknown. The text shown is the handle's own in both cases.
    py::object handle = wrapConstant(krv::ConstantSP(new krv::Handle(3, "file.txt")));
    EXPECT_EQ(className(handle), "Handle");
    EXPECT_EQ(reprOf(handle), "Handle(file.txt)");
    EXPECT_EQ(py::str(handle).cast<std::string>(), "file.txt");
    // The type attribute is itself a wrapped engine value, so its number is read through the value
    // class.
    EXPECT_EQ(handle.attr("type").cast<const TervaneConstant&>().value()->getInt(), krv::DT_HANDLE);
    EXPECT_EQ(className(wrapConstant(krv::ConstantSP(new krv::Handle(1, "other")))), "Unknown");
    EXPECT_EQ(reprOf(wrapConstant(krv::ConstantSP(new krv::Handle(1, "other")))), "Unknown(other)");

    py::object resource = wrapConstant(krv::ConstantSP(new krv::Resource(7, "pool")));
    EXPECT_EQ(className(resource), "Resource");
    EXPECT_EQ(reprOf(resource), "Resource(pool)");
    try {
        handle.attr("to_python")();
        // FAIL returns from the test, so the checks on the resource do not run after it.
        FAIL() << "to_python of a Handle";
    } catch (py::error_already_set& e) {
        // The call goes through Python, so the refusal arrives as a Python error and its text is
        // taken from the exception object; what() could add the class name and a traceback.
        EXPECT_STREQ(py::str(e.value()).cast<std::string>().c_str(), "Cannot convert a Handle to python object.");
    }
    try {
        resource.attr("to_python")();
        FAIL() << "to_python of a Resource";
    } catch (py::error_already_set& e) {
        EXPECT_STREQ(py::str(e.value()).cast<std::string>().c_str(), "Cannot convert a Resource to python object.");
    }
}

TEST(WrapConstant, EmptyReferenceIsRefused) {
    KRV_NEED_VALUE_CLASSES();
    // Called directly from C++, so the binding's own exception class is seen and not a Python
    // error.
    EXPECT_THROW(wrapConstant(krv::ConstantSP()), BindInterfaceException);
}

TEST(WrapConstant, UnnamedTablesGetAFourCharacterName) {
    KRV_NEED_VALUE_CLASSES();
    std::vector<krv::ConstantSP> columns{intVector({1, 2})};
    krv::TableSP unnamed = krv::Util::createTable({"a"}, columns);
    // A precondition: the test would prove nothing if createTable had already named the table.
    ASSERT_FALSE(unnamed->hasName());
    py::object wrapped = wrapConstant(unnamed);
    EXPECT_EQ(className(wrapped), "Table");
    // The name is read from the engine table and not from the wrapper, so wrapping changes the
    // table itself. It also has to be usable as a variable name in a script.
    EXPECT_EQ(unnamed->getName().size(), 4u);
    EXPECT_TRUE(krv::Util::isVariableCandidate(unnamed->getName()));

    krv::TableSP named = krv::Util::createTable({"a"}, columns);
    named->setName("quotes");
    wrapConstant(named);
    EXPECT_EQ(named->getName(), "quotes");

    krv::TableSP invalid = krv::Util::createTable({"a"}, columns);
    // Not usable as a variable name, yet wrapping keeps it: a name is made up for a table that has
    // none, not for one whose name is unsuitable.
    invalid->setName("1 bad");
    wrapConstant(invalid);
    EXPECT_EQ(invalid->getName(), "1 bad");
}

TEST(WrapConstant, SameValueTwiceGivesTwoObjectsOverOneValue) {
    KRV_NEED_VALUE_CLASSES();
    krv::ConstantSP vector = intVector({1, 2, 3});
    // Wrapping has to clear this flag, as the check at the end shows, because the value is now
    // held by Python objects too.
    vector->setTemporary(true);
    py::object first = wrapConstant(vector);
    py::object second = wrapConstant(vector);
    // Each wrap makes a new Python object, so identity in Python does not tell whether two
    // wrappers share a value; the engine pointers do.
    EXPECT_FALSE(first.is(second));
    EXPECT_EQ(first.cast<const TervaneConstant&>().value().get(), second.cast<const TervaneConstant&>().value().get());
    EXPECT_FALSE(vector->isTemporary());
}

TEST(IteratorClass, IteratesToStopIteration) {
    KRV_NEED_VALUE_CLASSES();
    krv::ConstantSP source = intVector({4, 5});
    // Built straight from the iterator class, without wrapConstant choosing a class.
    py::object iterator = py::cast(TervaneIterator(krv::ConstantSP(new krv::Iterator(source))));
    EXPECT_EQ(className(iterator), "Iterator");
    // Python's iterator protocol wants an iterator to return itself here, which lets it be used
    // directly in a for loop.
    EXPECT_TRUE(iterator.attr("__iter__")().is(iterator));
    // list() calls __next__ until StopIteration, so the iterator is used up afterwards.
    py::list items = py::module_::import("builtins").attr("list")(iterator);
    ASSERT_EQ(items.size(), 2u);
    // The elements come out as wrapped engine values, not as Python ints.
    EXPECT_EQ(reprOf(items[0]), "Int(4)");
    EXPECT_EQ(reprOf(items[1]), "Int(5)");
    try {
        // A further call on the used-up iterator has to raise StopIteration again instead of
        // starting over or reading past the end.
        iterator.attr("__next__")();
        FAIL() << "no StopIteration";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_StopIteration));
    }
    EXPECT_EQ(py::str(iterator).cast<std::string>(), "iterator");
    EXPECT_EQ(reprOf(iterator), "iterator");
}
