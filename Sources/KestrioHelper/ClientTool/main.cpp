// kestrio-helper-client: Kestrio's side of the link from the command line.
//   kestrio-helper-client hello   prints the helper's announcement as its wire text; exit 0,
//                                 or nothing and exit 1 when there is none
//   kestrio-helper-client paste   prints true and exits 0 when the paste was accepted, else
//                                 prints false and exits 1
// When no answer came, one line on standard error says what the session bus shows.
#include "BusNames.h"
#include "BusXPCPlatform.h"
#include "HelperReachability.h"
#include "HelperXPCClient.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* usage =
    "usage: kestrio-helper-client hello|paste\n"
    "  hello   print the helper's announcement (one line); exit 1 when there is none\n"
    "  paste   ask the helper to paste; print true (exit 0) or false (exit 1)\n"
    "The helper is reached on the session bus (DBUS_SESSION_BUS_ADDRESS) and started by it when\n"
    "registered; only a helper running as the same user is answered. When no answer comes, one\n"
    "line on standard error says why.\n";

// Says on standard error why nothing came back, when the bus shows why.
void explain(std::chrono::steady_clock::duration took) {
    using namespace kestrio;
    const std::string busName = BusNames::busName(HelperXPCName::service(settings::appGroup));
    if (const auto why =
            HelperReachability::whyNoAnswer(busName, took >= HelperXPCClient::replyTimeout)) {
        std::fprintf(stderr, "kestrio-helper-client: %s\n", why->c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace kestrio;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 2 || (std::strcmp(argv[1], "hello") != 0 && std::strcmp(argv[1], "paste") != 0)) {
        std::fputs(usage, stderr);
        return 2;
    }
    auto client = std::make_shared<HelperXPCClient>(settings::appGroup, settings::teamIdentifier,
                                                    settings::identifierPrefix,
                                                    std::make_shared<BusXPCPlatform>());
    const auto start = std::chrono::steady_clock::now();
    if (std::strcmp(argv[1], "hello") == 0) {
        const auto announcement = client->announcement();
        if (!announcement) {
            explain(std::chrono::steady_clock::now() - start);
            return 1;
        }
        const auto bytes = HelperWireFormat::encode(HelperMessage::announce(*announcement));
        std::fwrite(bytes.data(), 1, bytes.size(), stdout); // one line, ended by the terminator
        return 0;
    }
    const bool accepted = client->perform(HelperCapability::paste);
    if (!accepted) {
        // A helper that is there and answered in time said false; anything else is explained.
        explain(std::chrono::steady_clock::now() - start);
    }
    std::puts(accepted ? "true" : "false");
    return accepted ? 0 : 1;
}
