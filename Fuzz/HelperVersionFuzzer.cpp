// Version parsing and ordering under arbitrary text. The input is split at its first zero byte
// into two candidate versions.
// - parse accepts exactly three groups of one to nine ASCII digits joined by single dots;
// - text() parses back to the same version, and equals the input exactly when no group has a
//   leading zero;
// - the order is the order of the groups as numbers (checked against the zero-padded text,
//   which orders the same way byte by byte), and isWorthOffering agrees with it.
#include "HelperVersion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using kestrio::HelperUpdateCheck;
using kestrio::HelperVersion;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool isWellFormed(std::string_view text) {
    int groups = 0;
    std::size_t run = 0;
    for (char c : text) {
        if (c == '.') {
            if (run == 0) {
                return false;
            }
            ++groups;
            run = 0;
        } else if (c >= '0' && c <= '9') {
            if (++run > 9) {
                return false;
            }
        } else {
            return false;
        }
    }
    return run > 0 && groups == 2;
}

bool hasLeadingZero(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text[i + 1] != '.') {
            return true;
        }
    }
    return false;
}

std::string padded(const HelperVersion& version) {
    char out[40];
    std::snprintf(out, sizeof out, "%09lld.%09lld.%09lld", static_cast<long long>(version.major),
                  static_cast<long long>(version.minor), static_cast<long long>(version.patch));
    return out;
}

std::optional<HelperVersion> check(std::string_view text) {
    const auto version = HelperVersion::parse(text);
    require(version.has_value() == isWellFormed(text));
    if (version) {
        for (std::int64_t group : {version->major, version->minor, version->patch}) {
            require(group >= 0 && group <= 999'999'999);
        }
        const std::string spelled = version->text();
        require(HelperVersion::parse(spelled) == version);
        require((spelled == text) == !hasLeadingZero(text));
    }
    return version;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    const std::string_view first = input.substr(0, split);
    const std::string_view second = split < input.size() ? input.substr(split + 1) : first;

    const auto a = check(first);
    const auto b = check(second);
    require(HelperUpdateCheck::isWorthOffering(first, first) == false);
    const bool offered = HelperUpdateCheck::isWorthOffering(second, first);
    if (!a || !b) {
        require(!offered);
        return 0;
    }
    require((*a <=> *b) == (padded(*a) <=> padded(*b)));
    require((*a == *b) == (*b == *a) && (*a < *b) == (*b > *a));
    require(offered == (*a < *b));
    require(!(offered && HelperUpdateCheck::isWorthOffering(first, second)));
    return 0;
}
