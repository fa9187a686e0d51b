// The binding tests run inside an embedded interpreter, as the module does.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

// Under LeakSanitizer (make asan): the interpreter and the extension modules
// it loads keep memory until the process ends; only our own leaks count.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libpython3\nleak:.cpython-\nleak:libarrow\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
