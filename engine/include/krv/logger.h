// The engine's logger: one line per message on stderr.
#pragma once

#include <atomic>
#include <string>

namespace krv {

// Severities; a logger at level L prints messages of severity >= L. (Lower
// case, because DEBUG and ERROR are common macro names.)
enum class severity_type : int { debug = 0, info = 1, warning = 2, error = 3 };

class Logger {
public:
    // Constant-initialised, so the global logger is usable (and its level
    // readable) during the static initialisation of any library.
    constexpr Logger() noexcept : level_(static_cast<int>(severity_type::info)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    severity_type getLevel() const noexcept { return static_cast<severity_type>(level_.load(std::memory_order_relaxed)); }
    void setLevel(severity_type level) noexcept { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    // True when a message of this severity would be printed; errors always are.
    bool enabled(severity_type severity) const noexcept {
        return severity == severity_type::error || static_cast<int>(severity) >= level_.load(std::memory_order_relaxed);
    }

    // Writes "<local time> <LEVEL> :<message>" as one line when enabled.
    // Safe from any thread: concurrent lines never interleave.
    void print(severity_type severity, const std::string& message) const;

    // "DEBUG", "INFO", "WARNING", "ERROR"; "UNKNOWN" for other values.
    static const char* levelName(severity_type severity) noexcept;

private:
    std::atomic<int> level_;
};

extern Logger log_inst;

}  // namespace krv
