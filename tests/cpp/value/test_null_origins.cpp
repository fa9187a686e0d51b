// The note of the nulls that were infinities follows the rows that the
// vectors' own slices, copies, gathers, appends and fills move, and goes
// with the rows that clears and cuts drop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krv/null_origins.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

// A named namespace: the unity build puts this file in one unit with others.
namespace infinite_notes {

// [1, null, 3, null, 5, null]: rows 1 and 5 were infinities, row 3 a null.
VectorSP notedSource() {
    VectorSP v = Util::createVector(DT_DOUBLE, 6);
    const double units[6] = {1, NULL_DOUBLE, 3, NULL_DOUBLE, 5, NULL_DOUBLE};
    v->setDouble(0, 6, units);
    const INDEX rows[2] = {1, 5};
    noteInfiniteNulls(*v, rows, 2);
    return v;
}

VectorSP vectorOf(std::vector<double> units) {
    VectorSP v = Util::createVector(DT_DOUBLE, static_cast<INDEX>(units.size()));
    v->setDouble(0, static_cast<int>(units.size()), units.data());
    return v;
}

std::vector<INDEX> rowsNoted(const Vector& v) {
    std::vector<INDEX> rows;
    for (INDEX i = 0; i < v.size() + 2; ++i)
        if (wasInfinite(v, i)) rows.push_back(i);
    return rows;
}

struct Case {
    const char* name;
    std::function<VectorSP(const VectorSP&)> make;
    std::vector<INDEX> rows;
};

}  // namespace infinite_notes

using namespace infinite_notes;

TEST(InfiniteNullNotes, FollowTheRowsThatCopiesMove) {
    const Case cases[] = {
        {"slice", [](const VectorSP& v) { return v->getSubVector(1, 4).staticCast<Vector>(); }, {0}},
        {"copy", [](const VectorSP& v) { return v->getValue().staticCast<Vector>(); }, {1, 5}},
        {"gather, repeated and outside rows",
         [](const VectorSP& v) {
             VectorSP at = Util::createVector(DT_INT, 6);
             const int positions[6] = {5, 0, 1, 1, -1, 9};
             at->setInt(0, 6, positions);
             return v->get(ConstantSP(at)).staticCast<Vector>();
         },
         {0, 2, 3}},
        {"appended to another",
         [](const VectorSP& v) {
             VectorSP out = vectorOf({7});
             out->append(v);
             return out;
         },
         {2, 6}},
        {"a range appended",
         [](const VectorSP& v) {
             VectorSP out = vectorOf({});
             out->append(v, 3, 3);
             return out;
         },
         {2}},
        {"appended to itself",
         [](const VectorSP& v) {
             v->append(v);
             return v;
         },
         {1, 5, 7, 11}},
        {"filled from",
         [](const VectorSP& v) {
             VectorSP out = vectorOf({0, 0, 0, 0, 0, 0});
             out->fill(2, 4, v);
             return out;
         },
         {3}},
        {"cleared and refilled",
         [](const VectorSP& v) {
             v->clear();
             v->append(vectorOf({NULL_DOUBLE, NULL_DOUBLE}));
             return v;
         },
         {}},
        {"cut and grown",
         [](const VectorSP& v) {
             v->resize(3);
             v->resize(6);
             return v;
         },
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorSP made = c.make(notedSource());
        EXPECT_EQ(rowsNoted(*made), c.rows);
    }
}
