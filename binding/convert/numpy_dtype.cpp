// The engine type of a numpy dtype and the run transforms of the chunked
// appenders.
#include "convert/instance_check.h"
#include "convert/numpy_dtype.h"

#include <cfloat>
#include <cmath>

#include "convert/from_arrow.h"
#include "convert/python_text.h"
#include <vector>
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

// Backs both nullNonFinite overloads, which differ only in the width and in the bound passed as
// `largest`. The run is changed in place, and the result tells the caller whether this pass wrote
// a null; an empty run gives false.
template <class F>
bool nullNonFiniteRun(F* run, int length, F largest) {
    bool anyNull = false;
    for (int i = 0; i < length; ++i) {
        const F v = run[i];
        // NaN fails both comparisons.
        if (!(v >= -largest && v <= largest)) {
            run[i] = krv::nullOf<F>();
            anyNull = true;
        }
    }
    return anyNull;
}

// True when a non-null count fits the storage unit of `target`.
inline bool countFits(long long v, krv::DATA_TYPE target) {
    // Only a 4-byte target narrows the count: 3,000,000,000 is refused there and accepted for a
    // target of 8 bytes. Overflow of the 64-bit arithmetic itself has to be caught before this
    // test.
    return krv::typeWidth(target) == 4 ? krv::fitsUnit<int>(v) : true;
}

// `source` is the count before the transform, so the error shows the caller's own value.
// `describe` runs only here, which keeps the building of texts out of the loops.
[[noreturn]] void countOutOfRange(long long source, krv::DATA_TYPE target,
                                  const std::function<std::string(long long)>& describe) {
    throwOutOfRange(describe(source), target);
}

// The engine type of a pandas extension dtype.
TypeRequest extensionType(py::handle dtype, const pybind_kalvero::PandasObjects& pd) {
    std::vector<std::pair<const py::object*, HELPER_TYPE>> rows = {
        {&pd.pdBooleanDtype, krv::DT_BOOL}, {&pd.pdInt8Dtype, krv::DT_CHAR}, {&pd.pdInt16Dtype, krv::DT_SHORT},
        {&pd.pdInt32Dtype, krv::DT_INT},    {&pd.pdInt64Dtype, krv::DT_LONG},
    };
    // The nullable float dtypes came with pandas 1.2; with an older pandas their rows are left
    // out.
    if (pd.pandasAtLeast1_2) {
        rows.push_back({&pd.pdFloat32Dtype, krv::DT_FLOAT});
        rows.push_back({&pd.pdFloat64Dtype, krv::DT_DOUBLE});
    }
    // An empty cache entry is skipped before it can be compared.
    for (const auto& row : rows)
        if (*row.first && sameDtype(dtype, *row.first)) return TypeRequest{row.second, UNSET_SCALE};
    // Matched by class and not by equality, because string dtypes can differ in their storage.
    if (pd.pdStringDtypeType && py::type::handle_of(dtype).is(pd.pdStringDtypeType))
        return TypeRequest{krv::DT_STRING, UNSET_SCALE};
    throwDataError("Cannot convert from pandas extension dtype " + toStdString(dtype) + ".");
}

}  // namespace

// The tests run from the most specific source to the fallback, and the first match wins. Both
// flags are only ever raised: one that arrives true skips its instance check, and one found here
// is set for the caller to reuse.
TypeRequest getTypeFromDtype(py::handle dtype, bool& isArrow, bool& isExtension, bool arrowEnabled) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& np = cache.numpy;
    if (isArrow || (arrowEnabled && isInstance(dtype, cache.pyarrow.pdArrowDtypeType))) {
        isArrow = true;
        return getTypeFromArrowType(dtype.attr("pyarrow_dtype"));
    }
    const std::pair<const py::object*, HELPER_TYPE> plain[] = {
        {&np.dtypeBool, krv::DT_BOOL},       {&np.dtypeInt8, krv::DT_CHAR},     {&np.dtypeInt16, krv::DT_SHORT},
        {&np.dtypeInt32, krv::DT_INT},       {&np.dtypeInt64, krv::DT_LONG},    {&np.dtypeFloat32, krv::DT_FLOAT},
        {&np.dtypeFloat64, krv::DT_DOUBLE},
    };
    // The shared dtype objects are found by identity first.
    for (const auto& row : plain)
        if (dtype.ptr() == row.first->ptr()) return TypeRequest{row.second, UNSET_SCALE};
    if (dtype.ptr() == np.dtypeObject.ptr()) return TypeRequest{krv::DT_OBJECT, UNSET_SCALE};
    // A dtype can equal a shared one and still be a separate object, so the same rows are tried
    // again by comparison.
    for (const auto& row : plain)
        if (sameDtype(dtype, *row.first)) return TypeRequest{row.second, UNSET_SCALE};
    // Text dtypes carry their item length: '<U5' and '<U12' are unequal, yet both have the scalar
    // type numpy.str_. Comparing the scalar type covers every length.
    if (py::hasattr(dtype, "type")) {
        py::object scalarType = dtype.attr("type");
        if (scalarType.is(np.numpyStrType)) return TypeRequest{krv::DT_STRING, UNSET_SCALE};
        if (scalarType.is(np.numpyBytesType)) return TypeRequest{krv::DT_BLOB, UNSET_SCALE};
    }
    // Several units share one engine type (minutes and seconds give DATETIME, microseconds and
    // nanoseconds NANOTIMESTAMP), so the result alone doesn't tell the unit of the source values.
    const std::pair<const py::object*, HELPER_TYPE> temporal[] = {
        {&np.dtypeDatetime64Day, krv::DT_DATE},          {&np.dtypeDatetime64Month, krv::DT_MONTH},
        {&np.dtypeDatetime64Minute, krv::DT_DATETIME},   {&np.dtypeDatetime64Second, krv::DT_DATETIME},
        {&np.dtypeDatetime64Hour, krv::DT_DATEHOUR},     {&np.dtypeDatetime64Milli, krv::DT_TIMESTAMP},
        {&np.dtypeDatetime64Micro, krv::DT_NANOTIMESTAMP}, {&np.dtypeDatetime64Nano, krv::DT_NANOTIMESTAMP},
        {&np.dtypeDatetime64, krv::DT_NANOTIMESTAMP},
    };
    for (const auto& row : temporal)
        if (sameDtype(dtype, *row.first)) return TypeRequest{row.second, UNSET_SCALE};
    if (sameDtype(dtype, np.dtypeObject)) return TypeRequest{krv::DT_OBJECT, UNSET_SCALE};
    // Once in this branch, a dtype without a row raises the extension error; the error below is
    // left for dtypes that are not extensions.
    if (isExtension || isInstance(dtype, cache.pandas.extensionDtypeType)) {
        isExtension = true;
        return extensionType(dtype, cache.pandas);
    }
    throwDataError("Cannot convert from numpy dtype " + toStdString(dtype) + ".");
}

