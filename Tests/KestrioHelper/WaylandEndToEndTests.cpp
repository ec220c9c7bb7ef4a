// The helper on Wayland sessions, against real headless compositors: sway offers the virtual
// keyboard, weston offers no way in at all.
#include "ActivatedHelper.h"
#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HeadlessCompositor;
using testing::PrivateBus;
using testing::TemporaryFolder;
using testing::VirtualDisplay;

struct WaylandKey {
    std::string kind;
    unsigned keycode = 0;
    std::string keysym;
    std::string modifiers;

    bool operator==(const WaylandKey&) const = default;
};
void PrintTo(const WaylandKey& key, std::ostream* out) {
    *out << key.kind << " " << key.keycode << " " << key.keysym << " " << key.modifiers;
}

std::vector<WaylandKey> keysOf(const std::vector<std::string>& lines) {
    std::vector<WaylandKey> keys;
    for (const auto& line : lines) {
        char kind[16], keysym[64], modifiers[128];
        WaylandKey key;
        if (std::sscanf(line.c_str(), "%15s %u %63s %127s", kind, &key.keycode, keysym,
                        modifiers) == 4) {
            keys.push_back({kind, key.keycode, keysym, modifiers});
        }
    }
    return keys;
}

class WaylandEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        window_.reset();
        bus_.reset(); // the helper leaves with its bus
        compositor_.reset();
        display_.reset();
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("DISPLAY");
    }

    // A compositor, the session's variables pointing at it, the bus that starts the helper.
    void start(HeadlessCompositor::Kind kind) {
        compositor_ = std::make_unique<HeadlessCompositor>(kind);
        setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
        startBus();
    }
    void startBus() {
        bus_ = std::make_unique<PrivateBus>(folder_.path());
        bus_->activate(testing::helperBusName, testing::activationExec());
    }

    // The native window on sway, focused. With no keyboard of its own, sway's seat has one only
    // while the helper's virtual keyboard exists: the first hello makes it, then the window gets
    // keyboard focus.
    void startWindowAndHelper() {
        window_ = std::make_unique<Child>(std::vector<std::string>{WAYLAND_KEY_WINDOW});
        ASSERT_EQ(window_->line(5s), "mapped") << compositor_->log();
        ASSERT_EQ(testing::hello().output, testing::authorizedHello);
        ASSERT_EQ(window_->line(5s), "ready");
    }

    // One paste reached the window as Control+v alone, Control pressed around v.
    void expectControlV() {
        const auto lines = window_->lines(500ms);
        const auto keys = keysOf(lines);
        ASSERT_EQ(keys.size(), 4u) << ::testing::PrintToString(lines);
        EXPECT_EQ(keys[0].kind + " " + keys[0].keysym, "press Control_L");
        EXPECT_EQ(keys[1], (WaylandKey{"press", keys[1].keycode, "v", "Control"}));
        EXPECT_EQ(keys[2], (WaylandKey{"release", keys[1].keycode, "v", "Control"}));
        EXPECT_EQ(keys[3].kind + " " + keys[3].keysym, "release Control_L");
    }

    TemporaryFolder folder_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> window_;
};

TEST_F(WaylandEndToEnd, ThePasteArrivesAsControlVAloneOnEveryLayout) {
    start(HeadlessCompositor::Kind::sway);
    startWindowAndHelper();
    const std::vector<std::pair<std::string, std::string>> layouts = {
        {"us", ""}, {"de", ""}, {"fr", ""}, {"us", "dvorak"}, {"ru", ""}};
    for (const auto& [layout, variant] : layouts) {
        SCOPED_TRACE(layout + " " + variant);
        ASSERT_TRUE(compositor_->command("input type:keyboard xkb_variant '\"" + variant + "\"'"));
        ASSERT_TRUE(compositor_->command("input type:keyboard xkb_layout " + layout));
        window_->lines(200ms); // a keymap or focus change the layout may bring
        // The first paste after the change, and one after it with the helper's keyboard in use.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(testing::paste().output, "true\n");
            expectControlV();
        }
    }
}

TEST_F(WaylandEndToEnd, AStoppedCompositorIsUntrustedUntilItAnswersAgain) {
    start(HeadlessCompositor::Kind::sway);
    startWindowAndHelper();
    ASSERT_EQ(testing::paste().output, "true\n");
    window_->lines(300ms);

    // The paste finds the kept connection silent before it writes anything of its chord.
    kill(compositor_->pid(), SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::paste().output, "false\n");
    // Inside the client's own 2-second timeout: the helper answered (two waits of half a second,
    // the chord's and the trust query's); a call it left unanswered takes the client 2 s at least.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(testing::hello().output, testing::unauthorizedHello);

    kill(compositor_->pid(), SIGCONT);
    // The chord of the paste that answered false never went out: nothing arrives late.
    EXPECT_EQ(keysOf(window_->lines(1s)), std::vector<WaylandKey>{});
    EXPECT_EQ(testing::hello().output, testing::authorizedHello);
    window_->lines(500ms); // the window may get the keyboard anew
    EXPECT_EQ(testing::paste().output, "true\n");
    expectControlV();
}

