#include <pybind11/pybind11.h>

PYBIND11_MODULE(_tervanecpp, m) {
    m.doc() = "_tervanecpp: this is a C++ boosted Kalvero Python API";
}
