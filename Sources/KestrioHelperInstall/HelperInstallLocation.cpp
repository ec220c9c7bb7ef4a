#include "HelperInstallLocation.h"

#include <algorithm>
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

// The form in which one path component is compared: NFC when it is UTF-8, its bytes otherwise.
// Composition never joins text across a "/" nor moves a mark past one, so comparing component
// by component in this form is comparing whole paths up to canonical equivalence, and a
// component that is not UTF-8 spoils the comparison of no other.
std::string comparable(std::string_view component) {
    auto normal = composed(component);
    return normal ? std::move(*normal) : std::string(component);
}

// Whether `path` is `root` or lies below it: the components of `root` begin those of `path`.
bool isAtOrBelow(std::string_view path, std::string_view root) {
    std::size_t p = 0;
    std::size_t r = 0;
    while (true) {
        const std::size_t pEnd = std::min(path.find('/', p), path.size());
        const std::size_t rEnd = std::min(root.find('/', r), root.size());
        if (comparable(path.substr(p, pEnd - p)) != comparable(root.substr(r, rEnd - r))) {
            return false;
        }
        if (rEnd == root.size()) {
            return true;
        }
        if (pEnd == path.size()) {
            return false;
        }
        p = pEnd + 1;
        r = rEnd + 1;
    }
}

// What remains of `path` (from its "/" on) once the components of `home` are dropped; `path` is
// `home` or lies below it, both in standard form, so the cut falls on a separator whatever the
// characters around it.
std::string afterHome(std::string_view path, std::string_view home) {
    if (home == "/") {
        return std::string();
    }
    // The separator after the home's last component is the one that follows as many separators
    // as the home has.
    std::size_t separators = static_cast<std::size_t>(std::count(home.begin(), home.end(), '/'));
    std::size_t offset = 0;
    for (;; ++offset) {
        offset = path.find('/', offset);
        if (offset == std::string_view::npos) {
            return std::string();
        }
        if (separators-- == 0) {
            return std::string(path.substr(offset));
        }
    }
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
