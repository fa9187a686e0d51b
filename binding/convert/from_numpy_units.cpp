// numpy arrays read as the storage units of an engine type, range-checked in
// bulk over the typed buffer.
#include "convert/from_numpy_units.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "convert/conversion_errors.h"
#include "convert/engine_builders.h"
#include "convert/python_text.h"
#include "convert/keyboard_interrupts.h"
#include "krv/type_traits.h"

namespace py = pybind11;

namespace converter {

namespace {

using py::detail::npy_api;

// numpy type numbers (stable across numpy versions).
constexpr int NPY_BOOL_NUM = 0, NPY_BYTE_NUM = 1, NPY_UBYTE_NUM = 2, NPY_SHORT_NUM = 3, NPY_USHORT_NUM = 4,
              NPY_INT_NUM = 5, NPY_UINT_NUM = 6, NPY_LONG_NUM = 7, NPY_ULONG_NUM = 8, NPY_LONGLONG_NUM = 9,
              NPY_ULONGLONG_NUM = 10, NPY_FLOAT_NUM = 11, NPY_DOUBLE_NUM = 12, NPY_LONGDOUBLE_NUM = 13,
              NPY_CFLOAT_NUM = 14, NPY_CDOUBLE_NUM = 15, NPY_CLONGDOUBLE_NUM = 16, NPY_DATETIME_NUM = 21,
              NPY_TIMEDELTA_NUM = 22, NPY_HALF_NUM = 23;

// In-place runs are handed over in slices the engine's int counts can take;
// converted runs go through one scratch buffer of this many units.
constexpr std::size_t SLICE = std::size_t(1) << 30;
constexpr int RUN = 8192;

const py::detail::PyArray_Proxy* proxyOf(const py::array& a) { return py::detail::array_proxy(a.ptr()); }

// The element buffer of an array read as T (aligned when readableInPlace).
template <class T>
const T* unitsOf(const py::array& a) {
    return reinterpret_cast<const T*>(proxyOf(a)->data);
}

int typeNumOf(const py::array& a) { return py::detail::array_descriptor_proxy(proxyOf(a)->descr)->type_num; }

// The object as an ndarray (itself when it is one).
py::array asArray(py::handle object) {
    if (npy_api::get().PyArray_Check_(object.ptr())) return py::reinterpret_borrow<py::array>(object);
    PyObject* result =
        npy_api::get().PyArray_FromAny_(object.ptr(), nullptr, 0, 0, npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(result);
}

// C-contiguous, aligned and in native byte order: the bytes can be read as
// the element type in place.
bool readableInPlace(const py::array& a) {
    const auto* p = proxyOf(a);
    constexpr int needed = npy_api::NPY_ARRAY_C_CONTIGUOUS_ | npy_api::NPY_ARRAY_ALIGNED_;
    const char swapped = PY_BIG_ENDIAN ? '<' : '>';
    return (p->flags & needed) == needed && py::detail::array_descriptor_proxy(p->descr)->byteorder != swapped;
}

bool isComplex(int num) { return num == NPY_CFLOAT_NUM || num == NPY_CDOUBLE_NUM || num == NPY_CLONGDOUBLE_NUM; }

[[noreturn]] void cannotConvertDtype(const py::array& a, HELPER_TYPE code) {
    throwCannotConvert(toStdString(a.attr("dtype")), code);
}

// The text of the element at i in messages: str() of numpy's scalar.
[[noreturn]] void elementOutOfRange(const py::array& a, std::size_t i, HELPER_TYPE code) {
    throwOutOfRange(toStdString(a[py::int_(i)]), code);
}

template <class T>
void inPlaceSlices(const T* data, std::size_t n, const std::function<void(const T*, int)>& sink) {
    for (std::size_t start = 0; start < n; start += SLICE)
        sink(data + start, static_cast<int>(std::min(SLICE, n - start)));
}

template <class S, class T>
constexpr bool holdsAll() {
    using L = long double;  // exact for every 64-bit integer bound
    return static_cast<L>(std::numeric_limits<S>::min()) >= static_cast<L>(std::numeric_limits<T>::min()) &&
           static_cast<L>(std::numeric_limits<S>::max()) <= static_cast<L>(std::numeric_limits<T>::max());
}

// The bounds of T's range in the integer type S (clamped to S's own range).
template <class S, class T>
constexpr S lowestOf() {
    return std::numeric_limits<S>::is_signed && static_cast<long long>(std::numeric_limits<S>::min()) <
                                                    static_cast<long long>(std::numeric_limits<T>::min())
               ? static_cast<S>(std::numeric_limits<T>::min())
               : std::numeric_limits<S>::min();
}
template <class S, class T>
constexpr S highestOf() {
    return static_cast<unsigned long long>(std::numeric_limits<S>::max()) >
                   static_cast<unsigned long long>(std::numeric_limits<T>::max())
               ? static_cast<S>(std::numeric_limits<T>::max())
               : std::numeric_limits<S>::max();
}

// ---- run kernels: plain loops over one run, written so that the compiler
// vectorises them (non-aliasing pointers, inner loops of a fixed count) ----

constexpr int BLOCK = 64;

// Applies step(i) to every i in [0, length), in fixed-size blocks first.
template <class Step>
inline void forEachBlocked(int length, Step&& step) {
    int i = 0;
    for (; i + BLOCK <= length; i += BLOCK)
        for (int j = 0; j < BLOCK; ++j) step(i + j);
    for (; i < length; ++i) step(i);
}

template <class S, class T>
void castRun(const S* __restrict in, T* __restrict out, int length) {
    forEachBlocked(length, [&](int i) { out[i] = static_cast<T>(in[i]); });
}

// The casts of integer units S to T; nonzero when a unit lies outside T's
// range, tested by an offset and a shift: signed S: v - min(T) must fit T's
// width; unsigned S: v must stay below 2^(width - 1).
template <class S, class T>
std::make_unsigned_t<S> castIntegersRun(const S* __restrict in, T* __restrict out, int length) {
    using U = std::make_unsigned_t<S>;
    constexpr U offset =
        std::is_signed<S>::value ? static_cast<U>(U(0) - static_cast<U>(std::numeric_limits<T>::min())) : U(0);
    constexpr int shift = static_cast<int>(8 * sizeof(T)) - (std::is_signed<S>::value ? 0 : 1);
    U outside = 0;
    forEachBlocked(length, [&](int i) {
        const S v = in[i];
        out[i] = static_cast<T>(v);
        outside |= static_cast<U>(static_cast<U>(static_cast<U>(v) + offset) >> shift);
    });
    return outside;
}

// How many float units lie outside the open interval (low, high); NaN counts.
template <class S>
S countOutside(const S* __restrict in, int length, S low, S high) {
    S outside = 0;
    forEachBlocked(length, [&](int i) { outside += (in[i] > low && in[i] < high) ? S(0) : S(1); });
    return outside;
}

// How many finite float units lie outside (low, high).
template <class S>
S countFiniteOutside(const S* __restrict in, int length, S low, S high) {
    S outside = 0;
    forEachBlocked(length, [&](int i) {
        const S v = in[i];
        outside += (v - v == S(0) && !(v > low && v < high)) ? S(1) : S(0);
    });
    return outside;
}

// The casts of the float units inside (low, high); the others give `null`.
template <class S, class T>
void castInsideRun(const S* __restrict in, T* __restrict out, int length, S low, S high, T null) {
    forEachBlocked(length, [&](int i) {
        const S v = in[i];
        const bool inside = v > low && v < high;
        const T t = static_cast<T>(inside ? v : S(0));
        out[i] = inside ? t : null;
    });
}

// The position of the first unit of a run that `fits` refuses.
template <class S, class Fits>
int firstOutside(const S* in, int length, Fits&& fits) {
    for (int i = 0; i < length; ++i)
        if (!fits(in[i])) return i;
    return length;
}

// Integer units S (NaT the null when `natIsNull`) as units of T, converted
// a run at a time and checked against T's range on the way.
// `source` holds the units read; messages show the elements of `original`.
template <class S, class T>
void narrowIntegers(const py::array& original, const py::array& source, std::size_t n, HELPER_TYPE code,
                    bool natIsNull, const std::function<void(const T*, int)>& sink) {
    const S* data = unitsOf<S>(source);
    constexpr S lowest = lowestOf<S, T>(), highest = highestOf<S, T>();
    constexpr S nat = std::numeric_limits<S>::min();
    auto fits = [&](S v) { return (natIsNull && v == nat) || (v >= lowest && v <= highest); };
    std::unique_ptr<T[]> run(new T[std::min<std::size_t>(n, RUN)]);
    for (std::size_t start = 0; start < n; start += RUN) {
        const int length = static_cast<int>(std::min<std::size_t>(RUN, n - start));
        const S* in = data + start;
        bool outside = false;
        if (natIsNull) {
            for (int i = 0; i < length; ++i) {
                const S v = in[i];
                run[i] = v == nat ? krv::nullOf<T>() : static_cast<T>(v);
                outside |= !fits(v);
            }
        } else {
            if constexpr (holdsAll<S, T>()) castRun(in, run.get(), length);
            else outside = castIntegersRun(in, run.get(), length) != 0;
        }
        if (outside) elementOutOfRange(original, start + static_cast<std::size_t>(firstOutside(in, length, fits)), code);
        sink(run.get(), length);
    }
}

// Float units S as integer units of T: truncated toward zero, NaN and the
// infinities the null, finite values outside T's range refused.
template <class S, class T>
void truncateFloats(const py::array& original, const py::array& source, std::size_t n, HELPER_TYPE code,
                    const std::function<void(const T*, int)>& sink) {
    const S* data = unitsOf<S>(source);
    // T's bounds are powers of two, exact in S. Values strictly between them
    // truncate into T's range; so does T's minimum itself, and for narrow T
    // the values less than 1 below it.
    constexpr S lowest = static_cast<S>(std::numeric_limits<T>::min());
    constexpr S above = static_cast<S>(-static_cast<long double>(std::numeric_limits<T>::min()));
    auto fits = [](S v) { return !std::isfinite(v) || (std::trunc(v) >= lowest && std::trunc(v) < above); };
    std::unique_ptr<T[]> run(new T[std::min<std::size_t>(n, RUN)]);
    for (std::size_t start = 0; start < n; start += RUN) {
        const int length = static_cast<int>(std::min<std::size_t>(RUN, n - start));
        const S* in = data + start;
        // Each pass is a simple loop the compiler vectorises. The values
        // outside the bounds become the null, and the finite ones among them
        // are looked at one by one. Casts to 64 bits do not vectorise: for
        // them, runs without such values (counted first, NaN included) take
        // the plain cast.
        if constexpr (sizeof(T) == 8) {
            if (countOutside(in, length, lowest, above) == 0) {
                castRun(in, run.get(), length);  // truncates toward zero
                sink(run.get(), length);
                continue;
            }
        }
        castInsideRun(in, run.get(), length, lowest, above, krv::nullOf<T>());
        if (countFiniteOutside(in, length, lowest, above) != 0) {
            // Values on or just outside the bounds that truncate into T's
            // range are kept; the first other one is refused.
            for (int i = 0; i < length; ++i) {
                const S v = in[i];
                if (!std::isfinite(v) || (v > lowest && v < above)) continue;
                if (!fits(v)) elementOutOfRange(original, start + static_cast<std::size_t>(i), code);
                run[i] = static_cast<T>(std::trunc(v));
            }
        }
        sink(run.get(), length);
    }
}

template <class T>
bool sameUnits(int num) {
    if constexpr (std::is_same<T, char>::value) return num == NPY_BOOL_NUM || num == NPY_BYTE_NUM;
    if constexpr (std::is_same<T, short>::value) return num == NPY_SHORT_NUM;
    if constexpr (std::is_same<T, int>::value) return num == NPY_INT_NUM;
    // datetime64 and timedelta64 hold their counts as int64, NaT the null.
    if constexpr (std::is_same<T, long long>::value)
        return num == NPY_LONGLONG_NUM || (sizeof(long) == 8 && num == NPY_LONG_NUM) || num == NPY_DATETIME_NUM ||
               num == NPY_TIMEDELTA_NUM;
    if constexpr (std::is_same<T, float>::value) return num == NPY_FLOAT_NUM;
    if constexpr (std::is_same<T, double>::value) return num == NPY_DOUBLE_NUM;
    return false;
}

template <class T>
constexpr int typeNumOfUnit() {
    if constexpr (std::is_same<T, float>::value) return NPY_FLOAT_NUM;
    else return NPY_DOUBLE_NUM;
}

}  // namespace

std::size_t checkedElementCount(py::handle array) {
    const py::array a = asArray(array);
    const auto* p = proxyOf(a);
    std::size_t count = 1;
    for (int d = 0; d < p->nd; ++d) count *= static_cast<std::size_t>(p->dimensions[d]);
    checkedVectorSize(count);
    return count;
}

py::array alignedUnits(py::handle array, int typeNum, HELPER_TYPE code) {
    const auto& api = npy_api::get();
    if (api.PyArray_Check_(array.ptr())) {
        const auto a = py::reinterpret_borrow<py::array>(array);
        if (typeNumOf(a) == typeNum && readableInPlace(a)) return a;
    }
    PyObject* descr = api.PyArray_DescrFromType_(typeNum);
    if (descr == nullptr) throw py::error_already_set();
    constexpr int flags = npy_api::NPY_ARRAY_C_CONTIGUOUS_ | npy_api::NPY_ARRAY_ALIGNED_ |
                          npy_api::NPY_ARRAY_FORCECAST_ | npy_api::NPY_ARRAY_ENSUREARRAY_;
    PyObject* result = api.PyArray_FromAny_(array.ptr(), descr, 0, 0, flags, nullptr);  // steals descr
    if (result != nullptr) return py::reinterpret_steal<py::array>(result);
    // numpy's value errors of a cast it cannot make name neither the source
    // nor the engine type: report both instead.
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        clearUnlessInterrupt();
        cannotConvertDtype(asArray(array), code);
    }
    throw py::error_already_set();
}

template <class T>
void readIntegralUnits(py::handle array, std::size_t n, HELPER_TYPE code, const std::function<void(const T*, int)>& sink) {
    const py::array a = asArray(array);
    if (n == 0) return;
    const int num = typeNumOf(a);
    if (sameUnits<T>(num) && readableInPlace(a)) {
        inPlaceSlices(unitsOf<T>(a), n, sink);
        return;
    }
    // The source in units of numpy type `as`: the array itself when it can be
    // read in place, else an aligned native copy.
    auto own = [&](int as) { return readableInPlace(a) ? a : alignedUnits(a, as, code); };
    switch (num) {
        case NPY_BOOL_NUM: narrowIntegers<unsigned char, T>(a, own(num), n, code, false, sink); return;
        case NPY_BYTE_NUM: narrowIntegers<signed char, T>(a, own(num), n, code, false, sink); return;
        case NPY_UBYTE_NUM: narrowIntegers<unsigned char, T>(a, own(num), n, code, false, sink); return;
        case NPY_SHORT_NUM: narrowIntegers<short, T>(a, own(num), n, code, false, sink); return;
        case NPY_USHORT_NUM: narrowIntegers<unsigned short, T>(a, own(num), n, code, false, sink); return;
        case NPY_INT_NUM: narrowIntegers<int, T>(a, own(num), n, code, false, sink); return;
        case NPY_UINT_NUM: narrowIntegers<unsigned int, T>(a, own(num), n, code, false, sink); return;
        case NPY_LONG_NUM: narrowIntegers<long, T>(a, own(num), n, code, false, sink); return;
        case NPY_ULONG_NUM: narrowIntegers<unsigned long, T>(a, own(num), n, code, false, sink); return;
        case NPY_LONGLONG_NUM: narrowIntegers<long long, T>(a, own(num), n, code, false, sink); return;
        case NPY_ULONGLONG_NUM: narrowIntegers<unsigned long long, T>(a, own(num), n, code, false, sink); return;
        case NPY_FLOAT_NUM: truncateFloats<float, T>(a, own(num), n, code, sink); return;
        case NPY_DOUBLE_NUM: truncateFloats<double, T>(a, own(num), n, code, sink); return;
        case NPY_HALF_NUM: case NPY_LONGDOUBLE_NUM:
            truncateFloats<double, T>(a, alignedUnits(a, NPY_DOUBLE_NUM, code), n, code, sink);
            return;
        case NPY_DATETIME_NUM: case NPY_TIMEDELTA_NUM:
            // Their raw counts; NaT is the null.
            narrowIntegers<long long, T>(a, own(NPY_LONGLONG_NUM), n, code, true, sink);
            return;
        default:
            if (isComplex(num)) cannotConvertDtype(a, code);
            // Texts and the rest: numpy's cast to int64 decides what they hold.
            narrowIntegers<long long, T>(a, alignedUnits(a, NPY_LONGLONG_NUM, code), n, code, false, sink);
            return;
    }
}

template <class T>
void readFloatUnits(py::handle array, std::size_t n, HELPER_TYPE code, const std::function<void(const T*, int)>& sink) {
    const py::array a = asArray(array);
    if (n == 0) return;
    const int num = typeNumOf(a);
    if (isComplex(num)) cannotConvertDtype(a, code);
    if (sameUnits<T>(num) && readableInPlace(a)) {
        inPlaceSlices(unitsOf<T>(a), n, sink);
        return;
    }
    if constexpr (std::is_same<T, float>::value) {
        if (num == NPY_DOUBLE_NUM) {
            // A finite double that would become an infinity does not fit FLOAT.
            const py::array source = alignedUnits(a, NPY_DOUBLE_NUM, code);
            const double* data = unitsOf<double>(source);
            std::unique_ptr<float[]> run(new float[std::min<std::size_t>(n, RUN)]);
            // Doubles from this magnitude on round to an infinity as floats.
            constexpr double limit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
            for (std::size_t start = 0; start < n; start += RUN) {
                const int length = static_cast<int>(std::min<std::size_t>(RUN, n - start));
                const double* in = data + start;
                // Converted in one vector pass and counted in another; only
                // runs with such values are looked at one by one.
                castRun(in, run.get(), length);
                if (countFiniteOutside(in, length, -limit, limit) != 0) {
                    for (int i = 0; i < length; ++i)
                        if (std::isfinite(in[i]) && std::isinf(run[i]))
                            elementOutOfRange(a, start + static_cast<std::size_t>(i), code);
                }
                sink(run.get(), length);
            }
            return;
        }
    }
    const py::array cast = alignedUnits(a, typeNumOfUnit<T>(), code);
    inPlaceSlices(unitsOf<T>(cast), n, sink);
}

template void readIntegralUnits<char>(py::handle, std::size_t, HELPER_TYPE, const std::function<void(const char*, int)>&);
template void readIntegralUnits<short>(py::handle, std::size_t, HELPER_TYPE, const std::function<void(const short*, int)>&);
template void readIntegralUnits<int>(py::handle, std::size_t, HELPER_TYPE, const std::function<void(const int*, int)>&);
template void readIntegralUnits<long long>(py::handle, std::size_t, HELPER_TYPE,
                                           const std::function<void(const long long*, int)>&);
template void readFloatUnits<float>(py::handle, std::size_t, HELPER_TYPE, const std::function<void(const float*, int)>&);
template void readFloatUnits<double>(py::handle, std::size_t, HELPER_TYPE, const std::function<void(const double*, int)>&);

}  // namespace converter
