// NorvexError: the error of every engine operation, a kind plus a message.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace norvex_core {

class NorvexError : public std::exception {
public:
    enum class Kind { Storage, NotFound, InvalidInput, Serialization };

    NorvexError(Kind kind, std::string message);

    static NorvexError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
    static NorvexError not_found(std::string message) {
        return {Kind::NotFound, std::move(message)};
    }
    static NorvexError invalid_input(std::string message) {
        return {Kind::InvalidInput, std::move(message)};
    }

    Kind kind() const { return kind_; }
    // The carried message, without the kind's prefix.
    const std::string& message() const { return message_; }
    // The display text: "Storage error: {}", "Not found: {}", "Invalid input: {}" or
    // "Serialization error: {}".
    const std::string& display() const { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }

private:
    Kind kind_;
    std::string message_;
    std::string display_;
};

}  // namespace norvex_core
