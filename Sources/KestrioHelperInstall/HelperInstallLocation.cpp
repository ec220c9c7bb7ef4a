#include "HelperInstallLocation.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utf8proc.h>
#include <vector>

namespace kestrio {

namespace {

// NFC of `text`, or none when it is not valid UTF-8 (then only byte equality can be used).
std::optional<std::string> composed(std::string_view text) {
    utf8proc_uint8_t* result = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &result,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) {
        return std::nullopt;
    }
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(result, &std::free);
    return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

// Whether `path` is `root` or lies below it. Canonically equivalent text compares equal when
// both are UTF-8; when either is not, both are compared byte for byte.
bool isAtOrBelow(std::string_view path, std::string_view root) {
    auto p = composed(path);
    auto r = composed(root);
    if (!p || !r) {
        p = std::string(path);
        r = std::string(root);
    }
    if (*p == *r) {
        return true;
    }
    *r += '/';
    return p->starts_with(*r);
}

// The byte offsets at which the user-perceived characters (extended grapheme clusters) of
// `text` begin, or none when it is not valid UTF-8.
std::optional<std::vector<std::size_t>> graphemeStarts(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    std::vector<std::size_t> starts;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (utf8proc_ssize_t offset = 0; offset < size;) {
        utf8proc_int32_t scalar = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &scalar);
        if (length <= 0) {
            return std::nullopt;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, scalar, &state)) {
            starts.push_back(static_cast<std::size_t>(offset));
        }
        previous = scalar;
        offset += length;
    }
    return starts;
}

// What remains of `path` after as many user-perceived characters as `home` has. When either is
// not UTF-8 they were compared byte for byte, and the bytes of `home` are what matched.
std::string afterHome(const std::string& path, const std::string& home) {
    const auto homeStarts = graphemeStarts(home);
    const auto pathStarts = graphemeStarts(path);
    if (!homeStarts || !pathStarts) {
        return path.substr(std::min(home.size(), path.size()));
    }
    const std::size_t count = homeStarts->size();
    return count < pathStarts->size() ? path.substr((*pathStarts)[count]) : std::string();
}

} // namespace

std::string HelperInstallLocation::standardized(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == ".") {
            // nothing
        } else if (component == "..") {
            if (!components.empty() && components.back() != "..") {
                components.pop_back();
            } else if (!absolute) {
                components.push_back(component); // a relative path keeps what it cannot resolve
            }
        } else {
            components.push_back(component);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += components[i];
    }
    if (result.empty()) {
        result = path.empty() ? "" : ".";
    }
    return result;
}

HelperInstallLocation HelperInstallLocation::of(std::string_view bundlePath,
                                                std::string_view homeDirectory) {
    return of(bundlePath, homeDirectory, asGiven);
}

HelperInstallLocation HelperInstallLocation::of(std::string_view bundlePath,
                                                std::string_view homeDirectory,
                                                const Resolve& resolve) {
    const std::string bundle = standardized(bundlePath);
    const std::string resolvedBundle = standardized(resolve(bundle));
    const std::string roots[] = {standardized("/Applications"),
                                 standardized(homeDirectory) + "/Applications"};
    for (const std::string& root : roots) {
        // The path as the user reaches it against the root as given, and the path as it
        // resolves against the root resolved the same way.
        if (isAtOrBelow(bundle, root) || isAtOrBelow(resolvedBundle, standardized(resolve(root)))) {
            return applications;
        }
    }
    return elsewhere;
}

std::string HelperInstallLocation::displayPath(std::string_view path,
                                               std::string_view homeDirectory) {
    return displayPath(path, homeDirectory, asGiven);
}

std::string HelperInstallLocation::displayPath(std::string_view path,
                                               std::string_view homeDirectory,
                                               const Resolve& resolve) {
    const std::string home = standardized(homeDirectory);
    std::string standard = standardized(path);
    if (isAtOrBelow(standard, home)) {
        return "~" + afterHome(standard, home);
    }
    const std::string resolvedHome = standardized(resolve(home));
    if (isAtOrBelow(standard, resolvedHome)) {
        return "~" + afterHome(standard, resolvedHome);
    }
    const std::string resolvedPath = standardized(resolve(standard));
    if (isAtOrBelow(resolvedPath, resolvedHome)) {
        return "~" + afterHome(resolvedPath, resolvedHome);
    }
    return standard;
}

std::string HelperInstallLocation::asGiven(std::string_view path) {
    return std::string(path);
}

} // namespace kestrio
