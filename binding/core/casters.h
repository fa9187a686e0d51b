// The binding's own pybind11 type casters. Only core/pybind.h includes this
// file, after pybind11 and its STL support, so every translation unit that
// converts one of these types sees the same caster.
#pragma once

#ifndef KRV_BINDING_PYBIND_UMBRELLA
#error "include core/pybind.h instead of core/casters.h"
#endif

#include <type_traits>
#include <utility>

#include "core/arg_types.h"

namespace pybind_kalvero {

class TervaneConstant;
class TervaneSession;
class TervaneConnection;
class TervaneContext;
class TervaneDictionaryItems;
class TervaneDictionaryItemsIterator;
class TervaneTopic;
class TervaneSubscribeStat;
class TervaneSubscribeHelper;
class CatalogSchema;
struct TervaneTopicInfo;
struct StreamTableProperty;
struct PersistenceMetaInfo;

// The module's classes: every one Python can instantiate, or subclass and
// instantiate, through Class.__new__(Class) without running its constructor.
template <class T>
struct isModuleClass
    : std::integral_constant<
          bool, std::is_base_of<TervaneConstant, T>::value || std::is_base_of<TervaneSession, T>::value ||
                    std::is_base_of<TervaneConnection, T>::value || std::is_base_of<TervaneContext, T>::value ||
                    std::is_same<TervaneDictionaryItems, T>::value ||
                    std::is_same<TervaneDictionaryItemsIterator, T>::value || std::is_same<TervaneTopic, T>::value ||
                    std::is_same<TervaneSubscribeStat, T>::value || std::is_same<TervaneSubscribeHelper, T>::value ||
                    std::is_same<CatalogSchema, T>::value || std::is_same<TervaneTopicInfo, T>::value ||
                    std::is_same<StreamTableProperty, T>::value || std::is_same<PersistenceMetaInfo, T>::value> {};

// InterfaceError "Invalid Reference of Object." when `object` is an instance
// of a bound class whose C++ object was never made (Class.__new__(Class),
// or a subclass's __new__, without __init__); nothing otherwise.
void refuseUnconstructed(PyObject* object);

}  // namespace pybind_kalvero

namespace pybind11 {
namespace detail {

// Numbers: every integer parameter reads "int" and every floating one
// "float" in the module's signatures, whatever the pybind11 version (newer
// ones write "typing.SupportsInt | typing.SupportsIndex" and "typing.
// SupportsFloat | typing.SupportsIndex"). These casters replace pybind11's
// own for each arithmetic type and convert exactly as it does: an integer
// takes a Python int, or an object with __index__, in T's range, never a
// float (in the converting pass also anything int() takes); a floating
// value takes a float or an int (in the converting pass anything float()
// takes).
template <typename T>
class krv_number_caster {
    static constexpr bool integral = std::is_integral<T>::value;
    using wide = conditional_t<!integral, double, conditional_t<std::is_signed<T>::value, long long, unsigned long long>>;

public:
    bool load(handle src, bool convert) {
        if (!src) return false;
        PyObject* o = src.ptr();
        wide v;
        if (integral) {
            if (PyFloat_Check(o) || !(convert || PyLong_Check(o) || PyIndex_Check(o))) return false;
            v = readInteger(o);
        } else {
            if (!(convert || PyFloat_Check(o) || PyLong_Check(o))) return false;
            v = static_cast<wide>(PyFloat_AsDouble(o));
        }
        const bool failed = PyErr_Occurred() != nullptr;
        if (failed || (integral && sizeof(wide) != sizeof(T) && v != static_cast<wide>(static_cast<T>(v)))) {
            PyErr_Clear();
            if (failed && convert && PyNumber_Check(o) != 0) {
                auto number = reinterpret_steal<object>(integral ? PyNumber_Long(o) : PyNumber_Float(o));
                PyErr_Clear();
                return load(number, false);
            }
            return false;
        }
        value = static_cast<T>(v);
        return true;
    }

    static handle cast(T src, return_value_policy /* policy */, handle /* parent */) {
        if (!integral) return PyFloat_FromDouble(static_cast<double>(src));
        if (std::is_signed<T>::value) return PyLong_FromLongLong(static_cast<long long>(src));
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }

    PYBIND11_TYPE_CASTER(T, const_name<integral>("int", "float"));

private:
    static wide readInteger(PyObject* o) {
        if (std::is_signed<T>::value) return static_cast<wide>(PyLong_AsLongLong(o));
        return static_cast<wide>(as_unsigned<unsigned long long>(o));
    }
};

#define KRV_NUMBER_CASTER(T) \
    template <>              \
    class type_caster<T> : public krv_number_caster<T> {}

KRV_NUMBER_CASTER(signed char);
KRV_NUMBER_CASTER(unsigned char);
KRV_NUMBER_CASTER(short);
KRV_NUMBER_CASTER(unsigned short);
KRV_NUMBER_CASTER(int);
KRV_NUMBER_CASTER(unsigned int);
KRV_NUMBER_CASTER(long);
KRV_NUMBER_CASTER(unsigned long);
KRV_NUMBER_CASTER(long long);
KRV_NUMBER_CASTER(unsigned long long);
KRV_NUMBER_CASTER(float);
KRV_NUMBER_CASTER(double);

#undef KRV_NUMBER_CASTER

// The module's classes convert as pybind11's own caster converts them, but
// refuse an instance whose constructor never ran: pybind11 would otherwise
// hand the bound method a fresh uninitialised block as `self` (it allocates
// one for the constructor to fill) and the method would read garbage.
template <typename T>
class type_caster<T, enable_if_t<pybind_kalvero::isModuleClass<T>::value>> : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        pybind_kalvero::refuseUnconstructed(src.ptr());
        return type_caster_base<T>::load(src, convert);
    }
};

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
