/*
 * Parses and prints strict three-part versions and decides whether an advertised version is newer
 * than the installed one. `isWorthOffering` runs both texts through `parse` and compares them with
 * the defaulted ordering, so an unreadable text on either side never offers an update.
 */
#include "HelperVersion.h"

namespace kestrio {

std::optional<HelperVersion> HelperVersion::parse(std::string_view text) {
    std::int64_t components[3] = {};
    int index = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (index == 3 || piece.empty() || piece.size() > 9) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (char c : piece) {
            // No sign, space or plus is accepted: "+1.0.0" fails here.
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        components[index++] = value;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // Fewer than three pieces, as in "1.2", fail here.
    if (index != 3) {
        return std::nullopt;
    }
    return HelperVersion{components[0], components[1], components[2]};
}

// Leading zeros are lost in the round trip: "1.02.3" parses to 1, 2, 3 and prints as "1.2.3".
std::string HelperVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool HelperUpdateCheck::isWorthOffering(std::string_view advertised, std::string_view installed) {
    const auto latest = HelperVersion::parse(advertised);
    if (!latest) {
        return false;
    }
    const auto current = HelperVersion::parse(installed);
    return current && *current < *latest;
}

} // namespace kestrio
