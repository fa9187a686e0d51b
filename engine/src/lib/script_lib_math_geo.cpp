// Great-circle distance between points given by longitude and latitude in
// degrees: the haversine formula on a sphere of the Earth's mean radius
// (IUGG, WGS-84: 6371008.8 m), in metres.
#include <cmath>
#include <vector>

#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

constexpr double EARTH_RADIUS_M = 6371008.8;
constexpr double RADIANS = 3.14159265358979323846 / 180.0;

// One coordinate argument: a scalar (repeated) or a vector of the common length.
struct Coordinate {
    const double* data = nullptr;
    bool scalar = true;
    std::vector<double> own;
    double at(INDEX i) const { return scalar ? data[0] : data[i]; }
};

// The x (longitude) and y (latitude) of POINT values (a rare form, read
// point by point).
void readPoints(const ConstantSP& p, Coordinate& x, Coordinate& y) {
    auto coordinates = [](const ConstantSP& v, double& px, double& py) {
        const auto* point = dynamic_cast<const Point*>(v.get());
        if (!point || point->isNull()) {
            px = py = NULL_DOUBLE;
            return;
        }
        px = point->getX();
        py = point->getY();
    };
    const INDEX n = p->isScalar() ? 1 : p->size();
    x.own.resize(static_cast<size_t>(n));
    y.own.resize(static_cast<size_t>(n));
    if (p->isScalar()) {
        coordinates(p, x.own[0], y.own[0]);
    } else {
        for (INDEX i = 0; i < n; ++i) coordinates(p->get(i), x.own[i], y.own[i]);
        x.scalar = y.scalar = false;
    }
    x.data = x.own.data();
    y.data = y.own.data();
}

// distance(lon1, lat1, lon2, lat2) or distance(point1, point2) (POINT values
// of x = longitude, y = latitude): metres along the great circle. Scalars
// pair with every element; a null coordinate gives null.
ConstantSP distanceBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<Coordinate> c(4);
    std::vector<Doubles> read;
    read.reserve(4);
    INDEX n = 1;
    bool anyVector = false;
    auto length = [&](const ConstantSP& v) {
        if (v->isScalar()) return;
        if (anyVector && v->size() != n)
            throw RuntimeException("distance: the coordinates must be scalars or vectors of one length.");
        n = v->size();
        anyVector = true;
    };
    if (args.size() == 2) {
        for (int k = 0; k < 2; ++k) {
            const ConstantSP& p = args[k];
            if (!p || p->getType() != DT_POINT || !(p->isScalar() || (p->isVector() && !p->isMatrix())))
                throw RuntimeException("distance: with two arguments each must be a POINT scalar or vector.");
            length(p);
            readPoints(p, c[2 * k], c[2 * k + 1]);
        }
    } else if (args.size() == 4) {
        const char* names[] = {"lon1", "lat1", "lon2", "lat2"};
        for (int k = 0; k < 4; ++k) {
            const ConstantSP& v = args[k];
            if (!v || !(v->isScalar() || (v->isVector() && !v->isMatrix())) || isArrayType(v->getType()) ||
                !(isNumeric(*v) || v->getType() == DT_VOID))
                throw RuntimeException(std::string("distance: ") + names[k] + " must be a numeric scalar or vector.");
            length(v);
            read.emplace_back(v, "distance", names[k]);
            c[k].data = read.back().data();
            c[k].scalar = v->isScalar();
        }
    } else {
        throw RuntimeException("distance: give two POINT arguments or four coordinates (lon1, lat1, lon2, lat2).");
    }
    double* o;
    VectorSP out = doubleVector(n, o);
    const BlockChecks checks;  // four sines and cosines an element
    for (INDEX i = 0; i < n; ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        const double lon1 = c[0].at(i), lat1 = c[1].at(i), lon2 = c[2].at(i), lat2 = c[3].at(i);
        if (lon1 == NULL_DOUBLE || lat1 == NULL_DOUBLE || lon2 == NULL_DOUBLE || lat2 == NULL_DOUBLE) {
            o[i] = NULL_DOUBLE;
            continue;
        }
        const double p1 = lat1 * RADIANS, p2 = lat2 * RADIANS;
        const double dp = std::sin((p2 - p1) / 2), dl = std::sin((lon2 - lon1) * RADIANS / 2);
        const double h = dp * dp + std::cos(p1) * std::cos(p2) * dl * dl;
        o[i] = 2 * EARTH_RADIUS_M * std::asin(std::sqrt(std::min(1.0, h)));
    }
    if (!anyVector) return doubleScalar(o[0]);
    return out;
}

const bool registeredMathGeo = [] {
    const BuiltinEntry entries[] = {
        {"distance", &distanceBody, 2, 4},  // haversine on the mean Earth radius 6371008.8 m, as sklearn `haversine_distances * R`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
