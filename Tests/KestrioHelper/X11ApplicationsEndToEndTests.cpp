// The clipboard lands in real X11 applications, each with its own paste chord, under a window
// manager that names the active window (openbox): terminals (VTE, konsole, kitty, alacritty) take
// Control+Shift+V, Emacs Shift+Insert, toolkit fields Control+V; in xterm no chord pastes the
// clipboard, so the paste answers false and types nothing. Each terminal runs a program that
// records every byte it receives; the clipboard is set with xclip, the helper is started by the
// bus and called through kestrio-helper-client.
#include "ActivatedHelper.h"
#include "Support/Child.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"
#include "Support/VirtualDisplay.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;
using testing::TemporaryFolder;
using testing::VirtualDisplay;

// Not ASCII, and in no layout's reach: it can only have come from the clipboard.
const std::string clipboard = "Grüße ✓ 日本語 ½";

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class X11Applications : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<VirtualDisplay>();
        setenv("DISPLAY", display_->name().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        windowManager_ =
            std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"});
        // The window manager is there once it names itself on the root.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (xprop("-root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "openbox did not start";
            std::this_thread::sleep_for(50ms);
        }
        bus_ = std::make_unique<PrivateBus>(folder_.path());
        bus_->activate(testing::helperBusName, testing::activationExec());
        setClipboard();
    }
    void TearDown() override {
        application_.reset();
        clipboardOwner_.reset();
        bus_.reset(); // the helper leaves with its bus
        windowManager_.reset();
        display_.reset();
    }

    std::string xprop(const std::string& arguments) {
        return testing::run("xprop -display " + display_->name() + " " + arguments + " 2>&1")
            .output;
    }
    // The WM_CLASS of the window manager's active window, as xprop prints it.
    std::string activeClass() {
        const auto active = xprop("-root _NET_ACTIVE_WINDOW");
        const auto id = active.find("# ");
        if (id == std::string::npos) {
            return {};
        }
        return xprop("-id " + active.substr(id + 2, active.find_first_of(",\n", id) - id - 2) +
                     " WM_CLASS");
    }

    // The keys held down on the display now (none once a chord is over).
    std::vector<int> keysDown() {
        std::vector<int> down;
        ::Display* display = XOpenDisplay(display_->name().c_str());
        if (display == nullptr) {
            ADD_FAILURE() << "no display";
            return down;
        }
        char keys[32];
        XQueryKeymap(display, keys);
        XCloseDisplay(display);
        for (int code = 0; code < 256; ++code) {
            if ((keys[code / 8] >> (code % 8)) & 1) {
                down.push_back(code);
            }
        }
        return down;
    }

    void setClipboard() {
        const auto file = folder_.path() / "clipboard.txt";
        std::ofstream(file) << clipboard;
        clipboardOwner_ = std::make_unique<Child>(std::vector<std::string>{
            "sh", "-c", "exec xclip -selection clipboard -quiet -i \"$0\" 2>/dev/null",
            file.string()});
        std::this_thread::sleep_for(300ms); // xclip owns the selection
    }

    // Starts `argv` and waits until it says it is ready (it makes the file `ready(name)`) and
    // its window is the active one, of the class `windowClass`.
    std::unique_ptr<Child> start(std::vector<std::string> argv, const std::string& windowClass,
                                 const std::string& name = "") {
        auto started = std::make_unique<Child>(std::move(argv));
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(ready(name)) || !activeIs(windowClass)) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << windowClass << " did not start: " << activeClass();
                return started;
            }
            std::this_thread::sleep_for(100ms);
        }
        // Some applications say they are ready a moment before they take keys.
        std::this_thread::sleep_for(500ms);
        return started;
    }
    void open(std::vector<std::string> argv, const std::string& windowClass) {
        application_ = start(std::move(argv), windowClass);
    }
    bool activeIs(const std::string& windowClass) {
        return activeClass().find("\"" + windowClass + "\"") != std::string::npos;
    }

    // A terminal that runs a program recording every byte it receives, unchanged (raw mode).
    std::unique_ptr<Child> startTerminal(std::vector<std::string> argv,
                                         const std::string& windowClass,
                                         const std::string& name = "") {
        argv.insert(argv.end(), {"sh", "-c", "stty raw -echo && : > \"$0\" && exec cat > \"$1\"",
                                 ready(name).string(), received(name).string()});
        return start(std::move(argv), windowClass, name);
    }
    void openTerminal(std::vector<std::string> argv, const std::string& windowClass) {
        application_ = startTerminal(std::move(argv), windowClass);
    }

    std::filesystem::path ready(const std::string& name = "") const {
        return folder_.path() / ("ready" + name);
    }
    std::filesystem::path received(const std::string& name = "") const {
        return folder_.path() / ("received" + name);
    }

    // What the application recorded once it is `expected`, or what it had when it did not get
    // there in time; what arrives late is taken in as well.
    std::string receivedOnce(const std::string& expected) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (contents(received()) != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(300ms);
        return contents(received());
    }

    void writeUserTable(const std::string& text) {
        const auto folder = folder_.path() / "config" / "kestrio-helper";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "paste-chords.new") << text;
        std::filesystem::rename(folder / "paste-chords.new", folder / "paste-chords");
    }

    testing::SavedEnvironment environment_{"DISPLAY", "XDG_CONFIG_HOME", "LC_ALL"};
    TemporaryFolder folder_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<Child> windowManager_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> clipboardOwner_, application_;
};

