// The temporal scalar classes (Date ... DateHour) and the decimal scalar
// classes (Decimal32, Decimal64, Decimal128).
#pragma once

#include "core/pybind.h"
#include "values/scalars.h"

namespace pybind_kalvero {

#define KRV_TEMPORAL_SCALAR(Class)           \
    class Class : public TervaneScalar {     \
        KRV_TYPED_SCALAR_MEMBERS(Class);     \
    }

KRV_TEMPORAL_SCALAR(TervaneDate);
KRV_TEMPORAL_SCALAR(TervaneMonth);
KRV_TEMPORAL_SCALAR(TervaneTime);
KRV_TEMPORAL_SCALAR(TervaneMinute);
KRV_TEMPORAL_SCALAR(TervaneSecond);
KRV_TEMPORAL_SCALAR(TervaneDateTime);
KRV_TEMPORAL_SCALAR(TervaneTimestamp);
KRV_TEMPORAL_SCALAR(TervaneNanoTime);
KRV_TEMPORAL_SCALAR(TervaneNanoTimestamp);
KRV_TEMPORAL_SCALAR(TervaneDateHour);

#undef KRV_TEMPORAL_SCALAR

// The type and scale they report are the held value's own.
#define KRV_DECIMAL_SCALAR(Class)            \
    class Class : public TervaneScalar {     \
        KRV_TYPED_SCALAR_MEMBERS(Class);     \
    }

KRV_DECIMAL_SCALAR(TervaneDecimal32);
KRV_DECIMAL_SCALAR(TervaneDecimal64);
KRV_DECIMAL_SCALAR(TervaneDecimal128);

#undef KRV_DECIMAL_SCALAR

// Registers Decimal32, Decimal64 and Decimal128.
void registerDecimalClasses(pybind11::module_& m);

}  // namespace pybind_kalvero
