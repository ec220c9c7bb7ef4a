// The virtual keyboard in real applications on headless sway: the focused application it follows
// (terminals, toolkits' fields, an X11 terminal through XWayland), and every paste chord typed
// with the user's keymap, judged by what arrives: the clipboard's text (set with wl-copy) in the
// program a terminal runs, or in a toolkit's field, once, and nothing after.
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Wayland/PasteKeymap.h"
#include "Linux/Wayland/VirtualKeyboardInputWay.h"
#include "PasteKeystroke.h"
#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"
#include "Support/TellingTheChord.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kestrio {

void PrintTo(const FocusedApplication& application, std::ostream* out) {
    *out << ::testing::PrintToString(application.identifiers)
         << (application.terminal ? " terminal" : "");
}

namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HeadlessCompositor;
using testing::TellingTheChord;

// Not ASCII, and in no layout's reach: it can only have come from the clipboard.
const std::string clipboard = "Grüße ✓ 日本語 ½";

// A terminal and how it is started with a command; its app ID, or X11 class.
struct Terminal {
    std::string name;
    std::vector<std::string> argv;
    std::string appId;
    bool x11 = false;
};

class VirtualKeyboardChordTest : public ::testing::Test {
protected:
    void SetUp() override {
        compositor_ =
            std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::sway, "xwayland enable");
        setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
        auto probe = VirtualKeyboardInputWay::open(2s);
        auto* answering = std::get_if<compositor::Answering>(&probe);
        ASSERT_NE(answering, nullptr);
        way_ = std::move(answering->virtualKeyboard);
        ASSERT_NE(way_, nullptr);
        system_ = std::make_unique<LinuxHelperSystem>(way_.get());
        clipboardOwner_ =
            std::make_unique<Child>(std::vector<std::string>{"wl-copy", "--foreground", clipboard});
        primaryOwner_ = std::make_unique<Child>(
            std::vector<std::string>{"wl-copy", "--foreground", "--primary", "primary"});
        std::this_thread::sleep_for(300ms); // wl-copy has offered them
    }
    void TearDown() override {
        app_.reset();
        clipboardOwner_.reset();
        primaryOwner_.reset();
        system_.reset();
        way_.reset();
        compositor_.reset();
        unsetenv("WAYLAND_DISPLAY");
    }

    // The environment of a client of the compositor, run as the compositor's user.
    std::vector<std::string> client() const {
        auto argv = HeadlessCompositor::asCompositorUser();
        const auto runtime = compositor_->runtime().string();
        argv.insert(argv.end(), {"env", "HOME=" + runtime, "XDG_RUNTIME_DIR=" + runtime,
                                 "WAYLAND_DISPLAY=" + compositor_->socket(),
                                 "LIBGL_ALWAYS_SOFTWARE=1", "NO_AT_BRIDGE=1", "GTK_A11Y=none"});
        return argv;
    }

    // The focused application once it is `appId`, or the last one seen when it did not get there.
    std::optional<FocusedApplication> focusOnceItIs(const std::string& appId) {
        std::optional<FocusedApplication> focused;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            focused = way_->focusedApplication();
            if (focused && focused->identifiers == std::vector<std::string>{appId}) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return focused;
    }

    bool paste(PasteChord chord) {
        TellingTheChord events(*way_, chord);
        return PasteKeystroke::send(events, *system_);
    }

    // What the program in the terminal has read, once it is `expected` (or after a while).
    std::string received(const std::filesystem::path& file, const std::string& expected,
                         std::chrono::milliseconds wait = 3s) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        do {
            std::this_thread::sleep_for(50ms);
            std::ifstream in(file, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        } while (bytes != expected && std::chrono::steady_clock::now() < deadline);
        return bytes;
    }

    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<HelperInputWay> way_;
    std::unique_ptr<LinuxHelperSystem> system_;
    std::unique_ptr<Child> clipboardOwner_, primaryOwner_, app_;
};

