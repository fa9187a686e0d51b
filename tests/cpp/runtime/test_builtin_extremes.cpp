// Every built-in over extreme numbers: values at the ends of the DOUBLE range
// (+-1e308, whose sums and squares overflow), at its smallest normal
// magnitude (1e-308), where squares overflow (+-1e155), nulls, FLOAT
// scalars holding an infinity or NaN, empty vectors, one element and
// mixtures of them, in each count of arguments the
// built-in takes. A call may refuse its arguments (any error is fine), but
// it never crashes, trips a sanitizer or runs on without end, and no DOUBLE
// or FLOAT vector it returns (alone, as a matrix, in a tuple, a table or a
// dictionary) holds a NaN or an infinity: where the engine's own math
// leaves the range, the result holds the null.
//
// The built-ins are split by position among a few test cases, so each runs
// in a bounded time, also in a sanitizer build.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/memory_budget.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

using namespace krv;

namespace {

// Built-ins left out: they wait (sleep), write to the log or the output, or
// change what the process does for every session (the log's level); the
// rest refuse numbers where they want paths, names, handles, functions or
// tables.
const std::set<std::string> LEFT_OUT = {"sleep", "writeLogLevel", "writeLog", "print"};

// Boost.Math checks its own series with assertions in builds without
// NDEBUG (the sanitizer builds); with shapes at the ends of the range
// (a df of 1e-308) some of them fire on states the library goes on to
// handle. The distributions run here in the optimized build only.
bool leftOutOfThisBuild(const std::string& name) {
#ifdef NDEBUG
    (void)name;
    return false;
#else
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    return (starts("cdf") || starts("rand") || (starts("inv") && name != "inverse")) && name != "rand";
#endif
}

constexpr int SHARDS = 12;
// The most arguments a call is given (a built-in that needs more gets its minimum).
constexpr int MOST_ARGUMENTS = 4;

VectorSP doubleVector(const std::vector<double>& v) {
    VectorSP out = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(v.size()));
    out->appendDouble(v.data(), static_cast<int>(v.size()));
    return out;
}

const double N = NULL_DOUBLE;

// The arguments, made anew for each call (an in-place built-in changes its
// first one).
struct Input {
    const char* name;
    std::function<ConstantSP()> make;
};

std::vector<Input> inputs() {
    return {
        {"1e308", [] { return ConstantSP(new Double(1e308)); }},
        {"-1e308", [] { return ConstantSP(new Double(-1e308)); }},
        {"1e-308", [] { return ConstantSP(new Double(1e-308)); }},
        {"1e155", [] { return ConstantSP(new Double(1e155)); }},
        {"-1e155", [] { return ConstantSP(new Double(-1e155)); }},
        {"DOUBLE null", [] { return ConstantSP(new Double(N)); }},
        // A FLOAT scalar keeps NaN and the infinities as values.
        {"FLOAT inf", [] { return ConstantSP(new Float(std::numeric_limits<float>::infinity())); }},
        {"FLOAT NaN", [] { return ConstantSP(new Float(std::numeric_limits<float>::quiet_NaN())); }},
        {"NULL", [] { return Util::createNullConstant(DT_VOID); }},
        {"2", [] { return ConstantSP(new Int(2)); }},
        {"3", [] { return ConstantSP(new Int(3)); }},
        {"[]", [] { return ConstantSP(doubleVector({})); }},
        {"[1e308]", [] { return ConstantSP(doubleVector({1e308})); }},
        {"mixed", [] {
             return ConstantSP(doubleVector({1e308, 1e308, -1e308, 0.0, 1e-308, N, 1e155, -1e155, 2.0, 1e155, 1e-300, 5.0}));
         }},
        {"nulls", [] { return ConstantSP(doubleVector({N, N, N})); }},
        {"INT", [] {
             VectorSP v = Util::createVector(DT_INT, 0, 6);
             const int x[] = {1, 2147483647, -2147483647, NULL_INT, 0, 3};
             v->appendInt(x, 6);
             return ConstantSP(v);
         }},
        {"LONG", [] {
             VectorSP v = Util::createVector(DT_LONG, 0, 4);
             const long long x[] = {9223372036854775807LL, -9223372036854775807LL, NULL_LONG, 0};
             v->appendLong(x, 4);
             return ConstantSP(v);
         }},
        {"FLOAT", [] {
             VectorSP v = Util::createVector(DT_FLOAT, 0, 5);
             const float x[] = {3e38f, 3e38f, -3e38f, 1e-38f, NULL_FLOAT};
             v->appendFloat(x, 5);
             return ConstantSP(v);
         }},
        {"matrix", [] {
             VectorSP m = doubleVector({1e308, -1e308, 1e155, 1e-308, 3.0, 1e308});
             m->reshape(2, 3);
             return ConstantSP(m);
         }},
        {"table", [] {
             std::vector<ConstantSP> cols{doubleVector({1e308, 1e308, -1e155, 2.0}), doubleVector({1e155, N, 1e308, 1e-308})};
             return ConstantSP(Util::createTable({"a", "b"}, cols));
         }},
        {"pair", [] { return ConstantSP(Util::createPair(new Double(-1e308), new Double(1e308))); }},
    };
}

