// Scripts of extreme shape and small thread stacks, shared by the tests of
// the parser, the interpreter, the compiler and the stream engines: long
// flat chains, deep nesting, the depth error that refuses it, and a body run
// on a thread whose stack is small.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <regex>
#include <string>

namespace krvtest {

// Runs `body` on a new thread with a stack of `bytes` and waits for it.
// AddressSanitizer's frames are several times larger (a red zone around every
// local), so a thread of a given stack holds several times less script: under
// it the small-stack threads get that much more stack, and the bounds are
// checked at a comparable depth.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t STACK_SCALE = 4;
#else
inline constexpr size_t STACK_SCALE = 1;
#endif

// A chain or nesting as deep on the stack as `n` is in the optimized build:
// under either sanitizer each level's frames are several times larger
// (AddressSanitizer's STACK_SCALE times, ThreadSanitizer's more still), so
// DEPTH_SCALE times fewer levels reach at least the same depth of stack, in
// that many times less time. (A chain of shared pointers freed one inside
// the next overflows a main thread's 8 MB within 200,000 levels optimized,
// 20,000 under AddressSanitizer and 5,000 under ThreadSanitizer: 10 and 40
// times fewer.)
#if defined(__SANITIZE_THREAD__)
inline constexpr int DEPTH_SCALE = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int DEPTH_SCALE = 4;
#else
inline constexpr int DEPTH_SCALE = 1;
#endif
inline constexpr int atScale(int n) { return n / DEPTH_SCALE; }

// ThreadSanitizer's frames are larger still, on every thread: there a depth
// that fits the other builds' stacks may be refused on the main thread too.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool LARGE_FRAMES_EVERYWHERE = true;
#else
inline constexpr bool LARGE_FRAMES_EVERYWHERE = false;
#endif

inline void onThreadWithStack(size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes * STACK_SCALE), 0);
    pthread_t thread;
    auto run = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// `first`, then `count - 1` times `separator` and `term`.
inline std::string chain(int count, const std::string& first, const std::string& separator, const std::string& term) {
    std::string out = first;
    out.reserve(first.size() + static_cast<size_t>(count) * (separator.size() + term.size()));
    for (int i = 1; i < count; ++i) out += separator + term;
    return out;
}

// `levels` times `open`, `inner`, `levels` times `close`.
inline std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    out += inner;
    for (int i = 0; i < levels; ++i) out += close;
    return out;
}

// The error that refuses nesting deeper than the parser's bound or than the
// thread's stack holds, with or without its place.
inline const std::regex DEPTH_ERROR(
    R"((The expression is nested too deeply|The nesting of expressions and calls is too deep for the thread's stack)( at line \d+, column \d+)?\.)");

}  // namespace krvtest

// ThreadSanitizer runs threads it starts on stacks of its own layout and
// with frames several times larger, so a 1 MB or 256 KB thread holds far less
// script there; the small-stack bounds are checked in the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_SMALL_STACKS_UNDER_TSAN() GTEST_SKIP() << "small thread stacks are not comparable under ThreadSanitizer"
#else
#define SKIP_SMALL_STACKS_UNDER_TSAN() (void)0
#endif
