// What the fuzz drivers share: the rule for what a driver may see
// escape from the engine, and a reader that turns fuzzer bytes into choices.
//
// Each driver defines LLVMFuzzerTestOneInput and nothing else that libFuzzer
// owns, so the same source links with libFuzzer (clang) or with the replay
// main (any compiler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "krv/exceptions.h"

namespace krvfuzz {

// True while the replay main runs the corpus. Expectations written into
// corpus files (fuzzExpect in scripts, expect lines of tick scenarios) hold
// only then: under libFuzzer a mutated expectation means nothing.
inline bool replaying = false;

// KRV_FUZZ_VERBOSE=1 prints the engine errors the drivers swallow, to check
// that a corpus input reaches what it is meant to.
inline bool verbose() {
    static const bool on = std::getenv("KRV_FUZZ_VERBOSE") != nullptr;
    return on;
}

// A finding: prints what happened and aborts, so libFuzzer (or the replay)
// reports it with the input that caused it.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Runs `body`. An engine error (TraceableException and its kinds) is the
// expected way to refuse an input; anything else escaping - an allocation
// failure, a standard-library exception, a foreign type - is a finding: the
// Python module turns those into crashes or meaningless errors.
template <typename Body>
void guarded(const char* where, Body&& body) {
    try {
        body();
    } catch (const krv::TraceableException& e) {
        if (verbose()) std::fprintf(stderr, "%s: engine error: %s\n", where, e.what());
    } catch (const std::bad_alloc&) {
        finding(std::string(where) + ": std::bad_alloc escaped (a size was not checked before allocating)");
    } catch (const std::exception& e) {
        finding(std::string(where) + ": " + typeid(e).name() + " escaped: " + e.what());
    } catch (...) {
        finding(std::string(where) + ": an exception of unknown type escaped");
    }
}

// Reads choices from the fuzzer's bytes; once they run out every read gives
// zero, so each input maps to one deterministic run.
class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return byte() & 1; }
    // A value in [0, n) (0 for n == 0), from one byte per 8 bits n needs.
    // (Every read is its own statement: the order of reads must not depend
    // on the compiler, or a finding would not replay under another one.)
    uint32_t below(uint32_t n) {
        if (n <= 1) return 0;
        uint32_t v = byte();
        for (uint32_t range = 256; range < n && range != 0; range <<= 8) v = v << 8 | byte();
        return v % n;
    }
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[below(static_cast<uint32_t>(items.size()))]; }
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) { return items[below(static_cast<uint32_t>(N))]; }

    long long i64() {
        unsigned long long v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return static_cast<long long>(v);
    }
    int i32() { return static_cast<int>(static_cast<uint32_t>(i64())); }
    double f64() {
        long long bits = i64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // Up to `maxLen` raw bytes (any value, NUL and invalid UTF-8 included).
    std::string bytes(size_t maxLen) {
        size_t n = below(static_cast<uint32_t>(maxLen + 1));
        std::string out;
        for (size_t i = 0; i < n && !empty(); ++i) out += static_cast<char>(byte());
        return out;
    }
    // Everything left.
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
        pos_ = size_;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Integers that sit on the edges the engine has to handle: zero and one,
// the type limits and their nulls (INT_MIN, LLONG_MIN), and sizes just past
// the largest vector.
inline const std::vector<long long>& edgeIntegers() {
    static const std::vector<long long> values = {
        0, 1, -1, 2, 3, 7, 10, 100, 1000, 65535, 65536,
        2147483647LL, -2147483647LL, -2147483648LL, 2147483648LL, 4294967296LL,
        9223372036854775807LL, -9223372036854775807LL, -9223372036854775807LL - 1,
        86399999LL, 86400000LL, 86400000000000LL, 1440, 86400, 1375477880LL};
    return values;
}

}  // namespace krvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
