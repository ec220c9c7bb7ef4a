// Setup mode's entry, in a module of its own that the executable loads only for setup, so that
// agent mode never maps the HTTPS client, the dialogs or anything else setup needs.
#include "SetupMain.h"

#include "HelperInstaller.h"
#include "KestrioHelperSettings.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Setup/ActivationFileLoginItems.h"
#include "Linux/Setup/FreedesktopTrash.h"
#include "Linux/Setup/HttpsFeed.h"
#include "Linux/Setup/LinuxApplication.h"
#include "Linux/Setup/LinuxPlaces.h"
#include "Linux/Setup/QtAlerts.h"
#include "Linux/Setup/SessionAccess.h"
#include "Linux/Setup/StandardErrorWriter.h"
#include "Linux/Setup/TerminalAlerts.h"
#include "Linux/Setup/XdgOpener.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <unistd.h>

extern "C" void kestrio_run_setup(kestrio::SessionInput* input) {
    using namespace kestrio;
#ifdef KESTRIO_MANIFEST_FROM_ENVIRONMENT
    // Only the test build of this module: the manifest comes from a local test server.
    const char* testManifest = std::getenv("KESTRIO_TEST_MANIFEST_URL");
    const char* testAuthority = std::getenv("KESTRIO_TEST_CA_FILE");
    if (testManifest == nullptr || testAuthority == nullptr) {
        std::fputs("KestrioHelper: this test build of setup needs KESTRIO_TEST_MANIFEST_URL and "
                   "KESTRIO_TEST_CA_FILE\n",
                   stderr);
        std::exit(1);
    }
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
    LinuxHelperSystem system(input);
    const std::string dataHome = ActivationFileLoginItems::defaultDataHome(system.homeDirectory());
    LinuxApplication application;
    TerminalAlerts terminal(STDIN_FILENO, STDOUT_FILENO);
    std::unique_ptr<HelperAlerts> qt = QtAlerts::load(system.bundlePath());
    XdgOpener workspace;
    LinuxPlaces places([&system] { return system.homeDirectory(); });
    ActivationFileLoginItems loginItems([&system] { return system.bundlePath(); }, dataHome);
    FreedesktopTrash trash(dataHome);
    StandardErrorWriter standardError;
    // The dialogs speak of the way in this session gives; a portal the bus is still starting
    // may take seconds to answer.
    SessionAccess access(*input, SessionAccess::askingTheBus(SessionAccess::portalReach));
#ifdef KESTRIO_MANIFEST_FROM_ENVIRONMENT
    CurlFeeds feeds(testManifest, testAuthority);
#else
    CurlFeeds feeds;
#endif
    HelperSetupServices services{system,
                                 application,
                                 qt ? *qt : static_cast<HelperAlerts&>(terminal),
                                 workspace,
                                 places,
                                 loginItems,
                                 trash,
                                 standardError,
                                 feeds,
                                 settings::launchAgentPlistName,
                                 HelperUpdateFeed::downloadPageURL(),
                                 [&access] { return HelperTextPlatform::onLinux(access.now()); }};
    HelperInstaller::run(services);
}
