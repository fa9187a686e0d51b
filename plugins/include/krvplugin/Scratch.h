// A buffer kept by its owner between uses and lent to one user at a time.
// lend() hands out the kept buffer, or a fresh one while the kept one is out
// (a call that comes back into the same code gets its own); the lease gives
// the buffer back when it ends, however it ends, after `reset` made it
// empty, so only its storage is carried to the next use. Also the two
// scope helpers that restore a flag or run a step when a scope ends. Shared
// by the backtest and the matching engine simulator; not thread-safe: the
// owner lends under its own lock.
#pragma once

#include <utility>

namespace krv {
namespace plugin {

// Empties a buffer that has clear(), keeping its storage.
struct ClearBuffer {
    template <class T>
    void operator()(T& buffer) const {
        buffer.clear();
    }
};

// Gives a buffer back as it is, for buffers every use refills (rows resized
// and overwritten, a picture redrawn) whose elements keep storage of their own.
struct KeepBuffer {
    template <class T>
    void operator()(T&) const {}
};

template <class T, class Reset = ClearBuffer>
class Scratch {
public:
    class Lease {
    public:
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&& other) noexcept : owner_(other.owner_), buffer_(std::move(other.buffer_)) {
            other.owner_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (owner_ == nullptr) return;
            Reset()(buffer_);
            owner_->kept_ = std::move(buffer_);
            owner_->lent_ = false;
        }

        T& operator*() { return buffer_; }
        T* operator->() { return &buffer_; }
        // Whether this is the owner's buffer (false: a fresh one, dropped at the end).
        bool kept() const { return owner_ != nullptr; }

    private:
        friend class Scratch;
        explicit Lease(Scratch* owner) : owner_(owner), buffer_(std::move(owner->kept_)) { owner->lent_ = true; }
        Lease() = default;

        Scratch* owner_ = nullptr;
        T buffer_{};
    };

    Scratch() = default;
    // A copy keeps nothing of the original's buffer.
    Scratch(const Scratch&) {}
    Scratch& operator=(const Scratch&) { return *this; }

    // The kept buffer, or a fresh one while the kept one is lent.
    Lease lend() { return lent_ ? Lease() : Lease(this); }
    bool lent() const { return lent_; }

private:
    T kept_{};
    bool lent_ = false;
};

// Sets `target` to `value` for a scope and puts the earlier value back when
// the scope ends, however it ends.
template <class T>
class ScopedValue {
public:
    ScopedValue(T& target, T value) : target_(target), saved_(target) { target_ = std::move(value); }
    ~ScopedValue() { target_ = std::move(saved_); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& target_;
    T saved_;
};

// Runs `f` when the scope ends, however it ends.
template <class F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

template <class F>
OnExit<F> onExit(F f) {
    return OnExit<F>(std::move(f));
}

}  // namespace plugin
}  // namespace krv
