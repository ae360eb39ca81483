/*
 * Builds each NorvexError's display text once, at construction, and implements the boundary checks
 * declared in error.h. Every check throws InvalidInput naming the argument. require_unit runs
 * require_finite first, so a NaN gets the finiteness message and never the range message.
 */
#include "records/error.h"

#include <simdjson.h>

#include <cmath>

#include "support/json.h"

namespace norvex_core {

namespace {
// Gives the prefix that the constructor puts in front of the message; the empty string is returned
// only for a value outside the three enumerators.
std::string_view prefix_of(NorvexError::Kind kind) {
    switch (kind) {
        case NorvexError::Kind::Storage:
            return "Storage error: ";
        case NorvexError::Kind::NotFound:
            return "Not found: ";
        case NorvexError::Kind::InvalidInput:
            return "Invalid input: ";
    }
    return "";
}
}  // namespace

NorvexError::NorvexError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    // The display text is composed once here, so what() can hand out a pointer that stays valid
    // for as long as the error object lives.
    display_.append(prefix_of(kind_));
    display_.append(message_);
}

void require_finite(std::string_view name, float value) {
    if (!std::isfinite(value))
        throw NorvexError::invalid_input(std::string(name) + " must be a finite number");
}

void require_unit(std::string_view name, float value) {
    require_finite(name, value);
    // NaN has already been refused above; every comparison with NaN is false, so without that step
    // a NaN would pass this range test.
    if (value < 0.0f || value > 1.0f) {
        std::string message(name);
        message += " must be between 0 and 1, got ";
        json::append_f32(message, value);
        throw NorvexError::invalid_input(std::move(message));
    }
}

void require_finite_values(std::string_view name, const std::vector<float>& values) {
    // Stops at the first value that is not finite; an empty vector passes.
    for (float v : values)
        if (!std::isfinite(v))
            throw NorvexError::invalid_input(std::string(name) + " must hold finite numbers");
}

void require_utf8(std::string_view name, std::string_view text) {
    // Checks the whole view; an empty text is valid UTF-8 and passes.
    if (!simdjson::validate_utf8(text.data(), text.size()))
        throw NorvexError::invalid_input(std::string(name) + " must be valid UTF-8 text");
}

}  // namespace norvex_core
