// Parameter types that convert exactly as their standard counterparts but
// read in Python signatures the way the module documents them, whatever the
// pybind11 version: "int" for an integer (newer pybind11 writes
// "typing.SupportsInt | typing.SupportsIndex") and "list[str]" for a list of
// texts (newer pybind11 writes "collections.abc.Sequence[str]").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace pybind_kalvero {

// An integer parameter of type T: a Python int (or an object with __index__)
// in T's range; a float is refused.
template <typename T>
struct IntArg {
    T value{};
    operator T() const { return value; }
};

// A list of texts: any sequence of str (or bytes) that is not itself a str or bytes.
struct TextListArg {
    std::vector<std::string> values;
};

}  // namespace pybind_kalvero

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<pybind_kalvero::IntArg<T>> {
    PYBIND11_TYPE_CASTER(pybind_kalvero::IntArg<T>, const_name("int"));

    bool load(handle src, bool convert) {
        make_caster<T> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<T>(inner);
        return true;
    }
    static handle cast(const pybind_kalvero::IntArg<T>& src, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(src.value, policy, parent);
    }
};

template <>
struct type_caster<pybind_kalvero::TextListArg> {
    PYBIND11_TYPE_CASTER(pybind_kalvero::TextListArg, const_name("list[str]"));

    bool load(handle src, bool convert) {
        make_caster<std::vector<std::string>> inner;
        if (!inner.load(src, convert)) return false;
        value.values = cast_op<std::vector<std::string>&&>(std::move(inner));
        return true;
    }
    static handle cast(const pybind_kalvero::TextListArg& src, return_value_policy policy, handle parent) {
        return make_caster<std::vector<std::string>>::cast(src.values, policy, parent);
    }
};

}  // namespace detail
}  // namespace pybind11
