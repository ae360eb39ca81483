// NorvexError: the error of every engine operation, a kind plus a message.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core {

class NorvexError : public std::exception {
public:
    enum class Kind { Storage, NotFound, InvalidInput };

    NorvexError(Kind kind, std::string message);

    static NorvexError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
    static NorvexError not_found(std::string message) {
        return {Kind::NotFound, std::move(message)};
    }
    static NorvexError invalid_input(std::string message) {
        return {Kind::InvalidInput, std::move(message)};
    }
    // A write refused because the store is open read-only: a storage error, marked so that a
    // caller can tell it from a failing store.
    static NorvexError read_only_refusal(std::string message) {
        NorvexError e{Kind::Storage, std::move(message)};
        e.read_only_ = true;
        return e;
    }

    Kind kind() const { return kind_; }
    // The carried message, without the kind's prefix.
    const std::string& message() const { return message_; }
    // The display text: "Storage error: {}", "Not found: {}" or "Invalid input: {}".
    const std::string& display() const { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }
    // Whether this is a write refused by a read-only store (read_only_refusal).
    bool read_only() const { return read_only_; }

private:
    Kind kind_;
    std::string message_;
    std::string display_;
    bool read_only_ = false;
};

// Argument checks at the engine boundary, run before anything is stored. Each throws
// InvalidInput naming the argument, so a bad value never reaches a row it would spoil.

// A real stored as a 32-bit float must be finite: "{name} must be a finite number".
void require_finite(std::string_view name, float value);
// A score, confidence, strength or threshold must be finite and lie in [0, 1], the range the
// rules that read it are made for (a salience of -1 is swept at the next cycle, a threshold of
// 2 sweeps nearly everything): "{name} must be a finite number", else
// "{name} must be between 0 and 1, got {value}".
void require_unit(std::string_view name, float value);
// Every value of a vector must be finite (NaN and the infinities break the distance order the
// vector index relies on): "{name} must hold finite numbers".
void require_finite_values(std::string_view name, const std::vector<float>& values);
// Text must be valid UTF-8, which every stored text column is read back as:
// "{name} must be valid UTF-8 text".
void require_utf8(std::string_view name, std::string_view text);

}  // namespace norvex_core
