// The helper's entry point: agent mode when started on demand as the helper's own job, setup
// mode otherwise.
#include "BusXPCPlatform.h"
#include "HelperAgent.h"
#include "HelperInstaller.h"
#include "HelperLaunchSource.h"
#include "HelperXPCListener.h"
#include "KestrioHelperSettings.h"
#include "Linux/ActivationFileLoginItems.h"
#include "Linux/FreedesktopTrash.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/QtAlerts.h"
#include "Linux/SetupAdapters.h"
#include "Linux/XTestKeyEvents.h"

#include <X11/Xlib.h>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The identity constants the entry point hands to the listener.
std::string appGroup;
std::string teamIdentifier;
std::string appBundleIdentifier;

// Agent mode shows and writes nothing: X errors are ignored, and a display that goes away ends
// the process quietly (the next call starts it again).
int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}
int quitOnXIOError(Display*) {
    _exit(0);
}

[[noreturn]] void runSetup(kestrio::LinuxHelperSystem& system) {
    using namespace kestrio;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string home = system.homeDirectory();
    const std::string dataHome = ActivationFileLoginItems::defaultDataHome(home);
    LinuxApplication application;
    TerminalAlerts terminal(STDIN_FILENO, STDOUT_FILENO);
    std::unique_ptr<HelperAlerts> qt = QtAlerts::load(system.bundlePath());
    XdgWorkspace workspace;
    ActivationFileLoginItems loginItems([&system] { return system.bundlePath(); }, dataHome);
    FreedesktopTrash trash(dataHome);
    StandardErrorWriter standardError;
#ifdef KESTRIO_MANIFEST_FROM_ENVIRONMENT
    // Only the test build of the executable: the manifest comes from a local test server.
    CurlFeeds feeds(std::getenv("KESTRIO_TEST_MANIFEST_URL"), std::getenv("KESTRIO_TEST_CA_FILE"));
#else
    CurlFeeds feeds;
#endif
    HelperSetupServices services{system,
                                 application,
                                 qt ? *qt : static_cast<HelperAlerts&>(terminal),
                                 workspace,
                                 loginItems,
                                 trash,
                                 standardError,
                                 feeds,
                                 settings::launchAgentPlistName,
                                 HelperUpdateFeed::downloadPageURL()};
    HelperInstaller::run(services);
}

} // namespace

int main() {
    using namespace kestrio;
    appGroup = settings::appGroup;
    teamIdentifier = settings::teamIdentifier;
    appBundleIdentifier = settings::appBundleIdentifier;

    LinuxHelperSystem system;
    const auto source =
        HelperLaunchSource::detect(system.environment(), settings::helperBundleIdentifier);
    if (source == HelperLaunchSource::user) {
        runSetup(system);
    }

    XInitThreads();
    XSetErrorHandler(&ignoreXError);
    XSetIOErrorHandler(&quitOnXIOError);
    XTestKeyEvents events;
    auto platform = std::make_shared<BusXPCPlatform>();
    auto listener = std::make_shared<HelperXPCListener>(appGroup, teamIdentifier,
                                                        appBundleIdentifier, platform);
    listener->start(HelperAgent::callbacks(events, system));
    platform->runMainLoop();
    listener.reset();
    return 0;
}
