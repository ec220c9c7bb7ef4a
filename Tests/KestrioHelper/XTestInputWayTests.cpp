// XTest against a real virtual display, in process: one kept connection shared by callers on
// several threads, and every call bounded while the display is stopped.
#include "Linux/LinuxHelperSystem.h"
#include "Linux/X11/XTestInputWay.h"
#include "PasteKeystroke.h"
#include "Support/Child.h"
#include "Support/VirtualDisplay.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace kestrio {
namespace {

using namespace std::chrono_literals;

TEST(XTestInputWay, CallersOnSeveralThreadsShareTheKeptConnection) {
    testing::VirtualDisplay display;
    // A bound that no wait for the chord in progress reaches, even under a sanitizer.
    XTestInputWay way(display.name(), 10s);
    LinuxHelperSystem system(&way);
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const bool ok = t % 2 == 0 ? way.isTrusted() : PasteKeystroke::send(way, system);
                answered += ok ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered, 120);
}

// Ways in of their own, each making its connection at the same moment: the connections are made
// one at a time, as reading the X authority file is not safe from two threads at once (a
// ThreadSanitizer build reports the overlap).
TEST(XTestInputWay, WaysConnectingAtOnceAreServed) {
    testing::VirtualDisplay display;
    constexpr int count = 4;
    std::vector<std::unique_ptr<XTestInputWay>> ways;
    for (int i = 0; i < count; ++i) {
        ways.push_back(std::make_unique<XTestInputWay>(display.name(), 10s));
    }
    std::atomic<int> waiting = count;
    std::atomic<int> trusted = 0;
    std::vector<std::thread> threads;
    for (auto& way : ways) {
        threads.emplace_back([&, raw = way.get()] {
            --waiting;
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            trusted += raw->isTrusted() ? 1 : 0;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(trusted, count);
}

TEST(XTestInputWay, AStoppedDisplayBoundsEveryCall) {
    testing::VirtualDisplay display;
    XTestInputWay way(display.name(), 300ms);
    LinuxHelperSystem system(&way);
    ASSERT_TRUE(PasteKeystroke::send(way, system));

    kill(display.pid(), SIGSTOP);
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(way.isTrusted());
        EXPECT_FALSE(PasteKeystroke::send(way, system));
        // Three bounded waits at most: the chord's, its trust query's and this query's.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
    kill(display.pid(), SIGCONT);
    EXPECT_TRUE(way.isTrusted());
    EXPECT_TRUE(PasteKeystroke::send(way, system));
}

// A connection whose handshake the display answered after its caller gave up is kept for the
// next caller, who must still ask the display: it may have stopped, or gone, since.
TEST(XTestInputWay, AConnectionMadeEarlierIsAskedAgainWhenTaken) {
    for (const bool killed : {false, true}) {
        auto display = std::make_unique<testing::VirtualDisplay>();
        XTestInputWay way(display->name(), 300ms);
        kill(display->pid(), SIGSTOP);
        EXPECT_FALSE(way.isTrusted()); // the handshake goes on without a caller
        kill(display->pid(), SIGCONT);
        std::this_thread::sleep_for(500ms); // it completes; nobody takes the connection yet
        if (killed) {
            display.reset();
            EXPECT_FALSE(way.isTrusted()) << "display gone";
        } else {
            kill(display->pid(), SIGSTOP);
            EXPECT_FALSE(way.isTrusted()) << "display stopped";
            kill(display->pid(), SIGCONT);
            EXPECT_TRUE(way.isTrusted());
        }
    }
}

TEST(XTestInputWay, WithoutAWindowManagerTheFocusIsTheInputFocussWindowOrTheOneAboveIt) {
    testing::VirtualDisplay display;
    XTestInputWay way(display.name());
    {
        // The focus follows the pointer over the bare root: no application can be told.
        const auto source = way.createSource(HelperKeyEvents::hidSystemState);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(way.focusedApplication(), std::nullopt);
    }
    for (const bool child : {false, true}) {
        SCOPED_TRACE(child ? "a window inside it focused" : "the window focused");
        std::vector<std::string> argv{"env", "DISPLAY=" + display.name(), KEY_WINDOW};
        if (child) {
            argv.push_back("--focus-child");
        }
        testing::Child window(argv);
        ASSERT_EQ(window.line(5s), "ready");
        const auto source = way.createSource(HelperKeyEvents::hidSystemState);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(way.focusedApplication(), (FocusedApplication{{"keywindow", "KeyWindow"}}));
    }
}

TEST(XTestInputWay, TheActiveWindowIsAskedAtEachPasteAndTheDisplayKeepsNothingForAnIdleWay) {
    testing::VirtualDisplay display;
    // The window manager's part, played here: windows with classes, the root naming one active.
    ::Display* manager = XOpenDisplay(display.name().c_str());
    ASSERT_NE(manager, nullptr);
    const ::Window root = DefaultRootWindow(manager);
    const ::Atom active = XInternAtom(manager, "_NET_ACTIVE_WINDOW", False);
    const auto window = [&](const char* instance, const char* className) {
        const ::Window made = XCreateSimpleWindow(manager, root, 0, 0, 10, 10, 0, 0, 0);
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
        XSetClassHint(manager, made, &hint);
        return made;
    };
    const auto activate = [&](::Window made) {
        XChangeProperty(manager, root, active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&made), 1);
        XSync(manager, False);
    };
    const ::Window alpha = window("alpha", "Alpha"), beta = window("beta", "Beta");
    XTestInputWay way(display.name());
    const auto focusAtPaste = [&] {
        const auto source = way.createSource(HelperKeyEvents::hidSystemState);
        EXPECT_NE(source, nullptr);
        return way.focusedApplication();
    };

    activate(alpha);
    EXPECT_EQ(focusAtPaste(), (FocusedApplication{{"alpha", "Alpha"}}));
    // Between pastes the way reads nothing from the display: it must have asked for no events
    // there, or the display would keep every change of the root's properties (a status bar's
    // clock, say) for it, without end.
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(manager, root, &attributes), 0);
    EXPECT_EQ(attributes.all_event_masks & PropertyChangeMask, 0);

    activate(beta);
    EXPECT_EQ(focusAtPaste(), (FocusedApplication{{"beta", "Beta"}}));
    // The same window now of another application (a window ID a new client was given again):
    // its class is the one read at the paste.
    XClassHint hint{const_cast<char*>("gamma"), const_cast<char*>("Gamma")};
    XSetClassHint(manager, beta, &hint);
    XSync(manager, False);
    EXPECT_EQ(focusAtPaste(), (FocusedApplication{{"gamma", "Gamma"}}));
    activate(None);
    EXPECT_EQ(focusAtPaste(), std::nullopt);
    activate(alpha);
    EXPECT_EQ(focusAtPaste(), (FocusedApplication{{"alpha", "Alpha"}}));
    XCloseDisplay(manager);
}

TEST(XTestInputWay, WithoutADisplayNothingIsPosted) {
    XTestInputWay way(":none");
    LinuxHelperSystem system(&way);
    EXPECT_FALSE(way.isTrusted());
    EXPECT_FALSE(way.createSource(HelperKeyEvents::hidSystemState));
    EXPECT_FALSE(PasteKeystroke::send(way, system));
}

TEST(XTestInputWay, ADisplaySetLaterIsFound) {
    // Without DISPLAY nothing is tried (no connection, no thread), however often it is asked.
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before != nullptr ? before : "";
    unsetenv("DISPLAY");
    XTestInputWay way;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_FALSE(way.isTrusted());
    }
    testing::VirtualDisplay display;
    setenv("DISPLAY", display.name().c_str(), 1);
    EXPECT_TRUE(way.isTrusted());
    if (saved.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", saved.c_str(), 1);
    }
}

} // namespace
} // namespace kestrio
