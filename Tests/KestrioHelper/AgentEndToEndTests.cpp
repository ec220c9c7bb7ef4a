#include "ActivatedHelper.h"
#include "Support/Child.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <fstream>
#include <gtest/gtest.h>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;
using testing::TemporaryFolder;
using testing::VirtualDisplay;

using testing::activationExec;
using testing::client;
const std::string busName = testing::helperBusName;

struct KeyLine {
    std::string kind;
    unsigned keycode = 0;
    std::string keysym;
    unsigned state = 0;
};

KeyLine parse(const std::string& line) {
    KeyLine key;
    char kind[16], keysym[64];
    std::sscanf(line.c_str(), "%15s %u %63s %x", kind, &key.keycode, keysym, &key.state);
    key.kind = kind;
    key.keysym = keysym;
    return key;
}

class AgentEndToEnd : public ::testing::Test {
protected:
    void startWithDisplay() {
        display_ = std::make_unique<VirtualDisplay>();
        setenv("DISPLAY", display_->name().c_str(), 1);
        bus_ = std::make_unique<PrivateBus>(folder_.path());
        bus_->activate(busName, activationExec());
        window_ = std::make_unique<Child>(std::vector<std::string>{KEY_WINDOW});
        ASSERT_EQ(window_->line(5s), "ready");
    }
    void TearDown() override {
        window_.reset();
        bus_.reset(); // the helper leaves with its bus
        display_.reset();
        unsetenv("DISPLAY");
    }

    void setLayout(const std::string& arguments) {
        ASSERT_EQ(testing::run("setxkbmap -display " + display_->name() + " " + arguments).status,
                  0);
    }

    testing::Run paste() { return testing::run(client + " paste"); }

    // The key events of one paste: the V key with Control alone, pressed then released.
    void expectPasteChord(const std::string& keysym, unsigned physicalKey = 0) {
        const auto lines = window_->lines(500ms);
        std::vector<KeyLine> keys;
        for (const auto& line : lines) {
            keys.push_back(parse(line));
        }
        // Control itself is pressed and released around the chord.
        const auto press = std::find_if(keys.begin(), keys.end(), [](const KeyLine& k) {
            return k.kind == "press" && !k.keysym.starts_with("Control_");
        });
        ASSERT_NE(press, keys.end()) << ::testing::PrintToString(lines);
        EXPECT_EQ(press->keysym, keysym);
        EXPECT_EQ(press->state & 0xFF, static_cast<unsigned>(ControlMask))
            << ::testing::PrintToString(lines);
        if (physicalKey != 0) {
            EXPECT_EQ(press->keycode, physicalKey);
        }
        const auto release = std::find_if(press, keys.end(), [&](const KeyLine& k) {
            return k.kind == "release" && k.keycode == press->keycode;
        });
        EXPECT_NE(release, keys.end()) << ::testing::PrintToString(lines);
    }

    TemporaryFolder folder_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> window_;
};

TEST_F(AgentEndToEnd, PasteStartsTheHelperOnDemandAndTypesControlV) {
    startWithDisplay();
    const auto hello = testing::run(client + " hello");
    EXPECT_EQ(hello.status, 0);
    EXPECT_EQ(
        hello.output,
        R"({"kind":"announce","contract":1,"version":"1.0.0","capabilities":["paste"],"authorized":["paste"]})"
        "\n");
    const auto result = paste();
    EXPECT_EQ(result.output, "true\n");
    EXPECT_EQ(result.status, 0);
    expectPasteChord("v");
}

TEST_F(AgentEndToEnd, EachLayoutPastesWithItsVInItsGroupOrNotAtAll) {
    startWithDisplay();
    Display* display = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(display, nullptr);
    const auto lockedGroup = [display] {
        XkbStateRec state{};
        XkbGetState(display, XkbUseCoreKbd, &state);
        return static_cast<int>(state.locked_group);
    };
    struct Case {
        const char* layout;
        int activeGroup;
        int vGroup; // -1: no group makes "v"
    };
    const Case cases[] = {
        {"-layout de", 0, 0},
        {"-layout fr", 0, 0},
        {"-layout us -variant dvorak", 0, 0},
        // Russian active: "v" of the first group after it that has one, typed in that group.
        {"-layout ru,us", 0, 1},
        {"-layout ru,us,us -variant ,,dvorak", 0, 1},
        {"-layout us,ru", 1, 0},
        // No "v" anywhere: nothing is typed, rather than Control and another letter.
        {"-layout ru", 0, -1},
        {"-layout gr", 0, -1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.layout);
        setLayout(each.layout);
        XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(each.activeGroup));
        XSync(display, False);
        window_->lines(200ms);
        const auto result = testing::run(client + " paste 2>&1");
        if (each.vGroup < 0) {
            // The client says why: the layout, not the display.
            EXPECT_NE(result.output.find("has no keys"), std::string::npos) << result.output;
            EXPECT_TRUE(result.output.ends_with("false\n")) << result.output;
            EXPECT_EQ(window_->lines(300ms), std::vector<std::string>{});
        } else {
            EXPECT_EQ(result.output, "true\n");
            const auto lines = window_->lines(500ms);
            const auto press = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
                const auto key = parse(line);
                return key.kind == "press" && !key.keysym.starts_with("Control_");
            });
            ASSERT_NE(press, lines.end()) << ::testing::PrintToString(lines);
            const auto key = parse(*press);
            EXPECT_EQ(key.keysym, "v");
            EXPECT_EQ(key.state & 0xff, static_cast<unsigned>(ControlMask));
            EXPECT_EQ((key.state >> 13) & 3, static_cast<unsigned>(each.vGroup)) << *press;
        }
        // The user's group is the user's again.
        EXPECT_EQ(lockedGroup(), each.activeGroup);
    }
    XCloseDisplay(display);
}

