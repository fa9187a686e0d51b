// The exchange bond onSnapshot message: one fixed message per engine (a
// dictionary, or a JIT instance) whose column vectors are refilled for every
// bond by block copies (VectorFiller), and the one-row indicator input built
// from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/dictionary.h"
#include "krv/jit/jit_instance.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

// Writes a whole column of N-byte elements into a bound vector with one block
// copy; the storage pointer is fetched again only when the vector must grow
// or has moved to other storage.
template <int N>
class VectorFiller {
public:
    void setVector(const VectorSP& vector) {
        vector_ = vector;
        capacity_ = 0;
        data_ = nullptr;
        refetch(static_cast<int>(vector->size()));
        any_ = Util::createVector(DT_ANY, 1, 1);
        array_ = Util::createArrayVector(static_cast<DATA_TYPE>(vector->getType() + ARRAY_TYPE_BASE), 0, 0, 0, 0);
    }
    // Resizes the vector to n elements and copies them from `source`; inlined,
    // as a message fills fourteen columns per bond.
    [[gnu::always_inline]] void fill(const void* source, int n) {
        vector_->resize(n);
        if (n == 0) return;
        // A vector that moved to other storage behind the builder (grown by a
        // strategy) is fetched again too.
        if (n > capacity_ || !writesToBlock()) refetch(n);
        copy(source, n);
    }
    // A one-row array vector holding the vector's current elements.
    ConstantSP getArrayVec() {
        any_->set(0, vector_);
        array_->clear();
        array_->append(any_);
        return array_;
    }
    const VectorSP& vector() const { return vector_; }
    int capacity() const { return capacity_; }

private:
    using Unit = typename std::conditional<N == 4, std::uint32_t, std::uint64_t>::type;
    static_assert(sizeof(Unit) == N, "4 or 8-byte elements");

    // Books are mostly a few levels deep: those are copied in place, longer
    // lists in one block.
    void copy(const void* source, int n) {
        if (n > 4) {
            std::memcpy(data_, source, static_cast<size_t>(n) * N);
            return;
        }
        Unit unit;
        for (int i = 0; i < n; ++i) {
            std::memcpy(&unit, static_cast<const char*>(source) + i * N, N);
            std::memcpy(static_cast<char*>(data_) + i * N, &unit, N);
        }
    }

    void refetch(int n) {
        capacity_ = std::max(n, static_cast<int>(vector_->capacity()));
        data_ = vector_->getDataArray();
        block_ = vector_->shareStorage();
    }

    // Whether the vector still keeps its elements where data_ points, asked
    // of the vector itself (a strategy may have grown it). The builder keeps
    // a handle on the block it writes to, so while data_ points there no new
    // storage can take the same address.
    bool writesToBlock() { return vector_->getDataArray() == data_; }

    int capacity_ = 0;
    VectorSP vector_;
    void* data_ = nullptr;
    std::shared_ptr<void> block_;
    VectorSP any_;
    VectorSP array_;
};

// The exchange snapshot message and its builders: a dictionary in
// interpreted mode, an instance of "BondOnSnapshot" in JIT mode, whose
// scalars and column vectors the builders write in place.
struct BondCffexSnapshotMsg {
    Vortan::JITKalvInstanceSP instance;
    DictionarySP dict;
    ConstantSP symbol;
    ConstantSP symbolSource;
    ConstantSP timestamp;
    VectorFiller<4> bidSettlType;
    VectorFiller<8> bidQty, bidClean, bidDirty, bidYield;
    VectorSP bidParty;
    VectorFiller<4> askSettlType;
    VectorFiller<8> askQty, askClean, askDirty, askYield;
    VectorSP askParty;
    VectorFiller<8> tradePrice, tradeQty;
    VectorFiller<4> settlType;
    VectorFiller<8> yield;
    // The indicator input: an empty table of cffexBondSnapshotCols and one
    // row of column values (symbol and timestamp vectors of length 1 first).
    TableSP indicatorRow;
    std::vector<ConstantSP> indicatorValues;
};

}  // namespace BacktestPlugin
}  // namespace krv
