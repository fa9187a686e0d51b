// A node allocator for the order maps of the matching and backtest engines:
// the nodes of one container (std::map, std::unordered_map) come from chunks
// of growing size, and a freed node is kept for the container's next insert.
// An order that finishes and the next one placed thus reuse one node, and a
// map that grows through the day allocates once per chunk instead of once per
// order. Bucket arrays and any request for more than one object go to the
// global operator new.
//
// The pool belongs to the container (a copy of the container gets its own)
// and is made at its first node, so an unused container costs nothing; its
// memory is released with the last allocator that refers to it. The
// element order of a container does not depend on where its nodes live, so a
// map iterates in the same order as with std::allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace krv {

class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() {
        for (void* chunk : chunks_) ::operator delete(chunk);
    }

    // Whether requests of `size` bytes are served here: the first one-object
    // request fixes the node size of the pool.
    bool serves(std::size_t size) {
        if (nodeSize_ == 0 && size != 0) nodeSize_ = roundUp(size);
        return roundUp(size) == nodeSize_;
    }
    bool holds(std::size_t size) const { return nodeSize_ != 0 && roundUp(size) == nodeSize_; }

    void* take() {
        if (free_ != nullptr) {
            FreeNode* node = free_;
            free_ = node->next;
            return node;
        }
        if (next_ == end_) grow();
        void* node = next_;
        next_ += nodeSize_;
        return node;
    }

    void give(void* p) noexcept {
        FreeNode* node = static_cast<FreeNode*>(p);
        node->next = free_;
        free_ = node;
    }

private:
    struct FreeNode {
        FreeNode* next;
    };
    static constexpr std::size_t ALIGN = alignof(std::max_align_t);
    static constexpr std::size_t FIRST_CHUNK = 8;
    static constexpr std::size_t LAST_CHUNK = 1024;  // nodes per chunk, at most

    static std::size_t roundUp(std::size_t size) {
        if (size < sizeof(FreeNode)) size = sizeof(FreeNode);
        return (size + ALIGN - 1) / ALIGN * ALIGN;
    }

    void grow() {
        const std::size_t nodes = chunkNodes_;
        chunks_.reserve(chunks_.size() + 1);
        char* chunk = static_cast<char*>(::operator new(nodes * nodeSize_));
        chunks_.push_back(chunk);
        next_ = chunk;
        end_ = chunk + nodes * nodeSize_;
        if (chunkNodes_ < LAST_CHUNK) chunkNodes_ *= 2;
    }

    std::size_t nodeSize_ = 0;
    std::size_t chunkNodes_ = FIRST_CHUNK;
    FreeNode* free_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::vector<void*> chunks_;
};

template <class T>
class PooledNodeAllocator {
public:
    using value_type = T;
    // A copied container gets its own pool; a moved or swapped one takes its
    // source's, with the nodes in it.
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    template <class U>
    struct rebind {
        using other = PooledNodeAllocator<U>;
    };

    PooledNodeAllocator() noexcept = default;
    // Copies only: a moved-from container keeps a usable pool.
    PooledNodeAllocator(const PooledNodeAllocator& other) noexcept : pool_(other.pool_) {}
    template <class U>
    PooledNodeAllocator(const PooledNodeAllocator<U>& other) noexcept : pool_(other.pool_) {}
    PooledNodeAllocator& operator=(const PooledNodeAllocator& other) noexcept {
        pool_ = other.pool_;
        return *this;
    }

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned node");
        if (n == 1) {
            if (!pool_) pool_ = std::make_shared<NodePool>();
            if (pool_->serves(sizeof(T))) return static_cast<T*>(pool_->take());
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && pool_ && pool_->holds(sizeof(T)))
            pool_->give(p);
        else
            ::operator delete(p);
    }

    PooledNodeAllocator select_on_container_copy_construction() const { return PooledNodeAllocator(); }

    template <class U>
    bool operator==(const PooledNodeAllocator<U>& other) const noexcept {
        return pool_ == other.pool_;
    }
    template <class U>
    bool operator!=(const PooledNodeAllocator<U>& other) const noexcept {
        return pool_ != other.pool_;
    }

private:
    template <class U>
    friend class PooledNodeAllocator;
    std::shared_ptr<NodePool> pool_;
};

// A pooled map equals a map of another allocator holding the same elements.
template <class K, class V, class H, class E, class T, class A,
          class = std::enable_if_t<!std::is_same<A, PooledNodeAllocator<T>>::value>>
bool operator==(const std::unordered_map<K, V, H, E, PooledNodeAllocator<T>>& a,
                const std::unordered_map<K, V, H, E, A>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& entry : a) {
        auto found = b.find(entry.first);
        if (found == b.end() || !(found->second == entry.second)) return false;
    }
    return true;
}
template <class K, class V, class H, class E, class T, class A,
          class = std::enable_if_t<!std::is_same<A, PooledNodeAllocator<T>>::value>>
bool operator==(const std::unordered_map<K, V, H, E, A>& a,
                const std::unordered_map<K, V, H, E, PooledNodeAllocator<T>>& b) {
    return b == a;
}
template <class K, class V, class H, class E, class T, class A,
          class = std::enable_if_t<!std::is_same<A, PooledNodeAllocator<T>>::value>>
bool operator!=(const std::unordered_map<K, V, H, E, PooledNodeAllocator<T>>& a,
                const std::unordered_map<K, V, H, E, A>& b) {
    return !(a == b);
}
template <class K, class V, class H, class E, class T, class A,
          class = std::enable_if_t<!std::is_same<A, PooledNodeAllocator<T>>::value>>
bool operator!=(const std::unordered_map<K, V, H, E, A>& a,
                const std::unordered_map<K, V, H, E, PooledNodeAllocator<T>>& b) {
    return !(b == a);
}

}  // namespace krv
