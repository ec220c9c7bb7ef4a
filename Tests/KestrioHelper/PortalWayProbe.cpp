// Uses the portal way in as the helper's two modes do, in a process of its own:
//
//   PortalWayProbe grant TIMEOUT_MS   setup's Allow… then Check Permission until trusted or timeout
//   PortalWayProbe paste COUNT        agent mode: hello, then COUNT paste keystrokes
//   PortalWayProbe idle COUNT IDLE_MS agent mode with sessions closed after IDLE_MS without
//                                     keystrokes: COUNT times, a keystroke once the session was
//                                     closed (it restores the session first)
//   PortalWayProbe chords COUNT       agent mode, pasting in the focused application's chord:
//                                     for each line "paste" read from standard input (COUNT of
//                                     them, or until it ends), the focused application is asked,
//                                     then the paste keystroke sent, its chord chosen by the
//                                     session's way in as the agent's is; it prints
//                                     "focus terminal|unknown [NAME] paste true|false ask_us N
//                                     paste_us N" (the question's time, the keystroke's)
//
// With KESTRIO_FRAMEWORKS naming a bundle's Contents/Frameworks, it types on the desktop's EIS
// keyboard where the portal hands one out, as the agent does.
// It prints "trusted 0|1" for each trust query, "paste true|false" for each keystroke and, after
// the keystrokes, "p50_us N" (the median keystroke time after the first; with idle, of each
// keystroke after idle, with "min_us" and "max_us").
#include "Linux/InputWayModules.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Portal/PortalKeyEvents.h"
#include "Linux/SessionInput.h"
#include "PasteKeystroke.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

} // namespace

// One paste per line "paste", the focus asked first (as the session's way in asks it again while
// the keystroke is made).
int chords(kestrio::SessionInput& input, kestrio::HelperSystem& system, long count) {
    // The way in is chosen, as the agent's hello chooses it, without asking for the focus.
    input.isTrusted();
    char line[64];
    for (long i = 0; i < count && std::fgets(line, sizeof line, stdin) != nullptr; ++i) {
        const auto begin = steady_clock::now();
        const auto focused = input.focusedApplication();
        const auto asked = duration<double, std::micro>(steady_clock::now() - begin).count();
        const bool terminal = focused && focused->terminal;
        const auto asked_at = steady_clock::now();
        const bool pasted = kestrio::PasteKeystroke::send(input, system);
        const auto typed = duration<double, std::micro>(steady_clock::now() - asked_at).count();
        std::string name;
        if (focused && !focused->identifiers.empty()) {
            name = " " + focused->identifiers.front();
        }
        std::printf("focus %s%s paste %s ask_us %.1f paste_us %.1f\n",
                    terminal ? "terminal" : "unknown", name.c_str(), pasted ? "true" : "false",
                    asked, typed);
        std::fflush(stdout);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: PortalWayProbe grant TIMEOUT_MS | paste COUNT | "
                             "idle COUNT IDLE_MS | chords COUNT\n");
        return 2;
    }
    const std::string command = argv[1];
    const long number = std::stol(argv[2]);
    const auto idle = milliseconds(argc > 3 ? std::stol(argv[3]) : 60'000);
    // The way in as the agent has it: the session's, on a Wayland session without a virtual
    // keyboard.
    auto input = std::make_unique<kestrio::SessionInput>(kestrio::SessionInput::Ways{
        [] { return kestrio::CompositorProbe{kestrio::compositor::Answering{}}; },
        [idle](std::shared_ptr<const kestrio::PasteKeySource>) {
            std::map<std::string, std::string> environment;
            for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
                if (const char* value = std::getenv(name)) {
                    environment.emplace(name, value);
                }
            }
            kestrio::PortalKeyEvents::Timing timing;
            timing.idle = idle;
            // The desktop's EIS keyboard where KESTRIO_FRAMEWORKS names a bundle's modules that
            // hold it, as the agent has it; else key calls.
            const char* frameworks = std::getenv("KESTRIO_FRAMEWORKS");
            return std::make_unique<kestrio::PortalKeyEvents>(
                kestrio::PortalGrantStore::defaultDirectory(environment), timing, nullptr,
                frameworks ? kestrio::InputWayModules::eiKeyboards(frameworks)
                           : kestrio::EiKeyboardOpener{});
        },
        {}});
    auto* way = input.get();
    kestrio::LinuxHelperSystem system(way);
    if (command == "chords") {
        return chords(*input, system, number);
    }
    std::printf("trusted %d\n", way->isTrusted() ? 1 : 0);
    std::fflush(stdout);
    if (command == "grant") {
        way->requestTrust();
        const auto deadline = steady_clock::now() + milliseconds(number);
        while (!way->isTrusted() && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        std::printf("trusted %d\n", way->isTrusted() ? 1 : 0);
    } else if (command == "paste") {
        std::vector<double> times;
        for (long i = 0; i < number; ++i) {
            const auto begin = steady_clock::now();
            const bool pasted = kestrio::PasteKeystroke::send(*way, system);
            const auto took = duration<double, std::micro>(steady_clock::now() - begin).count();
            if (i > 0) {
                times.push_back(took);
            }
            if (number <= 10) {
                std::printf("paste %s\n", pasted ? "true" : "false");
            }
        }
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            std::printf("p50_us %.1f\n", times[times.size() / 2]);
        }
        std::printf("trusted %d\n", way->isTrusted() ? 1 : 0);
    } else if (command == "idle") {
        std::vector<double> times;
        kestrio::PasteKeystroke::send(*way, system);
        for (long i = 0; i < number; ++i) {
            std::this_thread::sleep_for(idle + milliseconds(100));
            const auto begin = steady_clock::now();
            const bool pasted = kestrio::PasteKeystroke::send(*way, system);
            times.push_back(duration<double, std::micro>(steady_clock::now() - begin).count());
            if (!pasted) {
                std::printf("paste false\n");
            }
        }
        std::sort(times.begin(), times.end());
        if (!times.empty()) {
            std::printf("p50_us %.1f min_us %.1f max_us %.1f\n", times[times.size() / 2],
                        times.front(), times.back());
        }
    }
    std::fflush(stdout);
    return 0;
}
