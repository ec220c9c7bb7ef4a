// The helper as the bus starts it on headless sway, called through kestrio-helper-client, with
// real applications side by side: foot takes Control+Shift+V, a toolkit field Control+V, and in
// xterm (through XWayland) no chord pastes the clipboard, so the paste answers false and types
// nothing. The clipboard is set with wl-copy; the terminals run a program that records every byte
// it receives; the focus is moved with sway's own commands.
#include "ActivatedHelper.h"
#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HeadlessCompositor;
using testing::PrivateBus;
using testing::TemporaryFolder;

// Not ASCII, and in no layout's reach: it can only have come from the clipboard.
const std::string clipboard = "Grüße ✓ 日本語 ½";

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SwayApplications : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
        compositor_ =
            std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::sway, "xwayland enable");
        setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
        bus_ = std::make_unique<PrivateBus>(folder_.path());
        bus_->activate(testing::helperBusName, testing::activationExec());
        clipboardOwner_ =
            std::make_unique<Child>(std::vector<std::string>{"wl-copy", "--foreground", clipboard});
        primaryOwner_ = std::make_unique<Child>(
            std::vector<std::string>{"wl-copy", "--foreground", "--primary", "primary"});
        std::this_thread::sleep_for(300ms); // wl-copy has offered them
        // The seat has a keyboard, and so a focus to give the windows, once the helper's virtual
        // keyboard is there: the first hello makes it.
        ASSERT_EQ(testing::hello().output, testing::authorizedHello) << compositor_->log();
    }
    void TearDown() override {
        field_.reset();
        terminals_.clear();
        clipboardOwner_.reset();
        primaryOwner_.reset();
        bus_.reset(); // the helper leaves with its bus
        compositor_.reset();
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

    // Starts the terminal `argv` running a program that records every byte it receives, unchanged
    // (raw mode), into the file it returns; waits until the program runs.
    std::filesystem::path startTerminal(const std::string& name, std::vector<std::string> command) {
        const auto folder = compositor_->runtime() / name;
        std::filesystem::create_directory(folder);
        if (const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr) {
            chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        const auto ready = folder / "ready", bytes = folder / "bytes";
        auto argv = client();
        // What the terminals tell of themselves on standard error goes nowhere.
        argv.insert(argv.end(), {"sh", "-c", "exec \"$@\" 2>/dev/null", "sh"});
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), {"sh", "-c", "stty raw -echo && : > \"$0\" && exec cat > \"$1\"",
                                 ready.string(), bytes.string()});
        terminals_.push_back(std::make_unique<Child>(argv));
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(std::filesystem::exists(ready)) << name << " did not start";
        return bytes;
    }
    std::filesystem::path startFoot() {
        return startTerminal("foot", {"foot", "--log-level=error"});
    }

    void startField(const std::string& toolkit) {
        auto argv = client();
        argv.insert(argv.end(),
                    {"GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland", "PYTHONIOENCODING=utf-8",
                     "/usr/bin/python3", TOOLKIT_FIELD, toolkit});
        field_ = std::make_unique<Child>(argv);
        ASSERT_EQ(field_->line(15s), "ready");
        std::this_thread::sleep_for(300ms); // some toolkits say they are active before they are
    }
    // The field's whole text once it is `expected`, or the last it showed; what arrives late is
    // taken in as well.
    std::string fieldText(const std::string& expected) {
        const std::string wanted = "text \"" + expected + "\"";
        while (auto line = field_->line(fieldLast_ == wanted ? 500ms : 3s)) {
            fieldLast_ = *line;
        }
        return fieldLast_.starts_with("text ") ? fieldLast_.substr(6, fieldLast_.size() - 7)
                                               : fieldLast_;
    }

    // What a terminal's program has read once it is `expected`, or what it had when it did not
    // get there in time; what arrives late is taken in as well.
    static std::string received(const std::filesystem::path& file, const std::string& expected) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (contents(file) != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(500ms);
        return contents(file);
    }

    void focus(const std::string& criteria) {
        ASSERT_TRUE(compositor_->command("'" + criteria + " focus'")) << criteria;
        std::this_thread::sleep_for(300ms); // the window has the keyboard
    }

    void writeUserTable(const std::string& text) {
        const auto folder = folder_.path() / "config" / "kestrio-helper";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "paste-chords.new") << text;
        std::filesystem::rename(folder / "paste-chords.new", folder / "paste-chords");
    }

    testing::SavedEnvironment environment_{"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"};
    TemporaryFolder folder_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> clipboardOwner_, primaryOwner_, field_;
    std::string fieldLast_;
    std::vector<std::unique_ptr<Child>> terminals_;
};

TEST_F(SwayApplications, EachApplicationGetsItsOwnChordAndXtermNone) {
    const auto display = compositor_->xwaylandDisplay();
    ASSERT_FALSE(display.empty()) << compositor_->log();
    const auto foot = startFoot();
    const auto xterm = startTerminal("xterm", {"env", "DISPLAY=" + display, "xterm", "-e"});
    startField("gtk3");

    struct Step {
        const char* window; // sway's criteria
        bool pasted;
        const char* foot; // all each has received after the paste
        const char* field;
    };
    const std::string c = clipboard, cc = clipboard + clipboard;
    for (const auto& step : {
             Step{"[app_id=foot]", true, c.c_str(), ""},
             Step{"[title=field]", true, c.c_str(), c.c_str()},
             Step{"[class=XTerm]", false, c.c_str(), c.c_str()},
             Step{"[app_id=foot]", true, cc.c_str(), c.c_str()},
             Step{"[title=field]", true, cc.c_str(), cc.c_str()},
         }) {
        SCOPED_TRACE(step.window);
        focus(step.window);
        const auto result = testing::run(testing::client + " paste 2>&1");
        if (step.pasted) {
            EXPECT_EQ(result.output, "true\n");
        } else {
            EXPECT_NE(result.output.find("has no paste chord"), std::string::npos) << result.output;
            EXPECT_TRUE(result.output.ends_with("false\n")) << result.output;
            EXPECT_EQ(result.status, 1);
        }
        EXPECT_EQ(received(foot, step.foot), step.foot);
        EXPECT_EQ(fieldText(step.field), step.field);
        EXPECT_EQ(contents(xterm), "");
    }
}

TEST_F(SwayApplications, TheUsersTableChangedBetweenPastesIsTheOneUsed) {
    const auto foot = startFoot();
    struct Step {
        const char* table; // nullptr: no file
        bool pasted;
        std::string arrives;
    };
    std::string expected;
    for (const auto& step : {
             Step{nullptr, true, clipboard},
             // Control+V is the byte ^V for the program in the terminal.
             Step{"# mine\nfoot = ctrl+v\n", true, "\x16"},
             // Shift+Insert is foot's paste of the primary selection.
             Step{"foot = shift+insert\n", true, "primary"},
             // No chord, and a line it cannot read beside it: nothing is typed.
             Step{"foot = none\nfoot = paste please\n", false, ""},
             Step{nullptr, true, clipboard},
         }) {
        SCOPED_TRACE(step.table ? step.table : "no table");
        if (step.table) {
            writeUserTable(step.table);
        } else {
            std::filesystem::remove(folder_.path() / "config" / "kestrio-helper" / "paste-chords");
        }
        EXPECT_EQ(testing::paste().output, step.pasted ? "true\n" : "false\n");
        expected += step.arrives;
        EXPECT_EQ(received(foot, expected), expected);
    }
}

} // namespace
} // namespace kestrio
