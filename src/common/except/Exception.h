// The two exception types of the whole system.
//
// Both are plain classes with no base class: neither derives from std::exception nor from the other, so a
// handler for std::exception does not catch them and callers name the type they expect. Copyable; immutable
// after construction, so safe to share between threads.
#pragma once

#include <string>
#include <utility>

namespace common {
namespace except {

// A failure with a message (connection, database, plugin loading).
class Exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const std::string& what() const noexcept { return message_; }

private:
    std::string message_;
};

// A refusal that an HTTP handler turns into an answer: the text and the HTTP status to answer with.
class ExceptionHTTP {
public:
    ExceptionHTTP(std::string message, int responseCode)
        : message_(std::move(message)), code_(responseCode) {}
    const std::string& what() const noexcept { return message_; }
    int response_code() const noexcept { return code_; }

private:
    std::string message_;
    int code_;
};

}  // namespace except
}  // namespace common
