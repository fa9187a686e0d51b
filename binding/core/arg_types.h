// Parameter types that convert exactly as their standard counterparts but
// read in Python signatures the way the module documents them, whatever the
// pybind11 version: "int" for an integer (newer pybind11 writes
// "typing.SupportsInt | typing.SupportsIndex"), "float" for a floating
// value (newer pybind11 writes "typing.SupportsFloat | ...") and "list[str]" for a list of
// texts (newer pybind11 writes "collections.abc.Sequence[str]"). Their
// casters are in core/casters.h, which core/pybind.h brings in.
#pragma once

#include <string>
#include <vector>

namespace pybind_kalvero {

// An integer parameter of type T: a Python int (or an object with __index__)
// in T's range; a float is refused.
template <typename T>
struct IntArg {
    T value{};
    operator T() const { return value; }
};

// A floating parameter of type T: a Python float; in the converting pass
// anything float() accepts (an int, for example).
template <typename T>
struct FloatArg {
    T value{};
    operator T() const { return value; }
};

// A list of texts: any sequence of str (or bytes) that is not itself a str or bytes.
struct TextListArg {
    std::vector<std::string> values;
};

}  // namespace pybind_kalvero
