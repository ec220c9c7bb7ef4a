// The clipboard lands in real toolkits' text fields: GTK 3, GTK 4 and Qt 6, on an X display
// (XTest) and on headless sway (the virtual keyboard), natively and through XWayland. The
// clipboard is set as a user sets it (xclip, wl-copy), the helper is started by the bus and
// called through kestrio-helper-client, and the field must end up holding exactly what the user
// typed before, the clipboard's text, and what the user typed after.
#include "ActivatedHelper.h"
#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HeadlessCompositor;
using testing::PrivateBus;
using testing::TemporaryFolder;
using testing::VirtualDisplay;

// Not ASCII, and in no layout's reach: it can only have come from the clipboard.
const std::string clipboard = "Grüße ✓ 日本語 ½";

// A user's layout, and what the user types on it before and after the paste.
struct Layout {
    std::string layouts, variants, before, after;
};
const Layout us{"us", "", "q", "w"};
const Layout de{"de", "", "ü", "z"};
const Layout dvorak{"us", "dvorak", "a", "o"};
const Layout russianAndUs{"ru,us", "", "ж", "я"};

class ToolkitEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        field_.reset();
        keyboard_.reset();
        if (keys_ >= 0) {
            close(keys_);
            keys_ = -1;
        }
        clipboardOwner_.reset();
        bus_.reset(); // the helper leaves with its bus
        compositor_.reset();
        display_.reset();
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("DISPLAY");
    }

    void startBus() {
        bus_ = std::make_unique<PrivateBus>(folder_.path());
        bus_->activate(testing::helperBusName, testing::activationExec());
    }

    void startSway(bool xwayland = false) {
        compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::sway,
                                                           xwayland ? "xwayland enable" : "");
        setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
        startBus();
    }

    // The user's keyboard on sway, with a complete keymap of its own; the one before is
    // unplugged. It reads its commands from a fifo, held open here for reading and writing so
    // that opening it waits for nobody.
    void plugKeyboard(const Layout& layout) {
        keyboard_.reset();
        if (keys_ >= 0) {
            close(keys_);
        }
        const auto fifo = (folder_.path() / ("keys-" + std::to_string(++keyboards_))).string();
        mkfifo(fifo.c_str(), 0600);
        keys_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        keyboard_ = std::make_unique<Child>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$1\" \"$2\" < \"$3\"",
                                     USER_KEYBOARD, layout.layouts, layout.variants, fifo});
        ASSERT_EQ(keyboard_->line(5s), "ready");
        // The compositor moves the seat to the new keyboard, and the focused window with it.
        std::this_thread::sleep_for(200ms);
    }
    void type(const std::string& text) {
        const std::string line = "type " + text + "\n";
        ASSERT_EQ(write(keys_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_EQ(keyboard_->line(5s), "typed");
    }

    // The field of a toolkit, started with `environment` (and as `prefix`), focused.
    void openField(const std::string& toolkit, std::vector<std::string> environment,
                   std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = std::move(prefix);
        argv.insert(argv.end(),
                    {"env", "NO_AT_BRIDGE=1", "GTK_A11Y=none", "PYTHONIOENCODING=utf-8"});
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {"/usr/bin/python3", TOOLKIT_FIELD, toolkit});
        field_ = std::make_unique<Child>(argv);
        ASSERT_EQ(field_->line(15s), "ready") << toolkit;
        // Some toolkits say they are active a moment before they take keys.
        std::this_thread::sleep_for(300ms);
    }

    // The field's text once it is `expected`, or the last it had when it did not get there.
    std::string fieldText(const std::string& expected) {
        const std::string wanted = "text \"" + expected + "\"";
        while (auto line = field_->line(last_ == wanted ? 300ms : 3s)) {
            last_ = *line;
        }
        return last_.starts_with("text ") ? last_.substr(6, last_.size() - 7) : last_;
    }

    void setClipboardWayland() {
        clipboardOwner_ =
            std::make_unique<Child>(std::vector<std::string>{"wl-copy", "--foreground", clipboard});
        std::this_thread::sleep_for(300ms); // wl-copy has offered it
    }
    void setClipboardX(const std::string& display, std::vector<std::string> prefix = {}) {
        const auto file = folder_.path() / "clipboard.txt";
        std::ofstream(file) << clipboard;
        chmod(folder_.path().c_str(), 0755);
        chmod(file.c_str(), 0644);
        std::vector<std::string> argv = std::move(prefix);
        argv.insert(argv.end(), {"env", "DISPLAY=" + display, "sh", "-c",
                                 "exec xclip -selection clipboard -quiet -i \"$0\" 2>/dev/null",
                                 file.string()});
        clipboardOwner_ = std::make_unique<Child>(argv);
        std::this_thread::sleep_for(300ms); // xclip owns the selection
    }

    // The user types, pastes, types: the field holds exactly that, once.
    void typePasteType(const Layout& layout, std::string& expected) {
        SCOPED_TRACE(layout.layouts + " " + layout.variants);
        type(layout.before);
        expected += layout.before;
        EXPECT_EQ(fieldText(expected), expected);
        EXPECT_EQ(testing::paste().output, "true\n");
        expected += clipboard;
        EXPECT_EQ(fieldText(expected), expected);
        type(layout.after);
        expected += layout.after;
        EXPECT_EQ(fieldText(expected), expected);
    }

    TemporaryFolder folder_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> keyboard_, field_, clipboardOwner_;
    int keys_ = -1;
    int keyboards_ = 0;
    std::string last_;
};

