// Install location and display path under arbitrary bundle paths and home directories.
// - standardized() is idempotent and yields the standard form it promises;
// - classification looks only at standard forms and at canonical equivalence (NFD spellings
//   classify as the original does);
// - anything directly inside "/Applications" or the home's Applications folder is in an
//   Applications folder;
// - the display path is the standard path or starts with "~"; the home shows as "~", and an item
//   directly inside the home as "~/" + its name.
#include "HelperInstallLocation.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utf8proc.h>

namespace {

using kestrio::HelperInstallLocation;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::optional<std::string> decomposed(const std::string& text) {
    utf8proc_uint8_t* result = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &result,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    if (length < 0) {
        return std::nullopt;
    }
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(result, &std::free);
    return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

void checkStandard(const std::string& path) {
    const std::string standard = HelperInstallLocation::standardized(path);
    require(HelperInstallLocation::standardized(standard) == standard);
    require(standard.empty() == path.empty());
    require(standard.starts_with('/') == path.starts_with('/'));
    require(standard == "/" || !standard.ends_with('/'));
    require(standard.find("//") == std::string::npos);
    const std::string framed = "/" + standard + "/";
    require(standard == "." || framed.find("/./") == std::string::npos);
    // ".." survives only at the start of a relative path.
    const std::size_t parent = framed.rfind("/../");
    if (parent != std::string::npos) {
        require(!path.starts_with('/'));
        require(framed.substr(0, parent + 1).find_first_not_of("./") == std::string::npos);
    }
}

bool isSimpleName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string home = input.ConsumeRandomLengthString(128);
    const std::string name = input.ConsumeRandomLengthString(64);
    const std::string path = input.ConsumeRemainingBytesAsString();
    checkStandard(home);
    checkStandard(path);

    const auto location = HelperInstallLocation::of(path, home);
    require(HelperInstallLocation::of(HelperInstallLocation::standardized(path), home) == location);
    require(HelperInstallLocation::of(path, HelperInstallLocation::standardized(home)) == location);
    if (const auto nfdPath = decomposed(path)) {
        require(HelperInstallLocation::of(*nfdPath, home) == location);
    }
    if (const auto nfdHome = decomposed(home)) {
        require(HelperInstallLocation::of(path, *nfdHome) == location);
    }

    const std::string display = HelperInstallLocation::displayPath(path, home);
    require(display == HelperInstallLocation::standardized(path) || display.starts_with('~'));
    require(HelperInstallLocation::displayPath(home, home) == "~");

    if (isSimpleName(name)) {
        const HelperInstallLocation applications = HelperInstallLocation::applications;
        require(HelperInstallLocation::of("/Applications/" + name, home) == applications);
        if (home.starts_with('/')) {
            require(HelperInstallLocation::of(home + "/Applications", home) == applications);
            require(HelperInstallLocation::of(home + "/Applications/" + name, home) ==
                    applications);
            if (HelperInstallLocation::standardized(home) != "/") {
                require(HelperInstallLocation::displayPath(home + "/" + name, home) == "~/" + name);
            }
        }
    }
    return 0;
}
