// What the portal way in pays for the user's key codes: opening the seat's keymap reader (once per
// process, in the compositor probe) and taking the keys at a keystroke. Against a headless sway
// with the user's keyboard (`UserKeyboard LAYOUT`) running.
//   SeatKeysBenchmark [RUNS]
#include "Linux/Wayland/SeatPasteKeys.h"
#include "Support/HeadlessCompositor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    using namespace std::chrono;
    using kestrio::testing::Child;
    using kestrio::testing::HeadlessCompositor;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    HeadlessCompositor compositor(HeadlessCompositor::Kind::sway);
    setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
    // The keyboard reads its standard input from a FIFO held open here, and ends when it closes.
    kestrio::testing::TemporaryFolder folder;
    const auto fifo = folder.path() / "keyboard";
    mkfifo(fifo.c_str(), 0600);
    const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    Child keyboard({"sh", "-c", "exec \"$0\" us dvorak < \"$1\"", USER_KEYBOARD, fifo.string()});
    if (keyboard.line(seconds(5)) != "ready") {
        std::fprintf(stderr, "no user keyboard\n");
        return 1;
    }
    const auto p50 = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::vector<double> opens, takes;
    int withUserKeymap = 0;
    for (int i = 0; i < runs; ++i) {
        const auto begin = steady_clock::now();
        const auto keys = kestrio::SeatPasteKeys::open(begin + milliseconds(500));
        opens.push_back(duration<double, std::micro>(steady_clock::now() - begin).count());
        if (!keys) {
            std::fprintf(stderr, "no seat\n");
            return 1;
        }
        withUserKeymap += keys->hasUserKeymap() ? 1 : 0;
        constexpr int perRun = 10000;
        const auto taking = steady_clock::now();
        unsigned sum = 0;
        for (int k = 0; k < perRun; ++k) {
            sum += keys->keys()->v;
        }
        takes.push_back(duration<double, std::nano>(steady_clock::now() - taking).count() / perRun);
        if (sum == 0) {
            return 1;
        }
    }
    std::printf("open_p50_us %.0f open_min_us %.0f open_max_us %.0f user_keymap_after_open %d/%d "
                "keys_p50_ns %.0f\n",
                p50(opens), *std::min_element(opens.begin(), opens.end()),
                *std::max_element(opens.begin(), opens.end()), withUserKeymap, runs, p50(takes));
    close(input);
    return 0;
}
