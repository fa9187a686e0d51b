// acf and the window built-ins check for a stop in their loops: with the
// run's interrupt raised before the call, a call over enough rows to pass a
// check ends with the interrupt's reason instead of running to its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

const std::string REASON = "stopped before the call";

VectorSP doubles(INDEX n) {
    VectorSP v = Util::createVector(DT_DOUBLE, n);
    auto* p = static_cast<double*>(v->getDataArray());
    for (INDEX i = 0; i < n; ++i) p[i] = static_cast<double>((i * 7919) % 1000) / 7.0;
    return v;
}

// The message of the call's error with the interrupt raised ("" without one).
std::string stoppedCall(const char* name, std::vector<ConstantSP> args) {
    SmartPointer<Session> session = KalveroLib::createSession();
    FunctionDefSP function = BuiltinRegistry::find(name);
    if (!function) return std::string("no built-in ") + name;
    Interrupt interrupt;
    interrupt.raise(REASON);
    InterruptScope scope(&interrupt);
    try {
        function->call(session->getHeap(), args);
    } catch (const InterruptedException& e) {
        return e.what();
    }
    return "";
}

TEST(WindowBuiltinsStop, AcfStopsInItsDirectSumsAndItsTransforms) {
    // Few lags: the direct sums, a check per lag; many: the FFT, a check per pass.
    for (long long lags : {3LL, 3000LL}) {
        const std::string error = stoppedCall("acf", {doubles(6000), new Long(lags)});
        EXPECT_EQ(error.rfind(REASON, 0), 0U) << lags << " lags: " << error;
    }
}

TEST(WindowBuiltinsStop, TwindowStopsInItsRunningAggregates) {
    const INDEX n = 100000;
    VectorSP times = Util::createIndexVector(0, n);
    VectorSP range = Util::createVector(DT_LONG, 2);
    range->setLong(0, -50);
    range->setLong(1, 50);
    for (const char* aggregate : {"max", "std", "med", "sum"}) {
        const std::string error =
            stoppedCall("twindow", {BuiltinRegistry::find(aggregate), doubles(n), times, range});
        EXPECT_EQ(error.rfind(REASON, 0), 0U) << aggregate << ": " << error;
    }
}

}  // namespace
