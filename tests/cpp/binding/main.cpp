// The binding tests run inside an embedded interpreter, as the module does.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

// Under LeakSanitizer (make asan): the interpreter and the extension modules
// it loads keep memory until the process ends; only our own leaks count.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // The interpreter, its extension modules, and the registration records
    // pybind11 keeps for the life of the interpreter (the tests' modules are
    // never unloaded).
    return "leak:libpython3\nleak:.cpython-\nleak:libarrow\n"
           "leak:pybind11::cpp_function::make_function_record\n"
           "leak:pybind11::cpp_function::initialize_generic\n"
           "leak:pybind11::detail::generic_type::initialize\n"
           "leak:pybind11::class_\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
