// Numeric and temporal vectors read in bulk into numpy items, split across
// the engine's workers for large fills.
#include "convert/to_numpy_bulk.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

#include "convert/to_numpy.h"
#include "core/exceptions.h"
#include "krv/type_traits.h"

namespace py = pybind11;

namespace converter {

namespace {

using krv::INDEX;

// The typed bulk reads of the engine, in slices its int counts can take.
template <class T>
void bulkRead(const krv::Vector& v, INDEX start, INDEX n, T* out) {
    constexpr INDEX SLICE = INDEX(1) << 30;
    for (INDEX off = 0; off < n; off += SLICE) {
        const int count = static_cast<int>(std::min<INDEX>(SLICE, n - off));
        bool ok;
        if constexpr (std::is_same<T, char>::value) ok = v.getChar(start + off, count, out + off);
        else if constexpr (std::is_same<T, short>::value) ok = v.getShort(start + off, count, out + off);
        else if constexpr (std::is_same<T, int>::value) ok = v.getInt(start + off, count, out + off);
        else if constexpr (std::is_same<T, long long>::value) ok = v.getLong(start + off, count, out + off);
        else if constexpr (std::is_same<T, float>::value) ok = v.getFloat(start + off, count, out + off);
        else ok = v.getDouble(start + off, count, out + off);
        if (!ok) throw pybind_kalvero::BindDataException("Failed to read the vector.");
    }
}

// Reads [start, start + n) into `out` and runs fix(units, count) on each
// window of NUMPY_WINDOW units right after its read, while it is in cache.
template <class T, class Fix>
void readAndFix(const krv::Vector& v, INDEX start, INDEX n, T* out, Fix fix) {
    for (INDEX off = 0; off < n; off += NUMPY_WINDOW) {
        const int count = static_cast<int>(std::min<INDEX>(NUMPY_WINDOW, n - off));
        bulkRead(v, start + off, count, out + off);
        fix(out + off, count);
    }
}

template <class T>
const T* window(const krv::Vector& v, INDEX start, int count, T* buf) {
    if constexpr (std::is_same<T, char>::value) return v.getCharConst(start, count, buf);
    else if constexpr (std::is_same<T, short>::value) return v.getShortConst(start, count, buf);
    else if constexpr (std::is_same<T, int>::value) return v.getIntConst(start, count, buf);
    else return v.getLongConst(start, count, buf);
}

// Integral elements as float64 items, NaN for the null.
template <class T>
void integralAsDouble(const krv::Vector& v, INDEX start, INDEX n, double* out) {
    std::unique_ptr<T[]> buf(new T[NUMPY_WINDOW]);
    for (INDEX off = 0; off < n; off += NUMPY_WINDOW) {
        const int c = static_cast<int>(std::min<INDEX>(NUMPY_WINDOW, n - off));
        const T* w = window<T>(v, start + off, c, buf.get());
        double* o = out + off;
        for (int i = 0; i < c; ++i)
            o[i] = w[i] == krv::nullOf<T>() ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(w[i]);
    }
}

template <class F>
void floatNullAsNan(const krv::Vector& v, INDEX start, INDEX n, F* out) {
    readAndFix(v, start, n, out, [](F* units, int c) {
        // A select rather than a store under a test, so scattered nulls cost
        // no mispredicted branches: 10M DOUBLE with 10% nulls, one worker,
        // 36 ms to 24 ms.
        const F null = krv::nullOf<F>();
        const F nan = std::numeric_limits<F>::quiet_NaN();
        for (int i = 0; i < c; ++i) units[i] = units[i] == null ? nan : units[i];
    });
}

const char* numpyIntName(krv::DATA_TYPE type) {
    switch (type) {
        case krv::DT_BOOL: return "bool";
        case krv::DT_CHAR: return "int8";
        case krv::DT_SHORT: return "int16";
        case krv::DT_INT: return "int32";
        default: return "int64";
    }
}

const char* temporalDtype(krv::DATA_TYPE type) {
    switch (type) {
        case krv::DT_DATE: return "datetime64[D]";
        case krv::DT_MONTH: return "datetime64[M]";
        case krv::DT_TIME: case krv::DT_TIMESTAMP: return "datetime64[ms]";
        case krv::DT_MINUTE: return "datetime64[m]";
        case krv::DT_SECOND: case krv::DT_DATETIME: return "datetime64[s]";
        case krv::DT_DATEHOUR: return "datetime64[h]";
        default: return "datetime64[ns]";  // NANOTIME, NANOTIMESTAMP
    }
}

// Seconds per unit of the temporal types whose numpy unit pandas does not
// keep (it turns them into seconds); 0 for the others.
long long secondsPerUnit(krv::DATA_TYPE type) {
    switch (type) {
        case krv::DT_DATE: return 86400;
        case krv::DT_DATEHOUR: return 3600;
        case krv::DT_MINUTE: return 60;
        default: return 0;
    }
}

// Elements [first, first + count) of a column into its items.
void fillRange(const BulkColumn& c, INDEX first, INDEX count) {
    const krv::Vector& v = *c.vector;
    const INDEX start = c.start + first;
    void* out = static_cast<char*>(c.out) + static_cast<std::size_t>(first) * c.form.width;
    const krv::DATA_TYPE type = c.form.type;
    switch (c.form.kind) {
        case BulkForm::COPY:
            switch (type) {
                case krv::DT_BOOL: case krv::DT_CHAR: return bulkRead(v, start, count, static_cast<char*>(out));
                case krv::DT_SHORT: return bulkRead(v, start, count, static_cast<short*>(out));
                case krv::DT_INT: return bulkRead(v, start, count, static_cast<int*>(out));
                case krv::DT_FLOAT: return bulkRead(v, start, count, static_cast<float*>(out));
                case krv::DT_DOUBLE: return bulkRead(v, start, count, static_cast<double*>(out));
                default: return bulkRead(v, start, count, static_cast<long long*>(out));  // LONG, temporal
            }
        case BulkForm::INTEGRAL_AS_DOUBLE:
            switch (type) {
                case krv::DT_CHAR: return integralAsDouble<char>(v, start, count, static_cast<double*>(out));
                case krv::DT_SHORT: return integralAsDouble<short>(v, start, count, static_cast<double*>(out));
                case krv::DT_INT: return integralAsDouble<int>(v, start, count, static_cast<double*>(out));
                default: return integralAsDouble<long long>(v, start, count, static_cast<double*>(out));
            }
        case BulkForm::FLOAT_NULL_AS_NAN:
            if (type == krv::DT_FLOAT) return floatNullAsNan(v, start, count, static_cast<float*>(out));
            return floatNullAsNan(v, start, count, static_cast<double*>(out));
        case BulkForm::MONTHS_FROM_1970:
            // 23640 is 1970 x 12.
            return readAndFix(v, start, count, static_cast<long long*>(out), [](long long* units, int n) {
                for (int i = 0; i < n; ++i)
                    if (units[i] != krv::NULL_LONG) units[i] -= 23640;
            });
        case BulkForm::SCALED: {
            const long long factor = c.form.factor;
            return readAndFix(v, start, count, static_cast<long long*>(out), [factor](long long* units, int n) {
                for (int i = 0; i < n; ++i) units[i] = units[i] == krv::NULL_LONG ? units[i] : units[i] * factor;
            });
        }
    }
}

}  // namespace

// A long array's parts grow, while each worker still has two or more, up to
// a huge page of the array (numpy asks for huge pages for large arrays). The
// first write to a huge page clears all of it while other writes to it
// wait: with parts of a quarter of one, the workers filling neighbouring
// parts waited on each other (30M DOUBLE, 8 workers, load average 11-20
// from other work: 60-75 ms, 28-60 ms with parts of a huge page).
INDEX fillPart(INDEX n, std::size_t width) {
    constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;
    const INDEX most = static_cast<INDEX>(HUGE_PAGE / width);
    const INDEX even = n / (2 * static_cast<INDEX>(krv::pool::workerCount()));
    return std::max<INDEX>(FILL_PART, std::min(most, even) / FILL_PART * FILL_PART);
}

bool bulkForm(const krv::Vector& v, INDEX start, INDEX n, bool forceNullable, bool pandasUnits, BulkForm& form) {
    const krv::DATA_TYPE type = v.getType();
    form = BulkForm();
    form.type = type;
    switch (type) {
        case krv::DT_BOOL: case krv::DT_CHAR: case krv::DT_SHORT: case krv::DT_INT: case krv::DT_LONG: {
            // Decides the items' type, so it comes before their read.
            const bool nullable = forceNullable || (v.getNullFlag() && anyInParts(n, [&](INDEX first, INDEX count) {
                                                        return v.hasNull(start + first, count);
                                                    }));
            if (!nullable) {
                form.dtype = numpyIntName(type);
                form.width = type == krv::DT_BOOL ? 1 : static_cast<std::size_t>(krv::typeWidth(type));
                return true;
            }
            if (type == krv::DT_BOOL) return false;
            form.kind = BulkForm::INTEGRAL_AS_DOUBLE;
            form.dtype = "float64";
            form.width = sizeof(double);
            return true;
        }
        // With the null flag set the read itself turns whatever nulls the range
        // has into NaN, without a scan first: 10M DOUBLE with one null at the
        // end, one worker, 29 ms to 25 ms.
        case krv::DT_FLOAT: case krv::DT_DOUBLE:
            form.kind = v.getNullFlag() ? BulkForm::FLOAT_NULL_AS_NAN : BulkForm::COPY;
            form.dtype = type == krv::DT_FLOAT ? "float32" : "float64";
            form.width = type == krv::DT_FLOAT ? sizeof(float) : sizeof(double);
            return true;
        default: break;
    }
    if (krv::typeCategory(type) != krv::TEMPORAL) return false;
    form.width = sizeof(long long);
    form.dtype = temporalDtype(type);
    if (type == krv::DT_MONTH) {
        if (pandasUnits) return false;
        form.kind = BulkForm::MONTHS_FROM_1970;
    } else if (pandasUnits && secondsPerUnit(type) != 0) {
        form.kind = BulkForm::SCALED;
        form.factor = secondsPerUnit(type);
        form.dtype = "datetime64[s]";
    }
    return true;
}

void fillBulk(const std::vector<BulkColumn>& columns, INDEX n) {
    if (n <= 0 || columns.empty()) return;
    const INDEX total = n * static_cast<INDEX>(columns.size());
    if (total < PARALLEL_FILL_MIN || krv::pool::workerCount() <= 1) {
        for (const BulkColumn& c : columns) fillRange(c, 0, n);
        return;
    }
    struct Task {
        std::size_t column;
        INDEX first, count;
    };
    std::vector<Task> tasks;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        // Parts sized by the whole fill: many columns take parts of a huge page.
        const INDEX part = fillPart(total, columns[c].form.width);
        for (INDEX first = 0; first < n; first += part) tasks.push_back({c, first, std::min<INDEX>(part, n - first)});
    }
    py::gil_scoped_release release;
    krv::pool::parallelFor(static_cast<INDEX>(tasks.size()), [&](INDEX k) {
        const Task& t = tasks[static_cast<std::size_t>(k)];
        fillRange(columns[t.column], t.first, t.count);
    });
}

}  // namespace converter
