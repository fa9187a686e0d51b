// Texts of a column as integer ranks in the order of their texts, for the
// sorts and the group orders on text keys: the distinct texts are ordered
// once (a SYMBOL column's symbols, a STRING column's distinct values) and
// each row reads its text's rank, so the rows sort by integers.
#pragma once

#include <vector>

#include "krv/vector.h"

namespace krv {
namespace vecimpl {

// The rank of each of the vector's `rows` texts in out[0, rows): equal
// texts get equal ranks, and ranks rise as the texts do in byte order (as
// std::string compares them); the null, the empty text, is the least.
// False (out untouched) when the vector does not hold texts (STRING, BLOB,
// SYMBOL). The run's interrupt is checked between blocks.
bool textRanks(const Vector& vec, std::vector<int>& out);
// The texts of a STRING or BLOB vector sorted (ascending or not): the
// distinct texts sorted once, each written as many times as it occurs, in
// a new vector of the type. Empty for other vectors.
VectorSP sortedTexts(const Vector& vec, bool ascending);

}  // namespace vecimpl
}  // namespace krv
