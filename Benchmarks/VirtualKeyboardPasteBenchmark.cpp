// What a warm paste costs the virtual keyboard way in with the focused application followed, in
// process, against a headless sway with a native window focused: the focused application's
// lookup, the chord alone (Control+V, as before), and both as a paste makes them (the focus asked,
// the chord told, Control+Shift+V typed and its trust query answered).
//   VirtualKeyboardPasteBenchmark [RUNS]
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Wayland/VirtualKeyboardInputWay.h"
#include "PasteKeystroke.h"
#include "Support/HeadlessCompositor.h"
#include "Support/TellingTheChord.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using namespace kestrio;
using testing::TellingTheChord;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    testing::HeadlessCompositor sway(testing::HeadlessCompositor::Kind::sway);
    setenv("WAYLAND_DISPLAY", sway.socket().c_str(), 1);
    auto probe = VirtualKeyboardInputWay::open(milliseconds(500));
    auto* answering = std::get_if<compositor::Answering>(&probe);
    if (answering == nullptr || !answering->virtualKeyboard) {
        std::fprintf(stderr, "no virtual keyboard\n");
        return 1;
    }
    auto way = std::move(answering->virtualKeyboard);
    LinuxHelperSystem system(way.get());
    // The window's output (a line per key) goes nowhere, so that it never waits on a pipe.
    testing::Child window({"sh", "-c", "exec \"$0\" > /dev/null", WAYLAND_KEY_WINDOW});
    const auto until = steady_clock::now() + seconds(10);
    std::optional<FocusedApplication> focused;
    while (steady_clock::now() < until &&
           (focused = way->focusedApplication(), !focused.has_value())) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (!focused) {
        std::fprintf(stderr, "no focused application\n");
        return 1;
    }
    std::vector<double> lookups, chords, pastes;
    const auto timed = [](std::vector<double>& into, auto&& what) {
        const auto start = steady_clock::now();
        const bool ok = what();
        into.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        if (!ok) {
            std::fprintf(stderr, "a paste did not go out\n");
            std::exit(1);
        }
    };
    for (int i = 0; i < runs + 50; ++i) {
        timed(lookups, [&] { return way->focusedApplication().has_value(); });
        timed(chords, [&] { return PasteKeystroke::send(*way, system); });
        timed(pastes, [&] {
            const auto app = way->focusedApplication();
            TellingTheChord events(*way, app ? PasteChord::controlShiftV : PasteChord::controlV);
            return PasteKeystroke::send(events, system);
        });
    }
    for (auto* values : {&lookups, &chords, &pastes}) {
        values->erase(values->begin(), values->begin() + 50); // warming up
    }
    std::printf("virtual keyboard on headless sway, focused app \"%s\", %d runs, p50 (p99) in ms: "
                "focus lookup %.4f (%.4f); Control+V alone %.3f (%.3f); focus, chord told, "
                "Control+Shift+V %.3f (%.3f)\n",
                focused->identifiers.front().c_str(), runs, percentile(lookups, 0.5),
                percentile(lookups, 0.99), percentile(chords, 0.5), percentile(chords, 0.99),
                percentile(pastes, 0.5), percentile(pastes, 0.99));
    return 0;
}
