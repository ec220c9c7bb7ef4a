// kestrio-helper-client: Kestrio's side of the link from the command line.
//   kestrio-helper-client hello   prints the helper's announcement as its wire text; exit 0,
//                                 or nothing and exit 1 when there is none
//   kestrio-helper-client paste   prints true and exits 0 when the paste was accepted, else
//                                 prints false and exits 1
#include "BusXPCPlatform.h"
#include "HelperXPCClient.h"
#include "KestrioHelperSettings.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    using namespace kestrio;
    if (argc != 2 || (std::strcmp(argv[1], "hello") != 0 && std::strcmp(argv[1], "paste") != 0)) {
        std::fprintf(stderr, "usage: kestrio-helper-client hello|paste\n");
        return 2;
    }
    auto client = std::make_shared<HelperXPCClient>(settings::appGroup, settings::teamIdentifier,
                                                    settings::identifierPrefix,
                                                    std::make_shared<BusXPCPlatform>());
    if (std::strcmp(argv[1], "hello") == 0) {
        const auto announcement = client->announcement();
        if (!announcement) {
            return 1;
        }
        const auto bytes = HelperWireFormat::encode(HelperMessage::announce(*announcement));
        std::fwrite(bytes.data(), 1, bytes.size(), stdout); // one line, ended by the terminator
        return 0;
    }
    const bool accepted = client->perform(HelperCapability::paste);
    std::puts(accepted ? "true" : "false");
    return accepted ? 0 : 1;
}
