// Feeds arbitrary bytes to the wire-format reader. Whatever it reads must survive a round trip:
// encoding a decoded message and decoding that again gives the same message.
#include "HelperMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrio::HelperWireFormat;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = HelperWireFormat::decode(text);
    if (message) {
        const auto bytes = HelperWireFormat::encode(*message);
        const auto again = HelperWireFormat::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (again != message) {
            std::abort();
        }
    }
    return 0;
}
