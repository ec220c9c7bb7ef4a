// The helper's entry point: agent mode when started on demand as the helper's own job, setup
// mode otherwise.
#include "BusXPCPlatform.h"
#include "HelperAgent.h"
#include "HelperLaunchSource.h"
#include "HelperXPCListener.h"
#include "KestrioHelperSettings.h"
#include "Linux/InputWayModules.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Portal/PortalKeyEvents.h"
#include "Linux/SessionInput.h"
#include "Linux/UserPasteChords.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// The identity constants the entry point hands to the listener.
std::string appGroup;
std::string teamIdentifier;
std::string appBundleIdentifier;

// Setup lives in a module of the bundle, loaded only here.
[[noreturn]] void runSetup(kestrio::LinuxHelperSystem& system, kestrio::SessionInput& input) {
    const std::string module =
        system.bundlePath() + "/Contents/Frameworks/libKestrioHelperSetup.so";
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto run =
        handle
            ? reinterpret_cast<void (*)(kestrio::SessionInput*)>(dlsym(handle, "kestrio_run_setup"))
            : nullptr;
    if (run == nullptr) {
        std::fprintf(stderr, "KestrioHelper: setup cannot start: %s\n", dlerror());
        _exit(1);
    }
    run(&input);
    _exit(0); // not reached: setup ends the process
}

} // namespace

int main(int argc, char** argv) {
    using namespace kestrio;
    appGroup = settings::appGroup;
    teamIdentifier = settings::teamIdentifier;
    appBundleIdentifier = settings::appBundleIdentifier;

    // The session's way in for the paste chord, chosen when first needed.
    const std::string frameworks = LinuxHelperSystem().bundlePath() + "/Contents/Frameworks";
    UserPasteChords userChords;
    SessionInput input(
        {[&frameworks] {
             return InputWayModules::openCompositor(frameworks, std::chrono::milliseconds(500));
         },
         // The RemoteDesktop portal's way in, for a compositor that offers no virtual keyboard:
         // the desktop's EIS keyboard where the portal hands one out and libei is there, else
         // key calls with the keys of the user's keymap that the compositor's seat tells.
         [&frameworks](std::shared_ptr<const PasteKeySource> keys) {
             return PortalKeyEvents::fromEnvironment(std::move(keys),
                                                     InputWayModules::eiKeyboards(frameworks));
         },
         [&frameworks] { return InputWayModules::openXTest(frameworks); },
         [&userChords] { return userChords.table(); }});
    // The activation line names the job by its label, which counts where launchd would have set
    // XPC_SERVICE_NAME; anything else starts setup.
    LinuxHelperSystem system(&input, LinuxHelperSystem::jobLabelOf(argc, argv));
    const auto source =
        HelperLaunchSource::detect(system.environment(), settings::helperBundleIdentifier);
    if (source == HelperLaunchSource::user) {
        runSetup(system, input);
    }

    // One heap for every thread: a burst of calls runs on dozens of short-lived threads, each of
    // which would otherwise leave an arena of its own behind. The C library fixes its limit when
    // a thread first needs an arena, so this comes before any thread is started.
    mallopt(M_ARENA_MAX, 1);
    // A display or compositor that goes away mid-write ends that write, not the helper.
    std::signal(SIGPIPE, SIG_IGN);
    auto platform = std::make_shared<BusXPCPlatform>();
    auto listener = std::make_shared<HelperXPCListener>(appGroup, teamIdentifier,
                                                        appBundleIdentifier, platform);
    listener->start(HelperAgent::callbacks(input, system));
    // Every call needs the session's way in (a hello's answer says whether it is trusted): it is
    // chosen, loaded and connected meanwhile, while the bus connection is being made.
    try {
        std::thread([&input] { input.isTrusted(); }).detach();
    } catch (const std::system_error&) {
        // Then the first call makes the choice itself.
    }
    platform->runMainLoop();
    // The bus has gone. Callbacks may still be running on worker threads, using this
    // function's locals: the process ends once they are done (or after a second) without
    // unwinding anything they might touch.
    platform->waitForHandlers(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    _exit(0);
}