// The argument lists of `count` arguments: each input at each position, the
// others taken in turn from a few companions (a small count, the mixed
// vector, the input itself).
std::vector<std::vector<int>> argumentLists(int count, int inputCount, const std::vector<int>& companions) {
    std::vector<std::vector<int>> lists;
    if (count == 0) return {{}};
    for (int at = 0; at < count; ++at) {
        for (int in = 0; in < inputCount; ++in) {
            for (int other : companions) {
                if (count == 1 && other != companions.front()) continue;
                std::vector<int> list(static_cast<size_t>(count), other < 0 ? in : other);
                list[static_cast<size_t>(at)] = in;
                lists.push_back(list);
            }
        }
    }
    return lists;
}

// A text naming a NaN or infinity held by a DOUBLE or FLOAT vector of the
// value (looked into as deep as results go), or "".
std::string nonFinite(const ConstantSP& value, int depth = 0) {
    if (!value || value->isScalar() || depth > 3) return "";
    if (value->isArray()) {
        const Vector& v = static_cast<const Vector&>(*value);
        const INDEX n = v.size();
        if (v.getType() == DT_DOUBLE) {
            for (INDEX i = 0; i < n; ++i) {
                double buf[1];
                const double x = *v.getDoubleConst(i, 1, buf);
                if (!std::isfinite(x)) return "element " + std::to_string(i) + " is " + std::to_string(x);
            }
        } else if (v.getType() == DT_FLOAT) {
            for (INDEX i = 0; i < n; ++i) {
                float buf[1];
                const float x = *v.getFloatConst(i, 1, buf);
                if (!std::isfinite(x)) return "element " + std::to_string(i) + " is " + std::to_string(x);
            }
        } else if (v.isArrayVector() || v.isTuple()) {
            for (INDEX i = 0; i < n; ++i) {
                const std::string found = nonFinite(v.get(i), depth + 1);
                if (!found.empty()) return "row " + std::to_string(i) + ": " + found;
            }
        }
        return "";
    }
    if (value->isTable()) {
        const Table& t = static_cast<const Table&>(*value);
        if (!t.isBasicTable()) return "";
        for (INDEX c = 0; c < t.columns(); ++c) {
            const std::string found = nonFinite(t.getColumn(c), depth + 1);
            if (!found.empty()) return "column " + t.getColumnName(c) + ": " + found;
        }
        return "";
    }
    if (value->isDictionary() && value->getType() == DT_ANY) return nonFinite(value->values(), depth + 1);
    return "";
}

// Raises the interrupt of the call in progress once it has run for far
// longer than any of these calls needs: a call that would run on without
// end fails the test rather than hanging it.
class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void arm(Interrupt* interrupt) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current_ = interrupt;
            deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        }
        wake_.notify_one();
    }
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = nullptr;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (current_ == nullptr) {
                wake_.wait(lock);
            } else if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && current_ != nullptr &&
                       std::chrono::steady_clock::now() >= deadline_) {
                current_->raise("the call ran past the test's watchdog");
                current_ = nullptr;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    Interrupt* current_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

class BuiltinExtremes : public ::testing::TestWithParam<int> {};

TEST_P(BuiltinExtremes, NoCrashAndNoNaNOrInfinityInResults) {
    const std::vector<Input> in = inputs();
    const int count = static_cast<int>(in.size());
    int three = -1, mixed = -1;
    for (int i = 0; i < count; ++i) {
        if (std::string(in[i].name) == "3") three = i;
        if (std::string(in[i].name) == "mixed") mixed = i;
    }
    ASSERT_GE(three, 0);
    ASSERT_GE(mixed, 0);
    const std::vector<int> companions{three, mixed, -1};

    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    Watchdog watchdog;
    const std::vector<std::string>& names = BuiltinRegistry::names();
    long long calls = 0, answered = 0;
    for (size_t k = static_cast<size_t>(GetParam()); k < names.size(); k += SHARDS) {
        const std::string& name = names[k];
        FunctionDefSP function = BuiltinRegistry::find(name);
        if (!function || LEFT_OUT.count(name) || leftOutOfThisBuild(name)) continue;
        const int least = std::max(0, function->getMinParamCount());
        const int most = std::max(least, std::min(function->getMaxParamCount(), MOST_ARGUMENTS));
        for (int arity = least; arity <= most; ++arity) {
            for (const std::vector<int>& list : argumentLists(arity, count, companions)) {
                std::vector<ConstantSP> args;
                std::ostringstream call;
                call << name << "(";
                for (size_t a = 0; a < list.size(); ++a) {
                    args.push_back(in[static_cast<size_t>(list[a])].make());
                    call << (a ? ", " : "") << in[static_cast<size_t>(list[a])].name;
                }
                call << ")";
                ConstantSP result;
                std::string error;
                Interrupt interrupt;
                {
                    // Calls that make huge vectors of a count they were given are refused.
                    MemoryBudget budget(uint64_t(1) << 30);
                    MemoryBudgetScope memory(&budget);
                    InterruptScope stop(&interrupt);
                    watchdog.arm(&interrupt);
                    try {
                        result = function->call(heap, args);
                    } catch (const std::exception& e) {
                        error = e.what();
                    }
                    watchdog.disarm();
                }
                ++calls;
                EXPECT_FALSE(interrupt.raised()) << call.str() << " ran on past the watchdog";
                if (!error.empty()) continue;
                ++answered;
                const std::string found = nonFinite(result);
                EXPECT_EQ(found, "") << call.str() << " returned " << (result ? result->getString() : "");
            }
        }
    }
    // The calls reach the built-ins' bodies: many answer.
    EXPECT_GT(calls, 0);
    EXPECT_GT(answered, calls / 20) << answered << " of " << calls << " calls answered";
}

INSTANTIATE_TEST_SUITE_P(Shards, BuiltinExtremes, ::testing::Range(0, SHARDS));

}  // namespace