TEST_F(VirtualKeyboardChordTest, TerminalsGetTheClipboardFromControlShiftV) {
    const auto display = compositor_->xwaylandDisplay();
    ASSERT_FALSE(display.empty()) << compositor_->log();
    const std::vector<Terminal> terminals = {
        {"foot", {"foot"}, "foot"},
        {"kitty", {"kitty"}, "kitty"},
        {"alacritty", {"alacritty", "-e"}, "Alacritty"},
        {"xterm", {"env", "DISPLAY=" + display, "xterm", "-e"}, "XTerm", true},
    };
    for (const auto& terminal : terminals) {
        SCOPED_TRACE(terminal.name);
        // The program in the terminal records every byte it reads.
        const auto folder = compositor_->runtime() / terminal.name;
        std::filesystem::create_directory(folder);
        const auto ready = folder / "ready", bytes = folder / "bytes";
        auto argv = client();
        // What the terminals tell of themselves on standard error goes nowhere.
        argv.insert(argv.end(), {"sh", "-c", "exec \"$@\" 2>/dev/null", "sh"});
        argv.insert(argv.end(), terminal.argv.begin(), terminal.argv.end());
        argv.insert(argv.end(), {"sh", "-c", "stty raw -echo && : > \"$0\" && exec cat > \"$1\"",
                                 ready.string(), bytes.string()});
        if (const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr) {
            chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        app_ = std::make_unique<Child>(argv);
        const auto start = std::chrono::steady_clock::now();
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() - start < 20s) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(std::filesystem::exists(ready)) << compositor_->log();
        // Through XWayland a window's app ID is its class.
        EXPECT_EQ(focusOnceItIs(terminal.appId), FocusedApplication{{terminal.appId}});
        if (terminal.x11) {
            // xterm: no chord pastes the clipboard; Shift+Insert pastes the primary selection,
            // through the keymap XWayland has from the helper's keyboard.
            EXPECT_TRUE(paste(PasteChord::shiftInsert));
            EXPECT_EQ(received(bytes, "primary"), "primary");
        } else {
            EXPECT_TRUE(paste(PasteChord::controlShiftV));
            EXPECT_EQ(received(bytes, clipboard), clipboard);
            // Control+V is the byte ^V there, which is why terminals get the other chord.
            EXPECT_TRUE(paste(PasteChord::controlV));
            EXPECT_EQ(received(bytes, clipboard + "\x16"), clipboard + "\x16");
        }
        // Nothing more arrives.
        const auto all = received(bytes, "", 500ms);
        EXPECT_EQ(all, terminal.x11 ? "primary" : clipboard + "\x16");
        app_.reset();
    }
}

TEST_F(VirtualKeyboardChordTest, ToolkitFieldsGetTheClipboardFromControlVAndShiftInsert) {
    for (const std::string toolkit : {"gtk3", "gtk4", "qt6"}) {
        SCOPED_TRACE(toolkit);
        auto argv = client();
        argv.insert(argv.end(),
                    {"GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland", "PYTHONIOENCODING=utf-8",
                     "/usr/bin/python3", TOOLKIT_FIELD, toolkit});
        app_ = std::make_unique<Child>(argv);
        ASSERT_EQ(app_->line(15s), "ready");
        std::this_thread::sleep_for(300ms); // some toolkits say they are active before they are
        const auto focused = way_->focusedApplication();
        ASSERT_TRUE(focused.has_value());
        ASSERT_EQ(focused->identifiers.size(), 1u);
        EXPECT_FALSE(focused->identifiers[0].empty());
        std::string last;
        const auto text = [&](const std::string& expected) {
            const std::string wanted = "text \"" + expected + "\"";
            while (auto line = app_->line(last == wanted ? 300ms : 3s)) {
                last = *line;
            }
            return last;
        };
        EXPECT_TRUE(paste(PasteChord::controlV));
        EXPECT_EQ(text(clipboard), "text \"" + clipboard + "\"");
        EXPECT_TRUE(paste(PasteChord::shiftInsert));
        EXPECT_EQ(text(clipboard + clipboard), "text \"" + clipboard + clipboard + "\"");
        app_.reset();
    }
}

