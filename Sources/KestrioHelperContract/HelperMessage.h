#pragma once

#include "HelperCapability.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrio {

/// One protocol message. Kestrio sends `hello` and `request`; the helper answers with
/// `announce` and `response`.
struct HelperMessage {
    /// The helper's reply to `hello`.
    struct Announce {
        HelperAnnouncement announcement;
        friend bool operator==(const Announce&, const Announce&) = default;
    };
    /// The helper's reply to `request`: which capability was asked for and whether it was done.
    struct Response {
        HelperCapability capability;
        bool accepted = false;
        friend bool operator==(const Response&, const Response&) = default;
    };
    /// Asks the helper for its announcement.
    struct Hello {
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    /// Asks the helper to perform a capability.
    struct Request {
        HelperCapability capability;
        friend bool operator==(const Request&, const Request&) = default;
    };

    using Kind = std::variant<Announce, Response, Hello, Request>;
    Kind kind;

    static HelperMessage announce(HelperAnnouncement announcement) {
        return {Announce{std::move(announcement)}};
    }
    static HelperMessage response(HelperCapability capability, bool accepted) {
        return {Response{capability, accepted}};
    }
    static HelperMessage hello() { return {Hello{}}; }
    static HelperMessage request(HelperCapability capability) { return {Request{capability}}; }

    /// The payload when the message is of case `T`, else null.
    template <class T> const T* as() const { return std::get_if<T>(&kind); }

    friend bool operator==(const HelperMessage&, const HelperMessage&) = default;
};

/// The one-line JSON text in which every message travels.
struct HelperWireFormat {
    HelperWireFormat() = delete;

    /// The last byte of every encoded message: a line feed.
    static constexpr std::uint8_t terminator = 10;

    /// The UTF-8 wire text of `message`, terminator included.
    static std::vector<std::uint8_t> encode(const HelperMessage& message);

    /// The message that `text` holds (with or without its terminator), or none when it is not a
    /// readable message. Never throws.
    static std::optional<HelperMessage> decode(std::string_view text) noexcept;
};

} // namespace kestrio
