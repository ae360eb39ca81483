/*
 * Builds each NorvexError's display text once, at construction, as a per-kind prefix followed by
 * the message.
 */
#include "error.h"

namespace norvex_core {

namespace {
std::string_view prefix_of(NorvexError::Kind kind) {
    switch (kind) {
        case NorvexError::Kind::Storage:
            return "Storage error: ";
        case NorvexError::Kind::NotFound:
            return "Not found: ";
        case NorvexError::Kind::InvalidInput:
            return "Invalid input: ";
        case NorvexError::Kind::Serialization:
            return "Serialization error: ";
    }
    // Reached only for a value outside the four enumerators, which then gets no prefix.
    return "";
}
}  // namespace

NorvexError::NorvexError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    display_.append(prefix_of(kind_));
    display_.append(message_);
}

}  // namespace norvex_core
