// The portal way in on a Wayland session types the chord with the key codes of the user's keymap,
// read from the compositor's seat; keysyms only where the compositor cannot be reached.
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Portal/PortalKeyEvents.h"
#include "Linux/SessionInput.h"
#include "Linux/Wayland/SeatPasteKeys.h"
#include "Linux/Wayland/VirtualKeyboardInputWay.h"
#include "PasteKeystroke.h"
#include "PortalChord.h"
#include "Support/Child.h"
#include "Support/FileLines.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HeadlessCompositor;
using testing::PrivateBus;
using testing::TemporaryFolder;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5s) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The chord as the scripted portal logs key codes.
std::vector<std::string> keycodeChord(std::uint32_t control, std::uint32_t v) {
    const auto line = [](std::uint32_t code, int state) {
        char text[64];
        std::snprintf(text, sizeof text, "NotifyKeyboardKeycode 0x%x %d", code, state);
        return std::string(text);
    };
    return {line(control, 1), line(v, 1), line(v, 0), line(control, 0)};
}

class PortalKeycodes : public ::testing::Test {
protected:
    void SetUp() override {
        saved_.emplace(std::initializer_list<const char*>{"XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                                                          "WAYLAND_DISPLAY"});
        setenv("XDG_STATE_HOME", (folder_.path() / "state").c_str(), 1);
        bus_ = std::make_unique<PrivateBus>(folder_.path());
        portal_ = std::make_unique<Child>(
            std::vector<std::string>{SCRIPTED_PORTAL, "--log", logPath().string(), "--tokens",
                                     (folder_.path() / "portal-tokens").string()});
        ASSERT_EQ(portal_->line(5s), "ready");
        // Setup's Allow…, in a process of its own, keeps the grant in the state folder.
        Child grant({PORTAL_WAY_PROBE, "grant", "5000"});
        std::optional<std::string> last;
        while (auto line = grant.line(10s)) {
            last = line;
        }
        ASSERT_EQ(last, "trusted 1");
    }
    void TearDown() override {
        endKeyboard();
        portal_.reset();
        bus_.reset();
        compositor_.reset();
        saved_.reset(); // last: what the parts above needed stays until they are gone
    }

    void startCompositor(HeadlessCompositor::Kind kind) {
        compositor_ = std::make_unique<HeadlessCompositor>(kind);
        setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
    }
    // The user's keyboard with the given layouts, in use from now on.
    // It reads its standard input from a FIFO the test holds open, and ends when it is closed.
    void userKeyboard(const std::string& layouts, const std::string& variants) {
        endKeyboard();
        const auto fifo = folder_.path() / "keyboard";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        keyboardInput_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        keyboard_ = std::make_unique<Child>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$1\" \"$2\" < \"$3\"",
                                     USER_KEYBOARD, layouts, variants, fifo.string()});
        ASSERT_EQ(keyboard_->line(5s), "ready");
    }
    void endKeyboard() {
        if (keyboardInput_ >= 0) {
            close(keyboardInput_);
            keyboardInput_ = -1;
        }
        keyboard_.reset();
    }

    fs::path logPath() const { return folder_.path() / "portal.log"; }
    std::vector<std::string> keys() const {
        auto lines = testing::fileLines(logPath());
        std::erase_if(lines, [](const auto& line) { return !line.starts_with("Notify"); });
        return lines;
    }
    std::vector<std::string> keysOnceThere(std::size_t count) const {
        eventually([&] { return keys().size() >= count; }, 3s);
        return keys();
    }

    // A paste as the agent makes it, through the session's way in: the portal, made by the
    // agent's factory with the keys the compositor probe found.
    static bool paste(const CompositorProbe& probe) {
        const auto* answering = std::get_if<compositor::Answering>(&probe);
        const auto keys = answering ? answering->keys : nullptr;
        SessionInput input({[keys] {
                                return CompositorProbe{compositor::Answering{nullptr, keys}};
                            },
                            [](std::shared_ptr<const PasteKeySource> keys) {
                                return PortalKeyEvents::fromEnvironment(std::move(keys));
                            },
                            {}});
        LinuxHelperSystem system(&input);
        return PasteKeystroke::send(input, system);
    }

    TemporaryFolder folder_;
    std::optional<testing::SavedEnvironment> saved_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> portal_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<Child> keyboard_;
    int keyboardInput_ = -1;
};