struct Terminal {
    const char* name;
    std::vector<std::string> command; // before the program it runs
    const char* windowClass;
};

void PrintTo(const Terminal& terminal, std::ostream* out) {
    *out << terminal.name;
}

class X11Terminals : public X11Applications, public ::testing::WithParamInterface<Terminal> {};

TEST_P(X11Terminals, TheClipboardArrivesOnceThroughTheTerminalsChord) {
    openTerminal(GetParam().command, GetParam().windowClass);
    for (const auto& expected : {clipboard, clipboard + clipboard}) {
        EXPECT_EQ(testing::paste().output, "true\n");
        EXPECT_EQ(receivedOnce(expected), expected);
    }
    EXPECT_EQ(keysDown(), std::vector<int>{}); // Control and Shift went up with the chord
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, X11Terminals,
    ::testing::Values(
        Terminal{"vte", {"xfce4-terminal", "--disable-server", "-x"}, "Xfce4-terminal"},
        Terminal{"konsole",
                 {"env", "QT_QPA_PLATFORM=xcb", "konsole", "--nofork", "--separate", "-e"},
                 "konsole"},
        Terminal{"kitty", {"kitty", "--config", "NONE"}, "kitty"},
        Terminal{"alacritty", {"alacritty", "-e"}, "Alacritty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11Applications, InXtermThePasteAnswersFalseTypesNothingAndTheClientSaysWhy) {
    openTerminal({"xterm", "-e"}, "XTerm");
    const auto result = testing::run(testing::client + " paste 2>&1");
    EXPECT_NE(result.output.find("no paste chord"), std::string::npos) << result.output;
    EXPECT_TRUE(result.output.ends_with("false\n")) << result.output;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(receivedOnce(""), "");
}

TEST_F(X11Applications, TheChordFollowsTheFocusFromOneApplicationToTheNext) {
    openTerminal({"xfce4-terminal", "--disable-server", "-x"}, "Xfce4-terminal");
    ASSERT_EQ(testing::paste().output, "true\n");
    EXPECT_EQ(receivedOnce(clipboard), clipboard);

    // xterm opens and takes the focus: no chord there, nothing typed anywhere.
    auto xterm = startTerminal({"xterm", "-e"}, "XTerm", "-xterm");
    EXPECT_EQ(testing::paste().output, "false\n");

    // xterm goes: the focus goes back to the VTE terminal, and its chord with it.
    xterm.reset();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!activeIs("Xfce4-terminal") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(testing::paste().output, "true\n");
    EXPECT_EQ(receivedOnce(clipboard + clipboard), clipboard + clipboard);
    EXPECT_EQ(contents(received("-xterm")), "");
}

TEST_F(X11Applications, InEmacsTheClipboardIsYankedWithShiftInsert) {
    // The buffer is written out at every change.
    const std::string program =
        "(progn (switch-to-buffer (get-buffer-create \"field\"))"
        " (setq coding-system-for-write 'utf-8)"
        " (add-hook 'after-change-functions (lambda (&rest _) (write-region nil nil \"" +
        received().string() +
        "\" nil 'silent)) nil t)"
        " (run-with-timer 0.5 nil (lambda () (write-region \"\" nil \"" +
        ready().string() + "\" nil 'silent))))";
    open({"emacs", "-Q", "--eval", program}, "Emacs");
    for (const auto& expected : {clipboard, clipboard + clipboard}) {
        EXPECT_EQ(testing::paste().output, "true\n");
        EXPECT_EQ(receivedOnce(expected), expected);
    }
    EXPECT_EQ(keysDown(), std::vector<int>{});
}

TEST_F(X11Applications, TheUsersTableChangedBetweenPastesIsTheOneUsed) {
    openTerminal({"xfce4-terminal", "--disable-server", "-x"}, "Xfce4-terminal");
    std::string expected;
    ASSERT_EQ(testing::paste().output, "true\n");
    expected += clipboard;
    EXPECT_EQ(receivedOnce(expected), expected);

    // The user's Control+V: the program in the terminal gets the byte ^V.
    writeUserTable("# mine\nxfce4-terminal = ctrl+v\n");
    ASSERT_EQ(testing::paste().output, "true\n");
    expected += "\x16";
    EXPECT_EQ(receivedOnce(expected), expected);

    // No chord by the class, a line it cannot read beside it: nothing is typed.
    writeUserTable("Xfce4-terminal = none\nxfce4-terminal = paste please\n");
    EXPECT_EQ(testing::paste().output, "false\n");
    EXPECT_EQ(receivedOnce(expected), expected);

    // Gone: the built-in chord again.
    std::filesystem::remove(folder_.path() / "config" / "kestrio-helper" / "paste-chords");
    ASSERT_EQ(testing::paste().output, "true\n");
    expected += clipboard;
    EXPECT_EQ(receivedOnce(expected), expected);
}

// Toolkit fields on layouts where the active group has no "v": the paste lands, or it answers
// false; never Control with another letter (which Qt once read as Control+K, deleting the line).
class X11Fields : public X11Applications, public ::testing::WithParamInterface<const char*> {
protected:
    std::unique_ptr<Child> field_;
    std::string last_;

    std::string fieldText(const std::string& expected) {
        const std::string wanted = "text \"" + expected + "\"";
        while (auto line = field_->line(last_ == wanted ? 300ms : 3s)) {
            last_ = *line;
        }
        return last_.starts_with("text ") ? last_.substr(6, last_.size() - 7) : last_;
    }
};

TEST_P(X11Fields, OnLayoutsWithoutALatinGroupActiveThePasteLandsOrAnswersFalse) {
    field_ = std::make_unique<Child>(std::vector<std::string>{
        "env", "NO_AT_BRIDGE=1", "GTK_A11Y=none", "PYTHONIOENCODING=utf-8", "GDK_BACKEND=x11",
        "QT_QPA_PLATFORM=xcb", "/usr/bin/python3", TOOLKIT_FIELD, GetParam()});
    ASSERT_EQ(field_->line(15s), "ready");
    std::this_thread::sleep_for(300ms);
    struct Case {
        const char* layout;
        bool lands;
    };
    std::string expected;
    for (const Case each :
         {Case{"-layout ru", false}, Case{"-layout gr", false},
          Case{"-layout ru,us,us -variant ,,dvorak", true}, Case{"-layout us", true}}) {
        SCOPED_TRACE(each.layout);
        ASSERT_EQ(testing::run("setxkbmap -display " + display_->name() + " " + each.layout).status,
                  0);
        std::this_thread::sleep_for(300ms); // the toolkit has the new keymap
        EXPECT_EQ(testing::paste().output, each.lands ? "true\n" : "false\n");
        if (each.lands) {
            expected += clipboard;
        }
        EXPECT_EQ(fieldText(expected), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Toolkits, X11Fields, ::testing::Values("gtk3", "gtk4", "qt6"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace kestrio
