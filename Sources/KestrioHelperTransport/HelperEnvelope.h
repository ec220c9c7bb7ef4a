#pragma once

#include "HelperMessage.h"
#include "XPCPlatform.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio {

/// The dictionary every message travels in, both ways: one string under "payload" holding the
/// wire text of one message. A request also carries, under "deadline", the moment its sender
/// stops waiting for the reply. A reply that declines may carry, under "declined", the reason the
/// helper noted for its own client (`HelperDeclineNote`); other peers ignore it.
struct HelperEnvelope {
    HelperEnvelope() = delete;

    static constexpr const char* payloadKey = "payload";
    static constexpr const char* deadlineKey = "deadline";
    static constexpr const char* declinedKey = "declined";

    /// A dictionary's size limit: the keys and values of an envelope that come to more are not
    /// read at all. Wire texts take tens of bytes.
    static constexpr std::size_t sizeLimit = std::size_t{64} << 10;

    /// `bytes` read as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
    static std::string text(std::string_view bytes);

    /// Puts the wire text of `message` under "payload" of `dictionary`.
    static void put(const HelperMessage& message, XPCDictionary& dictionary);

    /// The message under "payload" of `dictionary`; none when there is no payload string or it
    /// does not decode.
    static std::optional<HelperMessage> message(const XPCDictionary& dictionary);

    /// Puts `deadline` under "deadline" of `dictionary`: the steady clock's count in nanoseconds,
    /// which is the system-wide monotonic clock (CLOCK_MONOTONIC on Linux), the same in every
    /// process of the machine.
    static void putDeadline(std::chrono::steady_clock::time_point deadline,
                            XPCDictionary& dictionary);

    /// The moment under "deadline" of `dictionary`; none when there is no unsigned integer there
    /// (a sender that sets none is waited for as long as it takes).
    static std::optional<std::chrono::steady_clock::time_point>
    deadline(const XPCDictionary& dictionary);
};

} // namespace kestrio