TEST_F(AgentEndToEnd, ControlIsTheModifierMappingsControlKey) {
    startWithDisplay();
    // The left Control key makes Meta_L: no key makes Control_L in any group, yet the mapping's
    // Control row holds keys; the chord has Control all the same, never a bare "v".
    setLayout("-layout us -option ctrl:lctrl_meta");
    ASSERT_EQ(paste().output, "true\n");
    expectPasteChord("v");
}

TEST_F(AgentEndToEnd, AHeldShiftDoesNotReachTheWindowDuringTheChord) {
    startWithDisplay();
    Display* display = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(display, nullptr);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XSync(display, False);
    window_->lines(300ms); // the Shift press itself

    ASSERT_EQ(paste().output, "true\n");
    expectPasteChord("v");

    // Shift is held again after the chord.
    char keys[32];
    XQueryKeymap(display, keys);
    EXPECT_TRUE((keys[shift / 8] >> (shift % 8)) & 1);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

TEST_F(AgentEndToEnd, WithoutADisplayNothingIsAuthorized) {
    unsetenv("DISPLAY");
    bus_ = std::make_unique<PrivateBus>(folder_.path());
    bus_->activate(busName, activationExec());
    const auto hello = testing::run(client + " hello");
    EXPECT_EQ(hello.status, 0);
    EXPECT_EQ(
        hello.output,
        R"({"kind":"announce","contract":1,"version":"1.0.0","capabilities":["paste"],"authorized":[]})"
        "\n");
    const auto result = paste();
    EXPECT_EQ(result.output, "false\n");
    EXPECT_EQ(result.status, 1);
    // Nor did it load a way in for a session that is not there.
    const auto owner = testing::run("busctl --address='" + bus_->address() +
                                    "' call org.freedesktop.DBus /org/freedesktop/DBus "
                                    "org.freedesktop.DBus GetConnectionUnixProcessID s " +
                                    busName + " | cut -d' ' -f2");
    ASSERT_EQ(owner.status, 0);
    std::ifstream maps("/proc/" + owner.output.substr(0, owner.output.find('\n')) + "/maps");
    std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_FALSE(mapped.empty());
    EXPECT_EQ(mapped.find("libKestrioHelperX11"), std::string::npos);
    EXPECT_EQ(mapped.find("libKestrioHelperWayland"), std::string::npos);
}

// Answers while the display is stopped come inside the client's own 2-second timeout: the helper
// gave them (after two waits of half a second at most), the client did not give up on it; a call
// the helper left unanswered takes the client 2 s at least.
template <class Call> std::pair<testing::Run, std::chrono::milliseconds> timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    return {result, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)};
}

TEST_F(AgentEndToEnd, AStoppedDisplayIsUntrustedUntilItAnswersAgain) {
    startWithDisplay();
    ASSERT_EQ(paste().output, "true\n");
    window_->lines(300ms);

    kill(display_->pid(), SIGSTOP);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto [hello, helloTime] = timed(testing::hello);
        EXPECT_EQ(hello.output, testing::unauthorizedHello);
        EXPECT_LT(helloTime, 1900ms);
        const auto [result, pasteTime] = timed(testing::paste);
        EXPECT_EQ(result.output, "false\n");
        EXPECT_LT(pasteTime, 1900ms);
    }

    kill(display_->pid(), SIGCONT);
    window_->lines(300ms); // whatever the stopped display took in meanwhile
    EXPECT_EQ(testing::hello().output, testing::authorizedHello);
    ASSERT_EQ(paste().output, "true\n");
    expectPasteChord("v");
}

TEST_F(AgentEndToEnd, ADisplayThatGoesAwayLeavesTheHelperAnswering) {
    startWithDisplay();
    ASSERT_EQ(paste().output, "true\n");
    window_.reset();
    kill(display_->pid(), SIGKILL);
    EXPECT_EQ(paste().output, "false\n");
    EXPECT_EQ(testing::hello().output, testing::unauthorizedHello);
}

} // namespace
} // namespace kestrio
