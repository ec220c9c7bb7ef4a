// The text form of setup outcomes under arbitrary payloads. The text is one line without control
// characters (C0, DEL, C1), starts with the case name, and reads back: undoing its escapes gives
// the payload texts exactly, so two outcomes never share a text.
#include "HelperSetupOutcome.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrio::HelperSetupOutcome;

// Aborting turns any broken property into a crash, which libFuzzer records together with the input
// that caused it.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reads one quoted text at `at`, undoing the escapes; moves `at` past the closing quote.
std::optional<std::string> unquote(std::string_view text, std::size_t& at) {
    // Fails unless `at` is on an opening quote, and leaves `at` where it was in that case.
    if (at >= text.size() || text[at] != '"') {
        return std::nullopt;
    }
    std::string out;
    // Starts one past the opening quote; a plain byte is copied as it is, so multibyte UTF-8
    // passes through unchanged.
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash that is the last byte has nothing to escape, so the whole text is rejected.
        if (++at == text.size()) {
            return std::nullopt;
        }
        switch (text[at]) {
        case '"':
        case '\\':
            out += text[at];
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'u': {
            const std::size_t close = text.find('}', at);
            if (at + 1 >= text.size() || text[at + 1] != '{' || close == std::string_view::npos) {
                return std::nullopt;
            }
            unsigned value = 0;
            const auto digits = text.substr(at + 2, close - at - 2);
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            if (error != std::errc() || end != digits.data() + digits.size()) {
                return std::nullopt;
            }
            // Values below 0x80 become one byte; 0x80 to 0x9F become the two-byte UTF-8 form, 0xC2
            // followed by the value, which are the C1 controls; anything larger is refused.
            if (value < 0x80) {
                out += static_cast<char>(value);
            } else if (value <= 0x9F) {
                out += static_cast<char>(0xC2);
                out += static_cast<char>(value);
            } else {
                return std::nullopt;
            }
            // Leaves `at` on the closing brace; the loop's increment then steps past it.
            at = close;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    // Reached when the text ends before a closing quote.
    return std::nullopt;
}

// The payload texts of `text` after `name(`, given the labels in order; none when it does not
// have that shape.
std::optional<std::vector<std::string>> fields(std::string_view text, std::string_view name,
                                               std::vector<std::string_view> labels) {
    // For name "updateAvailable" and labels installed, latest, it accepts exactly
    // updateAvailable(installed: "a", latest: "b") and returns a and b unescaped.
    std::string expected(name);
    expected += '(';
    if (!text.starts_with(expected)) {
        return std::nullopt;
    }
    std::size_t at = expected.size();
    std::vector<std::string> values;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The first label has no leading separator; each later one is preceded by ", ".
        const std::string label = std::string(i > 0 ? ", " : "") + std::string(labels[i]) + ": ";
        if (text.substr(at, label.size()) != label) {
            return std::nullopt;
        }
        at += label.size();
        auto value = unquote(text, at);
        if (!value) {
            return std::nullopt;
        }
        values.push_back(std::move(*value));
    }
    // The closing parenthesis must be the last byte, so any trailing text after it rejects the
    // whole text.
    if (text.substr(at) != ")") {
        return std::nullopt;
    }
    return values;
}

// Flags C0 bytes and DEL, and a C1 control written in UTF-8 as 0xC2 then 0x80 to 0x9F; other bytes
// pass, whether they are valid UTF-8 or not.
bool hasControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Eleven choices: 0 to 9 pick their own case and 10 falls to the default, removed.
    const int which = input.ConsumeIntegralInRange(0, 10);
    const bool flag = input.ConsumeBool();
    // Only case 5 reads `second`, which takes every byte left after `first`.
    const std::string first = input.ConsumeRandomLengthString(256);
    const std::string second = input.ConsumeRemainingBytesAsString();

    // A starting value only; every branch of the switch assigns its own outcome.
    HelperSetupOutcome outcome = HelperSetupOutcome::removed();
    std::string_view name;
    std::vector<std::string_view> labels;
    std::vector<std::string> payload;
    switch (which) {
    case 0:
        outcome = HelperSetupOutcome::needsPermission(flag);
        name = "needsPermission";
        break;
    case 1:
        outcome = HelperSetupOutcome::permissionPending(flag);
        name = "permissionPending";
        break;
    case 2:
        outcome = HelperSetupOutcome::wrongLocation(first);
        name = "wrongLocation";
        labels = {"path"};
        payload = {first};
        break;
    case 3:
        outcome = HelperSetupOutcome::failed(first);
        name = "failed";
        labels = {"reason"};
        payload = {first};
        break;
    case 4:
        outcome = HelperSetupOutcome::removalFailed(first);
        name = "removalFailed";
        labels = {"reason"};
        payload = {first};
        break;
    case 5:
        outcome = HelperSetupOutcome::updateAvailable(first, second);
        name = "updateAvailable";
        labels = {"installed", "latest"};
        payload = {first, second};
        break;
    case 6:
        outcome = HelperSetupOutcome::needsSetupConsent();
        name = "needsSetupConsent";
        break;
    case 7:
        outcome = HelperSetupOutcome::installed();
        name = "installed";
        break;
    case 8:
        outcome = HelperSetupOutcome::running();
        name = "running";
        break;
    case 9:
        outcome = HelperSetupOutcome::needsApproval();
        name = "needsApproval";
        break;
    default:
        outcome = HelperSetupOutcome::removed();
        name = "removed";
        break;
    }

    const std::string text = outcome.text();
    require(!hasControlCharacter(text));
    // Cases 0 and 1 carry a flag and no text, e.g. needsPermission(firstRun: true).
    if (which <= 1) {
        require(text == std::string(name) + "(firstRun: " + (flag ? "true" : "false") + ")");
    } else if (labels.empty()) {
        // Outcomes without a payload print their bare case name.
        require(text == name);
    } else {
        // Reading the payloads back and comparing them exactly shows that escaping loses nothing
        // and that distinct payloads give distinct texts.
        const auto read = fields(text, name, labels);
        require(read.has_value() && *read == payload);
    }
    return 0;
}