bool nullNonFinite(double* run, int length) { return nullNonFiniteRun(run, length, DBL_MAX); }
bool nullNonFinite(float* run, int length) { return nullNonFiniteRun(run, length, FLT_MAX); }

void scaleCounts(long long* run, int length, long long factor, krv::DATA_TYPE target,
                 const std::function<std::string(long long)>& describe) {
    for (int i = 0; i < length; ++i) {
        const long long v = run[i];
        if (v == krv::NULL_LONG) continue;
        long long scaled;
        // Overflow is tested first, since `scaled` then holds a wrapped value. A product equal to
        // the null is refused too: -2^62 times 2 fits 64 bits but is the 64-bit minimum, and would
        // read back as a missing value.
        if (__builtin_mul_overflow(v, factor, &scaled) || scaled == krv::NULL_LONG || !countFits(scaled, target))
            countOutOfRange(v, target, describe);
        // Counts before a failing one are already rewritten when the error is raised, so the run
        // must not be used after a throw.
        run[i] = scaled;
    }
}

void shiftCounts(long long* run, int length, long long offset, krv::DATA_TYPE target,
                 const std::function<std::string(long long)>& describe) {
    for (int i = 0; i < length; ++i) {
        const long long v = run[i];
        if (v == krv::NULL_LONG) continue;
        long long shifted;
        // The same three tests as in scaleCounts; `offset` may be negative, and a sum that lands
        // exactly on the null is refused.
        if (__builtin_add_overflow(v, offset, &shifted) || shifted == krv::NULL_LONG || !countFits(shifted, target))
            countOutOfRange(v, target, describe);
        run[i] = shifted;
    }
}

void floorCounts(long long* run, int length, long long divisor) {
    for (int i = 0; i < length; ++i) {
        const long long v = run[i];
        if (v == krv::NULL_LONG) continue;
        const long long q = v / divisor;
        // C++ division truncates towards zero, so a negative count with a remainder is lowered by
        // one: -1500 by 1000 gives -1, then -2, while -2000 stays -2. This holds for a positive
        // divisor only.
        run[i] = (v % divisor != 0 && v < 0) ? q - 1 : q;
    }
}

bool microsThroughMillis(HELPER_TYPE request) {
    switch (request) {
        case krv::DT_TIMESTAMP: case krv::DT_DATE: case krv::DT_MONTH: case krv::DT_DATETIME: case krv::DT_DATEHOUR:
        case krv::DT_TIME: case krv::DT_SECOND: case krv::DT_MINUTE:
            return true;
        default: return false;
    }
}

void appendCountRun(const krv::VectorSP& vector, const long long* run, int length, krv::DATA_TYPE target,
                    const std::function<std::string(long long)>& describe) {
    // The counts are not checked up front; the scan below runs only after a refusal, to find the
    // one to report.
    if (vector->appendLong(run, length)) return;
    for (int i = 0; i < length; ++i)
        if (run[i] != krv::NULL_LONG && !countFits(run[i], target)) countOutOfRange(run[i], target, describe);
    // Reached when every count fits the target, so the refusal had another cause.
    throwDataError("Failed to append data to a " + getDataTypeString(target) + " vector.");
}

}  // namespace converter
