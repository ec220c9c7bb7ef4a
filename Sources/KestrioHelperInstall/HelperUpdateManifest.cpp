#include "HelperUpdateManifest.h"

#include "HelperVersion.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kestrio {

std::optional<HelperUpdateManifest>
HelperUpdateManifest::decode(std::span<const std::uint8_t> data) noexcept {
    // The JSON reader stops at a NUL byte as if the input ended there; a document holding one is
    // not valid JSON, whatever comes before it.
    if (std::find(data.begin(), data.end(), std::uint8_t{0}) != data.end()) {
        return std::nullopt;
    }
    try {
        const auto document = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
        if (!document.is_object()) {
            return std::nullopt; // also a parse error, which yields a discarded value
        }
        const auto member = document.find("version");
        if (member == document.end() || !member->is_string()) {
            return std::nullopt;
        }
        const auto& version = member->get_ref<const std::string&>();
        if (!HelperVersion::parse(version)) {
            return std::nullopt;
        }
        return HelperUpdateManifest{version};
    } catch (...) {
        return std::nullopt; // allocation failure: one more unreadable document
    }
}

} // namespace kestrio