TEST_F(ToolkitEndToEnd, OnAnXDisplayTheClipboardLandsInEveryToolkit) {
    for (const std::string toolkit : {"gtk3", "gtk4", "qt6"}) {
        SCOPED_TRACE(toolkit);
        display_ = std::make_unique<VirtualDisplay>();
        setenv("DISPLAY", display_->name().c_str(), 1);
        startBus();
        setClipboardX(display_->name());
        openField(toolkit, {"GDK_BACKEND=x11", "QT_QPA_PLATFORM=xcb"});
        last_.clear();
        for (const auto& expected : {clipboard, clipboard + clipboard}) {
            EXPECT_EQ(testing::paste().output, "true\n");
            EXPECT_EQ(fieldText(expected), expected);
        }
        TearDown();
    }
}

TEST_F(ToolkitEndToEnd, OnSwayTheClipboardLandsInGtk3OnEveryLayout) {
    startSway();
    plugKeyboard(us);
    setClipboardWayland();
    openField("gtk3",
              {"GDK_BACKEND=wayland", "XDG_RUNTIME_DIR=" + compositor_->runtime().string()});
    std::string expected;
    for (const auto& layout : {us, de, dvorak, russianAndUs, us}) {
        plugKeyboard(layout);
        typePasteType(layout, expected);
    }
}

TEST_F(ToolkitEndToEnd, OnSwayTheClipboardLandsInGtk4AndQt6) {
    for (const std::string toolkit : {"gtk4", "qt6"}) {
        SCOPED_TRACE(toolkit);
        startSway();
        plugKeyboard(us);
        setClipboardWayland();
        openField(toolkit, {"GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland",
                            "XDG_RUNTIME_DIR=" + compositor_->runtime().string()});
        last_.clear();
        std::string expected;
        for (const auto& layout : {us, dvorak, russianAndUs}) {
            plugKeyboard(layout);
            typePasteType(layout, expected);
        }
        TearDown();
    }
}

TEST_F(ToolkitEndToEnd, ThroughXWaylandTheClipboardLandsInGtk3) {
    startSway(true);
    plugKeyboard(us);
    const auto display = compositor_->xwaylandDisplay();
    ASSERT_FALSE(display.empty()) << compositor_->log();
    const auto asCompositorUser = HeadlessCompositor::asCompositorUser();
    setClipboardX(display, asCompositorUser);
    openField("gtk3",
              {"GDK_BACKEND=x11", "DISPLAY=" + display, "HOME=" + compositor_->runtime().string()},
              asCompositorUser);
    std::string expected;
    for (const auto& layout : {us, dvorak, russianAndUs}) {
        plugKeyboard(layout);
        typePasteType(layout, expected);
    }
}

} // namespace
} // namespace kestrio
