/*
 * Moves messages and request deadlines in and out of XPC dictionaries. `put` encodes a message
 * through `HelperWireFormat` and stores it as one string. `message` reads that string, cuts it at
 * its first NUL, repairs its UTF-8 with `text` and decodes it. `putDeadline` and `deadline` carry
 * a steady-clock moment as an unsigned nanosecond count.
 */
#include "HelperEnvelope.h"

#include <algorithm>
#include <utf8proc.h>

namespace kestrio {

std::string HelperEnvelope::text(std::string_view bytes) {
    // Wire texts are mostly ASCII, which reads as itself: only what follows the first other
    // byte is read scalar by scalar.
    const auto ascii = static_cast<std::size_t>(
        std::find_if(bytes.begin(), bytes.end(),
                     [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }) -
        bytes.begin());
    // Example: for "ab\xC3" the ASCII prefix is "ab" and the walk starts at offset 2.
    std::string result(bytes.substr(0, ascii));
    if (ascii == bytes.size()) {
        return result;
    }
    result.reserve(bytes.size());
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    const auto size = static_cast<utf8proc_ssize_t>(bytes.size());
    for (auto offset = static_cast<utf8proc_ssize_t>(ascii); offset < size;) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(data + offset, size - offset, &scalar);
        // Each ill-formed byte becomes its own U+FFFD and the walk resumes at the next byte, so
        // "\xC3(" gives U+FFFD followed by "(".
        if (length <= 0) {
            result += "\xEF\xBF\xBD";
            ++offset;
        } else {
            result.append(bytes.data() + offset, static_cast<std::size_t>(length));
            offset += length;
        }
    }
    return result;
}

void HelperEnvelope::put(const HelperMessage& message, XPCDictionary& dictionary) {
    const auto bytes = HelperWireFormat::encode(message);
    // Passing the encoded bytes through `text` makes the stored string well-formed UTF-8 whatever
    // the encoder produced.
    dictionary.setString(
        payloadKey,
        text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::optional<HelperMessage> HelperEnvelope::message(const XPCDictionary& dictionary) {
    const auto payload = dictionary.string(payloadKey);
    if (!payload) {
        return std::nullopt;
    }
    // A string value ends at its first NUL, as the platform's strings do.
    const std::string_view terminated(payload->c_str());
    return HelperWireFormat::decode(text(terminated));
}

void HelperEnvelope::putDeadline(std::chrono::steady_clock::time_point deadline,
                                 XPCDictionary& dictionary) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // A moment at or before the clock's epoch has a count of zero or less, which cannot be
    // unsigned, so it is sent as 0.
    dictionary.setUInt64(deadlineKey, nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

std::optional<std::chrono::steady_clock::time_point>
HelperEnvelope::deadline(const XPCDictionary& dictionary) {
    const auto nanos = dictionary.uint64(deadlineKey);
    if (!nanos) {
        return std::nullopt;
    }
    using Clock = std::chrono::steady_clock;
    // A moment beyond what the clock can count is as good as none.
    const auto limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration::max()).count());
    // The limit is the clock's largest nanosecond count; anything above it would turn negative in
    // the signed cast below. For example, 2^63 is rejected here.
    if (*nanos > limit) {
        return std::nullopt;
    }
    // The nanosecond count is cast to the clock's own duration, truncating toward zero if that
    // duration is coarser than a nanosecond.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(*nanos))));
}

} // namespace kestrio
