/*
 * Filters messages by severity and passes each one that remains to a single destination: the
 * installed sink if there is one, otherwise printToStderr, which builds a timestamped line and
 * writes it to stderr.
 */
#include "krv/logger.h"

#include <cstdio>
#include <ctime>

namespace krv {

Logger log_inst;

const char* Logger::levelName(severity_type severity) noexcept {
    switch (severity) {
        case severity_type::debug: return "DEBUG";
        case severity_type::info: return "INFO";
        case severity_type::warning: return "WARNING";
        case severity_type::error: return "ERROR";
    }
    return "UNKNOWN";
}

void Logger::print(severity_type severity, const std::string& message) const {
    if (!enabled(severity)) return;
    // The sink is loaded once, so clearing it on another thread between the test and the call
    // cannot lead to a null call.
    if (Sink sink = sink_.load(std::memory_order_acquire)) {
        sink(severity, message);
        return;
    }
    printToStderr(severity, message);
}

void Logger::printToStderr(severity_type severity, const std::string& message) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[40];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // The microseconds go at offset n, over strftime's terminator: 1500000 ns is appended as
    // .001500.
    snprintf(stamp + n, sizeof stamp - n, ".%06ld", static_cast<long>(now.tv_nsec / 1000));

    std::string line;
    line.reserve(message.size() + 64);
    line += stamp;
    line += " <";
    line += levelName(severity);
    line += "> :";
    line += message;
    line += '\n';
    // One stdio call per line: stdio's stream lock keeps lines from
    // different threads whole.
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace krv
