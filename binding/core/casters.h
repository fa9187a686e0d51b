// The binding's own pybind11 type casters. Only core/pybind.h includes this
// file, after pybind11 and its STL support, so every translation unit that
// converts one of these types sees the same caster.
#pragma once

#ifndef KRV_BINDING_PYBIND_UMBRELLA
#error "include core/pybind.h instead of core/casters.h"
#endif

#include <utility>

#include "core/arg_types.h"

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

template <typename T>
struct type_caster<pybind_kalvero::FloatArg<T>> {
    PYBIND11_TYPE_CASTER(pybind_kalvero::FloatArg<T>, const_name("float"));

    bool load(handle src, bool convert) {
        make_caster<T> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<T>(inner);
        return true;
    }
    static handle cast(const pybind_kalvero::FloatArg<T>& src, return_value_policy policy, handle parent) {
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
