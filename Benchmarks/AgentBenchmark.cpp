// The agent against its anchors, in one run, on private buses, a virtual display and a headless
// compositor:
//   cold start: no helper running -> first hello answered, against a minimal activated service;
//   warm paste round trip through HelperXPCClient: XTest against `xdotool key ctrl+v` on the same
//   display, the virtual keyboard against `wtype -M ctrl v -m ctrl` on the same compositor;
//   the idle agent's resident memory on each.
#include "BusNames.h"
#include "BusXPCPlatform.h"
#include "HelperXPCClient.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"
#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace kestrio;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string helperBus = BusNames::busName(HelperXPCName::service(settings::appGroup));

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One call with a hello envelope on a connection of its own, as a bare bus client makes it.
bool bareCall(const std::string& name, const std::string& path, const std::string& interface,
              const char* method) {
    sd_bus* bus = nullptr;
    sd_bus_open_user(&bus);
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(bus, name.c_str(), path.c_str(), interface.c_str(), method, nullptr,
                           &reply, "a{sv}", 1, "payload", "s", "{\"kind\":\"hello\"}\n");
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

bool echoCall() {
    return bareCall("org.example.Echo", "/org/example/Echo", "org.example.Echo", "Echo");
}

std::optional<pid_t> ownerPid(const std::string& name) {
    sd_bus* bus = nullptr;
    sd_bus_open_user(&bus);
    sd_bus_message* reply = nullptr;
    std::uint32_t pid = 0;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                                     &reply, "s", name.c_str());
    if (r >= 0) {
        sd_bus_message_read(reply, "u", &pid);
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Milliseconds from a call on a bus where the service is not running to its answer.
double coldStart(const fs::path& folder, const std::string& name, const std::string& exec,
                 const std::function<bool()>& firstCall) {
    const fs::path busFolder = folder / ("bus-" + name);
    fs::create_directories(busFolder);
    testing::PrivateBus bus(busFolder);
    bus.activate(name, exec);
    const auto start = steady_clock::now();
    if (!firstCall()) {
        std::fprintf(stderr, "the first call to %s failed\n", name.c_str());
        std::exit(1);
    }
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    if (auto pid = ownerPid(name)) {
        kill(*pid, SIGKILL);
    }
    fs::remove_all(busFolder);
    return ms;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

struct Warm {
    std::vector<double> pastes;
    long residentKilobytes = -1;
    bool toolkit = false;
};

// 500 pastes through the client after 50 to warm up, on a bus of their own, then the idle
// helper's memory.
Warm warmPastes(const fs::path& folder, const std::string& helperExec) {
    fs::create_directories(folder);
    testing::PrivateBus bus(folder);
    bus.activate(helperBus, helperExec);
    auto client = std::make_shared<HelperXPCClient>(settings::appGroup, settings::teamIdentifier,
                                                    settings::identifierPrefix,
                                                    std::make_shared<BusXPCPlatform>());
    for (int i = 0; i < 50; ++i) {
        client->perform(HelperCapability::paste); // warm
    }
    Warm warm;
    for (int i = 0; i < 500; ++i) {
        const auto start = steady_clock::now();
        if (!client->perform(HelperCapability::paste)) {
            std::fprintf(stderr, "a paste was not accepted\n");
            std::exit(1);
        }
        warm.pastes.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    std::this_thread::sleep_for(seconds(1));
    if (const auto pid = ownerPid(helperBus)) {
        warm.residentKilobytes = residentKilobytes(*pid);
        std::ifstream maps("/proc/" + std::to_string(*pid) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            warm.toolkit = warm.toolkit || line.find("libQt6") != std::string::npos;
        }
    }
    return warm;
}

void reportMemory(const char* way, long kilobytes, bool toolkit) {
    std::printf("idle agent resident memory (%s): %.1f MB (VmRSS %ld kB); GUI toolkit loaded: %s\n",
                way, kilobytes / 1024.0, kilobytes, toolkit ? "yes" : "no");
}

double timeProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const auto start = steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    waitpid(child, nullptr, 0);
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

} // namespace

// Warm hello round trips of the helper in a session without any display (no DISPLAY, no
// WAYLAND_DISPLAY) against the bare echo service, on one private bus, each on a kept connection
// of its own, interleaved. Milliseconds per call.
struct WithoutDisplay {
    std::vector<double> hellos, echoes;
};
WithoutDisplay hellosWithoutDisplay(const fs::path& folder, const std::string& helperExec,
                                    int count) {
    fs::create_directories(folder);
    testing::PrivateBus bus(folder);
    bus.activate(helperBus, helperExec);
    bus.activate("org.example.Echo", BARE_ECHO_SERVICE);
    sd_bus* helper = nullptr;
    sd_bus* echo = nullptr;
    sd_bus_open_user(&helper);
    sd_bus_open_user(&echo);
    const auto call = [](sd_bus* bus, const std::string& name, const std::string& path,
                         const std::string& interface, const char* method) {
        sd_bus_message* reply = nullptr;
        const int r =
            sd_bus_call_method(bus, name.c_str(), path.c_str(), interface.c_str(), method, nullptr,
                               &reply, "a{sv}", 1, "payload", "s", "{\"kind\":\"hello\"}\n");
        sd_bus_message_unref(reply);
        return r >= 0;
    };
    const auto helloCall = [&] {
        return call(helper, helperBus, BusNames::objectPath(helperBus),
                    BusNames::interfaceName(helperBus), BusNames::method);
    };
    const auto echoCall = [&] {
        return call(echo, "org.example.Echo", "/org/example/Echo", "org.example.Echo", "Echo");
    };
    WithoutDisplay result;
    for (int i = 0; i < 200; ++i) { // both started and warm
        helloCall();
        echoCall();
    }
    for (int i = 0; i < count; ++i) {
        auto start = steady_clock::now();
        helloCall();
        result.hellos.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        start = steady_clock::now();
        echoCall();
        result.echoes.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
    sd_bus_flush_close_unref(helper);
    sd_bus_flush_close_unref(echo);
    return result;
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    // Which parts to run (cold, coldnodisplay, nodisplay, xtest, xtestaway, xtestwindow, xtestwm,
    // wayland); all of them when none is named.
    const std::vector<std::string> parts(argv + std::min(argc, 2), argv + argc);
    const auto runs = [&parts](const std::string& part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    unsetenv("WAYLAND_DISPLAY"); // cold starts and XTest on the virtual display
    testing::TemporaryFolder folder;
    testing::VirtualDisplay display;
    setenv("DISPLAY", display.name().c_str(), 1);
    // The activation line as registration writes it.
    const std::string helperExec =
        std::string("\"") + KESTRIO_BUNDLE +
        "/Contents/MacOS/KestrioHelper\" --job-label=" + settings::helperBundleIdentifier;

    std::vector<double> helperCold, helperBareCold, echoCold, echoEnvCold;
    for (int i = 0; i < (runs("cold") ? rounds : 0); ++i) {
        helperBareCold.push_back(coldStart(folder.path(), helperBus, helperExec, [] {
            return bareCall(helperBus, BusNames::objectPath(helperBus),
                            BusNames::interfaceName(helperBus), BusNames::method);
        }));
        helperCold.push_back(coldStart(folder.path(), helperBus, helperExec, [] {
            auto client = std::make_shared<HelperXPCClient>(
                settings::appGroup, settings::teamIdentifier, settings::identifierPrefix,
                std::make_shared<BusXPCPlatform>());
            return client->announcement().has_value();
        }));
        echoCold.push_back(
            coldStart(folder.path(), "org.example.Echo", BARE_ECHO_SERVICE, echoCall));
        // The same service started through /usr/bin/env, as an activation line could set the
        // job's variable instead of passing the label.
        echoEnvCold.push_back(coldStart(
            folder.path(), "org.example.Echo",
            std::string("/usr/bin/env XPC_SERVICE_NAME=x ") + BARE_ECHO_SERVICE, echoCall));
    }
    if (runs("cold"))
        std::printf(
            "cold start, median of %d (ms): helper %.2f (from a bare bus call %.2f), minimal "
            "activated service %.2f, ratio %.2f; that service started through /usr/bin/env "
            "%.2f\n",
            rounds, median(helperCold), median(helperBareCold), median(echoCold),
            median(helperCold) / median(echoCold), median(echoEnvCold));

    if (runs("coldnodisplay")) {
        // Neither a display nor a compositor: no way-in module is loaded at all.
        // Beside it, DISPLAY naming a display that is not there: the X11 module is loaded and
        // finds nothing, which is what a start without a display used to cost.
        const auto announced = [] {
            auto client = std::make_shared<HelperXPCClient>(
                settings::appGroup, settings::teamIdentifier, settings::identifierPrefix,
                std::make_shared<BusXPCPlatform>());
            return client->announcement().has_value();
        };
        std::vector<double> helper, echo, loaded;
        for (int i = 0; i < rounds; ++i) {
            unsetenv("DISPLAY");
            helper.push_back(coldStart(folder.path(), helperBus, helperExec, announced));
            echo.push_back(
                coldStart(folder.path(), "org.example.Echo", BARE_ECHO_SERVICE, echoCall));
            setenv("DISPLAY", ":4095", 1);
            loaded.push_back(coldStart(folder.path(), helperBus, helperExec, announced));
        }
        setenv("DISPLAY", display.name().c_str(), 1);
        std::printf("cold start without a display, median of %d (ms): helper %.2f, minimal "
                    "activated service %.2f, ratio %.2f; with the X11 module loaded for a "
                    "display not there %.2f, ratio %.2f\n",
                    rounds, median(helper), median(echo), median(helper) / median(echo),
                    median(loaded), median(loaded) / median(echo));
    }
    if (runs("nodisplay")) {
        unsetenv("DISPLAY");
        const auto calls = hellosWithoutDisplay(folder.path() / "nodisplay", helperExec, 5000);
        setenv("DISPLAY", display.name().c_str(), 1);
        std::printf("warm hello without a display vs the bare echo, interleaved, p50 (ms): hello "
                    "%.3f, echo %.3f, ratio %.2f\n",
                    median(calls.hellos), median(calls.echoes),
                    median(calls.hellos) / median(calls.echoes));
    }
    if (runs("xtest")) {
        const auto xtest = warmPastes(folder.path() / "x11", helperExec);
        std::vector<double> xdotool;
        for (int i = 0; i < rounds; ++i) {
            xdotool.push_back(timeProcess({"xdotool", "key", "ctrl+v"}));
        }
        std::printf(
            "warm paste round trip, XTest on Xvfb, p50 (ms): helper %.3f (p99 %.3f), xdotool "
            "key ctrl+v %.2f, %.0fx faster\n",
            median(xtest.pastes), percentile(xtest.pastes, 0.99), median(xdotool),
            median(xdotool) / median(xtest.pastes));
        reportMemory("XTest", xtest.residentKilobytes, xtest.toolkit);
    }
    // A focused window with a class, under a window manager that names the active window (the
    // paste follows the focus through the root's property events), and without one (the paste
    // asks the input focus's class every time).
    for (const bool windowManaged : {false, true}) {
        if (!runs(windowManaged ? "xtestwm" : "xtestwindow")) {
            continue;
        }
        std::unique_ptr<testing::Child> windowManager;
        if (windowManaged) {
            windowManager = std::make_unique<testing::Child>(
                std::vector<std::string>{"openbox", "--sm-disable"});
            std::this_thread::sleep_for(seconds(1));
        }
        testing::Child window({KEY_WINDOW});
        if (window.line(seconds(5)) != "ready") {
            std::fprintf(stderr, "the window did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(milliseconds(300));
        const auto pastes =
            warmPastes(folder.path() / (windowManaged ? "x11wm" : "x11window"), helperExec);
        std::printf("warm paste round trip, XTest on Xvfb into a window with a class, %s, p50 "
                    "(ms): helper %.3f (p99 %.3f)\n",
                    windowManaged ? "under openbox (the active window followed)"
                                  : "no window manager (the input focus asked each time)",
                    median(pastes.pastes), percentile(pastes.pastes, 0.99));
    }
    if (runs("xtestaway")) {
        // WAYLAND_DISPLAY naming a socket that is not there: XTest serves, and the compositor is
        // asked again at every call.
        setenv("WAYLAND_DISPLAY", (folder.path() / "wayland-away").c_str(), 1);
        const auto away = warmPastes(folder.path() / "x11-away", helperExec);
        unsetenv("WAYLAND_DISPLAY");
        std::printf("warm paste round trip, XTest on Xvfb while WAYLAND_DISPLAY names no socket, "
                    "p50 (ms): helper %.3f (p99 %.3f)\n",
                    median(away.pastes), percentile(away.pastes, 0.99));
    }
    if (!runs("wayland")) {
        return 0;
    }

    testing::HeadlessCompositor sway(testing::HeadlessCompositor::Kind::sway);
    setenv("WAYLAND_DISPLAY", sway.socket().c_str(), 1);
    unsetenv("DISPLAY");
    const auto keyboard = warmPastes(folder.path() / "wayland", helperExec);
    std::vector<double> wtype;
    for (int i = 0; i < rounds; ++i) {
        wtype.push_back(timeProcess({"wtype", "-M", "ctrl", "v", "-m", "ctrl"}));
    }
    std::printf("warm paste round trip, virtual keyboard on headless sway, p50 (ms): helper %.3f "
                "(p99 %.3f), wtype -M ctrl v -m ctrl %.2f, %.0fx faster\n",
                median(keyboard.pastes), percentile(keyboard.pastes, 0.99), median(wtype),
                median(wtype) / median(keyboard.pastes));
    reportMemory("virtual keyboard", keyboard.residentKilobytes, keyboard.toolkit);
    return 0;
}
