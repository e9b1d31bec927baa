// The client library's error: one of six kinds, each with one message.
#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace corvale::core {

// `message` holds the bare text; the kind's prefix is added only by display(). Code that inspects
// messages, such as is_retryable, therefore never sees the prefix.
struct CoreError {
    enum class Kind { Auth, Network, Vpn, Storage, Service, Internal };

    Kind kind = Kind::Internal;
    std::string message;

    static CoreError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
    static CoreError network(std::string m) { return {Kind::Network, std::move(m)}; }
    static CoreError vpn(std::string m) { return {Kind::Vpn, std::move(m)}; }
    static CoreError storage(std::string m) { return {Kind::Storage, std::move(m)}; }
    static CoreError service(std::string m) { return {Kind::Service, std::move(m)}; }
    static CoreError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

    // A new Kind needs its own case here, or it falls through to the last return and is shown as
    // an internal error.
    std::string_view prefix() const {
        switch (kind) {
            case Kind::Auth:
                return "Authentication error: ";
            case Kind::Network:
                return "Network error: ";
            case Kind::Vpn:
                return "VPN error: ";
            case Kind::Storage:
                return "Storage error: ";
            case Kind::Service:
                return "Service error: ";
            case Kind::Internal:
                return "Internal error: ";
        }
        return "Internal error: ";
    }
    std::string display() const { return std::string(prefix()) + message; }
    // Two errors are equal only when both kind and message match.
    bool operator==(const CoreError&) const = default;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// Worth another try (or a cache fallback): every Service error, and Network errors that are not
// about decoding a body.
inline bool is_retryable(const CoreError& error) {
    // Decided by kind alone; the message matters only for Network errors.
    if (error.kind == CoreError::Kind::Service) return true;
    if (error.kind != CoreError::Kind::Network) return false;
    const std::string lower = text::to_lower_ascii(error.message);
    // Needles are lower case because they are sought in the lowered message. "deserializ" covers
    // both "deserialize" and "deserialization". A Network error "Invalid body" gives false,
    // "connection refused" gives true, so rewording a message can change the retry behaviour.
    for (const char* needle : {"parse", "deserializ", "invalid", "expected"})
        if (lower.find(needle) != std::string::npos) return false;
    return true;
}

}  // namespace corvale::core
