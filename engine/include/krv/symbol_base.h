// The dictionary of texts behind SYMBOL vectors.
//
// A SYMBOL vector stores int32 positions into a SymbolBase; vectors copied
// from one another share their base. Texts are only ever added, so a
// position, and the reference getSymbol returns, stay valid for the life of
// the base. All members are safe to call from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "krv/types.h"

namespace krv {

class SymbolBase {
public:
    SymbolBase();
    ~SymbolBase();
    SymbolBase(const SymbolBase&) = delete;
    SymbolBase& operator=(const SymbolBase&) = delete;

    // Number of texts held.
    int size() const;
    // The text at `index` (0 <= index < size()).
    const std::string& getSymbol(int index) const;
    // Position of `symbol`, or -1 when it is not held.
    int find(const std::string& symbol) const;
    // The positions of n texts in `positions` (-1: not held), under one lock.
    void find(const std::string_view* texts, int n, int* positions) const;
    // Position of `symbol`, adding it first when it is not held.
    int insert(const std::string& symbol);
    // The positions of n texts in `positions`, adding the texts not held yet,
    // under one lock. An empty text stands for null: its position is
    // NULL_INT and nothing is added for it.
    void insert(const std::string_view* texts, int n, int* positions);
    // The texts at n positions at once; a null or unknown position gives the
    // empty text.
    void getSymbols(const int* indexes, int n, const std::string** out) const;

    // The texts again, packed for reads in bulk: RANGE positions at a time,
    // a range's texts one after another in `bytes` and its count + 1
    // `offsets` into them, text k of the base at offsets[k % RANGE] of range
    // k / RANGE. A range no longer changes once it holds RANGE texts.
    struct PackedRange {
        static constexpr int BITS = 12;
        static constexpr int RANGE = 1 << BITS;
        std::string bytes;
        std::vector<std::uint64_t> offsets{0};
        bool ascii = true;  // no byte of `bytes` is above 127
        int count() const { return static_cast<int>(offsets.size()) - 1; }
        std::string_view at(int i) const {
            return std::string_view(bytes.data() + offsets[static_cast<size_t>(i)],
                                    static_cast<size_t>(offsets[static_cast<size_t>(i) + 1] - offsets[static_cast<size_t>(i)]));
        }
    };
    using PackedRanges = std::vector<std::shared_ptr<const PackedRange>>;
    // The ranges of the texts held now: the full ones shared, a last one
    // still filling copied. They stay as they are whatever is added later.
    PackedRanges packedTexts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace krv
