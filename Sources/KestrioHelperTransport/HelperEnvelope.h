#pragma once

#include "HelperMessage.h"
#include "XPCPlatform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio {

/// The dictionary every message travels in, both ways: one string under "payload" holding the
/// wire text of one message.
struct HelperEnvelope {
    HelperEnvelope() = delete;

    static constexpr const char* payloadKey = "payload";

    /// `bytes` read as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
    static std::string text(std::string_view bytes);

    /// Puts the wire text of `message` under "payload" of `dictionary`.
    static void put(const HelperMessage& message, XPCDictionary& dictionary);

    /// The message under "payload" of `dictionary`; none when there is no payload string or it
    /// does not decode.
    static std::optional<HelperMessage> message(const XPCDictionary& dictionary);
};

} // namespace kestrio