TEST_F(WaylandEndToEnd, AfterTheCompositorRestartsTheFirstCallsAreServedOnAFreshConnection) {
    start(HeadlessCompositor::Kind::sway);
    startWindowAndHelper();
    ASSERT_EQ(testing::paste().output, "true\n");
    expectControlV();

    // Between pastes, and between a paste and a hello: the kept connection is found broken and
    // one made afresh serves the call.
    for (const bool helloFirst : {false, true}) {
        SCOPED_TRACE(helloFirst ? "hello first" : "paste first");
        window_.reset();
        compositor_->restart();
        ASSERT_EQ(compositor_->socket(), std::getenv("WAYLAND_DISPLAY"));
        // A keyboard of the user's gives the new seat its keyboard, so that the window has the
        // focus before the helper's first call.
        Child keyboard(
            std::vector<std::string>{"sh", "-c", "sleep 30 | exec \"$0\" us", USER_KEYBOARD});
        ASSERT_EQ(keyboard.line(5s), "ready");
        window_ = std::make_unique<Child>(std::vector<std::string>{WAYLAND_KEY_WINDOW});
        std::set<std::optional<std::string>> shown = {window_->line(5s), window_->line(5s)};
        ASSERT_EQ(shown, (std::set<std::optional<std::string>>{"mapped", "ready"}));
        if (helloFirst) {
            EXPECT_EQ(testing::hello().output, testing::authorizedHello);
            window_->lines(300ms);
        }
        EXPECT_EQ(testing::paste().output, "true\n");
        expectControlV();
    }
}

TEST_F(WaylandEndToEnd, ThePasteTypesWithTheKeymapOfTheKeyboardTheUserTypedOnLast) {
    start(HeadlessCompositor::Kind::sway);
    // Two keyboards of the user's: US, and Dvorak, on which "v" is on another key.
    Child us(std::vector<std::string>{USER_KEYBOARD, "us"}, true);
    ASSERT_EQ(us.line(5s), "ready");
    Child dvorak(std::vector<std::string>{USER_KEYBOARD, "us", "dvorak"}, true);
    ASSERT_EQ(dvorak.line(5s), "ready");
    window_ = std::make_unique<Child>(std::vector<std::string>{WAYLAND_KEY_WINDOW});
    std::set<std::optional<std::string>> shown = {window_->line(5s), window_->line(5s)};
    ASSERT_EQ(shown, (std::set<std::optional<std::string>>{"mapped", "ready"}));
    // The key code of "v" as the keyboard types it.
    const auto typeV = [&](Child& keyboard) -> unsigned {
        EXPECT_TRUE(keyboard.write("type v\n"));
        EXPECT_EQ(keyboard.line(5s), "typed");
        const auto keys = keysOf(window_->lines(300ms));
        return keys.empty() ? 0 : keys[0].keycode;
    };
    const auto pastedV = [&]() -> unsigned {
        EXPECT_EQ(testing::paste().output, "true\n");
        const auto keys = keysOf(window_->lines(500ms));
        EXPECT_EQ(keys.size(), 4u);
        return keys.size() == 4 ? keys[1].keycode : 0;
    };
    const unsigned usV = typeV(us);
    const unsigned dvorakV = typeV(dvorak);
    ASSERT_NE(usV, dvorakV);
    // The helper starts with this paste: Dvorak is the keyboard in use when it connects.
    EXPECT_EQ(pastedV(), dvorakV);
    // The user types on US, then on Dvorak again, whose keymap the helper's keyboard had last.
    typeV(us);
    EXPECT_EQ(pastedV(), usV);
    typeV(dvorak);
    EXPECT_EQ(pastedV(), dvorakV);
    // The same, with both keyboards used between two pastes.
    typeV(us);
    typeV(dvorak);
    EXPECT_EQ(pastedV(), dvorakV);
}

TEST_F(WaylandEndToEnd, AfterSwayResetsEveryKeyboardsKeymapThePasteIsStillControlV) {
    start(HeadlessCompositor::Kind::sway);
    // The user types on Dvorak, whose "v" is another key than on sway's own keymap (US).
    Child dvorak(std::vector<std::string>{USER_KEYBOARD, "us", "dvorak"}, true);
    ASSERT_EQ(dvorak.line(5s), "ready");
    window_ = std::make_unique<Child>(std::vector<std::string>{WAYLAND_KEY_WINDOW});
    std::set<std::optional<std::string>> shown = {window_->line(5s), window_->line(5s)};
    ASSERT_EQ(shown, (std::set<std::optional<std::string>>{"mapped", "ready"}));
    const auto typeV = [&] {
        EXPECT_TRUE(dvorak.write("type v\n"));
        EXPECT_EQ(dvorak.line(5s), "typed");
        window_->lines(300ms);
    };
    typeV();
    EXPECT_EQ(testing::paste().output, "true\n");
    expectControlV();
    // sway gives every keyboard, the helper's too, the keymap of its settings (US); the user's
    // keyboard, with settings of its own, has Dvorak back and types: the keymap clients were sent
    // last is the one the helper gave its keyboard before, which it no longer has.
    for (const std::string command :
         {"reload", "input type:keyboard xkb_options ctrl:nocaps", "reload"}) {
        SCOPED_TRACE(command);
        typeV();
        ASSERT_TRUE(compositor_->command(command));
        EXPECT_TRUE(dvorak.write("keymap\n"));
        EXPECT_EQ(dvorak.line(5s), "keymap");
        window_->lines(300ms);
        typeV();
        EXPECT_EQ(testing::paste().output, "true\n");
        expectControlV();
    }
}