TEST_F(PortalKeycodes, TheKeysOfTheUsersLayoutFollowTheKeyboardInUse) {
    startCompositor(HeadlessCompositor::Kind::sway);
    struct Case {
        std::string layouts, variants;
        std::uint32_t v;
    };
    // Dvorak has "v" on the key that is "." on a QWERTY keyboard; Russian has none, and the
    // chord takes "v" from the second layout.
    const std::vector<Case> cases = {
        {"us", "", KEY_V}, {"de", "", KEY_V}, {"us", "dvorak", KEY_DOT}, {"ru,us", ",", KEY_V}};
    // One reader for the whole session: it follows the keyboard in use without asking again.
    userKeyboard("us", "dvorak");
    const auto seat = SeatPasteKeys::open(Clock::now() + 2s);
    ASSERT_NE(seat, nullptr);
    ASSERT_TRUE(seat->hasUserKeymap());
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layouts + " " + c.variants);
        userKeyboard(c.layouts, c.variants);
        ASSERT_TRUE(eventually([&] {
            return seat->keys() == PasteKeys{KEY_LEFTCTRL, c.v, KEY_LEFTSHIFT, KEY_INSERT};
        })) << "keys "
            << (seat->keys() ? seat->keys()->v : 0);
        ASSERT_TRUE(paste(compositor::Answering{nullptr, seat}));
        sent += 4;
        const auto all = keysOnceThere(sent);
        ASSERT_EQ(all.size(), sent);
        EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
                  keycodeChord(KEY_LEFTCTRL, c.v));
    }
}

TEST_F(PortalKeycodes, WhereTheCompositorTellsNoKeymapTheChordGoesOutAsKeysyms) {
    struct Case {
        std::string name;
        std::function<void()> session;
    };
    const std::vector<Case> cases = {
        // A relative name without a runtime folder: a Wayland session whose compositor cannot be
        // reached, as libwayland cannot resolve the name either.
        {"no connection",
         [] {
             setenv("WAYLAND_DISPLAY", "wayland-kestrio-unreachable", 1);
             unsetenv("XDG_RUNTIME_DIR");
         }},
        // Headless weston offers no virtual keyboard (the portal is the way in) and lists no
        // seat, so no keymap.
        {"no seat", [this] { startCompositor(HeadlessCompositor::Kind::weston); }},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.session();
        const auto probe = VirtualKeyboardInputWay::open(1000ms);
        const auto* answering = std::get_if<compositor::Answering>(&probe);
        ASSERT_NE(answering, nullptr);
        EXPECT_EQ(answering->virtualKeyboard, nullptr);
        EXPECT_EQ(answering->keys, nullptr);
        ASSERT_TRUE(paste(probe));
        sent += portalChord.size();
        const auto all = keysOnceThere(sent);
        ASSERT_EQ(all.size(), sent);
        EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()), portalChord);
    }
}

TEST_F(PortalKeycodes, AStoppedCompositorBoundsTheReaderAndGetsNoChord) {
    startCompositor(HeadlessCompositor::Kind::sway);
    userKeyboard("us", "dvorak");
    const auto seat = SeatPasteKeys::open(Clock::now() + 2s);
    ASSERT_NE(seat, nullptr);
    ASSERT_TRUE(eventually([&] { return seat->hasUserKeymap(); }));
    ASSERT_TRUE(paste(compositor::Answering{nullptr, seat}));
    ASSERT_EQ(keysOnceThere(4), keycodeChord(KEY_LEFTCTRL, KEY_DOT));

    kill(compositor_->pid(), SIGSTOP);
    // The keys last read are at hand without asking the compositor, but a compositor that does
    // not answer would type the chord whenever it resumes: the paste is false within its bounds
    // and nothing of it goes to the portal.
    const auto last = seat->keys();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->control, std::uint32_t{KEY_LEFTCTRL});
    EXPECT_EQ(last->v, std::uint32_t{KEY_DOT});
    EXPECT_EQ(last->shift, std::uint32_t{KEY_LEFTSHIFT});
    EXPECT_EQ(last->insert, std::uint32_t{KEY_INSERT});
    auto begin = Clock::now();
    EXPECT_FALSE(paste(compositor::Answering{nullptr, seat}));
    EXPECT_LT(Clock::now() - begin, 2s);
    // A reader opened now gives up by its deadline.
    begin = Clock::now();
    EXPECT_EQ(SeatPasteKeys::open(begin + 300ms), nullptr);
    EXPECT_LT(Clock::now() - begin, 300ms + 500ms);
    kill(compositor_->pid(), SIGCONT);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(keys(), keycodeChord(KEY_LEFTCTRL, KEY_DOT)) << "the first chord, and no other";
    // Resumed, it gets the next chord.
    EXPECT_TRUE(paste(compositor::Answering{nullptr, seat}));
}

} // namespace
} // namespace kestrio
