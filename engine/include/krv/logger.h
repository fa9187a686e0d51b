// The engine's logger: one line per message on stderr, or handed to a sink
// that a host installs (the Python module hands them to Python's logging).
#pragma once

#include <atomic>
#include <string>

namespace krv {

// Severities; a logger at level L prints messages of severity >= L. (Lower
// case, because DEBUG and ERROR are common macro names.)
enum class severity_type : int { debug = 0, info = 1, warning = 2, error = 3 };

class Logger {
public:
    // Takes the messages that pass the level in place of stderr. Called on
    // the thread that logs, which may hold engine locks: it must not block
    // on anything that thread's callers may hold, and must not throw.
    using Sink = void (*)(severity_type severity, const std::string& message) noexcept;

    // Constant-initialised, so the global logger is usable (and its level
    // readable) during the static initialisation of any library.
    constexpr Logger() noexcept : level_(static_cast<int>(severity_type::info)), sink_(nullptr) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    severity_type getLevel() const noexcept { return static_cast<severity_type>(level_.load(std::memory_order_relaxed)); }
    void setLevel(severity_type level) noexcept { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    // True when a message of this severity would be printed; errors always are.
    bool enabled(severity_type severity) const noexcept {
        return severity == severity_type::error || static_cast<int>(severity) >= level_.load(std::memory_order_relaxed);
    }

    // When enabled: hands the message to the sink, or without one writes
    // "<local time> <LEVEL> :<message>" as one line on stderr. Safe from any
    // thread: concurrent lines never interleave.
    void print(severity_type severity, const std::string& message) const;

    // Installs `sink` (null: back to stderr); returns the one it replaces.
    Sink setSink(Sink sink) noexcept { return sink_.exchange(sink, std::memory_order_acq_rel); }
    // Writes the line on stderr whatever the sink (the sink's own fallback).
    static void printToStderr(severity_type severity, const std::string& message);

    // "DEBUG", "INFO", "WARNING", "ERROR"; "UNKNOWN" for other values.
    static const char* levelName(severity_type severity) noexcept;

private:
    std::atomic<int> level_;
    std::atomic<Sink> sink_;
};

extern Logger log_inst;

}  // namespace krv
