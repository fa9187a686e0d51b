// Exceptions of the engine. what() is exactly the message.
#pragma once

#include <exception>
#include <string>

namespace krv {

class TraceableException : public std::exception {
public:
    explicit TraceableException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& getMessage() const noexcept { return message_; }

private:
    std::string message_;
};

class RuntimeException : public TraceableException {
public:
    explicit RuntimeException(std::string message) : TraceableException(std::move(message)) {}
};

// An error of the program that embeds the engine, raised by one of its
// functions that engine code called (a callback into the host language). It
// passes through the engine unchanged, so the embedding program can restore
// the original error where the engine call began.
class ForeignException : public RuntimeException {
public:
    explicit ForeignException(std::string message) : RuntimeException(std::move(message)) {}
};

// An argument error; carries the name of the function that refused it.
class IllegalArgumentException : public TraceableException {
public:
    IllegalArgumentException(std::string functionName, std::string message)
        : TraceableException(std::move(message)), functionName_(std::move(functionName)) {}
    const std::string& getFunctionName() const noexcept { return functionName_; }

private:
    std::string functionName_;
};

// An operator or function refused the types of its operands. A
// RuntimeException, so callers that catch runtime errors catch it too.
class IncompatibleTypeException : public RuntimeException {
public:
    explicit IncompatibleTypeException(std::string message) : RuntimeException(std::move(message)) {}
};

class MemoryException : public TraceableException {
public:
    MemoryException() : TraceableException("Out of memory") {}
    explicit MemoryException(std::string message) : TraceableException(std::move(message)) {}
};

}  // namespace krv
