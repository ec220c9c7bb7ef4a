// The wire format under arbitrary input. Two halves share each input:
// - the bytes as a wire line: whatever decodes re-encodes to one line that decodes to the same
//   message, encoding is stable, and the terminator never changes what a line says;
// - the bytes as a message built field by field: every message whose texts are UTF-8 survives
//   encode then decode; a version made only of kept characters survives unchanged.
#include "HelperMessage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <utf8proc.h>

namespace {

using kestrio::HelperAnnouncement;
using kestrio::HelperCapability;
using kestrio::HelperCapabilitySet;
using kestrio::HelperMessage;
using kestrio::HelperWireFormat;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string_view view(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &scalar);
        if (length <= 0) {
            return false;
        }
        bytes += length;
        remaining -= length;
    }
    return true;
}

// Versions as the helper spells them: ASCII letters, digits, "." and "-", at most 16.
bool isPlainVersion(std::string_view text) {
    return text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '-';
           });
}

// One encoded line: a single JSON object on one line, ending in the terminator.
void checkLine(const std::vector<std::uint8_t>& line) {
    require(line.size() >= 3 && line.front() == '{' && line.back() == HelperWireFormat::terminator);
    require(std::count(line.begin(), line.end(), HelperWireFormat::terminator) == 1);
    require(line[line.size() - 2] == '}');
}

// encode then decode: the line decodes, and what it decodes to is a fixed point (a second pass
// gives the same message and the same bytes).
HelperMessage roundTrip(const HelperMessage& message) {
    const auto line = HelperWireFormat::encode(message);
    checkLine(line);
    const auto decoded = HelperWireFormat::decode(view(line));
    require(decoded.has_value());
    const auto again = HelperWireFormat::encode(*decoded);
    checkLine(again);
    require(HelperWireFormat::decode(view(again)) == decoded);
    return *decoded;
}

void fuzzLine(std::string_view text) {
    const auto message = HelperWireFormat::decode(text);
    std::string terminated(text);
    terminated += static_cast<char>(HelperWireFormat::terminator);
    require(HelperWireFormat::decode(terminated) == message);
    if (message) {
        require(roundTrip(*message) == *message);
    }
}

HelperCapabilitySet capabilitySet(FuzzedDataProvider& input) {
    HelperCapabilitySet set;
    for (HelperCapability::Case capability : HelperCapability::allCases) {
        if (input.ConsumeBool()) {
            set.insert(capability);
        }
    }
    return set;
}

void fuzzMessage(FuzzedDataProvider& input) {
    const HelperCapability capability =
        HelperCapability::allCases[input.ConsumeIntegralInRange<std::size_t>(
            0, HelperCapability::allCases.size() - 1)];
    HelperMessage message;
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
        message = HelperMessage::hello();
        break;
    case 1:
        message = HelperMessage::request(capability);
        break;
    case 2:
        message = HelperMessage::response(capability, input.ConsumeBool());
        break;
    default: {
        HelperAnnouncement announcement;
        announcement.contract = input.ConsumeIntegral<std::int64_t>();
        announcement.capabilities = capabilitySet(input);
        announcement.authorized = capabilitySet(input);
        announcement.version = input.ConsumeRandomLengthString(64);
        message = HelperMessage::announce(announcement);
        if (!isUtf8(announcement.version)) {
            // Not UTF-8: no readable line carries it; the reader refuses rather than guesses.
            require(!HelperWireFormat::decode(view(HelperWireFormat::encode(message))));
            return;
        }
        const HelperMessage back = roundTrip(message);
        const auto* announced = back.as<HelperMessage::Announce>();
        require(announced != nullptr);
        const HelperAnnouncement& read = announced->announcement;
        require(read.contract == announcement.contract);
        require(read.capabilities == announcement.capabilities);
        require(read.authorized == announcement.authorized);
        require(read.version.size() <= announcement.version.size());
        if (isPlainVersion(announcement.version)) {
            require(read.version == announcement.version);
        }
        return;
    }
    }
    require(roundTrip(message) == message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzLine(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider input(data, size);
    fuzzMessage(input);
    return 0;
}
