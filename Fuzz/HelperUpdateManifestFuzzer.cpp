// The update manifest reader under arbitrary documents. Whatever it accepts names a version that
// parses and reads the same from a minimal manifest holding only that version; white space after
// the document changes nothing.
#include "HelperUpdateManifest.h"
#include "HelperVersion.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

using kestrio::HelperUpdateManifest;
using kestrio::HelperVersion;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::optional<HelperUpdateManifest> decode(std::string_view text) {
    return HelperUpdateManifest::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = HelperUpdateManifest::decode(std::span(data, size));
    require(decode(std::string(text) + " \r\n\t") == manifest);
    if (!manifest) {
        return 0;
    }
    const auto version = HelperVersion::parse(manifest->version);
    require(version.has_value());
    // A version has no character that JSON escapes, so it is its own JSON string body: a
    // manifest holding only it reads back the same.
    require(decode("{\"version\":\"" + manifest->version + "\"}") == manifest);
    require(decode("{\"version\":\"" + version->text() + "\"}")->version == version->text());
    return 0;
}