TEST_F(VirtualKeyboardChordTest, TheFocusFollowsTheActivatedToplevel) {
    EXPECT_EQ(way_->focusedApplication(), std::nullopt); // no window yet
    auto argv = client();
    // foot runs what it is given: the compositor's user may have no login shell to run.
    argv.insert(argv.end(), {"foot", "--log-level=error", "sleep", "600"});
    Child foot(argv);
    EXPECT_EQ(focusOnceItIs("foot"), FocusedApplication{{"foot"}});
    argv.resize(argv.size() - 4);
    argv.push_back(WAYLAND_KEY_WINDOW);
    app_ = std::make_unique<Child>(argv);
    EXPECT_EQ(focusOnceItIs("kestrio-key-window"), FocusedApplication{{"kestrio-key-window"}});
    // The user focuses the other window, then back; the window closes.
    ASSERT_TRUE(compositor_->command("'[app_id=foot] focus'"));
    EXPECT_EQ(focusOnceItIs("foot"), FocusedApplication{{"foot"}});
    ASSERT_TRUE(compositor_->command("'[app_id=kestrio-key-window] focus'"));
    EXPECT_EQ(focusOnceItIs("kestrio-key-window"), FocusedApplication{{"kestrio-key-window"}});
    app_.reset();
    EXPECT_EQ(focusOnceItIs("foot"), FocusedApplication{{"foot"}});
}

TEST_F(VirtualKeyboardChordTest, AChordTheKeymapHasNoKeyForTypesNothingAndSaysWhy) {
    // The user's keymap: US without a key for Insert.
    auto us = PasteKeymap::fromNames({.layout = "us"});
    ASSERT_TRUE(us.has_value());
    std::string text;
    std::istringstream lines(us->text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("key <INS>") == std::string::npos) {
            text += line + "\n";
        }
    }
    const auto file = compositor_->runtime() / "without-insert.xkb";
    std::ofstream(file) << text;
    Child keyboard({"sh", "-c", "exec \"$0\" \"$1\"", USER_KEYBOARD, file.string()}, true);
    ASSERT_EQ(keyboard.line(5s), "ready");
    auto argv = client();
    argv.push_back(WAYLAND_KEY_WINDOW);
    app_ = std::make_unique<Child>(argv);
    std::set<std::optional<std::string>> shown = {app_->line(5s), app_->line(5s)};
    ASSERT_EQ(shown, (std::set<std::optional<std::string>>{"mapped", "ready"}));
    ASSERT_TRUE(keyboard.write("type q\n"));
    ASSERT_EQ(keyboard.line(5s), "typed");
    app_->lines(300ms);

    EXPECT_FALSE(paste(PasteChord::shiftInsert));
    EXPECT_EQ(way_->whyUntrusted(), "the keyboard's keymap has no Insert key");
    {
        // Found as its key-down is made: no event, so the session can tell why before posting.
        auto source = way_->createSource(HelperKeyEvents::hidSystemState);
        way_->usePasteChord(source, PasteChord::shiftInsert);
        EXPECT_EQ(way_->createKeyboardEvent(source, HelperKeyEvents::vKey, true), nullptr);
    }
    EXPECT_EQ(app_->lines(500ms), std::vector<std::string>{}); // not even Shift
    // The chords it has keys for go out, and the reason is gone.
    EXPECT_TRUE(paste(PasteChord::controlShiftV));
    EXPECT_EQ(way_->whyUntrusted(), std::nullopt);
    const auto keys = app_->lines(500ms);
    ASSERT_EQ(keys.size(), 6u) << ::testing::PrintToString(keys);
    // Control and Shift held around the "v" key (read with Shift held: "V"), let go after it.
    EXPECT_TRUE(keys[0].starts_with("press ") && keys[0].find(" Control_L ") != std::string::npos);
    EXPECT_TRUE(keys[1].starts_with("press ") && keys[1].find(" Shift_L ") != std::string::npos);
    EXPECT_TRUE(keys[2].starts_with("press ") && keys[2].ends_with(" V Shift+Control")) << keys[2];
    EXPECT_TRUE(keys[3].starts_with("release ") && keys[3].ends_with(" V Shift+Control"));
    EXPECT_TRUE(keys[4].starts_with("release ") && keys[5].starts_with("release "));
}

} // namespace
} // namespace kestrio