TEST_F(WaylandEndToEnd, KeyboardSwitchesBetweenCallsPileUpNowhere) {
    start(HeadlessCompositor::Kind::sway);
    startWindowAndHelper();
    ASSERT_EQ(testing::paste().output, "true\n");
    expectControlV();
    // Another program's two keyboards take turns 30,000 times while the helper is idle: the
    // compositor sends every client a keymap each time, the helper's connection too.
    const auto fifo = (folder_.path() / "keys").string();
    mkfifo(fifo.c_str(), 0600);
    const int keys = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    Child keyboards(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" us < \"$1\"", USER_KEYBOARD, fifo});
    ASSERT_EQ(keyboards.line(5s), "ready");
    const std::string line = "switch 15000\n";
    ASSERT_EQ(write(keys, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_EQ(keyboards.line(60s), "switched");
    // The test window compiles every keymap it is sent and falls behind: a new one sees the paste.
    window_ = std::make_unique<Child>(std::vector<std::string>{WAYLAND_KEY_WINDOW});
    std::set<std::optional<std::string>> shown = {window_->line(5s), window_->line(5s)};
    ASSERT_EQ(shown, (std::set<std::optional<std::string>>{"mapped", "ready"}));
    EXPECT_EQ(testing::hello().output, testing::authorizedHello);
    EXPECT_EQ(testing::paste().output, "true\n");
    expectControlV();
    close(keys);
}

TEST_F(WaylandEndToEnd, ACompositorWithNoWayInAuthorizesNothingEvenWithAnXDisplay) {
    display_ = std::make_unique<VirtualDisplay>();
    setenv("DISPLAY", display_->name().c_str(), 1);
    start(HeadlessCompositor::Kind::weston);
    window_ = std::make_unique<Child>(std::vector<std::string>{KEY_WINDOW});
    ASSERT_EQ(window_->line(5s), "ready");

    EXPECT_EQ(testing::hello().output, testing::unauthorizedHello);
    const auto result = testing::paste();
    EXPECT_EQ(result.output, "false\n");
    EXPECT_EQ(result.status, 1);
    // Nor did XTest type into the X display behind the user's back.
    EXPECT_EQ(window_->lines(500ms), std::vector<std::string>{});
}

TEST_F(WaylandEndToEnd, AWaylandVariableWithNothingBehindItLeavesTheSessionToXTest) {
    display_ = std::make_unique<VirtualDisplay>();
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("WAYLAND_DISPLAY", (folder_.path() / "wayland-gone").c_str(), 1);
    startBus();
    window_ = std::make_unique<Child>(std::vector<std::string>{KEY_WINDOW});
    ASSERT_EQ(window_->line(5s), "ready");

    EXPECT_EQ(testing::hello().output, testing::authorizedHello);
    EXPECT_EQ(testing::paste().output, "true\n");
    EXPECT_FALSE(window_->lines(500ms).empty());
}

TEST_F(WaylandEndToEnd, ACompositorSocketAbsentAtTheFirstCallIsAskedAgainLater) {
    display_ = std::make_unique<VirtualDisplay>();
    setenv("DISPLAY", display_->name().c_str(), 1);
    start(HeadlessCompositor::Kind::sway);
    Child keyboard(
        std::vector<std::string>{"sh", "-c", "sleep 30 | exec \"$0\" us", USER_KEYBOARD});
    ASSERT_EQ(keyboard.line(5s), "ready");
    window_ = std::make_unique<Child>(std::vector<std::string>{WAYLAND_KEY_WINDOW});
    std::set<std::optional<std::string>> shown = {window_->line(5s), window_->line(5s)};
    ASSERT_EQ(shown, (std::set<std::optional<std::string>>{"mapped", "ready"}));
    Child xWindow(std::vector<std::string>{KEY_WINDOW});
    ASSERT_EQ(xWindow.line(5s), "ready");

    // The helper starts while the compositor's socket is not there (a compositor starting or
    // restarting): the X display serves meanwhile.
    const std::string socket = compositor_->socket();
    ASSERT_EQ(rename(socket.c_str(), (socket + ".away").c_str()), 0);
    EXPECT_EQ(testing::hello().output, testing::authorizedHello);
    EXPECT_EQ(testing::paste().output, "true\n");
    EXPECT_FALSE(xWindow.lines(500ms).empty());

    // Back: the pastes reach the compositor's windows, and no longer the X display.
    ASSERT_EQ(rename((socket + ".away").c_str(), socket.c_str()), 0);
    EXPECT_EQ(testing::paste().output, "true\n");
    expectControlV();
    EXPECT_EQ(xWindow.lines(300ms), std::vector<std::string>{});
}

} // namespace
} // namespace kestrio
