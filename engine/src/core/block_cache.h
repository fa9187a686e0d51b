// A small per-thread cache of recently freed large blocks. Evaluating the
// same work again then reuses pages already mapped instead of having the
// kernel map and zero fresh ones for every large vector. Bounded in count
// and bytes; a thread's blocks are freed when it ends, and when a memory
// budget comes to the thread or leaves it (krv/memory_budget.h: while one is
// there, the cached blocks count in it).
#pragma once

#include <cstddef>

namespace krv {
namespace blockcache {

// Blocks of at least this size are kept for reuse when freed; from LARGE
// on they are 2 MiB aligned (ask for huge pages) and sized in whole 2 MiB.
constexpr std::size_t MID = std::size_t(256) << 10;
constexpr std::size_t LARGE = std::size_t(8) << 20;
constexpr std::size_t LARGE_ALIGN = std::size_t(2) << 20;

// A cached block of `bytes` (as kept), or nullptr; it counts in the
// thread's memory budget as it did in the cache.
void* take(std::size_t bytes);
// Frees a block of `bytes` allocated with std::aligned_alloc or malloc and
// counted in the thread's memory budget, keeping it for reuse (counted)
// when the cache has room for it.
void release(void* p, std::size_t bytes) noexcept;
// Frees this thread's cached blocks.
void clear() noexcept;

// Working memory of at least `bytes`: large blocks (2 MiB aligned, asking
// for huge pages) come from the cache when it has one; `kept` receives
// what to give back to deallocate().
void* allocate(std::size_t bytes, std::size_t& kept);
// Asks for huge pages under the whole 2 MiB pieces of [p, p + bytes), for
// a large array probed anywhere (with small pages each probe would also
// miss the page tables' cache). A hint; failure is harmless.
void adviseHugePages(void* p, std::size_t bytes) noexcept;
void deallocate(void* p, std::size_t kept) noexcept;

}  // namespace blockcache

// A buffer of n trivially copyable units for working data, its contents
// unwritten; large ones are reused through the block cache.
template <class T>
class Scratch {
public:
    Scratch() = default;
    explicit Scratch(std::size_t n) { reset(n); }
    ~Scratch() { blockcache::deallocate(data_, kept_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&& o) noexcept : data_(o.data_), size_(o.size_), kept_(o.kept_) {
        o.data_ = nullptr;
        o.size_ = o.kept_ = 0;
    }
    Scratch& operator=(Scratch&& o) noexcept {
        if (this != &o) {
            blockcache::deallocate(data_, kept_);
            data_ = o.data_;
            size_ = o.size_;
            kept_ = o.kept_;
            o.data_ = nullptr;
            o.size_ = o.kept_ = 0;
        }
        return *this;
    }

    // n units, unwritten (the old contents are dropped).
    void reset(std::size_t n) {
        if (n * sizeof(T) > kept_) {
            blockcache::deallocate(data_, kept_);
            data_ = nullptr;
            kept_ = 0;
            data_ = static_cast<T*>(blockcache::allocate(n * sizeof(T), kept_));
        }
        size_ = n;
    }
    void assign(std::size_t n, T value) {
        reset(n);
        for (std::size_t i = 0; i < n; ++i) data_[i] = value;
    }
    T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t kept_ = 0;
};

}  // namespace krv
