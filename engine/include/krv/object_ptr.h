// Reference-counted pointers of the engine.
//
// ObjectPtr is intrusive: the count lives in the object (RefCounted), so a raw
// pointer can be re-wrapped at any time and the object's address is its
// identity. SmartPointer keeps the count in a shared record and can be cleared:
// clearing nulls the target for every copy without freeing it. makeSmart
// builds the target inside its record's own allocation (one allocation
// instead of two).
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "krv/types.h"

namespace krv {

class RefCounted {
public:
    RefCounted() noexcept : refCount_(0) {}
    RefCounted(const RefCounted&) noexcept : refCount_(0) {}
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }
    virtual ~RefCounted() = default;

    void incRef() const noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // Returns true when this was the last reference.
    bool decRef() const noexcept { return refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    int refCount() const noexcept { return refCount_.load(std::memory_order_acquire); }
    // Takes one reference unless the count already fell to zero (the object
    // is being destroyed, or was never held); true when it took one.
    bool tryIncRef() const noexcept {
        int n = refCount_.load(std::memory_order_relaxed);
        while (n > 0)
            if (refCount_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                return true;
        return false;
    }

private:
    mutable std::atomic<int> refCount_;
};

template <class T>
class ObjectPtr {
public:
    ObjectPtr() noexcept : p_(nullptr) {}
    ObjectPtr(std::nullptr_t) noexcept : p_(nullptr) {}
    // Takes one reference on p (which may already be held elsewhere).
    ObjectPtr(T* p) noexcept : p_(p) { if (p_) p_->incRef(); }
    ObjectPtr(const ObjectPtr& o) noexcept : p_(o.p_) { if (p_) p_->incRef(); }
    ObjectPtr(ObjectPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    ObjectPtr(const ObjectPtr<U>& o) noexcept : p_(o.get()) { if (p_) p_->incRef(); }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    ObjectPtr(ObjectPtr<U>&& o) noexcept : p_(o.release()) {}
    ~ObjectPtr() { reset(); }

    ObjectPtr& operator=(const ObjectPtr& o) noexcept {
        if (o.p_) o.p_->incRef();
        T* old = p_;
        p_ = o.p_;
        drop(old);
        return *this;
    }
    ObjectPtr& operator=(ObjectPtr&& o) noexcept {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            drop(old);
        }
        return *this;
    }
    ObjectPtr& operator=(T* p) noexcept { return *this = ObjectPtr(p); }
    ObjectPtr& operator=(std::nullptr_t) noexcept { reset(); return *this; }

    void reset() noexcept { T* old = p_; p_ = nullptr; drop(old); }
    // Gives up ownership of the reference without releasing it.
    T* release() noexcept { T* p = p_; p_ = nullptr; return p; }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    bool isNull() const noexcept { return p_ == nullptr; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    int count() const noexcept { return p_ ? p_->refCount() : 0; }

    template <class U> ObjectPtr<U> staticCast() const noexcept { return ObjectPtr<U>(static_cast<U*>(p_)); }
    template <class U> ObjectPtr<U> dynamicCast() const noexcept { return ObjectPtr<U>(dynamic_cast<U*>(p_)); }

    friend bool operator==(const ObjectPtr& a, const ObjectPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator!=(const ObjectPtr& a, const ObjectPtr& b) noexcept { return a.p_ != b.p_; }
    friend bool operator==(const ObjectPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
    friend bool operator!=(const ObjectPtr& a, std::nullptr_t) noexcept { return a.p_ != nullptr; }
    // Raw-pointer comparisons, so that comparing never wraps the raw pointer
    // in a temporary ObjectPtr (which would free an object nobody holds yet).
    friend bool operator==(const ObjectPtr& a, const T* b) noexcept { return a.p_ == b; }
    friend bool operator!=(const ObjectPtr& a, const T* b) noexcept { return a.p_ != b; }
    friend bool operator==(const T* a, const ObjectPtr& b) noexcept { return a == b.p_; }
    friend bool operator!=(const T* a, const ObjectPtr& b) noexcept { return a != b.p_; }

private:
    static void drop(T* p) noexcept { if (p && p->decRef()) delete p; }
    T* p_;
};

namespace detail {
struct SmartRecord {
    std::atomic<int> count{1};
    std::atomic<void*> target;  // null once cleared
    void (*deleter)(void*);
    // Set for a record that holds its target (makeSmart): ends both at the last release.
    void (*finishBlock)(SmartRecord*) = nullptr;
    SmartRecord(void* t, void (*d)(void*)) : target(t), deleter(d) {}
};

// A record with its target in the same allocation.
template <class T>
struct SmartBlock : SmartRecord {
    alignas(T) unsigned char storage[sizeof(T)];
    SmartBlock() : SmartRecord(nullptr, nullptr) { finishBlock = &finish; }
    // Destroys the target and frees the block. A cleared target was handed
    // to someone else and is not freed, so neither is the block holding it.
    static void finish(SmartRecord* record) {
        auto* block = static_cast<SmartBlock*>(record);
        if (void* target = block->target.load(std::memory_order_acquire)) {
            static_cast<T*>(target)->~T();
            delete block;
        }
    }
};
}  // namespace detail

template <class T>
class SmartPointer {
public:
    SmartPointer() noexcept : rec_(nullptr), p_(nullptr) {}
    SmartPointer(std::nullptr_t) noexcept : rec_(nullptr), p_(nullptr) {}
    // Takes ownership of p: the last release of an uncleared record deletes it.
    explicit SmartPointer(T* p) : rec_(nullptr), p_(p) {
        if (!p) return;
        try {
            rec_ = new detail::SmartRecord(static_cast<void*>(p), &deleteAs);
        } catch (...) {
            delete p;
            throw;
        }
    }
    SmartPointer(const SmartPointer& o) noexcept : rec_(o.rec_), p_(o.p_) { retain(); }
    SmartPointer(SmartPointer&& o) noexcept : rec_(o.rec_), p_(o.p_) { o.rec_ = nullptr; o.p_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    SmartPointer(const SmartPointer<U>& o) noexcept : rec_(o.record()), p_(o.rawPointer()) { retain(); }
    ~SmartPointer() { release(); }

    SmartPointer& operator=(const SmartPointer& o) noexcept {
        if (rec_ != o.rec_) { SmartPointer tmp(o); swap(tmp); }
        return *this;
    }
    SmartPointer& operator=(SmartPointer&& o) noexcept { SmartPointer tmp(std::move(o)); swap(tmp); return *this; }
    void swap(SmartPointer& o) noexcept { std::swap(rec_, o.rec_); std::swap(p_, o.p_); }

    T* get() const noexcept { return (rec_ && rec_->target.load(std::memory_order_acquire)) ? p_ : nullptr; }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    bool isNull() const noexcept { return get() == nullptr; }
    explicit operator bool() const noexcept { return get() != nullptr; }
    int count() const noexcept { return rec_ ? rec_->count.load(std::memory_order_acquire) : 0; }

    // Nulls the target for every copy; the target is not freed.
    void clear() noexcept { if (rec_) rec_->target.store(nullptr, std::memory_order_release); }
    // Drops this copy's reference.
    void reset() noexcept { release(); }

    template <class U> SmartPointer<U> dynamicCast() const noexcept {
        U* u = dynamic_cast<U*>(get());
        if (!u) return SmartPointer<U>();
        return SmartPointer<U>(rec_, u);
    }

    detail::SmartRecord* record() const noexcept { return rec_; }
    T* rawPointer() const noexcept { return p_; }
    // Shares an existing record (used by casts).
    SmartPointer(detail::SmartRecord* rec, T* p) noexcept : rec_(rec), p_(p) { retain(); }

    friend bool operator==(const SmartPointer& a, const SmartPointer& b) noexcept { return a.get() == b.get(); }
    friend bool operator!=(const SmartPointer& a, const SmartPointer& b) noexcept { return a.get() != b.get(); }

private:
    static void deleteAs(void* p) { delete static_cast<T*>(p); }
    void retain() noexcept { if (rec_) rec_->count.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        detail::SmartRecord* r = rec_;
        rec_ = nullptr;
        p_ = nullptr;
        if (r && r->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (r->finishBlock != nullptr) {
                r->finishBlock(r);
                return;
            }
            if (void* t = r->target.load(std::memory_order_acquire)) r->deleter(t);
            delete r;
        }
    }
    detail::SmartRecord* rec_;
    T* p_;
};

// A SmartPointer to a new T(args...) made in one allocation with its record.
// It behaves as SmartPointer<T>(new T(args...)) does.
template <class T, class... Args>
SmartPointer<T> makeSmart(Args&&... args) {
    auto* block = new detail::SmartBlock<T>();
    T* target;
    try {
        target = new (static_cast<void*>(block->storage)) T(std::forward<Args>(args)...);
    } catch (...) {
        delete block;
        throw;
    }
    block->target.store(static_cast<void*>(target), std::memory_order_relaxed);
    // The pointer made here takes the block's one reference.
    block->count.store(0, std::memory_order_relaxed);
    return SmartPointer<T>(block, target);
}

}  // namespace krv
